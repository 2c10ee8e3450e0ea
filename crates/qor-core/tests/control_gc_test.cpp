// The package collecting itself, judged on disk: files nothing references
// any more move into trash/ once they are past the grace, on the schedule
// while the project is open, at its close and at the engine's stop; imports
// wait for a running collection; trash problems are announced once.
//
// The collection clock is moved through the lab clock file, which ages the
// package's files and lets the schedule's hours pass.
#include "control_fixture.hpp"

namespace control_gc_test {

using namespace control_fixture;
using namespace std::chrono_literals;

std::string quoted(const fs::path& p) { return text_of(Value(p.string())); }

/// A package with one track whose clip plays an imported file.
struct Song {
  fs::path pkg;
  std::string track;
  /// The clip's blob, relative to the package.
  std::string blob;
};

Song song(Client& c, const fs::path& dir) {
  fs::create_directories(dir);
  Song s{dir / "song.qorproject", "", ""};
  EXPECT_EQ(at(c.ok("project.new", fmt::format(R"({{"path":{}}})", quoted(s.pkg))), "success"), Value(true));
  c.ok("scene.create", R"({"name":"Verse"})");
  s.track = std::string(c.ok("track.create", R"({"sceneId":"Verse","name":"Bass"})").get_string().value_or(""));
  const fs::path wav = dir / "tone.wav";
  std::ofstream(wav, std::ios::binary) << sine_wav(0.1, 0.5);
  c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{}}})", s.track, quoted(wav)));
  for (const auto& f : files_under(s.pkg / "audio"))
    if (f.ends_with(".wav")) s.blob = "audio/" + f;
  EXPECT_FALSE(s.blob.empty());
  c.events.clear();
  return s;
}

/// Files that nothing in the package names: a replaced blob and the
/// document of a deleted clip.
const std::vector<std::string> kOrphans = {"audio/" + std::string(64, 'a') + ".wav",
                                           "clips/0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f.json"};

void plant(const fs::path& pkg, const std::string& rel, std::optional<std::chrono::hours> age = std::nullopt) {
  fs::create_directories((pkg / rel).parent_path());
  std::ofstream(pkg / rel, std::ios::binary) << "orphan " << rel;
  if (age) fs::last_write_time(pkg / rel, fs::file_time_type::clock::now() - *age);
}

/// The trash entry of a package path ("audio/x.wav" is "audio%2Fx.wav.{stamp}"), or empty.
std::string trashed_as(const fs::path& pkg, const std::string& rel) {
  std::string encoded;
  for (char ch : rel) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
  for (const auto& f : files_under(pkg / "trash"))
    if (f.starts_with(encoded + ".")) return f;
  return {};
}

bool wait_trashed(const fs::path& pkg, const std::string& rel, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!trashed_as(pkg, rel).empty() && !fs::exists(pkg / rel)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

/// One engine on the lab clock, with a client and (unless asked otherwise) a fresh song.
class ControlGc : public ::testing::Test {
 protected:
  void start(std::vector<std::pair<std::string, std::string>> env = {}, bool with_song = true) {
    env.push_back(clock.env());
    core_.emplace(std::vector<std::string>{}, env);
    ASSERT_TRUE(core_->started);
    client_.emplace(core_->port());
    if (with_song) song_ = song(*client_, core_->dir.path);
  }
  Core& core() { return *core_; }
  Client& client() { return *client_; }

  LabClock clock{"QOR_LAB_GC_CLOCK_FILE"};
  Song song_;

 private:
  std::optional<Core> core_;
  std::optional<Client> client_;
};

// The close's collection moves what is past the grace by the collection
// clock and leaves younger files and the clip's blob alone; a moved file's
// trash name carries the collection's time.
TEST_F(ControlGc, TheCloseMovesUnreferencedFilesPastTheGraceIntoTheTrash) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_GC_CLOCK_FILE");
  ASSERT_NO_FATAL_FAILURE(start({}, false));
  Client& c = client();
  struct Case {
    const char* name;
    std::chrono::hours offset;
    bool trashed;
  };
  const Case cases[] = {{"fresh", 0h, false}, {"a day less an hour", 23h, false}, {"a day and an hour", 25h, true}};
  for (const auto& k : cases) {
    clock.set(0ms);
    const Song s = song(c, core().dir.path / k.name);
    for (const auto& rel : kOrphans) plant(s.pkg, rel);
    clock.set(k.offset);
    const std::int64_t stamp_at = unix_now() + std::chrono::duration_cast<std::chrono::seconds>(k.offset).count();
    EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true)) << k.name;

    EXPECT_TRUE(fs::exists(s.pkg / s.blob)) << k.name << ": the clip's blob is referenced";
    EXPECT_TRUE(trashed_as(s.pkg, s.blob).empty()) << k.name;
    for (const auto& rel : kOrphans) {
      const std::string entry = trashed_as(s.pkg, rel);
      EXPECT_EQ(!entry.empty(), k.trashed) << k.name << " " << rel;
      EXPECT_EQ(fs::exists(s.pkg / rel), !k.trashed) << k.name << " " << rel;
      if (entry.empty()) continue;
      const std::int64_t stamp = std::stoll(entry.substr(entry.rfind('.') + 1));
      EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(stamp_at), 120.0) << entry;
    }
  }
}

