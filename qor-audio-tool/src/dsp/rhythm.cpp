// The rhythm feature set: two short-time spectrum passes (band powers and
// flatness, then normalised flux and its onsets), and the grid features.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "qor_audio_tool/analysis.hpp"
#include "qor_audio_tool/fft.hpp"

namespace qor::analysis {

namespace {

// Later code repeats these sizes as literals (2048, 2047, 1024, 256 and 1025), so a change here
// has to be carried through to them.
constexpr std::size_t kRhythmFrame = 2048;
constexpr std::int64_t kRhythmHop = 256;
constexpr std::size_t kRhythmBins = kRhythmFrame / 2 + 1;

// "%.3f" and back, with negative zero made 0.
double three_decimals(double v) {
  // The largest double prints as 309 digits before the point, so 512 bytes hold any value.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return std::strtod(buf, nullptr) + 0.0;
}

// Median by selection; an even count gives the mean of the two middle values.
double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t h = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h), v.end());
  const double upper = v[h];
  if (v.size() % 2 == 1) return upper;
  // After nth_element nothing before h exceeds v[h], so the largest of that part is the lower
  // middle value. For {4, 1, 3, 2}, h is 2, upper is 3 and lower is 2, giving 2.5.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(h));
  return (lower + upper) / 2;
}

// Turns one hop position of the signal into a magnitude spectrum. It keeps a reference to the
// signal, which must outlive it, and reuses its frame and spectrum buffers, so calls on one object
// must not overlap.
class FrameSpectra {
 public:
  FrameSpectra(const std::vector<double>& x) : x_(x), fft_(kRhythmFrame), frame_(kRhythmFrame), spec_(kRhythmBins) {
    window_.resize(kRhythmFrame);
    for (std::size_t i = 0; i < kRhythmFrame; ++i) {
      // A symmetric Hann window: the cosine's argument runs from -pi to pi, so both end samples
      // get weight 0.
      window_[i] = 0.5 + 0.5 * std::cos(std::numbers::pi * (2.0 * static_cast<double>(i) - 2047.0) / 2047.0);
    }
  }
  /// Magnitudes of frame j into `mag`.
  void magnitudes(std::int64_t j, std::vector<double>& mag) {
    const auto n = static_cast<std::int64_t>(x_.size());
    for (std::size_t i = 0; i < kRhythmFrame; ++i) {
      // Frame j covers samples 256j - 2048 to 256j - 1. Frame 0 is therefore all padding, and
      // frame 1 holds the first 256 samples at its end.
      const std::int64_t pos = kRhythmHop * j - static_cast<std::int64_t>(kRhythmFrame) + static_cast<std::int64_t>(i);
      frame_[i] = (pos >= 0 && pos < n) ? x_[static_cast<std::size_t>(pos)] * window_[i] : 0.0;
    }
    fft_.forward(frame_.data(), spec_.data());
    // Writes by index without resizing, so the caller must pass a vector that already has
    // kRhythmBins elements.
    for (std::size_t k = 0; k < kRhythmBins; ++k) mag[k] = std::abs(spec_[k]);
  }

 private:
  const std::vector<double>& x_;
  fft::RealFft fft_;
  std::vector<double> window_, frame_;
  std::vector<std::complex<double>> spec_;
};

}  // namespace

