// The master's lookahead limiter: true-peak envelope, detector, release and
// the smoothed gain curve.
#include <algorithm>
#include <cmath>
#include <deque>
#include <numbers>

#include "qor_audio_tool/master.hpp"

namespace qor::master {
namespace {

constexpr int kTaps = 32;
constexpr int kPhases = 4;
constexpr std::uint64_t kBlock = 256;  // frames per release block

// The zeroth-order modified Bessel function of the first kind, as its series.
double bessel_i0(double x) {
  // Each term comes from the one before by a factor q / m², so no factorial is formed and nothing
  // overflows. The loop normally ends once a term is too small to change the sum in double
  // precision.
  const double q = (x / 2) * (x / 2);
  double sum = 1;
  double term = 1;
  for (int m = 1; m < 200; ++m) {
    term *= q / (static_cast<double>(m) * static_cast<double>(m));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// The larger of each value and the kernel's absolute output, with `fma`
// instructions where the machine has them. Both clones round every step
// once, so they give the same bits.
__attribute__((target_clones("fma", "default")))
void interpolate_phase(const float* x, std::uint64_t positions, const float* taps, float* peaks) {
  // Position m reads x[m] to x[m + 31], so the caller must provide positions + 31 readable values.
  // Peaks are only raised, which lets phases and channels share one array.
  for (std::uint64_t m = 0; m < positions; ++m) {
    float acc = 0.0f;
    const float* xm = x + m;
    for (int k = 0; k < kTaps; ++k) acc = std::fma(taps[k], xm[k], acc);
    peaks[m] = std::max(peaks[m], std::fabs(acc));
  }
}

// One non-negligible coefficient of a phase. The offset is subtracted from the position, so a
// larger offset reaches further back in the input.
struct Tap {
  double h;
  std::int64_t offset;
};

__attribute__((target_clones("fma", "default")))
void oversample_phase(const float* x, std::uint64_t positions, const Tap* taps, std::size_t count, float* peaks) {
  for (std::uint64_t m = 0; m < positions; ++m) {
    double acc = 0.0;
    for (std::size_t t = 0; t < count; ++t) {
      acc = std::fma(taps[t].h, static_cast<double>(x[static_cast<std::int64_t>(m) - taps[t].offset]), acc);
    }
    peaks[m] = std::max(peaks[m], std::fabs(static_cast<float>(acc)));
  }
}

// First estimator: a Kaiser-windowed sinc at quarter-frame phases, in single
// precision.
void first_estimator(const float* samples, std::uint64_t frames, std::uint32_t channels, std::vector<float>& a) {
  const std::vector<float>& taps = interpolator();
  // The 32 zeros on each side cover the kernel's reach. The last position, frames + 31, reads up
  // to index 1 + frames + 31 + 31 = frames + 63, the final element.
  std::vector<float> x(frames + 64);
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    for (std::uint64_t i = 0; i < frames; ++i) {
      const float s = samples[i * channels + ch];
      x[32 + i] = s;
      // Frame i lives at index 16 + i of the padded peaks, which leaves 16 positions on either
      // side for ringing outside the signal. Whole-frame times take the sample itself, so phase 0
      // needs no kernel.
      a[16 + i] = std::max(a[16 + i], std::fabs(s));
    }
    // Position m holds time m - 16 + j/4, from x[m + k - 31] = padded[m + k + 1].
    for (int j = 1; j < kPhases; ++j) interpolate_phase(x.data() + 1, frames + 32, &taps[j * kTaps], a.data());
  }
}

// Second estimator: a Hann-windowed sinc at F phases per frame, in double,
// below 192 kHz.
void second_estimator(const float* samples, std::uint64_t frames, std::uint32_t channels, std::uint32_t rate,
                      std::vector<float>& b) {
  const int f = rate < 96000 ? 4 : 2;
  std::vector<std::vector<Tap>> phases(static_cast<std::size_t>(f));
  for (int n = -24; n <= 24; ++n) {
    const double w = 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * (n + 24) / 48.0));
    const double arg = std::numbers::pi * n / f;
    const double sinc = std::fabs(static_cast<double>(n)) <= 1e-6 ? 1.0 : std::sin(arg) / arg;
    const double h = w * sinc;
    // This drops the window's zero ends and the sinc's zero crossings. Phase 0 is left with its
    // centre tap alone (weight 1, offset 24 / f), so it reproduces the input samples.
    if (std::fabs(h) <= 1e-6) continue;
    phases[static_cast<std::size_t>((n + 24) % f)].push_back(Tap{h, (n + 24) / f});
  }
  // With f = 4 the base is -10 and the centre tap's offset is 6, so position 0 reads x index -16
  // and position 16 + i lines up with frame i, the layout fold_edges expects. The padding is then
  // 28, beyond the lowest index read, -21, and the highest, frames + 21.
  const std::int64_t base = 24 / f - 16;       // x index of position 0, offset 0
  const std::uint64_t pad = 2 * (24 / f) + 16;  // zeros before and after
  std::vector<float> x(frames + 2 * pad);
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    for (std::uint64_t i = 0; i < frames; ++i) x[pad + i] = samples[i * channels + ch];
    const float* origin = x.data() + static_cast<std::int64_t>(pad) + base;
    for (const auto& taps : phases) oversample_phase(origin, frames + 32, taps.data(), taps.size(), b.data());
  }
}

}  // namespace

