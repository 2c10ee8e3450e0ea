/*
 * Checks spawning, child and group handles, process facts, resource limits and thread helpers
 * against live processes and threads. To see what a child receives, a test builds a request with
 * probe(), gives the helper a pipe as descriptor 3, reads its report to end of file, parses it and
 * then reaps the child. The parent has to close its own write end before that read, or the end of
 * file never comes. Several tests change state of the whole process or thread, such as descriptor
 * 3, a soft limit or the processor affinity, and put it back afterwards.
 */
#include "qor_ffi/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "as_user.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_ffi/thread_name.hpp"

namespace {

namespace os = qor_ffi::os;
using namespace std::chrono_literals;

const std::string kProbe = std::string(QOR_HELPER_DIR) + "/qor_ffi_helper_proc_probe";

// Names the open file behind a descriptor as "dev:ino", the form in which a report child prints
// it. The same file keeps this name under another number and in another process, so plain string
// comparison shows what was inherited.
std::string ino_of(int fd) {
  struct stat st{};
  ::fstat(fd, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Blocks until the last write end of the pipe is closed, the child's included, so its return also
// means that the child has finished writing. A read error ends it like an end of file, with what
// came so far.
std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

// What a "report" child said about itself.
struct Report {
  std::map<int, std::string> fds;  // number -> dev:ino
  std::vector<std::string> env;
  pid_t pgid = 0;
};

Report parse(const std::string& text) {
  Report r;
  std::istringstream in(text);
  std::string word;
  // Reads word by word and passes over words it does not know. An entry "env QOR_X=two words" is
  // therefore stored as "QOR_X=two", and the leftover "words" is ignored.
  while (in >> word) {
    if (word == "fd") {
      int n;
      std::string id;
      in >> n >> id;
      r.fds[n] = id;
    } else if (word == "env") {
      std::string e;
      in >> e;
      r.env.push_back(e);
    } else if (word == "pgid") {
      in >> r.pgid;
    }
  }
  return r;
}

os::SpawnRequest probe(std::vector<std::string> args, int fd3 = 3) {
  os::SpawnRequest r;
  r.program = kProbe;
  r.args = std::move(args);
  r.fd3 = fd3;
  return r;
}

TEST(Spawn, NulBytesAreRefusedInOrder) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    const char* message;
  };
  // The length of 3 keeps the byte after the NUL; without it the string would end at "a".
  const std::string nul("a\0b", 3);
  // The first row has a NUL in the program, an argument and the environment, and the program must
  // be the one named. The second has it in an argument and the environment, and the argument wins.
  // The last two show that names and values of variables are both looked at.
  const Case cases[] = {
      {nul, {nul}, {{nul, "v"}}, "NUL in the program path"},
      {kProbe, {"x", nul}, {{"K", nul}}, "NUL in an argument"},
      {kProbe, {}, {{"K", nul}}, "NUL in the environment"},
      {kProbe, {}, {{nul, "v"}}, "NUL in the environment"},
  };
  for (const Case& c : cases) {
    os::SpawnRequest r;
    r.program = c.program;
    r.args = c.args;
    r.env = c.env;
    r.fd3 = 0;
    auto s = os::spawn_child(r);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.message);
    // The refusal has to come before any fork, so this process must have no child at this point.
    EXPECT_TRUE(os::child_pids(::getpid()).empty());
  }
}

TEST(Spawn, GroupSpawnRefusesAStderrThatIsDescriptorThree) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The child's descriptor 3 and its standard error may not come from the same descriptor, nor may
  // descriptor 3 be taken from 2, so both requests fail with EINVAL.
  EXPECT_TRUE(os::spawn_stdio_only_in_group(probe({"exit", "0"}, p[1]), p[1]).error().is(EINVAL));
  EXPECT_TRUE(os::spawn_stdio_only_in_group(probe({"exit", "0"}, 2), p[1]).error().is(EINVAL));
  auto missing = os::spawn_child(probe({}, p[1]));
  ::close(p[0]);
  ::close(p[1]);
  auto r = probe({});
  r.program = "/nonexistent/program";
  r.fd3 = 0;
  // A program that cannot be executed is reported by the spawn call itself with the errno of the
  // exec, not later as an odd exit status.
  EXPECT_TRUE(os::spawn_child(r).error().is(ENOENT));
}

