#pragma once
// Child processes, process facts, resource limits, the parent watch and
// thread classes.
//
// A spawned child sees exactly: the engine's standard input and output (or,
// when asked, its standard error as output too), its
// standard error (or, for a group spawn, a given descriptor), the given
// descriptor as 3, the optional bridge port as 4, nothing else open, and only
// the given environment. A process id is signalled only while the child is
// known not to have been reaped.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_ffi/os_error.hpp"

namespace qor_ffi::os {

/// The descriptor number at which a child finds the bridge port it was given.
inline constexpr int kChildPortFd = 4;

/// How a child ended.
struct ChildExit {
  enum class Kind { Exited, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;  ///< exit code 0..255, or the signal number
  static ChildExit exited(int c) { return {Kind::Exited, c}; }
  static ChildExit signaled(int s) { return {Kind::Signaled, s}; }
  bool operator==(const ChildExit&) const = default;
};

/// Decodes a wait status: signalled when its low seven bits are 1..126.
ChildExit decode_wait_status(int status) noexcept;

/// What to start.
struct SpawnRequest {
  std::string program;                                      ///< path, no PATH search
  std::vector<std::string> args;                            ///< after the program name
  std::vector<std::pair<std::string, std::string>> env;     ///< the child's whole environment
  int fd3 = 3;                                              ///< becomes the child's descriptor 3
  std::optional<int> port;                                  ///< becomes descriptor 4 (kChildPortFd)
  /// The child's standard output is its standard error, so what it prints
  /// cannot mix with the lines on the engine's standard output.
  bool stdout_to_stderr = false;
};

/// A spawned child in the engine's process group. Shared between threads:
/// one may wait while another kills; reaping and signalling are exclusive.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  /// An unreaped child is killed (SIGKILL) and reaped; errors are ignored.
  ~Child();

  pid_t pid() const noexcept { return pid_; }
  /// SIGKILL unless reaped; whether a signal was sent.
  bool kill();
  /// Waits until the child exits (nullopt deadline) or until the monotonic
  /// `deadline`; nullopt result: still running. ECHILD once reaped.
  std::expected<std::optional<ChildExit>, Error> wait(
      std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
};

/// The result of `GroupLeader::kill_group`.
struct KillGroup {
  enum class Kind { NotAGroup, Gone, Signalled, Failed };
  Kind kind = Kind::Failed;
  int err = 0;  ///< the errno for Failed
  bool operator==(const KillGroup&) const = default;
};

/// A spawned child leading its own process group (group id = its pid).
/// Owned by one thread at a time.
class GroupLeader {
 public:
  explicit GroupLeader(pid_t pid) noexcept : pid_(pid) {}
  GroupLeader(const GroupLeader&) = delete;
  GroupLeader& operator=(const GroupLeader&) = delete;
  GroupLeader(GroupLeader&& o) noexcept : pid_(std::exchange(o.pid_, 0)), reaped_(std::exchange(o.reaped_, true)) {}
  /// An unreaped leader: SIGKILL to the whole group, then a blocking reap.
  ~GroupLeader();

  pid_t pid() const noexcept { return pid_; }
  /// Signals the group while the leader is unreaped (running or a zombie).
  KillGroup kill_group(int sig);
  /// Waits for the leader and gives its exit; consumes the leader.
  std::expected<ChildExit, Error> reap() &&;