// Builds the table on first use and keeps it for the life of the program, so the reference stays
// valid. Row j holds the 32 taps for a time j/4 of a frame after a sample; row 0 stays zero
// because first_estimator starts at phase 1.
const std::vector<float>& interpolator() {
  static const std::vector<float> table = [] {
    std::vector<float> t(kPhases * kTaps, 0.0f);
    const double i0_beta = bessel_i0(8.0);
    for (int j = 1; j < kPhases; ++j) {
      double raw[kTaps];
      double sum = 0;
      for (int k = 0; k < kTaps; ++k) {
        // With j from 1 to 3 this time is never whole, so the division by pt below can't hit zero.
        // It runs from -15.75 to 15.75, inside the window's half-width of 16.
        const double tt = 15 - k + j / 4.0;
        const double pt = std::numbers::pi * tt;
        const double r = tt / 16;
        raw[k] = std::sin(pt) / pt * bessel_i0(8.0 * std::sqrt(std::max(1.0 - r * r, 0.0))) / i0_beta;
        sum += raw[k];
      }
      // Dividing by the sum gives each phase unit gain at DC, so a constant signal reads the same
      // at every phase.
      for (int k = 0; k < kTaps; ++k) t[static_cast<std::size_t>(j * kTaps + k)] = static_cast<float>(raw[k] / sum);
    }
    return t;
  }();
  return table;
}

// Peaks that ring before the first frame or after the last have no gain of their own to reduce
// them. Their maxima are charged to the first and last 16 frames instead; with fewer than 16
// frames, both maxima reach every frame.
void fold_edges(const std::vector<float>& padded, std::uint64_t frames, std::vector<float>& env) {
  for (std::uint64_t i = 0; i < frames; ++i) env[i] = std::max(env[i], padded[16 + i]);
  float before = 0.0f;
  float after = 0.0f;
  for (std::uint64_t m = 0; m < 16; ++m) {
    before = std::max(before, padded[m]);
    after = std::max(after, padded[frames + 16 + m]);
  }
  const std::uint64_t edge = std::min<std::uint64_t>(frames, 16);
  for (std::uint64_t i = 0; i < edge; ++i) {
    env[i] = std::max(env[i], before);
    env[frames - 1 - i] = std::max(env[frames - 1 - i], after);
  }
}

// Takes the maximum over channels as well as phases, so a single envelope, and later a single gain
// curve, serves all channels. From 192 kHz up, the first estimator works alone.
std::vector<float> peak_envelope(const float* samples, std::uint64_t frames, std::uint32_t channels,
                                 std::uint32_t sample_rate) {
  std::vector<float> env(frames, 0.0f);
  std::vector<float> padded(frames + 32, 0.0f);
  first_estimator(samples, frames, channels, padded);
  fold_edges(padded, frames, env);
  if (sample_rate < 192000) {
    std::fill(padded.begin(), padded.end(), 0.0f);
    second_estimator(samples, frames, channels, sample_rate, padded);
    fold_edges(padded, frames, env);
  }
  return env;
}

