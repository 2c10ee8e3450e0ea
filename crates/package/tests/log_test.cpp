// Package logs: loading against the committed prefix, torn and broken tails,
// appends, commit points and compaction; and the package lock.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "qor_package/hash.hpp"
#include "qor_package/lock.hpp"
#include "qor_package/log.hpp"

namespace qor_package::log {
namespace {

using namespace qor_package::testing;
using manifest::LogEntry;

// Each load() builds a new Log from the one file l.jsonl, so a test can write bytes, load them
// under different options and compare the log's view with the file itself.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { root = *io::Root::open(s.dir()); }
  // The entry is what the manifest says is committed; without one the whole file is uncommitted
  // tail. repair lets the load change the file, and raw selects a log that can be committed only
  // at its last line.
  Result<Log> load(std::optional<LogEntry> e = std::nullopt, bool repair = false, bool raw = false) {
    return Log::load_as(root, "l.jsonl", e, repair, raw, io);
  }
  void write(const std::string& bytes) { spit(s.dir() / "l.jsonl", bytes); }
  // Both ends are included: lines(1, 2) is {"seq":1} and {"seq":2}, each with a newline, 20 bytes
  // in all. Byte counts in the tests rely on 10 bytes a line for one-digit seqs and 11 for two
  // digits.
  static std::string lines(std::uint64_t from, std::uint64_t to) {
    std::string out;
    for (auto i = from; i <= to; ++i) out += "{\"seq\":" + std::to_string(i) + "}\n";
    return out;
  }
  Scratch s;
  io::Root root;
  io::Io io;
};

TEST_F(LogTest, AnUnterminatedLastLineIsCutOnlyWithRepair) {
  write(lines(1, 2) + "{\"seq\":3");
  auto l = load();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->last_seq(), 2u);
  // The cut-off piece {"seq":3 is 8 bytes long. It is counted but not taken as a line, because a
  // line without its newline may be half written.
  EXPECT_EQ(l->torn_bytes(), 8u);
  EXPECT_EQ(slurp(s.dir() / "l.jsonl").size(), lines(1, 2).size() + 8);
  auto r = load(std::nullopt, true);
  ASSERT_TRUE(r);
  // The repair shortened the file, and the log remembers that this change has not been synced yet.
  EXPECT_TRUE(r->unsynced());
  EXPECT_EQ(slurp(s.dir() / "l.jsonl"), lines(1, 2));
}

TEST_F(LogTest, TheCommittedPrefixMustBeThere) {
  // The entry holds first seq, last seq, byte count and hash. There is no file at all here, so the
  // length check fails before any content could be compared.
  auto missing = load(LogEntry{1, 4, 100, std::string(64, '0')});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "log l.jsonl: shorter than the manifest says (lastSeq 4, 100 bytes committed; 0 complete bytes on disk)");
  // An entry that commits zero bytes asks nothing of the disk, so the absent file is accepted.
  EXPECT_TRUE(load(LogEntry{0, 0, 0, hash::sha256("")}));

  const std::string two = lines(1, 2);
  write(two + lines(3, 3));
  // The third line lies past the 20 committed bytes and is plain tail, so it has no part in the
  // hash.
  EXPECT_TRUE(load(LogEntry{1, 2, two.size(), hash::sha256(two)}));
  // Bytes and hash fit, but the 20 bytes end at seq 2 and the entry says 1: the seqs are checked
  // as well.
  EXPECT_EQ(load(LogEntry{1, 1, two.size(), hash::sha256(two)}).error().message(),
            "log l.jsonl: the committed prefix does not match the manifest");
  write("{\"seq\":1,\"x\":0}\n" + lines(2, 3));
  EXPECT_FALSE(load(LogEntry{1, 2, two.size() + 6, hash::sha256(two)}));
}

