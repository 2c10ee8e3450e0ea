/*
 * Adds reverb to interleaved float audio in place: eight feedback comb filters run in parallel,
 * and their sum passes through four allpass filters in series. The delay tunings are scaled from
 * 44.1 kHz to the given rate and stored combs first, allpasses after, an order the sample loop
 * indexes by. One buffer holds all twelve delay lines and is cleared and reused for each channel.
 * The result is mixed with the unprocessed sample by the wet level.
 */
#include "qor_audio_tool/reverb.hpp"

#include <cmath>

#if defined(__SSE__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace qor::cmd {
namespace {

constexpr std::array<double, 8> kCombs = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<double, 4> kAllpasses = {556, 441, 341, 225};

// A decaying tail falls into subnormal floats, which are many times slower
// and far below anything a file can carry; they are flushed to zero.
class FlushDenormals {
 public:
#if defined(__SSE__)
  // Bit 15 flushes subnormal results to zero and bit 6 reads subnormal inputs as zero; the
  // destructor restores the caller's mode.
  FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#endif
};

}  // namespace

std::array<std::size_t, 12> reverb_delay_lengths(std::uint32_t sample_rate) {
  std::array<std::size_t, 12> out{};
  auto scaled = [&](double tuning) {
    const double l = std::round(tuning * sample_rate / 44100.0);
    // A line needs at least one slot, or the index wrap in the sample loop would never match. At
    // 48 kHz 1116 scales to 1214.69, stored as 1215.
    return l <= 1 ? std::size_t{1} : static_cast<std::size_t>(l);
  };
  for (std::size_t k = 0; k < 8; ++k) out[k] = scaled(kCombs[k]);
  for (std::size_t k = 0; k < 4; ++k) out[8 + k] = scaled(kAllpasses[k]);
  return out;
}

void reverb_inplace(std::vector<float>& samples, std::uint16_t channels, std::uint32_t sample_rate, double room_size,
                    double damping, double wet_level) {
  if (channels == 0 || samples.size() < channels) return;
  // A room_size of 0 to 1 gives 0.70 to 0.98; staying below 1 makes the tail decay.
  const auto feedback = static_cast<float>(room_size * static_cast<double>(0.28f) + static_cast<double>(0.7f));
  const auto damp1 = static_cast<float>(damping * static_cast<double>(0.4f));
  const float damp2 = 1.0f - damp1;
  const auto wet = static_cast<float>(wet_level);
  const float dry = 1.0f - wet;
  const auto lengths = reverb_delay_lengths(sample_rate);
  std::size_t total = 0;
  for (auto l : lengths) total += l;
  std::vector<float> lines(total);
  const std::size_t frames = samples.size() / channels;
  FlushDenormals ftz;
  // Channels never feed each other, so each runs alone over the whole file.
  for (std::uint16_t c = 0; c < channels; ++c) {
    std::fill(lines.begin(), lines.end(), 0.0f);
    std::array<float*, 12> line{};
    std::array<std::size_t, 12> idx{};
    std::array<float, 8> store{};
    float* p = lines.data();
    for (std::size_t k = 0; k < 12; ++k) {
      line[k] = p;
      p += lengths[k];
    }
    float* s = samples.data() + c;
    for (std::size_t f = 0; f < frames; ++f, s += channels) {
      const float x = *s;
      const float input = x * 0.015f;
      float acc = 0.0f;
      for (std::size_t k = 0; k < 8; ++k) {
        const float out = line[k][idx[k]];
        store[k] = out * damp2 + store[k] * damp1;
        line[k][idx[k]] = input + store[k] * feedback;
        if (++idx[k] == lengths[k]) idx[k] = 0;
        acc += out;
      }
      for (std::size_t k = 8; k < 12; ++k) {
        const float b = line[k][idx[k]];
        // The line must take acc before the next statement overwrites it.
        line[k][idx[k]] = acc + b * 0.5f;
        acc = b - acc;
        if (++idx[k] == lengths[k]) idx[k] = 0;
      }
      *s = wet * acc + dry * x;
    }
  }
}

}  // namespace qor::cmd
