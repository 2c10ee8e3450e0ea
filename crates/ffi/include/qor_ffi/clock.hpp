#pragma once
// The host tick counter and its conversion to nanoseconds. On Linux the
// ticks are CLOCK_MONOTONIC nanoseconds and the timebase is 1/1.

#include <cstdint>

namespace qor_ffi::clock {

/// nanoseconds = ticks * numer / denom.
struct Timebase {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
  bool operator==(const Timebase&) const = default;
};

/// The system's timebase; 1/1 when the system gives none or a zero denominator.
Timebase host_timebase() noexcept;

/// The host's monotonic tick counter now. Allocation- and lock-free.
std::uint64_t now_ticks() noexcept;

/// Ticks to nanoseconds under `tb` as a 128-bit product; a denominator of 0
/// counts as 1 and the remainder is dropped.
constexpr unsigned __int128 ticks_to_ns_with(Timebase tb, std::uint64_t ticks) noexcept {
  unsigned __int128 p = static_cast<unsigned __int128>(ticks) * tb.numer;
  return tb.denom <= 1 ? p : p / tb.denom;
}

/// Ticks to nanoseconds under the cached host timebase (filled once on
/// first use; lock-free afterwards, so realtime threads may call it once warm).
unsigned __int128 ticks_to_ns(std::uint64_t ticks) noexcept;

}  // namespace qor_ffi::clock
