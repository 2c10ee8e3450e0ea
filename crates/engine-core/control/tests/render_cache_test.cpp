// Render cache records, their jobs, eviction, listing, checks and the basis thread.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "qor_engine_core/render/render_cache.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_wire/server.hpp"
#include "test_values.hpp"

namespace render_cache_test {

namespace fs = std::filesystem;
namespace rc = qor_engine_core::render_cache;
namespace mt = qor_model::types;
using qor_engine_core_testing::code_of;
using qor_engine_core_testing::details;
using qor_engine_core_testing::js;
using qor_json::Value;

namespace {

// The two scene ids differ in their last digit, from which two_scenes makes the scene names.
constexpr const char* kDoc = "00000000-0000-4000-8000-00000000d0c0";
constexpr const char* kSceneA = "00000000-0000-4000-8000-0000000000e1";
constexpr const char* kSceneB = "00000000-0000-4000-8000-0000000000e2";

// A cache folder of its own for each test, removed with everything in it when the test ends.
struct Cache {
  fs::path dir;
  Cache() {
    // mkdtemp writes the chosen name over the X's, so it needs a string it may change.
    std::string t = (fs::temp_directory_path() / "qor-rc-XXXXXX").string();
    dir = mkdtemp(t.data());
  }
  ~Cache() { fs::remove_all(dir); }
  // Makes the parent folders first, so a test can place files in a record folder that does not
  // exist yet.
  void write(const fs::path& p, std::string_view bytes) const {
    fs::create_directories((dir / p).parent_path());
    std::ofstream(dir / p, std::ios::binary) << bytes;
  }
  // Gives an empty string for a file that cannot be opened.
  std::string read(const fs::path& p) const {
    std::ifstream in(dir / p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  /// A WAV of `bytes` bytes and its record, as a publish would leave them.
  rc::Record entry(const std::string& file, std::uint64_t at, std::string_view scene = kSceneA,
                   std::size_t bytes = 10) const {
    // The file has to exist before the record is filled in, because the identity is read from the
    // file on disk. Its contents are plain filler: these tests need its size and identity, not
    // sound.
    write(file, std::string(bytes, 'w'));
    rc::Record r;
    r.basis = std::string(64, 'a');
    r.document_id = kDoc;
    r.file = file;
    r.identity = *rc::Identity::of(dir / file);
    r.file_size_bytes = r.identity.size;
    r.options = Value::object();
    r.recipe = "scene";
    r.rendered_at_ms = at;
    r.scene_id = scene;
    EXPECT_TRUE(rc::write_record_at(dir, r, rc::Fault::None));
    return r;
  }
  // A record is named after its WAV with .json added, in the folder of its document: x.wav has
  // x.wav.json.
  fs::path record_path(const std::string& file) const { return rc::record_dir(dir, kDoc) / (file + ".json"); }
};

// A record text that the strict reader accepts, with the keys in sorted order. The tests below
// change one place in it at a time, so a refusal can be put down to that change.
std::string good_text() {
  return R"({"basis":")" + std::string(64, 'f') +
         R"(","documentId":"d","durationSeconds":2.5,"file":"x.wav","fileSizeBytes":12,)"
         R"("identity":{"dev":1,"ino":2,"mtimeNs":"-3","size":12},"mastering":null,"options":{},)"
         R"("recipe":"scene","renderLaw":1,"renderedAtMs":5,"sceneId":"s","schema":"qor-render-record/1","stale":false})";
}

// Two scenes in deck A, each with one track.
mt::ProjectPtr two_scenes() {
  auto project = std::make_shared<mt::Project>();
  auto a = std::make_shared<mt::Deck>();
  std::uint64_t n = 0;
  for (const char* id : {kSceneA, kSceneB}) {
    auto t = std::make_shared<mt::Track>();
    t->id = qor_model::uuid::Uuid(0x1000, ++n);
    t->clip = std::make_shared<mt::Clip>();
    auto s = std::make_shared<mt::Scene>();
    s->id = *qor_model::uuid::Uuid::parse(id);
    // Index 35 is the last character of a 36-character id, so the names are "scene 1" and "scene
    // 2".
    s->name = std::string("scene ") + id[35];
    s->tracks.push_back(t);
    a->scenes.push_back(s);
  }
  project->decks[0] = a;
  auto b = std::make_shared<mt::Deck>();
  b->id = mt::DeckId{mt::DeckId::LoopB};
  project->decks[1] = b;
  return project;
}

// Starts from an empty memo on each call, so the expected key does not depend on what the code
// under test has remembered. The scene must be in the project, since the result is dereferenced
// unchecked.
std::string key_of(const mt::ProjectPtr& p, const char* scene, const Value& options = Value::object()) {
  qor_engine_core::media::BasisMemo memo;
  return *qor_engine_core::media::scene_basis_of(memo, *p, scene, options);
}

}  // namespace

TEST(RenderRecord, RoundTripsAsOneSortedLine) {
  Cache c;
  auto r = c.entry("x.wav", 7);
  r.duration_seconds = 1.5;
  r.mastering = js(R"({"lufs":-9})");
  // The record is this user's alone, even under a umask that takes nothing away.
  const mode_t before = ::umask(0);
  // The result is kept and asserted after the umask is restored, because a failing ASSERT returns
  // at once and would leave the umask changed for the tests that follow.
  const bool written = rc::write_record_at(c.dir, r, rc::Fault::None).has_value();
  ::umask(before);
  ASSERT_TRUE(written);
  const std::string text = c.read(c.record_path("x.wav"));
  ASSERT_TRUE(text.ends_with("}\n"));
  // The file is the compact form of the record and one newline, nothing else.
  EXPECT_EQ(text, qor_json::compact(r.to_value()) + "\n");
  EXPECT_TRUE(text.starts_with(R"({"basis":")"));
  auto back = rc::Record::decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_value(), r.to_value());
  struct stat st{};
  ASSERT_EQ(::stat(rc::record_dir(c.dir, kDoc).c_str(), &st), 0);
  // The folder is open to its owner alone, and so is the file checked below, without the execute
  // bit.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(c.record_path("x.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  EXPECT_TRUE(rc::holds(c.dir, r));
}

TEST(RenderRecord, StrictReaderRefusesEveryBadForm) {
  // The unedited text must pass first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(rc::Record::decode(good_text()));
  // The duration may be written as an integer, unlike the whole-number fields below, which refuse
  // 12.0.
  auto as_int = rc::Record::decode(std::string(good_text()).replace(good_text().find("2.5"), 3, "3"));
  ASSERT_TRUE(as_int);
  EXPECT_EQ(as_int->duration_seconds, 3.0);
  // The token is made of the inode, the modification time in nanoseconds and the size: 2, -3 and
  // 12 in this text.
  EXPECT_EQ(rc::Record::decode(good_text())->token(), "2:-3:12");

  // Each pair makes one part invalid. The basis is lower-case hex, and the file is a bare name
  // ending in .wav. Whole numbers take no sign, fraction or exponent and must fit 64 bits;
  // 18446744073709551616 is one too many. The modification time is a string holding a signed
  // 128-bit number, and the value tried is one above its maximum. Unknown and repeated keys are
  // refused, inside identity too.
  const std::pair<const char*, const char*> edits[] = {
      {R"("stale":false)", R"("stale":false,"extra":1)"},
      {R"("basis":"f)", R"("basis":"F)"},
      {R"("x.wav")", R"("x.WAV")"},
      {R"("x.wav")", R"("a/b.wav")"},
      {R"("x.wav")", R"("wav")"},
      {R"("fileSizeBytes":12)", R"("fileSizeBytes":12.0)"},
      {R"("fileSizeBytes":12)", R"("fileSizeBytes":-1)"},
      {R"("fileSizeBytes":12)", R"("fileSizeBytes":1e1)"},
      {R"("renderedAtMs":5)", R"("renderedAtMs":18446744073709551616)"},
      {R"("stale":false)", R"("stale":0)"},
      {"qor-render-record/1", "qor-render-record/2"},
      {R"("mastering":null)", R"("mastering":[])"},
      {R"("options":{})", R"("options":null)"},
      {R"("recipe":"scene")", R"("recipe":1)"},
      {R"("durationSeconds":2.5)", R"("durationSeconds":null)"},
      {R"("mtimeNs":"-3")", R"("mtimeNs":-3)"},
      {R"("mtimeNs":"-3")", R"("mtimeNs":"3x")"},
      {R"("mtimeNs":"-3")", R"("mtimeNs":"170141183460469231731687303715884105728")"},
      {R"("size":12})", R"("size":12,"x":0})"},
      {R"("renderLaw":1)", R"("renderLaw":1,"renderLaw":1)"},
  };
  for (auto [from, to] : edits) {
    std::string t = good_text();
    // If the text to replace were not there, find would give npos and replace would throw, so an
    // edit that no longer applies fails the test instead of passing unnoticed.
    t.replace(t.find(from), std::string_view(from).size(), to);
    EXPECT_FALSE(rc::Record::decode(t)) << t;
  }
  std::string drop = good_text();
  // 17 is the length of the key, its value and the comma after it, so the text stays valid JSON
  // and just the missing key can be the reason.
  drop.replace(drop.find(R"("recipe":"scene",)"), 17, "");
  EXPECT_FALSE(rc::Record::decode(drop));
  EXPECT_FALSE(rc::Record::decode(good_text() + "x"));
  std::string padded = good_text();
  // Spaces after the opening brace keep the JSON valid while bringing it to 8193 bytes. That is
  // one over the limit; with one space taken out, 8192 bytes are accepted.
  padded.insert(1, 8193 - padded.size(), ' ');
  ASSERT_EQ(padded.size(), 8193U);
  EXPECT_FALSE(rc::Record::decode(padded));
  padded.erase(1, 1);
  EXPECT_TRUE(rc::Record::decode(padded));
  // The lowest signed 128-bit number is still accepted and appears in the token unchanged.
  auto edge = rc::Record::decode(
      std::string(good_text()).replace(good_text().find("\"-3\""), 4, "\"-170141183460469231731687303715884105728\""));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->token(), "2:-170141183460469231731687303715884105728:12");
}

