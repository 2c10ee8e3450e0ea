// What a commit costs in flushes, and that the digests it lists stay those
// of the bytes written when most files are taken from what the last commit
// knew rather than hashed again.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qor_package/hash.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using Kind = io::Op::Kind;

// The flushes of the recorded operations, as "Fsync clips" / "Barrier ".
std::vector<std::string> flushes(const io::Io& io, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& op : io.recorded()) {
    if (op.kind != Kind::Fsync && op.kind != Kind::Barrier) continue;
    std::string rel = op.path == root ? "" : fs::relative(op.path, root).generic_string();
    if (auto dot = rel.find("/.") ; dot != std::string::npos) rel = rel.substr(0, dot) + "/<tmp>";
    else if (rel.starts_with(".") && rel.find(".tmp-") != std::string::npos) rel = "<tmp>";
    out.push_back(std::string(op.kind == Kind::Fsync ? "Fsync " : "Barrier ") + rel);
  }
  return out;
}

TEST(CommitFlushes, EachCommitSyncsWhatItTouchedOnce) {
  Scratch s;
  auto io = io::Io::hooked();
  auto t = project("a");
  t.bytes["clips/c1.json"] = "1\n";
  auto p = Package::create(s.pkg(), options(io), t);
  ASSERT_TRUE(p) << p.error().message();

  // One clip changed, one journal line: the journal, the staged clip, the
  // commit journal's new entry, the touched folders, the barrier that syncs
  // the staged manifest; after the renames the folders again, the package
  // folder through the last barrier.
  ASSERT_TRUE(p->append("intents.jsonl", line("op", 1)));
  t.bytes["clips/c1.json"] = "2\n";
  io.clear_recorded();
  ASSERT_TRUE(p->try_commit_with_horizon(t, p->heads(), {}));
  EXPECT_EQ(flushes(io, s.pkg()),
            (std::vector<std::string>{"Fsync intents.jsonl", "Fsync clips/<tmp>", "Fsync .commit/prev", "Fsync ",
                                      "Fsync clips", "Barrier <tmp>", "Fsync clips", "Barrier "}));

  // Only a journal line: nothing enters the commit journal, which is not synced.
  ASSERT_TRUE(p->append("intents.jsonl", line("op", 2)));
  io.clear_recorded();
  ASSERT_TRUE(p->try_commit_with_horizon(t, p->heads(), {}));
  EXPECT_EQ(flushes(io, s.pkg()),
            (std::vector<std::string>{"Fsync intents.jsonl", "Fsync ", "Barrier <tmp>", "Barrier "}));
}

