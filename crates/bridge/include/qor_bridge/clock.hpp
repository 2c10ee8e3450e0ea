#pragma once
// The small monotonic clock the handover bounds are measured with, behind an
// interface so that tests can drive time.

#include <chrono>
#include <cstdint>
#include <string>

namespace qor_bridge::clock {

/// Time since a clock's own start.
struct Elapsed {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const Elapsed&) const = default;
};

class Clock {
 public:
  virtual ~Clock() = default;
  /// Any thread: the time elapsed since the clock started.
  virtual Elapsed now() const = 0;
};

/// The monotonic clock, starting at its creation.
class SystemClock final : public Clock {
 public:
  SystemClock() : start_(std::chrono::steady_clock::now()) {}
  Elapsed now() const override;
  /// "SystemClock(" the start instant in nanoseconds of the monotonic clock ")".
  std::string debug() const;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qor_bridge::clock