TEST(RenderRecord, NonFiniteDurationIsWrittenNullAndRefusedBack) {
  Cache c;
  auto r = c.entry("x.wav", 1);
  // JSON has no infinity, so the writer puts null, which the reader refuses as a duration. Such a
  // record can be written but not loaded again.
  r.duration_seconds = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(rc::write_record_at(c.dir, r, rc::Fault::None));
  const std::string text = c.read(c.record_path("x.wav"));
  EXPECT_NE(text.find(R"("durationSeconds":null)"), std::string::npos);
  EXPECT_FALSE(rc::Record::decode(text));
}

TEST(RenderRecord, WriteFaultsLeaveTheTemporaryOrTheRecord) {
  Cache c;
  auto r = c.entry("x.wav", 1);
  // entry has already written this record; it is removed so that what exists afterwards comes from
  // the calls below.
  fs::remove(c.record_path("x.wav"));
  // The temporary's name holds the process id and stands beside the record, so the rename stays
  // within one folder.
  const fs::path tmp = rc::record_dir(c.dir, kDoc) / ("x.wav.json.tmp." + std::to_string(getpid()));
  // Stopped before the rename, the complete temporary is left and no record appears under the
  // final name.
  auto before = rc::write_record_at(c.dir, r, rc::Fault::RecordBeforeRename);
  EXPECT_EQ(before.error(), "fault injected");
  EXPECT_TRUE(fs::exists(tmp));
  EXPECT_FALSE(fs::exists(c.record_path("x.wav")));
  // The call reports an error although the record is already in place, so an error does not prove
  // that nothing was written. The temporary left by the first call does not get in the way.
  auto after = rc::write_record_at(c.dir, r, rc::Fault::RecordAfterRename);
  EXPECT_EQ(after.error(), "fault injected");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(fs::exists(c.record_path("x.wav")));
  // A plain file stands where the cache folder would be, so no record folder can be made under it
  // and the write must fail.
  c.write("blocked", "");
  r.document_id = "../blocked/x";
  EXPECT_FALSE(rc::write_record_at(c.dir / "blocked", r, rc::Fault::None));
}