TEST(CommitDigests, EveryListedDigestIsThatOfTheBytesWritten) {
  Scratch s;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  auto blob = p->put_blob(package::BlobDir::Data, "{}", "json");
  ASSERT_TRUE(blob) << blob.error().message();
  // Back and forth, same sizes, files appearing and going; then runs of
  // commits over the same paths, where each commit looks only at what the
  // request and the commits before it changed, with a blob coming and going.
  const std::string big(2 << 20, 'z');
  const std::vector<std::map<std::string, std::string>> rounds = {
      {{"clips/a.json", "1\n"}, {"clips/b.json", "x\n"}},
      {{"clips/a.json", "2\n"}, {"clips/b.json", "x\n"}},
      {{"clips/a.json", "1\n"}},
      {{"clips/a.json", "1\n"}, {"clips/b.json", "y\n"}},
      {{"clips/a.json", big}, {"clips/b.json", "y\n"}},
      {{"clips/a.json", std::string(2 << 20, 'w')}, {"clips/b.json", "x\n"}},
      {{"clips/a.json", "1\n"}, {"clips/b.json", "x\n"}},
      {{"clips/a.json", "2\n"}, {"clips/b.json", "x\n"}},
      {{"clips/a.json", "2\n"}, {"clips/b.json", "y\n"}},
      {{"clips/a.json", "2\n"}, {"clips/b.json", "y\n"}},
      {{"clips/a.json", "10\n"}, {"clips/b.json", "y\n"}, {"blob", ""}},
      {{"clips/a.json", "1\n"}, {"clips/b.json", "y\n"}, {"blob", ""}},
      {{"clips/a.json", "1\n"}, {"clips/b.json", "z\n"}, {"blob", ""}},
      {{"clips/a.json", "4\n"}, {"clips/b.json", "z\n"}, {"blob", ""}},
      {{"clips/a.json", "1\n"}, {"clips/b.json", "x\n"}},
      {{"clips/a.json", "1\n"}, {"clips/b.json", "x\n"}, {"clips/c.json", "c\n"}},
      {{"clips/a.json", "3\n"}, {"clips/b.json", "x\n"}, {"clips/c.json", "c\n"}},
      {{"clips/a.json", "3\n"}, {"clips/b.json", "xy\n"}, {"clips/c.json", "c\n"}},
      {{"clips/a.json", "3\n"}, {"clips/ab.json", "m\n"}, {"clips/b.json", "xy\n"}, {"clips/c.json", "c\n"}},
      {{"clips/a.json", "3\n"}, {"clips/ab.json", "n\n"}, {"clips/b.json", "x\n"}, {"clips/c.json", "c\n"}},
      {{"clips/a.json", "3\n"}, {"clips/ab.json", "m\n"}, {"clips/b.json", "x\n"}, {"clips/c.json", "c\n"}},
  };
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    auto t = project("a");
    for (const auto& [path, bytes] : rounds[i])
      if (path == "blob") t.blobs.insert(*blob);
      else t.bytes[path] = bytes;
    auto r = p->try_commit_with_horizon(t, p->heads(), {});
    ASSERT_TRUE(r) << "round " << i;
    std::set<std::string> listed{"README.txt", "schema/ledger.json"};
    for (const auto& [path, bytes] : t.bytes) {
      listed.insert(path);
      ASSERT_TRUE(p->manifest().files.contains(path)) << path << " in round " << i;
      EXPECT_EQ(p->manifest().files.at(path).sha256, hash::sha256(bytes)) << path << " in round " << i;
      EXPECT_EQ(p->manifest().files.at(path).size, bytes.size()) << path << " in round " << i;
      EXPECT_EQ(slurp(s.pkg() / path), bytes) << path << " in round " << i;
      EXPECT_EQ(p->located().at(path), (s.pkg() / path).native()) << path << " in round " << i;
    }
    listed.insert(t.blobs.begin(), t.blobs.end());
    std::set<std::string> got;
    for (const auto& [path, e] : p->manifest().files) got.insert(path);
    EXPECT_EQ(got, listed) << "round " << i;
    EXPECT_EQ(slurp(s.pkg() / "manifest.json"), *p->manifest().to_bytes()) << "round " << i;
    // The commit journal holds the previous generation's bytes of each file
    // this one replaced, and nothing neither generation names.
    const auto& now = p->manifest();
    const auto& before = p->prev_manifest();
    for (const auto& entry : fs::directory_iterator(s.pkg() / ".commit/prev")) {
      const std::string name = entry.path().filename().string();
      bool named = false;
      for (const auto* m : {&now, before ? &*before : nullptr})
        for (const auto& [path, e] : m ? m->files : decltype(now.files){}) named = named || e.sha256 == name;
      EXPECT_TRUE(named) << name << " in round " << i;
    }
    if (before) {
      for (const auto& [path, e] : before->files) {
        auto it = now.files.find(path);
        if (it != now.files.end() && it->second.sha256 != e.sha256) {
          EXPECT_TRUE(fs::exists(s.pkg() / ".commit/prev" / e.sha256)) << path << " in round " << i;
        }
      }
    }
  }
  // A reopened package verifies what the last commit listed.
  { auto closed = std::move(*p); }
  auto again = Package::open(s.pkg(), options());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->from_prev());
}