TEST_F(LogTest, AGarbageLineAfterThePrefixBecomesTheTailError) {
  const std::string six = lines(1, 6);
  write(six + "garbage\n" + lines(8, 8));
  auto l = load(LogEntry{1, 6, six.size(), hash::sha256(six)});
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(l->tail_error());
  EXPECT_TRUE(l->tail_error()->starts_with("line 7: "));
  EXPECT_EQ(l->last_seq(), 6u);
  // Inside the committed prefix the same line fails the load.
  write(lines(1, 5) + "garbage\n");
  // 50 bytes of lines and 8 of garbage make 58, so now the bad line is part of what was committed
  // and cannot be left out.
  EXPECT_FALSE(load(LogEntry{1, 6, lines(1, 5).size() + 8, std::string(64, '0')}));
  // A first line with seq 0.
  write("{\"seq\":0}\n");
  auto zero = load();
  ASSERT_TRUE(zero);
  // A log may begin at a later seq, as the one at 41 in the next test does, but not at 0. The load
  // still succeeds and reports the line as a tail error.
  EXPECT_EQ(*zero->tail_error(), "seq 0 where 0 was due");
}

TEST_F(LogTest, AppendsNumberLinesAndEntriesFollowTheirMarks) {
  write(lines(41, 42));  // a log that starts later, after a compaction
  auto l = load(std::nullopt, true);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->first_seq(), 41u);
  // The seq given is a check, not a choice: it has to be the one after the last line, 42 + 1 = 43,
  // and a refused append leaves the log as it was.
  auto bad = l->append_seq(root, line("x", 1), 45, io);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "log l.jsonl: seq 45 given where 43 is next");
  ASSERT_EQ(*l->append_seq(root, line("x", 1), 43, io), 43u);
  EXPECT_EQ(*l->line_at(43), "{\"seq\":43,\"x\":1}");
  auto e42 = l->entry_at(42);
  ASSERT_TRUE(e42);
  EXPECT_EQ(e42->size, lines(41, 42).size());
  EXPECT_EQ(e42->sha256, hash::sha256(lines(41, 42)));
  auto e43 = *l->entry_at(43);
  EXPECT_EQ(e43.sha256, hash::sha256(slurp(s.dir() / "l.jsonl")));
  // Moves the lowest cut point up to 43. A later commit cannot go back behind a committed one, so
  // 42 is refused while 43 still gives the same entry.
  l->committed_at(43);
  EXPECT_EQ(l->entry_at(42).error(),
            "a commit at seq 42 is not at a line the log can cut (its cut points run from seq 43 to 43)");
  EXPECT_EQ(*l->entry_at(43), e43);
  EXPECT_EQ(l->entry_at(44).error(), "a commit at seq 44 is beyond the log (its last line is seq 43)");
}

// A raw log offers no cut points inside the file, only the hash of all of it, though its single
// lines can still be read. An empty one is committed at seq 0 with no bytes.
TEST_F(LogTest, ARawLogCommitsAtItsLastLineOnly) {
  write(lines(1, 3));
  auto l = load(std::nullopt, true, true);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->entry_at(2).error(), "a raw log is committed at its last line (3), not at seq 2");
  EXPECT_EQ(l->entry_at(3)->sha256, hash::sha256(lines(1, 3)));
  EXPECT_EQ(*l->line_at(2), "{\"seq\":2}");
  spit(s.dir() / "empty.jsonl", "");
  auto e = Log::load_as(root, "empty.jsonl", std::nullopt, false, true, io);
  ASSERT_TRUE(e);
  auto entry = e->entry_at(0);
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (LogEntry{0, 0, 0, hash::sha256("")}));
}

TEST_F(LogTest, CompactionKeepsTheLastLineAndWaitsForACommit) {
  write(lines(1, 5));
  auto l = load(std::nullopt, true);
  ASSERT_TRUE(l);
  // Dropping no line still leaves a rewrite waiting here, while the raw log at the end of the test
  // has nothing pending after the same call.
  EXPECT_EQ(l->compact(0, 5), 0u);  // below the first seq: nothing dropped, still pending
  EXPECT_TRUE(l->rewrite_pending());
  // The bound lies past the end of the log, yet only four of five lines go: the last line stays so
  // that the log still knows its seq and can number the next one.
  EXPECT_EQ(l->compact(10, 10), 4u);
  EXPECT_EQ(l->first_seq(), 5u);
  EXPECT_EQ(l->pending_content(), lines(5, 5));
  EXPECT_EQ(slurp(s.dir() / "l.jsonl"), lines(1, 5));  // the file waits for the commit
  auto raw = Log::load_as(root, "l.jsonl", std::nullopt, true, true, io);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->compact(0, 5), 0u);
  EXPECT_FALSE(raw->rewrite_pending());
}