TEST(RenderRecord, AReplacedWavNoLongerHoldsAndFreesNothing) {
  Cache c;
  auto r = c.entry("x.wav", 1);
  // An untouched entry, to show below what deleting an intact one does.
  auto spare = c.entry("y.wav", 1);
  // Same size and modification time, another inode.
  c.write("z.wav", std::string(10, 'w'));
  // UTIME_OMIT leaves the access time alone. The modification time is one count of nanoseconds,
  // split here into seconds and the remainder.
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(r.identity.mtime_ns / 1000000000),
                               static_cast<long>(r.identity.mtime_ns % 1000000000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (c.dir / "z.wav").c_str(), times, 0), 0);
  // The rename puts the other file under the name x.wav. Name, size and modification time now
  // agree with the record, so the inode is what gives the change away.
  fs::rename(c.dir / "z.wav", c.dir / "x.wav");
  EXPECT_FALSE(rc::holds(c.dir, r));
  // The record goes, but the WAV stays and no bytes are counted: a file the record does not
  // describe is not the record's to delete.
  EXPECT_EQ(rc::delete_entry(c.dir, r), 0U);
  EXPECT_TRUE(fs::exists(c.dir / "x.wav"));
  EXPECT_FALSE(fs::exists(c.record_path("x.wav")));
  // Here the file is still the one described, so both go and its 10 bytes are reported.
  EXPECT_EQ(rc::delete_entry(c.dir, spare), 10U);
  EXPECT_FALSE(fs::exists(c.dir / "y.wav"));
  EXPECT_FALSE(fs::exists(c.record_path("y.wav")));
}

TEST(RenderCacheLoad, KeepsOnlyRecordsThatStillDescribeTheirFiles) {
  Cache c;
  auto kept = c.entry("a.wav", 3);
  c.entry("gone.wav", 2);
  fs::remove(c.dir / "gone.wav");
  auto swapped = c.entry("b.wav", 1);
  // The text names b.wav but lies under the name of c.wav, so the record does not belong to the
  // file name it is kept under.
  c.write(c.record_path("b.wav").lexically_relative(c.dir).parent_path() / "c.wav.json",
          c.read(c.record_path("b.wav")));  // x.wav.json naming y.wav
  auto other = c.entry("d.wav", 1);
  other.document_id = "someone-else";
  ASSERT_TRUE(rc::write_record_at(c.dir, other, rc::Fault::None));
  // A record of another document, copied into this document's folder under a free name. The next
  // line removes this document's own record of d.wav, so that it is not loaded as a third.
  fs::copy_file(rc::record_dir(c.dir, "someone-else") / "d.wav.json", c.record_path("e.wav"));
  fs::remove(c.record_path("d.wav"));
  const auto rel = c.record_path("a.wav").lexically_relative(c.dir).parent_path();
  c.write(rel / "junk.json", "{");
  // One byte over the size limit for a record.
  c.write(rel / "big.json", std::string(8193, ' '));
  // A temporary left by another process id. It is removed, but it is not among the six counted as
  // removed.
  c.write(rel / "q.wav.json.tmp.99", "x");
  c.write(rel / "notes.txt", "keep me");
  // A folder with a record's name is cleared away like a bad record.
  fs::create_directory(c.dir / rel / "dir.json");

  auto loaded = rc::load(c.dir, kDoc);
  ASSERT_EQ(loaded.records.size(), 2U);
  EXPECT_EQ(loaded.removed, 6U);  // gone, c (names b), e (other document), junk, big, the folder
  // Dropping a bad record does not touch any WAV, so nothing is freed. In particular b.wav
  // survives although one of the dropped records named it.
  EXPECT_EQ(loaded.freed, 0U);
  EXPECT_FALSE(fs::exists(c.dir / rel / "q.wav.json.tmp.99"));
  EXPECT_TRUE(fs::exists(c.dir / rel / "notes.txt"));
  EXPECT_TRUE(fs::exists(c.dir / "gone.wav") == false && fs::exists(c.dir / "b.wav"));
  for (const auto& r : loaded.records) EXPECT_TRUE(r.file == kept.file || r.file == swapped.file);
  // A document without a record folder loads as an empty list, not as an error.
  EXPECT_TRUE(rc::load(c.dir, "no-such-document").records.empty());
}

TEST(RenderCacheLoad, KeepsTheNewest4096) {
  Cache c;
  // The time and the name rise together, and each WAV has one byte, so the number of files dropped
  // equals the number of bytes freed.
  for (std::uint64_t i = 0; i < 5000; ++i) c.entry(fmt::format("r{:04}.wav", i), i, kSceneA, 1);
  auto loaded = rc::load(c.dir, kDoc);
  ASSERT_EQ(loaded.records.size(), 4096U);
  // 5000 - 4096 = 904 records are over the limit: the oldest, with times 0 to 903. Their WAVs are
  // deleted with them, unlike those of bad records.
  EXPECT_EQ(loaded.removed, 904U);
  EXPECT_EQ(loaded.freed, 904U);
  // The list comes back newest first.
  EXPECT_EQ(loaded.records.front().rendered_at_ms, 4999U);
  EXPECT_EQ(loaded.records.back().rendered_at_ms, 904U);
  EXPECT_FALSE(fs::exists(c.dir / "r0903.wav"));
  EXPECT_TRUE(fs::exists(c.dir / "r0904.wav"));
}