// Sets out[j] to the maximum of v over j - back to j + ahead, clipped to v, in linear time
// overall. For v = {1, 3, 2}, back 0 and ahead 1, the result is {3, 3, 2}. n may exceed v.size();
// a window wholly past the end gives 0.
std::vector<float> sliding_max(const std::vector<float>& v, std::uint64_t n, std::uint64_t back,
                               std::uint64_t ahead) {
  std::vector<float> out(n, 0.0f);
  std::deque<std::uint64_t> q;  // indices whose values decrease from front to back
  const std::uint64_t len = v.size();
  std::uint64_t next = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    for (; next < len && next <= j + ahead; ++next) {
      while (!q.empty() && !(v[q.back()] > v[next])) q.pop_back();
      // Older entries that are no larger were popped first, since the new one outlasts them in the
      // window. The front is therefore the window's maximum.
      q.push_back(next);
    }
    while (!q.empty() && q.front() + back < j) q.pop_front();
    out[j] = q.empty() ? 0.0f : v[q.front()];
  }
  return out;
}

Release fixed_release(double release_ms, std::uint32_t sample_rate, std::uint64_t frames) {
  Release r;
  // The factor by which excess reduction decays per frame. For 100 ms at 48000 Hz it is
  // exp(-1/4800), so after 4800 frames about 37 % of the excess is left.
  const auto c = static_cast<float>(std::exp(-1.0 / ((release_ms / 1000.0) * sample_rate)));
  r.coefficients.assign((frames + kBlock - 1) / kBlock, c);
  r.mean_ms = release_ms;
  return r;
}

// Picks a release time per block from the crest factor, peak over RMS, of the surrounding 200 ms
// on each side. Dense material gets a long release and spiky material a short one.
Release auto_release(const float* samples, std::uint64_t frames, std::uint32_t channels,
                     std::uint32_t sample_rate) {
  const std::uint64_t blocks = (frames + kBlock - 1) / kBlock;
  std::vector<float> peaks(blocks, 0.0f);
  std::vector<double> energy(blocks, 0.0);
  std::vector<std::uint64_t> block_frames(blocks, 0);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    const std::uint64_t end = std::min(frames, (b + 1) * kBlock);
    block_frames[b] = end - b * kBlock;
    for (std::uint64_t i = b * kBlock * channels; i < end * channels; ++i) {
      const float s = samples[i];
      peaks[b] = std::max(peaks[b], std::fabs(s));
      energy[b] += static_cast<double>(s) * static_cast<double>(s);
    }
  }
  // The reach on each side in blocks: at 44100 Hz, 8820 / 256 = 34.45 rounds to 34.
  const auto w = static_cast<std::uint64_t>(std::round(sample_rate * 0.2 / 256.0));
  const std::vector<float> held = sliding_max(peaks, blocks, w, w);
  // Running sums over blocks, so each window's energy and frames cost O(1).
  std::vector<double> e_sum(blocks + 1, 0.0);
  std::vector<std::uint64_t> f_sum(blocks + 1, 0);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    e_sum[b + 1] = e_sum[b] + energy[b];
    f_sum[b + 1] = f_sum[b] + block_frames[b];
  }
  Release r;
  r.coefficients.resize(blocks);
  double total_ms = 0;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    // Subtracting the smaller of b and w keeps the unsigned index from wrapping below zero in the
    // first blocks.
    const std::uint64_t lo = b - std::min(b, w);
    const std::uint64_t hi = std::min(b + w, blocks - 1);
    const double ms = (e_sum[hi + 1] - e_sum[lo]) / (static_cast<double>(channels) *
                                                     static_cast<double>(f_sum[hi + 1] - f_sum[lo]));
    const float peak = held[b];
    // Silence has no crest factor and takes 9, which leads to the shortest release and avoids the
    // logarithm of zero.
    const double crest = (ms > 0 && peak > 0)
                             ? 20.0 * static_cast<double>(std::log10(peak)) - 10.0 * std::log10(ms) - 6.0
                             : 9.0;
    const double t = std::clamp(crest / 9.0, 0.0, 1.0);
    // A crest of 6 dB or less gives 200 ms, 10.5 dB gives t = 0.5 and about 63 ms, and 15 dB or
    // more gives 20 ms.
    const double release_ms = 200.0 * std::pow(0.1, t);
    r.coefficients[b] = static_cast<float>(std::exp(-1.0 / ((release_ms / 1000.0) * sample_rate)));
    total_ms += release_ms;
  }
  r.mean_ms = blocks ? total_ms / static_cast<double>(blocks) : 0.0;
  return r;
}

