// The /proc layer: parsing of stat, status and boot time, start times, errno
// mapping, and readings of live processes and threads.

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "qor_lineage_probe/procfs.hpp"
#include "tree.hpp"

namespace qor_lineage_probe::procfs {
namespace {

// Tests procfs from its pure parsers up to readings of the live system. Fixed text and numbers go
// through the parsing and conversion functions first, so those results do not depend on the
// machine. The later tests read the test process itself and compare with system calls such as
// getpid. Failures arrive as errno values in the result, with ESRCH for a process that is not
// there.
TEST(ProcStat, ParsesTheFieldsAroundAnyCommandName) {
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...
  const std::string tail = " S 41 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 200";
  // The name can hold spaces and brackets, so it ends at the last ')'. In "(x) S 1 2 (y)",
  // stopping at the first ')' would give parent 1 instead of 41.
  for (const std::string name : {"(sh)", "(a b)", "(x) S 1 2 (y)", "()", "((()"}) {
    SCOPED_TRACE(name);
    const auto f = parse_stat("4321 " + name + tail + "\n");
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->pid, 4321);
    EXPECT_EQ(f->ppid, 41);
    EXPECT_EQ(f->pgid, 42);
    EXPECT_EQ(f->start_ticks, 987654u);
  }
  // In order: empty, a name without brackets, a line cut before the start time, a pid that is no
  // number, a parent that is no number.
  for (const std::string& bad : std::vector<std::string>{"", "4321 sh S 41 42", "4321 (sh) S 41 42 42 0", "x (sh)" + tail,
                                "4321 (sh) S x 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654"}) {
    EXPECT_FALSE(parse_stat(bad).has_value()) << bad;
  }
}

TEST(ProcStatus, ReadsTgidAndRealAndEffectiveUid) {
  // Tgid and Pid differ, as for a thread that does not lead its process, so reading the wrong line
  // shows. Uid holds the real id first, then the effective one.
  const auto f = parse_status("Name:\tsh\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t77\nNgid:\t0\nPid:\t78\n"
                              "PPid:\t1\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->tgid, 77);
  EXPECT_EQ(f->real_uid, 1000u);
  EXPECT_EQ(f->uid, 0u);
  EXPECT_FALSE(parse_status("Tgid:\t77\n").has_value());
  EXPECT_FALSE(parse_status("Uid:\t1\t1\t1\t1\n").has_value());
  EXPECT_FALSE(parse_status("Tgid:\t77\nUid:\tx\t1\n").has_value());
}

TEST(ProcBootTime, FindsTheBtimeLine) {
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nintr 5 6 7\nctxt 9\nbtime 1700000000\nprocesses 3\n"), 1700000000u);
  EXPECT_EQ(parse_boot_time("btime 12"), 12u);
  // Neither a longer key that starts with btime nor a btime without a number counts.
  EXPECT_FALSE(parse_boot_time("btimex 12\nbtime\n").has_value());
}

TEST(ProcStartTime, IsBootTimePlusTicksAtTickResolution) {
  // 12345 ticks at 100 a second are 123 s and 45 ticks over; at 10000 us a tick that leaves 450000
  // us.
  const StartTime t = start_time(1'700'000'000, 12'345, 100);
  EXPECT_EQ(t.sec, 1'700'000'123u);
  EXPECT_EQ(t.usec, 450'000u);
  const StartTime odd = start_time(0, 1'001, 1'000);
  EXPECT_EQ(odd.sec, 1u);
  EXPECT_EQ(odd.usec, 1'000u);
}

TEST(ProcErrno, AMissingEntryIsAVanishedProcess) {
  EXPECT_EQ(normalise_errno(ENOENT), ESRCH);
  for (int e : {ESRCH, EACCES, EPERM, EIO, EMFILE}) EXPECT_EQ(normalise_errno(e), e);
}

TEST(ProcReading, OwnIdentityMatchesTheSystemCalls) {
  const auto a = read_identity(getpid());
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_EQ(a->pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(a->ppid, static_cast<std::uint32_t>(getppid()));
  EXPECT_EQ(a->pgid, static_cast<std::uint32_t>(getpgrp()));
  EXPECT_EQ(a->uid, geteuid());
  EXPECT_EQ(a->real_uid, getuid());
  EXPECT_LT(a->start_usec, 1'000'000u);
  // Ticks alone count from boot, so a value this large shows that the boot time was added.
  EXPECT_GT(a->start_sec, 1'600'000'000u);
  const auto b = read_identity(getpid());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
}

TEST(ProcReading, AThreadIdOrAMissingPidIsNoProcess) {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    while (!done) std::this_thread::yield();
  });
  while (tid == 0) std::this_thread::yield();
  // Linux opens /proc/<tid> for a thread too, so a missing folder cannot be what refuses it. The
  // thread spins until `done` to stay alive during the reading.
  const auto r = read_identity(tid);
  done = true;
  // Joined before the first assertion: a failed ASSERT returns at once, and destroying a joinable
  // thread ends the program.
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ESRCH);

  for (std::int32_t pid : {0, -1, 2147483647}) {
    const auto gone = read_identity(pid);
    ASSERT_FALSE(gone.has_value()) << pid;
    EXPECT_EQ(gone.error(), ESRCH);
  }
}

TEST(ProcReading, ExecutableIsTheCanonicalPathAndATooSmallBufferFills) {
  char buf[4096];
  const auto n = read_executable(getpid(), buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), std::filesystem::canonical(QOR_HELPER_DIR "/qor_lineage_probe_tests").string());
  char small[8];
  const auto m = read_executable(getpid(), small);
  ASSERT_TRUE(m.has_value());
  // A full buffer is a success, so a length equal to the size means that the path may be cut.
  EXPECT_EQ(*m, sizeof small);
  const auto gone = read_executable(2147483647, buf);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), ESRCH);
}

TEST(ProcListing, ListsTheGroupAndFillsASmallList) {
  std::uint32_t pids[1024];
  const auto n = list_group(getpgrp(), pids);
  ASSERT_TRUE(n.has_value());
  // The result counts bytes, not pids: three members give 12.
  ASSERT_EQ(*n % 4, 0u);
  EXPECT_NE(std::find(pids, pids + *n / 4, static_cast<std::uint32_t>(getpid())), pids + *n / 4);

  std::uint32_t one[1];
  EXPECT_EQ(list_group(getpgrp(), one), 4u);
  // No group has this id: pids never reach it.
  EXPECT_EQ(list_group(2147483647, pids), 0u);
}

}  // namespace
}  // namespace qor_lineage_probe::procfs
