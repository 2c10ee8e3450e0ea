// Export and save-as: what each copies and leaves behind, the refusals of
// their targets, deadlines, temporaries and the sweep of stale ones.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "copy_fixture.hpp"
#include "qor_package/copy.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using package::export_::ExportOptions;
using Clock = std::chrono::steady_clock;

// An error that holds no Target gives an empty string, so a comparison with an expected code fails
// as an ordinary mismatch instead of reading through a null pointer.
std::string code_of(const PackageError& e) {
  const auto* t = e.get<error::Target>();
  return t ? t->code : "";
}

// The entries of a folder whose names are temporaries of a copy.
std::vector<std::string> temps_in(const fs::path& dir) {
  // Callers check that this is empty after a success and after a refusal alike, since neither may
  // leave a temporary beside the target.
  std::vector<std::string> out;
  // Only direct entries are looked at, so `dir` must be the folder that holds the target. The
  // iterator throws when the folder does not exist.
  for (const auto& e : fs::directory_iterator(dir))
    if (package::save_as::save_as_temp_pid(e.path().filename().string())) out.push_back(e.path().filename().string());
  return out;
}

// GoogleTest builds this fixture anew for each test, so a test may damage `src` or fill `out`
// without touching another. `src` is left closed, which lets each test choose whether to open it
// as a reader or as a writer, and `out` lies outside it as the folder for targets.
class Copies : public ::testing::Test {
 protected:
  void SetUp() override {
    src = s.pkg("src.qorproject");
    make_full(src);
    // An ASSERT inside `make_full` returns from that helper alone. Without this check a half-built
    // package would reach the tests, while a fatal failure raised here keeps the test body from
    // running.
    ASSERT_FALSE(HasFatalFailure());
    out = s.dir() / "out";
    fs::create_directories(out);
  }
  Scratch s;
  fs::path src, out;
};

TEST_F(Copies, ExportHoldsExactlyTheCommittedGeneration) {
  auto p = Package::open_reader(src, options());  // a reader may export
  ASSERT_TRUE(p) << p.error().message();
  const fs::path target = out / "copy.qorproject";
  auto r = p->export_with(target, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->target, target);
  EXPECT_EQ(r->generation, p->manifest().generation);
  EXPECT_EQ(r->line_blobs, std::vector<std::string>{kCommittedLine.rel()});
  ASSERT_FALSE(r->written.empty());
  EXPECT_EQ(r->written.back(), "manifest.json");
  EXPECT_EQ(std::count(r->written.begin(), r->written.end(), kListed.rel()), 1);

  auto files = tree(target);
  std::map<std::string, std::string> want;
  // The expected tree is built from the open package and compared as a whole map, so a file too
  // many fails the test just as a missing or altered one does.
  for (const auto& [rel, e] : p->manifest().files) want[rel] = *p->read(rel);
  const auto& j = p->manifest().logs.at("intents.jsonl");
  want["intents.jsonl"] = slurp(src / "intents.jsonl").substr(0, j.size);
  want[kCommittedLine.rel()] = kCommittedLine.bytes;
  want["manifest.json"] = *p->manifest().to_bytes();
  EXPECT_EQ(files, want);  // no lock, cache, trash, previous generation, uncommitted tail or unnamed blob
  // `files` includes manifest.json, so the reported total must count the manifest's own bytes as
  // well as the files it lists.
  std::uint64_t total = 0;
  for (const auto& [rel, bytes] : files) total += bytes.size();
  EXPECT_EQ(r->total_bytes, total);
  EXPECT_TRUE(temps_in(out).empty());

  auto copy = Package::open_reader(target, options());
  ASSERT_TRUE(copy) << copy.error().message();
  // Equal manifests mean the copy keeps the generation number and digests of its source instead of
  // starting a history of its own.
  EXPECT_EQ(copy->manifest(), p->manifest());
  EXPECT_EQ(*copy->read("clips/c1.json"), "{\"clip\":1}\n");
  EXPECT_TRUE(copy->notices().empty());
}

