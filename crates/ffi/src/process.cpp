/*
 * Starts child processes, waits for and kills them, and reads or adjusts process facts, limits and
 * thread priorities on Linux. Both spawn functions go through spawn_impl, which fixes exactly
 * which descriptors the child gets; the resulting Child or GroupLeader then owns the duty to reap
 * it. Until a child is reaped its pid cannot be reused, so the kill paths depend on knowing
 * whether that has happened. The rest reads /proc for process details, raises soft limits, and
 * maps thread classes to nice values or real-time priorities.
 */
#include "qor_ffi/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "qor_ffi/time_constraint.hpp"

namespace qor_ffi::os {
namespace {

// With the 1 ms sleep after each miss, Child::wait gives up after roughly a second of misses.
constexpr int kReapMisses = 1000;
// list_pids stops at this many matches, so a longer list comes back cut short.
constexpr std::size_t kMaxPids = 4096;

std::mutex g_spawn;  // one spawn at a time, process-wide

// Parent-side copies of the descriptors a child receives, at numbers that
// cannot collide with the targets 2..4, so dup2 order never matters.
struct TempDups {
  std::vector<int> fds;
  // Runs when spawn_impl returns, after posix_spawn has used the copies.
  ~TempDups() {
    for (int f : fds) ::close(f);
  }
  std::expected<int, Error> add(int src) {
    int t = ::fcntl(src, F_DUPFD_CLOEXEC, 10);
    if (t < 0) return std::unexpected(Error::last());
    fds.push_back(t);
    return t;
  }
};

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// Yields an empty string when the file cannot be opened, which is normal for a process that has
// just exited; callers treat it as no data.
std::string read_small(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return {};
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The fields of /proc/<pid>/stat after the command name, so fields[0] is
// the state (field 3 of proc(5)).
std::vector<std::string_view> stat_fields(const std::string& stat) {
  std::vector<std::string_view> out;
  // The command name may itself hold spaces and parentheses, so the search is for the last one. "7
  // (a) b) S 1 7" gives the fields S, 1 and 7.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    std::size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    std::size_t e = rest.find_first_of(" \n");
    out.push_back(rest.substr(0, e));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e);
  }
  return out;
}

template <class T>
bool parse_proc_num(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be a number, so "12a" fails and names such as "self" in /proc are skipped.
  return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

std::string proc_path(pid_t pid, const char* leaf) { return fmt::format("/proc/{}/{}", pid, leaf); }

// Scans /proc once, matching the process group when by_group is set and the parent otherwise. The
// result is no atomic snapshot: processes may start or exit during the scan, and one whose stat
// has vanished is passed over.
std::vector<pid_t> list_pids(bool by_group, pid_t id) {
  std::vector<pid_t> out;
  if (id <= 0) return out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t pid = 0;
    if (!parse_proc_num(std::string_view(e->d_name), pid) || pid <= 0) continue;
    std::string s = read_small(proc_path(pid, "stat").c_str());
    auto f = stat_fields(s);
    if (f.size() < 3) continue;
    pid_t v = 0;
    if (!parse_proc_num(f[by_group ? 2 : 1], v) || v != id) continue;
    out.push_back(pid);
    if (out.size() == kMaxPids) break;
  }
  ::closedir(d);
  return out;
}

std::uint64_t to_u64(rlim_t v) { return v == RLIM_INFINITY ? kUnlimited : static_cast<std::uint64_t>(v); }
rlim_t to_rlim(std::uint64_t v) { return v == kUnlimited ? RLIM_INFINITY : static_cast<rlim_t>(v); }

// On Linux, PRIO_PROCESS with a thread id changes that one thread, not the whole process.
bool set_nice(int nice) noexcept {
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice) == 0;
}

}  // namespace

ChildExit decode_wait_status(int status) noexcept {
  // The low seven bits hold the terminating signal, or 0 for a normal exit, whose code sits in the
  // next byte. Status 0x0100 is exit code 1; 0x8b is signal 11, with the core-dump bit 0x80 masked
  // off.
  int low = status & 0x7f;
  if (low >= 1 && low <= 126) return ChildExit::signaled(low);
  return ChildExit::exited((status >> 8) & 0xff);
}

