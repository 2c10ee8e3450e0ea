#pragma once
// The input IO callback's state, inside the exclusive cell that either the
// callback (one block at a time) or the device thread (while the device is
// stopped) holds.

#include <cstdint>
#include <memory>
#include <optional>

#include "qor_ffi/capture.hpp"
#include "qor_graph/input.hpp"

namespace qor_graph::input {

/// Meter constants: peak decay in dB per second, peak hold and RMS time constant in seconds.
inline constexpr double kDecayDbPerSecond = 20.0;
inline constexpr double kHoldSeconds = 1.5;
inline constexpr double kRmsSeconds = 0.3;
/// The larger of two block peaks at or above this counts a full-scale block (1 − 2^−15).
inline constexpr float kFullScale = 0.999969482421875f;
/// Sample times end below 2^48: the take slots keep 48 bits.
inline constexpr std::uint64_t kSampleTimeLimit = std::uint64_t{1} << 48;

/// Where one captured channel is read from.
struct ChannelRoute {
  std::uint16_t stream = 0;
  std::uint16_t offset = 0;
  std::uint16_t stream_channels = 0;
};

/// One side (before or after the gain) of the meter.
struct MeterSide {
  float peak[2] = {0, 0};
  float held[2] = {0, 0};
  std::uint32_t hold_count[2] = {0, 0};
  double mean_square[2] = {0, 0};
  std::uint32_t clips = 0;
};

struct InputCtx {
  std::optional<std::uint64_t> prev_end;
  cap::CaptureProducer producer;
  std::unique_ptr<InputPublish> publisher;
  std::uint32_t channels = 1;
  double sample_rate = 0;
  std::uint32_t streams = 0;
  /// Of the running take, since its last stamp.
  std::uint64_t missing = 0;
  std::uint32_t flags = 0;
  std::uint64_t gap_threshold = 0;
  /// Coefficients for `coef_frames`-frame blocks.
  std::uint32_t coef_frames = 0;
  double decay = 1.0, rms_coef = 0.0, hold_frames = 0.0;
  ChannelRoute route[2];
  float prev_gain = 1.0f;
  std::uint32_t last_word = 0;
  bool head_written = false, broken = false, stamp_written = false;
  MeterSide raw, gained;
  InputStatus record;

  /// Recomputes the meter coefficients for `frames`-frame blocks.
  void set_block(std::uint32_t frames) noexcept;
  /// Forgets the running take's per-take state.
  void reset_take() noexcept {
    missing = 0;
    flags = 0;
    head_written = broken = stamp_written = false;
  }
};

}  // namespace qor_graph::input
