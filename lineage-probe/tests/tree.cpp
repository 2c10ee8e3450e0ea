#include "tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace qor_lineage_probe::testing {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    check(pipe2(fds, O_CLOEXEC) == 0, "pipe2");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  void close_r() {
    if (r >= 0) close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) close(w);
    w = -1;
  }
};

// Orphans of a helper that died come to us, so that we can reap them.
void become_subreaper() {
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  (void)done;
}

// Reaps every remaining child of this process (orphans of a dead helper).
void reap_all_children(bool wait_for_them) {
  for (;;) {
    const pid_t pid = waitpid(-1, nullptr, wait_for_them ? 0 : WNOHANG);
    if (pid > 0) continue;
    if (pid < 0 && errno == EINTR) continue;
    break;
  }
}

void parse_report(const std::string& report, TreeRun& run) {
  std::istringstream in(report);
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    if (key == "caller") run.caller = std::stoi(value);
    if (key == "probe") run.probe = std::stoi(value);
    if (key == "target") run.target = std::stoi(value);
    if (key == "members") {
      std::istringstream list(value);
      for (std::string item; std::getline(list, item, ',');) run.members.push_back(std::stoi(item));
    }
  }
}

}  // namespace

TreeRun run_tree_once(const TreeOptions& options);

std::string probe_path() { return LINEAGE_PROBE_PATH; }
std::string caller_helper_path() { return QOR_HELPER_DIR "/qor_lineage_probe_helper_caller"; }
std::string noheap_probe_path() { return QOR_HELPER_DIR "/qor_lineage_probe_helper_noheap"; }

TreeRun run_tree(const TreeOptions& options) {
  // The probe's 0.9 s budget is real time: on a machine loaded far beyond its
  // cores a large group can run out of it. That refusal is correct, but says
  // nothing about the case under test, so such a run is tried again.
  TreeRun run;
  for (int attempt = 0; attempt < 3; ++attempt) {
    run = run_tree_once(options);
    if (run.err != "DEADLINE\n") break;
  }
  return run;
}

TreeRun run_tree_once(const TreeOptions& options) {
  become_subreaper();
  const std::string helper = options.helper.empty() ? caller_helper_path() : options.helper;
  std::vector<std::string> args{helper};
  args.insert(args.end(), options.tree.begin(), options.tree.end());
  args.push_back("--");
  args.push_back(options.probe.empty() ? probe_path() : options.probe);
  args.insert(args.end(), options.probe_args.begin(), options.probe_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe out;
  Pipe err;
  Pipe report;
  // Closed before the spawn: closed after it, a probe forked by a quick
  // helper could write its line while the test still held the reading end.
  if (options.reader_gone) out.close_r();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.w, 1);
  posix_spawn_file_actions_adddup2(&actions, err.w, 2);
  posix_spawn_file_actions_adddup2(&actions, report.w, 3);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    check(false, "posix_spawn");
  }
  out.close_w();
  err.close_w();
  report.close_w();

  TreeRun run;
  std::string report_text;
  struct Source {
    int fd;
    std::string* into;
  } sources[] = {{out.r, &run.out}, {err.r, &run.err}, {report.r, &report_text}};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool killed = false;
  for (;;) {
    pollfd fds[3];
    nfds_t n = 0;
    for (auto& s : sources) {
      if (s.fd >= 0) fds[n++] = pollfd{s.fd, POLLIN, 0};
    }
    if (n == 0) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
    const int ready = left.count() > 0 ? poll(fds, n, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // A hung tree: end it all; the release pipe closes with the helper.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      for (auto& s : sources) {
        if (s.fd != fds[i].fd) continue;
        char buf[65536];
        const ssize_t got = read(s.fd, buf, sizeof buf);
        if (got > 0) {
          s.into->append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          s.fd = -1;
        }
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const bool clean = !killed && WIFEXITED(status);
  reap_all_children(!clean);
  if (killed) throw std::runtime_error("process tree hung; killed");
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  parse_report(report_text, run);
  return run;
}

TempDir::TempDir() {
  char name[] = "/tmp/lineage-probe-test-XXXXXX";
  check(mkdtemp(name) != nullptr, "mkdtemp");
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void copy_executable(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  check(chmod(to.c_str(), 0755) == 0, "chmod");
}

}  // namespace qor_lineage_probe::testing