// A line that is no JSON, names no seq, or names one out of turn holds the
// place of the seq due there, as its neighbours tell it, so the lines after
// it are still read; a gap in the seqs or a torn last line still ends the
// reading.
TEST_F(LogTest, LenientLoadingHoldsALineThatIsNoJsonInItsPlace) {
  // first and last are empty when no line could be placed. unreadable lists the seqs held by bad
  // lines, and why is how the reason for the first of them must begin.
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint64_t> first, last;
    std::vector<std::uint64_t> unreadable;
    const char* why = "the line is not JSON: ";
  };
  // What follows a bad line decides. With seqs 1, 2, 7, 4, 5 the 4 confirms that the 7 stands
  // where 3 was due, so reading goes on to 5. With 1, garbage, 4, 5 the garbage takes seq 2, but 3
  // is then due and both later lines agree on a gap, so reading ends at 2.
  const Case cases[] = {
      {"one in the middle", lines(1, 2) + "\n" + "garbage\n" + lines(4, 4), 1, 4, {3}},
      {"two in a row", lines(1, 2) + "{\"seq\"#3}\n#\n" + lines(5, 6), 1, 6, {3, 4}},
      {"the first, numbered from the next", "{#seq\":4}\n" + lines(5, 5), 4, 5, {4}},
      {"the last, terminated", lines(1, 2) + "garbage\n", 1, 3, {3}},
      {"the last, torn", lines(1, 2) + "garbage", 1, 2, {}},
      {"a gap in the seqs", lines(1, 2) + lines(4, 5), 1, 2, {}},
      {"a line after it out of turn", lines(1, 1) + "garbage\n" + lines(4, 5), 1, 2, {2}},
      {"nothing readable", "garbage\n", std::nullopt, std::nullopt, {}},
      {"one with no seq", lines(1, 2) + "{\"sEq\":3}\n" + lines(4, 4), 1, 4, {3}, "the line names no seq"},
      {"one whose seq is no number",
       lines(1, 2) + "{\"seq\":\"3\"}\n" + lines(4, 4),
       1,
       4,
       {3},
       "the line names no seq"},
      {"a seq flipped up",
       lines(1, 2) + "{\"seq\":7}\n" + lines(4, 5),
       1,
       5,
       {3},
       "the line names seq 7 where 3 was due"},
      {"a seq flipped down",
       lines(1, 3) + "{\"seq\":1}\n" + lines(5, 5),
       1,
       5,
       {4},
       "the line names seq 1 where 4 was due"},
      {"the first seq flipped", "{\"seq\":9}\n" + lines(2, 3), 1, 3, {1}, "the line names seq 9 where 1 was due"},
      {"the seq after the first flipped",
       lines(1, 1) + "{\"seq\":3}\n" + lines(3, 4),
       1,
       4,
       {2},
       "the line names seq 3 where 2 was due"},
      {"the last seq flipped", lines(1, 2) + "{\"seq\":9}\n", 1, 3, {3}, "the line names seq 9 where 3 was due"},
      {"a seq flipped past a line that is no JSON",
       lines(1, 1) + "{\"seq\":6}\n#\n" + lines(4, 4),
       1,
       4,
       {2, 3},
       "the line names seq 6 where 2 was due"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    write(k.bytes);
    auto l = Log::load_lenient(root, "l.jsonl", false);
    EXPECT_EQ(l.first_seq(), k.first);
    EXPECT_EQ(l.last_seq(), k.last);
    std::vector<std::uint64_t> named;
    // Runs past both ends of the logs above, so a line wrongly held outside the expected range
    // would show up too.
    for (std::uint64_t seq = 0; seq <= 8; ++seq)
      if (const std::string* why = l.unreadable(seq)) {
        // Only the first reason is compared, because a case can mix kinds: in the last one seq 2
        // has a wrong number and seq 3 is no JSON.
        if (named.empty()) {
          EXPECT_TRUE(why->starts_with(k.why)) << *why;
        }
        named.push_back(seq);
        // Kept as found, so a copy of the line holds what the file does.
        EXPECT_NE(k.bytes.find(*l.line_at(seq) + "\n"), std::string::npos);
      }
    EXPECT_EQ(named, k.unreadable);
  }
  // A missing file gives an empty log, not an error; this way of loading returns the Log directly,
  // with no failure to check for.
  EXPECT_EQ(Log::load_lenient(root, "missing.jsonl", false).last_seq(), std::nullopt);
}

