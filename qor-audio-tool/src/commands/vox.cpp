// vox: renders a checked spec syllable by syllable through the vocoder and
// mixes the results into one mono file.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "common.hpp"
#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/vocoder.hpp"
#include "vox_render.hpp"
#include "vox_job.hpp"

namespace qor::cmd {
namespace {

using vox_job::Syllable;

// place_syllable (200 curve points per second) and the 5.0 steps in contour_pass and
// loudness_envelope write a 5 ms frame as literals, so they must change together with this period.
constexpr double kFrameMs = vocoder::kFramePeriodMs;

// Collects the results of all syllables in one run. The index lists hold positions in the spec's
// syllable array, while `unreadable` holds file paths and may name one file several times.
struct VoxRun {
  std::vector<double> mix;
  std::uint32_t rate = 0;
  std::vector<std::string> unreadable;
  std::vector<std::size_t> unvoiced;
  std::vector<std::size_t> fallbacks;
  std::size_t rendered = 0;
};

// Advances the state modulo 2^32 and maps its top 24 bits to [-1, 1). The low bits of such a
// generator repeat quickly, so they are dropped. The same state gives the same sequence, which
// keeps renders repeatable.
double lcg_draw(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return 2.0 * (static_cast<double>(state >> 8) / 16777216.0) - 1.0;
}

// Note 69 is 440 Hz and 12 notes double it, so 81 gives 880.
double midi_hz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

// Adds `v` (at rate fs) into the mix from `start` seconds, with 4 ms fades.
void place_syllable(VoxRun& run, const std::vector<double>& v, std::uint32_t fs, double start, double cap,
                    const std::vector<double>* curve, double gain) {
  const double R = run.rate;
  // Source samples per mix sample: a 48000 Hz source in a 24000 Hz mix gives 2, and the output is
  // half as many samples long.
  const double f = static_cast<double>(fs) / R;
  const auto c = v.size();
  auto n = static_cast<std::size_t>(std::floor(static_cast<double>(c) / f));
  // A cap of 0 or less means no limit on the length.
  if (cap > 0) n = std::min(n, static_cast<std::size_t>(std::floor(R * cap)));
  // Compared as a double before the cast, so a start far beyond the mix is dropped instead of
  // being converted.
  const double p0d = std::round(R * start);
  if (p0d >= static_cast<double>(run.mix.size()) || n == 0) return;
  const auto p0 = static_cast<std::size_t>(p0d);
  const auto m = static_cast<std::size_t>(std::floor(R * 0.004));
  for (std::size_t i = 0; i < n && p0 + i < run.mix.size(); ++i) {
    const double q = f * static_cast<double>(i);
    const auto qi = static_cast<std::size_t>(q);
    // Interpolation needs a right-hand neighbour, so the last source sample serves only as that
    // neighbour.
    if (qi + 1 >= c) break;
    const double fr = q - static_cast<double>(qi);
    double value = v[qi] * (1 - fr) + v[qi + 1] * fr;
    if (i < m) value *= static_cast<double>(i) / static_cast<double>(m);
    // Starts only past n - m, and is left out when the whole piece is no longer than one fade,
    // where n - m would wrap below zero.
    if (m > 0 && m < n && i > n - m) value *= static_cast<double>(n - i) / static_cast<double>(m);
    if (curve != nullptr && !curve->empty()) {
      // Position in curve points, one for each 5 ms of source: q = fs / 100 gives u = 2. Past the
      // last point the final value holds.
      const double u = q * 200.0 / fs;
      const std::size_t k = curve->size();
      const std::size_t a = std::min(k - 1, static_cast<std::size_t>(u));
      const std::size_t b = std::min(k - 1, a + 1);
      const double t = std::clamp(u - static_cast<double>(a), 0.0, 1.0);
      value *= (*curve)[a] * (1 - t) + (*curve)[b] * t;
    }
    // Adds rather than assigns, so overlapping syllables sum. The level is brought back in range
    // once, at the end of vox().
    run.mix[p0 + i] += value * gain;
  }
}

// Voiced runs of at least `min_len` frames as (first, after last).
std::vector<std::pair<std::size_t, std::size_t>> voiced_runs(const std::vector<double>& f0, std::size_t min_len) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t j = 0; j < f0.size();) {
    if (f0[j] <= 0) {
      ++j;
      continue;
    }
    std::size_t e = j;
    while (e < f0.size() && f0[e] > 0) ++e;
    // The end is exclusive: voiced frames 2 to 9 give (2, 10). Shorter runs are dropped, not
    // joined to their neighbours.
    if (e - j >= min_len) runs.emplace_back(j, e);
    j = e;
  }
  return runs;
}

