/*
 * Turns decoded audio into a tempo, onset times and a musical key. The channels are averaged to
 * one signal, which feeds two separate paths. In the first, spectral flux becomes an envelope that
 * the tempo search and the onset picker both read, and both need the sample rate it was made with.
 * In the second, spectra are folded into twelve pitch classes and correlated with rotated key
 * profiles. No state outlives a call, and input shorter than one analysis frame gives an empty or
 * all-zero result, not an error.
 */
#include "qor_audio_tool/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "qor_audio_tool/fft.hpp"

namespace qor::analysis {

namespace {

constexpr std::size_t kEnvFrame = 2048;
// tempo_bpm and pick_onsets repeat this hop as the literal 512.0, so changing it here alone would
// skew tempo and onset times.
constexpr std::size_t kEnvHop = 512;
constexpr std::size_t kKeyFrame = 4096;
constexpr std::size_t kKeyHop = 2048;

std::vector<float> hann_float(std::size_t n) {
  std::vector<float> w(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Dividing by n - 1 makes the window symmetric with zeros at both ends, so n must be at least
    // 2.
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                   static_cast<double>(n - 1)));
  }
  return w;
}

float magnitude(const std::complex<double>& z) {
  return std::hypot(static_cast<float>(z.real()), static_cast<float>(z.imag()));
}

// Entry 0 is the tonic: best_key moves entry i to pitch class (t + i) % 12.
constexpr Chroma kMajorProfile = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr Chroma kMinorProfile = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

}  // namespace

std::vector<float> mono_signal(const wav::WavData& w) {
  if (w.channels == 0) return {};
  const std::size_t ch = w.channels;
  // Integer division drops an incomplete last frame: 7 stereo samples give 3 frames.
  const std::size_t frames = w.samples.size() / ch;
  if (ch == 1) return {w.samples.begin(), w.samples.begin() + static_cast<std::ptrdiff_t>(frames)};
  std::vector<float> m(frames);
  const auto count = static_cast<float>(ch);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += w.samples[f * ch + c];
    m[f] = sum / count;
  }
  return m;
}

std::vector<float> onset_envelope(const std::vector<float>& mono, std::uint32_t sample_rate) {
  const std::size_t n = mono.size();
  if (n < kEnvFrame) return {};
  const std::size_t m = (n - kEnvFrame) / kEnvHop + 1;
  const auto window = hann_float(kEnvFrame);
  fft::RealFft fft(kEnvFrame);
  std::vector<double> frame(kEnvFrame);
  std::vector<std::complex<double>> spec(kEnvFrame / 2 + 1);
  std::vector<float> prev(kEnvFrame / 2 + 1, 0.0f), mag(kEnvFrame / 2 + 1, 0.0f);
  std::vector<float> env(m, 0.0f);
  for (std::size_t k = 0; k < m; ++k) {
    for (std::size_t i = 0; i < kEnvFrame; ++i) frame[i] = mono[k * kEnvHop + i] * window[i];
    fft.forward(frame.data(), spec.data());
    float flux = 0.0f;
    for (std::size_t b = 0; b < spec.size(); ++b) {
      mag[b] = magnitude(spec[b]);
      const float d = mag[b] - prev[b];
      // Only rising bins count, so a decaying note adds nothing. The first frame has no
      // predecessor and stays at 0; otherwise its whole spectrum would look like an onset.
      if (k > 0 && d > 0.0f) flux += d;
    }
    env[k] = k > 0 ? flux : 0.0f;
    prev.swap(mag);
  }
  // About one second of hops, 86 at 44100 Hz. The local mean over this window is subtracted below,
  // leaving what stands out from its surroundings.
  const std::size_t win = sample_rate / kEnvHop;
  if (win < 2) return env;
  std::vector<float> out(m);
  double sum = 0;
  std::size_t lo = 0, hi = 0;  // the window [lo, hi) whose values `sum` holds
  for (std::size_t k = 0; k < m; ++k) {
    // The window is centred on k but cut at both ends of the envelope. Its bounds never move back,
    // which lets one running sum serve the whole pass, and it holds at least one value, so the
    // mean never divides by zero.
    const std::size_t s = k > win / 2 ? k - win / 2 : 0;
    const std::size_t e = std::min(s + win, m);
    while (hi < e) sum += env[hi++];
    while (lo < s) sum -= env[lo++];
    const auto mean = static_cast<float>(sum / static_cast<double>(e - s));
    out[k] = std::max(0.0f, env[k] - mean);
  }
  return out;
}