TEST(RenderCacheEviction, OverCapTakesNotLiveThenOldest) {
  auto rec = [](const char* file, std::uint64_t size, std::uint64_t at) {
    rc::Record r;
    r.file = file;
    r.file_size_bytes = size;
    r.rendered_at_ms = at;
    return r;
  };
  // Each record is paired with whether it is live. The sizes add up to 4 * 5 + 30 = 50.
  const std::vector<rc::Weighed> w = {{rec("old-live", 5, 1), true},
                                      {rec("new-dead", 5, 9), false},
                                      {rec("old-dead", 5, 2), false},
                                      {rec("mid-live", 5, 5), true},
                                      {rec("new", 30, 10), true}};
  struct Case {
    std::uint64_t cap;
    std::vector<std::string> want;
  };
  // At 50 the total just fits. At 40 two dead entries go and leave exactly the cap, which is
  // enough. At 36 the remaining 40 are too many, so the oldest live one goes as well and leaves
  // 35. At 0 all others go, but "new" stays even though its 30 bytes are still over the cap: the
  // file named in the call is not offered for eviction.
  const Case cases[] = {{50, {}},
                        {49, {"old-dead"}},
                        {40, {"old-dead", "new-dead"}},
                        {36, {"old-dead", "new-dead", "old-live"}},
                        {0, {"old-dead", "new-dead", "old-live", "mid-live"}}};
  for (const auto& c : cases) EXPECT_EQ(rc::over_cap(w, "new", c.cap), c.want) << c.cap;
}

TEST(RenderCachePublish, WritesTheRecordAndEvictsOverTheCap) {
  Cache c;
  auto project = two_scenes();
  qor_engine_core::media::BasisMemo memo;
  // A: live and old; B: its scene's basis changed (not live) and newer; S: stale.
  auto live_old = c.entry("live.wav", 1, kSceneA, 40);
  // The scene's present key makes this entry live. It is the oldest of the three, so age alone
  // would have chosen it first.
  live_old.basis = key_of(project, kSceneA);
  ASSERT_TRUE(rc::write_record_at(c.dir, live_old, rc::Fault::None));
  // Keeps the filler basis that entry writes, which does not match the scene's key.
  auto dead = c.entry("dead.wav", 5, kSceneB, 40);
  auto stale = c.entry("stale.wav", 6, kSceneA, 40);
  // The basis is right, but the stale flag alone is enough to make the entry not live.
  stale.basis = live_old.basis;
  stale.stale = true;
  c.write("fresh.wav", std::string(50, 'n'));

  rc::RecordSpec spec;
  spec.options = Value::object();
  spec.scene = *qor_model::uuid::Uuid::parse(kSceneA);
  spec.cap = 100;
  spec.project = project;
  spec.folder = c.dir;
  spec.document_id = kDoc;
  // The caller hands over its list of records, and these are the ones weighed against the cap
  // together with the new file.
  spec.records = std::vector<rc::Record>{live_old, dead, stale};
  auto p = rc::record_publish(spec, c.dir / "fresh.wav", memo, 2.0);
  ASSERT_FALSE(p.error) << *p.error;
  ASSERT_TRUE(p.record);
  EXPECT_EQ(p.basis, live_old.basis);
  EXPECT_EQ(p.record->scene_id, kSceneA);
  EXPECT_EQ(p.record->file_size_bytes, 50U);
  EXPECT_EQ(p.record->render_law, 1U);
  // 3 * 40 + 50 = 170 bytes against a cap of 100. Taking dead.wav leaves 130, and stale.wav,
  // rendered later, brings it to 90, so the live entry is spared.
  EXPECT_EQ(p.evicted, (std::vector<std::string>{"dead.wav", "stale.wav"}));
  EXPECT_EQ(p.freed, 80U);
  EXPECT_TRUE(fs::exists(c.dir / "live.wav"));
  EXPECT_FALSE(fs::exists(c.dir / "dead.wav"));
  auto back = rc::Record::decode(c.read(c.record_path("fresh.wav")));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_value(), p.record->to_value());

  // The same file again replaces its record and is not weighed against itself;
  // without the records list nothing is evicted.
  spec.records = std::vector<rc::Record>{*p.record};
  // The cap is smaller than the file itself, and still nothing goes. live.wav is not in the list
  // this time, but its record on disk names it, so it is not taken as a loose file either.
  spec.cap = 1;
  auto again = rc::record_publish(spec, c.dir / "fresh.wav", memo, 2.0);
  EXPECT_TRUE(again.record && again.evicted.empty());
  spec.records.reset();
  EXPECT_TRUE(rc::record_publish(spec, c.dir / "fresh.wav", memo, 2.0).evicted.empty());
  EXPECT_TRUE(fs::exists(c.dir / "live.wav"));
}

