#pragma once
// Signals that reach only the process a test means. A process id comes round
// within minutes while a suite runs in parallel, so an id the test printed,
// read or reaped earlier may name another program by now: a signal goes
// through a pidfd, which names one process for its whole life, and a process
// another one started is signalled only while it is still that one's child.
// Shared by the suites of several components.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

namespace own_process {

/// One pidfd, closed at the end; -1 when none could be taken.
class Pidfd {
 public:
  Pidfd() = default;
  explicit Pidfd(pid_t pid) : fd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
  Pidfd(const Pidfd&) = delete;
  Pidfd& operator=(const Pidfd&) = delete;
  Pidfd(Pidfd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Pidfd& operator=(Pidfd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Pidfd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  /// Sends `sig` (0: only asks whether the process is still there, a zombie
  /// counts); whether it was sent. Never reaches any other process.
  bool send(int sig) const { return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }
  /// A copy of the process's descriptor `target` (close it), or -1; never
  /// another process's.
  int take_fd(int target) const { return fd_ >= 0 ? static_cast<int>(::syscall(SYS_pidfd_getfd, fd_, target, 0)) : -1; }

 private:
  int fd_ = -1;
};

/// The parent id in /proc/<pid>/stat, or nullopt when there is no such process.
inline std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses itself.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) return std::nullopt;
  return static_cast<pid_t>(ppid);
}

/// A pidfd of `pid` while it is a child of `parent`, else an invalid one. The
/// pidfd is taken first and the parent read after it; the process being still
/// there after the read shows the read was of the process the pidfd names.
inline Pidfd child_of(pid_t parent, pid_t pid) {
  Pidfd fd(pid);
  if (!fd.valid()) return fd;
  const auto ppid = parent_of(pid);
  if (!ppid || *ppid != parent || !fd.send(0)) fd.reset();
  return fd;
}

/// Sends `sig` to `pid` only while it is a child of `parent` (which the
/// caller knows is still the one it means); whether it was sent.
inline bool signal_child_of(pid_t parent, pid_t pid, int sig) { return child_of(parent, pid).send(sig); }

}  // namespace own_process