double tempo_bpm(const std::vector<float>& env, std::uint32_t sample_rate) {
  if (env.empty()) return 0;
  // Envelope frames per minute: at 44100 Hz about 5168, so 120 BPM has a beat every 43.07 frames.
  const double fpm = (static_cast<double>(sample_rate) / 512.0) * 60.0;
  const auto m = static_cast<double>(env.size());
  // A silent or very short envelope scores 0 for each candidate. The first one beats -1 and ties
  // don't replace it, so the result is then 60.
  double best = 60.0, best_score = -1;
  for (double c = 60.0; c <= 200.000000001; c += 0.1) {
    const double lag = fpm / c;
    double comb = 0;
    if (!(lag < 2 || lag > m / 1.5)) {
      // Beat phases are tried about a quarter frame apart, 172 of them for a lag of 43.07, and the
      // best aligned one counts.
      const auto phases = std::max<long long>(8, static_cast<long long>(std::floor(4 * lag)));
      for (long long p = 0; p < phases; ++p) {
        const double start = lag * static_cast<double>(p) / static_cast<double>(phases);
        if (start >= m - 1) continue;
        double sum = 0;
        long long count = 0;
        // Each position is computed from start, so rounding does not build up over the beats. x
        // must stay below m - 1 because the interpolation reads env[i + 1].
        for (double x = start; count == 0 || x < m - 1; x = start + lag * static_cast<double>(count)) {
          const auto i = static_cast<std::size_t>(x);
          const double f = x - static_cast<double>(i);
          sum += (1 - f) * env[i] + f * env[i + 1];
          ++count;
        }
        // Dividing by the root of the count, not the count, favours combs with more hits: nine
        // hits of 1 score 3, four score 2.
        comb = std::max(comb, sum / std::sqrt(static_cast<double>(count)));
      }
    }
    // Weights candidates by their distance from 120 BPM in octaves, with a spread of 1.5: 60 BPM
    // keeps about 0.80 of its comb score.
    const double g = (std::log2(c) - std::log2(120.0)) / 1.5;
    const double score = std::exp(-0.5 * g * g) * comb;
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

std::vector<double> pick_onsets(const std::vector<float>& env, std::uint32_t sample_rate, double threshold,
                                double min_interval_s) {
  std::vector<double> times;
  const std::size_t m = env.size();
  if (m < 7) return times;
  const double fr = static_cast<double>(sample_rate) / 512.0;
  auto gap = static_cast<long long>(std::floor(min_interval_s * fr));
  if (gap < 2) gap = 1;
  // Lets the first peak pass the gap test wherever it lies.
  long long last = -gap;
  const auto thr = static_cast<float>(threshold);
  std::vector<float> near;
  for (std::size_t k = 3; k + 3 < m; ++k) {
    const float v = env[k];
    bool peak = true;
    // The comparison is strict, so a flat top gives no peak, and two peaks are always at least 4
    // frames apart whatever the gap.
    for (std::size_t d = 1; d <= 3 && peak; ++d) peak = v > env[k - d] && v > env[k + d];
    if (!peak) continue;
    // A copy of up to 13 values around k, because nth_element reorders what it is given.
    near.assign(env.begin() + static_cast<std::ptrdiff_t>(k >= 6 ? k - 6 : 0),
                env.begin() + static_cast<std::ptrdiff_t>(std::min(k + 6, m - 1) + 1));
    const auto mid = near.begin() + static_cast<std::ptrdiff_t>(near.size() / 2);
    std::nth_element(near.begin(), mid, near.end());
    // The threshold multiplies the local median: with 1.5 and a median of 2, a peak of 3 stays and
    // 2.9 goes.
    if (v < *mid * thr) continue;
    // A peak inside the gap is dropped even if it is stronger than the one already kept.
    if (v > 0.0f && static_cast<long long>(k) - last >= gap) {
      times.push_back(static_cast<double>(k) / fr);
      last = static_cast<long long>(k);
    }
  }
  return times;
}

Chroma chroma(const std::vector<float>& mono, std::uint32_t sample_rate) {
  Chroma total{};
  const std::size_t n = mono.size();
  if (n < kKeyFrame) return total;
  std::vector<int> pitch_class(kKeyFrame / 2 + 1, -1);
  for (std::size_t b = 1; b <= kKeyFrame / 2; ++b) {
    const double f = static_cast<double>(sample_rate) * static_cast<double>(b) / 4096.0;
    // Skipped bins keep -1 and are left out of the sums. Bin 41 at 44100 Hz is 441.4 Hz, which
    // rounds to MIDI 69 and class 9, with C as 0.
    if (f < 65.0 || f > 0.45 * sample_rate) continue;
    const auto midi = static_cast<long long>(std::round(69.0 + 12.0 * std::log2(f / 440.0)));
    pitch_class[b] = static_cast<int>(((midi % 12) + 12) % 12);
  }
  const auto window = hann_float(kKeyFrame);
  fft::RealFft fft(kKeyFrame);
  std::vector<double> frame(kKeyFrame);
  std::vector<std::complex<double>> spec(kKeyFrame / 2 + 1);
  const std::size_t frames = (n - kKeyFrame) / kKeyHop + 1;
  for (std::size_t k = 0; k < frames; ++k) {
    for (std::size_t i = 0; i < kKeyFrame; ++i) frame[i] = mono[k * kKeyHop + i] * window[i];
    fft.forward(frame.data(), spec.data());
    Chroma sums{};
    for (std::size_t b = 1; b <= kKeyFrame / 2; ++b)
      if (pitch_class[b] >= 0) sums[static_cast<std::size_t>(pitch_class[b])] += magnitude(spec[b]);
    for (std::size_t p = 0; p < 12; ++p) total[p] += sums[p];
  }
  for (double& v : total) v /= static_cast<double>(frames);
  return total;
}

double pearson(const Chroma& a, const Chroma& b) {
  double ma = 0, mb = 0;
  for (std::size_t i = 0; i < 12; ++i) ma += a[i];
  for (std::size_t i = 0; i < 12; ++i) mb += b[i];
  ma /= 12;
  mb /= 12;
  double saa = 0, sbb = 0, sab = 0;
  for (std::size_t i = 0; i < 12; ++i) saa = std::fma(a[i] - ma, a[i] - ma, saa);
  // A flat vector has no defined correlation. best_key skips the NaN, so silence yields no key.
  if (saa <= 0) return std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < 12; ++i) sbb = std::fma(b[i] - mb, b[i] - mb, sbb);
  if (sbb <= 0) return std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < 12; ++i) sab = std::fma(a[i] - ma, b[i] - mb, sab);
  return sab / std::sqrt(saa * sbb);
}

bool best_key(const Chroma& c, Key& out) {
  bool found = false;
  double best = 0;
  for (int t = 0; t < 12; ++t) {
    for (int minor = 0; minor < 2; ++minor) {
      const Chroma& k = minor ? kMinorProfile : kMajorProfile;
      Chroma rotated{};
      for (int i = 0; i < 12; ++i) rotated[static_cast<std::size_t>((t + i) % 12)] = k[static_cast<std::size_t>(i)];
      const double r = pearson(c, rotated);
      if (!std::isfinite(r)) continue;
      // On a tie the earlier candidate stays: the lower tonic, and major before minor. out is
      // written only when a key is found.
      if (!found || r > best) {
        found = true;
        best = r;
        out = {t, minor == 1, r};
      }
    }
  }
  return found;
}

}  // namespace qor::analysis