TEST(Spawn, ChildSeesExactlyTheNamedDescriptorsAndEnvironment) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The report pipe sits at 7 in the parent: the child must see it as 3 only.
  int seven = ::fcntl(p[1], F_DUPFD_CLOEXEC, 7);
  ::close(p[1]);
  int extra = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not leak either
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);

  auto req = probe({"report"}, seven);
  req.env = {{"A", "1"}, {"QOR_X", "two words"}};
  req.port = sv[1];
  auto child = os::spawn_child(req);
  ASSERT_TRUE(child) << child.error().text();
  // Both identities are taken while the descriptors are open here, because fstat has nothing to
  // look at after the close.
  const std::string pipe_id = ino_of(seven);
  const std::string port_id = ino_of(sv[1]);
  ::close(seven);
  std::string text = read_all(p[0]);
  ::close(p[0]);
  // The report is drained before the wait, so the child cannot hang on a full pipe while the
  // parent waits for its exit. The outer value of the result carries an error, the inner one is
  // empty when a deadline passed first.
  auto exit = (*child)->wait(std::nullopt);
  ASSERT_TRUE(exit && *exit);
  EXPECT_EQ(**exit, os::ChildExit::exited(0));

  Report r = parse(text);
  std::set<int> nums;
  for (auto& [n, id] : r.fds) nums.insert(n);
  std::set<int> want{3, os::kChildPortFd};
  // A standard stream is expected only if this process has it open, as a test runner may start it
  // with one of them closed.
  for (int s : {0, 1, 2})
    if (::fcntl(s, F_GETFD) >= 0) want.insert(s);
  // Equality of the whole sets catches a leak as well as a loss: seven, extra or the other socket
  // end would show up as an additional number.
  EXPECT_EQ(nums, want);
  EXPECT_EQ(r.fds[3], pipe_id);
  EXPECT_EQ(r.fds[os::kChildPortFd], port_id);
  EXPECT_EQ(r.env, (std::vector<std::string>{"A=1", "QOR_X=two"}));  // the report splits on spaces
  // A plain spawn stays in the caller's process group, unlike spawn_stdio_only_in_group.
  EXPECT_EQ(r.pgid, ::getpgrp());
  ::close(extra);
  ::close(sv[0]);
  ::close(sv[1]);
}

TEST(Spawn, StandardOutputCanBeTheStandardError) {
  // Both a plain spawn (the engine's own error) and a group spawn (a given one).
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  for (bool group : {false, true}) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto req = probe({"report"}, p[1]);
    req.stdout_to_stderr = true;
    std::optional<os::ChildExit> exit;
    if (group) {
      auto child = os::spawn_stdio_only_in_group(req, err[1]);
      ASSERT_TRUE(child) << child.error().text();
      ::close(p[1]);
      const Report r = parse(read_all(p[0]));
      // at() throws when the number is absent, so a child without a descriptor 1 cannot pass by
      // way of a default entry.
      EXPECT_EQ(r.fds.at(1), ino_of(err[1]));
      EXPECT_EQ(r.fds.at(2), ino_of(err[1]));
      // reap() is called on an rvalue and uses up the handle, which is why the exit is copied out
      // for the common check below.
      auto e = std::move(*child).reap();
      ASSERT_TRUE(e);
      exit = *e;
    } else {
      if (::fcntl(2, F_GETFD) < 0) GTEST_SKIP() << "no standard error to follow";
      auto child = os::spawn_child(req);
      ASSERT_TRUE(child) << child.error().text();
      ::close(p[1]);
      const Report r = parse(read_all(p[0]));
      EXPECT_EQ(r.fds.at(1), ino_of(2));
      EXPECT_EQ(r.fds.at(2), ino_of(2));
      auto e = (*child)->wait(std::nullopt);
      ASSERT_TRUE(e && *e);
      exit = **e;
    }
    ::close(p[0]);
    EXPECT_EQ(exit, os::ChildExit::exited(0));
  }
  ::close(err[0]);
  ::close(err[1]);
}