std::vector<double> harvest(const std::vector<double>& x, std::uint32_t fs) {
  const std::size_t frames = vocoder::frame_count(fs, x.size());
  // With so few frames the estimator is not called and everything counts as unvoiced. render()
  // uses the same limit before its own analysis.
  if (frames <= 3) return std::vector<double>(frames, 0.0);
  return vocoder::estimate_f0(x, fs);
}

// Picks the syllable's segment of `x`; true when the cuts came from an exact match.
bool cut_segment(std::vector<double>& x, std::uint32_t fs, const Syllable& s) {
  const std::size_t n = x.size();
  const auto count = static_cast<std::size_t>(s.segment_count);
  const auto f0 = harvest(x, fs);
  // Runs under six frames are ignored, so that brief voiced blips do not upset the match with the
  // expected count.
  const auto runs = voiced_runs(f0, 6);
  const double spf = kFrameMs / 1000.0 * fs;  // samples per frame
  // Will hold count + 1 sample positions, from 0 to n; segment k lies between entries k and k + 1.
  std::vector<std::size_t> b{0};
  bool exact = false;
  std::size_t total_voiced = 0;
  for (double f : f0) total_voiced += f > 0;
  if (runs.size() == count) {
    exact = true;
    for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
      // Cuts in the middle of the unvoiced gap. A run ending at frame 20 and the next starting at
      // 30 give frame 25, or sample 6000 at 240 samples per frame.
      const double mid = static_cast<double>(runs[r].second + runs[r + 1].first) * 0.5 * spf;
      b.push_back(std::min(n, static_cast<std::size_t>(std::floor(mid))));
    }
  } else if (total_voiced > 0) {
    // The run count does not match, so the voiced frames are shared out evenly: 90 voiced frames
    // in 3 segments put cuts at the 30th and 60th. Comparing products avoids rounding a fraction.
    // Cuts not found are padded with n.
    std::size_t c = 1, v = 0;
    for (std::size_t k = 0; k < f0.size() && c < count; ++k) {
      v += f0[k] > 0;
      if (count * v >= total_voiced * c) {
        b.push_back(std::min(n, static_cast<std::size_t>(std::floor(static_cast<double>(k) * spf))));
        ++c;
      }
    }
    while (b.size() < count) b.push_back(n);
  } else {
    for (std::size_t c = 1; c < count; ++c) b.push_back(c * n / count);
  }
  b.push_back(n);
  // A twentieth of a second, 2400 samples at 48000 Hz; render() rejects anything shorter.
  const std::size_t shortest = fs / 20;
  bool bad = false;
  // The order test comes first because the difference is unsigned and would wrap if a cut lay
  // before its predecessor.
  for (std::size_t k = 0; k + 1 < b.size(); ++k) bad = bad || b[k + 1] < b[k] || b[k + 1] - b[k] < shortest;
  if (bad) {
    // One bad cut discards them all in favour of equal parts, and the result no longer counts as
    // exact. This loop writes both ends itself, since the list was cleared.
    exact = false;
    b.clear();
    for (std::size_t c = 0; c <= count; ++c) b.push_back(c * n / count);
  }
  // vox_job::read has checked that the index is below the count, so idx + 1 is a valid entry.
  const auto idx = static_cast<std::size_t>(s.segment_index);
  x = std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(b[idx]), x.begin() + static_cast<std::ptrdiff_t>(b[idx + 1]));
  return exact;
}

