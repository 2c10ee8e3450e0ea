// The engine fixture itself: a test program that crashes while its engine
// and plugin host run leaves neither behind, and the fixture's folders go
// under TMPDIR.
#include <linux/sched.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "control_fixture.hpp"

namespace engine_fixture_test {

using namespace control_fixture;

#if defined(QOR_HOST_CHILD_BIN)
/// Whether the process a pidfd names still runs (a zombie has ended).
bool running(const own_process::Pidfd& p) {
  pollfd q{p.fd(), POLLIN, 0};
  return p.valid() && ::poll(&q, 1, 0) == 0;
}

/// The engine and plugin host a crashed test program left, held by pidfds
/// taken while the program still ran: the ids alone may name any process
/// by the time they are looked at.
struct Left {
  own_process::Pidfd engine, child;
};

/// A test program that aborts with its engine (started with `env`) serving
/// and the plugin host up, as a failing test that indexes past an answer
/// ends by a signal; its engine and its plugin host.
std::optional<Left> crash_with_engine_up(const TempDir& d, std::vector<std::pair<std::string, std::string>> env) {
  int pids[2], go[2];
  if (::pipe2(pids, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t crashing = ::fork();
  if (crashing < 0) return std::nullopt;
  if (crashing == 0) {
    ::close(pids[0]);
    ::close(go[1]);
    // The crashing program: its folders go under the test's, which removes them.
    ::setenv("TMPDIR", d.path.c_str(), 1);
    HostedCore core;
    if (core.start(QOR_HOST_CHILD_BIN, std::move(env)) == 0) ::_exit(2);
    const auto child = child_up(core.engine(), {});
    if (!child) ::_exit(3);
    const pid_t up[2] = {core.engine().pid(), *child};
    (void)!::write(pids[1], up, sizeof up);
    // Until the test holds both, so that neither id is looked up after the crash.
    char c;
    (void)!::read(go[0], &c, 1);
    std::abort();
  }
  ::close(pids[1]);
  ::close(go[0]);
  pid_t up[2] = {0, 0};
  const bool read_up = ::read(pids[0], up, sizeof up) == static_cast<ssize_t>(sizeof up);
  ::close(pids[0]);
  Left left;
  if (read_up) {
    // The program runs (unreaped), so its child is the engine it started; the
    // engine runs while its pidfd says so, so its child is the host.
    left.engine = own_process::child_of(crashing, up[0]);
    if (left.engine.valid()) left.child = own_process::child_of(up[0], up[1]);
  }
  ::close(go[1]);
  int status = 0;
  if (::waitpid(crashing, &status, 0) != crashing) return std::nullopt;
  if (!read_up) return std::nullopt;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
      << "the program did not get to its crash: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  if (!left.engine.valid() || !left.child.valid()) return std::nullopt;
  return left;
}

// The fixture starts every engine to stop with its parent: a crashed test
// program leaves neither the engine nor its plugin host. An engine told not
// to (as every engine was before) outlives it with its child, which is what
// the check finds.
TEST(EngineFixture, AProgramThatCrashesWithItsEngineUpLeavesNoEngineAndNoPluginHost) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    bool left;
  } cases[] = {
      {"the fixture's start", {}, false},
      {"told not to stop with its parent", {{"QOR_EXIT_WITH_PARENT", "0"}}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir d;
    auto left = crash_with_engine_up(d, k.env);
    ASSERT_TRUE(left) << "the program never had its engine and plugin host up";
    const std::pair<const own_process::Pidfd*, const char*> started[] = {{&left->engine, "qor-core"},
                                                                         {&left->child, "qor-host-child"}};
    if (k.left) std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& [p, name] : started) {
      if (k.left) EXPECT_TRUE(running(*p)) << "the check would not see " << name << " left behind";
      else
        EXPECT_TRUE(eventually([&, p = p] { return !running(*p); }, std::chrono::seconds(30)))
            << name << " outlived the program that started it";
    }
    // Whatever stays is this test's to end; a zombie it inherited is reaped.
    for (const auto& [p, name] : started) {
      if (running(*p)) (void)p->send(SIGKILL);
      (void)eventually([&, p = p] { return !running(*p); });
      siginfo_t info{};
      (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(p->fd()), &info, WEXITED | WNOHANG);
    }
  }
}
#endif

/// A child of this program that waits to be killed, made with the id `id`
/// where the machine lets this program choose it; its pidfd and id, or an
/// invalid pidfd.
std::pair<own_process::Pidfd, pid_t> sleeper_with_id(pid_t id) {
  int pidfd = -1;
  clone_args args{};
  args.flags = CLONE_PIDFD;
  args.pidfd = reinterpret_cast<std::uintptr_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uintptr_t>(&id);
  args.set_tid_size = 1;
  const long r = ::syscall(SYS_clone3, &args, sizeof args);
  if (r == 0) {
    for (;;) ::pause();
  }
  own_process::Pidfd p;
  if (r < 0) return {std::move(p), -1};
  p = own_process::Pidfd(static_cast<pid_t>(r));
  ::close(pidfd);
  return {std::move(p), static_cast<pid_t>(r)};
}

// Once the fixture reaped its engine the engine's id is free for any
// process: the fixture signals it no more, and never a process that took the
// id since, nor one that is not the engine's child. Where the machine lets
// the test give the freed id to a process of its own, that process lives on.
TEST(EngineFixture, AReapedEngineIsNeverSignalled) {
  Core core;
  ASSERT_TRUE(core.started);
  const pid_t id = core.engine().pid();
  EXPECT_TRUE(core.engine().signal(0));
  EXPECT_FALSE(core.engine().signal_child(::getpid(), 0)) << "the test program is no child of the engine";
  EXPECT_EQ(core.stop(), 0);
  ASSERT_TRUE(core.engine().reaped());
  EXPECT_FALSE(core.engine().signal(SIGTERM));

  auto [other, got] = sleeper_with_id(id);
  if (!other.valid()) {
    std::cout << "[ INFO ] the freed id could not be given again here (" << std::strerror(errno)
              << "); only the answers were judged\n";
    return;
  }
  EXPECT_EQ(got, id);
  EXPECT_FALSE(core.engine().signal(SIGKILL));
  EXPECT_FALSE(core.engine().signal_child(got, SIGKILL)) << "a reaped engine has no children";
  EXPECT_FALSE(own_process::signal_child_of(id, got, SIGKILL)) << "the sleeper is the test's child";
  EXPECT_TRUE(own_process::signal_child_of(::getpid(), got, 0));
  int st = 0;
  EXPECT_EQ(::waitpid(got, &st, WNOHANG), 0) << "the process that took the id was signalled";
  ASSERT_TRUE(other.send(SIGKILL));
  ASSERT_EQ(::waitpid(got, &st, 0), got);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

// The fixture's folders go under TMPDIR when it is set, and are removed at the end.
TEST(EngineFixture, MakesItsFoldersUnderTmpdir) {
  TempDir root;
  const char* was = std::getenv("TMPDIR");
  const std::optional<std::string> before = was ? std::optional<std::string>(was) : std::nullopt;
  ::setenv("TMPDIR", root.path.c_str(), 1);
  std::optional<TempDir> made;
  made.emplace();
  if (before) ::setenv("TMPDIR", before->c_str(), 1);
  else ::unsetenv("TMPDIR");
  EXPECT_EQ(made->path.parent_path(), root.path);
  EXPECT_TRUE(made->path.filename().string().starts_with("qor-core-e2e-")) << made->path;
  EXPECT_TRUE(fs::is_directory(made->path));
  const fs::path where = made->path;
  made.reset();
  EXPECT_FALSE(fs::exists(where));
}

// An add whose import outlasts the 4 s wait is refused IMPORT_TIMEOUT,
// retryable; the fixture's call asks again, as a front-end would, and the
// retry is answered the clip. The copy step's lab delay makes every first
// answer a refusal, whatever the machine's load.
TEST(EngineFixture, AnAddWhoseImportOutlastsTheWaitIsAnsweredByItsRetry) {
  QOR_NEEDS_LAB_HOOK("QOR_LAB_IMPORT_DELAY_MS");
  Core core({}, {{"QOR_LAB_IMPORT_DELAY_MS", "5000"}});
  ASSERT_TRUE(core.started);
  Client c(core.port());
  const fs::path pkg = core.dir.path / "song.qorproject";
  c.ok("project.new", fmt::format(R"({{"path":{}}})", text_of(Value(pkg.string()))));
  const std::string scene(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
  const std::string track(
      c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"T"}})", scene)).get_string().value_or(""));
  const fs::path wav = core.dir.path / "tone.wav";
  std::ofstream(wav, std::ios::binary) << sine_wav(0.5, 0.5);
  const auto asked = std::chrono::steady_clock::now();
  const Value added = c.ok("audio.addClip", fmt::format(R"({{"trackId":"{}","filePath":{},"position":0}})", track,
                                                        text_of(Value(wav.string()))));
  EXPECT_EQ(at(added, "success"), Value(true)) << text_of(added);
  EXPECT_TRUE(at(added, "clipId").is_string()) << text_of(added);
  // The copy alone takes 5 s: the answer came to a retry.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4));
}

}  // namespace engine_fixture_test
