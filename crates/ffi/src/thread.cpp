#include "qor_ffi/thread.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>

namespace qor_ffi::os {
namespace {

constexpr std::size_t kAltStackBytes = 64 * 1024;

// The stack this thread mapped for itself; unmapped when the thread ends.
struct OwnAltStack {
  char* base = nullptr;  // the guard page; the stack starts one page above
  std::size_t len = 0;
  std::size_t page = 0;
  ~OwnAltStack() {
    if (base == nullptr) return;
    stack_t cur{};
    // Switched off first only when it is still ours, so that a handler can
    // never land on unmapped memory.
    if (::sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == base + page) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      ::sigaltstack(&off, nullptr);
    }
    ::munmap(base, len);
  }
};
thread_local OwnAltStack t_alt;

// The stack's memory: a private mapping of an unlinked memory file named
// after the thread, so that the process's map (/proc/<pid>/maps) shows which
// of its threads have one; an anonymous mapping when no such file can be had
// (no descriptor left, say).
void* map_stack(std::size_t len) {
  char name[40];
  std::snprintf(name, sizeof name, "qor-alt-stack-%ld", static_cast<long>(::gettid()));
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd >= 0) {
    void* p = MAP_FAILED;
    if (::ftruncate(fd, static_cast<off_t>(len)) == 0)
      p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p != MAP_FAILED) return p;
  }
  return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

}  // namespace

bool ensure_alt_signal_stack() noexcept {
  stack_t cur{};
  if (::sigaltstack(nullptr, &cur) != 0) return false;
  if ((cur.ss_flags & SS_DISABLE) == 0) return true;
  const long page_l = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_l > 0 ? static_cast<std::size_t>(page_l) : 4096;
  const std::size_t size = std::max<std::size_t>(kAltStackBytes, static_cast<std::size_t>(SIGSTKSZ));
  const std::size_t stack = (size + page - 1) / page * page;
  void* p = map_stack(stack + page);
  if (p == MAP_FAILED) return false;
  char* base = static_cast<char*>(p);
  // A guard page below the stack: a handler that overflows it faults instead
  // of writing over whatever lies there.
  (void)::mprotect(base, page, PROT_NONE);
  stack_t s{};
  s.ss_sp = base + page;
  s.ss_size = stack;
  if (::sigaltstack(&s, nullptr) != 0) {
    ::munmap(base, stack + page);
    return false;
  }
  t_alt.base = base;
  t_alt.len = stack + page;
  t_alt.page = page;
  return true;
}

}  // namespace qor_ffi::os
