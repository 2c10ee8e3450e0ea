#include "qor_ffi/panic.hpp"

#include <atomic>

namespace qor_ffi {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
}

PanicHook set_panic_hook(PanicHook h) noexcept { return g_hook.exchange(h, std::memory_order_acq_rel); }

PanicHook panic_hook() noexcept { return g_hook.load(std::memory_order_acquire); }

void panic(const std::string& msg, std::source_location loc) {
  if (PanicHook h = panic_hook()) h(PanicInfo{msg, true, loc});
  throw Panic(msg, loc);
}

}  // namespace qor_ffi