TEST(Spawn, DescriptorThreeGivenAsThreeIsInherited) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int saved = ::fcntl(3, F_DUPFD_CLOEXEC, 20);  // keep whatever the test process has at 3
  // Source and target are both 3 here, and dup2 onto the same number does nothing, so it would
  // leave the close-on-exec flag set. The spawn has to clear that flag itself, or the child would
  // start without its pipe.
  ASSERT_EQ(::dup3(p[1], 3, O_CLOEXEC), 3);
  ::close(p[1]);
  auto child = os::spawn_child(probe({"report"}, 3));
  const std::string id = ino_of(3);
  // Descriptor 3 is put back before the first assertion on the child, so a failure cannot leave
  // the test process with the pipe in its place. This also closes the parent's write end, which
  // read_all needs.
  if (saved >= 0) {
    ::dup3(saved, 3, O_CLOEXEC);
    ::close(saved);
  } else {
    ::close(3);
  }
  ASSERT_TRUE(child);
  std::string text = read_all(p[0]);
  ::close(p[0]);
  ASSERT_TRUE((*child)->wait(std::nullopt));
  EXPECT_EQ(parse(text).fds[3], id);
}

TEST(Child, WaitKillAndReapRules) {
  auto child = os::spawn_child(probe({"sleep"}, 0));
  ASSERT_TRUE(child);
  os::Child& c = **child;
  // A deadline already past: one reap attempt, still running.
  auto early = c.wait(std::chrono::steady_clock::now() - 1s);
  // Success with an empty inner value means that the child is still running; it is not an error.
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, std::nullopt);
  EXPECT_TRUE(c.kill());
  // The child has already been killed, so the 30 seconds only keep a fault from hanging the suite.
  auto done = c.wait(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(**done, os::ChildExit::signaled(SIGKILL));
  EXPECT_FALSE(c.kill());  // reaped: nothing is sent
  // The exit status is handed out once. Later waits, with or without a deadline, answer ECHILD
  // instead of repeating it.
  EXPECT_TRUE(c.wait(std::nullopt).error().is(ECHILD));
  EXPECT_TRUE(c.wait(std::chrono::steady_clock::now()).error().is(ECHILD));

  auto seven = os::spawn_child(probe({"exit", "7"}, 0));
  ASSERT_TRUE(seven);
  auto e = (*seven)->wait(std::nullopt);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, os::ChildExit::exited(7));
}

TEST(Child, KillFromAnotherThreadEndsABlockingWait) {
  auto child = os::spawn_child(probe({"sleep"}, 0));
  ASSERT_TRUE(child);
  std::shared_ptr<os::Child> c = std::move(*child);
  // The waiter writes this and the test reads it after the join, so it needs no lock.
  std::expected<std::optional<os::ChildExit>, os::Error> got;
  std::thread waiter([&] { got = c->wait(std::nullopt); });
  while (!os::proc_info(c->pid())) std::this_thread::yield();
  // The loop above waits for the child to exist, not for the waiter to be blocked. The kill may
  // thus come before or during the wait, and both orders must end in SIGKILL.
  EXPECT_TRUE(c->kill());
  waiter.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, os::ChildExit::signaled(SIGKILL));
}

TEST(Child, DroppingAnUnreapedChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = os::spawn_child(probe({"sleep"}, 0));
    ASSERT_TRUE(child);
    // The id is copied out because it is needed after the handle has gone.
    pid = (*child)->pid();
  }
  // With WNOHANG a running child would give 0 and a zombie its pid. Only -1 with ECHILD shows that
  // it was both killed and reaped.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(GroupLeader, SignalsTheGroupUntilReaped) {
  auto g = os::spawn_stdio_only_in_group(probe({"sleep"}, 0), std::nullopt);
  ASSERT_TRUE(g) << g.error().text();
  const pid_t pid = g->pid();
  auto info = os::proc_info(pid);
  ASSERT_TRUE(info);
  // The child leads a group of its own, so the group id equals its pid, while its parent is still
  // this process.
  EXPECT_EQ(info->pgid, pid);
  EXPECT_EQ(info->ppid, ::getpid());
  EXPECT_EQ(os::group_pids(pid), std::vector<pid_t>{pid});
  auto kids = os::child_pids(::getpid());
  EXPECT_NE(std::find(kids.begin(), kids.end(), pid), kids.end());

  EXPECT_EQ(g->kill_group(SIGTERM).kind, os::KillGroup::Kind::Signalled);
  // Waits for the exit but leaves the zombie in place. This keeps the pid and the group id taken,
  // which the next checks rely on.
  auto seen = os::wait_exit_nowait(pid);  // exited, not reaped
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, os::ChildExit::signaled(SIGTERM));
  EXPECT_TRUE(os::proc_info(pid)->zombie);
  EXPECT_EQ(g->kill_group(SIGTERM).kind, os::KillGroup::Kind::Signalled);  // a zombie leader still names the group
  auto exit = std::move(*g).reap();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, os::ChildExit::signaled(SIGTERM));

  auto h = os::spawn_stdio_only_in_group(probe({"exit", "3"}, 0), std::nullopt);
  ASSERT_TRUE(h);
  EXPECT_EQ(os::wait_child(h->pid()), os::ChildExit::exited(3));  // reaped behind its back
  // The handle was not told of the reaping, yet it must report Gone, since the group has no member
  // left to signal.
  EXPECT_EQ(h->kill_group(SIGKILL).kind, os::KillGroup::Kind::Gone);

  // To kill(), -1 means every process that may be signalled and 0 the caller's own group. Leader
  // ids 1 and 0 would turn into those targets, so they are refused before anything is sent.
  EXPECT_EQ(os::GroupLeader(1).kill_group(SIGKILL).kind, os::KillGroup::Kind::NotAGroup);
  EXPECT_EQ(os::GroupLeader(0).kill_group(SIGKILL).kind, os::KillGroup::Kind::NotAGroup);
}