TEST(RenderCachePublish, FailuresNameTheirStep) {
  Cache c;
  auto project = two_scenes();
  qor_engine_core::media::BasisMemo memo;
  c.write("f.wav", "abc");
  rc::RecordSpec spec;
  spec.options = Value::object();
  spec.scene = *qor_model::uuid::Uuid::parse(kSceneA);
  spec.project = project;
  spec.folder = c.dir;
  spec.document_id = kDoc;
  struct Case {
    // Changes the request or the path for one case, working on copies so that the cases do not
    // affect each other.
    std::function<void(rc::RecordSpec&, fs::path&)> edit;
    const char* error;
    // Whether the failure came after the basis was worked out. A publish that fails at the file or
    // the record still reports its basis.
    bool has_basis;
  };
  // The rows follow the steps of a publish: the rename of the WAV, finding the scene, its basis,
  // the identity of the file, and then the record. The prefix of the message says which step
  // failed.
  const Case cases[] = {
      {[](rc::RecordSpec& s, fs::path&) { s.fault = rc::Fault::AfterPublishRename; },
       "fault injected after the publish rename", false},
      {[](rc::RecordSpec& s, fs::path&) { s.scene = qor_model::uuid::Uuid(7, 7); },
       "the scene is not in the request's snapshot", false},
      {[](rc::RecordSpec& s, fs::path&) { s.options = Value(); }, "the scene's basis", false},
      {[&](rc::RecordSpec&, fs::path& p) { p = c.dir / "missing.wav"; },
       "the published file: No such file or directory", true},
      {[&](rc::RecordSpec&, fs::path& p) { p = c.dir; }, "the published file: not a regular file", true},
      {[](rc::RecordSpec& s, fs::path&) { s.fault = rc::Fault::RecordBeforeRename; }, "the record: fault injected",
       true},
  };
  for (const auto& k : cases) {
    rc::RecordSpec s = spec;
    fs::path wav = c.dir / "f.wav";
    k.edit(s, wav);
    auto p = rc::record_publish(s, wav, memo, 1);
    EXPECT_EQ(p.error.value_or(""), k.error);
    EXPECT_EQ(p.basis.has_value(), k.has_basis) << k.error;
    EXPECT_FALSE(p.record);
  }
  // None of the failures removes the published WAV, even though it is left without a record.
  EXPECT_TRUE(fs::exists(c.dir / "f.wav"));
}

TEST(RenderCacheJobs, MarkCleanupAndLoadReportThroughRun) {
  Cache c;
  auto a = c.entry("a.wav", 1);
  auto b = c.entry("b.wav", 2);
  // With its WAV gone, b has a record that describes nothing when the job runs.
  fs::remove(c.dir / "b.wav");
  // Marking rewrites the record of a with the stale flag and drops the one of b, so the result
  // holds one record. The ask number and the document come back unchanged, which lets the caller
  // match the answer to its request.
  auto done = rc::run(rc::RecordJob{c.dir, kDoc, rc::work::Mark{{a, b}}, rc::Fault::None, 7}, nullptr);
  EXPECT_EQ(done.ask, 7U);
  EXPECT_EQ(done.document_id, kDoc);
  const auto& marked = std::get<rc::result::Marked>(done.result).records;
  ASSERT_EQ(marked.size(), 1U);
  EXPECT_TRUE(marked[0].stale);
  EXPECT_TRUE(rc::Record::decode(c.read(c.record_path("a.wav")))->stale);
  EXPECT_FALSE(fs::exists(c.record_path("b.wav")));

  auto removed =
      rc::run(rc::RecordJob{c.dir, kDoc, rc::work::Delete{{a, b}, "cleanupStale"}, rc::Fault::None, 8}, nullptr);
  const auto& r = std::get<rc::result::Removed>(removed.result);
  // Both names are reported although the record and the WAV of b were already gone; the 10 bytes
  // freed are those of a.wav. The copy of a passed in is from before the marking, which does not
  // matter, since its identity is still that of the file.
  EXPECT_EQ(r.names, (std::vector<std::string>{"a.wav", "b.wav"}));
  EXPECT_EQ(r.freed, 10U);
  EXPECT_TRUE(std::get<rc::result::Records>(rc::run(rc::RecordJob{c.dir, kDoc, rc::work::Load{}}, nullptr).result)
                  .loaded.records.empty());
}

// A WAV that no record names (its writer died before the record) counts
// against the cap and goes before any recorded render; a clean-up takes it.
TEST(RenderCacheUnrecorded, LooseWavsCountAgainstTheCapGoFirstAndLeaveAtCleanUp) {
  Cache c;
  auto project = two_scenes();
  qor_engine_core::media::BasisMemo memo;
  auto old = c.entry("old.wav", 1, kSceneB, 40);
  c.write("loose.wav", std::string(40, 'l'));
  c.write("other-doc.wav", std::string(5, 'o'));
  // Named by another document's record: not loose.
  auto foreign = old;
  foreign.document_id = "other";
  foreign.file = "other-doc.wav";
  foreign.identity = *rc::Identity::of(c.dir / "other-doc.wav");
  ASSERT_TRUE(rc::write_record_at(c.dir, foreign, rc::Fault::None));
  // The name does not end in .wav, so this is not a loose render. Were its 40 bytes counted,
  // removing loose.wav would not be enough and old.wav would have to go too.
  c.write("x.wav.tmp.1.1", std::string(40, 't'));
  c.write("fresh.wav", std::string(30, 'n'));
  rc::RecordSpec spec;
  spec.options = Value::object();
  spec.scene = *qor_model::uuid::Uuid::parse(kSceneA);
  spec.cap = 80;
  spec.project = project;
  spec.folder = c.dir;
  spec.document_id = kDoc;
  spec.records = std::vector<rc::Record>{old};
  // 40 recorded + 30 new + 40 loose is over 80: the loose file alone goes.
  auto p = rc::record_publish(spec, c.dir / "fresh.wav", memo, 1.0);
  ASSERT_FALSE(p.error) << *p.error;
  // The total of 110 falls to 70 without loose.wav, so the recorded render stays even though its
  // basis is out of date.
  EXPECT_EQ(p.evicted, std::vector<std::string>{"loose.wav"});
  EXPECT_EQ(p.freed, 40U);
  EXPECT_TRUE(fs::exists(c.dir / "old.wav"));
  EXPECT_TRUE(fs::exists(c.dir / "other-doc.wav"));
  EXPECT_TRUE(fs::exists(c.dir / "x.wav.tmp.1.1"));

  c.write("loose2.wav", std::string(7, 'l'));
  // The list of records is empty, so what goes here goes because of the word cleanupStale: that
  // reason also sweeps up WAVs no record names. fresh.wav has had a record since its publish and
  // is kept.
  auto removed = rc::run(rc::RecordJob{c.dir, kDoc, rc::work::Delete{{}, "cleanupStale"}, rc::Fault::None, 1}, nullptr);
  const auto& r = std::get<rc::result::Removed>(removed.result);
  EXPECT_EQ(r.names, std::vector<std::string>{"loose2.wav"});
  EXPECT_EQ(r.freed, 7U);
  EXPECT_TRUE(fs::exists(c.dir / "fresh.wav"));
  // Other deletions leave loose files alone.
  c.write("loose3.wav", std::string(3, 'l'));
  (void)rc::run(rc::RecordJob{c.dir, kDoc, rc::work::Delete{{}, "markStale"}, rc::Fault::None, 2}, nullptr);
  EXPECT_TRUE(fs::exists(c.dir / "loose3.wav"));
}