// ---- spawning ----

std::expected<pid_t, Error> spawn_impl(const SpawnRequest& req, bool new_group, std::optional<int> stderr_fd) {
  // With a separate stderr, fd3 must be a different descriptor from it and from 2; otherwise the
  // call fails before anything is allocated.
  if (stderr_fd && (req.fd3 == *stderr_fd || req.fd3 == 2)) return std::unexpected(Error::os(EINVAL));

  // The strings are passed on as C strings, which would be cut silently at an embedded NUL.
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(req.program)) return std::unexpected(Error::invalid_input("NUL in the program path"));
  for (const auto& a : req.args)
    if (has_nul(a)) return std::unexpected(Error::invalid_input("NUL in an argument"));
  std::vector<std::string> env;
  env.reserve(req.env.size());
  for (const auto& [k, v] : req.env) {
    if (has_nul(k) || has_nul(v)) return std::unexpected(Error::invalid_input("NUL in the environment"));
    env.push_back(fmt::format("{}={}", k, v));
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // Pointers are taken only once env is complete, since growing the vector could move the strings
  // they point into.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&fa); e != 0) return std::unexpected(Error::os(e));
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return std::unexpected(Error::os(e));
  }
  // Declared after both inits have succeeded, so every later return destroys both objects exactly
  // once.
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  TempDups dups;
  bool failed = false;
  // Failures are only noted here and checked once before the spawn, so a partly built action list
  // is never used.
  auto act = [&](int rc) { failed = failed || rc != 0; };
  auto dup_to = [&](int src, int target) {
    auto t = dups.add(src);
    if (!t) {
      failed = true;
      return;
    }
    act(posix_spawn_file_actions_adddup2(&fa, *t, target));
  };
  // Standard input and output are inherited (dup2 onto itself clears close-on-exec).
  if (is_open(0)) act(posix_spawn_file_actions_adddup2(&fa, 0, 0));
  // Sends the child's stdout to the given stderr descriptor, or to the parent's own stderr when
  // none is given. If neither exists, no action is queued and the child starts with stdout closed.
  if (req.stdout_to_stderr) {
    if (stderr_fd) dup_to(*stderr_fd, 1);
    else if (is_open(2)) dup_to(2, 1);
  } else if (is_open(1)) {
    act(posix_spawn_file_actions_adddup2(&fa, 1, 1));
  }
  if (stderr_fd) dup_to(*stderr_fd, 2);
  else if (is_open(2)) act(posix_spawn_file_actions_adddup2(&fa, 2, 2));
  dup_to(req.fd3, 3);
  if (req.port) dup_to(*req.port, kChildPortFd);
  // Everything else is closed in the child, whatever its close-on-exec flag.
  act(posix_spawn_file_actions_addclosefrom_np(&fa, req.port ? kChildPortFd + 1 : 4));
  short flags = 0;
  if (new_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, which is what lets GroupLeader
    // pass that pid to killpg.
    act(posix_spawnattr_setpgroup(&attr, 0));
  }
  act(posix_spawnattr_setflags(&attr, flags));

  std::lock_guard lock(g_spawn);
  if (failed) return std::unexpected(Error::other("posix_spawn file actions / attributes"));
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, req.program.c_str(), &fa, &attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) return std::unexpected(Error::os(rc));
  return pid;
}

std::expected<std::unique_ptr<Child>, Error> spawn_child(const SpawnRequest& req) {
  auto pid = spawn_impl(req, false, std::nullopt);
  if (!pid) return std::unexpected(pid.error());
  return std::make_unique<Child>(*pid);
}

std::expected<GroupLeader, Error> spawn_stdio_only_in_group(const SpawnRequest& req, std::optional<int> stderr_fd) {
  auto pid = spawn_impl(req, true, stderr_fd);
  if (!pid) return std::unexpected(pid.error());
  return GroupLeader(*pid);
}

// ---- waiting ----