namespace {

// The features of one signal as named steps: the frames' times and the band
// bins, the band pass (powers and flatness per frame), the flux pass and its
// onsets, the grid's step energies, the beats' concentration, bass and kicks,
// the bars' regularity and the tonality. Each step reads only what the
// earlier ones filled.
struct RhythmRun {
  // The first five members are filled by position in rhythm_features; the others take their
  // default initialisers in declaration order. Since n reads x, and frames reads n, the members
  // can't be reordered freely.
  const std::vector<double>& x;
  double sr;
  double bpm;
  int qn_per_bar;
  int bars;
  std::int64_t n = static_cast<std::int64_t>(x.size());
  // Enough hops for the window to slide past the end. With n = 44100 this is 46148 / 256 = 180,
  // plus 1; the last frame starts at sample 44032. Even an empty signal gets 9 frames, so the
  // per-frame vectors are never empty.
  std::size_t frames = static_cast<std::size_t>((n + 2048) / kRhythmHop + 1);
  FrameSpectra spectra{x};
  std::vector<double> centre = std::vector<double>(frames), onset_time = std::vector<double>(frames);
  std::vector<std::size_t> low_bins, mid_bins;
  /// Per frame: the power, the low band's power, the mid band's power and
  /// flatness, and the normalised flux.
  std::vector<double> power = std::vector<double>(frames), low = std::vector<double>(frames),
                      mid = std::vector<double>(frames), flatness = std::vector<double>(frames),
                      flux = std::vector<double>(frames, 0.0);
  // Largest magnitude over all frames and bins. The flux is scaled by it, which is why the spectra
  // are computed in two passes: it is known only when band_pass has ended.
  double mmax = 0;
  std::vector<double> onsets;
  /// The beat's length, and the grid's beats and sixteenth steps.
  double beat_sec = 60.0 / bpm;
  // Widened before multiplying, so the product is not limited to int. bpm, qn_per_bar and bars
  // must be positive, because the steps below divide by these counts and take the maximum over the
  // grid.
  std::int64_t beats = static_cast<std::int64_t>(qn_per_bar) * bars;
  std::int64_t steps = 4 * beats;
  std::vector<double> energy;

  nlohmann::json features(const Levels& levels) {
    frame_grid();
    band_pass();
    flux_pass();
    find_onsets();
    const double activity = step_energies();
    double concentration = 0, downbeat = 0;
    beat_shares(concentration, downbeat);
    // These start at 0 because bass_and_kicks leaves the two kick values alone when there is too
    // little bass.
    double low_share = 0, kick_beats = 0, kick_downbeat = 0;
    bass_and_kicks(low_share, kick_beats, kick_downbeat);
    const double regular = regularity();
    const double tone = tonal();
    const double T = beat_sec;
    const auto r3 = three_decimals;
    // The 1e-12 terms keep the logarithms finite: with peak and rms both 0, crest_db is 0 and
    // rms_dbfs is -240.
    return {{"activity", r3(activity)},
            {"concentration", r3(concentration)},
            {"crest_db", r3(20 * std::log10((levels.peak + 1e-12) / (levels.rms + 1e-12)))},
            {"downbeat_share", r3(downbeat)},
            {"grid_16", r3(grid_share(T * 0.25))},
            {"grid_8", r3(grid_share(T * 0.5))},
            {"grid_beat", r3(grid_share(T))},
            {"kick_beats", r3(kick_beats)},
            {"kick_downbeat", r3(kick_downbeat)},
            {"low_share", r3(low_share)},
            {"onset_density", r3(static_cast<double>(onsets.size()) / static_cast<double>(beats))},
            {"regularity", r3(regular)},
            {"rms_dbfs", r3(20 * std::log10(levels.rms + 1e-12))},
            {"success", true},
            {"tonal", r3(tone)},
            {"type", "rhythm"},
            {"v", "rf-1"}};
  }

  void frame_grid() {
    for (std::size_t j = 0; j < frames; ++j) {
      // The middle of frame j is sample 256j - 1024, used to place its power in time. A rise first
      // seen in frame j comes from its newest hop, which starts at 256j - 256, so onsets use that
      // time instead. Both lists ascend, as the binary searches below require.
      centre[j] = static_cast<double>(kRhythmHop * static_cast<std::int64_t>(j) - 1024) / sr;
      onset_time[j] = static_cast<double>(kRhythmHop * static_cast<std::int64_t>(j) - 256) / sr;
    }
    for (std::size_t k = 0; k < kRhythmBins; ++k) {
      // At 48 kHz bins lie 23.4375 Hz apart, so the low band is bins 2 to 6 and the mid band 7 to
      // 170. A bin at exactly 150 Hz would belong to both.
      const double f = static_cast<double>(k) * sr / 2048.0;
      if (f >= 30 && f <= 150) low_bins.push_back(k);
      if (f >= 150 && f <= 4000) mid_bins.push_back(k);
    }
  }

