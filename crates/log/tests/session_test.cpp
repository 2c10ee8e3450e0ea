// Whole sessions of the real qor-log thread, each in a fresh helper process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "qor_log/salt.hpp"
#include "test_util.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

using namespace qor_log;
using qor_log::test::has;
using qor_log::test::read_file;
using qor_log::test::split_lines;
using qor_log::test::TempDir;
using qor_log::test::with_msg;

namespace {

// The outcome of one helper process: its exit code, or 128 plus the signal number if a signal
// ended it. The status stays -1 when the helper could not be started.
struct HelperRun {
  int status = -1;
  std::string out, err;
};

// Starts the helper with its output sent to two files, waits for it to end and reads them back.
// Files rather than pipes mean that a helper with a lot of output never blocks while the parent
// waits.
HelperRun run_helper(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  TempDir io;
  const std::string exe = std::string(QOR_HELPER_DIR) + "/qor_log_helper_session";
  // posix_spawn wants arrays of char* that end with a null pointer. The entries point into exe,
  // args and extra_env, which all outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // the helper settles its own salt; none comes from this environment
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // The prefix also matches QOR_LOG_SALT, so neither levels nor a salt leak in from the shell
    // that runs the tests.
    bool replaced = entry.starts_with("QOR_LOG");
    // Compares up to and including the "=", so "ASAN_OPTIONS=x" removes the inherited ASAN_OPTIONS
    // but not a longer name that begins alike. Without this the child would get the variable
    // twice.
    for (const auto& x : extra_env) replaced = replaced || entry.starts_with(x.substr(0, x.find('=') + 1));
    if (!replaced) env.push_back(*e);
  }
  for (const auto& x : extra_env) env.push_back(const_cast<char*>(x.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  HelperRun r;
  // posix_spawn returns 0 on success and an error number otherwise; it doesn't use -1.
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), env.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = read_file(io / "out");
  r.err = read_file(io / "err");
  return r;
}

std::string value_of(const std::string& out, std::string_view key) {
  for (const auto& l : split_lines(out)) {
    if (l.starts_with(std::string(key) + ": ")) return l.substr(key.size() + 2);
  }
  return "<none>";
}

TEST(Session, BeforeInstallationOnlyErrorAndWarnReachStandardError) {
  const HelperRun r = run_helper({"plain"});
  ASSERT_EQ(r.status, 0);
  // An exact comparison, so any extra line on standard error fails the test. Before installation
  // the lines are plain text, with the fields as JSON and no time or sequence number.
  EXPECT_EQ(r.err,
            "qor-log: warn store: early.warn {\"a\":1,\"b\":\"x\\\"y\"}\n"
            "qor-log: error graph: early.error {}\n");
}

TEST(Session, AWholeSessionAndTheNextOne) {
  TempDir dir;
  const HelperRun r = run_helper({"run", dir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // A second installation in the same process is refused with a message, and the first one goes
  // on.
  EXPECT_EQ(value_of(r.out, "second"), "the diagnostic log is already installed");
  const std::string file = value_of(r.out, "file");
  EXPECT_TRUE(file.starts_with(dir.path() + "/core-")) << file;
  EXPECT_EQ(value_of(r.out, "previous"), "- clean: 2");  // none, unknown
  EXPECT_EQ(value_of(r.out, "dir"), dir.path());
  EXPECT_EQ(value_of(r.out, "source"), "file");
  EXPECT_EQ(value_of(r.out, "expires"), "ok");
  const std::string salt = read_file(dir / "salt");
  ASSERT_EQ(salt.size(), 32u);
  // the child gets the launch levels (not the raised ones) and this process's salt
  const auto env = split_lines(r.out);
  EXPECT_NE(std::find(env.begin(), env.end(), "env: PATH=/bin"), env.end());
  // describe spells out every area, so the child's levels don't depend on its own defaults.
  EXPECT_NE(std::find(env.begin(), env.end(), "env: QOR_LOG=" + describe(*parse_levels("info", kAllWarn))), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "env: QOR_LOG_SALT=" + salt), env.end());
  // The "=" in the pattern keeps the salt's variable out of the count. Exactly one entry means
  // that an old value was replaced and not merely added to.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& l) { return l.starts_with("env: QOR_LOG="); }), 1);

  // The link holds a bare file name, relative to the folder. The +1 skips the slash after the
  // folder's path.
  EXPECT_EQ(std::filesystem::read_symlink(dir / "current").string(), file.substr(dir.path().size() + 1));
  const auto ls = split_lines(read_file(file));
  ASSERT_GE(ls.size(), 7u);
  // The file opens with number 2 because number 1 went to a record made before the file existed,
  // which is written third. Lines are therefore not strictly in seq order.
  EXPECT_TRUE(has(ls[0], "\"seq\":2,") && has(ls[0], "\"msg\":\"session.start\""));
  EXPECT_TRUE(has(ls[1], "\"msg\":\"log.salt\",\"fields\":{\"source\":\"file\",\"reason\":null}}"));
  // made before the file opened, with its correlation id, and the smaller number
  EXPECT_TRUE(has(ls[2], "\"seq\":1,") && has(ls[2], "\"corr\":\"req-1\",\"msg\":\"before.open\""));
  EXPECT_TRUE(with_msg(ls, "not.made").empty());
  const auto from_thread = with_msg(ls, "from.thread");
  ASSERT_EQ(from_thread.size(), 1u);
  EXPECT_TRUE(has(from_thread[0], "\"thread\":\"qor-wire-read-12345\",")) << from_thread[0];
  EXPECT_TRUE(has(ls[2], "\"thread\":null,"));  // the main thread has no name
  const auto late = with_msg(ls, "audio.late");
  ASSERT_EQ(late.size(), 1u);
  // A record from the realtime side carries the name that its writer was given.
  EXPECT_TRUE(has(late[0], "\"thread\":\"qor-rt\""));
  const auto levels = with_msg(ls, "log.levels");
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_TRUE(has(levels[0], ",\"expiresInSec\":60}}"));
  EXPECT_TRUE(has(levels[0], "graph=debug"));
  const std::string& last = ls.back();
  ASSERT_TRUE(has(last, "\"msg\":\"session.end\""));
  // Skips the 6 characters of "seq": to reach the digits, which run up to the next comma.
  const auto seq_at = last.find("\"seq\":") + 6;
  const std::string seq = last.substr(seq_at, last.find(',', seq_at) - seq_at);
  // The final record counts itself, so the total equals its own number. A number used without a
  // written record would make the two differ.
  EXPECT_TRUE(has(last, "\"fields\":{\"records\":" + seq + "}}"));
  // the warn line was echoed; after shutdown records go to standard error plainly
  EXPECT_TRUE(has(r.err, "qor-core: {\"ts\":"));
  EXPECT_TRUE(has(r.err, "\"msg\":\"from.thread\""));
  // Being the last text on standard error, this shows that a record made after shutdown is still
  // reported, in the plain form used before installation.
  EXPECT_TRUE(r.err.ends_with("qor-log: warn wire: after.stop {}\n")) << r.err;

  // the next session sees this one as previous, ended cleanly
  const HelperRun next = run_helper({"run", dir.path()});
  ASSERT_EQ(next.status, 0);
  const std::string prev_name = file.substr(dir.path().size() + 1);
  if (value_of(next.out, "file") != file) {  // same second and pid reuse are not expected
    EXPECT_EQ(value_of(next.out, "previous"), prev_name + " clean: 0");
    // The link moves with each session: the file that was "current" is now reached through
    // "previous".
    EXPECT_EQ(std::filesystem::read_symlink(dir / "previous").string(), prev_name);
  }
  EXPECT_EQ(read_file(dir / "salt"), salt);  // one salt across sessions
}

TEST(Session, TheSaltsSourceAndTheHashItGives) {
  const std::string hex = "00112233445566778899aabbccddeeff";
  const std::string want = hash_keyed(*writer::parse_salt(hex), "Some Plugin");
  {
    TempDir dir;
    // Blanks and a line feed around the digits are accepted from the environment too, as in the
    // salt file.
    const HelperRun r = run_helper({"hash", dir.path(), "  " + hex + "\n"});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(value_of(r.out, "source"), "env");
    EXPECT_EQ(value_of(r.out, "hash"), want);  // a child given the salt hashes alike
    EXPECT_EQ(value_of(r.out, "env"), "QOR_LOG=" + describe(kAllWarn));
    EXPECT_NE(r.out.find("env: QOR_LOG_SALT=" + hex), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "salt"));  // neither read nor made
  }
  // 31 digits, 33 digits, and 32 characters of which the last is not hex.
  for (const std::string& bad : {hex.substr(1), hex + "0", hex.substr(1) + "g"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    const HelperRun r = run_helper({"hash", dir.path(), bad});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(value_of(r.out, "source"), "file");
    const std::string salt = read_file(dir / "salt");
    // The bad value is ignored as a whole, so the hash must match the salt that was made in the
    // folder.
    EXPECT_EQ(value_of(r.out, "hash"), hash_keyed(*writer::parse_salt(salt), "Some Plugin"));
    std::string log_file;
    // The log's name isn't known in advance, so it is found by its extension; the salt file and
    // the links have none.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() == ".log") log_file = e.path();
    }
    const auto salt_line = with_msg(split_lines(read_file(log_file)), "log.salt");
    ASSERT_EQ(salt_line.size(), 1u);
    EXPECT_TRUE(has(salt_line[0], "\"level\":\"warn\""));
    EXPECT_TRUE(has(salt_line[0],
                    "\"fields\":{\"source\":\"file\",\"reason\":\"QOR_LOG_SALT is not 32 hex digits (ignored)\"}}"));
  }
}

TEST(Session, ANameHashedBeforeInstallationKeepsTheProcessSalt) {
  TempDir dir;
  const HelperRun r = run_helper({"hash-early", dir.path(), "00112233445566778899aabbccddeeff"});
  ASSERT_EQ(r.status, 0);
  // The environment offers a valid salt here, but a name was already hashed with another one.
  // Changing now would give the same name two hashes in one process.
  EXPECT_EQ(value_of(r.out, "source"), "process");
  EXPECT_EQ(value_of(r.out, "hash"), value_of(r.out, "early"));
  std::string log_file;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".log") log_file = e.path();
  }
  const auto salt_line = with_msg(split_lines(read_file(log_file)), "log.salt");
  ASSERT_EQ(salt_line.size(), 1u);
  EXPECT_TRUE(has(salt_line[0], "\"fields\":{\"source\":\"process\",\"reason\":\"a name was hashed before install: "
                                "the process salt stays\"}}"));
}

