/*
 * Computes second-order filter coefficients for a frequency, sample rate and Q, and runs such a
 * filter over interleaved samples in place, with separate state for each channel.
 */
#include "qor_audio_tool/biquad.hpp"

#include <cmath>

namespace qor::cmd {
namespace {

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  // Scaling by a0 makes the leading feedback coefficient an implied 1, so five values are enough.
  return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

Biquad biquad_lowpass(double f, double sample_rate, double q) {
  const double w0 = 2 * M_PI * f / sample_rate, cs = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  return normalised((1 - cs) / 2, 1 - cs, (1 - cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
}

Biquad biquad_highpass(double f, double sample_rate, double q) {
  const double w0 = 2 * M_PI * f / sample_rate, cs = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  return normalised((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + alpha, -2 * cs, 1 - alpha);
}

Biquad biquad_peaking(double f, double sample_rate, double q, double gain_db) {
  // The divisor is 40 because the gain at the centre is a squared: +6 dB gives 1.413, and its
  // square is about 2.
  const double a = std::pow(10.0, gain_db / 40);
  const double w0 = 2 * M_PI * f / sample_rate, cs = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  return normalised(1 + alpha * a, -2 * cs, 1 - alpha * a, 1 + alpha / a, -2 * cs, 1 - alpha / a);
}

void apply_biquad_inplace(std::vector<float>& samples, std::uint16_t channels, const Biquad& bq) {
  if (channels == 0 || samples.size() < channels) return;
  // State starts at zero on each call, so filtering a stream in pieces would restart the filter at
  // each join.
  std::vector<double> s1(channels, 0.0), s2(channels, 0.0);
  run_biquad(samples.data(), 0, samples.size() / channels, channels, bq, s1.data(), s2.data());
}

}  // namespace qor::cmd