TEST(GroupLeader, GivenStderrAndDropKillsTheGroup) {
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  pid_t pid;
  {
    auto g = os::spawn_stdio_only_in_group(probe({"sleep"}, 0), err[1]);
    ASSERT_TRUE(g);
    pid = g->pid();
    char link[64], target[256]{}, mine[256]{};
    std::snprintf(link, sizeof link, "/proc/%d/fd/2", pid);
    while (::readlink(link, target, sizeof target - 1) <= 0) std::this_thread::yield();
    // The link text of a pipe holds its inode number, so equal texts for the child's descriptor 2
    // and this process's err[1] mean the same pipe.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", err[1]);
    ASSERT_GT(::readlink(link, mine, sizeof mine - 1), 0);
    EXPECT_STREQ(target, mine);
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // killed and reaped by the drop
  ::close(err[0]);
  ::close(err[1]);
}

TEST(ProcessFacts, OwnProcess) {
  auto me = os::proc_info(::getpid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->pid, ::getpid());
  EXPECT_EQ(me->ppid, ::getppid());
  EXPECT_EQ(me->pgid, ::getpgrp());
  EXPECT_FALSE(me->zombie);
  auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The start time is in microseconds since the epoch. It may lie up to 1 second ahead of the
  // clock read here and less than 3,600,000,000 us, one hour, behind it, so a value in another
  // unit or counted from boot would fall outside.
  EXPECT_LE(me->start_us, now_us + 1'000'000);
  EXPECT_GT(me->start_us, now_us - 3'600'000'000ull);
  EXPECT_EQ(os::proc_info(0), std::nullopt);
  EXPECT_EQ(os::proc_info(-5), std::nullopt);

  auto mem = os::process_memory_of(::getpid());
  ASSERT_TRUE(mem);
  EXPECT_GT(mem->resident, 0u);
  EXPECT_GT(mem->footprint, 0u);
  EXPECT_EQ(os::process_memory_of(0), std::nullopt);

  EXPECT_TRUE(os::pid_alive(::getpid()));
  EXPECT_TRUE(os::pid_alive(1));  // init: alive whether or not we may signal it
  // Seen from another user, a process it may not signal (EPERM) is still alive.
  pid_t probe_pid = ::fork();
  // The child leaves through _exit, so it neither runs the test program's exit handlers nor
  // flushes its copied buffers. Status 2 means that root could not change user, 1 that pid 1 was
  // taken for dead.
  if (probe_pid == 0) {
    if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    ::_exit(os::pid_alive(1) ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(probe_pid, &st, 0), probe_pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // kill() accepts 0 and -1 as names for sets of processes and could report success, so they must
  // be turned down as process ids.
  EXPECT_FALSE(os::pid_alive(0));
  EXPECT_FALSE(os::pid_alive(-1));

  EXPECT_EQ(os::parent_pid(), ::getppid());
  auto noted = os::EntryParent::read();
  EXPECT_FALSE(os::EntryParent::gone(noted.pid));
  // Any id other than the current parent's counts as gone; the process with the next number need
  // not exist.
  EXPECT_TRUE(os::EntryParent::gone(noted.pid + 1));
  EXPECT_GT(os::minor_faults(), 0u);
}

TEST(Limits, RaiseSoftLimitTowardsTheTarget) {
  rlimit orig{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &orig), 0);
  // The kernel's mark for no limit is turned into the library's own, so that the two hard values
  // can be compared below.
  const std::uint64_t hard = orig.rlim_max == RLIM_INFINITY ? os::kUnlimited : orig.rlim_max;
  ASSERT_GE(hard, 10240u) << "test needs a hard open-file limit of at least 10240";

  // Only the soft limit is lowered. An ordinary user could not raise a lowered hard limit again,
  // and the restore at the end would fail.
  rlimit low{256, orig.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto up = os::raise_nofile_soft_limit(10240);
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->failed);
  EXPECT_EQ(up->soft_before, 256u);
  EXPECT_EQ(up->target, 10240u);
  EXPECT_EQ(up->soft_after, 10240u);
  EXPECT_EQ(up->hard_after, hard);

  // Needs a soft limit above the target: asked for 10240 while at 20000, the call has to leave
  // 20000 alone.
  if (hard >= 20000) {
    rlimit high{20000, orig.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &high), 0);
    auto same = os::raise_nofile_soft_limit(10240);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->soft_after, 20000u);  // never lowered
  }
  ::setrlimit(RLIMIT_NOFILE, &orig);

  auto ml = os::raise_memlock_soft_limit();
  ASSERT_TRUE(ml);
  // No target is given here; the hard limit serves as one, so the soft limit must end up equal to
  // it.
  EXPECT_EQ(ml->target, ml->hard_before);
  EXPECT_EQ(ml->soft_after, ml->hard_before);

  EXPECT_FALSE(os::raise_soft_limit(1000, 1));  // no such resource: unreadable
}

TEST(ThreadClasses, NiceValuesFollowWhatTheProcessMaySet) {
  struct Case {
    // base is the nice value the process started with, floor the lowest it may set. Lower numbers
    // mean higher priority.
    int base, floor;
    os::ThreadClassNice want;
  };
  // The classes aim at base -10, -5 and +5, and none may go below the floor. With floor -7 the
  // first stops at -7 and the second keeps -5. With floor -4 the first is -4 and the second moves
  // to -3, one step behind it. At base 17 the third would be 22 and is capped at 19. Base -25 is
  // first raised to -20, which gives -20, -19 and -15.
  const Case cases[] = {
      {0, -20, {-10, -5, 5}},  // CAP_SYS_NICE: the full spread
      {0, 0, {0, 1, 5}},       // an ordinary user: nothing above the start
      {0, 20, {0, 1, 5}},      // RLIMIT_NICE 0 (floor 20) is no lower than the start
      {0, -7, {-7, -5, 5}},    // RLIMIT_NICE 27: part of the way
      {0, -4, {-4, -3, 5}},    // so little room that user-initiated steps below the floor
      {10, 10, {10, 11, 15}},  // started under nice 10
      {17, 17, {17, 18, 19}},
      {19, 19, {19, 19, 19}},  // no room left at all
      {-25, -30, {-20, -19, -15}},
  };
  for (const auto& c : cases) {
    const auto got = os::thread_class_nice(c.base, c.floor);
    EXPECT_EQ(got.interactive, c.want.interactive) << c.base << " " << c.floor;
    EXPECT_EQ(got.initiated, c.want.initiated) << c.base << " " << c.floor;
    EXPECT_EQ(got.utility, c.want.utility) << c.base << " " << c.floor;
  }
}

// "interactive 1 -10" ... "main 0" from the helper, by name.
std::map<std::string, std::pair<int, int>> class_lines(const std::string& out) {
  std::map<std::string, std::pair<int, int>> m;
  std::istringstream in(out);
  std::string name;
  while (in >> name) {
    int ok = 0, nice = 0;
    // The "main" line has one number where the others have two. It is stored as accepted, so
    // callers can read its nice value from second as usual.
    if (name == "main") {
      in >> nice;
      m[name] = {1, nice};
    } else {
      in >> ok >> nice;
      m[name] = {ok, nice};
    }
  }
  return m;
}

TEST(ThreadClasses, EveryClassIsAcceptedAndOrderedForRootAndForAnOrdinaryUser) {
  const std::string helper = std::string(QOR_HELPER_DIR) + "/qor_ffi_helper_thread_classes";
  // The helper inherits this nice value, so it is the start from which its classes are measured.
  const auto base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  // The calling thread only: the helper's main thread keeps its nice.
  auto check = [&](const std::string& out, const char* who) {
    auto m = class_lines(out);
    // The assertion leaves the lambda, not the test, so the checks for the other user still run.
    // Without it a missing line would be read as a default entry of {0, 0}.
    ASSERT_EQ(m.size(), 9u) << who << ": " << out;
    EXPECT_EQ(m["interactive"].first, 1) << who;
    EXPECT_EQ(m["initiated"].first, 1) << who;
    EXPECT_EQ(m["utility"].first, 1) << who;
    EXPECT_EQ(m["main"].second, base) << who;
    // The realtime policy where it may be set, never inherited by a fork;
    // a period of 0 leaves the thread as it was.
    EXPECT_EQ(m["realtime"].second, m["realtime"].first == 1 ? SCHED_FIFO : SCHED_OTHER) << who;
    EXPECT_EQ(m["realtime-forked"].second, SCHED_OTHER) << who;
    EXPECT_EQ(m["realtime-zero"].first, 0) << who;
    EXPECT_EQ(m["realtime-zero"].second, SCHED_OTHER) << who;
    // A device's IO thread one step above the chain threads it wakes.
    EXPECT_EQ(m["device-io"].first, m["realtime"].first) << who;
    EXPECT_EQ(m["device-io"].second, m["device-io"].first == 1 ? SCHED_FIFO : SCHED_OTHER) << who;
    if (m["device-io"].first == 1) {
      EXPECT_EQ(m["device-io-above"].second, 1) << who;
    }
    // From a start of 19 there is no room for an order, as the three classes all end at 19.
    if (base < 19) {
      EXPECT_LT(m["interactive"].second, m["initiated"].second) << who;
      EXPECT_LT(m["initiated"].second, m["utility"].second) << who;
    }
  };
  {
    // Whoever runs the suite: the helper itself, directly.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    // The child becomes the helper with its standard output on the pipe. If the exec fails it
    // exits with 127 and prints nothing, so the line count in check reports it.
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    check(text, "this user");
    // As root started at nice 0 the full spread is open, so interactive must reach 0 - 10.
    if (::geteuid() == 0 && base == 0) {
      EXPECT_EQ(class_lines(text)["interactive"].second, -10);
    }
  }
  // The checks for the present user are done by now; the skip concerns just the part that needs a
  // switch to another user.
  if (auto why = as_user::unavailable(helper)) GTEST_SKIP() << "not run as an ordinary user: " << *why;
  const auto r = as_user::run({helper});
  ASSERT_EQ(r.status, 0) << r.err;
  check(r.out, "uid 65534");
  // An ordinary user cannot rise above its start, nor take a realtime policy
  // (no realtime priority is allowed to it).
  EXPECT_GE(class_lines(r.out)["interactive"].second, base);
  EXPECT_EQ(class_lines(r.out)["realtime"].first, 0);
  EXPECT_EQ(class_lines(r.out)["device-io"].first, 0);
}

TEST(ThreadClasses, PlacementIsCountedOnTheProcessorFound) {
  qor_ffi::placement::PlacementLog log;
  auto cpu = log.note();
  // When the processor cannot be told, the note is expected in slot 64, so it is counted there and
  // not lost.
  unsigned slot = cpu ? *cpu : 64;
  EXPECT_EQ(log.count(slot), 1u);
}

TEST(ThreadStart, StartedThreadsAreNamedAndHaveAnAlternateSignalStack) {
  std::optional<std::string> name;
  // name and alt are filled by the new thread and read after the join, which orders the two
  // without a lock.
  stack_t alt{};
  auto t = os::start_thread("qor-test-worker", [&] {
    // The name is copied into a string of the test's own, so what is read after the join does not
    // depend on storage that belonged to the thread.
    name = os::thread_name() ? std::optional<std::string>(std::string(*os::thread_name())) : std::nullopt;
    ::sigaltstack(nullptr, &alt);
    // A second call keeps the stack it has.
    stack_t again{};
    EXPECT_TRUE(os::ensure_alt_signal_stack());
    ::sigaltstack(nullptr, &again);
    EXPECT_EQ(again.ss_sp, alt.ss_sp);
  });
  t.join();
  EXPECT_EQ(name, "qor-test-worker");
  // SS_DISABLE would mean that no alternate stack was set when the thread's function ran.
  EXPECT_EQ(alt.ss_flags & SS_DISABLE, 0);
  EXPECT_GE(alt.ss_size, static_cast<std::size_t>(MINSIGSTKSZ));  // ours, or a sanitizer runtime's
}

// A reader of /proc (a test, a profiler) finds a started thread by its name
// as soon as it is started, though it has not run yet: on the starter's one
// processor the new threads wait until the starter sleeps.
TEST(ThreadStart, AStartedThreadShowsItsNameBeforeItRuns) {
  // Kept so the affinity can be put back; it belongs to the thread that goes on to run other
  // tests.
  cpu_set_t was;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof was, &was), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first processor this thread may use. A fixed number could be barred by a container
  // or cpuset, and setting the affinity would then fail.
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &was)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
  // The threads stay in their loop until this is set, so each one is still alive when its name is
  // read.
  std::atomic<bool> go{false};
  std::vector<std::thread> started;
  std::vector<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    started.push_back(os::start_thread("qor-test-early-name-" + std::to_string(i), [&go] {
      while (!go.load()) std::this_thread::yield();
    }));
    char k[32]{};
    ::pthread_getname_np(started.back().native_handle(), k, sizeof k);
    seen.emplace_back(k);
  }
  go = true;
  for (auto& t : started) t.join();
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof was, &was), 0);
  // The kernel keeps 15 bytes of a name, and "qor-test-early-" is exactly 15. The index is cut
  // off, so the 16 threads show the same text.
  for (const auto& k : seen) EXPECT_EQ(k, "qor-test-early-");
}

