// The master's loudness model of the limited output and its gain search.
#include <cmath>
#include <limits>
#include <numbers>

#include "qor_audio_tool/master.hpp"

namespace qor::master {
namespace {

constexpr double kTolerance = 0.005;          // LU
// Follows from the loudness formula used below: 10 * log10(1.17247e-7) - 0.691 = -70.
constexpr double kAbsoluteGate = 1.1724653045822981e-7;  // the energy of -70 LUFS
constexpr double kInf = std::numeric_limits<double>::infinity();

// The K-weighting pre-filter (high shelf, then high-pass) as one fourth-order
// section in direct form II.
struct KWeighting {
  double b[5];
  double a[5];  // a[0] = 1

  // Derives both sections from the sample rate through the bilinear transform, with tan()
  // correcting the corner frequencies, so the response isn't tied to one rate.
  explicit KWeighting(double fs) {
    const double shelf_f0 = 1681.974450955533;
    const double vh = 1.5848647011308556;
    const double vb = 1.2587209302325617;
    const double shelf_q = 0.7071752369554196;
    const double hp_f0 = 38.13547087602444;
    const double hp_q = 0.5003270373238773;
    double k = std::tan(std::numbers::pi * shelf_f0 / fs);
    double a0 = 1 + k / shelf_q + k * k;
    const double sb[3] = {(vh + vb * k / shelf_q + k * k) / a0, 2 * (k * k - vh) / a0,
                          (vh - vb * k / shelf_q + k * k) / a0};
    const double sa[3] = {1, 2 * (k * k - 1) / a0, (1 - k / shelf_q + k * k) / a0};
    k = std::tan(std::numbers::pi * hp_f0 / fs);
    a0 = 1 + k / hp_q + k * k;
    const double hb[3] = {1, -2, 1};
    const double ha[3] = {1, 2 * (k * k - 1) / a0, (1 - k / hp_q + k * k) / a0};
    for (int i = 0; i < 5; ++i) b[i] = a[i] = 0;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // Multiplying the two sections' polynomials gives the same response as running them in
        // turn, with a single set of four state values per channel.
        b[i + j] += sb[i] * hb[j];
        a[i + j] += sa[i] * ha[j];
      }
    }
  }
};

// The channel weights of ITU-R BS.1770 by position: surrounds count 1.41. In layouts other than
// four or five channels, index 3, the usual LFE place, counts 0, as does index 6 and above.
double channel_weight(std::uint32_t channels, std::uint32_t ch) {
  if (channels == 4) return ch < 2 ? 1.0 : 1.41;
  if (channels == 5) return ch < 3 ? 1.0 : 1.41;
  if (ch < 3) return 1.0;
  if (ch == 4 || ch == 5) return 1.41;
  return 0.0;
}

// Zero counts as positive, so two values of different sign can't both be zero and their difference
// is a usable divisor.
bool same_sign(double x, double y) { return (x < 0) == (y < 0); }

}  // namespace

// Filters the input once and keeps its weighted power per frame, summed over channels. Predictor
// then scales these values by the squared gain, so trying another gain needs no new filtering.
// This treats the gain as if it were applied after the filter.
WeightedPower weighted_power(const float* samples, std::uint64_t frames, std::uint32_t channels,
                             std::uint32_t sample_rate, double duration_seconds) {
  WeightedPower wp;
  wp.power.assign(frames, 0.0f);
  // A tenth of a second to the nearest frame, for example 1103 at 11025 Hz. Four hops make one 400
  // ms gating block.
  wp.hop = (sample_rate + 5) / 10;
  wp.ungated = duration_seconds < 0.4;
  // Cuts the length to whole milliseconds: 1000 frames at 44100 Hz are 22 ms, or 970 frames. Under
  // one millisecond the result is 0, and all frames are used instead.
  std::uint64_t window = (frames * 1000 / sample_rate) * sample_rate / 1000;
  if (window > frames) window = frames;
  wp.window_frames = window == 0 ? frames : window;
  const KWeighting kw(static_cast<double>(sample_rate));
  for (std::uint32_t ch = 0; ch < channels; ++ch) {
    const double weight = channel_weight(channels, ch);
    if (weight == 0.0) continue;
    double z[4] = {0, 0, 0, 0};  // w[n-1] … w[n-4]
    for (std::uint64_t i = 0; i < frames; ++i) {
      const double x = samples[i * channels + ch];
      const double w = x - kw.a[1] * z[0] - kw.a[2] * z[1] - kw.a[3] * z[2] - kw.a[4] * z[3];
      const double y = kw.b[0] * w + kw.b[1] * z[0] + kw.b[2] * z[1] + kw.b[3] * z[2] + kw.b[4] * z[3];
      z[3] = z[2];
      z[2] = z[1];
      z[1] = z[0];
      z[0] = w;
      wp.power[i] = static_cast<float>(static_cast<double>(wp.power[i]) + weight * (y * y));
    }
  }
  return wp;
}