 private:
  pid_t pid_;
  bool reaped_ = false;
};

/// Starts a child in the engine's process group.
std::expected<std::unique_ptr<Child>, Error> spawn_child(const SpawnRequest& req);
/// Starts a child leading a new process group, optionally with `stderr_fd`
/// as its standard error (EINVAL when that equals the descriptor meant for 3, or is 2).
std::expected<GroupLeader, Error> spawn_stdio_only_in_group(const SpawnRequest& req, std::optional<int> stderr_fd);
/// The common routine: the child's pid. Every spawn holds one process-wide lock.
std::expected<pid_t, Error> spawn_impl(const SpawnRequest& req, bool new_group, std::optional<int> stderr_fd);

/// Blocking reap (EINTR retried).
std::expected<ChildExit, Error> wait_child(pid_t pid);
/// Reaps when exited; nullopt while still running.
std::expected<std::optional<ChildExit>, Error> reap_nohang(pid_t pid);
/// waitid(WEXITED | extra): the exit, or nullopt when nothing was reported yet.
std::expected<std::optional<ChildExit>, Error> waitid_exit(pid_t pid, int extra_flags);
/// Blocks until the process has exited; leaves it unreaped.
std::expected<ChildExit, Error> wait_exit_nowait(pid_t pid);

/// Processes whose parent is `pid` (at most 4096).
std::vector<pid_t> child_pids(pid_t pid);
/// Members of process group `pgid` (at most 4096).
std::vector<pid_t> group_pids(pid_t pgid);

/// Facts of one process.
struct ProcInfo {
  std::uint64_t start_us = 0;  ///< start time, microseconds since the epoch (one clock tick resolution)
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  bool zombie = false;
};
std::optional<ProcInfo> proc_info(pid_t pid);
/// Whether `pid` names a live process (EPERM counts as alive); ids <= 0 are not.
bool pid_alive(pid_t pid) noexcept;

/// Memory of one process, in bytes.
struct ProcessMemory {
  std::uint64_t resident = 0;  ///< resident set
  std::uint64_t footprint = 0; ///< private anonymous memory, resident or swapped
  std::uint64_t wired = 0;     ///< locked into memory
};
std::optional<ProcessMemory> process_memory_of(pid_t pid);

/// The outcome of raising a soft limit. Unlimited is UINT64_MAX.
struct LimitOutcome {
  bool failed = false;  ///< the raise was refused (`err` holds the errno)
  int err = 0;
  std::uint64_t soft_before = 0, hard_before = 0;
  std::uint64_t soft_after = 0, hard_after = 0;
  std::uint64_t target = 0;
};
inline constexpr std::uint64_t kUnlimited = UINT64_MAX;
/// Raises the soft limit of `resource` towards `wanted` (never above the hard
/// limit, never lowers it). The error is the read failure: limits unreadable.
std::expected<LimitOutcome, Error> raise_soft_limit(int resource, std::uint64_t wanted);
std::expected<LimitOutcome, Error> raise_nofile_soft_limit(std::uint64_t wanted);
std::expected<LimitOutcome, Error> raise_memlock_soft_limit();

/// The current parent process id.
pid_t parent_pid() noexcept;
/// This process's id, asked of the kernel once (a forked child asks again):
/// temporary names and fork checks take it on every commit.
pid_t self_pid() noexcept;
/// The parent noted at start.
struct EntryParent {
  pid_t pid = 0;
  static EntryParent read() noexcept { return EntryParent{parent_pid()}; }
  /// True when the parent changed from `noted` or is 1.
  static bool gone(pid_t noted) noexcept;
};

/// The nice value of each thread class, from the nice the process started at
/// (`base`) and the lowest nice it may give a thread (`floor`). With room
/// (CAP_SYS_NICE, or an RLIMIT_NICE that allows it): user-interactive
/// base-10, user-initiated base-5, utility base+5. Without it the raised
/// classes stop at the floor (an ordinary user cannot rise above its start)
/// and each class still sits at least one step above the next lower one:
/// for base 0 and floor 0, 0, 1 and 5. Values stay within -20..19.
struct ThreadClassNice {
  int interactive = 0;
  int initiated = 0;
  int utility = 0;
};
ThreadClassNice thread_class_nice(int base, int floor) noexcept;

/// Thread classes as nice values of the calling thread, mapped by
/// `thread_class_nice` from what this process may set (read once). A
/// refusal is reported and the thread carries on.
std::expected<void, Error> set_thread_qos_utility();
bool set_thread_qos_user_initiated() noexcept;
bool set_thread_qos_user_interactive() noexcept;

/// The process's minor page-fault count; 0 when unreadable.
std::uint64_t minor_faults() noexcept;

}  // namespace qor_ffi::os

namespace qor_ffi::placement {

/// Counts on which processor threads found themselves: 64 counters and one
/// for an unknown or higher processor. Relaxed atomic adds, any thread.
class PlacementLog {
 public:
  /// Counts the calling thread's processor; its number when known and below 64.
  std::optional<unsigned> note() noexcept;
  /// The count for processor `cpu` (64: the unidentified counter).
  std::uint64_t count(unsigned cpu) const noexcept { return cpu <= 64 ? counts_[cpu].load(std::memory_order_relaxed) : 0; }

 private:
  std::array<std::atomic<std::uint64_t>, 65> counts_{};
};

}  // namespace qor_ffi::placement