// One syllable as named steps: read it as mono, trim and cut it, analyse it,
// map its frames onto the note, shape each frame (envelope, colour, breath,
// pitch), the contour pass (drift, glides, scoops, vibrato), the loudness
// envelope, then synthesise and place it. A syllable that cannot be rendered
// is noted in `run` and skipped.
struct SyllableRender {
  // render_syllable fills the first three members by position, so they must stay first and in this
  // order.
  VoxRun& run;
  const Syllable& s;
  std::size_t index;
  std::uint32_t fs = 0;
  std::vector<double> x;
  std::size_t fft = 0, bins = 0;
  std::vector<double> f0;
  vocoder::Matrix env, ap;
  /// The longest voiced run, the earliest of equals (the whole when none).
  std::size_t nuc_start = 0, nuc_len = 0;
  // For each output frame, the source frame it is taken from; n is its length.
  std::vector<std::size_t> map;
  std::size_t n = 0;
  vocoder::Matrix out_env, out_ap;
  std::vector<double> out_f0;
  // Set by contour_pass. The curve is a gain per output frame and stays empty when this is false.
  bool has_curve = false;
  std::vector<double> curve;

  // The steps depend on each other: silence goes first so that it does not shift the cuts, the
  // nucleus needs F0, the map needs the nucleus, and loudness_envelope multiplies into the curve
  // that contour_pass allocates.
  void render() {
    if (!read_mono()) return;
    trim_silence();
    // cut_segment shortens x in place. An inexact cut is only reported; the syllable is still
    // rendered.
    if (s.segment_count >= 2 && !cut_segment(x, fs, s)) run.fallbacks.push_back(index);
    // Also catches recordings that were silent or had no channels, since x is then empty.
    if (fs == 0 || x.size() < fs / 20) {
      run.unreadable.push_back(s.wav);
      return;
    }
    // Reversed before the analysis, so the nucleus and the frame map refer to the reversed sound.
    if (s.reverse) std::reverse(x.begin(), x.end());
    // An inhale skips the vocoder: the recording itself is placed, cut to the syllable's duration,
    // with no pitch or envelope work.
    if (s.inhale) {
      place_syllable(run, x, fs, s.start_sec, s.dur_sec, nullptr, s.gain);
      ++run.rendered;
      return;
    }
    const std::size_t frames = vocoder::frame_count(fs, x.size());
    if (frames <= 3) {
      run.unreadable.push_back(s.wav);
      return;
    }
    analyse();
    find_nucleus(frames);
    map = vox_render::frame_map(s, frames, nuc_start, nuc_len);
    n = map.size();
    shape_frames();
    contour_pass();
    loudness_envelope();
    synthesise_and_place();
  }