std::expected<ChildExit, Error> wait_child(pid_t pid) {
  // Success consumes the zombie, after which the kernel may give the pid to another process. A
  // signal that interrupts the wait only restarts it.
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, 0);
    if (r == pid) return decode_wait_status(st);
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(Error::last());
  }
}

std::expected<std::optional<ChildExit>, Error> reap_nohang(pid_t pid) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // Zero means the child exists but has not ended; this becomes an empty optional, distinct from
    // an error.
    if (r == 0) return std::optional<ChildExit>{};
    if (r == pid) return std::optional<ChildExit>{decode_wait_status(st)};
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(Error::last());
  }
}

std::expected<std::optional<ChildExit>, Error> waitid_exit(pid_t pid, int extra_flags) {
  siginfo_t si;
  // With WNOHANG, waitid also succeeds when nothing has exited. Clearing the struct first lets
  // si_pid == 0 identify that case.
  std::memset(&si, 0, sizeof si);
  if (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | extra_flags) != 0) return std::unexpected(Error::last());
  if (si.si_pid == 0) return std::optional<ChildExit>{};
  if (si.si_code == CLD_EXITED) return std::optional<ChildExit>{ChildExit::exited(si.si_status)};
  // For a killed or core-dumped child, si_status holds the signal number instead of an exit code.
  return std::optional<ChildExit>{ChildExit::signaled(si.si_status)};
}

// WNOWAIT leaves the zombie in place, so the pid stays reserved and a later waitpid can still
// collect the status.
std::expected<ChildExit, Error> wait_exit_nowait(pid_t pid) {
  for (;;) {
    auto r = waitid_exit(pid, WNOWAIT);
    if (!r) {
      if (r.error().is(EINTR)) continue;
      return std::unexpected(r.error());
    }
    if (!*r) return std::unexpected(Error::other("waitid wrote no exit"));
    return **r;
  }
}

Child::~Child() {
  std::lock_guard lock(mu_);
  // Once reaped, the pid may belong to a stranger, so it must be neither signalled nor waited for.
  // Otherwise the destructor kills the child and blocks until it is collected.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  (void)wait_child(pid_);
}

bool Child::kill() {
  // The lock keeps wait from reaping between the check and the signal, so the signal cannot reach
  // a reused pid.
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  return ::kill(pid_, SIGKILL) == 0;
}

