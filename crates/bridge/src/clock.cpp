#include "qor_bridge/clock.hpp"

#include <fmt/format.h>

namespace qor_bridge::clock {

Elapsed SystemClock::now() const {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  const auto n = static_cast<std::uint64_t>(ns < 0 ? 0 : ns);
  return {n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

std::string SystemClock::debug() const {
  return fmt::format("SystemClock({}ns)",
                     std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count());
}

}  // namespace qor_bridge::clock