  // Any exception from the reader costs only this syllable; the rest of the spec still renders.
  bool read_mono() {
    wav::WavData w;
    try {
      w = wav::read(s.wav);
    } catch (...) {
      run.unreadable.push_back(s.wav);
      return false;
    }
    fs = w.sample_rate;
    const std::size_t ch = w.channels;
    if (ch > 0) {
      const std::size_t frames = w.samples.size() / ch;
      x.resize(frames);
      for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (std::size_t c = 0; c < ch; ++c) sum += w.samples[f * ch + c];
        // Averaging instead of summing keeps the mono signal within the range of its channels.
        x[f] = sum / static_cast<double>(ch);
      }
    }
    return true;
  }

  // The threshold 0.005 is about -46 dB of full scale. A recording that stays below it becomes
  // empty.
  void trim_silence() {
    std::size_t lo = 0, hi = x.size();
    while (lo < hi && std::fabs(x[lo]) < 0.005) ++lo;
    while (hi > lo && std::fabs(x[hi - 1]) < 0.005) --hi;
    x = std::vector<double>(x.begin() + static_cast<std::ptrdiff_t>(lo), x.begin() + static_cast<std::ptrdiff_t>(hi));
  }

  void analyse() {
    fft = vocoder::fft_size(fs);
    bins = fft / 2 + 1;
    f0 = vocoder::estimate_f0(x, fs);
    env = vocoder::spectral_envelope(x, fs, f0, fft);
    ap = vocoder::aperiodicity(x, fs, f0, fft);
  }

  void find_nucleus(std::size_t frames) {
    for (const auto& [a, b] : voiced_runs(f0, 1)) {
      // The strict comparison keeps the earlier of two equally long runs.
      if (b - a > nuc_len) {
        nuc_start = a;
        nuc_len = b - a;
      }
    }
    // Without voicing the whole syllable acts as the nucleus. That keeps nuc_len at 1 or more,
    // which frame_map needs for its len - 1.
    if (nuc_len == 0) {
      run.unvoiced.push_back(index);
      nuc_start = 0;
      nuc_len = frames;
    }
  }

  /// The median F0 of the nucleus, for the contour mode (0 otherwise).
  double contour_median() const {
    double cc = 0;
    if (s.pitch_mode == vox_job::PitchMode::Contour) {
      std::vector<double> v;
      for (std::size_t j = nuc_start; j < nuc_start + nuc_len; ++j)
        if (f0[j] > 0) v.push_back(f0[j]);
      if (!v.empty()) {
        std::sort(v.begin(), v.end());
        // For an even count this takes the upper of the two middle values, such as the third of
        // four.
        cc = v[v.size() / 2];
      }
    }
    return cc;
  }

  /// The singer's formant and the tilt as a gain per bin (empty when neither).
  std::vector<double> colour() const {
    std::vector<double> colour;
    if (s.singers_formant > 0 || s.tilt != 0) {
      colour.resize(bins);
      for (std::size_t k = 0; k < bins; ++k) {
        const double fk = static_cast<double>(fs) / static_cast<double>(fft) * static_cast<double>(k);
        double db = 0;
        // A bell centred on 2900 Hz that adds at most 6 dB, at full strength.
        if (s.singers_formant > 0) db += s.singers_formant * 6 * std::exp(-0.5 * std::pow((fk - 2900) / 450, 2));
        // Tilt 1 gives 6 dB per octave around 1000 Hz: +6 at 2000 Hz, +12 at 4000 Hz, then
        // clamped. Leaving out low bins also keeps log2 away from bin 0.
        if (s.tilt != 0 && fk > 100) db += std::clamp(6 * s.tilt * std::log2(fk / 1000), -12.0, 12.0);
        // Dividing by 10 makes these power gains, so 6 dB multiplies by about 3.98.
        colour[k] = std::pow(10.0, db / 10);
      }
    }
    return colour;
  }

  /// The source frame's envelope moved along the bins by the formant warp.
  std::vector<double> warped(std::size_t o) const {
    std::vector<double> warped(bins);
    for (std::size_t k = 0; k < bins; ++k) {
      // Reads from k / warp, so a warp of 2 puts source bin 50 at bin 100 and moves formants up.
      // Positions past the top use the last bin.
      const double p = static_cast<double>(k) / s.formant_warp;
      const auto i = static_cast<std::size_t>(std::floor(p));
      if (i >= bins - 1) {
        warped[k] = env[o][bins - 1];
      } else {
        const double t = p - static_cast<double>(i);
        warped[k] = env[o][i] * (1 - t) + env[o][i + 1] * t;
      }
    }
    return warped;
  }

  void shape_frames() {
    const auto targets = vox_render::pitch_targets(s, n);
    const double cc = contour_median();
    const std::vector<double> gains = colour();
    out_env.resize(n);
    out_ap.resize(n);
    out_f0.assign(n, 0.0);
    double wander = 0;
    // Seeded from the syllable's index, so every syllable wanders differently but the same spec
    // renders the same way.
    std::uint32_t jitter_state = 12345u + static_cast<std::uint32_t>(index) * 0x9E3779B1u;
    const double base_target = midi_hz(s.midi);
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t o = map[j];
      out_env[j] = env[o];
      out_ap[j] = ap[o];
      if (std::fabs(s.formant_warp - 1) >= 0.000001) out_env[j] = warped(o);
      // The colour applies to voiced frames only; unvoiced consonants keep their own spectrum.
      if (!gains.empty() && f0[o] > 0)
        for (std::size_t k = 0; k < bins; ++k) out_env[j][k] *= gains[k];
      double b = s.breath;
      // A ramp with a start of 0 or more replaces the constant breath value; a negative start
      // means no ramp.
      if (s.breathiness_start >= 0) {
        const double frac = n < 2 ? 0.0 : static_cast<double>(j) / static_cast<double>(n - 1);
        b = s.breathiness_start + (s.breathiness_end - s.breathiness_start) * frac;
      }
      // Moves each band towards 1, full noise: 0.2 with b = 0.5 becomes 0.6, and 1 stays 1.
      if (b > 0)
        for (double& a : out_ap[j]) a = a * (1 - b) + b;
      const double f = f0[o];
      // Unvoiced frames keep an output F0 of 0, which contour_pass also reads as unvoiced.
      if (f == 0) continue;
      const double target = targets.empty() ? base_target : targets[j];
      double g;
      if (s.pitch_mode == vox_job::PitchMode::Contour && cc > 0) {
        // Keeps the recording's movement around its median. With target 220, median 100 and f =
        // 110, depth 1 gives 242 and depth 0 gives a flat 220.
        g = target * std::pow(f / cc, s.contour_depth);
      } else if (s.pitch_mode == vox_job::PitchMode::Natural) {
        // Follows the recording, so neither the note nor the pitch steps matter in this mode.
        g = f * std::pow(2.0, s.transpose_semitones / 12);
      } else {
        g = target;
      }
      if (s.jitter > 0) {
        // A leaky sum: steps of at most a tenth of the jitter, with 0.9 kept each time, hold the
        // wander within the jitter value in semitones.
        wander = 0.9 * wander + lcg_draw(jitter_state) * s.jitter * 0.1;
        g *= std::pow(2.0, wander / 12);
      }
      out_f0[j] = g;
    }
  }

  // Drift, glides, scoops and vibrato, with the loudness curve.
  void contour_pass() {
    has_curve = s.envelope != vox_job::Envelope::None || (s.vib_depth > 0 && s.vib_amp > 0);
    const bool smoothing = s.pitch_mode != vox_job::PitchMode::Natural &&
                           (s.vib_depth > 0 || s.drift_cents > 0 || s.scoop_cents > 0 || s.retune_ms > 0 ||
                            s.legato_from_midi >= 0 || s.pitchOffsetCents != 0);
    if (has_curve) curve.assign(n, 1.0);
    // Leaves out_f0 exactly as shape_frames made it.
    if (!has_curve && !smoothing) return;
    const double ce = std::pow(2.0, s.pitchOffsetCents / 1200);
    // A legato start takes precedence over a scoop, as both set where the first voiced frame
    // begins.
    const bool scoop = s.legato_from_midi < 0 && s.scoop_cents > 0;
    // W is how long the opening glide time Tw applies, in ms of voiced sound; afterwards Ta takes
    // over.
    double W = 0, Tw = s.retune_ms;
    if (s.legato_from_midi >= 0) {
      W = std::max(s.retune_ms, 150.0);
      Tw = std::max(s.retune_ms, 60.0);
    } else if (scoop) {
      W = s.scoop_ms;
      Tw = std::max(s.scoop_ms, 20.0);
    }
    const double Ta = s.retune_ms;
    double e = 0, drift = 0, prev = 0;
    bool started = false;
    std::uint32_t drift_state = 77777u + static_cast<std::uint32_t>(index) * 0x85EBCA77u;
    std::size_t k = 0;
    for (std::size_t j = 0; j < n; ++j) {
      if (out_f0[j] <= 0) {
        // Only the count within the voiced run restarts. Vibrato onset therefore begins anew after
        // each gap, while e, the voiced time so far, runs on.
        k = 0;
        continue;
      }
      double g = ce * out_f0[j];
      if (s.drift_cents > 0) {
        // The 0.97 pulls the random walk back towards zero, and the clamp limits it to the
        // requested cents.
        drift = std::clamp(0.97 * drift + lcg_draw(drift_state) * s.drift_cents * 0.17, -s.drift_cents, s.drift_cents);
        g *= std::pow(2.0, drift / 1200);
      }
      if (smoothing) {
        double r;
        // Inside a run the glide continues from the previous frame. The first voiced frame starts
        // from the legato note or below the target; after a gap r equals g, so there is no glide.
        if (k > 0) {
          r = prev;
        } else if (started) {
          r = g;
        } else if (s.legato_from_midi >= 0) {
          r = ce * midi_hz(s.legato_from_midi);
        } else if (scoop) {
          r = g * std::pow(2.0, -s.scoop_cents / 1200);
        } else {
          r = g;
        }
        // A third of the glide time is the time constant, so about 95% of the distance is covered
        // in that time. Tw = 60 gives tau = 20 and a step of about 22% per 5 ms frame. A tau near
        // 0 is skipped to avoid the division.
        const double tau = (e < W ? Tw : Ta) / 3;
        if (tau > 0.000001) g = r + (g - r) * (1 - std::exp(-5 / tau));
        started = true;
      }
      // Stored before vibrato is added; otherwise the smoothing would follow the vibrato and
      // flatten it.
      prev = g;
      double cents = 0, a = 1;
      if (s.vib_depth > 0) {
        const double t = 5.0 * static_cast<double>(k);
        if (t > s.vib_onset) {
          // Fades the vibrato in: with onset 350 and rise 250, t = 475 gives half depth. Pitch and
          // loudness share one sine, so they swing together.
          const double ramp = std::min((t - s.vib_onset) / std::max(s.vib_rise, 1.0), 1.0);
          const double sn = std::sin(s.vib_phase * std::numbers::pi / 180 +
                                     (t - s.vib_onset) * s.vib_rate * s.vibratoRateScale * 2 * std::numbers::pi / 1000);
          cents = s.vib_depth * ramp * sn;
          a = s.vib_amp * ramp * sn + 1;
        }
      }
      out_f0[j] = g * std::pow(2.0, cents / 1200);
      if (has_curve) curve[j] *= std::max(a, 0.0);
      e += 5;
      ++k;
    }
  }

  void loudness_envelope() {
    if (s.envelope == vox_job::Envelope::None) return;
    for (std::size_t j = 0; j < n; ++j) {
      const double p = n < 2 ? 0.0 : static_cast<double>(j) / static_cast<double>(n - 1);
      double m = 1;
      if (s.envelope == vox_job::Envelope::Accent) {
        const double t = 5.0 * static_cast<double>(j);
        // Holds 1.18 for 120 ms and falls to 1 at 180 ms; at 150 ms it is 1.09.
        m = t < 120 ? 1.18 : t < 180 ? 1.18 - 0.18 * (t - 120) / 60 : 1.0;
      } else if (s.envelope == vox_job::Envelope::Fall) {
        // Drops linearly over the last 40% of the syllable, to 0.65.
        m = p >= 0.6 ? 1 - 0.35 * (p - 0.6) / 0.4 : 1.0;
      } else {
        // Swell: rises from 0.55 to full level at 35% of the syllable.
        m = p < 0.35 ? 0.55 + 0.45 * p / 0.35 : 1.0;
      }
      curve[j] *= m;
    }
  }

  void synthesise_and_place() {
    // Each mode of frame_map yields at least four frames here, so n - 1 cannot wrap. With 101
    // frames of 240 samples the length is 24001.
    const auto length = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) * kFrameMs / 1000.0 * fs)) + 1;
    const auto y = vocoder::synthesise(out_f0, out_env, out_ap, fft, fs, length);
    double start = s.start_sec;
    if (s.nucleus_align) {
      std::size_t a = n;
      for (std::size_t j = 0; j < n; ++j) {
        if (map[j] >= nuc_start) {
          a = j;
          break;
        }
      }
      // Starts early so that the vowel, not the consonant, lands on the beat. A nucleus at output
      // frame 10 moves the start 50 ms earlier; the shift stops at 120 ms and at time 0.
      start = std::max(start - std::min(static_cast<double>(a) * kFrameMs / 1000.0, 0.12), 0.0);
    }
    // Natural timing ignores the duration when mapping frames, so the length is limited here
    // instead. In the other modes the map already follows dur_sec.
    const double cap = s.time_mode == vox_job::TimeMode::Natural ? 1.25 * s.dur_sec : 0.0;
    place_syllable(run, y, fs, start, cap, has_curve ? &curve : nullptr, s.gain);
    ++run.rendered;
  }
};

