/*
 * Analyses a signal into three per-frame tracks (pitch, smoothed power spectrum, share of noise in
 * each bin) and rebuilds a signal from them. The pitch track comes first, because both spectral
 * analyses set their window length and harmonic spacing from it and return one row per pitch
 * frame. Synthesis splits the envelope's power by the noise share, adding pulses for the periodic
 * rest and shaped noise for the share itself. Frame j is centred on sample j × hop throughout, so
 * the tracks must share one sample rate, and the two matrices and the synthesis one transform
 * size.
 */
#include "qor_audio_tool/vocoder.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

#include "qor_audio_tool/fft.hpp"

namespace qor::vocoder {

namespace {

constexpr double kVoPi = std::numbers::pi;
// F0 of unvoiced frames for the envelope's window and smoothing width.
constexpr double kUnvoicedF0 = 500.0;
// A frame is voiced when its normalised difference dips below this.
constexpr double kVoicingDip = 0.25;
// First dip that counts as the period (below it the first local minimum wins).
constexpr double kPeriodDip = 0.15;

double hop_samples(std::uint32_t fs) { return static_cast<double>(fs) * kFramePeriodMs / 1000.0; }

double sample_at(const std::vector<double>& x, long long i) {
  return (i >= 0 && i < static_cast<long long>(x.size())) ? x[static_cast<std::size_t>(i)] : 0.0;
}

// Hann-windowed frame of `length` samples centred on `centre`, zero-padded to
// the transform; returns Σ window².
double windowed_frame(const std::vector<double>& x, long long centre, std::size_t length, std::vector<double>& out) {
  // The buffer is reused from frame to frame, so the tail beyond `length` must be cleared.
  // `length` must not exceed `out`'s size.
  std::fill(out.begin(), out.end(), 0.0);
  double energy = 0;
  const auto half = static_cast<long long>(length / 2);
  for (std::size_t i = 0; i < length; ++i) {
    // The half-sample offset makes the window symmetric with no zero weight at its ends.
    const double w = 0.5 - 0.5 * std::cos(2 * kVoPi * (static_cast<double>(i) + 0.5) / static_cast<double>(length));
    out[i] = sample_at(x, centre - half + static_cast<long long>(i)) * w;
    energy += w * w;
  }
  return energy;
}

// Σ of `cum`'s bins over [-0.5, pos) for pos inside the spectrum, the bin
// at pos counted by its covered fraction.
double integral_inside(const std::vector<double>& cum, double pos) {
  // Bin i covers [i - 0.5, i + 0.5), and cum[i] sums the bins before it. For pos = 2.25, shifted
  // is 2.75, which gives cum[2] plus 0.75 of bin 2. A pos below -0.5 would turn negative before
  // the unsigned cast, so callers must mirror it first.
  const double shifted = pos + 0.5;
  const auto i = static_cast<std::size_t>(std::floor(shifted));
  const double t = shifted - static_cast<double>(i);
  if (i + 1 >= cum.size()) return cum.back();
  return cum[i] + (cum[i + 1] - cum[i]) * t;
}

}  // namespace

std::size_t frame_count(std::uint32_t fs, std::size_t n) {
  if (fs == 0) return 0;
  // The extra one is the frame at sample 0, so an empty signal still has one frame. If the frame
  // period were 5 ms, 48000 samples at 48000 Hz would give 200 + 1 = 201.
  return static_cast<std::size_t>(1000.0 * static_cast<double>(n) / fs / kFramePeriodMs) + 1;
}

std::size_t fft_size(std::uint32_t fs) {
  // Three periods of the lowest pitch is the longest window the envelope asks for. The size ends
  // strictly above it: a span of exactly 2048 gives 4096.
  const double span = 3.0 * fs / kF0Floor;
  std::size_t n = 4;
  while (static_cast<double>(n) <= span) n <<= 1;
  return n;
}

// Compares a stretch of signal with itself shifted by each candidate period, and takes the lag
// where the normalised difference dips. Frames where no dip is deep enough, or whose pitch leaves
// the allowed range, keep 0, which the other functions read as unvoiced.
std::vector<double> estimate_f0(const std::vector<double>& x, std::uint32_t fs) {
  const std::size_t frames = frame_count(fs, x.size());
  std::vector<double> f0(frames, 0.0);
  if (x.empty()) return f0;
  const auto tau_max = static_cast<std::size_t>(std::ceil(fs / kF0Floor));
  const auto tau_min = static_cast<std::size_t>(std::floor(fs / kF0Ceiling));
  const std::size_t width = tau_max;
  const double hop = hop_samples(fs);
  // Frames quieter than 50 dB below the loudest are unvoiced.
  std::vector<double> energy(frames, 0.0);
  // The largest index read is width - 1 + tau_max + 1, since the lags run one past tau_max to give
  // the parabola a right-hand neighbour.
  std::vector<double> seg(width + tau_max + 2);
  double loudest = 0;
  for (std::size_t j = 0; j < frames; ++j) {
    const auto c = static_cast<long long>(std::llround(static_cast<double>(j) * hop));
    const long long s = c - static_cast<long long>((width + tau_max) / 2);
    double e = 0;
    for (std::size_t i = 0; i < width; ++i) e += sample_at(x, s + static_cast<long long>(i)) * sample_at(x, s + static_cast<long long>(i));
    energy[j] = e;
    loudest = std::max(loudest, e);
  }
  std::vector<double> d(tau_max + 2), dn(tau_max + 2);
  for (std::size_t j = 0; j < frames; ++j) {
    if (energy[j] <= loudest * 1e-5 || energy[j] < 1e-12) continue;
    const auto c = static_cast<long long>(std::llround(static_cast<double>(j) * hop));
    const long long s = c - static_cast<long long>((width + tau_max) / 2);
    for (std::size_t i = 0; i < seg.size(); ++i) seg[i] = sample_at(x, s + static_cast<long long>(i));
    // Difference function and its cumulative-mean normalisation.
    double running = 0;
    dn[0] = 1;
    for (std::size_t tau = 1; tau <= tau_max + 1; ++tau) {
      double sum = 0;
      for (std::size_t i = 0; i < width; ++i) {
        const double diff = seg[i] - seg[i + tau];
        sum += diff * diff;
      }
      d[tau] = sum;
      running += sum;
      // Dividing by the mean of the differences so far makes the thresholds independent of level.
      // A difference that stays at 10 for all lags gives 1 throughout, and a perfect repeat gives
      // 0. Digital silence would divide by zero, so it counts as 1.
      dn[tau] = running > 0 ? sum * static_cast<double>(tau) / running : 1.0;
    }
    std::size_t best = 0;
    // Lags are tried from the shortest up, because a periodic signal dips just as deeply at two or
    // three periods and a plain minimum could land an octave low. Once under the threshold, the
    // walk continues to the bottom of that dip.
    for (std::size_t tau = std::max<std::size_t>(tau_min, 2); tau <= tau_max; ++tau) {
      if (dn[tau] < kPeriodDip) {
        while (tau + 1 <= tau_max && dn[tau + 1] < dn[tau]) ++tau;
        best = tau;
        break;
      }
    }
    if (best == 0) {
      best = std::max<std::size_t>(tau_min, 2);
      // With no dip under kPeriodDip, the lowest value in the range is taken; the strict
      // comparison keeps the shorter lag on a tie.
      for (std::size_t tau = best; tau <= tau_max; ++tau)
        if (dn[tau] < dn[best]) best = tau;
    }
    if (dn[best] >= kVoicingDip) continue;
    // Parabola through the dip for a fractional period.
    const double a = dn[best - 1], b = dn[best], cc = dn[best + 1];
    const double den = a - 2 * b + cc;
    // For neighbours 0.3 and 0.2 around 0.1, den is 0.3 and the shift 0.5 × 0.1 / 0.3 ≈ 0.167, so
    // a lag of 100 becomes 100.167 and 48000 Hz gives about 479.2 Hz. A flat or inverted triple
    // has no minimum and keeps the whole lag.
    const double shift = den > 0 ? std::clamp(0.5 * (a - cc) / den, -0.5, 0.5) : 0.0;
    const double period = static_cast<double>(best) + shift;
    const double f = fs / period;
    if (f >= kF0Floor && f <= kF0Ceiling) f0[j] = f;
  }
  // A voiced frame alone between unvoiced ones is a false detection.
  for (std::size_t j = 0; j < frames; ++j) {
    // Clearing in place is sound: a frame is cleared only if its right neighbour is already
    // unvoiced, so no later decision changes. Runs of two survive.
    const bool left = j > 0 && f0[j - 1] > 0;
    const bool right = j + 1 < frames && f0[j + 1] > 0;
    if (f0[j] > 0 && !left && !right) f0[j] = 0;
  }
  return f0;
}

Matrix spectral_envelope(const std::vector<double>& x, std::uint32_t fs, const std::vector<double>& f0,
                         std::size_t fft) {
  const std::size_t bins = fft / 2 + 1;
  fft::RealFft tr(fft);
  std::vector<double> frame(fft), power(bins), cum(bins + 1);
  std::vector<std::complex<double>> spec(bins);
  Matrix env(f0.size(), std::vector<double>(bins, 0.0));
  const double hop = hop_samples(fs);
  for (std::size_t j = 0; j < f0.size(); ++j) {
    const double f = f0[j] > 0 ? f0[j] : kUnvoicedF0;
    // Three periods, so at 48000 Hz an unvoiced frame uses 3 × 48000 / 500 = 288 samples.
    const auto length = std::min(fft, static_cast<std::size_t>(std::lround(3.0 * fs / f)));
    const double wsq = windowed_frame(x, std::llround(static_cast<double>(j) * hop), length, frame);
    tr.forward(frame.data(), spec.data());
    for (std::size_t k = 0; k < bins; ++k) power[k] = std::norm(spec[k]);
    // Mean power over one harmonic spacing around each bin (the spectrum
    // mirrored at both ends), read from the running integral.
    cum[0] = 0;
    for (std::size_t k = 0; k < bins; ++k) cum[k + 1] = cum[k] + power[k];
    const double total = cum[bins];
    auto integral = [&](double pos) {  // Σ power over [-0.5, pos) in bin units, mirrored outside
      const double top = static_cast<double>(bins) - 0.5;
      // Reflection is about the outer edge of the end bins, so bin 0 is its own neighbour. The
      // range [-1.5, 1.5) gives cum[2] + cum[1], which is bin 0 twice plus bin 1.
      if (pos < -0.5) return -(integral_inside(cum, -1.0 - pos));
      if (pos > top) return 2 * total - integral_inside(cum, 2 * top - pos);
      return integral_inside(cum, pos);
    };
    const double width = f * static_cast<double>(fft) / fs;
    for (std::size_t k = 0; k < bins; ++k) {
      const double lo = static_cast<double>(k) - width / 2, hi = static_cast<double>(k) + width / 2;
      const double mean = (integral(hi) - integral(lo)) / width;
      // Scaled to a one-sided power density: white noise of variance v comes out near 2v / fs,
      // whatever the window length. Synthesis undoes this with its factor fs / 2. The floor also
      // catches differences of running sums that round to zero or below.
      env[j][k] = std::max(2.0 * mean / (static_cast<double>(fs) * wsq), 1e-20);
    }
  }
  return env;
}

Matrix aperiodicity(const std::vector<double>& x, std::uint32_t fs, const std::vector<double>& f0, std::size_t fft) {
  const std::size_t bins = fft / 2 + 1;
  fft::RealFft tr(fft);
  std::vector<double> frame(fft), power(bins);
  std::vector<std::complex<double>> spec(bins);
  // Rows start as pure noise, and unvoiced frames keep that value.
  Matrix ap(f0.size(), std::vector<double>(bins, 1.0));
  const double hop = hop_samples(fs);
  const double bin_hz = static_cast<double>(fs) / static_cast<double>(fft);
  for (std::size_t j = 0; j < f0.size(); ++j) {
    if (f0[j] <= 0) continue;
    const double f = f0[j];
    // Four periods: the main lobes of neighbouring harmonics end where they meet.
    const auto length = std::min(fft, static_cast<std::size_t>(std::lround(4.0 * fs / f)));
    windowed_frame(x, std::llround(static_cast<double>(j) * hop), length, frame);
    double sum_w = 0, sum_w2 = 0;
    for (std::size_t i = 0; i < length; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * kVoPi * (static_cast<double>(i) + 0.5) / static_cast<double>(length));
      sum_w += w;
      sum_w2 += w * w;
    }
    tr.forward(frame.data(), spec.data());
    for (std::size_t k = 0; k < bins; ++k) power[k] = std::norm(spec[k]);
    auto at = [&](double hz) {
      const double pos = hz / bin_hz;
      const auto i = static_cast<std::size_t>(pos);
      if (i + 1 >= bins) return power[bins - 1];
      const double t = pos - static_cast<double>(i);
      return power[i] * (1 - t) + power[i + 1] * t;
    };
    // Per harmonic: the periodic energy of its lobe against the noise read
    // between harmonics, as shares of the band's power.
    const double nyquist = fs / 2.0;
    const auto harmonics = static_cast<std::size_t>(nyquist / f);
    if (harmonics == 0) continue;
    std::vector<double> periodic(harmonics), noise(harmonics);
    const double bins_per_band = f / bin_hz;
    // Turns a lobe's peak height into its energy summed over bins. For this window it is about 1.5
    // × fft / length: with fft 2048 and 1920 samples (100 Hz at 48000 Hz), 1.6.
    const double lobe_energy = sum_w2 * static_cast<double>(fft) / (sum_w * sum_w);
    for (std::size_t h = 1; h <= harmonics; ++h) {
      double peak = 0;
      // The search spans 15 % of the spacing either side, to tolerate a slightly wrong pitch. The
      // bound 0.1501 keeps the last step in despite rounding.
      for (double off = -0.15; off <= 0.1501; off += 0.05) peak = std::max(peak, at((static_cast<double>(h) + off) * f));
      const double valley = 0.5 * (at((static_cast<double>(h) - 0.5) * f) + at((static_cast<double>(h) + 0.5) * f));
      noise[h - 1] = valley * bins_per_band;
      periodic[h - 1] = std::max(peak - valley, 0.0) * lobe_energy;
    }
    std::vector<double> share(harmonics);
    for (std::size_t h = 0; h < harmonics; ++h) {
      double n = 0, p = 0;
      // Pooling with the adjacent harmonics steadies the estimate; the end harmonics have one
      // neighbour fewer.
      for (std::size_t g = (h > 0 ? h - 1 : 0); g <= std::min(h + 1, harmonics - 1); ++g) {
        n += noise[g];
        p += periodic[g];
      }
      share[h] = n + p > 0 ? std::clamp(n / (n + p), 0.001, 1.0) : 1.0;
    }
    for (std::size_t k = 0; k < bins; ++k) {
      // Harmonic 1 sits at index 0. For a pitch of 100 Hz, a bin at 250 Hz gives 1.5, halfway
      // between the shares of harmonics 2 and 3.
      const double pos = static_cast<double>(k) * bin_hz / f - 1.0;  // harmonic index from 0
      if (pos <= 0) {
        ap[j][k] = share[0];
      } else if (pos >= static_cast<double>(harmonics - 1)) {
        ap[j][k] = share[harmonics - 1];
      } else {
        const auto i = static_cast<std::size_t>(pos);
        const double t = pos - static_cast<double>(i);
        ap[j][k] = share[i] * (1 - t) + share[i + 1] * t;
      }
    }
  }
  return ap;
}

