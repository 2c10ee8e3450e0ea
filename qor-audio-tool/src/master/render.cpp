// One render pass of the master: gain, curve, quantisation with TPDF dither,
// the streaming writer and a meter of exactly what is written.
#include <algorithm>
#include <cmath>

#include "qor_audio_tool/master.hpp"

namespace qor::master {
namespace {

// Rendering works block by block, so the conversion buffers stay the same size however long the
// input is.
constexpr std::uint64_t kBlockFrames = 65536;

// SplitMix64: the step and its finaliser.
std::uint64_t next(std::uint64_t& state) noexcept {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The top 53 bits fill a double's significand exactly, so the result lies in [0, 1) without
// rounding and can't reach 1.
double unit(std::uint64_t z) noexcept { return static_cast<double>(z >> 11) * 0x1.0p-53; }

}  // namespace

// The difference of two uniform values has a triangular distribution between -1 and 1 with mean 0.
// Separate statements fix the order of the two draws, so a given seed yields the same noise.
double tpdf(std::uint64_t& state) noexcept {
  const double u1 = unit(next(state));
  const double u2 = unit(next(state));
  return u1 - u2;
}

// Needs a non-zero channel count and a curve value for each frame. The writer goes back to the
// caller inside the result, along with the meter's figures.
Rendered render_pass(const wav::WavData& input, const std::vector<float>& curve, const RenderSettings& settings,
                     const std::string& output_path) {
  const std::uint32_t channels = input.channels;
  const std::uint64_t frames = input.samples.size() / channels;
  const bool is_float = settings.bit_depth == 32;
  Rendered out;
  out.writer = std::make_unique<wav::AtomicWavWriter>(output_path, input.sample_rate, channels,
                                                      static_cast<std::uint16_t>(settings.bit_depth), is_float);
  loudness::Meter meter(channels, input.sample_rate, true);
  const double gain = std::pow(10.0, settings.total_gain_db / 20.0);
  const bool dither = settings.dither && !is_float;
  std::uint64_t state = settings.seed;  // every pass starts the sequence afresh
  const double scale = settings.bit_depth == 16 ? 32768.0 : 8388608.0;
  std::vector<float> fblock(static_cast<std::size_t>(channels) * kBlockFrames);
  std::vector<std::int32_t> iblock(is_float ? 0 : fblock.size());
  for (std::uint64_t first = 0; first < frames; first += kBlockFrames) {
    const std::uint64_t n = std::min(kBlockFrames, frames - first);
    const float* x = input.samples.data() + first * channels;
    for (std::uint64_t i = 0; i < n; ++i) {
      // One factor serves all channels of a frame, which keeps their balance unchanged.
      const double factor = gain * static_cast<double>(curve[first + i]);
      for (std::uint32_t ch = 0; ch < channels; ++ch) {
        const std::size_t at = i * channels + ch;
        const double y = factor * static_cast<double>(x[at]);
        if (is_float) {
          fblock[at] = static_cast<float>(y);
          continue;
        }
        // Draws run frame by frame and channel by channel, so changing the loop order would change
        // the output for a given seed.
        const double d = dither ? tpdf(state) : 0.0;
        const double v = std::fma(y, scale, d);
        // Rounds to the nearest step, with halves going up, then limits the value to the integer
        // range. At 16 bits, 0.5 becomes 16384 while 1.0 would be 32768 and is held at 32767.
        const double q = std::clamp(std::floor(v + 0.5), -scale, scale - 1);
        iblock[at] = static_cast<std::int32_t>(q);
        // The meter gets the quantised value, not y. A float holds it exactly, as q needs no more
        // than 24 significant bits.
        fblock[at] = static_cast<float>(q / scale);
      }
    }
    if (is_float) {
      out.writer->write_float(fblock.data(), n);
    } else {
      out.writer->write_pcm(iblock.data(), n);
    }
    meter.add(fblock.data(), n);
  }
  out.stats = meter.finish();
  return out;
}

}  // namespace qor::master