TEST(RenderCacheMastering, ChecksThePartAndTheTokenBeforeSwapping) {
  Cache c;
  auto r = c.entry("x.wav", 1);
  // All calls pass the same record r, including those after the swap, where it no longer describes
  // the file.
  auto run = [&](std::string part, std::string token, rc::Fault fault = rc::Fault::None,
                 const rc::PathGuard* guard = nullptr) {
    return rc::set_mastering(c.dir, guard, r, part, token, js(R"({"lufs":-9})"), fault);
  };
  struct Refusal {
    std::string part;
    std::string message;
  };
  // This file exists and is not empty, so it can be refused for nothing but its name: 0 is not
  // accepted as a process id.
  c.write("x.wav.mastering-0.tmp", "m");
  c.write("x.wav.mastering-5.tmp", "");
  // The name is checked before the file is looked at. A part for another WAV is refused by its
  // name, and an empty part and a missing one get the same message.
  const Refusal refusals[] = {
      {"x.wav.mastering-0.tmp",
       "the mastering part is not `x.wav.mastering-<pid>.tmp` in the render cache: \"x.wav.mastering-0.tmp\""},
      {"y.wav.mastering-7.tmp",
       "the mastering part is not `x.wav.mastering-<pid>.tmp` in the render cache: \"y.wav.mastering-7.tmp\""},
      {"x.wav.mastering-5.tmp", "the mastering part \"x.wav.mastering-5.tmp\" is not a regular, non-empty file"},
      {"x.wav.mastering-6.tmp", "the mastering part \"x.wav.mastering-6.tmp\" is not a regular, non-empty file"},
  };
  for (const auto& k : refusals) {
    auto e = run(k.part, r.token());
    ASSERT_FALSE(e);
    EXPECT_EQ(code_of(e.error()), "RENDER_PATH_REFUSED");
    EXPECT_EQ(e.error().message, k.message);
  }
  // A refused part is left where it is.
  EXPECT_TRUE(fs::exists(c.dir / "x.wav.mastering-5.tmp"));

  c.write("x.wav.mastering-77.tmp", "mastered!");
  // A guard returns the reason for refusing a path, or nothing to let it pass.
  const rc::PathGuard no = [](const fs::path&) { return std::optional<std::string>("outside the live data"); };
  EXPECT_EQ(run("x.wav.mastering-77.tmp", r.token(), rc::Fault::None, &no).error().message,
            "the mastering part: outside the live data");
  // The conflict answer carries the token of the record as it stands, so the caller can see what
  // it should have named. Neither the part nor the record is touched.
  auto stale_token = run("x.wav.mastering-77.tmp", "1:2:3");
  EXPECT_EQ(code_of(stale_token.error()), "RENDER_RECORD_CONFLICT");
  EXPECT_EQ(details(stale_token.error()), Value(qor_json::Object{{"token", Value(r.token())}}));
  EXPECT_TRUE(fs::exists(c.dir / "x.wav.mastering-77.tmp"));
  EXPECT_TRUE(fs::exists(c.record_path("x.wav")));

  auto ok = run("x.wav.mastering-77.tmp", r.token());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->file_size_bytes, 9U);
  EXPECT_EQ(ok->mastering, js(R"({"lufs":-9})"));
  // The part was renamed over the WAV, which brings a new identity, so the token changes and
  // callers holding the earlier one will get a conflict.
  EXPECT_NE(ok->token(), r.token());
  EXPECT_EQ(c.read("x.wav"), "mastered!");
  EXPECT_EQ(rc::Record::decode(c.read(c.record_path("x.wav")))->to_value(), ok->to_value());
  EXPECT_FALSE(fs::exists(c.dir / "x.wav.mastering-77.tmp"));

  // The old record no longer describes the file: its remains go, with the token of the file there now.
  c.write("x.wav.mastering-78.tmp", "again");
  // The token passed agrees with the one in r, so the comparison of tokens cannot be what refuses
  // here; the file on disk, which r no longer describes, decides.
  auto gone = run("x.wav.mastering-78.tmp", r.token());
  EXPECT_EQ(details(gone.error()), Value(qor_json::Object{{"recordGone", Value(true)}, {"token", Value(ok->token())}}));
  EXPECT_FALSE(fs::exists(c.record_path("x.wav")));
}

