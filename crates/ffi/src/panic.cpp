/*
 * Reports a panic through a replaceable process-wide hook, then throws it as a Panic exception.
 * The hook runs before the throw, on the panicking thread, and a null hook selects the default
 * console report.
 */
#include "qor_ffi/panic.hpp"

#include <unistd.h>

#include <atomic>

#include "qor_ffi/console.hpp"
#include "qor_ffi/thread_name.hpp"

namespace qor_ffi {
namespace {
std::atomic<PanicHook> g_hook{nullptr};
}

PanicHook set_panic_hook(PanicHook h) noexcept { return g_hook.exchange(h, std::memory_order_acq_rel); }

PanicHook panic_hook() noexcept { return g_hook.load(std::memory_order_acquire); }

void default_panic_hook(const PanicInfo& info) {
  auto name = os::thread_name();
  // On Linux the thread id equals the process id only in the main thread.
  std::string_view who = name ? *name : (::gettid() == ::getpid() ? "main" : "<unnamed>");
  qor_ffi::console::err("thread '{}' panicked at {}:{}:{}:\n{}", who, info.where.file_name(), info.where.line(),
                       info.where.column(), info.text_payload ? std::string_view(info.message) : "a non-string payload");
}

void panic(const std::string& msg, std::source_location loc) {
  PanicInfo info{msg, true, loc};
  if (PanicHook h = panic_hook()) h(info);
  else default_panic_hook(info);
  throw Panic(msg, loc);
}

}  // namespace qor_ffi
