#pragma once
// Rotors step through the alternatives of a group once per loop wrap of
// their clock; the block publishes each rotor's step in a sequenced record
// the control side reads, and a rotor gate opens a path while its rotor
// stands on the path's step.

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace qor_graph::rotor {

inline constexpr std::size_t kRotors = 64;

/// One rotor's published record, written by the block under `sequence`.
struct RotorCounter {
  std::atomic<std::uint64_t> sequence{0};
  std::atomic<std::uint64_t> step{0}, wraps{0}, step_frame{~0ull}, applied{0};
};

struct RotorReading {
  std::uint16_t step = 0;
  std::uint64_t wraps = 0, step_frame = ~0ull, applied = 0;
  bool operator==(const RotorReading&) const = default;
};

class RotorCounterTable {
 public:
  /// Any thread: slot `slot`'s record, or nothing for a slot above 63 or
  /// after four attempts that met a write in progress.
  std::optional<RotorReading> read(std::size_t slot) const noexcept;
  /// The one writer (whoever holds the realtime object).
  void write(std::size_t slot, const RotorReading& r) noexcept;
  std::array<RotorCounter, kRotors>& records() noexcept { return records_; }

 private:
  std::array<RotorCounter, kRotors> records_;
};

/// A rotor as the block keeps it.
struct RotorState {
  std::uint64_t step_frame = ~0ull;
  std::uint64_t wraps = 0;
  std::uint64_t applied = 0;
  std::uint16_t prev_step = 0, step = 0, steps = 0;
  std::uint8_t clock = 0;
  bool held = false;
};

/// A rotor gate's gain: a raised-cosine ramp between closed and open.
struct RotorGateState {
  float start = 0, target = 0;
  std::uint32_t done = 0, length = 0;
  /// 0 closed, 1 open, 2 not yet set.
  std::uint8_t open = 2;
  /// Realtime: ramps toward the open state over `fade` frames and applies the gain.
  void process(bool open, std::uint32_t fade, std::span<float> left, std::span<float> right) noexcept;
  /// The gain reached so far.
  float gain() const noexcept;
};

}  // namespace qor_graph::rotor