// Predicts the loudness after limiting at this gain. Each call overwrites curve_ and scratch_, so
// curve_ holds the gains of the latest call, and one Predictor can't serve two threads at once.
double Predictor::operator()(double gain_db) {
  const double a = std::pow(10.0, gain_db / 20.0);
  limiter_curve(a, limiter_, curve_, scratch_);
  const std::vector<float>& c = curve_;
  const std::vector<float>& pw = power_.power;
  const std::uint64_t frames = pw.size();
  auto weighted = [&](std::uint64_t i) {
    const double ci = c[i];
    return ci * ci * static_cast<double>(pw[i]);
  };
  if (power_.ungated) {
    double t = 0;
    for (std::uint64_t i = frames - power_.window_frames; i < frames; ++i) t += weighted(i);
    const double mean = a * a * t / static_cast<double>(power_.window_frames);
    return mean > 0 ? 10.0 * std::log10(mean) - 0.691 : -kInf;
  }
  const std::uint64_t hop = power_.hop;
  const std::uint64_t n = frames / hop;
  // Fewer than four hops can't fill a gating block, so there is no loudness to report; it also
  // keeps n - 3 below from wrapping.
  if (n < 4) return -kInf;
  std::vector<double> e(n, 0.0);
  for (std::uint64_t j = 0; j < n; ++j) {
    double sum = 0;
    for (std::uint64_t i = j * hop; i < (j + 1) * hop; ++i) sum += weighted(i);
    e[j] = sum;
  }
  std::vector<double> z;
  z.reserve(n - 3);
  double kept_sum = 0;
  for (std::uint64_t k = 0; k + 4 <= n; ++k) {
    // Blocks overlap by three hops of four, so summing the stored hop energies saves going over
    // each frame four times.
    const double zk = a * a * (e[k] + e[k + 1] + e[k + 2] + e[k + 3]) / (4.0 * static_cast<double>(hop));
    if (zk >= kAbsoluteGate) {
      z.push_back(zk);
      kept_sum += zk;
    }
  }
  if (z.empty()) return -kInf;
  // The relative gate lies 10 LU under the mean of the blocks that passed the absolute gate, a
  // factor of 0.1 in energy.
  const double threshold = 0.1 * (kept_sum / static_cast<double>(z.size()));
  double sum = 0;
  std::uint64_t count = 0;
  for (double zk : z) {
    if (zk >= threshold) {
      sum += zk;
      ++count;
    }
  }
  if (count == 0) return -kInf;
  return 10.0 * std::log10(sum / static_cast<double>(count)) - 0.691;
}

// Looks for the gain between lo and hi whose predicted loudness meets the aim. It takes secant
// steps until two errors differ in sign, then narrows that bracket. If the tolerance isn't met,
// the best point found is returned.
Solved solve_gain(double start, double aim, double lo, double hi, std::uint64_t& evaluations,
                  const std::function<double(double)>& predict) {
  auto clamp = [&](double x) { return std::min(std::max(x, lo), hi); };
  double best_x = 0;
  double best_e = kInf;
  bool have_best = false;
  double last_x = 0;
  auto eval = [&](double x) {
    const double e = predict(x) - aim;
    ++evaluations;
    last_x = x;
    if (!have_best || std::fabs(e) < std::fabs(best_e)) {
      best_x = x;
      best_e = e;
      have_best = true;
    }
    return e;
  };
  auto finish = [&] {
    // Evaluates the best gain again if another was tried last. A predict that keeps state, such as
    // a Predictor with its curve, then ends up holding the result for the returned gain.
    if (last_x != best_x) eval(best_x);
    return Solved{best_x, best_e + aim};
  };

  const double x0 = clamp(start);
  const double e0 = eval(x0);
  if (std::fabs(e0) <= kTolerance) return finish();
  double x = clamp(x0 - e0);  // one dB of gain taken as one LU of loudness
  double px = x0;
  double pe = e0;
  int steps = 2;
  for (;;) {
    // The clamp at lo or hi left the gain where it was, so no progress is possible; going on would
    // also divide by zero in the slope.
    if (x == px) break;
    const double e = eval(x);
    if (std::fabs(e) <= kTolerance) break;
    if (same_sign(e, pe)) {
      const double slope = (e - pe) / (x - px);
      double step = 0;
      if (slope > 0.02) {
        // Secant step: if gains 0 and 3 gave errors -3 and -1, the slope is 2/3 and the next step
        // 1.5 dB. The limit of 12 dB contains jumps from a shallow slope.
        step = std::clamp(-e / slope, -12.0, 12.0);
      } else if (e > 0) {
        // With almost no slope the secant is useless, so the step is twice the error and at least
        // 1 dB.
        step = 2 * e > 1 ? -2 * e : -1.0;
      } else {
        if (px < x && e - pe < 0.05) {
          // The extra gain bought less than 0.05 LU: keep the lower gain.
          best_x = px;
          best_e = pe;
          break;
        }
        step = -2 * e > 1 ? -2 * e : 1.0;
      }
      px = x;
      pe = e;
      x = clamp(x + step);
      if (++steps >= 17) break;
      continue;
    }
    // Bracketed between the previous point (a) and this one (b).
    if (steps - 1 > 14 || std::fabs(best_e) <= kTolerance) break;
    double a = px, ea = pe, b = x, eb = e;
    do {
      const double t = b - (b - a) * eb / (eb - ea);
      // The line through both ends gives the next guess: errors -1 at 0 and 3 at 2 lead to 0.5.
      // The midpoint steps in when that guess isn't strictly inside, which also covers an infinite
      // error from a silent prediction.
      const double g = (t > std::min(a, b) && t < std::max(a, b)) ? t : (a + b) / 2;
      const double eg = eval(g);
      if (same_sign(eg, ea)) {
        a = g;
        ea = eg;
      } else {
        b = g;
        eb = eg;
      }
      // Stops when the bracket is under 0.0001 dB wide or the step budget is used up.
      if (std::fabs(b - a) < 0.0001 || steps > 14) break;
      ++steps;
    } while (std::fabs(best_e) > kTolerance);
    break;
  }
  return finish();
}

}  // namespace qor::master
