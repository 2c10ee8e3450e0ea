#pragma once
// Starts the real qor-core binary and watches its standard output and error.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../ffi/tests/own_process.hpp"
#include "../../ffi/tests/temp_folder.hpp"

namespace engine_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// A build that honours the lab hooks: the engine reads its QOR_LAB_*
/// variables only when built with -DQOR_LAB_HOOKS=ON, and ignores them else.
#if defined(QOR_LAB_HOOKS) && QOR_LAB_HOOKS
inline constexpr bool kLabHooks = true;
#else
inline constexpr bool kLabHooks = false;
#endif

/// Where lab hooks are asked for and engines given them: the running test
/// (its start tells a repeat apart), else the suite whose set-up or
/// tear-down runs (an engine started there serves the suite's tests), else
/// the test program itself.
inline std::string hook_scope() {
  const auto* u = ::testing::UnitTest::GetInstance();
  if (const auto* t = u->current_test_info())
    return std::string(t->test_suite_name()) + "." + t->name() + "@" + std::to_string(t->result()->start_timestamp());
  if (const auto* s = u->current_test_suite()) return std::string(s->name()) + " (its set-up)";
  return "the test program";
}

/// The scope (hook_scope) that last asked for a hook, and the hooks it asked.
struct AskedHooks {
  std::string scope;
  std::vector<std::string> hooks;
};
inline AskedHooks& asked_hooks() {
  static AskedHooks a;
  return a;
}
/// The hooks the current scope asked for (none yet when it is a new one).
inline std::vector<std::string>& hooks_asked_here() {
  auto& a = asked_hooks();
  if (auto now = hook_scope(); now != a.scope) {
    a.scope = std::move(now);
    a.hooks.clear();
  }
  return a.hooks;
}

/// Whether the build has the lab hook `hook` (one variable, or several named
/// in one text: "QOR_LAB_A and QOR_LAB_B"); without it the running test is
/// marked skipped, with the hook's name. Called from a fixture's
/// constructor, that is enough (gtest then runs neither SetUp nor the
/// body); elsewhere the caller returns (QOR_NEEDS_LAB_HOOK). Each variable
/// named counts as asked for by the running test (or suite set-up) only.
inline bool lab_hook(std::string_view hook) {
  auto& asked = hooks_asked_here();
  for (std::size_t at = hook.find("QOR_LAB_"); at != std::string_view::npos; at = hook.find("QOR_LAB_", at)) {
    std::size_t end = at;
    while (end < hook.size() && (std::isupper(static_cast<unsigned char>(hook[end])) ||
                                 std::isdigit(static_cast<unsigned char>(hook[end])) || hook[end] == '_'))
      ++end;
    asked.emplace_back(hook.substr(at, end - at));
    at = end;
  }
  if (kLabHooks) return true;
  [hook] { GTEST_SKIP() << "a build without lab hooks has no " << hook; }();
  return false;
}

/// `env`, once the running test asked for `hook` (lab_hook): for a fixture
/// whose base class starts the engine before the fixture's own body runs.
inline std::vector<std::pair<std::string, std::string>> hooked(std::string_view hook,
                                                               std::vector<std::pair<std::string, std::string>> env) {
  lab_hook(hook);
  return env;
}

/// The lab variables a test may give an engine without asking for the hook:
/// without them the test checks the same, only slower or on what the
/// machine has (a respawn after the host's own 2 s, the system's plug-in
/// folders where ZaM's are, the scan's own step and budget).
inline bool hook_optional(std::string_view name) {
  for (const std::string_view o :
       {"QOR_LAB_HOST_RESTART_MS", "QOR_LAB_SCAN_ROOT", "QOR_LAB_SCAN_STEP_MS", "QOR_LAB_SCAN_BUDGET_MS"})
    if (name == o) return true;
  return false;
}

/// The hook a lab variable belongs to: the writer's hold takes its release
/// and its taps beside the operation it holds.
inline std::string_view hook_of(std::string_view name) {
  if (name == "QOR_LAB_WRITER_HOLD_FIFO" || name == "QOR_LAB_WRITER_HOLD_TAPS") return "QOR_LAB_WRITER_HOLD_OP";
  return name;
}

