/*
 * Computes a fade curve and time bounds for a handover, and sizes and advances a ring buffer for
 * delayed audio.
 */
#include "qor_bridge/handover.hpp"

#include <cmath>
#include <numbers>

namespace qor_bridge::handover {

Fade Fade::make() noexcept {
  Fade f;
  for (std::uint32_t i = 0; i < kFadeFrames; ++i)
    f.gain[i] = static_cast<float>((1.0 - std::cos(std::numbers::pi * i / kFadeFrames)) / 2.0);
  // Set directly so the fade ends at exactly 1, free of cosine rounding.
  f.gain[kFadeFrames] = 1.0f;
  return f;
}

namespace {
std::chrono::nanoseconds from_seconds(double s) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}
}  // namespace

std::chrono::nanoseconds take_bound(std::uint32_t max_frames, double sample_rate) {
  const std::uint64_t f = std::max<std::uint32_t>(max_frames, 1);
  // Blocks shorter than the fade are counted as the number needed to cover it, rounded up, plus
  // one; longer blocks count twice.
  const std::uint64_t n = f < kFadeFrames ? (kFadeFrames + f - 1) / f + 1 : 2;
  return from_seconds(static_cast<double>(f * n) / std::max(sample_rate, 1.0));
}

std::chrono::nanoseconds cycle_budget(std::uint32_t frames, double sample_rate) {
  return from_seconds(static_cast<double>(std::max<std::uint32_t>(frames, 1)) * 4.0 / std::max(sample_rate, 1.0));
}

DelayLine::DelayLine(std::uint32_t channels, std::uint32_t max_delay, std::uint32_t block_frames)
    : channels_(std::max<std::uint32_t>(channels, 1)),
      capacity_(std::max<std::uint32_t>(max_delay, 16384) + std::max<std::uint32_t>(block_frames, 1)),
      max_delay_(std::max<std::uint32_t>(max_delay, 16384)),
      ring_(std::size_t{channels_} * capacity_, 0.0f) {}

void DelayLine::advance(std::uint32_t frames) noexcept {
  // An advance is capped at one block. With a delay of 16384 and blocks of 512 the capacity is
  // 16896, so 16800 + 200 wraps to 104.
  w_ = static_cast<std::uint32_t>((std::uint64_t{w_} + std::min(capacity_ - max_delay_, frames)) % capacity_);
}

}  // namespace qor_bridge::handover
