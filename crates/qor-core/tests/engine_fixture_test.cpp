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
/// A test program that aborts with its engine (started with `env`) serving
/// and the plugin host up, as a failing test that indexes past an answer
/// ends by a signal; the pids of its engine and its plugin host.
std::optional<std::pair<pid_t, pid_t>> crash_with_engine_up(const TempDir& d,
                                                            std::vector<std::pair<std::string, std::string>> env) {
  const fs::path pids = d.path / "pids";
  const pid_t crashing = ::fork();
  if (crashing < 0) return std::nullopt;
  if (crashing == 0) {
    // The crashing program: its folders go under the test's, which removes them.
    ::setenv("TMPDIR", d.path.c_str(), 1);
    HostedCore core;
    if (core.start(QOR_HOST_CHILD_BIN, std::move(env)) == 0) ::_exit(2);
    const auto child = child_up(core.engine(), {});
    if (!child) ::_exit(3);
    std::ofstream(pids) << core.engine().pid() << " " << *child << "\n";
    std::abort();
  }
  int status = 0;
  if (::waitpid(crashing, &status, 0) != crashing) return std::nullopt;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
      << "the program did not get to its crash: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  pid_t engine = 0, child = 0;
  std::ifstream(pids) >> engine >> child;
  if (engine <= 0 || child <= 0) return std::nullopt;
  return std::pair{engine, child};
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
    const auto pids = crash_with_engine_up(d, k.env);
    ASSERT_TRUE(pids) << "the program never had its engine and plugin host up";
    const std::pair<pid_t, const char*> started[] = {{pids->first, "qor-core"}, {pids->second, "qor-host-child"}};
    if (k.left) std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& [pid, name] : started) {
      if (k.left) EXPECT_EQ(running(pid), name) << "the check would not see it left behind";
      else
        EXPECT_TRUE(eventually([&, pid = pid, name = name] { return running(pid) != name; }, std::chrono::seconds(30)))
            << name << " (pid " << pid << ") outlived the program that started it";
    }
    // Whatever stays is this test's to end; a zombie it inherited is reaped.
    for (const auto& [pid, name] : started) {
      if (running(pid) == name) ::kill(pid, SIGKILL);
      (void)eventually([&, pid = pid, name = name] { return running(pid) != name; });
      (void)::waitpid(pid, nullptr, WNOHANG);
    }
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