TEST(ThreadNames, KernelGetsFifteenBytesTheThreadKeepsSixtyThree) {
  // Runs in a bare std::thread, which has no name recorded yet and takes the names set here with
  // it when it ends.
  std::thread([] {
    EXPECT_EQ(os::thread_name(), std::nullopt);
    os::set_thread_name("qor-wire-read-12");
    EXPECT_EQ(os::thread_name(), "qor-wire-read-12");
    char k[32]{};
    ::pthread_getname_np(::pthread_self(), k, sizeof k);
    // "qor-wire-read-12" is 16 bytes, one more than the kernel's copy can hold, so that copy loses
    // the final 2 while thread_name() still returns it whole.
    EXPECT_STREQ(k, "qor-wire-read-1");

    std::string longName(70, 'n');
    os::set_thread_name(longName);
    EXPECT_EQ(os::thread_name()->size(), 63u);

    // 14 ASCII bytes then a two-byte character: the kernel copy stops before it.
    os::set_thread_name("abcdefghijklmnö");
    ::pthread_getname_np(::pthread_self(), k, sizeof k);
    // 14 + 2 bytes make 16. A cut at 15 would leave half of the last character, so the kernel's
    // copy ends at 14 to stay valid UTF-8.
    EXPECT_STREQ(k, "abcdefghijklmn");
    EXPECT_EQ(os::thread_name(), "abcdefghijklmnö");
  }).join();
}

}  // namespace