TEST(Session, TheCrashLogNamesTheSessionFileAndItsLastLine) {
  TempDir dir;
  // the sanitizers leave the fatal signal to the crash log's handler
  const std::string keep = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
  const HelperRun r =
      run_helper({"crash", dir.path()}, {"ASAN_OPTIONS=" + keep, "TSAN_OPTIONS=" + keep, "UBSAN_OPTIONS=" + keep});
  // SIGSEGV is 11, so this is 139. The helper really died of the signal, which means that the
  // crash handler passed it on after writing its line.
  EXPECT_EQ(r.status, 128 + SIGSEGV) << r.err;
  const std::string file = value_of(r.out, "file");
  const auto ls = split_lines(read_file(file));
  // Session start, salt and the record before the crash. There is no session.end, since the
  // process never reached its shutdown.
  ASSERT_EQ(ls.size(), 3u);
  ASSERT_TRUE(has(ls[2], "\"seq\":3,") && has(ls[2], "\"msg\":\"before.crash\""));
  std::string crash_line;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    // The crash log is recognised by its content, so the test doesn't depend on its file name.
    const std::string text = read_file(e.path());
    if (has(text, "fatal signal 11")) crash_line = text;
  }
  // The crash line ends with the session file's name and the number of its last record, 3 here,
  // which ties the two files together.
  EXPECT_TRUE(crash_line.ends_with(" diag " + file.substr(dir.path().size() + 1) + " seq 3\n")) << crash_line;
}

TEST(Session, BoundedFlushesAndShutdownDoNotWaitForAStuckDrainer) {
  TempDir dir;
  const HelperRun r = run_helper({"stuck", dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  // The flushes have time limits, so each must return although the drainer can't serve it.
  EXPECT_EQ(value_of(r.out, "rt-flush"), "returned");
  EXPECT_EQ(value_of(r.out, "own-flush"), "returned");
  // shutdown gave up while the drainer was still blocked
  EXPECT_EQ(value_of(r.out, "shutdown"), "returned finished=0");
  EXPECT_EQ(value_of(r.out, "second-shutdown"), "returned");
  // run_helper returned after the helper's exit, so nothing is written to this file any more.
  const auto ls = split_lines(read_file(value_of(r.out, "file")));
  ASSERT_FALSE(ls.empty());
  EXPECT_TRUE(has(ls.back(), "\"msg\":\"session.end\""));  // it did finish in the end
}

}  // namespace