void render_syllable(VoxRun& run, const Syllable& s, std::size_t index) { SyllableRender{run, s, index}.render(); }

}  // namespace

namespace vox_render {

// Returns a source frame for each output frame. Callers must pass len of at least 1 and a nucleus
// that lies inside the F frames.
std::vector<std::size_t> frame_map(const Syllable& s, std::size_t F, std::size_t start, std::size_t len) {
  std::vector<std::size_t> map;
  if (s.time_mode == vox_job::TimeMode::Natural) {
    for (std::size_t j = 0; j < F; ++j) map.push_back(j);
    return map;
  }
  auto N = static_cast<std::size_t>(std::floor(s.dur_sec * 1000.0 / kFrameMs));
  if (N < 4) N = 4;
  auto stretch_nucleus = [&](std::size_t M) {
    for (std::size_t k = 0; k < M; ++k) {
      const double pos = M > 1 ? static_cast<double>(k) / static_cast<double>(M - 1) : 0.0;
      // Rounds to the nearest frame, so the first and last outputs hit both ends of the nucleus,
      // repeating or skipping frames between.
      const auto off = static_cast<std::size_t>(std::floor(pos * static_cast<double>(len - 1) + 0.5));
      map.push_back(start + std::min(len - 1, off));
    }
  };
  // Enough room: the sounds around the nucleus are copied one to one and the nucleus takes the
  // rest. F = 60, len = 20 and N = 100 copy 40 frames and stretch the nucleus to 60.
  if (N > (F - len) + 2) {
    for (std::size_t j = 0; j < start; ++j) map.push_back(j);
    stretch_nucleus(N - (F - len));
    for (std::size_t j = start + len; j < F; ++j) map.push_back(j);
  } else if (s.time_mode == vox_job::TimeMode::Vowel) {
    // Too short for everything, so the onset gets at most 60% and whatever follows the nucleus is
    // dropped. N = 20 with start = 30 gives 12 onset frames and 8 for the nucleus.
    const std::size_t h = std::min(static_cast<std::size_t>(std::floor(static_cast<double>(N) * 6 / 10)), start);
    for (std::size_t j = 0; j < h; ++j) map.push_back(j);
    stretch_nucleus(h >= N ? 1 : N - h);
  } else {
    // Squeezes the whole syllable evenly into N frames, consonants included.
    for (std::size_t j = 0; j < N; ++j) {
      const double pos = N > 1 ? static_cast<double>(j) / static_cast<double>(N - 1) : 0.0;
      map.push_back(std::min(F - 1, static_cast<std::size_t>(std::floor(pos * static_cast<double>(F - 1) + 0.5))));
    }
  }
  return map;
}

std::vector<double> pitch_targets(const Syllable& s, std::size_t N) {
  std::vector<double> targets;
  // An empty result tells shape_frames to use the syllable's own note.
  if (s.pitches.size() < 2) return targets;
  double total = 0;
  for (const auto& p : s.pitches) total += p.second;
  std::size_t q = 0;
  // Only the proportions of the step lengths count, since they are scaled to the syllable. Steps
  // of 1 s and 3 s switch where t passes 0.25.
  double c = s.pitches[0].second / total;
  for (std::size_t j = 0; j < N; ++j) {
    const double t = N < 2 ? 0.0 : static_cast<double>(j) / static_cast<double>(N - 1);
    // The bound on q holds the last step even if rounding leaves the sum of shares slightly below
    // 1.
    while (t > c && q + 1 < s.pitches.size()) {
      ++q;
      c += s.pitches[q].second / total;
    }
    targets.push_back(440.0 * std::pow(2.0, (s.pitches[q].first - 69.0) / 12.0));
  }
  return targets;
}

}  // namespace vox_render