  void band_pass() {
    std::vector<double> mag(kRhythmBins);
    for (std::size_t j = 0; j < frames; ++j) {
      spectra.magnitudes(static_cast<std::int64_t>(j), mag);
      double p = 0, l = 0;
      for (std::size_t k = 0; k < kRhythmBins; ++k) {
        p += mag[k] * mag[k];
        mmax = std::max(mmax, mag[k]);
      }
      for (std::size_t k : low_bins) l += mag[k] * mag[k];
      power[j] = p;
      low[j] = l;
      // Happens, for example, below a 300 Hz sample rate, where even the top bin lies under 150
      // Hz.
      if (mid_bins.empty()) {
        mid[j] = 0;
        flatness[j] = 1;
      } else {
        double q = 0, logs = 0;
        for (std::size_t k : mid_bins) {
          // The small floor keeps the logarithm finite for empty bins and q above zero for the
          // division.
          const double pk = mag[k] * mag[k] + 1e-12;
          q += pk;
          logs += std::log(pk);
        }
        const auto count = static_cast<double>(mid_bins.size());
        mid[j] = q;
        // Geometric mean over arithmetic mean, with the product taken as a sum of logs so it can't
        // overflow. Powers 1 and 4 give 2 / 2.5 = 0.8; equal powers give 1.
        flatness[j] = std::exp(logs / count) / (q / count);
      }
    }
    // Added once, after the maximum is final, so that flux_pass can divide by it even for silence.
    mmax += 1e-12;
  }

  void flux_pass() {
    std::vector<double> mag(kRhythmBins), lam(kRhythmBins), prev_lam(kRhythmBins);
    for (std::size_t j = 0; j < frames; ++j) {
      spectra.magnitudes(static_cast<std::int64_t>(j), mag);
      // Compresses levels relative to the loudest bin: that bin gives about ln 1001 = 6.91, and
      // one a thousand times weaker gives ln 2 = 0.69.
      for (std::size_t k = 0; k < kRhythmBins; ++k) lam[k] = std::log(1 + mag[k] * 1000 / mmax);
      if (j > 0) {
        double s = 0;
        // Only rises count; otherwise a decaying note could cancel the attack of a new one.
        for (std::size_t k = 0; k < kRhythmBins; ++k) s += std::max(lam[k] - prev_lam[k], 0.0);
        flux[j] = s / 1025.0;
      }
      // The current frame becomes the previous one without a copy; the stale values left in lam
      // are overwritten on the next turn.
      lam.swap(prev_lam);
    }
  }

  // Onsets of the flux curve: local peaks over a tenth of its top and well
  // over their neighbourhood's median, at least 30 ms apart.
  void find_onsets() {
    const auto& D = flux;
    const std::size_t C = frames;
    const double dmax = *std::max_element(D.begin(), D.end());
    double last = -1e9;
    for (std::size_t j = 1; j < C; ++j) {
      // The strict comparison rejects everything when the curve is all zero.
      if (!(D[j] > 0.1 * dmax)) continue;
      bool blocked = false;
      // Looks three frames to each side, clipped at the ends. Only a strictly higher neighbour
      // blocks, so equal peaks both pass and are left to the spacing test.
      for (std::size_t i = j >= 3 ? j - 3 : 0; i < std::min(j + 4, C) && !blocked; ++i) blocked = D[i] > D[j];
      if (blocked) continue;
      const double med = median_of({D.begin() + static_cast<std::ptrdiff_t>(j >= 8 ? j - 8 : 0),
                                    D.begin() + static_cast<std::ptrdiff_t>(std::min(j + 9, C))});
      // The median spans up to 17 frames including j. The constant 1e-4 rejects tiny ripples where
      // that median is 0.
      if (!(D[j] > 1.5 * med + 1e-4)) continue;
      // Measured from the last accepted onset, so the earlier of two close peaks wins even if the
      // later is stronger. At 44.1 kHz, 5 hops are 29.0 ms and fail, while 6 hops are 34.8 ms and
      // pass.
      if (onset_time[j] - last >= 0.03) {
        onsets.push_back(onset_time[j]);
        last = onset_time[j];
      }
    }
  }

