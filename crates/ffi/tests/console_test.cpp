/*
 * Checks that text sent to standard error arrives complete, cut into the expected writes, and that
 * lines from several threads or processes never mix. Most tests point fd 2 at a socket pair or a
 * file for a short scope, write, and then read back what arrived. The process test instead gives
 * helper programs a shared pipe as their standard output. The two concurrency tests use lines that
 * carry their writer's letter throughout, so check_lines can spot a foreign piece and count the
 * lines of each writer. Fd 2 belongs to the whole process, so these tests must not run side by
 * side in one process.
 */
#include "qor_ffi/console.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os_test_util.hpp"

// POSIX leaves this declaration to the program; posix_spawn below hands the environment on to the
// helpers.
extern char** environ;

namespace {

using qor_ffi::testutil::RedirectFd;

// Every write(2) to fd 2 arrives as one record on a SOCK_SEQPACKET pair, so
// the tests see exactly how a line was cut into writes.
struct WriteRecorder {
  int pair[2] = {-1, -1};
  WriteRecorder() { ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair); }
  ~WriteRecorder() {
    ::close(pair[0]);
    ::close(pair[1]);
  }
  // Takes every queued record without waiting. The sending end must still be open: an empty queue
  // then gives an error and ends the loop, whereas a closed peer would keep returning 0. A record
  // over 8192 bytes would be cut short; the longest one here has 3000.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

TEST(StreamWriters, LineIsCutInto1024BytePiecesUnderOneCall) {
  struct Case {
    std::size_t len;
    bool newline;
    std::vector<std::size_t> writes;
  };
  const Case cases[] = {
      {0, true, {1}},                  // exactly "\n"
      {5, false, {5}},                 // no line end asked for
      {1023, true, {1024}},            // the longest single-write line
      {1024, true, {1024, 1}},         // full buffer flushed when the line end arrives
      {3000, true, {1024, 1024, 953}}, // long messages go out in pieces
  };
  for (const Case& c : cases) {
    WriteRecorder rec;
    std::string msg(c.len, 'x');
    // 1024 is not a multiple of 26, so successive pieces start at different letters and a swapped
    // or repeated piece changes the joined text.
    for (std::size_t i = 0; i < c.len; ++i) msg[i] = static_cast<char>('a' + i % 26);
    {
      // The redirection lasts for this scope only, so fd 2 is back in place before the records are
      // examined.
      RedirectFd r(2, rec.pair[0]);
      qor_ffi::console::err_nl(c.newline, "{}", msg);
    }
    auto writes = rec.drain();
    std::vector<std::size_t> sizes;
    std::string all;
    for (auto& w : writes) {
      sizes.push_back(w.size());
      all += w;
    }
    EXPECT_EQ(sizes, c.writes) << "len " << c.len;
    EXPECT_EQ(all, msg + (c.newline ? "\n" : "")) << "len " << c.len;
  }
}

TEST(StreamWriters, FormatsArgumentsAndUtf8) {
  WriteRecorder rec;
  {
    RedirectFd r(2, rec.pair[0]);
    qor_ffi::console::err("qor-core: {} {} {}", "größe", 42, -1.5);
  }
  auto w = rec.drain();
  ASSERT_EQ(w.size(), 1u);
  // The format string has no line end; err adds it, and text and line end arrive in the same
  // write.
  EXPECT_EQ(w[0], "qor-core: größe 42 -1.5\n");
}

TEST(StreamWriters, ClosedStderrIsHarmless) {
  // Keeps the real stderr for restoring afterwards. Nothing may open a descriptor while 2 is
  // closed, because it would receive that number and then the text.
  int saved = ::dup(2);
  ::close(2);
  qor_ffi::console::err("nobody hears this {}", 1);
  qor_ffi::os::write_stderr_raw("nor this\n");
  ::dup2(saved, 2);
  ::close(saved);
  SUCCEED();
}

// Unlike the line writer, the raw one does not cut at 1024 bytes.
TEST(StreamWriters, RawWriteIsOneWrite) {
  WriteRecorder rec;
  {
    RedirectFd r(2, rec.pair[0]);
    qor_ffi::os::write_stderr_raw(std::string(3000, 'r'));
  }
  auto w = rec.drain();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].size(), 3000u);
}