std::expected<std::optional<ChildExit>, Error> Child::wait(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono_literals;
  // With a deadline the child is polled about every millisecond. The poll comes before the clock
  // check, so a deadline already past still collects a child that has ended.
  if (deadline) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (reaped_) return std::unexpected(Error::os(ECHILD));
        auto r = reap_nohang(pid_);
        if (!r) return std::unexpected(r.error());
        if (*r) {
          // Set under the same lock as the reap, so kill and the destructor never see a reaped pid
          // still marked as live.
          reaped_ = true;
          return *r;
        }
      }
      // An empty result means time ran out; the child is untouched and can be waited for again.
      if (std::chrono::steady_clock::now() >= *deadline) return std::optional<ChildExit>{};
      std::this_thread::sleep_for(1ms);
    }
  }
  for (int miss = 0; miss < kReapMisses; ++miss) {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return std::unexpected(Error::os(ECHILD));
    }
    // Blocks without the lock so that kill can run meanwhile; the exit is
    // only observed here, the reap below happens under the lock.
    auto seen = wait_exit_nowait(pid_);
    if (!seen) return std::unexpected(seen.error());
    {
      std::lock_guard lock(mu_);
      // Another thread may have reaped the child while this one waited without the lock, so the
      // flag is checked again.
      if (reaped_) return std::unexpected(Error::os(ECHILD));
      auto r = reap_nohang(pid_);
      if (!r) return std::unexpected(r.error());
      if (*r) {
        reaped_ = true;
        return *r;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::unexpected(
      Error::other(fmt::format("waitid saw an exit that waitpid did not reap, {} times", kReapMisses)));
}

GroupLeader::~GroupLeader() {
  // killpg with 0 would signal the caller's own group, and with 1 it amounts to kill(-1), which
  // reaches every process the caller may signal.
  if (reaped_ || pid_ < 2) return;
  ::killpg(pid_, SIGKILL);
  (void)wait_child(pid_);
}

KillGroup GroupLeader::kill_group(int sig) {
  if (pid_ < 2) return {KillGroup::Kind::NotAGroup, 0};
  // Looks without blocking or reaping. ECHILD means the child is no longer ours to wait for, so
  // its id might name another group and no signal is sent.
  auto look = waitid_exit(pid_, WNOHANG | WNOWAIT);
  if (!look) {
    if (look.error().is(ECHILD)) return {KillGroup::Kind::Gone, 0};
    if (look.error().kind == ErrorKind::Os) return {KillGroup::Kind::Failed, look.error().code};
    return {KillGroup::Kind::Failed, EIO};
  }
  // Running, or exited but unreaped: the id still names the group.
  if (::killpg(pid_, sig) != 0) return {KillGroup::Kind::Failed, errno};
  return {KillGroup::Kind::Signalled, 0};
}

std::expected<ChildExit, Error> GroupLeader::reap() && {
  // Set before the wait, so the destructor neither kills the group nor waits again even if the
  // wait fails. Other group members are left running.
  reaped_ = true;
  return wait_child(pid_);
}

// ---- process facts ----

std::vector<pid_t> child_pids(pid_t pid) { return list_pids(false, pid); }

std::vector<pid_t> group_pids(pid_t pgid) { return list_pids(true, pgid); }

std::optional<ProcInfo> proc_info(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string s = read_small(proc_path(pid, "stat").c_str());
  auto f = stat_fields(s);
  // Index 19 is the highest one read; index i is field i + 3 of the stat line, so f[19] is field
  // 22, the start time in clock ticks since boot.
  if (f.size() < 20) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  std::uint64_t start_ticks = 0;
  if (!parse_proc_num(f[1], info.ppid) || !parse_proc_num(f[2], info.pgid) || !parse_proc_num(f[19], start_ticks)) return std::nullopt;
  info.zombie = f[0] == "Z";
  std::string st = read_small("/proc/stat");
  // The leading newline ties the match to the start of a line; the 7 skipped below is the length
  // of this pattern.
  std::size_t b = st.find("\nbtime ");
  if (b == std::string::npos) return std::nullopt;
  std::uint64_t btime = 0;
  std::string_view bv(st);
  bv.remove_prefix(b + 7);
  bv = bv.substr(0, bv.find('\n'));
  if (!parse_proc_num(bv, btime)) return std::nullopt;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // Boot time in seconds plus ticks since boot, both turned into microseconds. At 100 ticks a
  // second, 250 ticks add 2,500,000.
  info.start_us = btime * 1'000'000 + start_ticks * 1'000'000 / static_cast<std::uint64_t>(hz);
  return info;
}

bool pid_alive(pid_t pid) noexcept {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. EPERM also proves the process exists, and an unreaped
  // zombie still counts as alive.
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

std::optional<ProcessMemory> process_memory_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string s = read_small(proc_path(pid, "status").c_str());
  if (s.empty()) return std::nullopt;
  // Finds a "key:" line and converts its kB figure to bytes: "VmRSS:", a tab and "1024 kB" give
  // 1048576. The 2 added to the key length covers the newline and the colon.
  auto kb = [&](std::string_view key) -> std::optional<std::uint64_t> {
    std::size_t at = s.find(fmt::format("\n{}:", key));
    if (at == std::string::npos) return std::nullopt;
    std::string_view v(s);
    v.remove_prefix(at + key.size() + 2);
    // If only blanks follow, the search returns npos; capping it at the size keeps remove_prefix
    // within bounds and the number parse then fails.
    v.remove_prefix(std::min(v.find_first_not_of(" \t"), v.size()));
    v = v.substr(0, v.find(' '));
    std::uint64_t n = 0;
    if (!parse_proc_num(v, n)) return std::nullopt;
    return n * 1024;
  };
  auto rss = kb("VmRSS");
  if (!rss) return std::nullopt;  // kernel threads and zombies have no memory lines
  ProcessMemory m;
  m.resident = *rss;
  // Only VmRSS is required; any of these other lines that is absent counts as zero.
  m.footprint = kb("RssAnon").value_or(0) + kb("VmSwap").value_or(0);
  m.wired = kb("VmLck").value_or(0);
  return m;
}

// ---- limits ----

std::expected<LimitOutcome, Error> raise_soft_limit(int resource, std::uint64_t wanted) {
  auto res = static_cast<__rlimit_resource_t>(resource);
  rlimit rl{};
  if (::getrlimit(res, &rl) != 0) return std::unexpected(Error::last());
  LimitOutcome out;
  out.soft_before = to_u64(rl.rlim_cur);
  out.hard_before = to_u64(rl.rlim_max);
  // The target is capped at the hard limit and the soft limit is never lowered. Soft 1024, hard
  // 4096 and wanted 10000 give a target of 4096; a soft limit already there is left alone.
  out.target = std::min(wanted, out.hard_before);
  if (out.soft_before < out.target) {
    rlimit now{};
    if (::getrlimit(res, &now) != 0) {
      // A failed raise is recorded in the outcome rather than returned as an error, so the caller
      // still gets the limits in force afterwards.
      out.failed = true;
      out.err = errno;
    } else {
      now.rlim_cur = out.target == kUnlimited ? now.rlim_max : to_rlim(out.target);
      if (::setrlimit(res, &now) != 0) {
        out.failed = true;
        out.err = errno;
      }
    }
  }
  rlimit after{};
  if (::getrlimit(res, &after) != 0) return std::unexpected(Error::last());
  out.soft_after = to_u64(after.rlim_cur);
  out.hard_after = to_u64(after.rlim_max);
  return out;
}

std::expected<LimitOutcome, Error> raise_nofile_soft_limit(std::uint64_t wanted) {
  return raise_soft_limit(RLIMIT_NOFILE, wanted);
}

std::expected<LimitOutcome, Error> raise_memlock_soft_limit() { return raise_soft_limit(RLIMIT_MEMLOCK, kUnlimited); }

// ---- parent, thread classes, faults ----

pid_t parent_pid() noexcept { return ::getppid(); }

namespace {
std::atomic<pid_t> g_self_pid{0};
}  // namespace

pid_t self_pid() noexcept {
  // Relaxed order is enough because racing threads in one process would all store the same id; 0
  // means not yet known.
  if (const pid_t p = g_self_pid.load(std::memory_order_relaxed); p != 0) return p;
  // Registered before the first id is kept, so that no child inherits a kept id.
  static const bool kForgetInChild = [] {
    ::pthread_atfork(nullptr, nullptr, [] { g_self_pid.store(0, std::memory_order_relaxed); });
    return true;
  }();
  (void)kForgetInChild;
  const pid_t p = ::getpid();
  g_self_pid.store(p, std::memory_order_relaxed);
  return p;
}

bool EntryParent::gone(pid_t noted) noexcept {
  pid_t now = parent_pid();
  // An orphan is handed to init or to another reaper, so a changed parent or pid 1 counts as gone.
  // A noted parent of 1 therefore reports gone from the start.
  return now != noted || now == 1;
}

ThreadClassNice thread_class_nice(int base, int floor) noexcept {
  auto clamp = [](int v) { return v < -20 ? -20 : v > 19 ? 19 : v; };
  base = clamp(base);
  // A floor above the base is lowered to the base, so the starting nice is always within reach.
  floor = clamp(floor < base ? floor : base);
  ThreadClassNice n{};
  n.interactive = clamp(base - 10 < floor ? floor : base - 10);
  n.initiated = clamp(base - 5 < floor ? floor : base - 5);
  // Keeps the classes distinct when the floor squeezes them. Base 0 with floor -20 gives -10, -5
  // and 5; base 0 with floor 0 gives 0, 1 and 5. At base 19 with floor 19 all three end at 19.
  if (n.initiated <= n.interactive) n.initiated = clamp(n.interactive + 1);
  n.utility = clamp(base + 5 > n.initiated + 1 ? base + 5 : n.initiated + 1);
  return n;
}

namespace {

bool has_cap_sys_nice() noexcept {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  // Failure counts as lacking the capability, so class_nice falls back to the resource limit.
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// Read once: the nice the main thread started at, and the lowest nice this
// process may give a thread (any with CAP_SYS_NICE, else what RLIMIT_NICE
// allows, which for an ordinary user is usually nothing below the start).
const ThreadClassNice& class_nice() noexcept {
  static const ThreadClassNice n = [] {
    // -1 is a valid nice value, so only errno, cleared beforehand, can tell it from a failure.
    errno = 0;
    int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    if (base == -1 && errno != 0) base = 0;
    // Stays at -20 with the capability or a limit of 40 or more. Otherwise the floor is 20 minus
    // the limit: 30 gives -10, while 0 gives 20, which thread_class_nice pulls down to the base.
    int floor = -20;
    if (!has_cap_sys_nice()) {
      rlimit rl{};
      if (::getrlimit(RLIMIT_NICE, &rl) != 0) floor = base;
      else if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 40) floor = 20 - static_cast<int>(rl.rlim_cur);
    }
    return thread_class_nice(base, floor);
  }();
  return n;
}

}  // namespace

std::expected<void, Error> set_thread_qos_utility() {
  // class_nice is evaluated before set_nice runs, so even a first call from the main thread
  // records its nice before changing it.
  if (!set_nice(class_nice().utility)) return std::unexpected(Error::last());
  return {};
}

bool set_thread_qos_user_initiated() noexcept { return set_nice(class_nice().initiated); }

bool set_thread_qos_user_interactive() noexcept { return set_nice(class_nice().interactive); }

}  // namespace qor_ffi::os