/// In a build with lab hooks, an engine given a lab variable it needs that
/// the test (or the suite set-up) starting it did not ask for fails that
/// test there and then, wherever the engine lives on: in a build without
/// lab hooks the test would run without the hook instead of skipping, or
/// skip under another hook's name.
inline void expect_hooks_asked(const std::vector<std::string>& given) {
  if (!kLabHooks || given.empty()) return;
  const auto& asked = hooks_asked_here();
  std::string names;
  for (const auto& g : given)
    if (std::find(asked.begin(), asked.end(), hook_of(g)) == asked.end()) names += (names.empty() ? "" : ", ") + g;
  if (names.empty()) return;
  const auto& scope = asked_hooks().scope;
  ADD_FAILURE() << "the engine was given " << names << " without " << scope.substr(0, scope.find('@'))
                << " asking for that hook (QOR_NEEDS_LAB_HOOK or lab_hook): a build without lab hooks would run it "
                   "without it instead of skipping";
}

/// A private temporary folder (canonical) under TMPDIR (else /tmp), removed
/// at the end.
struct TempDir {
  fs::path path;
  TempDir() : path(temp_folder::make("qor-core-e2e-")) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

/// A port that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

struct Options {
  /// The whole environment, but that QOR_EXIT_WITH_PARENT is "1" unless it
  /// names its own value (or `orphan` is set): an engine whose test program
  /// ended, however, stops with it, and takes its plugin host along.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<rlim_t> nofile;                          ///< soft and hard open-file limit
  /// Start through an intermediate parent that exits at once (the test process
  /// becomes the subreaper and can still wait for the engine).
  bool orphan = false;
  /// Words before the program (setpriv, to start it as another user).
  std::vector<std::string> prefix;
  /// The largest file the engine may write, in bytes (a write past it fails
  /// with EFBIG instead of ending the process).
  std::optional<rlim_t> fsize;
};

/// One running engine.
class Engine {
 public:
  Engine(const std::vector<std::string>& args, Options opt) {
    int out[2], err[2];
    ::pipe2(out, O_CLOEXEC);
    ::pipe2(err, O_CLOEXEC);
    std::vector<std::string> argv_s = opt.prefix;
    argv_s.emplace_back(QOR_CORE_BIN);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s, given_hooks;
    for (auto& [k, v] : opt.env) {
      env_s.push_back(k + "=" + v);
      if (k.starts_with("QOR_LAB_") && !hook_optional(k)) given_hooks.push_back(k);
    }
    expect_hooks_asked(given_hooks);
    const auto given = [&](std::string_view name) {
      return std::any_of(opt.env.begin(), opt.env.end(), [&](const auto& kv) { return kv.first == name; });
    };
    if (!opt.orphan && !given("QOR_EXIT_WITH_PARENT")) env_s.emplace_back("QOR_EXIT_WITH_PARENT=1");
    // An import and a take keep at least 1 GiB free and the log stops below
    // 2 GiB; a small test disk must not refuse the tests' imports and takes
    // nor silence the logs they read, so the volume reads as roomy unless
    // the test sets its own figure; a render keeps 256 MiB free beside its
    // file, which a small disk shared by tests at once may lack too. A
    // render's plugin chains are admitted against free memory, which a
    // machine busy with other work may lack.
    for (const char* name : {"QOR_LAB_IMPORT_FREE_BYTES", "QOR_LAB_RECORD_FREE_BYTES", "QOR_LAB_LOG_FREE_BYTES",
                             "QOR_LAB_RENDER_FREE_BYTES", "QOR_LAB_RENDER_SET_FREE_BYTES"}) {
      if (!given(name)) env_s.push_back(std::string(name) + "=1000000000000000");
    }
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_s) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (opt.orphan) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    int pidpipe[2], release[2];
    ::pipe2(pidpipe, O_CLOEXEC);
    ::pipe2(release, O_CLOEXEC);
    const pid_t first = ::fork();
    if (first == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (opt.nofile) {
        rlimit rl{*opt.nofile, *opt.nofile};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (opt.fsize) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{*opt.fsize, *opt.fsize};
        ::setrlimit(RLIMIT_FSIZE, &rl);
      }
      if (opt.orphan) {
        const pid_t engine = ::fork();
        if (engine == 0) {
          ::execve(argv[0], argv.data(), envp.data());
          ::_exit(127);
        }
        (void)!::write(pidpipe[1], &engine, sizeof engine);
        // Stay until the test has seen the engine serve, however slow the build;
        // the read ends when the test closes its end.
        ::close(release[1]);
        char c;
        (void)!::read(release[0], &c, 1);
        ::_exit(0);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(pidpipe[1]);
    ::close(release[0]);
    if (opt.orphan) {
      // The intermediate parent, which never waits for the engine, is still
      // there: the id is the engine's (or its zombie's) while the pidfd is taken.
      (void)!::read(pidpipe[0], &pid_, sizeof pid_);
    } else {
      pid_ = first;
    }
    pidfd_ = own_process::Pidfd(pid_);
    ::close(pidpipe[0]);
    out_thread_ = std::thread([this, fd = out[0]] { drain(fd, out_lines_); });
    err_thread_ = std::thread([this, fd = err[0]] { drain(fd, err_lines_); });
    if (opt.orphan) {
      // The intermediate parent ends only once the engine has printed its last start-up line.
      (void)wait_out([](const std::string& s) { return s.starts_with("qor-core: open files: "); });
      int st = 0;
      ::close(release[1]);
      ::waitpid(first, &st, 0);
    } else {
      ::close(release[1]);
    }
  }
  ~Engine() {
    if (!status_) {
      signal(SIGKILL);
      wait();
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
  }
  pid_t pid() const { return pid_; }
  /// Sends `sig` to this engine through its pidfd, and never once it was
  /// reaped; whether it was sent.
  bool signal(int sig) { return !status_ && pidfd_.send(sig); }
  /// Whether the engine was reaped (by wait()).
  bool reaped() const { return status_.has_value(); }
  /// Sends `sig` to the engine's child `child` (its plugin host, as the
  /// engine printed it) only while that id is still a child of this engine:
  /// one the engine restarted on its own is another id, and the old one may
  /// name any program by now. Whether it was sent.
  bool signal_child(pid_t child, int sig) { return !status_ && own_process::signal_child_of(pid_, child, sig); }
  /// A pidfd of `child` while it is this engine's child, else an invalid one.
  own_process::Pidfd child_pidfd(pid_t child) {
    return status_ ? own_process::Pidfd() : own_process::child_of(pid_, child);
  }
  /// The exit status (or 128+signal); waits at most `limit`.
  int wait(std::chrono::milliseconds limit = 20s) {
    if (status_) return *status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        pidfd_.send(SIGKILL);
        continue;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (out_thread_.joinable()) out_thread_.join();
    if (err_thread_.joinable()) err_thread_.join();
    return *status_;
  }
  /// Waits until a standard-output line satisfies `pred`; the line.
  std::optional<std::string> wait_out(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds limit = 20s) {
    return wait_in(out_lines_, pred, limit);
  }
  std::optional<std::string> wait_err(const std::function<bool(const std::string&)>& pred,
                                      std::chrono::milliseconds limit = 20s) {
    return wait_in(err_lines_, pred, limit);
  }
  std::vector<std::string> out_lines() {
    std::lock_guard l(mu_);
    return out_lines_;
  }
  std::vector<std::string> err_lines() {
    std::lock_guard l(mu_);
    return err_lines_;
  }
  /// The port from "qor-core: listening on 127.0.0.1:<port> (...)".
  std::optional<std::uint16_t> listening_port() {
    auto l = wait_out([](const std::string& s) { return s.starts_with("qor-core: listening on 127.0.0.1:"); });
    if (!l) return std::nullopt;
    return static_cast<std::uint16_t>(std::stoi(l->substr(std::strlen("qor-core: listening on 127.0.0.1:"))));
  }

 private:
  void drain(int fd, std::vector<std::string>& lines) {
    std::string buf;
    char tmp[4096];
    for (;;) {
      auto n = ::read(fd, tmp, sizeof tmp);
      if (n <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard l(mu_);
        lines.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard l(mu_);
    if (!buf.empty()) lines.push_back(buf);
    closed_++;
    cv_.notify_all();
    ::close(fd);
  }
  std::optional<std::string> wait_in(std::vector<std::string>& lines, const std::function<bool(const std::string&)>& pred,
                                     std::chrono::milliseconds limit) {
    std::unique_lock l(mu_);
    std::size_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (; seen < lines.size(); ++seen)
        if (pred(lines[seen])) return lines[seen];
      if (closed_ == 2) return std::nullopt;
      if (cv_.wait_until(l, until) == std::cv_status::timeout) return std::nullopt;
    }
  }
  pid_t pid_ = -1;
  own_process::Pidfd pidfd_;
  /// The lab variables the test gave this engine that need their hook.
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_lines_, err_lines_;
  int closed_ = 0;
  std::thread out_thread_, err_thread_;
};

/// The last line the engine prints on its way up.
inline bool serving_line(const std::string& s) { return s.starts_with("qor-core: open files: "); }

/// How long an engine may take to come up: a sanitizer build on a loaded
/// two-core machine starts in seconds, not milliseconds.
inline constexpr std::chrono::seconds kStartLimit{60};

/// Starts an engine that serves on a port that was free a moment ago; `args`
/// makes its command line for that port. A test running in parallel may take
/// the port between the pick and the engine's bind: the engine then ends
/// refusing it, and it is started again on another. The port, or 0 when the
/// engine did not come up.
inline std::uint16_t start_serving(std::optional<Engine>& engine,
                                   const std::function<std::vector<std::string>(std::uint16_t)>& args,
                                   const Options& opt) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const auto port = free_port();
    engine.emplace(args(port), opt);
    if (engine->wait_out(serving_line, kStartLimit)) return port;
    // Both streams are closed once the engine has ended, so its refusal is in.
    const bool taken = engine->wait_err([](const std::string& s) {
      return s.starts_with("qor-core: cannot serve: port in use: ");
    }, 0ms).has_value();
    if (!taken) return 0;
  }
  return 0;
}

/// Starts an engine on a machine of its own under `root`: the folders
/// "home" (HOME), "t" (TMPDIR), "crash" and "logs" are made there, and the
/// environment is PATH, HOME and TMPDIR, then `opt.env`. Its arguments are the
/// port, `device` (the output device's), the crash log and log folders, then
/// `more`. Started as start_serving starts one: the port, or 0.
inline std::uint16_t start_on_own_machine(std::optional<Engine>& engine, const fs::path& root,
                                          const std::vector<std::string>& device, const std::vector<std::string>& more,
                                          Options opt = {}) {
  for (auto d : {"home", "crash", "logs", "t"}) fs::create_directories(root / d);
  opt.env.insert(opt.env.begin(),
                 {{"PATH", "/usr/bin:/bin"}, {"HOME", (root / "home").string()}, {"TMPDIR", (root / "t").string()}});
  return start_serving(
      engine,
      [&](std::uint16_t port) {
        std::vector<std::string> args{"--port", std::to_string(port)};
        args.insert(args.end(), device.begin(), device.end());
        for (std::string a : {std::string("--crash-log"), (root / "crash").string(), std::string("--log-dir"),
                              (root / "logs").string()})
          args.push_back(std::move(a));
        args.insert(args.end(), more.begin(), more.end());
        return args;
      },
      opt);
}

/// Runs the engine to its end; (status, stdout lines, stderr lines).
struct Ran {
  int status;
  std::vector<std::string> out, err;
};
inline Ran run_to_end(const std::vector<std::string>& args, Options opt) {
  Engine e(args, std::move(opt));
  const int st = e.wait();
  return Ran{st, e.out_lines(), e.err_lines()};
}

}  // namespace engine_test

/// Skips the running test in a build whose engine ignores the lab hook
/// `hook` it needs, naming the hook: in the test's body or its fixture's SetUp.
#define QOR_NEEDS_LAB_HOOK(hook)                \
  do {                                          \
    if (!::engine_test::lab_hook(hook)) return; \
  } while (false)