// Needs a row in `envelope` and `ap` for each pitch frame, with fft / 2 + 1 bins.
std::vector<double> synthesise(const std::vector<double>& f0, const Matrix& envelope, const Matrix& ap,
                               std::size_t fft, std::uint32_t fs, std::size_t length) {
  std::vector<double> y(length, 0.0);
  if (f0.empty() || length == 0) return y;
  const std::size_t bins = fft / 2 + 1;
  const double hop = hop_samples(fs);
  const std::size_t frames = f0.size();
  fft::RealFft tr(fft);
  std::vector<std::complex<double>> spec(bins), cep_spec(bins);
  std::vector<double> buf(fft);
  auto frame_of = [&](double t) {
    return std::min(frames - 1, static_cast<std::size_t>(std::max(0.0, std::round(t / hop))));
  };
  auto f0_at = [&](double t) {
    const std::size_t j = frame_of(t);
    if (f0[j] <= 0) return 0.0;
    const double pos = t / hop;
    const auto i = static_cast<std::size_t>(std::max(0.0, std::floor(pos)));
    // Interpolates only between two voiced frames; next to an unvoiced one the nearest frame's
    // pitch is held, so it never slides towards 0.
    if (i + 1 >= frames || f0[i] <= 0 || f0[i + 1] <= 0) return f0[j];
    const double a = pos - static_cast<double>(i);
    return f0[i] * (1 - a) + f0[i + 1] * a;
  };

  // Periodic part: one minimum-phase pulse per period.
  double phase = 1.0;
  bool was_voiced = false;
  for (std::size_t t = 0; t < length; ++t) {
    const double f = f0_at(static_cast<double>(t));
    if (f <= 0) {
      was_voiced = false;
      continue;
    }
    // Phase counts periods. Starting at 1 fires a pulse on the first voiced sample, with frac 0.
    if (!was_voiced) phase = 1.0;
    was_voiced = true;
    if (phase < 1.0) {
      phase += f / fs;
      if (phase < 1.0) continue;
    }
    // The pulse falls `frac` samples before this one.
    const double frac = (phase - 1.0) / (f / fs);
    phase -= 1.0;
    if (frac > 1.0) phase = 0.0;
    const std::size_t j = frame_of(static_cast<double>(t));
    const double period = fs / f;
    for (std::size_t k = 0; k < bins; ++k) {
      const double periodic = envelope[j][k] * (1.0 - std::clamp(ap[j][k], 0.0, 1.0));
      // The factor `period` makes up for there being one pulse per period, so average power does
      // not depend on pitch. The 0.5 turns log power into log amplitude.
      cep_spec[k] = {0.5 * std::log(std::max(periodic * fs * period / 2.0, 1e-30)), 0.0};
    }
    // Minimum phase: fold the real cepstrum onto its causal half.
    tr.inverse(cep_spec.data(), buf.data());
    for (double& v : buf) v /= static_cast<double>(fft);
    // Indices 0 and fft / 2 are their own mirror images and stay undoubled; doubling them would
    // alter the magnitude.
    for (std::size_t i = 1; i < fft / 2; ++i) {
      buf[i] *= 2;
      buf[fft - i] = 0;
    }
    tr.forward(buf.data(), spec.data());
    for (std::size_t k = 0; k < bins; ++k) {
      const double shift = 2 * kVoPi * static_cast<double>(k) * (1.0 - std::min(frac, 1.0)) / static_cast<double>(fft);
      spec[k] = std::exp(spec[k]) * std::polar(1.0, -shift);
    }
    tr.inverse(spec.data(), buf.data());
    // Starts one sample early so that the fractional delay lands on time.
    const long long start = static_cast<long long>(t) - 1;
    for (std::size_t i = 0; i < fft; ++i) {
      const long long p = start + static_cast<long long>(i);
      if (p >= 0 && p < static_cast<long long>(length)) y[static_cast<std::size_t>(p)] += buf[i] / static_cast<double>(fft);
    }
  }

  // Aperiodic part: shaped noise, one window of two frame periods per frame.
  std::mt19937 rng(0x5eed);
  std::normal_distribution<double> gauss(0.0, 1.0);
  const auto span = static_cast<std::size_t>(std::lround(2 * hop));
  std::vector<double> noise(fft);
  for (std::size_t j = 0; j < frames; ++j) {
    for (double& v : noise) v = gauss(rng);
    tr.forward(noise.data(), spec.data());
    for (std::size_t k = 0; k < bins; ++k) {
      const double share = f0[j] > 0 ? std::clamp(ap[j][k], 0.0, 1.0) : 1.0;
      spec[k] *= std::sqrt(envelope[j][k] * share * fs / 2.0);
    }
    tr.inverse(spec.data(), buf.data());
    const long long start = std::llround(static_cast<double>(j) * hop) - static_cast<long long>(span / 2);
    for (std::size_t i = 0; i < span; ++i) {
      const long long p = start + static_cast<long long>(i);
      if (p < 0 || p >= static_cast<long long>(length)) continue;
      // Neighbouring frames lie half a window apart and hold independent noise, so their powers
      // add: sin² + cos² = 1 keeps the level even.
      const double w = std::sin(kVoPi * (static_cast<double>(i) + 0.5) / static_cast<double>(span));
      y[static_cast<std::size_t>(p)] += buf[i] / static_cast<double>(fft) * w;
    }
  }
  return y;
}

}  // namespace qor::vocoder
