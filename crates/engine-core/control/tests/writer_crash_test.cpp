// Crash safety: a child that edits and commits without pause is killed with
// SIGKILL at random moments; after each kill the package opens, holds every
// committed edit, and its document is exactly the state after its last line.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "writer_fixture.hpp"

namespace writer_crash_test {

using namespace wtest;

// As many rounds under the sanitizers as without: the test command runs this
// suite only under ASan+UBSan.
constexpr int kRounds = 30;

double tempo_at(std::uint64_t seq) { return seq == 0 ? 120.0 : 60.0 + static_cast<double>(seq % 180); }

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child start(const fs::path& pkg) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_engine_core_helper_edit_loop";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl(helper.c_str(), helper.c_str(), pkg.c_str(), "7", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  return Child{pid, fds[0]};
}

/// Reads what the child said; gives the last committed seq it reported.
std::uint64_t drain(int fd, std::string& buf, std::uint64_t last, bool* opened = nullptr) {
  char b[4096];
  for (;;) {
    auto n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    buf.append(b, static_cast<std::size_t>(n));
  }
  std::size_t pos;
  while ((pos = buf.find('\n')) != std::string::npos) {
    std::string line = buf.substr(0, pos);
    buf.erase(0, pos + 1);
    if (line.starts_with("o ") && opened) *opened = true;
    if (line.starts_with("c ")) last = std::max<std::uint64_t>(last, std::stoull(line.substr(2)));
  }
  return last;
}

TEST(WriterCrash, EveryCommittedEditSurvivesAKill) {
  Scratch s;
  const fs::path pkg = s.pkg();
  std::mt19937 rng(std::random_device{}());
  std::uint64_t committed = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto child = start(pkg);
    std::string buf;
    const auto wait = std::chrono::microseconds(2000 + rng() % 60000);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Let it run until it has said it opened, then for a random while.
    bool opened_ok = false;
    while (!opened_ok && std::chrono::steady_clock::now() < until) {
      committed = drain(child.out, buf, committed, &opened_ok);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(wait);
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    committed = drain(child.out, buf, committed);
    ::close(child.out);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << status;

    Harness h;
    auto opened = h.open(pkg);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->mode.kind, w::OpenedMode::Kind::ReadWrite) << opened->mode.why;
    EXPECT_GE(opened->committed_seq, committed);
    EXPECT_GE(opened->document.seq, committed);
    EXPECT_EQ(opened->document.project->tempo, tempo_at(opened->document.seq));
    // Where the kill lands is the scheduler's: inside the write of a line it
    // leaves that line's first bytes, which the open cuts and names.
    for (const auto& n : opened->notices) {
      auto kind = n.find("kind")->get_string().value_or("");
      if (kind == "tornTail") {
        EXPECT_EQ(n.find("path")->get_string().value_or(""), "intents.jsonl");
      } else {
        EXPECT_EQ(kind, "repaired");
      }
    }
  }
}

}  // namespace writer_crash_test
