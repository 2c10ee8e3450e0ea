// Sets each thread class on a thread of its own and prints, one line per
// class, whether it was accepted and the thread's nice value afterwards;
// then the realtime policy on a thread of its own, its scheduling policy
// after, the policy a process it forks starts with, and a period of 0
// ("realtime 1 1", "realtime-forked 1 0", "realtime-zero 0 0"), the device
// IO policy the same way and its priority less the realtime one's
// ("device-io 1 1", "device-io-above 1 1"); then the main thread's nice:
// "interactive 1 -10", ..., "main 0".
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "qor_ffi/process.hpp"
#include "qor_ffi/time_constraint.hpp"

namespace {

int own_nice() {
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

template <class F>
void probe(const char* name, F set) {
  std::thread([&] {
    const bool ok = set();
    std::printf("%s %d %d\n", name, ok ? 1 : 0, own_nice());
  }).join();
}

}  // namespace

int main() {
  probe("interactive", [] { return qor_ffi::os::set_thread_qos_user_interactive(); });
  probe("initiated", [] { return qor_ffi::os::set_thread_qos_user_initiated(); });
  probe("utility", [] { return static_cast<bool>(qor_ffi::os::set_thread_qos_utility()); });
  std::thread([] {
    using std::chrono::microseconds;
    const bool ok = qor_ffi::bridge::set_time_constraint(microseconds(2667), microseconds(1333), microseconds(2667));
    std::printf("realtime %d %d\n", ok ? 1 : 0, ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(::sched_getscheduler(0));
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::printf("realtime-forked 1 %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }).join();
  int chain = 0;
  std::thread([&] {
    using std::chrono::microseconds;
    (void)qor_ffi::bridge::set_time_constraint(microseconds(2667), microseconds(1333), microseconds(2667));
    sched_param sp{};
    (void)::sched_getparam(0, &sp);
    chain = sp.sched_priority;
  }).join();
  std::thread([&] {
    const bool ok = qor_ffi::bridge::set_device_io_policy();
    sched_param sp{};
    (void)::sched_getparam(0, &sp);
    std::printf("device-io %d %d\n", ok ? 1 : 0, ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK);
    std::printf("device-io-above %d %d\n", ok ? 1 : 0, sp.sched_priority - chain);
  }).join();
  std::thread([] {
    const bool ok = qor_ffi::bridge::set_time_constraint({}, {}, {});
    std::printf("realtime-zero %d %d\n", ok ? 1 : 0, ::sched_getscheduler(0));
  }).join();
  std::printf("main %d\n", own_nice());
  return 0;
}