TEST_F(Copies, ExportTargetsThatAreRefused) {
  auto p = Package::open(src, options());
  ASSERT_TRUE(p) << p.error().message();
  fs::create_directories(out / "busy.qorproject");
  // A dot file is the folder's sole entry, so the emptiness check has to count hidden names too.
  spit(out / "busy.qorproject" / ".hidden", "x");
  spit(out / "file.qorproject", "x");
  fs::create_directories(out / "outer.QorProject");
  fs::create_directories(out / "Reserved");
  // The link points at a path that does not exist. A check that followed it would find nothing
  // there and take the target as free, so the refusal has to come from the link itself.
  fs::create_symlink(out / "elsewhere.qorproject", out / "link.qorproject");
  struct Case {
    fs::path target;
    std::vector<fs::path> reserved;
    std::string code;
    std::string why;
  };
  // Several rows differ in letter case on purpose: `outer.QorProject` still counts as a package,
  // `.CACHE` as a cache folder, and `Reserved` as the reserved `reserved`, which the message
  // quotes as the caller gave it. The `.CACHE` folder is never created, so its row also shows that
  // the reserved-name check wins over the missing-parent one.
  const std::vector<Case> cases = {
      {"rel.qorproject", {}, "EXPORT_NO_PARENT", "the target has no folder and name"},
      {out / "busy.qorproject", {}, "EXPORT_EXISTS", "the target exists and is not empty"},
      {out / "file.qorproject", {}, "EXPORT_EXISTS", "the target exists and is not a folder"},
      {out / "link.qorproject", {}, "EXPORT_EXISTS", "the target is a link: an export is written at a real path"},
      {out / "outer.QorProject" / "in.qorproject", {}, "OUTPUT_DIR_RESERVED",
       (out / "outer.QorProject" / "in.qorproject").string() + " is inside the package " + (out / "outer.QorProject").string()},
      {src / "in.qorproject", {}, "OUTPUT_DIR_RESERVED",
       (src / "in.qorproject").string() + " is inside the package " + src.string() +
           " (or holds it): an export is a separate folder"},
      {out / ".CACHE" / "x.qorproject", {}, "OUTPUT_DIR_RESERVED", (out / ".CACHE" / "x.qorproject").string() + " is under a .cache/ directory"},
      {out / "Reserved" / "x.qorproject", {out / "reserved"}, "OUTPUT_DIR_RESERVED",
       (out / "Reserved" / "x.qorproject").string() + " is inside the core's reserved directory " + (out / "reserved").string()},
      {out / "missing" / "x.qorproject", {}, "EXPORT_NO_PARENT", "the target's folder does not exist"},
  };
  for (const auto& c : cases) {
    ExportOptions o;
    o.reserved = c.reserved;
    auto r = p->export_with(c.target, o);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(code_of(r.error()), c.code) << c.target << ": " << r.error().message();
    const auto* t = r.error().get<error::Target>();
    // `code_of` has already reported an error of another kind as a mismatch, so the guard only
    // keeps the loop going to the remaining cases.
    if (t) {
      EXPECT_EQ(t->why, c.why) << c.target;
    }
  }
  auto named = p->export_with(out / "plain", {});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(), (out / "plain").string() + ": a package is a .qorproject folder");
  EXPECT_TRUE(temps_in(out).empty());
  // A refused export must leave what stood at the target as it was.
  EXPECT_EQ(slurp(out / "busy.qorproject" / ".hidden"), "x");
}

