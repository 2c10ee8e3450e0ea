// The motion filter: an LFO or sweep in beats drives a state-variable
// filter's cutoff, a gain or a pan position. The per-sample path allocates
// nothing.

#include "qor_graph/motion.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>
#include <cstring>
#include <numbers>

#include "vmath.hpp"

namespace qor_graph::motion {

namespace {

double mo_f32(double v) noexcept { return static_cast<double>(static_cast<float>(v)); }

// Rounds down instead of towards zero, so a negative phase wraps upwards: -0.25 gives 0.75.
double mo_fract(double x) noexcept { return x - std::floor(x); }

// Hashes a step number without keeping state, so the random shape returns the same value whenever
// the same step is reached again. The unsigned sums and products wrap.
std::uint64_t mo_splitmix(std::uint64_t x) noexcept {
  std::uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

/// Beats since the last restart point at or before `b` (`b` itself without one).
double mo_motion_time(const MotionSpec& s, double b) noexcept {
  // The binary search relies on ascending restarts, which MotionDesc::make sorts. With restarts at
  // 4 and 8, b = 8 gives 0, b = 7 gives 3 and b = 2 stays 2.
  const auto it = std::upper_bound(s.restarts.begin(), s.restarts.end(), b);
  return it == s.restarts.begin() ? b : b - *(it - 1);
}

double mo_clamp_hz(double f) noexcept { return std::clamp(f, 20.0, 20000.0); }

namespace vm = rt::vmath;

/// x mod y for x ≥ 0 and y > 0 (`inv` is 1 / y), in [0, y).
template <class D>
[[gnu::always_inline]] inline D mo_mod(D x, D y, D inv) noexcept {
  // The product with the rounded inverse can land just across a whole number, leaving the floor
  // one off either way. The next two lines correct both cases; the second also turns a sum that
  // rounded up to y into 0.
  D r = x - y * vm::floor_of(x * inv);
  r = r < vm::splat_as<D>(0.0) ? r + y : r;
  return r >= y ? r - y : r;
}

/// The openness of a sine LFO without bars or restarts at `count` frames
/// from `at` (a multiple of the lanes), the lanes of D at a time.
template <class D>
[[gnu::always_inline]] inline void mo_sine_open(double* open, std::size_t count, std::uint64_t at, double first_beat,
                                                double per_frame, double loop, double period, double phase) noexcept {
  constexpr std::size_t kW = sizeof(D) / sizeof(double);
  D step;
  for (std::size_t k = 0; k < kW; ++k) step[k] = static_cast<double>(k);
  for (std::size_t i = 0; i < count; i += kW) {
    // The beat comes from the absolute frame number, not a running sum, so rounding errors do not
    // pile up and chunk borders leave no step.
    const D idx = vm::splat_as<D>(static_cast<double>(at + i)) + step;
    D t = vm::splat_as<D>(first_beat) + idx * vm::splat_as<D>(per_frame);
    // Beats before zero hold at the start, as in openness(). mo_mod also needs x ≥ 0.
    t = t < vm::splat_as<D>(0.0) ? vm::splat_as<D>(0.0) : t;
    // The loop wraps before the period does. With a loop of 4 and a period of 3, beat 5 becomes 1
    // and sits a third into the cycle; without the loop it would sit at two thirds.
    if (loop > 0.001) t = mo_mod(t, vm::splat_as<D>(loop), vm::splat_as<D>(1.0 / loop));
    const D p = mo_mod(t, vm::splat_as<D>(period), vm::splat_as<D>(1.0 / period)) * vm::splat_as<D>(1.0 / period) +
                vm::splat_as<D>(phase);
    // p counts whole cycles and may pass 1 once the phase is added; the cosine repeats, so it
    // needs no second wrap.
    const D o = vm::splat_as<D>(0.5) + vm::splat_as<D>(0.5) * vm::cos_turns(p);
    std::memcpy(open + i, &o, sizeof o);
  }
}

/// The filter's coefficients of `count` frames (a multiple of the lanes)
/// from their log2 cutoffs: 2^x within [20, top], then g = tan w = sin w /
/// cos w and h, g·h and g²·h over one quotient: h = cos² / (cos² + sin (sin
/// + k cos)).
template <class D>
[[gnu::always_inline]] inline void mo_coefficients(const double* lc, double* hv, double* ghv, double* gghv,
                                                   std::size_t count, double top, double w_scale, double k) noexcept {
  constexpr std::size_t kW = sizeof(D) / sizeof(double);
  for (std::size_t i = 0; i < count; i += kW) {
    D x;
    std::memcpy(&x, lc + i, sizeof x);
    D fc = vm::exp2(x);
    // The upper limit goes first and the 20 Hz floor last. The caller guarantees top ≥ 20, so the
    // two cannot conflict.
    fc = vm::splat_as<D>(top) < fc ? vm::splat_as<D>(top) : fc;
    fc = fc < vm::splat_as<D>(20.0) ? vm::splat_as<D>(20.0) : fc;
    // With w_scale = pi / rate, the limit of 0.45 × rate keeps w at or below 0.45 pi. The cosine
    // therefore stays above zero and the tangent finite.
    const D w = fc * vm::splat_as<D>(w_scale);
    const D sn = vm::sin_near(w), cs = vm::cos_near(w);
    // Multiplying h = 1 / (1 + g (g + k)) through by cos² leaves one division for three
    // coefficients. At w = pi / 4 and k = 1 the quotient is 1 / 1.5 and h = 1/3, the same as with
    // g = 1 directly.
    const D inv = vm::splat_as<D>(1.0) / (cs * cs + sn * (sn + vm::splat_as<D>(k) * cs));
    const D h = cs * cs * inv, gh = sn * cs * inv, ggh = sn * sn * inv;
    std::memcpy(hv + i, &h, sizeof h);
    std::memcpy(ghv + i, &gh, sizeof gh);
    std::memcpy(gghv + i, &ggh, sizeof ggh);
  }
}

// The same lanes four at a time where the processor has AVX2: each lane
// computes what it does two at a time.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void mo_sine_open_wide(double* open, std::size_t count, std::uint64_t at,
                                                       double first_beat, double per_frame, double loop, double period,
                                                       double phase) noexcept {
  mo_sine_open<vm::V4d>(open, count, at, first_beat, per_frame, loop, period, phase);
}
__attribute__((target("avx2"))) void mo_coefficients_wide(const double* lc, double* hv, double* ghv, double* gghv,
                                                          std::size_t count, double top, double w_scale,
                                                          double k) noexcept {
  mo_coefficients<vm::V4d>(lc, hv, ghv, gghv, count, top, w_scale, k);
}
#endif

/// The filter kind without a sweep, in chunks of frames: the openness of
/// every frame, the log2 target (log2 of the base plus the motion's octaves,
/// clamped), the cutoff's one-pole smoother, then 2^x and the tangent two
/// frames at a time, then the filter. A sine LFO without bars or restarts
/// computes its openness two frames at a time too.
void motion_filter_run(MotionState& st, const MotionDesc& d, double first_beat, double per_frame, std::uint64_t offset,
                       float* left, float* right, std::size_t n, double m, double rate) noexcept {
  const MotionSpec& s = d.config;
  // A multiple of four, so rounding len up to whole vectors never passes the end of the arrays.
  constexpr std::size_t kChunk = 64;
  alignas(16) double open[kChunk], lc[kChunk], hv[kChunk], ghv[kChunk], gghv[kChunk];
  MotionState::Settings& w = st.settings;
  // The cached pow and log2 results are keyed on bit patterns, so they are recomputed when
  // resonance or base changes, and even a NaN matches itself.
  const std::uint64_t rbits = std::bit_cast<std::uint64_t>(d.resonance),
                      bbits = std::bit_cast<std::uint64_t>(s.base_hz);
  if (!w.valid || w.resonance != rbits || w.base != bbits)
    w = {true, rbits, bbits, 1.0 / (0.707 * std::pow(11.3, d.resonance)), std::log2(s.base_hz)};
  // Damping: resonance 0 gives about 1.41, resonance 1 about 0.125, and a smaller k means a
  // sharper peak.
  const double k = w.k;
  // At 44100 this is 19845 Hz, below the 20000 Hz target limit; at 48000 it is 21600 and does not
  // bite.
  const double top = 0.45 * rate;
  const double lo = std::log2(20.0), hi = std::log2(20000.0);
  const double lbase = w.lbase;
  const double octaves = std::max(s.depth, 0.0);
  // Must stay the exact opposite of the cases where openness() picks a period per bar or
  // mo_motion_time() subtracts a restart, because the vector path does neither.
  const bool sine = s.shape == 0 && s.restarts.empty() && (s.periods.empty() || !(s.beats_per_bar > 0.001));
  const double L = s.loop_length;
  const double period = std::max(s.lfo_period, 0.001);
  for (std::size_t c0 = 0; c0 < n; c0 += kChunk) {
    const std::size_t len = std::min(kChunk, n - c0);
    // Whole vectors of lanes: the frames past len are computed and not used.
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (sine) {
#if defined(__x86_64__)
      if (vm::wide()) mo_sine_open_wide(open, padded, offset + c0, first_beat, per_frame, L, period, s.phase);
      else
#endif
        mo_sine_open<vm::V2d>(open, padded, offset + c0, first_beat, per_frame, L, period, s.phase);
    } else {
      for (std::size_t i = 0; i < len; ++i)
        open[i] = openness(mo_motion_time(s, first_beat + static_cast<double>(offset + c0 + i) * per_frame), d);
      for (std::size_t i = len; i < padded; ++i) open[i] = open[len - 1];
    }
    // The first frame after a reset starts at its own target with empty filter memory, so nothing
    // glides in from an old position. Gain and pan are seeded too, since run() goes on from them
    // if the kind changes while the state stays initialised.
    if (!st.initialised) {
      st.log2_cutoff = std::log2(mo_clamp_hz(s.base_hz * std::exp2(-(1.0 - open[0]) * octaves * m)));
      st.gain = 1.0 - (1.0 - open[0]) * m;
      st.pan = (2.0 * open[0] - 1.0) * m;
      st.s1[0] = st.s1[1] = st.s2[0] = st.s2[1] = 0.0;
      st.initialised = true;
    }
    double cut = st.log2_cutoff;
    for (std::size_t i = 0; i < len; ++i) {
      // Octaves subtract in the log2 domain. A base of 1000 Hz, 2 octaves, openness 0.5 and full
      // mix give a target one octave down, 500 Hz.
      const double target = std::clamp(lbase + -(1.0 - open[i]) * octaves * m, lo, hi);
      cut += (target - cut) * st.coef;
      lc[i] = cut;
    }
    // Saved before the padding, so the unused lanes do not move the smoother. They repeat the last
    // cutoff to give the coefficient pass initialised input.
    st.log2_cutoff = cut;
    for (std::size_t i = len; i < padded; ++i) lc[i] = cut;
    const double w_scale = std::numbers::pi / rate;
#if defined(__x86_64__)
    if (vm::wide()) mo_coefficients_wide(lc, hv, ghv, gghv, padded, top, w_scale, k);
    else
#endif
      mo_coefficients<vm::V2d>(lc, hv, ghv, gghv, padded, top, w_scale, k);
    // Both channels in one pass: two independent recurrences side by side.
    double s1[2] = {st.s1[0], st.s1[1]}, s2[2] = {st.s2[0], st.s2[1]};
    float* ch[2] = {left + c0, right + c0};
    const std::uint8_t filter = d.filter;
    for (std::size_t i = 0; i < len; ++i) {
      const double h = hv[i], gh = ghv[i], ggh = gghv[i];
      for (int c = 0; c < 2; ++c) {
        const double x = ch[c][i];
        // band and low both read the old s1 and s2, so the two states may be updated only after
        // both are computed.
        const double band = h * s1[c] + gh * (x - s2[c]);
        const double low = s2[c] + gh * s1[c] + ggh * (x - s2[c]);
        s1[c] = 2.0 * band - s1[c];
        s2[c] = 2.0 * low - s2[c];
        // Filter 0 is low-pass and 2 is band-pass, scaled by k to unity gain at the cutoff. Any
        // other value gives high-pass: what remains of the input after the other two.
        const double out = filter == 0 ? low : filter == 2 ? k * band : x - k * band - low;
        ch[c][i] = static_cast<float>(out);
      }
    }
    // Written back per chunk, because the next chunk and the next call both resume from the stored
    // state.
    for (int c = 0; c < 2; ++c) {
      st.s1[c] = s1[c];
      st.s2[c] = s2[c];
    }
  }
}

}  // namespace

// Builds the normalised settings the processing code relies on: positive periods, sorted restarts,
// single-precision values and a resonance within 0 to 1. It fills containers, so it belongs
// outside the per-sample path.
MotionDesc MotionDesc::make(const MotionSpec& in, std::uint8_t kind, std::uint8_t filter, double resonance) {
  MotionDesc d;
  MotionSpec& s = d.config;
  // Zero, negative and NaN periods are dropped and later ones move up: {4, 0, 2} becomes {4, 2},
  // so the second bar uses 2. If none remain, openness() falls back to lfo_period.
  for (double p : in.periods)
    if (p > 0.0) s.periods.push_back(p);
  s.restarts = in.restarts;
  // A plain less-than is no valid ordering once a NaN is present; the total order keeps std::sort
  // well defined.
  std::sort(s.restarts.begin(), s.restarts.end(), [](double a, double b) {
    return std::strong_order(a, b) == std::strong_ordering::less;
  });
  s.lfo_period = mo_f32(in.lfo_period);
  s.beats_per_bar = mo_f32(in.beats_per_bar);
  s.phase = mo_f32(in.phase);
  s.base_hz = mo_f32(in.base_hz);
  s.depth = mo_f32(in.depth);
  s.sweep_from = mo_f32(in.sweep_from);
  s.sweep_to = mo_f32(in.sweep_to);
  s.loop_length = mo_f32(in.loop_length);
  s.shape = in.shape;
  s.sweep = in.sweep;
  s.exponential = in.exponential;
  d.resonance = mo_f32(std::clamp(resonance, 0.0, 1.0));
  d.kind = kind;
  d.filter = filter;
  d.shape = in.shape;
  return d;
}

// Position within the loop from 0 up to 1. Without a loop it stays 0, so a sweep then rests at its
// starting frequency. The exponential form squares it: halfway through gives 0.25.
double sweep_phase(double t, const MotionDesc& d) noexcept {
  const MotionSpec& s = d.config;
  t = std::max(t, 0.0);
  const double L = s.loop_length;
  if (L > 0.001) t = std::fmod(t, L);
  double phase = L > 0.001 ? t / L : 0.0;
  if (s.exponential) phase *= phase;
  return phase;
}

// Returns how far the motion is open, 0 to 1, at t beats. A sweep uses its ramp directly; an LFO
// finds its period, then its phase, then the shape.
double openness(double t, const MotionDesc& d) noexcept {
  const MotionSpec& s = d.config;
  if (s.sweep) return sweep_phase(t, d);
  t = std::max(t, 0.0);
  if (s.loop_length > 0.001) t = std::fmod(t, s.loop_length);
  double period = 0, local = t;
  std::uint64_t bar = 0;
  const bool per_bar = !s.periods.empty() && s.beats_per_bar > 0.001;
  if (per_bar) {
    // Each bar restarts the LFO and takes the next period in turn. With 4 beats per bar and
    // periods {1, 2}, beat 5 is bar 1, period 2, one beat in, so phase 0.5.
    const double n = std::floor(t / s.beats_per_bar);
    bar = n > 0 ? static_cast<std::uint64_t>(n) : 0;
    period = std::max(s.periods[bar % s.periods.size()], 0.001);
    local = t - n * s.beats_per_bar;
  } else {
    period = std::max(s.lfo_period, 0.001);
  }
  // Adding the offset can leave the 0 to 1 range, so the sum is wrapped again: 0.75 + 0.5 gives
  // 0.25.
  const double phase = mo_fract(std::fmod(local, period) / period + s.phase);
  switch (s.shape) {
    case 0: return 0.5 + 0.5 * std::cos(2.0 * std::numbers::pi * phase);
    case 1: return std::fabs(1.0 - 2.0 * phase);
    case 2: return 1.0 - phase;
    case 3: return phase < 0.5 ? 1.0 : 0.0;
    default: {
      // Counts whole periods instead of using the wrapped phase, so one random value holds for a
      // full period. A period of 0.5 at 1.3 beats gives step 2.
      const double f = std::floor(s.phase + local / period);
      std::uint64_t step = f > 0 ? static_cast<std::uint64_t>(f) : 0;
      // The bar sits above bit 20, so the same step in another bar hashes differently: bar 1, step
      // 2 becomes 1048578.
      if (per_bar) step |= bar << 20;
      // The top 53 bits over 2^53 convert exactly and stay below 1.
      return static_cast<double>(mo_splitmix(step) >> 11) / 9007199254740992.0;
    }
  }
}

MotionState MotionState::make(double rate) noexcept {
  MotionState s;
  // A one-pole step with a 1.5 ms time constant: 72 frames at 48000, so about 0.0138 per frame. A
  // zero, negative or NaN rate takes the fixed value.
  s.coef = rate > 0 ? 1.0 - std::exp(-1.0 / (rate * 0.0015)) : 0.015003467355686029;
  return s;
}

void MotionState::process(const MotionDesc& d, double tempo, bool active, std::int64_t frame, std::uint64_t offset,
                          std::span<float> left, float mix, double rate, std::span<float> right) noexcept {
  // The audio passes unchanged, and the next active block starts afresh at its target.
  if (!active) {
    initialised = false;
    return;
  }
  // Frames to seconds to beats: frame 96000 at 48000 and tempo 120 is 2 seconds, beat 4.
  run(d, tempo, static_cast<double>(frame) / rate * tempo / 60.0, offset, left, right, mix, rate);
}

void MotionState::run(const MotionDesc& d, double tempo, double first_beat, std::uint64_t offset,
                      std::span<float> left, std::span<float> right, float mix, double rate) noexcept {
  const double m = std::min(static_cast<double>(mix), 1.0);
  // A mix this low leaves the samples alone and resets, so raising it later does not resume stale
  // filter memory.
  if (mix <= 0.001f) {
    initialised = false;
    return;
  }
  const MotionSpec& s = d.config;
  const std::size_t n = std::min(left.size(), right.size());
  const double per_frame = tempo / 60.0 / rate;
  // The block path needs a finite rate with 0.45 × rate at or above 20, so its limits stay in
  // order. Sweeps and the other kinds take the per-frame loop below.
  if (d.kind == 0 && !s.sweep && std::isfinite(rate) && 0.45 * rate >= 20.0) {
    motion_filter_run(*this, d, first_beat, per_frame, offset, left.data(), right.data(), n, m, rate);
    return;
  }
  // Clamping both ends keeps their ratio positive and finite for the power below. From 200 to 3200
  // at phase 0.5 and full mix, 16^0.5 gives 800 Hz.
  const double from = mo_clamp_hz(s.sweep_from), to = mo_clamp_hz(s.sweep_to);
  const auto target_of = [&](double t, double open) noexcept {
    double f;
    if (!s.sweep) f = s.base_hz * std::exp2(-(1.0 - open) * std::max(s.depth, 0.0) * m);
    else f = from * std::pow(to / from, sweep_phase(t, d) * m);
    return mo_clamp_hz(f);
  };
  const double k = 1.0 / (0.707 * std::pow(11.3, d.resonance));
  const double top = 0.45 * rate;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = mo_motion_time(s, first_beat + static_cast<double>(offset + i) * per_frame);
    const double open = openness(t, d);
    if (!initialised) {
      log2_cutoff = std::log2(target_of(t, open));
      gain = 1.0 - (1.0 - open) * m;
      pan = (2.0 * open - 1.0) * m;
      s1[0] = s1[1] = s2[0] = s2[1] = 0.0;
      initialised = true;
    }
    switch (d.kind) {
      case 0: {
        log2_cutoff += (std::log2(target_of(t, open)) - log2_cutoff) * coef;
        // The floor is applied last, so 20 Hz wins if top lies below it.
        const double fc = std::max(std::min(std::exp2(log2_cutoff), top), 20.0);
        const double g = std::tan(std::numbers::pi * fc / rate);
        const double h = 1.0 / (1.0 + g * (g + k));
        float* ch[2] = {&left[i], &right[i]};
        for (int c = 0; c < 2; ++c) {
          const double x = *ch[c];
          const double band = h * s1[c] + g * h * (x - s2[c]);
          const double low = s2[c] + g * h * s1[c] + g * g * h * (x - s2[c]);
          s1[c] = 2.0 * band - s1[c];
          s2[c] = 2.0 * low - s2[c];
          const double y = d.filter == 0 ? low : d.filter == 2 ? k * band : x - k * band - low;
          *ch[c] = static_cast<float>(y);
        }
        break;
      }
      case 1: {
        // The mix scales the depth of the dip: openness 0.25 at mix 0.5 aims for a gain of 0.625.
        gain += ((1.0 - (1.0 - open) * m) - gain) * coef;
        left[i] = static_cast<float>(left[i] * gain);
        right[i] = static_cast<float>(right[i] * gain);
        break;
      }
      default: {
        // Openness 0 to 1 maps to -m to m. The move only attenuates the far side: pan 0.5 halves
        // the left channel and leaves the right at 1.
        pan += ((2.0 * open - 1.0) * m - pan) * coef;
        left[i] = static_cast<float>(left[i] * std::min(1.0 - pan, 1.0));
        right[i] = static_cast<float>(right[i] * std::min(1.0 + pan, 1.0));
        break;
      }
    }
  }
}

}  // namespace qor_graph::motion
