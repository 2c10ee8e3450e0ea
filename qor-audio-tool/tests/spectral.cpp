/*
 * Synthesises test signals and reduces recordings to one number, either a frequency or a mean
 * difference in dB. Both distance functions start from the same framing and Hann-windowed
 * transform, turn magnitudes into dB, and then compare only what rises above a floor 60 dB under
 * the louder input's peak. One pairs frames by index, so a time shift between its inputs raises
 * the result; the other averages power over time first, so inputs of different lengths can be
 * compared. The functions keep no state between calls, and the shell helpers report success as a
 * plain bool.
 */
#include "spectral.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>

#include "qor_audio_tool/fft.hpp"

namespace qor_audio_tool_test {

namespace {

constexpr std::size_t kStftSize = 2048;
constexpr std::size_t kStftHop = 512;

// Only whole frames are transformed: 2559 samples give one frame, 2560 give two, and fewer than
// 2048 give an empty result. The 1e-9 keeps the logarithm finite, so a silent bin reads -180 dB.
std::vector<std::vector<double>> stft_db(const std::vector<double>& x) {
  qor::fft::RealFft fft(kStftSize);
  std::vector<double> frame(kStftSize);
  std::vector<std::complex<double>> spec(kStftSize / 2 + 1);
  std::vector<std::vector<double>> out;
  for (std::size_t s = 0; s + kStftSize <= x.size(); s += kStftHop) {
    for (std::size_t i = 0; i < kStftSize; ++i)
      frame[i] = x[s + i] * (0.5 - 0.5 * std::cos(2 * kTestPi * static_cast<double>(i) / kStftSize));
    fft.forward(frame.data(), spec.data());
    std::vector<double> db(spec.size());
    for (std::size_t k = 0; k < spec.size(); ++k) db[k] = 20 * std::log10(std::abs(spec[k]) + 1e-9);
    out.push_back(std::move(db));
  }
  return out;
}

double peak_of(const std::vector<std::vector<double>>& s) {
  double m = -1e9;
  for (const auto& f : s)
    for (double v : f) m = std::max(m, v);
  return m;
}

}  // namespace

std::vector<double> sines(const std::vector<std::pair<double, double>>& partials, double seconds, int rate) {
  std::vector<double> v(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < v.size(); ++i)
    for (const auto& [f, a] : partials) v[i] += a * std::sin(2 * kTestPi * f * static_cast<double>(i) / rate);
  return v;
}

// The phase is the integral of the frequency f0 * exp(k * t), which keeps the sine continuous
// while its pitch rises. From 50 to 12000 Hz in 4 s, k is ln(240) / 4, about 1.37. Because k is a
// divisor, f0 and f1 must differ, and both must be positive.
std::vector<double> sweep(double f0, double f1, double seconds, int rate, double amp) {
  std::vector<double> v(static_cast<std::size_t>(seconds * rate));
  const double k = std::log(f1 / f0) / seconds;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    v[i] = amp * std::sin(2 * kTestPi * f0 * (std::exp(k * t) - 1) / k);
  }
  return v;
}

// The first channel sets the length, so at least one channel is required and the others must not
// be shorter.
std::vector<double> interleave_channels(const std::vector<std::vector<double>>& chans) {
  std::vector<double> v;
  for (std::size_t i = 0; i < chans[0].size(); ++i)
    for (const auto& c : chans) v.push_back(c[i]);
  return v;
}

std::vector<double> channel_of(const std::vector<double>& inter, int channels, int c) {
  std::vector<double> v;
  for (std::size_t i = static_cast<std::size_t>(c); i < inter.size(); i += static_cast<std::size_t>(channels))
    v.push_back(inter[i]);
  return v;
}

double dominant_hz(const std::vector<double>& x, int rate, double lo, double hi) {
  // Padding to a power of two at least twice the length makes the bins finer: 44100 samples at
  // 44100 Hz give n = 131072 and bins of about 0.34 Hz.
  std::size_t n = 1;
  while (n < x.size() * 2) n <<= 1;
  qor::fft::RealFft fft(n);
  std::vector<double> frame(n, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i)
    frame[i] = x[i] * (0.5 - 0.5 * std::cos(2 * kTestPi * static_cast<double>(i) / static_cast<double>(x.size())));
  std::vector<std::complex<double>> spec(n / 2 + 1);
  fft.forward(frame.data(), spec.data());
  const double bin_hz = static_cast<double>(rate) / static_cast<double>(n);
  std::size_t best = 1;
  // The first and last bins are left out so that best - 1 and best + 1 exist for the peak fit
  // below.
  for (std::size_t k = 1; k + 1 < spec.size(); ++k) {
    const double f = static_cast<double>(k) * bin_hz;
    if (f < lo || f > hi) continue;
    if (std::abs(spec[k]) > std::abs(spec[best])) best = k;
  }
  const double a = std::log(std::abs(spec[best - 1]) + 1e-300), b = std::log(std::abs(spec[best]) + 1e-300),
               c = std::log(std::abs(spec[best + 1]) + 1e-300);
  // Vertex of the parabola through the three log magnitudes, in bins from the middle one. Logs 0,
  // 2, 1 give 0.5 * (0 - 1) / -3, about 0.17 of a bin towards the larger neighbour; three
  // collinear points have no vertex and give 0.
  const double d = (a - 2 * b + c) != 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0.0;
  return (static_cast<double>(best) + d) * bin_hz;
}

double stft_distance_db(const std::vector<double>& a, const std::vector<double>& b, int /*rate*/) {
  const auto sa = stft_db(a), sb = stft_db(b);
  const double floor = std::max(peak_of(sa), peak_of(sb)) - 60;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t f = 0; f < std::min(sa.size(), sb.size()); ++f) {
    for (std::size_t k = 0; k < sa[f].size(); ++k) {
      if (sa[f][k] < floor && sb[f][k] < floor) continue;
      // Raising both values to the floor limits what a bin present in one signal alone can add:
      // with the floor at -10 dB, 20 against -100 counts as 30, not 120.
      sum += std::fabs(std::max(sa[f][k], floor) - std::max(sb[f][k], floor));
      ++count;
    }
  }
  return count ? sum / static_cast<double>(count) : 0.0;
}

double average_spectrum_distance_db(const std::vector<double>& a, const std::vector<double>& b, int /*rate*/) {
  auto avg = [](const std::vector<double>& x) {
    const auto s = stft_db(x);
    std::vector<double> power(kStftSize / 2 + 1, 0.0);
    // Averaging is done on power, not on dB, and divides by this signal's own frame count. With no
    // frames the loop is skipped and the bins end at -180 dB, from the 1e-18 added below.
    for (const auto& f : s)
      for (std::size_t k = 0; k < f.size(); ++k) power[k] += std::pow(10.0, f[k] / 10) / static_cast<double>(s.size());
    for (double& p : power) p = 10 * std::log10(p + 1e-18);
    return power;
  };
  const auto pa = avg(a), pb = avg(b);
  const double floor = std::max(*std::max_element(pa.begin(), pa.end()), *std::max_element(pb.begin(), pb.end())) - 60;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < pa.size(); ++k) {
    if (pa[k] < floor && pb[k] < floor) continue;
    sum += std::fabs(std::max(pa[k], floor) - std::max(pb[k], floor));
    ++count;
  }
  return count ? sum / static_cast<double>(count) : 0.0;
}

bool run_command(const std::string& line) { return std::system(line.c_str()) == 0; }

bool have_program(const std::string& program) {
  return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace qor_audio_tool_test