// A batch mark is either an object with first and n or the array [first, n], so [3,2] also means
// two lines from seq 3. Any other kind of value, or no mark, gives none.
TEST(LineBatch, ReadsBothForms) {
  EXPECT_EQ(line_batch(R"({"batch":{"first":3,"n":2},"seq":3})")->n, 2u);
  EXPECT_EQ(line_batch(R"({"batch":[3,2],"seq":3})")->first, 3u);
  EXPECT_FALSE(line_batch(R"({"batch":"x","seq":3})"));
  EXPECT_FALSE(line_batch(R"({"seq":3})"));
}

TEST(Lock, AcquireRecordsReleasesAndReportsAStaleHolder) {
  Scratch s;
  auto root = *io::Root::open(s.dir());
  auto me = lock::for_this_process("1.0.0", "/tmp/s.sock");
  EXPECT_FALSE(lock::Lock::probe(s.dir()));
  EXPECT_FALSE(fs::exists(s.dir() / ".lock"));  // the probe creates nothing
  {
    auto l = lock::Lock::acquire(root, me);
    ASSERT_TRUE(l);
    EXPECT_FALSE(l->previous());
    EXPECT_EQ(lock::decode(slurp(s.dir() / ".lock")), me);
    // The lock holds within one process as well: a second acquire is refused even though the
    // record it brings is the same.
    auto second = lock::Lock::acquire(root, me);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is<error::Locked>());
    auto held = lock::Lock::probe(s.dir());
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, me);
  }
  // Releasing empties the file and leaves it in place, so an empty .lock means that the last
  // holder let go in order.
  EXPECT_EQ(fs::file_size(s.dir() / ".lock"), 0u);
  // A record in the file with nobody holding the lock is what a holder that died leaves behind.
  // The next acquire succeeds, hands the old record out through previous() and writes its own in
  // its place.
  lock::LockInfo stale{77, "b", "h", "0.9", "/x"};
  spit(s.dir() / ".lock", lock::encode(stale));
  auto l = lock::Lock::acquire(root, me);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->previous(), stale);
  EXPECT_EQ(slurp(s.dir() / ".lock"), lock::encode(me));
}

TEST(Lock, RecordDecoding) {
  // Unknown fields are ignored, but the known ones must have the right type: below, a pid given as
  // a string makes the whole record unreadable.
  EXPECT_TRUE(lock::decode(R"({"pid":1,"bootId":"b","hostname":"h","coreVersion":"c","socketPath":"s","extra":1})"));
  EXPECT_FALSE(lock::decode(R"({"pid":"1","bootId":"b","hostname":"h","coreVersion":"c","socketPath":"s"})"));
  EXPECT_FALSE(lock::decode(""));
  EXPECT_EQ(lock::encode({5, "b", "h\"", "c", "s"}),
            R"({"pid":5,"bootId":"b","hostname":"h\"","coreVersion":"c","socketPath":"s"})");
}

TEST(Lock, ALinkedLockFileIsNeverProbedAsHeld) {
  Scratch s;
  spit(s.dir() / "target", "");
  fs::create_symlink(s.dir() / "target", s.dir() / ".lock");
  // The link leads to an existing file, and still no holder is reported.
  EXPECT_FALSE(lock::Lock::probe(s.dir()));
}

}  // namespace
}  // namespace qor_package::log