TEST_F(Copies, ExportReplacesAnEmptyFolderAndStopsAtItsDeadline) {
  auto p = Package::open(src, options());
  ASSERT_TRUE(p);
  // An existing folder is accepted as a target when it holds nothing, in contrast to
  // `busy.qorproject` above, which is refused for a single hidden file.
  fs::create_directories(out / "empty.qorproject");
  auto r = p->export_with(out / "empty.qorproject", {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(out / "empty.qorproject" / "manifest.json"));

  ExportOptions late;
  // A deadline already in the past makes the timeout certain, however fast the copy is. The steady
  // clock keeps changes of the wall clock out of it.
  late.deadline = Clock::now() - std::chrono::seconds(1);
  auto t = p->export_with(out / "late.qorproject", late);
  ASSERT_FALSE(t);
  EXPECT_EQ(code_of(t.error()), "EXPORT_TIMEOUT");
  EXPECT_EQ(t.error().message(), (out / "late.qorproject").string() + ": the export ran past its deadline (the temp is removed)");
  EXPECT_FALSE(fs::exists(out / "late.qorproject"));
  EXPECT_TRUE(temps_in(out).empty());
}

TEST_F(Copies, ACorruptCommittedLogIsNotExported) {
  auto p = Package::open_reader(src, options());
  ASSERT_TRUE(p);
  // The committed prefix changes under the open package.
  auto bytes = slurp(src / "intents.jsonl");
  // One byte inside the first line changes and the length stays the same, so a size check cannot
  // notice it. Picking `y` when the byte is already `x` guarantees a real change.
  bytes[2] = bytes[2] == 'x' ? 'y' : 'x';
  spit(src / "intents.jsonl", bytes);
  auto r = p->export_with(out / "c.qorproject", {});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<error::Corrupt>()) << r.error().message();
  // The error names the log by its path relative to the package, not by its full path on disk.
  EXPECT_EQ(r.error().get<error::Corrupt>()->path, "intents.jsonl");
  EXPECT_FALSE(fs::exists(out / "c.qorproject"));
}

