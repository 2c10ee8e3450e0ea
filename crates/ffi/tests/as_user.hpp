#pragma once
// Runs a test's helper program as an ordinary user (uid and gid 65534, no
// supplementary groups): the suites run as root, where every user check
// passes and every priority is allowed. Already an ordinary user, the program
// runs as it is; as root it goes through setpriv. Shared by the suites of
// several components.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace as_user {

inline constexpr unsigned kUid = 65534;
inline constexpr const char* kSetpriv = "/usr/bin/setpriv";

/// The words put before a program to run it as the ordinary user.
inline std::vector<std::string> prefix() {
  if (::geteuid() != 0) return {};
  return {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

struct Ran {
  int status = -1;  ///< exit status, 128 + signal, or -1 when it could not start
  std::string out, err;
};

/// Runs `argv` as it is, with exactly `env`, to its end.
inline Ran run_direct(std::vector<std::string> argv, const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
  std::vector<std::string> words;
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> av, ev;
  for (auto& w : words) av.push_back(w.data());
  av.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) ev.push_back(e.data());
  ev.push_back(nullptr);
  int out[2], err[2];
  Ran r;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && ::poll(p, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || p[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(p[i].fd);
        p[i].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  if (pid > 0 && ::waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

/// Runs `argv` as the ordinary user (after `prefix()`), with exactly `env`, to its end.
inline Ran run(std::vector<std::string> argv, const std::vector<std::string>& env = {"PATH=/usr/bin:/bin"}) {
  auto words = prefix();
  words.insert(words.end(), argv.begin(), argv.end());
  return run_direct(std::move(words), env);
}

/// Why `program` cannot run as the ordinary user here, or nothing when it can.
inline std::optional<std::string> unavailable(const std::string& program) {
  if (::geteuid() != 0) return std::nullopt;
  if (::access(kSetpriv, X_OK) != 0) return std::string("setpriv is not installed, so root cannot run a program as uid 65534");
  const auto probe = run({"/usr/bin/test", "-x", program});
  if (probe.status != 0)
    return "uid 65534 cannot run " + program + " here (setpriv said: " + probe.err + ", status " +
           std::to_string(probe.status) + ")";
  return std::nullopt;
}

/// Hands a path (a temporary folder the program works in) to the ordinary user.
inline void give(const std::filesystem::path& p) {
  if (::geteuid() == 0) (void)!::chown(p.c_str(), kUid, kUid);
}

}  // namespace as_user