// While the project is open: the first collection a minute after the open,
// then at most one an hour, and only five quiet minutes after the last
// written commit.
TEST_F(ControlGc, WhileOpenTheScheduleCollectsFirstAfterAMinuteThenHourlyWhenQuiet) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_GC_CLOCK_FILE");
  ASSERT_NO_FATAL_FAILURE(start());
  Client& c = client();
  const Song& s = song_;
  c.ok("project.save");
  auto at_offset = [&](std::chrono::seconds since_day) { clock.set(25h + since_day); };
  const std::string a = kOrphans[0], b = "audio/" + std::string(64, 'b') + ".wav",
                    d = "audio/" + std::string(64, 'd') + ".wav";

  plant(s.pkg, a);
  at_offset(0s);
  ASSERT_TRUE(wait_trashed(s.pkg, a)) << "the first collection";

  plant(s.pkg, b);
  at_offset(3000s);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fs::exists(s.pkg / b)) << "no second collection within the hour";
  at_offset(3700s);
  ASSERT_TRUE(wait_trashed(s.pkg, b)) << "the idle collection after the hour";

  // A written commit 250 s before the hour is up holds the next one back
  // until five minutes after it.
  plant(s.pkg, d);
  at_offset(3700s + 3350s);
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":99}})");
  c.ok("project.save");
  at_offset(3700s + 3610s);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(fs::exists(s.pkg / d)) << "the commit touched the schedule";
  at_offset(3700s + 3660s);
  EXPECT_TRUE(wait_trashed(s.pkg, d)) << "five quiet minutes after the commit";
  EXPECT_TRUE(fs::exists(s.pkg / s.blob));
}

// The engine's stop collects too, behind its last commit; the clock is not
// moved: the file is old by its own time.
TEST_F(ControlGc, TheStopCollectsAfterItsLastCommit) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_GC_CLOCK_FILE");
  ASSERT_NO_FATAL_FAILURE(start());
  Client& c = client();
  const Song& s = song_;
  plant(s.pkg, kOrphans[1], 48h);
  plant(s.pkg, kOrphans[0]);
  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":97}})");
  EXPECT_EQ(core().stop(), 0);
  EXPECT_FALSE(trashed_as(s.pkg, kOrphans[1]).empty());
  EXPECT_TRUE(fs::exists(s.pkg / kOrphans[0])) << "younger than the grace";
  EXPECT_TRUE(fs::exists(s.pkg / s.blob));
  EXPECT_NE(slurp(s.pkg / "project.json").find("97"), std::string::npos) << "the last commit landed";
}

// An import that arrives while a collection runs asks it to stop and waits
// for its receipt, then completes; what the stopped collection did not reach
// goes at the close.
TEST_F(ControlGc, AnImportArrivingDuringACollectionStopsItAndStillCompletes) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_GC_CLOCK_FILE and QOR_LAB_WRITER_HOLD_OP");
  // The writer holds each collection until a byte comes through the hold's
  // FIFO, and names each message it takes: the test waits for the name. The
  // FIFO's end is open before the engine starts, so that the writer's read
  // waits for the byte however late the test gets there.
  WriterHold hold;
  ASSERT_TRUE(hold.ready());
  ASSERT_NO_FATAL_FAILURE(start(hold.env("gc")));
  Client& c = client();
  const Song& s = song_;
  plant(s.pkg, kOrphans[0]);
  const fs::path wav = core().dir.path / "second.wav";
  std::ofstream(wav, std::ios::binary) << sine_wav(0.2, 0.25, 330.0);

  clock.set(25h);
  ASSERT_TRUE(hold.await_taken("gc")) << "no collection reached the writer";
  // The first collection is at the writer now. The ping's answer comes after
  // the add was dispatched, which asked the collection to stop.
  const std::uint64_t add =
      c.post("audio.addClip",
             *qor_json::parse(fmt::format(R"({{"trackId":"{}","filePath":{}}})", s.track, quoted(wav))));
  c.call("ping");
  ASSERT_TRUE(hold.let_one_through());
  // The end of the FIFO lets the closing collection through.
  hold.end();
  const Value added = c.answer(add);
  ASSERT_NE(added.find("result"), nullptr) << text_of(added);
  EXPECT_TRUE(fs::exists(s.pkg / kOrphans[0])) << "the collection stopped before it moved anything";
  std::size_t wavs = 0;
  for (const auto& f : files_under(s.pkg / "audio"))
    if (f.ends_with(".wav") && f != kOrphans[0].substr(6)) ++wavs;
  EXPECT_EQ(wavs, 2u);

  EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
  EXPECT_FALSE(trashed_as(s.pkg, kOrphans[0]).empty());
  EXPECT_TRUE(fs::exists(s.pkg / s.blob));
}