int vox(int argc, char** argv) {
  std::string spec_path, output;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--spec") {
      spec_path = take_value(i, argc, argv, "Missing value for " + a);
    } else if (a == "--output" || a == "-o") {
      output = take_value(i, argc, argv, "Missing value for " + a);
    } else if (a != "--json") {
      fail("UNKNOWN_FLAG", "Unknown flag: " + a);
    }
  }
  if (spec_path.empty()) fail("MISSING_SPEC", "--spec is required");
  if (output.empty()) fail("MISSING_OUTPUT", "--output is required");
  const vox_job::Spec spec = vox_job::read(spec_path);

  VoxRun run;
  run.rate = spec.sample_rate;
  // One second longer than the spec asks, so tails can ring out; anything beyond that is cut. Ten
  // seconds at 48000 Hz give 528000 samples.
  run.mix.assign(static_cast<std::size_t>(std::floor(spec.duration_sec * spec.sample_rate)) + spec.sample_rate, 0.0);
  for (std::size_t i = 0; i < spec.syllables.size(); ++i) render_syllable(run, spec.syllables[i], i);
  // Single failures are only listed in the result; the command fails when nothing at all was
  // rendered.
  if (run.rendered == 0) fail("NO_AUDIO", "No syllable produced audio (all inputs unreadable or too short)");

  double peak = 0;
  for (double v : run.mix) peak = std::max(peak, std::fabs(v));
  // Brings the peak to 0.708, about -3 dB of full scale, raising quiet mixes as well as lowering
  // loud ones. A practically silent mix keeps its level, which avoids dividing by almost 0.
  const double scale = peak > 0.000000001 ? 0.708 / peak : 1.0;
  std::vector<float> out(run.mix.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(run.mix[i] * scale);
  save_or_error(output, out, spec.sample_rate, 1, 32, true, "WRITE_FAILED");
  json_out::emit({{"ok", true},
                  {"output", output},
                  {"sample_rate", spec.sample_rate},
                  {"duration_sec", static_cast<double>(run.mix.size()) / spec.sample_rate},
                  {"syllables", spec.syllables.size()},
                  {"rendered", run.rendered},
                  {"peak_before_normalize", peak},
                  {"spec_version", vox_job::kSpecVersion},
                  {"unvoiced_indices", run.unvoiced},
                  {"unreadable_inputs", run.unreadable},
                  {"segment_fallbacks", run.fallbacks}});
  return 0;
}

}  // namespace qor::cmd
