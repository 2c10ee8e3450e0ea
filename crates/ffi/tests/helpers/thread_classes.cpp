// Sets each thread class on a thread of its own and prints, one line per
// class, whether it was accepted and the thread's nice value afterwards;
// then the main thread's nice: "interactive 1 -10", ..., "main 0".
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "qor_ffi/process.hpp"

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
  std::printf("main %d\n", own_nice());
  return 0;
}