// A collection the package cannot carry out changes nothing: the project
// stays writable and the next collection runs.
TEST_F(ControlGc, AFailedCollectionLeavesTheProjectWritable) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_GC_CLOCK_FILE");
  ASSERT_NO_FATAL_FAILURE(start());
  Client& c = client();
  const Song& s = song_;
  plant(s.pkg, kOrphans[0]);
  // Nothing can move into a trash that is not a folder.
  fs::remove_all(s.pkg / "trash");
  std::ofstream(s.pkg / "trash") << "not a folder";
  clock.set(25h);
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(fs::exists(s.pkg / kOrphans[0]));

  c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":101}})");
  const Value saved = c.ok("project.save");
  EXPECT_EQ(at(saved, "success"), Value(true)) << text_of(saved);
  EXPECT_NE(slurp(s.pkg / "project.json").find("101"), std::string::npos);

  fs::remove(s.pkg / "trash");
  fs::create_directories(s.pkg / "trash");
  EXPECT_EQ(at(c.ok("project.close"), "success"), Value(true));
  EXPECT_FALSE(trashed_as(s.pkg, kOrphans[0]).empty()) << "the failed collection no longer counted as running";
}

// An unreadable set-aside tail and a trash past 1 GiB are each announced
// once per open, and afresh after the trash was emptied.
TEST_F(ControlGc, TrashProblemsAreAnnouncedOnceUntilTheTrashIsEmptied) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_GC_CLOCK_FILE");
  ASSERT_NO_FATAL_FAILURE(start());
  Client& c = client();
  const Song& s = song_;
  c.ok("project.save");
  const std::string tail = "intents.jsonl.tail-3-9.1";
  auto spoil_trash = [&] {
    fs::create_directories(s.pkg / "trash");
    std::ofstream(s.pkg / "trash" / tail, std::ios::binary) << "not json\n";
    std::ofstream(s.pkg / "trash" / "big", std::ios::binary).flush();
    fs::resize_file(s.pkg / "trash" / "big", 1073741824);  // sparse
  };
  auto notices = [&](std::chrono::milliseconds wait) {
    std::vector<Value> got;
    while (auto n = c.event("projectNotice", wait)) got.push_back(*n);
    return got;
  };
  // A collection's receipt tells its notices in one turn: once `n` came, a
  // ping's answer follows every other one told with them.
  auto told = [&](std::size_t n) {
    std::vector<Value> got;
    while (got.size() < n)
      if (auto e = c.event("projectNotice", 30s)) got.push_back(*e);
      else break;
    c.call("ping");
    while (auto e = c.event("projectNotice", 0ms)) got.push_back(*e);
    return got;
  };
  // Each collection is told apart by the orphan it moves.
  auto collect = [&](std::chrono::seconds since_day, char orphan) {
    const std::string rel = "audio/" + std::string(64, orphan) + ".wav";
    plant(s.pkg, rel);
    clock.set(25h + since_day);
    EXPECT_TRUE(wait_trashed(s.pkg, rel)) << orphan;
  };

  spoil_trash();
  collect(0s, 'a');
  auto first = told(2);
  ASSERT_EQ(first.size(), 2u) << c.take_names().size();
  std::map<std::string, Value> by_kind;
  for (auto& n : first) by_kind.emplace(std::string(at(n, "kind").get_string().value_or("")), n);
  EXPECT_EQ(text_of(at(by_kind["trashUnreadable"], "files")), text_of(Value(qor_json::Array{Value(tail)})));
  EXPECT_EQ(at(by_kind["trashUnreadable"], "why"),
            Value("set-aside files in trash/ that cannot be read in full: GC pins what it can find in them, and "
                  "releases nothing while one cannot be read at all"));
  EXPECT_EQ(at(by_kind["trashLarge"], "tails"), Value(1));
  EXPECT_GE(num(at(by_kind["trashLarge"], "bytes")), 1073741824.0);
  EXPECT_EQ(at(by_kind["trashLarge"], "why"),
            Value("trash/ holds set-aside work and the files it names until the trash is emptied"));

  collect(3700s, 'b');
  EXPECT_TRUE(notices(500ms).empty()) << "announced once";

  EXPECT_EQ(at(c.ok("project.emptyTrash", R"({"confirm":true})"), "success"), Value(true));
  spoil_trash();
  collect(7400s, 'c');
  EXPECT_EQ(told(2).size(), 2u) << "announced afresh after the trash was emptied";
}

}  // namespace control_gc_test
