// Whether the bus ops' four-lane paths may run on this processor.

#include "vmath.hpp"

#include <atomic>

namespace qor_graph::rt::vmath {

namespace {

bool vm_detect_wide() noexcept {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Called before the processor model is known to other constructors.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}

// Detected once at load, so that the realtime path reads one flag.
const bool kVmHasWide = vm_detect_wide();
std::atomic<bool> g_vm_narrow{false};

}  // namespace

bool wide() noexcept { return kVmHasWide && !g_vm_narrow.load(std::memory_order_relaxed); }

void use_narrow(bool narrow) noexcept { g_vm_narrow.store(narrow, std::memory_order_relaxed); }

}  // namespace qor_graph::rt::vmath
