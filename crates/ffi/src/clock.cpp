/*
 * Reads the monotonic clock as a nanosecond tick count and converts ticks through a timebase
 * ratio, which is 1/1 here.
 */
#include "qor_ffi/clock.hpp"

#include <time.h>

namespace qor_ffi::clock {

Timebase host_timebase() noexcept {
  // CLOCK_MONOTONIC already counts nanoseconds.
  return Timebase{1, 1};
}

std::uint64_t now_ticks() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

unsigned __int128 ticks_to_ns(std::uint64_t ticks) noexcept {
  // Worked out once, on first use; a zero denominator is replaced before it can reach the
  // conversion.
  static const Timebase TB = [] {
    Timebase tb = host_timebase();
    if (tb.denom == 0) tb = Timebase{1, 1};
    return tb;
  }();
  return ticks_to_ns_with(TB, ticks);
}

}  // namespace qor_ffi::clock