// A file already under a commit journal name that the commit needs (left by
// a crash mid-copy, or damaged) is used only when it holds the bytes its name
// promises; otherwise it is replaced, so a commit that stops at its commit
// point still leaves the previous generation whole.
TEST(CommitJournal, AnEntryAlreadyThereIsTrustedOnlyWhenWhole) {
  using Damage = std::function<void(const fs::path& entry, const std::string& right)>;
  struct Case {
    const char* name;
    bool log;  // the journal's entry, else project.json's
    Damage damage;
  } cases[] = {
      {"other bytes of the same size", false,
       [](const fs::path& e, const std::string& right) { spit(e, std::string(right.size(), 'x')); }},
      {"an empty file", false, [](const fs::path& e, const std::string&) { spit(e, ""); }},
      {"a link to the right bytes", false,
       [](const fs::path& e, const std::string& right) {
         spit(e.parent_path().parent_path().parent_path() / "elsewhere", right);
         fs::create_symlink("../../elsewhere", e);
       }},
      {"a journal copy cut short", true,
       [](const fs::path& e, const std::string& right) { spit(e, right.substr(0, right.size() / 2)); }},
  };
  for (const auto& c : cases) {
    Scratch s;
    auto io = io::Io::hooked();
    auto o = options(io);
    o.undo_horizon = 2;  // the second commit compacts the journal, replacing its file
    o.allow_short_horizon = true;
    auto p = Package::create(s.pkg(), o, project("a"));
    ASSERT_TRUE(p);
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p->append("intents.jsonl", line("op", i)));
    ASSERT_TRUE(p->try_commit_with_horizon(project("a"), p->heads(), {}));
    const auto& m = p->manifest();
    const std::string name = c.log ? "log-" + m.logs.at("intents.jsonl").sha256 : m.files.at("project.json").sha256;
    const std::string right = slurp(s.pkg() / (c.log ? "intents.jsonl" : "project.json"));
    const fs::path entry = s.pkg() / ".commit/prev" / name;
    ASSERT_FALSE(fs::exists(entry));
    c.damage(entry, right);
    for (std::uint64_t i = 4; i <= 5; ++i) ASSERT_TRUE(p->append("intents.jsonl", line("op", i)));
    io.set_fault([](const io::Op& op) { return op.kind == io::Op::Kind::Rename && op.to.filename() == "manifest.json"; });
    ASSERT_FALSE(p->try_commit_with_horizon(project("b"), p->heads(), {})) << c.name;
    io.set_fault({});
    { auto closed = std::move(*p); }

    EXPECT_FALSE(fs::is_symlink(entry)) << c.name;
    // A journal copy is the log's old file: its committed lines, then those appended since.
    EXPECT_EQ(c.log ? slurp(entry).substr(0, right.size()) : slurp(entry), right) << c.name;
    auto again = Package::open(s.pkg(), o);
    ASSERT_TRUE(again) << c.name << ": " << again.error().message();
    ASSERT_TRUE(std::holds_alternative<package::ReadWrite>(again->mode())) << c.name;
    EXPECT_EQ(again->manifest().generation, 2u) << c.name;
    EXPECT_EQ(*again->read("project.json"), "{\"name\":\"a\"}\n") << c.name;
    EXPECT_EQ(again->log("intents.jsonl")->first_seq(), 1u) << c.name;
    EXPECT_EQ(again->manifest().logs.at("intents.jsonl").last_seq, 3u) << c.name;
  }
}

// A folder moved out of the package during a commit, with another put at its
// name, is never written through: the commit works on what the name holds,
// as a walk from the package folder finds it (here no clip to keep, so it fails).
TEST(CommitFolders, AFolderReplacedMidCommitIsNotWrittenThrough) {
  Scratch s;
  auto t = project("a");
  t.bytes["clips/c1.json"] = "1\n";
  auto p = Package::create(s.pkg(), options(), t);
  ASSERT_TRUE(p) << p.error().message();
  t.bytes["clips/c1.json"] = "2\n";
  const fs::path out = s.dir() / "moved-out";
  auto observer = [&](const package::CommitStep& step) {
    if (step.kind != package::CommitStepKind::Staged) return;
    fs::rename(s.pkg() / "clips", out);
    fs::create_directory(s.pkg() / "clips");
  };
  auto r = p->try_commit_with_horizon(t, p->heads(), observer);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(out / "c1.json"), "1\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u);  // the clip and the temporary staged before the move
  EXPECT_FALSE(fs::exists(s.pkg() / ".commit" / "prev" / hash::sha256("1\n")));
}

