// The fader's gain smoother and the latency op's delay line. Realtime: no
// allocation after construction; float operations in the written order.

#include "qor_graph/dsp.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "qor_ffi/locked_region.hpp"

namespace qor_graph::dsp {

namespace {

/// A target counts as new when it is not the old one and either is not
/// finite or they differ by more than one part in 2^23 (and 2^-126).
bool dsp_target_changed(float next, float old) noexcept {
  if (next == old) return false;
  if (!std::isfinite(next) || !std::isfinite(old)) return true;
  const float tol = std::max(std::max(std::fabs(next), std::fabs(old)) * 0x1p-23f, 0x1p-126f);
  return std::fabs(next - old) > tol;
}

/// The rising raised cosine at position p of a fade of length len.
float dsp_rise(std::uint64_t p, std::uint32_t len) noexcept {
  if (len == 0 || p >= len) return 1.0f;
  const float x = 3.14159265358979323846f * static_cast<float>(p) / static_cast<float>(len);
  return 0.5f - 0.5f * std::cos(x);
}

}  // namespace

FaderState FaderState::for_rate(double rate) noexcept {
  const double f = std::isfinite(rate) && rate > 0 ? std::floor(rate * 0.05) : 0.0;
  return FaderState(static_cast<std::uint32_t>(std::min<double>(f, std::numeric_limits<std::uint32_t>::max())));
}

void FaderState::process(std::span<float> left, std::span<float> right, float left_target,
                         float right_target) noexcept {
  process_from(left.data(), right.data(), left, right, left_target, right_target);
}

void FaderState::process_from(const float* src_left, const float* src_right, std::span<float> left,
                              std::span<float> right, float left_target, float right_target) noexcept {
  // A fader that stands still (no ramp, the targets it has): both constant
  // gains in one loop, each channel's samples as its own loop gives them.
  if (init_ && ch_[0].left == 0 && ch_[1].left == 0 && left_target == ch_[0].target && right_target == ch_[1].target &&
      left.size() == right.size()) {
    const float gl = ch_[0].gain, gr = ch_[1].gain;
    float* l = left.data();
    float* r = right.data();
    for (std::size_t i = 0; i < left.size(); ++i) {
      l[i] = src_left[i] * gl;
      r[i] = src_right[i] * gr;
    }
    return;
  }
  const float targets[2] = {left_target, right_target};
  if (!init_) {
    for (std::size_t c = 0; c < 2; ++c) {
      ch_[c].gain = ch_[c].target = targets[c];
      ch_[c].step = 0;
      ch_[c].left = 0;
    }
    init_ = true;
  } else {
    for (std::size_t c = 0; c < 2; ++c) {
      Channel& k = ch_[c];
      if (!dsp_target_changed(targets[c], k.target)) continue;
      k.target = targets[c];
      if (k.ramp > 0) {
        k.step = (k.target - k.gain) / static_cast<float>(k.ramp);
        k.left = k.ramp;
      } else {
        k.gain = k.target;
        k.left = 0;
      }
    }
  }
  std::span<float> planes[2] = {left, right};
  const float* from[2] = {src_left, src_right};
  for (std::size_t c = 0; c < 2; ++c) {
    Channel& k = ch_[c];
    std::size_t i = 0;
    const std::size_t n = planes[c].size();
    float* s = planes[c].data();
    const float* x = from[c];
    for (; i < n && k.left > 0; ++i) {
      --k.left;
      k.gain = k.left == 0 ? k.target : k.gain + k.step;
      s[i] = x[i] * k.gain;
    }
    // Past the ramp the gain holds: one straight loop.
    const float g = k.gain;
    for (; i < n; ++i) s[i] = x[i] * g;
  }
}

DelayLine::DelayLine(std::uint32_t max_delay)
    : ring_(qor_ffi::os::prefaulted(
          2 * static_cast<std::size_t>(max_delay == 0 ? 2u : std::bit_ceil(max_delay + 1u)), 0.0f)) {}

void delay_process(std::span<float> ring, DelayCore& k, std::uint32_t d, std::uint32_t x, bool hold,
                   std::span<float> left, std::span<float> right) noexcept {
  const auto size = static_cast<std::uint32_t>(ring.size() / 2);
  if (size == 0 || (size & (size - 1)) != 0) return;
  const std::uint32_t mask = size - 1;
  if (k.written == 0 && d < size) {
    // A new line starts at its delay and plays dry until it has the history.
    k.delay = k.prev = d;
  } else if (d != k.delay && k.xlen == 0 && d < k.written && d < size && !k.held) {
    k.prev = k.delay;
    k.delay = d;
    k.xpos = 0;
    k.xlen = x;
  }
  k.write &= mask;
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float in_l = left[i], in_r = right[i];
    ring[2 * k.write] = in_l;
    ring[2 * k.write + 1] = in_r;
    const std::uint32_t at = (k.write - k.delay) & mask;
    float out_l = ring[2 * at], out_r = ring[2 * at + 1];
    if (k.xlen > 0) {
      const std::uint32_t pt = (k.write - k.prev) & mask;
      const float w = dsp_rise(k.xpos, k.xlen);
      out_l = w * out_l + (1.0f - w) * ring[2 * pt];
      out_r = w * out_r + (1.0f - w) * ring[2 * pt + 1];
      if (++k.xpos >= k.xlen) k.xlen = k.xpos = 0;
    }
    if (k.held) {
      const std::uint64_t seen = k.written + i + 1;
      const std::uint64_t from = std::max<std::uint64_t>(k.delay, k.hold_end);
      if (seen <= from || (hold && seen <= from + 1)) {
        if (hold) k.hold_end = seen;
        out_l = in_l;
        out_r = in_r;
      } else {
        const float w = dsp_rise(seen - from - 1, x);
        out_l = w * out_l + (1.0f - w) * in_l;
        out_r = w * out_r + (1.0f - w) * in_r;
      }
    }
    left[i] = out_l;
    right[i] = out_r;
    k.write = (k.write + 1) & mask;
  }
  k.written = k.written > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                        : k.written + n;
  if (k.held && std::max<std::uint64_t>(k.hold_end, k.delay) + x < k.written) k.held = false;
}

}  // namespace qor_graph::dsp
