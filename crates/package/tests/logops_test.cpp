// Log operations by name: handle limit, held lines and tail rewrites, tail
// copies and set-asides, app logs and the log seqs of a commit.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace qor_package {
namespace {

using namespace qor_package::testing;
using package::AppLogSpec;

// Opens a package with two opaque app logs beside the journal intents.jsonl. Tests that need other
// options reset pkg and open or create the package again themselves.
class LogOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = options();
    // App logs are declared in the open options; an append to a name that is not listed here is
    // refused.
    o.app_logs = {AppLogSpec::opaque("goals/ledger.jsonl"), AppLogSpec::opaque("actions/log.jsonl")};
    auto p = Package::create(s.pkg(), o, project("a"));
    ASSERT_TRUE(p) << p.error().message();
    pkg.emplace(std::move(*p));
  }
  Package& p() { return *pkg; }
  Scratch s;
  // Optional, so that a test can close the package before opening the same folder again. Declared
  // after s, it is also closed before the scratch folder's object is destroyed.
  std::optional<Package> pkg;
};

TEST_F(LogOps, AppLogNamesAreChecked) {
  // One name for each ground of refusal: inside arrangement/, inside a blob store, not a .jsonl
  // file, outside the package, and the package's own journal.
  for (const char* bad : {"arrangement/x.jsonl", "audio/log.jsonl", "notes.txt", "../x.jsonl", "intents.jsonl"}) {
    auto r = package::check_app_logs({AppLogSpec::opaque(bad)});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("open options: app log \"{}\" is refused: a .jsonl truth-file path, outside "
                                               "arrangement/ and the blob stores, named once",
                                               bad));
  }
  // Each name is fine by itself; naming it twice is what gets refused.
  EXPECT_FALSE(package::check_app_logs({AppLogSpec::opaque("a.jsonl"), AppLogSpec::opaque("a.jsonl")}));
}

TEST_F(LogOps, AFirstAppLogAppendCreatesTheFileAtSeqOne) {
  // A log without a file yet has 1 as its next seq, so 2 is refused, and the same line is then
  // accepted at 1.
  auto bad = p().append_app_log("actions/log.jsonl", line("a", 1), 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "log actions/log.jsonl: seq 2 given where 1 is next");
  ASSERT_EQ(*p().append_app_log("actions/log.jsonl", line("a", 1), 1), 1u);
  EXPECT_TRUE(fs::exists(s.pkg() / "actions/log.jsonl"));
  EXPECT_EQ(p().append_app_log("other.jsonl", line("a", 1), 1).error().message(),
            "log other.jsonl: not an app log this opener registered");
  // An opaque app log is committed at its head without a seq of its own.
  auto r = p().try_commit_with_horizon(project("a"), {{"intents.jsonl", 0}}, {});
  // The commit names a seq for the journal only. The opaque log is left out of the list and still
  // lands in the manifest at seq 1, its last line.
  ASSERT_TRUE(r);
  EXPECT_EQ(p().manifest().logs.at("actions/log.jsonl").last_seq, 1u);
}