  /// The energy of each sixteenth step; returns the share of steps within
  /// 30 dB of the loudest.
  double step_energies() {
    const double t16 = beat_sec * 0.25;
    // Each boundary is computed from its own index, so rounding does not build up. At 120 bpm and
    // 44.1 kHz a step is 5512.5 samples, and the bounds run 0, 5512, 11025, 16537.
    std::vector<std::int64_t> bound(static_cast<std::size_t>(steps + 1));
    for (std::int64_t s = 0; s <= steps; ++s)
      bound[static_cast<std::size_t>(s)] = static_cast<std::int64_t>(std::floor((t16 * static_cast<double>(s)) * sr));
    energy.assign(static_cast<std::size_t>(steps), 0.0);
    auto& E = energy;
    std::vector<double> V(static_cast<std::size_t>(steps));
    for (std::int64_t s = 0; s < steps; ++s) {
      const std::int64_t b = bound[static_cast<std::size_t>(s)];
      // Steps that begin past the end of the signal keep energy 0.
      if (b < n) {
        // b + 1 guarantees one sample when two bounds coincide, so the mean never divides by zero.
        const std::int64_t e = std::min(n, std::max(bound[static_cast<std::size_t>(s + 1)], b + 1));
        double sum = 0;
        for (std::int64_t i = b; i < e; ++i) sum += x[static_cast<std::size_t>(i)] * x[static_cast<std::size_t>(i)];
        E[static_cast<std::size_t>(s)] = sum / static_cast<double>(e - b);
      }
      V[static_cast<std::size_t>(s)] = 10 * std::log10(E[static_cast<std::size_t>(s)] + 1e-12);
    }
    const double vmax = *std::max_element(V.begin(), V.end());
    // Empty steps sit at -120 dB. In total silence all steps equal the maximum, so the share is 1.
    const auto active = std::count_if(V.begin(), V.end(), [&](double v) { return v >= vmax - 30; });
    return static_cast<double>(active) / static_cast<double>(steps);
  }

  /// How much of the energy the two strongest beats hold, and the first beat.
  void beat_shares(double& concentration, double& downbeat) const {
    const auto& E = energy;
    std::vector<double> G(static_cast<std::size_t>(beats));
    double gsum = 0;
    for (std::int64_t b = 0; b < beats; ++b) {
      const auto i = static_cast<std::size_t>(4 * b);
      G[static_cast<std::size_t>(b)] = E[i] + E[i + 1] + E[i + 2] + E[i + 3];
      gsum += G[static_cast<std::size_t>(b)];
    }
    // With one or two beats, u would be at least 1 and the rescaling would lose its meaning, so
    // the caller's 0 stands.
    if (gsum > 0 && beats > 2) {
      std::vector<double> sorted = G;
      std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
      const double u = 2.0 / static_cast<double>(beats);
      // Rescales so that an even spread gives 0 and all energy in two beats gives 1. With 8 beats
      // u is 0.25, so a share of 0.625 becomes 0.5.
      concentration = ((sorted[0] + sorted[1]) / gsum - u) / (1 - u);
    }
    if (gsum > 0) downbeat = G[0] / gsum;
  }

  /// The low band's share of the power and, when there is bass, the beats and
  /// downbeats that start with a kick.
  void bass_and_kicks(double& low_share, double& kick_beats, double& kick_downbeat) const {
    const auto& L = low;
    double lsum = 0, psum = 0;
    for (std::size_t j = 0; j < frames; ++j) {
      lsum += L[j];
      psum += power[j];
    }
    low_share = lsum / (psum + 1e-12);
    // Written as a negation so that a NaN share returns here too.
    if (!(low_share >= 0.04)) return;
    // Frames centred in the padding are left out, since their low power would pull the median
    // down.
    std::vector<double> inside;
    const double length = static_cast<double>(n) / sr;
    for (std::size_t j = 0; j < frames; ++j)
      if (centre[j] >= 0 && centre[j] < length) inside.push_back(L[j]);
    const double lmed = median_of(inside);
    std::int64_t kicks = 0, down = 0;
    for (std::int64_t b = 0; b < beats; ++b) {
      const double tb = static_cast<double>(b) * beat_sec;
      // Scans the frames centred from the beat up to 80 ms after it; a beat past the last frame
      // finds none and is no kick.
      auto it = std::lower_bound(centre.begin(), centre.end(), tb);
      bool any = false;
      double top = 0;
      for (; it != centre.end() && *it <= tb + 0.08; ++it) {
        const double l = L[static_cast<std::size_t>(it - centre.begin())];
        top = any ? std::max(top, l) : l;
        any = true;
      }
      // Eight times the median power is about 9 dB above it.
      if (any && top > 8 * (lmed + 1e-12)) {
        ++kicks;
        if (b % qn_per_bar == 0) ++down;
      }
    }
    kick_beats = static_cast<double>(kicks) / static_cast<double>(beats);
    kick_downbeat = static_cast<double>(down) / static_cast<double>(bars);
  }

