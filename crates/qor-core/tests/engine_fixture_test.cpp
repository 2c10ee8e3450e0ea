// The engine fixture itself: a test program that crashes while its engine
// and plugin host run leaves neither behind, and the fixture's folders go
// under TMPDIR.
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>

#include "control_fixture.hpp"

namespace engine_fixture_test {

using namespace control_fixture;

/// The program name of process `pid` while it runs; empty once it has ended
/// (gone, or a zombie nobody reaped yet).
std::string running(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return "";
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
    return "";
  return stat.substr(open + 1, close - open - 1);
}

#if defined(QOR_HOST_CHILD_BIN)
// A test program that aborts with its engine serving and the plugin host up
// (as a failing test that indexes past an answer ends by a signal): the
// engine sees its parent go and stops, and its child goes with it.
TEST(EngineFixture, AProgramThatCrashesWithItsEngineUpLeavesNoEngineAndNoPluginHost) {
  TempDir d;
  const fs::path pids = d.path / "pids";
  const pid_t crashing = ::fork();
  ASSERT_GE(crashing, 0);
  if (crashing == 0) {
    // The crashing program: its folders go under this test's, which removes them.
    ::setenv("TMPDIR", d.path.c_str(), 1);
    {
      HostedCore core;
      if (core.start() == 0) ::_exit(2);
      const auto child = child_up(core.engine(), {});
      if (!child) ::_exit(3);
      std::ofstream(pids) << core.engine().pid() << " " << *child << "\n";
      std::abort();
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(crashing, &status, 0), crashing);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
      << "the program did not get to its crash: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  pid_t engine = 0, child = 0;
  std::ifstream(pids) >> engine >> child;
  ASSERT_GT(engine, 0);
  ASSERT_GT(child, 0);
  for (const auto& [pid, name] : {std::pair{engine, "qor-core"}, std::pair{child, "qor-host-child"}}) {
    EXPECT_TRUE(eventually([&] { return running(pid) != name; }, std::chrono::seconds(30)))
        << name << " (pid " << pid << ") outlived the program that started it";
    // Whatever stays is this test's to end; a zombie it inherited is reaped.
    if (running(pid) == name) ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, WNOHANG);
  }
}
#endif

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

}  // namespace engine_fixture_test