// The folders a commit works in stay held from one commit to the next: one
// moved out of the package between commits, with a copy put at its name, is
// never written through again; the next commit works in the copy.
TEST(CommitFolders, AFolderReplacedBetweenCommitsIsNotWrittenThrough) {
  for (const std::string folder : {"clips", ".commit", ".commit/prev"}) {
    Scratch s;
    auto t = project("a");
    t.bytes["clips/c1.json"] = "1\n";
    auto p = Package::create(s.pkg(), options(), t);
    ASSERT_TRUE(p) << p.error().message();
    t.bytes["clips/c1.json"] = "2\n";
    ASSERT_TRUE(p->try_commit_with_horizon(t, p->heads(), {})) << folder;

    const fs::path out = s.dir() / "moved-out";
    fs::rename(s.pkg() / folder, out);
    fs::copy(out, s.pkg() / folder, fs::copy_options::recursive);
    auto listing = [](const fs::path& d) {
      std::map<std::string, std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(d))
        names[fs::relative(e.path(), d).generic_string()] = e.is_regular_file() ? slurp(e.path()) : "";
      return names;
    };
    const auto before = listing(out);

    t.bytes["clips/c1.json"] = "3\n";
    auto r = p->try_commit_with_horizon(t, p->heads(), {});
    ASSERT_TRUE(r) << folder;
    EXPECT_EQ(listing(out), before) << folder;
    EXPECT_EQ(slurp(s.pkg() / "clips" / "c1.json"), "3\n") << folder;
    EXPECT_TRUE(fs::exists(s.pkg() / ".commit" / "prev" / hash::sha256("2\n"))) << folder;
    { auto closed = std::move(*p); }
    auto again = Package::open(s.pkg(), options());
    ASSERT_TRUE(again) << folder << ": " << again.error().message();
    EXPECT_FALSE(again->from_prev()) << folder;
  }
}

// A held folder is looked at again after every step the observer sees: one
// moved out at any step, with a copy put at its name, is never written
// through for the rest of the commit, and the package still opens.
TEST(CommitFolders, AFolderReplacedAtAnyStepIsNotWrittenThroughAfterIt) {
  using package::CommitStepKind;
  for (const std::string folder : {"clips", ".commit", ".commit/prev"}) {
    for (auto at : {CommitStepKind::Staged, CommitStepKind::PreviousKept, CommitStepKind::ManifestStaged,
                    CommitStepKind::Replaced, CommitStepKind::CommitPoint, CommitStepKind::Durable}) {
      const std::string what = folder + " at step " + std::to_string(static_cast<int>(at));
      Scratch s;
      auto t = project("a");
      t.bytes["clips/c1.json"] = "1\n";
      auto p = Package::create(s.pkg(), options(), t);
      ASSERT_TRUE(p) << p.error().message();
      t.bytes["clips/c1.json"] = "2\n";
      ASSERT_TRUE(p->try_commit_with_horizon(t, p->heads(), {})) << what;  // the folders are held now
      t.bytes["clips/c1.json"] = "3\n";
      const fs::path out = s.dir() / "moved-out";
      auto listing = [](const fs::path& d) {
        std::map<std::string, std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(d))
          names[fs::relative(e.path(), d).generic_string()] = e.is_regular_file() ? slurp(e.path()) : "";
        return names;
      };
      std::map<std::string, std::string> moved;
      auto observer = [&](const package::CommitStep& step) {
        if (step.kind != at || fs::exists(out)) return;
        fs::rename(s.pkg() / folder, out);
        fs::copy(out, s.pkg() / folder, fs::copy_options::recursive);
        moved = listing(out);
      };
      (void)p->try_commit_with_horizon(t, p->heads(), observer);
      ASSERT_TRUE(fs::exists(out)) << what;
      EXPECT_EQ(listing(out), moved) << what;
      { auto closed = std::move(*p); }
      EXPECT_TRUE(Package::open(s.pkg(), options())) << what;
    }
  }
}

}  // namespace
}  // namespace qor_package
