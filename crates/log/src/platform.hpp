#pragma once
// The few OS-layer calls the log makes, in one place.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor_log::detail {

/// The calling thread's full name (not cut to the kernel's 15 bytes), or none.
std::optional<std::string> thread_name();
/// Names the calling thread.
void set_thread_name(std::string_view name);
/// Whether the calling thread is inside a realtime scope.
bool in_realtime() noexcept;
/// What the crash log prints to match a fatal-signal line with the diagnostic log.
void set_crash_diag_name(std::string_view name) noexcept;
void set_crash_diag_seq(std::uint64_t seq) noexcept;
/// Monotonic host time in nanoseconds.
std::uint64_t mono_now_ns() noexcept;

}  // namespace qor_log::detail