// Several lines are appended as one step: if it fails, file, size, last seq and lines must all be
// as before, so that a retry can use the same seqs again.
TEST_F(LogOps, AFailedAppendOfSeveralLinesLeavesNoneOfThem) {
  const std::string name = "goals/ledger.jsonl";
  // A pending compaction makes the file longer than the content the log
  // stands for: the cut must go back to the file's own length.
  for (bool compacted : {false, true}) {
    SCOPED_TRACE(compacted ? "compaction pending" : "clean");
    pkg.reset();
    fs::remove_all(s.pkg());
    // This Io can be told to fail chosen operations, which lets the test break exactly the append
    // and nothing before it.
    auto io = io::Io::hooked();
    auto o = options(io);
    o.app_logs = {AppLogSpec::opaque(name)};
    auto q = Package::create(s.pkg(), o, project("a"));
    ASSERT_TRUE(q) << q.error().message();
    pkg.emplace(std::move(*q));
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p().append_app_log(name, line("g", i), i));
    if (compacted) {
      // Keeps the log from seq 2 on and so drops one line, but only in memory: the file still has
      // three lines while the log stands for two.
      ASSERT_EQ(*p().compact_app_log(name, 2), 1u);
    }
    const std::string file = slurp(s.pkg() / name);
    // Points into the package and may be used only until pkg is reset further down; lines, below,
    // is a copy and outlives it.
    const auto* log = p().log(name);
    const std::uint64_t size = log->size();
    const auto lines = log->lines_from(0);

    // Fails each append operation until the fault is cleared, while other operations, such as
    // cutting the file back, still work.
    io.set_fault([](const io::Op& op) { return op.kind == io::Op::Kind::Append; });
    auto bad = p().append_app_lines(name, {line("g", 4), line("g", 5), line("g", 6)}, 4);
    ASSERT_FALSE(bad);
    EXPECT_EQ(slurp(s.pkg() / name), file);
    EXPECT_EQ(log->last_seq(), 3u);
    EXPECT_EQ(log->size(), size);
    EXPECT_EQ(log->lines_from(0), lines);

    io.set_fault({});
    // Starts at 4 again: the failed try used up no seq.
    ASSERT_EQ(*p().append_app_lines(name, {line("g", 4), line("g", 5)}, 4), 4u);
    // Compared with the file as it was, dropped line included: with a compaction pending, new
    // lines still go to the end of the old file.
    EXPECT_EQ(slurp(s.pkg() / name), file + "{\"g\":4,\"seq\":4}\n{\"g\":5,\"seq\":5}\n");
    EXPECT_EQ(log->last_seq(), 5u);
    // What stays on disk reopens as the log held it.
    ASSERT_TRUE(p().try_commit_with_horizon(project("a"), {{"intents.jsonl", 0}}, {}));
    pkg.reset();
    auto again = Package::open(s.pkg(), o);
    ASSERT_TRUE(again) << again.error().message();
    // Expected after reopening: the lines held before the failure plus the two new ones. With the
    // compaction this starts at seq 2, because the commit above brought the shortened content to
    // disk.
    auto held = lines;
    held.insert(held.end(), {R"({"g":4,"seq":4})", R"({"g":5,"seq":5})"});
    EXPECT_EQ(again->log(name)->lines_from(0), held);
  }
}

// The seq given is the first line to keep and has to be one the log holds: 1 drops nothing, 5
// drops the four lines before it, and 0 and 6 are refused.
TEST_F(LogOps, AppLogCompactionBounds) {
  for (std::uint64_t i = 1; i <= 5; ++i) ASSERT_TRUE(p().append_app_log("goals/ledger.jsonl", line("g", i), i));
  EXPECT_EQ(p().compact_app_log("goals/ledger.jsonl", 0).error().message(),
            "log goals/ledger.jsonl: no line at seq 0 (the log holds 1 to 5)");
  EXPECT_EQ(p().compact_app_log("goals/ledger.jsonl", 6).error().message(),
            "log goals/ledger.jsonl: no line at seq 6 (the log holds 1 to 5)");
  EXPECT_EQ(*p().compact_app_log("goals/ledger.jsonl", 1), 0u);
  EXPECT_EQ(*p().compact_app_log("goals/ledger.jsonl", 5), 4u);
  // The raw compaction reaches the file with the next commit.
  ASSERT_TRUE(p().try_commit_with_horizon(project("a"), {{"intents.jsonl", 0}}, {}));
  EXPECT_EQ(slurp(s.pkg() / "goals/ledger.jsonl"), "{\"g\":5,\"seq\":5}\n");
}

TEST_F(LogOps, AtMostFourAppendHandlesStayOpen) {
  // The journal and four app logs make five, one more than the limit, so a handle has to be closed
  // along the way.
  std::vector<std::string> names{"intents.jsonl"};
  for (int i = 0; i < 4; ++i) {
    auto o = AppLogSpec::opaque("x" + std::to_string(i) + ".jsonl");
    names.push_back(o.name);
  }
  auto o = options();
  for (std::size_t i = 1; i < names.size(); ++i) o.app_logs.push_back(AppLogSpec::opaque(names[i]));
  // The package must be closed first, since it holds the lock on the folder that open() needs.
  pkg.reset();
  auto q = Package::open(s.pkg(), o);
  ASSERT_TRUE(q) << q.error().message();
  ASSERT_TRUE(q->append("intents.jsonl", line("a", 1)));
  for (std::size_t i = 1; i < names.size(); ++i) ASSERT_TRUE(q->append_app_log(names[i], line("a", 1), 1));
  int open = 0;
  for (const auto& n : names) open += q->log(n)->has_handle() ? 1 : 0;
  EXPECT_EQ(open, 4);
  // The journal was appended to first and has gone unused the longest, so its handle was the one
  // given up.
  EXPECT_FALSE(q->log("intents.jsonl")->has_handle());
  // The log itself stays usable without a handle: the append opens one again, and now x0.jsonl,
  // the oldest in use, has to give way.
  ASSERT_TRUE(q->append("intents.jsonl", line("a", 2)));
  EXPECT_FALSE(q->log(names[1])->has_handle());
}