// A plug-in's stored state the package does not hold as listed costs its
// slot alone: an export leaves it out and lists only what it holds, while the
// package keeps its own listing (the slot's reference names the loss in
// both). Another damaged blob still stops it.
TEST(ExportStates, AStateThePackageDoesNotHoldAsListedIsLeftOutAndUnlisted) {
  const Blob state{"a plug-in's settings\n"};
  // The folder decides how damage is treated: the same overwriting is tolerated for this blob
  // under `plugin-state/` and stops the export for the one under `data/`.
  const std::string rel = "plugin-state/" + state.sha() + ".bin";
  struct Case {
    const char* what;
    std::string rel;  ///< the blob damaged
    std::function<void(const fs::path&)> damage;
    bool exported;
  };
  // The rows cover a missing file, a wrong size, and a right size with wrong content. Filling with
  // as many `#` as there were bytes keeps the size, so only the digest tells the last two rows
  // from intact blobs.
  const std::vector<Case> cases = {
      {"a state removed", rel, [](const fs::path& f) { fs::remove(f); }, true},
      {"a state emptied", rel, [](const fs::path& f) { fs::resize_file(f, 0); }, true},
      {"a state of other bytes", rel, [](const fs::path& f) { spit(f, std::string(slurp(f).size(), '#')); }, true},
      {"a listed data blob of other bytes", kListed.rel(),
       [](const fs::path& f) { spit(f, std::string(slurp(f).size(), '#')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    const fs::path src = s.pkg("src.qorproject"), target = s.pkg("out.qorproject");
    {
      // The writer lives in its own block so that the package is closed before its files are
      // damaged and it is opened again.
      auto p = Package::create(src, options(), project("first"));
      ASSERT_TRUE(p) << p.error().message();
      fs::create_directories(src / "data");
      spit(src / rel, state.bytes);
      spit(src / kListed.rel(), kListed.bytes);
      TruthFiles t = full_files();
      t.blobs.insert(rel);
      ASSERT_TRUE(p->try_commit_with_horizon(t, p->heads(), {}));
    }
    c.damage(src / c.rel);
    auto p = Package::open(src, options());
    ASSERT_TRUE(p) << p.error().message();
    // This holds for each row, the damaged data blob included: the damage does not keep the
    // package from opening for writing, and it is the export that has to find it.
    ASSERT_TRUE(std::holds_alternative<package::ReadWrite>(p->mode()));
    auto r = p->export_with(target, {});
    if (!c.exported) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is<error::Corrupt>()) << r.error().message();
      EXPECT_FALSE(fs::exists(target));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(fs::exists(target / rel));
    EXPECT_EQ(std::count(r->written.begin(), r->written.end(), rel), 0);
    EXPECT_EQ(slurp(target / kListed.rel()), kListed.bytes);
    // The source must go on listing the state. Dropping it from this manifest too would make an
    // export alter the package it reads.
    EXPECT_TRUE(p->manifest().files.contains(rel));
    auto copy = Package::open_reader(target, options());
    ASSERT_TRUE(copy) << copy.error().message();
    EXPECT_FALSE(copy->manifest().files.contains(rel));
    // Because the copy does not list the state at all, opening it finds nothing unreadable. Had
    // the entry been carried over, the copy would claim a file it does not have.
    EXPECT_EQ(copy->unreadable_states(), std::vector<std::string>{});
  }
}

TEST(ExportRules, KeysPathsAndNames) {
  using namespace package::export_;
  struct Key {
    std::string key;
    bool log;
    bool ok;
  };
  // `intents.jsonl` appears twice: it passes as a log and fails as a file, so the kind is part of
  // the rule. The other refusals are a segment that starts with a dot, a step up, an absolute path
  // and an empty segment.
  for (const auto& k : std::vector<Key>{{"project.json", false, true},
                                        {"clips/a.json", false, true},
                                        {"intents.jsonl", true, true},
                                        {"arrangement/x/ops.jsonl", true, true},
                                        {"intents.jsonl", false, false},
                                        {"clips/.hidden.json", false, false},
                                        {".secret", false, false},
                                        {"a/../b", false, false},
                                        {"/abs", false, false},
                                        {"a//b", false, false}}) {
    auto r = check_export_key(k.key, k.log);
    EXPECT_EQ(r.has_value(), k.ok) << k.key;
    if (!r) {
      EXPECT_EQ(r.error().get<error::Target>()->code, "EXPORT_FAILED");
      EXPECT_EQ(r.error().get<error::Target>()->why,
                std::string("the manifest names ") + (k.log ? "the log" : "the file") + " \"" + k.key +
                    "\", which is not a plain path inside the package: nothing is exported");
    }
  }
  struct Within {
    fs::path path, folder;
    bool in;
  };
  // Folders are compared by whole names and without regard to letter case, beyond ASCII as well.
  // So `/a/bc` is not within `/a/b`, a folder is within itself even with a trailing slash, and an
  // empty folder contains nothing.
  for (const auto& w : std::vector<Within>{{"/A/b/c", "/a/B", true},
                                           {"/a/bc", "/a/b", false},
                                           {"/a/b", "/a/b/", true},
                                           {"/x/ÄB/c", "/x/äb", true},
                                           {"/a", "", false},
                                           {"/a/b", "/a/b/c", false}})
    EXPECT_EQ(within(w.path, w.folder), w.in) << w.path << " in " << w.folder;
  // Unlike `within`, this test is strict: a folder is not inside itself. Steps up are resolved in
  // the text first, so `/t/a/../../x` becomes `/x` and falls outside `/t`.
  EXPECT_TRUE(inside_lexically("/t/a/b", "/t"));
  EXPECT_FALSE(inside_lexically("/t", "/t"));
  EXPECT_FALSE(inside_lexically("/t/", "/t"));
  EXPECT_FALSE(inside_lexically("/t/a/../../x", "/t"));
  EXPECT_FALSE(inside_lexically("/tt/a", "/t"));
  // The extension is matched in any letter case but must end the name, so a `.bak` behind it makes
  // the folder something else.
  EXPECT_TRUE(is_package_dir("/x/a.QORPROJECT"));
  EXPECT_FALSE(is_package_dir("/x/a.qorproject.bak"));

  using package::save_as::save_as_temp_pid;
  struct Name {
    std::string name;
    std::optional<std::uint32_t> pid;
  };
  // A temporary's name is a dot, a non-empty stem, `.qorproject.tmp-`, a process id, a dash and a
  // number. The last marker counts, so the second row gives 7 and not 1. The id must fit 32 bits:
  // 4294967295 is accepted, and one more gives no id instead of wrapping round to 0.
  for (const auto& n : std::vector<Name>{{".a.qorproject.tmp-42-0", 42u},
                                         {".x.qorproject.tmp-1.qorproject.tmp-7-3", 7u},
                                         {"..qorproject.tmp-42-0", std::nullopt},
                                         {".qorproject.tmp-42-0", std::nullopt},
                                         {"a.qorproject.tmp-42-0", std::nullopt},
                                         {".a.qorproject.tmp-42", std::nullopt},
                                         {".a.qorproject.tmp-42-", std::nullopt},
                                         {".a.qorproject.tmp-4x2-0", std::nullopt},
                                         {".a.qorproject.tmp-4294967295-0", 4294967295u},
                                         {".a.qorproject.tmp-4294967296-0", std::nullopt}})
    EXPECT_EQ(save_as_temp_pid(n.name), n.pid) << n.name;
}

// `remove_own_temp` returns nothing on success and otherwise the reason it refused. The steps
// below break one condition at a time, and the last call meets them all.
TEST(ExportRules, OnlyThisProcesssOwnTempIsRemoved) {
  using package::export_::remove_own_temp;
  Scratch s;
  const std::string mine = ".t.qorproject.tmp-" + std::to_string(::getpid()) + "-9";
  // The name is right and carries this process's id, but the folder lies one level too deep. The
  // nested `deep` later makes the successful removal a recursive one.
  fs::create_directories(s.dir() / "sub" / mine / "deep");
  EXPECT_EQ(remove_own_temp(s.dir() / "sub" / mine, s.dir()),
            (s.dir() / "sub" / mine).string() + " is not directly in the export's folder " + s.dir().string());
  // Here the place is right and the id is not: 1 is not the id of this process.
  fs::create_directories(s.dir() / ".t.qorproject.tmp-1-0");
  EXPECT_EQ(remove_own_temp(s.dir() / ".t.qorproject.tmp-1-0", s.dir()),
            (s.dir() / ".t.qorproject.tmp-1-0").string() + " is not an export temp of this process");
  spit(s.dir() / mine, "x");
  EXPECT_EQ(remove_own_temp(s.dir() / mine, s.dir()), (s.dir() / mine).string() + " is not a real folder");
  fs::remove(s.dir() / mine);
  // Nothing exists at the path now. Only the start of the message is compared, which leaves the
  // wording of the cause open.
  EXPECT_TRUE(remove_own_temp(s.dir() / mine, s.dir())->starts_with((s.dir() / mine).string() + ": "));
  // The folder refused at the start is moved directly under the export's folder, where the same
  // name is now accepted.
  fs::rename(s.dir() / "sub" / mine, s.dir() / mine);
  EXPECT_EQ(remove_own_temp(s.dir() / mine, s.dir()), std::nullopt);
  EXPECT_FALSE(fs::exists(s.dir() / mine));
  EXPECT_TRUE(fs::exists(s.dir() / ".t.qorproject.tmp-1-0"));
}

TEST_F(Copies, SaveAsCopiesTheFolderAsItLies) {
  std::map<std::string, std::string> before;
  {
    auto p = Package::open(src, options());
    ASSERT_TRUE(p) << p.error().message();
    // The tree is read while the package is open, so that the comparison after the copy shows what
    // the save as changed and not what opening did.
    before = tree(src);
    const fs::path target = out / "copy.qorproject";
    auto r = p->save_as_copy_until(target, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, target);
    EXPECT_EQ(tree(src), before);  // the open package is untouched
    auto copied = tree(target);
    std::map<std::string, std::string> want;
    // The slash and the match at the start limit the exclusion to the top-level cache, so
    // `clips/.cache/kept` stays in. Unlike an export, a save as also carries the trash, the
    // unnamed blob and the uncommitted journal line.
    for (const auto& [rel, bytes] : before)
      if (!rel.starts_with(".cache/") && rel != ".lock") want[rel] = bytes;
    EXPECT_EQ(copied, want);
    EXPECT_TRUE(copied.contains("clips/.cache/kept"));  // only the top-level cache stays behind
    EXPECT_TRUE(copied.contains("trash/old.json.1"));
    EXPECT_TRUE(temps_in(out).empty());
  }
  auto copy = Package::open(out / "copy.qorproject", options());
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_TRUE(std::holds_alternative<package::ReadWrite>(copy->mode()));
  EXPECT_EQ(copy->uncommitted("intents.jsonl").size(), 1u);  // the tail travels along
}

TEST_F(Copies, AReaderIsCopiedOutByItsOwnCallAndTheCopyOpensAsWriter) {
  auto reader = Package::open_reader(src, options());
  ASSERT_TRUE(reader);
  auto r = reader->reader_copy_until(out / "r.qorproject", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, out / "r.qorproject");
  EXPECT_TRUE(temps_in(out).empty());
  // `reader` is still open on the source at this point, and its mode does not pass to the copy,
  // which is a package of its own.
  auto copy = Package::open(*r, options());
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_TRUE(std::holds_alternative<package::ReadWrite>(copy->mode()));
  EXPECT_EQ(copy->manifest().generation, reader->manifest().generation);
  // The checks of a save as still hold: an existing target is refused.
  auto again = reader->reader_copy_until(out / "r.qorproject", std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(code_of(again.error()), "SAVE_AS_EXISTS") << again.error().message();
}

TEST_F(Copies, SaveAsRefusals) {
  {
    auto reader = Package::open_reader(src, options());
    ASSERT_TRUE(reader);
    auto r = reader->save_as_copy_until(out / "r.qorproject", std::nullopt);
    ASSERT_FALSE(r);
    // The mode is refused without naming the target, unlike the refusals below, which begin with
    // the target's path.
    EXPECT_EQ(r.error().message(), "the package is open read-only (only a read-write package is saved as another)");
  }
  auto p = Package::open(src, options());
  ASSERT_TRUE(p);
  fs::create_directories(out / "empty.qorproject");
  fs::create_directories(out / "outer.qorproject");
  fs::create_directories(out / "other.QORPROJECT");
  struct Case {
    fs::path target;
    std::string code;
    std::string why;
  };
  // The first row differs from an export: a save as refuses an existing target even when it is an
  // empty folder. The next two share a code, and only the reason tells the inside of another
  // package from the inside of the source itself.
  for (const auto& c : std::vector<Case>{
           {out / "empty.qorproject", "SAVE_AS_EXISTS", "the target exists"},
           {out / "outer.qorproject" / "in.qorproject", "SAVE_AS_INSIDE", "the target is inside another package"},
           {src / "clips" / "in.qorproject", "SAVE_AS_INSIDE", "the target is inside the package (or holds it)"},
           {out / "missing" / "x.qorproject", "SAVE_AS_NO_PARENT", "the target's folder does not exist"},
       }) {
    auto r = p->save_as_copy_until(c.target, std::nullopt);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(code_of(r.error()), c.code) << c.target << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.target.string() + ": " + c.why);
  }
  // Another letter case of the extension is not a package to save-as.
  auto odd = p->save_as_copy_until(out / "other.QORPROJECT" / "in.qorproject", std::nullopt);
  EXPECT_TRUE(odd) << odd.error().message();

  auto late = p->save_as_copy_until(out / "late.qorproject", Clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(late);
  EXPECT_EQ(code_of(late.error()), "SAVE_AS_TIMEOUT");
  EXPECT_TRUE(late.error().message().ends_with(": the copy ran past its deadline (the temp is removed)"));
  EXPECT_FALSE(fs::exists(out / "late.qorproject"));
  EXPECT_TRUE(temps_in(out).empty());
}

// What a save as cannot read as a plain file (a fifo, a link, never
// followed) is left out of the copy, which names it by its path.
TEST_F(Copies, SaveAsLeavesOutWhatItCannotReadAsAPlainFileAndNamesIt) {
  // `plant` returns void because the ASSERT macro in the first lambda leaves its function with a
  // plain return.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  // Opening a fifo to read normally blocks until a writer comes, so a copy that treated it as a
  // file could hang. The link leads out of the package to a folder, whose content would end up in
  // the copy if the link were followed.
  const Case cases[] = {
      {"pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"escape", [](const fs::path& at) { fs::create_symlink("/etc", at); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path planted = src / "clips" / c.name;
    c.plant(planted);
    auto p = Package::open(src, options());
    ASSERT_TRUE(p);
    const fs::path dest = out / fmt::format("{}.qorproject", c.name);
    auto r = p->save_as_copy_until(dest, std::nullopt);
    ASSERT_TRUE(r) << r.error().message();
    // `symlink_status` asks about the entry itself. A plain `exists` would follow a copied link
    // and answer for what it points at.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "clips" / c.name)));
    auto copy = Package::open(dest, options());
    ASSERT_TRUE(copy) << copy.error().message();
    // The list is read from the reopened copy, so the omission must be recorded in the copy and
    // not just reported by the call that made it.
    EXPECT_TRUE(copy->not_copied_entries().contains(fmt::format("clips/{}", c.name)));
    // The planted entry goes before the next round, so that each copy meets only its own case.
    fs::remove(planted);
  }
}

TEST(Sweep, RemovesTheTempsOfGoneProcessesWhateverTheirTimes) {
  Scratch s;
  // The child ends at once and is reaped below. Until `waitpid` collects it, the ended child would
  // still hold its process id, and the sweep could take it for a running process.
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  // `_exit` ends the child without running exit handlers or flushing buffers it inherited from the
  // test process.
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // Times an hour back, and a day ahead as a clock set back since would
  // show it: neither decides.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const auto ahead = fs::file_time_type::clock::now() + std::chrono::hours(24);
  struct Case {
    std::string name;
    bool folder;
    bool aged;
    bool removed;
    // `aged` and `future` set the folder's time an hour back or a day ahead. With neither, it
    // keeps the time of its creation.
    bool future = false;
  };
  const std::string me = std::to_string(::getpid());
  // The parent process is still running during the test, so its id stands for another live process
  // whose temporaries must stay.
  const std::string live = std::to_string(::getppid());
  // Folders of the ended child go whether old, new or dated ahead, and those of the live parent
  // stay in either case. This process's own id and id 1 are swept too. The name without a stem is
  // no temporary, and a plain file is kept although its name fits.
  const std::vector<Case> cases = {
      {".a.qorproject.tmp-" + std::to_string(dead) + "-0", true, true, true},
      {".b.qorproject.tmp-" + std::to_string(dead) + "-1", true, false, true},
      {".g.qorproject.tmp-" + std::to_string(dead) + "-3", true, false, true, true},
      {".h.qorproject.tmp-" + live + "-1", true, false, false, true},
      {".c.qorproject.tmp-" + live + "-0", true, true, false},
      {".d.qorproject.tmp-" + me + "-0", true, true, true},
      {".e.qorproject.tmp-1-0", true, true, true},
      {"..qorproject.tmp-" + std::to_string(dead) + "-0", true, true, false},
      {".f.qorproject.tmp-" + std::to_string(dead) + "-2", false, true, false},
  };
  for (const auto& c : cases) {
    const fs::path at = s.dir() / c.name;
    if (c.folder) {
      fs::create_directories(at / "inner");
      spit(at / "inner" / "x", "x");
    } else {
      spit(at, "x");
    }
    // The time is set after the content is written, because creating `inner` updates the folder's
    // own modification time.
    if (c.aged) fs::last_write_time(at, old);
    if (c.future) fs::last_write_time(at, ahead);
  }
  // The five are `.a`, `.b`, `.g`, `.d` and `.e`, each counted once although it holds a nested
  // folder and a file.
  EXPECT_EQ(package::save_as::sweep_save_as_temps(s.dir()), 5u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(s.dir() / c.name), !c.removed) << c.name;
  // A folder that does not exist counts as having nothing to sweep, so a caller need not check for
  // it first.
  EXPECT_EQ(package::save_as::sweep_save_as_temps(s.dir() / "none"), 0u);
}

}  // namespace
}  // namespace qor_package
