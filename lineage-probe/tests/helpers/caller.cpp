// The caller of a probe run in the tests: leads a process group of its own,
// builds the process tree a test asks for, starts the probe as its child and
// exits with the probe's exit status. The probe's standard output and error
// are this program's; descriptor 3, when open, receives one report line:
//   caller=<pid> probe=<pid> target=<pid> members=<pid>,<pid>,...
// Every process it starts blocks on a release pipe and is reaped before it
// exits; if it dies, the pipe closes and they all end by themselves.
//
// caller [--members N] [--chain D | --other-group | --creds RUID:EUID | --gone]
//        [--probe-own-group] [--stdout closed|full] -- PROBE ARGS...
// In ARGS, {caller}, {probe} and {target} are replaced by those pids.

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_release_r = -1;
int g_release_w = -1;
int g_ready_r = -1;
int g_ready_w = -1;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "caller helper: %s: %s\n", what, std::strerror(errno));
  std::_Exit(120);
}

// In a freshly forked process: drop the release pipe's write end and wait for it to close.
void wait_for_release() {
  char byte;
  while (read(g_release_r, &byte, 1) < 0 && errno == EINTR) {
  }
}

void quiet_stdio() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
  }
  close(3);
}

void report_ready() {
  const pid_t self = getpid();
  if (write(g_ready_w, &self, sizeof self) != sizeof self) std::_Exit(121);
}

pid_t read_ready() {
  pid_t pid = 0;
  ssize_t n;
  while ((n = read(g_ready_r, &pid, sizeof pid)) < 0 && errno == EINTR) {
  }
  if (n != sizeof pid) die("tree setup");
  return pid;
}

// Members and chain links share this program's memory (CLONE_VM without
// CLONE_THREAD: each is a process of its own, with its own pid and descriptor
// table), so that a thousand of them start in milliseconds rather than
// seconds. They run on stacks of their own and make raw system calls only.
constexpr std::size_t stack_size = 16384;
constexpr std::size_t max_light = 1200;
alignas(64) char stacks[max_light][stack_size];
std::size_t g_stacks_used = 0;

struct Link {
  int level;
  int depth;
};
Link g_links[max_light];

#define NO_ASAN __attribute__((no_sanitize("address")))

// Drops this process's copy of the release pipe's write end, then waits for the
// helper's to close.
NO_ASAN void raw_wait_for_release() {
  syscall(SYS_close, g_release_w);
  char byte;
  while (syscall(SYS_read, g_release_r, &byte, 1) < 0) {
  }
}

NO_ASAN int member_main(void*) {
  raw_wait_for_release();
  syscall(SYS_exit, 0);
  return 0;
}

pid_t start_light(int (*fn)(void*), void* arg);

// Level `level` of a chain of `depth` generations below the caller.
NO_ASAN int link_main(void* arg) {
  const Link& link = *static_cast<Link*>(arg);
  if (link.level == link.depth) {
    const pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
    syscall(SYS_write, g_ready_w, &self, sizeof self);
    raw_wait_for_release();
    syscall(SYS_exit, 0);
  }
  const pid_t child = start_light(link_main, &g_links[link.level]);
  raw_wait_for_release();
  if (child > 0) syscall(SYS_wait4, child, nullptr, 0, nullptr);
  syscall(SYS_exit, 0);
  return 0;
}

// The stack pool is claimed in order; chain links claim theirs from the link
// above, one at a time, so no two processes ever race for one slot.
NO_ASAN pid_t start_light(int (*fn)(void*), void* arg) {
  const std::size_t slot = __atomic_fetch_add(&g_stacks_used, 1, __ATOMIC_SEQ_CST);
  if (slot >= max_light) return -1;
  return clone(fn, stacks[slot] + stack_size, CLONE_VM | SIGCHLD, arg);
}

std::string substitute(std::string arg, pid_t caller, pid_t probe, pid_t target) {
  const std::pair<const char*, pid_t> keys[] = {{"{caller}", caller}, {"{probe}", probe}, {"{target}", target}};
  for (const auto& [key, value] : keys) {
    for (std::size_t at; (at = arg.find(key)) != std::string::npos;) {
      arg.replace(at, std::strlen(key), std::to_string(value));
    }
  }
  return arg;
}

}  // namespace