namespace qor_ffi::bridge {

bool set_time_constraint(std::chrono::nanoseconds period, std::chrono::nanoseconds computation,
                         std::chrono::nanoseconds constraint) noexcept {
  (void)computation;
  (void)constraint;
  if (period.count() <= 0) return false;
  // Below the output devices' own IO threads, so a device's wake-up is never
  // held behind a chain's block.
  sched_param sp{};
  // With the usual Linux maximum of 99 this gives 88, one below the 89 that set_device_io_policy
  // picks.
  sp.sched_priority = std::max(1, ::sched_get_priority_max(SCHED_FIFO) - 11);
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // The reset flag keeps threads and processes created by this thread from inheriting real-time
  // scheduling. If the policy is refused, the thread gets the interactive nice instead and the
  // result is still false.
  if (::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0) return true;
  (void)os::set_thread_qos_user_interactive();
  return false;
}

bool set_device_io_policy() noexcept {
  sched_param sp{};
  sp.sched_priority = std::max(1, ::sched_get_priority_max(SCHED_FIFO) - 10);
  const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // Unlike set_time_constraint, a refusal here leaves the thread's nice unchanged.
  return ::sched_setscheduler(tid, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp) == 0;
}

}  // namespace qor_ffi::bridge

namespace qor_ffi::os {

std::uint64_t minor_faults() noexcept {
  rusage ru{};
  // Counts page faults served without disk access for the whole process, not one thread; 0 also
  // stands for a failed query.
  if (::getrusage(RUSAGE_SELF, &ru) != 0 || ru.ru_minflt < 0) return 0;
  return static_cast<std::uint64_t>(ru.ru_minflt);
}

}  // namespace qor_ffi::os

namespace qor_ffi::placement {

std::optional<unsigned> PlacementLog::note() noexcept {
  int cpu = ::sched_getcpu();
  // CPUs 0 to 63 have their own slots. Slot 64 collects higher numbers and failed lookups, so each
  // call adds one to exactly one counter.
  if (cpu >= 0 && cpu < 64) {
    counts_[static_cast<std::size_t>(cpu)].fetch_add(1, std::memory_order_relaxed);
    return static_cast<unsigned>(cpu);
  }
  counts_[64].fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace qor_ffi::placement