TEST(RenderCacheMastering, FaultsStopAfterTheRenameOrTheRecord) {
  // The two faults stop on either side of writing the record, to show what an interrupted swap
  // leaves behind.
  for (auto fault : {rc::Fault::MasteringAfterPartRename, rc::Fault::MasteringAfterRecordWrite}) {
    Cache c;
    auto r = c.entry("x.wav", 1);
    c.write("x.wav.mastering-77.tmp", "mastered");
    auto e = rc::set_mastering(c.dir, nullptr, r, "x.wav.mastering-77.tmp", r.token(), Value::object(), fault);
    ASSERT_FALSE(e);
    EXPECT_EQ(code_of(e.error()), "FAULT_INJECTED");
    EXPECT_EQ(e.error().message, "fault injected");
    // At both points the new sound is already in place, so the error does not mean that the WAV is
    // unchanged.
    EXPECT_EQ(c.read("x.wav"), "mastered");
    // After the rename alone the old record no longer matches; after the record it does.
    auto loaded = rc::load(c.dir, kDoc);
    // The two steps cannot happen as one. Stopped between them, the cache loses the record at the
    // next load but does not keep one that describes the replaced file.
    EXPECT_EQ(loaded.records.size(), fault == rc::Fault::MasteringAfterRecordWrite ? 1U : 0U);
  }
  Cache c;
  auto r = c.entry("x.wav", 1);
  c.write("x.wav.mastering-77.tmp", "m");
  fs::remove(c.dir / "x.wav");
  auto e = rc::set_mastering(c.dir, nullptr, r, "x.wav.mastering-77.tmp", r.token(), Value::object(), rc::Fault::None);
  // With no WAV left there is no identity to report, so the token is empty.
  EXPECT_EQ(details(e.error()), Value(qor_json::Object{{"recordGone", Value(true)}, {"token", Value("")}}));
}

TEST(RenderCacheListing, FiltersSortsAndCountsAllRecords) {
  auto rec = [](const char* file, const char* scene, std::uint64_t at, std::uint64_t size, const char* options) {
    rc::Record r;
    r.basis = std::string(64, 'b');
    r.file = file;
    r.scene_id = scene;
    r.rendered_at_ms = at;
    r.file_size_bytes = size;
    // The identity is given as modification time, device, inode and size, and gives the token
    // 2:-5:200 for a.wav.
    r.identity = rc::Identity{-5, 1, 2, size};
    r.options = js(options);
    return r;
  };
  const std::vector<rc::Record> records = {rec("b.wav", "s1", 10, 100,
                                               R"({"sampleRate":44100,"bitDepth":16.9,"loopBars":8,"bpm":90})"),
                                           rec("a.wav", "s1", 10, 200, R"({"bitDepth":"x"})"),
                                           rec("c.wav", "s2", 20, 300, "{}")};
  // Matched to the records by position, so a.wav is the one that is not fresh.
  const std::vector<bool> fresh = {true, false, true};
  // No record has this scene, so the entries are empty, but the totals still cover all the
  // records. The stale count follows the fresh list, not the flag in the record: a.wav is counted
  // although its flag is false.
  auto none = rc::list_value("/c", std::string("s3"), records, fresh);
  EXPECT_EQ(none,
            js(R"({"entries":[],"stats":{"staleCount":1,"staleSizeBytes":200,"totalCount":3,"totalSizeBytes":600}})"));
  auto s1 = rc::list_value("/c", std::string("s1"), records, fresh);
  const auto& e = s1.find("entries")->as_array();
  ASSERT_EQ(e.size(), 2U);
  // Both records of s1 have the same time, so the name decides the order. Options that are absent
  // or of the wrong type fall back to 4 bars, 24 bits and 120 bpm, while an unknown sample rate is
  // null.
  EXPECT_EQ(e[0], js(R"({"bars":4.0,"basis":")" + std::string(64, 'b') +
                     R"(","bitDepth":24,"bpm":120.0,"durationSeconds":0.0,"fileSizeBytes":200,"fresh":false,)"
                     R"("mastering":null,"name":"a.wav","outputPath":"/c/a.wav","renderedAtMs":10,"sampleRate":null,)"
                     R"("sceneId":"s1","stale":false,"token":"2:-5:200"})"));
  // A fractional bit depth is cut off, not rounded: 16.9 becomes 16.
  EXPECT_EQ(*e[1].find("bitDepth"), Value(16));
  EXPECT_EQ(*e[1].find("bars"), Value(8.0));
  EXPECT_EQ(*e[1].find("sampleRate"), Value(44100));
  // There are two fresh values for three records, so the third record is left out although it is
  // the newest.
  auto all = rc::list_value("/c", std::nullopt, records, {true, true});  // the shorter list decides
  EXPECT_EQ(all.find("entries")->as_array().size(), 2U);
  EXPECT_EQ(*all.find("entries")->as_array()[0].find("name"), Value("a.wav"));
  EXPECT_EQ(rc::empty_list(), rc::list_value("/c", std::nullopt, {}, {}));
}