int main(int argc, char** argv) {
  int members = 0;
  int depth = 0;
  bool other_group = false;
  bool gone = false;
  bool creds = false;
  uid_t ruid = 0;
  uid_t euid = 0;
  bool probe_own_group = false;
  std::string stdout_mode;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--members" && i + 1 < argc) {
      members = std::atoi(argv[++i]);
    } else if (a == "--chain" && i + 1 < argc) {
      depth = std::atoi(argv[++i]);
    } else if (a == "--other-group") {
      other_group = true;
    } else if (a == "--gone") {
      gone = true;
    } else if (a == "--creds" && i + 1 < argc) {
      creds = true;
      if (std::sscanf(argv[++i], "%u:%u", &ruid, &euid) != 2) return 125;
    } else if (a == "--probe-own-group") {
      probe_own_group = true;
    } else if (a == "--stdout" && i + 1 < argc) {
      stdout_mode = argv[++i];
    } else {
      std::fprintf(stderr, "caller helper: bad argument %s\n", a.c_str());
      return 125;
    }
  }
  if (i >= argc) return 125;

  // Our own group, so that the probe's group holds only this tree.
  if (setpgid(0, 0) != 0) die("setpgid");
  const bool have_report = fcntl(3, F_SETFD, FD_CLOEXEC) == 0;
  if (!have_report) {
    // Keep descriptor 3 taken, so that the pipes below never land on it.
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0 && null != 3) {
      dup3(null, 3, O_CLOEXEC);
      close(null);
    }
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  g_release_r = fds[0];
  g_release_w = fds[1];
  if (pipe2(fds, O_CLOEXEC) != 0) die("pipe");
  g_ready_r = fds[0];
  g_ready_w = fds[1];

  std::vector<pid_t> member_pids;
  member_pids.reserve(static_cast<std::size_t>(members));
  for (int m = 0; m < members; ++m) {
    const pid_t pid = start_light(member_main, nullptr);
    if (pid < 0) die("start member");
    member_pids.push_back(pid);
  }

  pid_t target = 0;
  if (depth > 0) {
    if (static_cast<std::size_t>(depth) >= max_light) return 125;
    for (int level = 0; level < depth; ++level) g_links[level] = Link{level + 1, depth};
    if (start_light(link_main, &g_links[0]) < 0) die("start chain");
    target = read_ready();
  } else if (other_group || creds) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      close(g_release_w);
      quiet_stdio();
      if (other_group && setpgid(0, 0) != 0) std::_Exit(123);
      if (creds && setresuid(ruid, euid, euid) != 0) std::_Exit(124);
      report_ready();
      wait_for_release();
      std::_Exit(0);
    }
    target = read_ready();
  } else if (gone) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) std::_Exit(0);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    target = pid;
  }

  const pid_t caller = getpid();
  const pid_t probe = fork();
  if (probe < 0) die("fork probe");
  if (probe == 0) {
    if (probe_own_group) setpgid(0, 0);
    if (stdout_mode == "closed") {
      close(1);
    } else if (stdout_mode == "full") {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0 || dup2(full, 1) < 0) std::_Exit(126);
      close(full);
    }
    std::signal(SIGPIPE, SIG_DFL);
    std::vector<std::string> args;
    for (int k = i; k < argc; ++k) args.push_back(substitute(argv[k], caller, getpid(), target));
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(cargs[0], cargs.data());
    std::_Exit(127);
  }
  int status = 0;
  while (waitpid(probe, &status, 0) < 0) {
    if (errno != EINTR) die("waitpid");
  }

  if (have_report) {
    std::string line = "caller=" + std::to_string(caller) + " probe=" + std::to_string(probe) +
                       " target=" + std::to_string(target) + " members=";
    for (std::size_t m = 0; m < member_pids.size(); ++m) {
      if (m > 0) line += ',';
      line += std::to_string(member_pids[m]);
    }
    line += '\n';
    for (std::size_t off = 0; off < line.size();) {
      const ssize_t n = write(3, line.data() + off, line.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }

  close(g_release_w);
  while (wait(nullptr) > 0 || errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
