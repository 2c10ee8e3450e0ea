/*
 * Forwards the log's thread, crash-log and clock needs to qor_ffi, so the other modules can
 * include one small header instead.
 */
#include "platform.hpp"

#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/clock.hpp"
#include "qor_ffi/signals.hpp"
#include "qor_ffi/thread_name.hpp"

namespace qor_log::detail {

std::optional<std::string> thread_name() {
  const auto name = qor_ffi::os::thread_name();
  if (!name) return std::nullopt;
  return std::string(*name);
}

void set_thread_name(std::string_view name) { qor_ffi::os::set_thread_name(name); }

bool in_realtime() noexcept { return qor_ffi::alloc_guard::in_realtime(); }
void set_crash_diag_name(std::string_view name) noexcept { qor_ffi::os::set_crash_diag_name(name); }
void set_crash_diag_seq(std::uint64_t seq) noexcept { qor_ffi::os::set_crash_diag_seq(seq); }

// Raw ticks are converted here, so callers can compare the result with nanosecond intervals
// directly.
std::uint64_t mono_now_ns() noexcept {
  return static_cast<std::uint64_t>(qor_ffi::clock::ticks_to_ns(qor_ffi::clock::now_ticks()));
}

}  // namespace qor_log::detail