TEST_F(LogOps, HeldLinesWaitForTheLandedRewrite) {
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p().append("intents.jsonl", line("op", i)));
  ASSERT_TRUE(p().try_commit_with_horizon(project("a"), p().heads(), {}));
  for (std::uint64_t i = 4; i <= 5; ++i) ASSERT_TRUE(p().append("intents.jsonl", line("op", i)));
  EXPECT_EQ(p().rewrite_tail("intents.jsonl", {{3, line("skipped", 1)}}, std::nullopt).error().message(),
            "log intents.jsonl: seq 3 is committed (lastSeq 3): only the tail is rewritten");
  EXPECT_EQ(p().rewrite_tail("intents.jsonl", {{30, line("skipped", 1)}}, std::nullopt).error().message(),
            "log intents.jsonl: a placeholder for a seq the log does not hold");
  // Holding a line makes sense only while a rewrite is waiting to take it along; at other times
  // the call fails and a plain append is the way.
  EXPECT_FALSE(p().append_held("intents.jsonl", line("op", 9)));  // no rewrite pending yet
  ASSERT_TRUE(p().rewrite_tail("intents.jsonl", {{4, line("skipped", 1)}}, std::nullopt));
  // One rewrite at a time: a second is refused while the first has not landed, even if it would
  // replace nothing.
  EXPECT_EQ(p().rewrite_tail("intents.jsonl", {}, std::nullopt).error().message(),
            "log intents.jsonl: a compaction is pending: commit it first");
  auto held = p().append_held("intents.jsonl", line("op", 6));
  ASSERT_TRUE(held);
  // The held line already has its seq, the one after 5, although it is not in the file yet.
  EXPECT_EQ(held->first, 6u);
  ASSERT_TRUE(p().land_tail_rewrite("intents.jsonl"));
  auto text = slurp(s.pkg() / "intents.jsonl");
  // The placeholder keeps the seq of the line it replaces, so the numbering has no gap, and the
  // held line follows in its turn.
  EXPECT_NE(text.find("{\"seq\":4,\"skipped\":1}\n{\"op\":5,\"seq\":5}\n{\"op\":6,\"seq\":6}\n"), std::string::npos) << text;
  // Landing replaced the file. A handle still open on the old one would send this line to a file
  // no longer found under the name, which is what the check below would show.
  ASSERT_TRUE(p().append("intents.jsonl", line("op", 7)));  // appends to the new file
  EXPECT_TRUE(slurp(s.pkg() / "intents.jsonl").ends_with("{\"op\":7,\"seq\":7}\n"));
  EXPECT_EQ(p().land_tail_rewrite("intents.jsonl").error().message(), "log intents.jsonl: no tail rewrite is pending");
}

TEST_F(LogOps, ACompactionDoesNotLandOnItsOwn) {
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p().append("intents.jsonl", line("op", i)));
  ASSERT_TRUE(p().try_commit_with_horizon(project("a"), p().heads(), {}));
  ASSERT_TRUE(p().compact_below("intents.jsonl", 2, 3));
  EXPECT_EQ(p().land_tail_rewrite("intents.jsonl").error().message(),
            "log intents.jsonl: the pending rewrite changes the committed prefix: only a tail rewrite lands on its own");
}

