#pragma once
// The input device's status as the telemetry region's input section shows
// it, and the seam through which the input device publishes it.

#include <cstdint>

#include "qor_graph/meters.hpp"

namespace qor_graph::input {

/// The input device's status record, refreshed once per input cycle.
struct InputStatus {
  /// Host ticks of the last input cycle's time stamp.
  std::uint64_t host_time = 0;
  double sample_rate = 0;
  /// Frames of the last input cycle (the device's buffer size until the first).
  std::uint32_t frames = 0;
  /// Bits 0 and 2 set by every running cycle, bit 1 while a take is captured.
  std::uint32_t flags = 0;
  /// Cycles that started later than the previous one ended.
  std::uint64_t forward_jumps = 0;
  /// Cycles that found the input state taken and were skipped.
  std::uint64_t skipped_cycles = 0;
  /// Frames lost while capturing (no room in the capture ring).
  std::uint64_t lost_frames = 0;
  /// Cycles whose raw peak, and whose peak after the input gain, reached 0.9999695.
  std::uint64_t raw_overs = 0, gain_overs = 0;
  /// Consecutive cycles whose raw input was entirely zero.
  std::uint64_t zero_cycles = 0;
  /// Frames written into the capture ring.
  std::uint64_t captured_frames = 0;
  /// The input meter after the input gain, and of the raw input.
  meters::Entry gained, raw;
};

/// Where the input device publishes its status (the telemetry region's input writer).
class InputPublish {
 public:
  virtual ~InputPublish() = default;
  /// Input IO thread: the record of the last cycle.
  virtual void publish(const InputStatus& s) noexcept = 0;
  /// Control thread, input stopped: the record with the running flags and
  /// the zero-cycle count cleared, and both meters cleared but their clip counts.
  virtual void publish_stopped(const InputStatus& s) noexcept = 0;
};

}  // namespace qor_graph::input
