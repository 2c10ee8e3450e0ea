#include "platform.hpp"

#include <pthread.h>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/clock.hpp"

namespace qor_log::detail {

// TODO(ffi): thread names and crash-log hooks come from qor_ffi.
namespace {
thread_local std::optional<std::string> NAME;
}

std::optional<std::string> thread_name() { return NAME; }

void set_thread_name(std::string_view name) {
  NAME.emplace(name);
  const std::string k(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), k.c_str());
}

bool in_realtime() noexcept { return qor_ffi::alloc_guard::in_realtime(); }
void set_crash_diag_name(std::string_view) noexcept {}
void set_crash_diag_seq(std::uint64_t) noexcept {}

std::uint64_t mono_now_ns() noexcept {
  return static_cast<std::uint64_t>(qor_ffi::clock::ticks_to_ns(qor_ffi::clock::now_ticks()));
}

}  // namespace qor_log::detail