  // Regularity: cosine similarity of the bars' step-strength rows.
  double regularity() const {
    const double T = beat_sec;
    std::vector<double> A(static_cast<std::size_t>(steps), 0.0);
    for (std::int64_t s = 0; s < steps; ++s) {
      const double ts = T * static_cast<double>(s) * 0.25;
      // Takes the strongest flux within 30 ms of the step, reading the raw curve and not the
      // accepted onsets.
      auto it = std::lower_bound(onset_time.begin(), onset_time.end(), ts - 0.03);
      double best = 0;
      for (; it != onset_time.end() && *it <= ts + 0.03; ++it) {
        if (std::fabs(*it - ts) > 0.03) continue;
        best = std::max(best, flux[static_cast<std::size_t>(it - onset_time.begin())]);
      }
      A[static_cast<std::size_t>(s)] = best;
    }
    // A single bar is compared half against half: with 4 quarter notes, its 16 steps become 2 rows
    // of 8. In either case rows * cols equals steps.
    const std::int64_t rows = bars >= 2 ? bars : 2;
    const std::int64_t cols = bars >= 2 ? 4 * qn_per_bar : 2 * qn_per_bar;
    for (std::int64_t r = 0; r < rows; ++r) {
      double norm = 0;
      for (std::int64_t c = 0; c < cols; ++c) norm += A[static_cast<std::size_t>(r * cols + c)] * A[static_cast<std::size_t>(r * cols + c)];
      norm = std::sqrt(norm);
      // A row without flux stays all zero and adds nothing to the sums, yet still counts in the
      // divisor.
      if (norm > 0)
        for (std::int64_t c = 0; c < cols; ++c) A[static_cast<std::size_t>(r * cols + c)] /= norm;
    }
    double all = 0, self = 0;
    for (std::int64_t i = 0; i < rows; ++i) {
      for (std::int64_t k = 0; k < rows; ++k) {
        double g = 0;
        for (std::int64_t c = 0; c < cols; ++c) g += A[static_cast<std::size_t>(i * cols + c)] * A[static_cast<std::size_t>(k * cols + c)];
        all += g;
        if (i == k) self += g;
      }
    }
    // Removing the diagonal leaves the similarities between different rows, averaged over ordered
    // pairs. Three identical bars give (9 - 3) / 6 = 1; if one of them is empty, (4 - 2) / 6 =
    // 0.333.
    return (all - self) / static_cast<double>(rows * (rows - 1));
  }

  /// The share of onsets within 30 ms of a grid of spacing `d`.
  double grid_share(double d) const {
    if (onsets.empty()) return 0.0;
    std::size_t aligned = 0;
    for (double t : onsets) {
      const double q = t / d;
      const double f = q - std::trunc(q);
      // Distance to the nearer grid line, before or after. For t = 0.98 and d = 0.5, q is 1.96 and
      // f is 0.96, so the distance is 0.04 * 0.5 = 0.02 s and the onset counts.
      if (std::min(f, 1 - f) * d <= 0.03) ++aligned;
    }
    return static_cast<double>(aligned) / static_cast<double>(onsets.size());
  }

  /// One less the mean flatness of the mid band over the frames with power.
  double tonal() const {
    if (mid_bins.empty()) return 0;
    const double qmax = *std::max_element(mid.begin(), mid.end());
    double fsum = 0;
    std::size_t count = 0;
    for (std::size_t j = 0; j < frames; ++j) {
      // Skips frames more than 60 dB below the strongest mid-band frame; near-silent ones have
      // flatness close to 1 and would hide the tonality of the rest.
      if (mid[j] >= 1e-6 * qmax) {
        fsum += flatness[j];
        ++count;
      }
    }
    return count > 0 ? 1 - fsum / static_cast<double>(count) : 0.0;
  }
};

}  // namespace

nlohmann::json rhythm_features(const std::vector<double>& x, std::uint32_t sample_rate, double bpm, int qn_per_bar,
                               int bars, const Levels& levels) {
  // The temporary lives until the full expression ends, so its reference to x stays valid
  // throughout features.
  return RhythmRun{x, static_cast<double>(sample_rate), bpm, qn_per_bar, bars}.features(levels);
}

}  // namespace qor::analysis