Lengths lengths(double lookahead_ms, std::uint32_t sample_rate) {
  Lengths l;
  l.lookahead = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(lookahead_ms * sample_rate / 1000.0)));
  l.smoothing = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::round(static_cast<double>(l.lookahead) / 3.0)));
  // Three moving averages of length S in a row draw on 3S - 2 inputs. For 5 ms at 48000 Hz the
  // lookahead is 240, S is 80 and the span 238.
  l.span = 3 * l.smoothing - 2;
  l.hold = static_cast<std::uint64_t>(std::round(sample_rate * 10.0 / 1000.0));
  return l;
}

// The span - 1 extra values are what limiter_curve's three averages consume, so the curve ends
// with one gain per frame. Curve value i averages detector values i to i + span - 1, and each of
// them reaches back at least span - 1 frames. All of them have therefore seen envelope[i], and the
// smoothed gain is already down when that peak arrives. The hold keeps the reduction on after it.
std::vector<float> detector(const std::vector<float>& envelope, const Lengths& len) {
  return sliding_max(envelope, envelope.size() + len.span - 1, len.span - 1 + len.hold, 4);
}

// Needs a detector of in.frames + 3 * (in.smoothing - 1) values and at least one release
// coefficient; a shorter detector would wrap the unsigned lengths below. Both buffers are
// overwritten and keep their capacity between calls.
void limiter_curve(double a, const LimiterInput& in, std::vector<float>& curve, std::vector<float>& scratch) {
  double c = std::pow(10.0, in.ceiling_dbtp / 20.0);
  if (in.bit_depth == 32) {
    c *= 0.999999;
  } else {
    // The ceiling drops by four quantisation steps, 4/32768 for 16 bits and 4/8388608 otherwise.
    // Dither and rounding in render_pass can lift a sample by less than 1.5 steps.
    c -= in.bit_depth == 16 ? 0.0001220703125 : 4.76837158203125e-07;
  }
  const std::uint64_t n = in.detector.size();
  const std::size_t blocks = in.release.coefficients.size();
  std::vector<float>& g = scratch;
  g.resize(n);
  double p = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const double ad = a * in.detector[i];
    const double r = ad > c ? 20.0 * std::log10(ad / c) : 0.0;
    double red = r;
    // A rising reduction is taken at once, since the later averaging shapes the attack; a falling
    // one decays towards r. The block index is clamped because the detector runs past the last
    // frame.
    if (r < p) {
      const float coef = in.release.coefficients[std::min<std::size_t>(i / kBlock, blocks - 1)];
      red = r + (p - r) * coef;
      // Ends the exponential tail, so the gain returns to exactly 1.
      if (red < 1e-7) red = 0;
    }
    // The constant is ln(10) / 20, which turns decibels into a natural exponent: a reduction of 6
    // dB gives a gain of about 0.501.
    g[i] = red > 0 ? static_cast<float>(std::exp(-red * 0.11512925464970228)) : 1.0f;
    p = red;
  }
  // Three forward moving averages of length S, each shortening by S - 1.
  const std::uint64_t s = in.smoothing;
  std::uint64_t len = n;
  curve.resize(n);
  std::vector<float>* src = &g;
  std::vector<float>* dst = &curve;
  for (int pass = 0; pass < 3; ++pass) {
    const std::uint64_t out_len = len - (s - 1);
    double sum = 0;
    for (std::uint64_t k = 0; k < s; ++k) sum += (*src)[k];
    (*dst)[0] = static_cast<float>(sum / static_cast<double>(s));
    for (std::uint64_t k = 1; k < out_len; ++k) {
      // The running sum makes each output cost one addition and one subtraction whatever the
      // length S.
      sum += (*src)[k + s - 1];
      sum -= (*src)[k - 1];
      (*dst)[k] = static_cast<float>(sum / static_cast<double>(s));
    }
    len = out_len;
    std::swap(src, dst);
  }
  // An odd number of passes ends in `curve`.
  curve.resize(in.frames);
}

}  // namespace qor::master
