/*
 * Checks how crash and panic records reach a log file, on two levels. Folder checks, the size cap
 * and the line builder run directly in the test process. Signal handling and log installation run
 * in a helper program, because a fatal signal ends the process that gets it. run_child starts that
 * helper with a mode name, collects what it wrote to descriptor 3 and standard error, and returns
 * this with its pid and exit state. log_of then finds the log by that pid, so a test can read it
 * only after run_child has returned.
 */
#include "qor_ffi/crash_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "os_test_util.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/signals.hpp"

namespace {

namespace os = qor_ffi::os;
namespace cl = qor_ffi::crash_log;
using qor_ffi::testutil::read_file;
using qor_ffi::testutil::TempDir;
using qor_ffi::testutil::write_file;

// ---- folder checks ----

TEST(CrashLogFolder, ExplicitFolderRefusals) {
  TempDir d;
  const std::string root = d.path().string();
  std::filesystem::create_directory(d / "real");
  std::filesystem::create_directory_symlink(d / "real", d / "link");
  write_file(d / "file", "");
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  // The accepted rows also need the temporary folder's own path to be free of symbolic links,
  // since a path that resolves elsewhere is refused. Repeated slashes, a trailing slash and "."
  // pass, while ".." is refused even though real/../real leads back to the same folder.
  const Case cases[] = {
      {"relative/dir", "relative/dir is not an absolute path"},
      {"", " is not an absolute path"},
      {root + "/missing", root + "/missing: No such file or directory (os error 2)"},
      {root + "/link", "the folder " + root + "/link is not canonical (it resolves to " + root + "/real)"},
      {root + "/real/../real", "the folder " + root + "/real/../real is not canonical (it resolves to " + root + "/real)"},
      {root + "/file", root + "/file is not a folder (refused)"},
      {root + "/real", ""},
      {root + "/real/", ""},
      {root + "//real/./", ""},
  };
  for (const Case& c : cases) {
    auto r = cl::resolve_explicit_dir(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      // The path comes back as the caller spelled it: root//real/./ is not shortened to root/real.
      EXPECT_EQ(r->path, c.path);
      EXPECT_GE(r->fd.get(), 0);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// ---- the cap ----

struct CapCase : ::testing::Test {
  TempDir d;
  // append_capped takes this flag by reference, so it carries over from one append to the next.
  // The test framework builds a new fixture for each test, so it starts false every time.
  std::atomic<bool> full{false};
  void append(std::string_view rec) { cl::detail::append_capped(d.fd(), "log", "L", rec, full); }
};

TEST_F(CapCase, RecordsThatFitAreWrittenWhole) {
  append("one\n");
  append("two\n");
  EXPECT_EQ(read_file(d / "log"), "one\ntwo\n");
  EXPECT_FALSE(full.load());
}

TEST_F(CapCase, NearlyFullLogGetsOnlyTheFullLineOnce) {
  // The cap is 262,144 bytes, so 4 are left here, too few even for the 18-byte cut mark. The
  // record is dropped whole and only the notice is written, which may run past the cap: 262,140 +
  // 50 = 262,190 bytes.
  write_file(d / "log", std::string(262'140, 'x'));
  append(std::string(100, 'r'));
  const std::string full_line = "L crash log full: later panic records are dropped\n";
  EXPECT_EQ(read_file(d / "log"), std::string(262'140, 'x') + full_line);
  append(std::string(100, 's'));
  // The second record adds nothing, not even another notice, so a full log stops growing.
  EXPECT_EQ(read_file(d / "log").size(), 262'140 + full_line.size());
}

TEST_F(CapCase, CutRecordEndsAtACharacterStart) {
  write_file(d / "log", std::string(200'000, 'x'));
  // Room is 62,144: the kept part would be 62,126 bytes; put a three-byte
  // character over bytes 62,124..62,126 so the cut moves back to 62,124.
  std::string rec(70'000, 'a');
  rec.replace(62'124, 3, "\xE2\x82\xAC");
  append(rec);
  std::string got = read_file(d / "log");
  // The cut mark takes 18 bytes, hence 62,144 - 18 = 62,126. Keeping that many would leave two of
  // the character's three bytes and so invalid UTF-8. The result is 200,000 + 62,124 + 18 =
  // 262,142 bytes, followed by the notice.
  const std::string expect = std::string(200'000, 'x') + rec.substr(0, 62'124) + "\n[cut at the cap]\n" +
                             "L crash log full: later panic records are dropped\n";
  EXPECT_EQ(got, expect);
}

TEST_F(CapCase, LinkedOrReplacedFilesAreNotWritten) {
  write_file(d / "other", "o");
  // The log name now shares its file with "other", so a write through it would change that file's
  // content.
  std::filesystem::create_hard_link(d / "other", d / "log");
  append("x\n");
  EXPECT_EQ(read_file(d / "other"), "o");
  std::filesystem::remove(d / "log");
  // The link's target does not exist. An open that followed the link and created files would make
  // "victim", so its absence shows that the link was not followed.
  std::filesystem::create_symlink("victim", d / "log");
  append("x\n");
  EXPECT_FALSE(std::filesystem::exists(d / "victim"));
}

// ---- the line builder ----

TEST(StackLine, DropsPastTheCapAndFormatsNumbers) {
  os::StackLine l;
  l.put_i64(-42);
  l.put(" ");
  // INT64_MIN has no positive counterpart in 64 bits, so a formatter that simply negated the value
  // would overflow on it.
  l.put_i64(INT64_MIN);
  l.put(" ");
  l.put_u64(UINT64_MAX);
  l.put(" ");
  l.put_hex(0);
  l.put(" ");
  l.put_hex(0xdeadBEEF);
  EXPECT_EQ(l.view(), "-42 -9223372036854775808 18446744073709551615 0x0 0xdeadbeef");
  os::StackLine big;
  // 1,000 bytes are offered to a 512-byte line. 51 whole pieces fill 510 bytes and the next one is
  // cut after 2, so the last byte kept is '1'. Whatever is put after that is lost.
  for (int i = 0; i < 100; ++i) big.put("0123456789");
  big.put("\n");
  EXPECT_EQ(big.view().size(), 512u);
  EXPECT_EQ(big.view().back(), '1');  // the line end was dropped too

  EXPECT_EQ(os::crash_signal_name(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(os::crash_signal_name(SIGSYS), "SIGSYS");
  EXPECT_EQ(os::crash_signal_name(SIGUSR1), "?");
}

// ---- in a child process (installation is once per process) ----

struct ChildRun {
  // Stays 0 when the child could not be started.
  pid_t pid = 0;
  os::ChildExit exit;
  std::string report;  // what the child wrote to descriptor 3
  std::string err;     // its standard error
};

// Runs the helper to its end and returns what it left behind. The checks are EXPECTs because an
// ASSERT returns without a value, which a function returning a ChildRun cannot do.
ChildRun run_child(std::vector<std::string> args) {
  int rep[2], err[2];
  EXPECT_EQ(::pipe2(rep, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  os::SpawnRequest req;
  req.program = std::string(QOR_HELPER_DIR) + "/qor_ffi_helper_crash_child";
  req.args = std::move(args);
  // Sanitizer runtimes would otherwise take the fatal signals for themselves.
  const std::string keep = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:handle_sigtrap=0";
  req.env = {{"ASAN_OPTIONS", keep}, {"TSAN_OPTIONS", keep}, {"UBSAN_OPTIONS", keep}, {"TZ", "UTC"}};
  req.fd3 = rep[1];
  // After this call the parent must close its own write ends, or the reads below would never reach
  // end of file once the child is gone.
  auto g = os::spawn_stdio_only_in_group(req, err[1]);
  ::close(rep[1]);
  ::close(err[1]);
  ChildRun r;
  EXPECT_TRUE(g) << g.error().text();
  if (!g) return r;
  r.pid = g->pid();
  auto slurp = [](int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return s;
  };
  r.report = slurp(rep[0]);
  r.err = slurp(err[0]);
  // Reaping waits until both pipes have reached their end. It also consumes the handle, so the pid
  // was copied out before.
  auto e = std::move(*g).reap();
  EXPECT_TRUE(e);
  if (e) r.exit = *e;
  return r;
}

// The file name carries the pid of the process that wrote the log, which is the child's and not
// that of the test.
std::string log_of(const TempDir& d, pid_t pid) {
  return read_file(d / ("qor-core-crash-" + std::to_string(pid) + ".log"));
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "qor-test 1.0 fatal signal ..." lines: checks everything but the time, which must be recent.
void expect_fatal_line(const std::string& log, const std::string& before_at, const std::string& after_at) {
  std::smatch m;
  // Splits a line around its time: "x code 0 at 1234 diag y" gives "x code 0", "1234" and " diag
  // y". The dot does not match a line end and regex_match must cover the whole text, so a log with
  // a second line, or without its final line end, fails as well.
  std::regex re("(.*) at ([0-9]+)(.*)\n");
  ASSERT_TRUE(std::regex_match(log, m, re)) << log;
  EXPECT_EQ(m[1].str(), before_at);
  EXPECT_EQ(m[3].str(), after_at);
  auto t = std::stoll(m[2].str());
  // Two minutes either way allow for a slow run, while a time in another unit, such as
  // milliseconds, would still fail.
  EXPECT_LE(std::llabs(t - now_s()), 120) << log;
}

TEST(CrashSignals, FaultLeavesTheExactLine) {
  TempDir d;
  ChildRun r = run_child({"segv", d.path().string()});
  // Writing the line must not swallow the fault: the parent still has to see a death by SIGSEGV.
  EXPECT_EQ(r.exit, os::ChildExit::signaled(SIGSEGV)) << r.report << r.err;
  // Code 1 is SEGV_MAPERR, a fault on an unmapped address, and the address field holds the address
  // of the fault. The diag name and seq number come after the time.
  expect_fatal_line(log_of(d, r.pid),
                    "qor-test 1.0 fatal signal 11 (SIGSEGV) pid " + std::to_string(r.pid) + " code 1 addr 0x8",
                    " diag qor-core-20260101T000000-1.log seq 42");
}

TEST(CrashSignals, NoInformationRecordWritesCodeZeroAndAddressZero) {
  TempDir d;
  ChildRun r = run_child({"noinfo", d.path().string()});
  EXPECT_EQ(r.exit, os::ChildExit::signaled(SIGFPE));
  // Nothing may follow the time here, unlike the diag and seq part in the test above.
  expect_fatal_line(log_of(d, r.pid), "qor-test 1.0 fatal signal 8 (SIGFPE) pid " + std::to_string(r.pid) + " code 0 addr 0x0",
                    "");
}

TEST(CrashSignals, PreviousHandlerRunsExactlyOnce) {
  struct Case {
    std::vector<std::string> args;
    int sig;
  };
  TempDir d;
  const std::string dir = d.path().string();
  const Case cases[] = {
      {{"chain", dir, std::to_string(SIGABRT)}, SIGABRT},
      {{"chain", dir, std::to_string(SIGBUS)}, SIGBUS},
      {{"chain-segv", dir}, SIGSEGV},  // a real fault: returning must not loop
  };
  // The runs can share one folder because each child has its own pid and so its own log.
  for (const Case& c : cases) {
    ChildRun r = run_child(c.args);
    EXPECT_EQ(r.exit, os::ChildExit::signaled(c.sig)) << c.args[0] << " " << r.report;
    // Comparing the whole report, not searching in it, is what shows that the earlier handler ran
    // once, although the process goes on to die of the same signal.
    EXPECT_EQ(r.report, "prev " + std::to_string(c.sig) + "\n");
    std::string log = log_of(d, r.pid);
    EXPECT_NE(log.find(" fatal signal " + std::to_string(c.sig) + " ("), std::string::npos) << log;
    // Returning from the handler of a real fault repeats the faulting instruction. A single line
    // end shows that no second record was written on the way out.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

TEST(CrashSignals, StackOverflowOnAnyThreadLeavesItsLine) {
  // The handler needs a stack of its own: without one the overflow ends the
  // process before any line is written.
  for (const char* mode : {"overflow", "overflow-thread"}) {
    SCOPED_TRACE(mode);
    TempDir d;
    ChildRun r = run_child({mode, d.path().string()});
    EXPECT_EQ(r.report, "overflowing\n");
    EXPECT_EQ(r.exit, os::ChildExit::signaled(SIGSEGV)) << r.err;
    const std::string log = log_of(d, r.pid);
    // The text after "code" is left open, so the test does not depend on how the kernel describes
    // an overflow.
    EXPECT_NE(log.find("qor-test 1.0 fatal signal 11 (SIGSEGV) pid " + std::to_string(r.pid) + " code "), std::string::npos)
        << log;
  }
}

TEST(CrashSignals, IgnoredSignalStillEndsTheProcess) {
  TempDir d;
  ChildRun r = run_child({"ignored", d.path().string()});
  // Handing the signal back to an "ignore" setting would let the process run on, so the end by
  // SIGTRAP has to be brought about in spite of it.
  EXPECT_EQ(r.exit, os::ChildExit::signaled(SIGTRAP));
  EXPECT_NE(log_of(d, r.pid).find(" fatal signal 5 (SIGTRAP) pid "), std::string::npos);
}

TEST(CrashLog, PanicRecordsCaughtLinesAndTheFlushHook) {
  TempDir d;
  ChildRun r = run_child({"panics", d.path().string()});
  ASSERT_EQ(r.exit, os::ChildExit::exited(0)) << r.report;
  // The flush hook can be set once (1, then 0) and runs for each of the two panics. A second
  // installation of the log reports an error.
  EXPECT_EQ(r.report, "flush set 1\nflush again 0\nflush 1\nflush 2\nagain the crash log is already installed\n");
  const std::string log = log_of(d, r.pid);
  const std::string pid = std::to_string(r.pid);
  // A line end inside a panic message is logged as a backslash and an n, which keeps the message
  // on one line. The four backslashes here are two in the string and match one in the log. Only
  // the first panic is followed by a backtrace, and a blank line closes it.
  std::regex first("qor-test 1\\.0 panic #1 pid " + pid +
                   " at [0-9]+: thread 'worker-1' panicked at [^\n]*crash_child\\.cpp:[0-9]+:[0-9]+: a\\\\nb\n"
                   "backtrace:\n(  [ 0-9]{2}: [^\n]*\n)+\n"
                   "qor-test 1\\.0 caught panic #1 at writer\\.saveAs\n"
                   "qor-test 1\\.0 panic #2 pid " + pid +
                   " at [0-9]+: thread 'main' panicked at [^\n]*crash_child\\.cpp:[0-9]+:[0-9]+: second\n"
                   "qor-test 1\\.0 caught panic #2 at wire\\.call\n");
  EXPECT_TRUE(std::regex_match(log, first)) << log;
  // The standard panic message still reaches standard error.
  EXPECT_NE(r.err.find("thread 'worker-1' panicked at "), std::string::npos) << r.err;
}

TEST(CrashLog, RealtimePanicsPoisonAndRecompile) {
  TempDir d;
  ChildRun r = run_child({"realtime", d.path().string()});
  ASSERT_EQ(r.exit, os::ChildExit::exited(0)) << r.report << r.err;
  // Recording hands over what has piled up: 3 panics at first, then 0 because nothing new came.
  // Clearing works the same way and returns 0 when the graph is not poisoned.
  EXPECT_EQ(r.report,
            "block caught 1 out zero\nrecorded 3\nrecorded 0\npoisoned ran 0\ncleared 1\ncleared 0\n"
            "healthy ran 1\nrecorded 1\n");
  const std::string L = "qor-test 1.0 ";
  // These lines hold neither pid nor time, so the whole log can be compared exactly. The numbering
  // runs on across the recompile: #1 to #3 before it, #4 after it. That single later panic is
  // enough to poison the graph again.
  EXPECT_EQ(log_of(d, r.pid),
            L + "caught realtime panic #1 (the block played silence)\n" +  //
                L + "caught realtime panic #2 (the block played silence)\n" +  //
                L + "caught realtime panic #3 (the block played silence)\n" +  //
                L + "realtime graph poisoned: every block plays silence without running it until a recompile\n" +
                L + "realtime graph cleared by a recompile: 2 blocks played silence while it was poisoned\n" +
                L + "caught realtime panic #4 (the block played silence)\n" +  //
                L + "realtime graph poisoned: every block plays silence without running it until a recompile\n");
  const std::string notice = "qor-core: a panic on a realtime thread; the block plays silence (recorded by control)\n";
  std::size_t n = 0;
  // Each search starts behind the previous match. The 4 notices agree with the 3 + 1 panics
  // recorded.
  for (std::size_t at = 0; (at = r.err.find(notice, at)) != std::string::npos; at += notice.size()) ++n;
  EXPECT_EQ(n, 4u) << r.err;
}

TEST(CrashLog, ExistingEntriesAtTheNameAreRefused) {
  for (const char* kind : {"hardlink", "symlink", "folder"}) {
    TempDir d;
    // The child has to set up the entry itself, since the name contains its pid, which is not
    // known before it starts.
    ChildRun r = run_child({"refuse", kind, d.path().string()});
    EXPECT_EQ(r.report, d.path().string() + "/qor-core-crash-" + std::to_string(r.pid) +
                            ".log exists and is not a regular file with one name (refused)\n")
        << kind;
  }
}

TEST(CrashLog, ALinkPutAtTheNameLaterDropsRecords) {
  TempDir d;
  ChildRun r = run_child({"later-link", d.path().string()});
  // The child still runs to its end, and the link is left in place rather than replaced by a new
  // log.
  EXPECT_EQ(r.report, "done\n");
  EXPECT_FALSE(std::filesystem::exists(d / "victim"));
  EXPECT_TRUE(std::filesystem::is_symlink(d / ("qor-core-crash-" + std::to_string(r.pid) + ".log")));
}

TEST(StopSignals, SetTheFlagAndIgnoreSigpipe) {
  ChildRun r = run_child({"stop"});
  EXPECT_EQ(r.exit, os::ChildExit::exited(0));
  // SIGTERM only sets a flag the program can query. With SIGPIPE ignored, a write to a pipe
  // without a reader fails with EPIPE instead of ending the process.
  EXPECT_EQ(r.report, "before 0\nafter term 1\npipe EPIPE\n");
}

}  // namespace