TEST(RenderCacheChecks, RefuseWithTheirPointers) {
  // "render.cleanupStale" takes any params: it has no check.
  using Check = std::optional<qor_wire::codes::RpcError> (*)(const Value&);
  struct Case {
    const char* method;
    Check check;
    const char* params;
    const char* pointer;  // nullptr: passes
    const char* message;
  };
  // The key, quotes and braces take 8 bytes, so 1017 letters make 1025 bytes, one too many, and
  // the 1016 below make exactly 1024.
  const std::string big =
      R"({"mastering":{"k":")" + std::string(1017, 'x') + R"("},"name":"n","part":"p","token":"t"})";
  const std::string fits =
      R"({"mastering":{"k":")" + std::string(1016, 'x') + R"("},"name":"n","part":"p","token":"t"})";
  // Null and absent are not treated alike everywhere: a null deleteFile passes, but a null sceneId
  // in a listing is refused while an absent one passes. Params that are not an object count as
  // lacking the key. An empty pointer means the params as a whole, used where one message covers
  // several fields.
  const Case cases[] = {
      {"render.markStale", &rc::check_mark_stale, "{}", "/sceneId", "sceneId is required"},
      {"render.markStale", &rc::check_mark_stale, R"({"sceneId":""})", "/sceneId", "sceneId is required"},
      {"render.markStale", &rc::check_mark_stale, "[]", "/sceneId", "sceneId is required"},
      {"render.markStale", &rc::check_mark_stale, R"({"sceneId":"s","deleteFile":1})", "/deleteFile",
       "deleteFile is a boolean"},
      {"render.markStale", &rc::check_mark_stale, R"({"sceneId":"s","deleteFile":null})", nullptr, ""},
      {"render.list", &rc::check_list, R"({"sceneId":null})", "/sceneId", "sceneId is a string"},
      {"render.list", &rc::check_list, "{}", nullptr, ""},
      {"render.setMastering", &rc::check_mastering, R"({"name":"n","token":"t","part":"","mastering":{}})", "",
       "name, token and part are required strings"},
      {"render.setMastering", &rc::check_mastering, R"({"name":"n","token":"t","part":"p","mastering":[]})",
       "/mastering", "mastering is an object"},
      {"render.setMastering", &rc::check_mastering, big.c_str(), "/mastering",
       "mastering is at most 1024 bytes compact, got 1025"},
      {"render.setMastering", &rc::check_mastering, fits.c_str(), nullptr, ""},
      {"render.cleanupStale", nullptr, "7", nullptr, ""},
  };
  for (const auto& k : cases) {
    auto e = k.check ? k.check(js(k.params)) : std::nullopt;
    if (k.pointer == nullptr) {
      EXPECT_FALSE(e) << k.method << " " << k.params;
      continue;
    }
    ASSERT_TRUE(e) << k.params;
    EXPECT_EQ(e->code, qor_wire::codes::kInternalError);
    EXPECT_EQ(e->message, k.message);
    EXPECT_EQ(code_of(*e), "INVALID_PARAMS");
    EXPECT_EQ(details(*e), Value(qor_json::Object{{"pointer", Value(k.pointer)}}));
  }
  auto b = rc::busy("the basis worker's queue is full");
  EXPECT_EQ(b.message, "Engine busy: the basis worker's queue is full; retry");
  // The answer is marked as retryable, since a full queue empties with time.
  EXPECT_EQ(details(b), js(R"({"retryable":true})"));
}

TEST(RenderCacheReply, AddsBasisAndRecordToObjects) {
  Value a = js(R"({"success":true})");
  rc::Record r;
  r.file = "x.wav";
  r.identity = rc::Identity{3, 1, 2, 4};
  // The record goes into the reply as its name and token alone, not as the whole record.
  rc::reply_fields(a, std::string("k"), r);
  EXPECT_EQ(a, js(R"({"basis":"k","record":{"name":"x.wav","token":"2:3:4"},"success":true})"));
  // A second call replaces the earlier fields. Both keys stay, with null for what is missing, so a
  // caller can read them without testing for their presence.
  rc::reply_fields(a, std::nullopt, std::nullopt);
  EXPECT_EQ(a, js(R"({"basis":null,"record":null,"success":true})"));
  Value s("x");
  // A reply that is not an object has no place for fields and is left unchanged.
  rc::reply_fields(s, std::string("k"), r);
  EXPECT_EQ(s, Value("x"));
}

TEST(RenderBasisThread, AnswersEachItemAndFinishesQueuedJobsWhenDropped) {
  auto channel = std::make_shared<qor_wire::server::Channel>(128);
  channel->add_sender();
  auto project = two_scenes();
  auto worker = rc::BasisWorker::spawn(qor_wire::service::Waker(channel));
  ASSERT_TRUE(worker);
  for (std::uint64_t ask = 1; ask <= 20; ++ask) {
    // Each job asks for three items: a scene by its id, an id that no scene has, and a scene by
    // its name.
    rc::BasisJob job{{{kSceneA, Value::object()},
                      {"00000000-0000-4000-8000-00000000dead", Value::object()},
                      {"scene 2", Value::object()}},
                     project,
                     ask};
    ASSERT_TRUE((*worker)->offer(job));
  }
  worker->reset();  // closes the queue and waits: every queued job is answered
  for (std::uint64_t ask = 1; ask <= 20; ++ask) {
    qor_wire::server::Msg m;
    // The worker has already finished, so the answers should be waiting; the time limit turns a
    // lost one into a failure instead of a hang.
    ASSERT_EQ(channel->recv(m, std::chrono::seconds(10)), qor_wire::server::Channel::Recv::Got);
    // The pointer form of any_cast gives null for another type, which the next line reports, where
    // the reference form would throw.
    auto* done = std::any_cast<rc::BasisDone>(&std::get<qor_wire::server::WakeMsg>(m).value);
    ASSERT_NE(done, nullptr);
    // One worker takes the jobs in turn, so the answers come in the order they were offered.
    EXPECT_EQ(done->ask, ask);
    // The unknown scene leaves an empty place instead of being skipped, so answers and items match
    // by position.
    EXPECT_EQ(done->names, (std::vector<std::optional<std::string>>{key_of(project, kSceneA), std::nullopt,
                                                                    key_of(project, kSceneB)}));
    EXPECT_EQ(done->laws, (std::vector<std::uint64_t>{1, 1, 1}));
  }
}

}  // namespace render_cache_test
