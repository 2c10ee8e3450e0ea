#pragma once
// One second-order section, normalised by a0, run in transposed direct form II.

#include <cstdint>
#include <vector>

namespace qor::cmd {

struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

/// Cookbook low-pass and high-pass at `f` Hz with quality `q`.
Biquad biquad_lowpass(double f, double sample_rate, double q);
Biquad biquad_highpass(double f, double sample_rate, double q);
/// Cookbook peaking band.
Biquad biquad_peaking(double f, double sample_rate, double q, double gain_db);

/// Runs `bq` over every whole frame with fresh zero state per channel; a
/// trailing partial frame is left as it is.
void apply_biquad_inplace(std::vector<float>& samples, std::uint16_t channels, const Biquad& bq);

namespace detail {
// The state lives in locals so it stays in registers: the samples and the
// caller's state arrays could alias as far as the compiler knows.
template <int Channels>
inline void run_biquad_fixed(float* samples, std::uint64_t from, std::uint64_t to, const Biquad& bq, double* s1,
                             double* s2) {
  double a[Channels], b[Channels];
  for (int c = 0; c < Channels; ++c) {
    a[c] = s1[c];
    b[c] = s2[c];
  }
  const double b0 = bq.b0, b1 = bq.b1, b2 = bq.b2, a1 = bq.a1, a2 = bq.a2;
  for (std::uint64_t f = from; f < to; ++f) {
    float* frame = samples + f * Channels;
    for (int c = 0; c < Channels; ++c) {
      const double x = frame[c];
      const double y = b0 * x + a[c];
      a[c] = b[c] + b1 * x - a1 * y;
      b[c] = b2 * x - a2 * y;
      frame[c] = static_cast<float>(y);
    }
  }
  for (int c = 0; c < Channels; ++c) {
    s1[c] = a[c];
    s2[c] = b[c];
  }
}
}  // namespace detail

/// The recursion over frames [from, to) with the caller's state (s1, s2 per channel).
inline void run_biquad(float* samples, std::uint64_t from, std::uint64_t to, std::uint16_t channels,
                       const Biquad& bq, double* s1, double* s2) {
  if (channels == 1) return detail::run_biquad_fixed<1>(samples, from, to, bq, s1, s2);
  if (channels == 2) return detail::run_biquad_fixed<2>(samples, from, to, bq, s1, s2);
  for (std::uint64_t f = from; f < to; ++f) {
    float* frame = samples + f * channels;
    for (std::uint16_t c = 0; c < channels; ++c) {
      const double x = frame[c];
      const double y = bq.b0 * x + s1[c];
      s1[c] = s2[c] + bq.b1 * x - bq.a1 * y;
      s2[c] = bq.b2 * x - bq.a2 * y;
      frame[c] = static_cast<float>(y);
    }
  }
}

}  // namespace qor::cmd