TEST_F(LogOps, TailCopiesAndSetAsides) {
  for (std::uint64_t i = 1; i <= 15; ++i) ASSERT_TRUE(p().append("intents.jsonl", line("op", i)));
  // Commits at 11 of 15 lines and so leaves 12 to 15 as the uncommitted tail that the calls below
  // work on.
  ASSERT_TRUE(p().try_commit_with_horizon(project("a"), {{"intents.jsonl", 11}}, {}));
  auto copy = p().save_tail_copy("intents.jsonl", 12);
  ASSERT_TRUE(copy) << copy.error().message();
  // The copy's name carries the log, the first and last seq it holds and a time at the end.
  EXPECT_TRUE(copy->starts_with("trash/intents.jsonl.tail-12-15."));
  // The first line, {"op":12,"seq":12} with its newline, is 19 bytes long.
  EXPECT_EQ(slurp(s.pkg() / *copy).substr(0, 19), "{\"op\":12,\"seq\":12}\n");
  auto second = p().save_tail_copy("intents.jsonl", 12);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *copy);  // the same second takes the next second's name
  // Copying leaves the log whole; only set_aside_tail() takes lines out of it.
  EXPECT_EQ(p().log("intents.jsonl")->last_seq(), 15u);
  EXPECT_EQ(p().set_aside_tail("intents.jsonl", 11).error().message(),
            "log intents.jsonl: seq 11 is committed (lastSeq 11): only the uncommitted tail can be set aside");
  // A seq past the last line is no error: there is nothing to move, and the result is present but
  // empty.
  auto beyond = p().set_aside_tail("intents.jsonl", 16);
  ASSERT_TRUE(beyond);
  EXPECT_FALSE(*beyond);
  auto moved = p().set_aside_tail("intents.jsonl", 13);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ(p().log("intents.jsonl")->last_seq(), 12u);
  EXPECT_TRUE(slurp(s.pkg() / "intents.jsonl").ends_with("{\"op\":12,\"seq\":12}\n"));
}

TEST_F(LogOps, CommitSeqsMustFitTheLogs) {
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_TRUE(p().append("intents.jsonl", line("op", i)));
  ASSERT_TRUE(p().try_commit_with_horizon(project("a"), p().heads(), {}));
  // With the journal committed at 3 and ending at 3, only seq 3 would fit: leaving the log out,
  // going below the commit and going past the last line are refused, each in its own words.
  struct Case {
    package::Seqs seqs;
    std::string message;
  } cases[] = {
      {{}, "log intents.jsonl: a commit must name the seq its snapshot holds for every log"},
      {{{"intents.jsonl", 2}}, "log intents.jsonl: a commit at seq 2 is below the committed lastSeq 3"},
      {{{"intents.jsonl", 9}}, "log intents.jsonl: a commit at seq 9 is beyond the log (its last line is seq 3)"},
  };
  for (const auto& c : cases) {
    auto r = p().try_commit_with_horizon(project("b"), c.seqs, {});
    ASSERT_FALSE(r);
    // The error is a variant. A refusal means that the commit was turned down for its input, so
    // all cases can run on one package, whose committed seq stays 3.
    auto& ref = std::get<Refusal>(r.error());
    EXPECT_EQ(ref.code, error::RefusalCode::LogSeq);
    EXPECT_EQ(ref.message, c.message);
  }
}

