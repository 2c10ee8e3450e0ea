/*
 * Exercises the log writer against real folders: session file names, the current and previous
 * links, locking, continuation files, pruning and failed writes. Each test opens a writer on a
 * temporary folder, then compares what the writer reports with what the file system holds. Time
 * comes from hand-moved counters, so names, ages and rate limits are exact, and complaints collect
 * in a string instead of reaching standard error. Files, links and locks of earlier sessions must
 * be in place before the open, because that call reads the old links and prunes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <fmt/core.h>

#include "qor_log/json.hpp"
#include "qor_log/writer.hpp"
#include "test_util.hpp"

using namespace qor_log;
using namespace qor_log::writer;
using qor_log::test::FakeHooks;
using qor_log::test::read_file;
using qor_log::test::TempDir;
using qor_log::test::write_file;

namespace {

// Seconds, the unit in which old_file() takes ages.
constexpr std::uint64_t kDay = 86'400;

class WriterTest : public ::testing::Test {
 protected:
  // The fake wall time serves as the session's start. The hooks point into fh, so the returned
  // writer must not outlive the fixture.
  std::expected<std::pair<Writer, Previous>, Error> open(std::uint64_t cap = 10'485'760, Caps caps = {}) {
    return Writer::open(dir.folder(), "core", cap, caps, fh.wall, fh.hooks());
  }
  // The stem expected for a session: component, UTC time, process id. The fake clock's
  // 1,700,000,000 s is 2023-11-14 22:13:20 UTC, so changing its starting value means changing this
  // text too.
  std::string base() const { return "core-20231114T221320Z-" + std::to_string(::getpid()); }
  // Gives the target as stored, without following it, so a link to a missing file still yields its
  // text; nullopt when the name is absent or is not a link.
  std::optional<std::string> link(std::string_view name) const {
    std::error_code ec;
    const auto t = std::filesystem::read_symlink(dir / name, ec);
    if (ec) return std::nullopt;
    return t.string();
  }
  // An old session file of `size` bytes last written `age` seconds before the clock.
  void old_file(const std::string& name, std::int64_t age, std::size_t size = 1024) {
    write_file(dir / name, std::string(size, 'x'));
    const auto now = static_cast<std::int64_t>(fh.wall / 1'000'000'000ULL);
    // Set after the write, since writing stamps the file with the real time, which has nothing to
    // do with the fake clock.
    timespec times[2] = {{now - age, 0}, {now - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
  // symlink_status looks at the link itself; following it would report a dangling link as absent.
  bool exists(std::string_view name) const { return std::filesystem::exists(std::filesystem::symlink_status(dir / name)); }

  FakeHooks fh;
  TempDir dir;
};

TEST_F(WriterTest, OpensTheSessionFileAndPointsCurrentAtIt) {
  auto w = open();
  ASSERT_TRUE(w.has_value()) << w.error().message;
  EXPECT_EQ(w->first.current_name(), base() + ".log");
  EXPECT_EQ(w->first.current_path(), dir / (base() + ".log"));
  EXPECT_EQ(link("current"), base() + ".log");
  EXPECT_FALSE(exists("previous"));
  EXPECT_EQ(w->second.name, std::nullopt);
  EXPECT_EQ(w->second.clean, drainer::Clean::Unknown);
  struct stat st {};
  ASSERT_EQ(::stat((dir / (base() + ".log")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(exists(".current." + std::to_string(::getpid()) + ".tmp"));

  ASSERT_TRUE(w->first.push_line("{\"a\":1}\n"));
  EXPECT_EQ(read_file(dir / (base() + ".log")), "");  // buffered until flushed
  ASSERT_TRUE(w->first.flush());
  EXPECT_EQ(read_file(dir / (base() + ".log")), "{\"a\":1}\n");
  // Seven characters and the line feed.
  EXPECT_EQ(w->first.size(), 8u);
}

TEST_F(WriterTest, TheSessionFileIsLockedWhileCurrent) {
  auto w = open();
  ASSERT_TRUE(w.has_value());
  // A flock lock belongs to the open file description, so a second open conflicts even within one
  // process and no child process is needed.
  const int fd = ::open((dir / (base() + ".log")).c_str(), O_RDONLY);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // a second writer of the same session is refused
  const auto again = open_locked(w->first.dirfd(), dir.path(), base() + ".log");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, dir / (base() + ".log") + " is locked by another process");
}

TEST_F(WriterTest, PreviousSessionFacts) {
  const std::string prev = "core-20261213T101010Z-88.log";
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: the file is absent
    drainer::Clean clean;
  };
  const std::string end_line = R"({"ts":"x","msg":"session.end","fields":{"records":9}})";
  // The verdict rests on the last line that ends in a line feed. A torn tail after session.end is
  // passed over, so that file is clean, while a session.end without its own line feed does not
  // count. A removed file still yields its name, with No; Unknown is what a folder without a
  // current link gives.
  const Case cases[] = {
      {"clean", "{\"msg\":\"a\"}\n" + end_line + "\n", drainer::Clean::Yes},
      {"clean, long file", std::string(20'000, 'y') + "\n" + end_line + "\n", drainer::Clean::Yes},
      {"end not last", end_line + "\n{\"msg\":\"b\"}\n", drainer::Clean::No},
      {"half-written last line", end_line + "\n{\"msg\":\"b\"", drainer::Clean::Yes},
      {"no line feed", end_line, drainer::Clean::No},
      {"empty", "", drainer::Clean::No},
      {"removed", std::nullopt, drainer::Clean::No},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening moves both links, so each case needs a folder of its own.
    TempDir fresh;
    if (c.content) write_file(fresh / prev, *c.content);
    // symlink does not check its target, so this also works for the case whose file is absent.
    ASSERT_EQ(::symlink(prev.c_str(), (fresh / "current").c_str()), 0);
    auto w = Writer::open(fresh.folder(), "core", 10'485'760, {}, fh.wall, fh.hooks());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->second.name, prev);
    EXPECT_EQ(w->second.clean, c.clean);
    EXPECT_FALSE(w->second.running);
    EXPECT_EQ(std::filesystem::read_symlink(fresh / "previous").string(), prev);
    EXPECT_EQ(std::filesystem::read_symlink(fresh / "current").string(), base() + ".log");
  }
}

TEST_F(WriterTest, APreviousSessionStillRunningIsNotMadePrevious) {
  const std::string prev = "core-20261213T101010Z-88.log";
  // The file ends cleanly, so only the lock can keep it from becoming previous.
  write_file(dir / prev, "{\"msg\":\"session.end\"}\n");
  ASSERT_EQ(::symlink(prev.c_str(), (dir / "current").c_str()), 0);
  ASSERT_EQ(::symlink("core-older.log", (dir / "previous").c_str()), 0);
  // This handle has to stay open until the writer has been opened: closing it releases the lock.
  const int held = ::open((dir / prev).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);  // the other session's writer
  auto w = open();
  ::close(held);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->second.running);
  EXPECT_EQ(w->second.name, std::nullopt);
  EXPECT_EQ(w->second.clean, drainer::Clean::Unknown);
  EXPECT_EQ(link("previous"), "core-older.log");
  EXPECT_EQ(link("current"), base() + ".log");
}

TEST_F(WriterTest, CurrentLinksThatNameNoSessionOfOursAreIgnored) {
  // The targets fail in turn on a folder part, another component's prefix, a wrong extension and a
  // missing hyphen after the component.
  for (const char* target : {"../elsewhere/core-1.log", "host-20261213T101010Z-88.log", "core-1.txt", "core.log"}) {
    SCOPED_TRACE(target);
    TempDir fresh;
    // This file exists and ends cleanly, so its name alone must rule it out.
    write_file(fresh / "host-20261213T101010Z-88.log", "{\"msg\":\"session.end\"}\n");
    ASSERT_EQ(::symlink(target, (fresh / "current").c_str()), 0);
    auto w = Writer::open(fresh.folder(), "core", 10'485'760, {}, fh.wall, fh.hooks());
    ASSERT_TRUE(w.has_value());
    EXPECT_EQ(w->second.name, std::nullopt);
    EXPECT_EQ(w->second.clean, drainer::Clean::Unknown);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fresh / "previous")));
  }
}

TEST_F(WriterTest, ALineThatWouldPassTheCapStartsTheNextFile) {
  auto w = open(4096);
  ASSERT_TRUE(w.has_value());
  Writer& wr = w->first;
  const std::string line = std::string(99, 'a') + "\n";  // 100 bytes
  // 40 x 100 = 4000 bytes fit under 4096. Lines are not split, so the 41st goes whole into the
  // continuation.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(wr.push_line(line));
  EXPECT_EQ(wr.continuations(), 0u);
  ASSERT_TRUE(wr.push_line(line));  // 4000 + 100 > 4096
  EXPECT_EQ(wr.continuations(), 1u);
  EXPECT_EQ(wr.current_name(), base() + "-1.log");
  EXPECT_EQ(link("current"), base() + "-1.log");
  ASSERT_TRUE(wr.flush());
  EXPECT_EQ(read_file(dir / (base() + ".log")).size(), 4000u);  // whole lines only
  EXPECT_EQ(read_file(dir / (base() + "-1.log")), line);
  // the old file's lock went with it
  const int fd = ::open((dir / (base() + ".log")).c_str(), O_RDONLY);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(WriterTest, TheSizeCapIsNeverBelow4096) {
  auto w = open(10);
  ASSERT_TRUE(w.has_value());
  // Taken literally, a cap of 10 would be passed by these 100-byte lines; their 4000 bytes stay
  // under the floor instead.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(w->first.push_line(std::string(99, 'b') + "\n"));
  EXPECT_EQ(w->first.continuations(), 0u);
}

TEST_F(WriterTest, ARefusedContinuationWritesOnToTwiceTheCapThenDrops) {
  // A folder cannot be opened as a plain file, so each rotation to this name fails while the
  // present file stays writable.
  ASSERT_EQ(::mkdir((dir / (base() + "-1.log")).c_str(), 0700), 0);  // the next name is taken
  auto w = open(4096);
  ASSERT_TRUE(w.has_value());
  Writer& wr = w->first;
  const std::string line = std::string(99, 'c') + "\n";
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    // Counted rather than asserted, because pushes are expected to fail near twice the cap: 81
    // lines make 8100 bytes, and an 82nd would make 8200, past 8192.
    accepted += wr.push_line(line) ? 1 : 0;
    fh.advance_ms(300);  // past every pause, so each line retries the rotation
  }
  EXPECT_EQ(accepted, 81);  // 8100 bytes fit under 8192
  EXPECT_EQ(wr.dropped(), 19u);
  EXPECT_EQ(wr.current_name(), base() + ".log");
  ASSERT_TRUE(wr.flush());
  EXPECT_EQ(read_file(dir / (base() + ".log")).size(), 8100u);
  // one complaint: the others came within 60 s of it
  const std::string want = "qor-log: " + dir.path() + ": rotation refused (" + dir.path() + "/" + base() +
                           "-1.log could not be opened as a plain file: ";
  EXPECT_TRUE(fh.err.starts_with(want)) << fh.err;
  EXPECT_TRUE(fh.err.ends_with(" (refused)); writing on to at most 2x the size\n")) << fh.err;
  // The loop moves the clock 100 x 300 ms = 30 s in all, half the complaint interval.
  EXPECT_EQ(std::count(fh.err.begin(), fh.err.end(), '\n'), 1);
}

TEST_F(WriterTest, ComplaintsAreRateLimited) {
  auto w = open();
  ASSERT_TRUE(w.has_value());
  // The interval runs from the last complaint written, not the last one attempted: "two" at 59,999
  // ms is swallowed, yet "three" at exactly 60,000 ms passes.
  w->first.complain("one");
  fh.advance_ms(59'999);
  w->first.complain("two");
  fh.advance_ms(1);
  w->first.complain("three");
  EXPECT_EQ(fh.err, "qor-log: " + dir.path() + ": one\nqor-log: " + dir.path() + ": three\n");
}

TEST_F(WriterTest, OldFilesArePrunedByCountOldestFirst) {
  // Ages run from 1000 down to 976 seconds, far below the 14-day limit, so age removes nothing
  // here.
  for (int i = 0; i < 25; ++i) old_file(fmt::format("core-old{:02}.log", i), 1000 - i);  // old00 is the oldest
  const int held = ::open((dir / "core-old02.log").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);  // another process still writes it
  auto w = open();
  ::close(held);
  ASSERT_TRUE(w.has_value());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // The extension test keeps the current link out of the count.
    if (e.path().extension() == ".log") left.push_back(e.path().filename().string());
  }
  // 25 old files and the new session file make 26, so six must go. The locked old02 is passed over
  // and old06 goes in its place.
  EXPECT_EQ(left.size(), 20u);
  for (const int gone : {0, 1, 3, 4, 5, 6}) EXPECT_FALSE(exists(fmt::format("core-old{:02}.log", gone))) << gone;
  EXPECT_TRUE(exists("core-old02.log"));
  EXPECT_TRUE(exists("core-old07.log"));
}

TEST_F(WriterTest, OldFilesArePrunedByAgeAndTotalSize) {
  old_file("core-a.log", 14 * kDay + 1);
  old_file("core-b.log.gz", 14 * kDay + 1);
  old_file("core-c.log", 14 * kDay);  // exactly 14 days is not too old
  old_file("host-d.log", 30 * kDay);  // another component's
  old_file("core-e.txt", 30 * kDay);
  // exists() does not follow links, so the check on core-f.log below concerns the link itself, not
  // its surviving target.
  ASSERT_EQ(::symlink("core-c.log", (dir / "core-f.log").c_str()), 0);  // a link is not a candidate
  auto w = open();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE(exists("core-a.log"));
  EXPECT_FALSE(exists("core-b.log.gz"));
  EXPECT_TRUE(exists("core-c.log"));
  EXPECT_TRUE(exists("host-d.log"));
  EXPECT_TRUE(exists("core-e.txt"));
  EXPECT_TRUE(exists("core-f.log"));

  TempDir sized;
  for (int i = 0; i < 5; ++i) {
    write_file(sized / fmt::format("core-s{}.log", i), std::string(1000, 'z'));
    const auto now = static_cast<std::int64_t>(fh.wall / 1'000'000'000ULL);
    // One second apart, with s0 the oldest, so the order of removal is fixed.
    timespec times[2] = {{now - 100 + i, 0}, {now - 100 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (sized / fmt::format("core-s{}.log", i)).c_str(), times, 0), 0);
  }
  // Only the 2500-byte total binds: five files hold 5000 bytes, removing two would leave 3000, and
  // removing three leaves 2000.
  auto w2 = Writer::open(sized.folder(), "core", 10'485'760, Caps{20, 2500, 1'209'600}, fh.wall, fh.hooks());
  ASSERT_TRUE(w2.has_value());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(sized / fmt::format("core-s{}.log", i))) << i;
  for (int i = 3; i < 5; ++i) EXPECT_TRUE(std::filesystem::exists(sized / fmt::format("core-s{}.log", i))) << i;
}

TEST_F(WriterTest, AFailedWriteLosesItsLinesAndComplains) {
  auto w = open();
  ASSERT_TRUE(w.has_value());
  Writer& wr = w->first;
  // Cap the file size just above what is written so far: writes past it fail (EFBIG).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Passing the limit raises SIGXFSZ, whose default action ends the process; with it ignored, the
  // write returns an error instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The two lines hold 17 and 13 bytes, so the limit of 10 falls inside the first.
  ASSERT_TRUE(wr.push_line("{\"first\":111111}\n"));
  ASSERT_TRUE(wr.push_line("{\"second\":2}\n"));
  // Kept in a variable so that the limit and the handler, which apply to the whole process, are
  // restored before the result is checked.
  const bool ok = wr.flush();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  // The first line counts as lost although 10 of its 17 bytes reached the file.
  EXPECT_EQ(wr.dropped(), 2u);
  EXPECT_EQ(wr.size(), 10u);  // what did reach the file
  EXPECT_EQ(fh.err, "qor-log: " + dir.path() + ": a write failed; its lines are lost\n");
  // A failed flush does not end the writer: with the limit lifted, later lines are accepted and
  // written again.
  ASSERT_TRUE(wr.push_line("{\"third\":3}\n"));
  EXPECT_TRUE(wr.flush());
}

}  // namespace
