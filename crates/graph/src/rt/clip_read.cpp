// The clip readers: a 5-point Lagrange resampler per channel reading a
// region of resident data. Realtime: nothing allocates; float operations in
// the written order.

#include <algorithm>
#include <cmath>

#include "qor_graph/dsp.hpp"

namespace qor_graph::dsp {

namespace {

/// One step of a channel: pushes the source frames the phase has passed,
/// then adds the interpolated value (when `out` is given).
template <class Next>
inline void clr_step(ChannelResampler& r, Next&& next, float* out, float gain, double ratio) noexcept {
  while (r.phase >= 1.0) {
    r.ring[r.oldest] = next();
    r.oldest = r.oldest == 4 ? 0 : r.oldest + 1;
    r.phase -= 1.0;
  }
  if (out != nullptr) {
    const float f = static_cast<float>(r.phase);
    const auto at = [&](std::uint32_t k) { return r.ring[(r.oldest + k) % 5]; };
    const float xm2 = at(0), xm1 = at(1), x0 = at(2), x1 = at(3), x2 = at(4);
    const float fp2 = f + 2.0f, fp1 = f + 1.0f, fm1 = f - 1.0f, fm2 = f - 2.0f;
    const float v = xm2 * (fp1 * f * fm1 * fm2) / 24.0f - xm1 * (fp2 * f * fm1 * fm2) / 6.0f +
                    x0 * (fp2 * fp1 * fm1 * fm2) / 4.0f - x1 * (fp2 * fp1 * f * fm2) / 6.0f +
                    x2 * (fp2 * fp1 * f * fm1) / 24.0f;
    *out = std::fmaf(gain, v, *out);
  }
  r.phase += ratio;
}

}  // namespace

std::uint32_t prime_steps(double ratio) noexcept {
  if (!(ratio > 0.0) || !std::isfinite(ratio)) return 2;
  const double p = std::round(2.0 / ratio);
  return p >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(p);
}

std::uint64_t frames_needed(double phase, double ratio, std::uint64_t steps) noexcept {
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < steps; ++i) {
    while (phase >= 1.0) {
      ++n;
      phase -= 1.0;
    }
    phase += ratio;
  }
  return n;
}

std::uint64_t ClipRead::count_ahead(double ratio, std::uint64_t frames) const noexcept {
  return frames_needed(ch[0].phase, ratio, frames + (prime ? prime_steps(ratio) : 0));
}

template <class Fetch>
void ClipRead::run(Fetch&& fetch, std::span<float> left, std::span<float> right, double ratio, float gain) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  const std::uint32_t primes = prime ? prime_steps(ratio) : 0;
  std::uint64_t used = 0;
  float* outs[2] = {left.data(), right.data()};
  for (std::size_t c = 0; c < 2; ++c) {
    ChannelResampler& r = ch[c];
    std::uint64_t k = 0;
    auto next = [&]() noexcept { return fetch(c, k++); };
    for (std::uint32_t i = 0; i < primes; ++i) clr_step(r, next, nullptr, gain, ratio);
    for (std::size_t i = 0; i < n; ++i) clr_step(r, next, outs[c] + i, gain, ratio);
    used = k;
  }
  position += used;
  prime = false;
}

void ClipRead::render(const desc::SampleData& data, const Region& region, std::span<float> left,
                      std::span<float> right, double ratio, float gain) noexcept {
  const std::uint64_t len = region.length();
  const std::span<const float> src[2] = {data.channel(0), data.channel(1)};
  const std::uint64_t p = position;
  run(
      [&](std::size_t c, std::uint64_t k) noexcept -> float {
        if (len == 0) return 0.0f;
        std::uint64_t at;
        if (region.looping) {
          at = region.start + (p + k) % len;
        } else {
          if (p + k >= len) return 0.0f;
          at = region.start + p + k;
        }
        return at < src[c].size() ? src[c][at] : 0.0f;
      },
      left, right, ratio, gain);
}

void ClipRead::resample(std::span<const float> left_src, std::span<const float> right_src, std::span<float> left,
                        std::span<float> right, double ratio, float gain) noexcept {
  const std::span<const float> src[2] = {left_src, right_src};
  run([&](std::size_t c, std::uint64_t k) noexcept -> float { return k < src[c].size() ? src[c][k] : 0.0f; }, left,
      right, ratio, gain);
}

}  // namespace qor_graph::dsp