TEST_F(LogOps, TheHorizonCompactsTheJournalInACommit) {
  pkg.reset();
  auto o = options();
  o.undo_horizon = 11;
  auto q = Package::open(s.pkg(), o);
  ASSERT_TRUE(q);
  for (std::uint64_t i = 1; i <= 21; ++i) ASSERT_TRUE(q->append("intents.jsonl", line("op", i)));
  auto r = q->try_commit_with_horizon(project("a"), q->heads(), {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->compacted.empty());  // 21 lines: below twice the horizon
  ASSERT_TRUE(q->append("intents.jsonl", line("op", 22)));
  r = q->try_commit_with_horizon(project("a"), q->heads(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->compacted, std::vector<std::string>{"intents.jsonl"});
  EXPECT_EQ(q->log("intents.jsonl")->first_seq(), 12u);
  EXPECT_TRUE(slurp(s.pkg() / "intents.jsonl").starts_with("{\"op\":12,\"seq\":12}\n"));
  { auto closed = std::move(*q); }
  auto again = Package::open(s.pkg(), o);
  ASSERT_TRUE(again) << again.error().message();
  // The shortened journal and the manifest written in the same commit agree, so the package opens
  // for writing as usual.
  EXPECT_TRUE(std::holds_alternative<package::ReadWrite>(again->mode()));
  EXPECT_EQ(again->log("intents.jsonl")->first_seq(), 12u);
}

TEST(Horizon, ShortHorizonsAreRefusedUnlessAllowed) {
  // Both accepted values are edges: 0 switches compaction off and 11 is the smallest horizon
  // allowed, so 1 and 10 mark the ends of the refused range.
  for (std::uint64_t h : {0u, 11u}) {
    auto o = options();
    o.undo_horizon = h;
    EXPECT_TRUE(package::check_horizon(o));
  }
  for (std::uint64_t h : {1u, 10u}) {
    auto o = options();
    o.undo_horizon = h;
    auto r = package::check_horizon(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("open options: undo_horizon {} is refused: 0 (off) or at least 11", h));
  }
  auto o = options();
  o.undo_horizon = 5;
  // Lifts the lower bound, so that a compaction can be brought about with only a few lines.
  o.allow_short_horizon = true;
  EXPECT_TRUE(package::check_horizon(o));
}

TEST(Trash, NamesRoundTripAndEmptyingKeepsFolders) {
  // The slash is escaped so that a path becomes one file name, and the percent sign so that the
  // escape can be undone. The number after the last dot tells several discarded versions of one
  // path apart.
  EXPECT_EQ(package::trash_name("a/b%c", 7), "a%2Fb%25c.7");
  EXPECT_EQ(package::trash_parse("a%2Fb%25c.7"), (std::pair<std::string, std::uint64_t>{"a/b%c", 7}));
  EXPECT_EQ(package::trash_parse("x.+12"), (std::pair<std::string, std::uint64_t>{"x", 12}));
  for (const char* bad : {"x.", "x.+", "x.-3", "x.1a", "nodot"}) EXPECT_FALSE(package::trash_parse(bad)) << bad;
  // A name that already looks escaped survives: its percent sign becomes %25 on the way in, so it
  // does not turn into a slash on the way out.
  EXPECT_EQ(package::trash_parse(package::trash_name("a%2Fb", 1))->first, "a%2Fb");
  EXPECT_TRUE(package::is_tail_file("intents.jsonl.tail-3-9", {}));
  // Tails of app logs are recognised only when the log's name is passed in; the journal needs no
  // mention.
  EXPECT_TRUE(package::is_tail_file("goals/ledger.jsonl.tail-1-2", {"goals/ledger.jsonl"}));
  EXPECT_FALSE(package::is_tail_file("intents.jsonl.tail-3", {}));
  EXPECT_FALSE(package::is_tail_file("notes.txt.tail-1-2", {}));

  Scratch s;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  // Two versions of the same path; the one with the higher number, 9, is the one restored.
  spit(s.pkg() / "trash/x.5", "old");
  spit(s.pkg() / "trash/x.9", "new");
  fs::create_directories(s.pkg() / "trash/sub");
  auto back = p->restore_from_trash("x", [](std::string_view) { return true; });
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(slurp(s.pkg() / "x"), "new");
  auto emptied = p->empty_trash();
  ASSERT_TRUE(emptied);
  // Only x.5 is left to delete, which shows that restoring moved x.9 out of the trash and did not
  // copy it.
  EXPECT_EQ(emptied->first, std::vector<std::string>{"x.5"});
  // The second value is the number of bytes freed: the content "old" has 3.
  EXPECT_EQ(emptied->second, 3u);
  EXPECT_TRUE(fs::is_directory(s.pkg() / "trash/sub"));
}

TEST(Trash, ALinkedTrashIsNeverEmptiedThrough) {
  Scratch s, outside;
  auto p = Package::create(s.pkg(), options(), project("a"));
  ASSERT_TRUE(p);
  spit(outside.dir() / "victim.1", "keep");
  fs::remove_all(s.pkg() / "trash");
  // The trash folder is now a symbolic link to a folder outside the package, holding a file whose
  // name reads as a trashed one.
  fs::create_symlink(outside.dir(), s.pkg() / "trash");
  auto emptied = p->empty_trash();
  // The link is not followed, and that is no error either: emptying succeeds with nothing deleted,
  // and restoring succeeds with nothing found.
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->first.empty());
  EXPECT_EQ(slurp(outside.dir() / "victim.1"), "keep");
  auto back = p->restore_from_trash("victim", [](std::string_view) { return true; });
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
}

}  // namespace
}  // namespace qor_package