// Lines must come out whole: "<tag>:<n>:<payload of tag letters>".
void check_lines(const std::string& all, std::map<std::string, int>& per_tag) {
  std::size_t pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    // A failed ASSERT leaves only this function. The caller carries on, and its counts then fall
    // short too.
    ASSERT_NE(nl, std::string::npos) << "unterminated tail";
    std::string line = all.substr(pos, nl - pos);
    pos = nl + 1;
    std::size_t c1 = line.find(':');
    // With no colon at all c1 is npos, c1 + 1 wraps to 0, and this search fails as well, so the
    // check below covers both cases.
    std::size_t c2 = line.find(':', c1 + 1);
    ASSERT_NE(c2, std::string::npos) << "mangled line: " << line.substr(0, 80);
    std::string tag = line.substr(0, c1);
    std::string payload = line.substr(c2 + 1);
    ASSERT_FALSE(payload.empty());
    // A piece of another writer's line shows up as a foreign letter: "A:3:AAB" fails.
    ASSERT_EQ(payload.find_first_not_of(tag[0]), std::string::npos) << "interleaved line of " << tag;
    per_tag[tag]++;
  }
}

TEST(StreamWriters, ConcurrentThreadsNeverInterleave) {
  qor_ffi::testutil::TempDir dir;
  int fd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  constexpr int kThreads = 4, kLines = 150;
  {
    RedirectFd r(2, fd);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        char letter = static_cast<char>('A' + t);
        for (int i = 0; i < kLines; ++i) {
          // Mix long lines (several writes) with short ones.
          std::size_t len = (i % 5 == 0) ? 3000 : 1 + static_cast<std::size_t>(i * 7 % 200);
          // The line for i = 0 has 4 + 3000 + 1 = 3005 bytes and leaves as 1024, 1024 and 957.
          // Another thread could slip in between those writes if the call did not hold them
          // together.
          qor_ffi::console::err("{}:{}:{}", letter, i, std::string(len, letter));
        }
      });
    }
    // The threads must be finished before the redirection ends, or late lines would miss the file.
    for (auto& t : ts) t.join();
  }
  ::close(fd);
  std::map<std::string, int> per_tag;
  check_lines(qor_ffi::testutil::read_file(dir / "err"), per_tag);
  ASSERT_EQ(per_tag.size(), static_cast<std::size_t>(kThreads));
  // Exact counts also catch lines that were lost whole, which the check of each line cannot see.
  for (auto& [tag, n] : per_tag) EXPECT_EQ(n, kLines) << tag;
}

TEST(StreamWriters, ProcessesSharingAPipeNeverInterleave) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  constexpr int kProcs = 4;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcs; ++i) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The pipe ends are close-on-exec, but the copy made by dup2 is not, so a helper keeps just
    // its standard output.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    std::string prog = std::string(QOR_HELPER_DIR) + "/qor_ffi_helper_stream_lines";
    std::string tag(1, static_cast<char>('a' + i));
    char* argv[] = {prog.data(), tag.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    pids.push_back(pid);
  }
  ::close(p[1]);
  std::string all;
  char buf[65536];
  // End of file comes only when no write end is left: the parent's was closed above, the helpers'
  // go when they exit.
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  // Waiting comes after reading, since a helper blocked on a full pipe could not exit.
  for (pid_t pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::map<std::string, int> per_tag;
  check_lines(all, per_tag);
  ASSERT_EQ(per_tag.size(), static_cast<std::size_t>(kProcs));
  for (auto& [tag, n] : per_tag) EXPECT_EQ(n, 2 * 200) << tag;
}

}  // namespace
