// The tempo ducker and its render pre-roll. The per-sample path allocates
// nothing; the pre-roll runs on the control thread.

#include "qor_graph/ducker.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "qor_ffi/stream_defaults.hpp"
#include "vmath.hpp"

namespace qor_graph::ducker {

namespace {

constexpr Preset kDuckPresets[3] = {
    {0.5, 4.0, 0.5, 0.0, 0.006, 3.0},
    {0.5, 5.0, 0.9, 0.05, 0.005, 7.0},
    {0.4, 6.0, 1.1, 0.1, 0.004, 12.0},
};

/// The shape of one onset's duck at `d` beats after it: attack, hold, then
/// an exponential release normalised to end at 0.
/// `ek` is e^(−k).
double duck_shape(double d, double A, double H, double R, double k, double ek) noexcept {
  if (d < A) return d / A;
  if (d - A < H) return 1.0;
  const double u = (d - A - H) / R;
  if (u >= 1.0) return 0.0;
  return (std::exp(-k * u) - ek) / (1.0 - ek);
}

struct DuckTiming {
  double A, H, R;
  /// e^(−k) of the preset's release curve.
  double ek = 0.0;
  /// The last reduction (dB) and its gain: the hold repeats one reduction.
  mutable double last_reduction = 0.0, last_gain = 1.0;
};

DuckTiming duck_timing(const Preset& p, double tempo, double length) noexcept {
  const double bps = tempo > 1.0 ? tempo / 60.0 : 2.0;
  DuckTiming t{std::max(bps * p.attack_seconds, 1e-6), p.hold_beats, p.release_beats};
  if (length > 0.0) {
    if (t.H + t.R > 1e-9) {
      const double scale = length / (t.H + t.R);
      t.H *= scale;
      t.R *= scale;
    } else {
      t.R = length;
    }
  }
  t.R = std::max(t.R, 1e-9);
  t.ek = std::exp(-p.steepness);
  return t;
}

double duck_onset_gain(const DuckerDesc& d, const Preset& p, const DuckTiming& t, double distance, std::size_t onset,
                       double amount) noexcept {
  const double v = d.velocities.empty() ? 1.0 : std::clamp(d.velocities[onset], 0.0, 1.0);
  const double s = duck_shape(distance, t.A, t.H, t.R, p.steepness, t.ek);
  const double reduction = -p.depth_db * std::clamp(amount * (1.0 - p.sensitivity * (1.0 - v)), 0.0, 1.0) * s;
  // 10^(±0 / 20) is exactly 1: past its release an onset costs no power.
  if (reduction == 0.0) return 1.0;
  if (reduction <= -100.0) return 0.0;
  if (reduction != t.last_reduction) {
    t.last_reduction = reduction;
    t.last_gain = std::pow(10.0, reduction / 20.0);
  }
  return t.last_gain;
}

double duck_target(const DuckerDesc& d, const Preset& p, const DuckTiming& t, double b, double amount,
                   double loop) noexcept {
  const std::vector<double>& on = d.onsets;
  const std::size_t count = on.size();
  const auto j = static_cast<std::size_t>(std::upper_bound(on.begin(), on.end(), b) - on.begin());
  const bool usable = loop > 0.0 && loop >= on.back();
  double g = 1.0;
  const auto take = [&](std::size_t i, double distance) { g = std::min(g, duck_onset_gain(d, p, t, distance, i, amount)); };
  if (j >= 2) {
    take(j - 1, b - on[j - 1]);
    take(j - 2, b - on[j - 2]);
  } else if (j == 1) {
    take(0, b - on[0]);
    if (usable && on.back() != on.front()) take(count - 1, b + loop - on.back());
  } else if (usable) {
    take(count - 1, b + loop - on.back());
    if (count >= 2) take(count - 2, b + loop - on[count - 2]);
  }
  return g;
}

namespace vm = rt::vmath;

/// What the duck's gains of a chunk share: the timing and its reciprocals.
struct DuckConstants {
  double A, H, ek;
  double inv_r, inv_a, inv_span, release_exp, db_exp;
};

/// The target gains of `count` frames (a multiple of the lanes) from each
/// frame's two onsets (a distance and a factor in dB; `ducks` says which
/// onset ducks anywhere in the chunk), the lanes of D at a time.
template <class D>
[[gnu::always_inline]] inline void duck_gains(const double (&dist)[2][64], const double (&factor)[2][64],
                                              const bool (&ducks)[2], double* target, std::size_t count,
                                              const DuckConstants& k) noexcept {
  constexpr std::size_t kW = sizeof(D) / sizeof(double);
  const D zero = vm::splat_as<D>(0.0), one = vm::splat_as<D>(1.0);
  const D A = vm::splat_as<D>(k.A), H = vm::splat_as<D>(k.H), ek = vm::splat_as<D>(k.ek);
  const D inv_r = vm::splat_as<D>(k.inv_r), inv_a = vm::splat_as<D>(k.inv_a), inv_span = vm::splat_as<D>(k.inv_span);
  const D release_exp = vm::splat_as<D>(k.release_exp), db_exp = vm::splat_as<D>(k.db_exp);
  for (std::size_t i = 0; i < count; i += kW) {
    D g = one;
    for (std::size_t q = 0; q < 2; ++q) {
      if (!ducks[q]) continue;
      D x, f;
      std::memcpy(&x, dist[q] + i, sizeof x);
      std::memcpy(&f, factor[q] + i, sizeof f);
      // The shape: attack, hold, then the release's normalised exponential
      // (e^(−k·u) as 2^(−k·u·log2 e)), 0 past it. The quotients by the
      // chunk's constants are products with their reciprocals: within an
      // ulp of the double, far below a float sample.
      const D u = (x - A - H) * inv_r;
      const D e = vm::exp2(u * release_exp);
      D s = u >= one ? zero : (e - ek) * inv_span;
      s = x - A < H ? one : s;
      s = x < A ? x * inv_a : s;
      // 10^(r/20) as 2^(r·log2 10/20); exactly 1 at ±0, 0 at −100 dB and below.
      const D reduction = f * s;
      D gain = vm::exp2(reduction * db_exp);
      gain = reduction == zero ? one : gain;
      gain = reduction <= vm::splat_as<D>(-100.0) ? zero : gain;
      g = gain < g ? gain : g;
    }
    std::memcpy(target + i, &g, sizeof g);
  }
}

#if defined(__x86_64__)
// Four frames at a time where the processor has AVX2: each lane computes
// what it does two at a time.
__attribute__((target("avx2"))) void duck_gains_wide(const double (&dist)[2][64], const double (&factor)[2][64],
                                                     const bool (&ducks)[2], double* target, std::size_t count,
                                                     const DuckConstants& k) noexcept {
  duck_gains<vm::V4d>(dist, factor, ducks, target, count, k);
}
#endif

}  // namespace

const Preset& preset(std::uint8_t p) noexcept { return kDuckPresets[std::min<std::uint8_t>(p, 2)]; }

std::expected<DuckerDesc, std::string_view> DuckerDesc::make(std::uint8_t preset, std::vector<double> onsets,
                                                             std::vector<double> velocities) {
  if (!std::is_sorted(onsets.begin(), onsets.end())) return std::unexpected("the onsets are ascending");
  if (!velocities.empty() && velocities.size() != onsets.size())
    return std::unexpected("no velocity, or one per onset");
  DuckerDesc d;
  d.preset = preset;
  d.onsets = std::move(onsets);
  d.velocities = std::move(velocities);
  return d;
}

std::shared_ptr<const DuckerDesc> DuckerDesc::with_render_preroll(const DuckerDesc& d,
                                                                  const std::vector<double>& params,
                                                                  const Tempo& tempo, BlockFrames block,
                                                                  BlockFrames lag, SampleRate rate) {
  auto out = std::make_shared<DuckerDesc>(d);
  const double b = block == 0 ? 1.0 : static_cast<double>(block);
  const double blocks = std::isfinite(rate) && rate > 0 ? std::floor(rate * 0.5 / b) + 1.0 : 1.0;
  out->preroll_blocks = static_cast<std::uint32_t>(blocks);
  out->preroll_lag = lag;
  out->preroll_offset = lag;
  out->level = 1.0f;
  if (params.empty()) return out;
  const Controls c{static_cast<float>(params[0]), params.size() > 1 ? static_cast<float>(params[1]) : 0.0f,
                   params.size() > 2 ? static_cast<float>(params[2]) : 0.0f};
  const double r = std::isfinite(rate) && rate > 0 ? rate : qor_ffi::stream::kDefaultRate;
  DuckerState st = DuckerState::make(rate, 1.0f);
  const auto n = static_cast<std::uint32_t>(blocks);
  const double dur = static_cast<double>(block) / r;
  double s = -static_cast<double>(n) * dur;
  for (std::uint32_t k = 0; k < n; ++k) {
    const double first = tempo.bpm / 60.0 * (std::round(r * s) - static_cast<double>(lag)) / r;
    st.run(d, tempo.bpm, first, 0, {}, {}, block, c, r);
    s = std::min(s + dur, 0.0);
  }
  out->level = st.envelope;
  return out;
}

DuckerState DuckerState::make(double rate, float level) noexcept {
  DuckerState s;
  s.envelope = level;
  s.coefficient = rate > 0 ? static_cast<float>(1.0 - std::exp(-1.0 / (rate * 0.001))) : 0.022420574740847354f;
  return s;
}

float target_gain(const DuckerDesc& d, double b, double tempo, const Controls& c) noexcept {
  if (c.amount <= 0.001f || d.onsets.empty()) return 1.0f;
  const Preset& p = preset(d.preset);
  const double loop = c.loop_length;
  if (loop > 0.0) b -= loop * std::floor(b / loop);
  return static_cast<float>(duck_target(d, p, duck_timing(p, tempo, c.length), b, c.amount, loop));
}

void DuckerState::process(const DuckerDesc& d, double tempo, bool active, std::int64_t frame, std::uint64_t offset,
                          std::span<float> left, const Controls& c, double rate, std::span<float> right) noexcept {
  if (!active) {
    envelope = 1.0f;
    return;
  }
  const double first = static_cast<double>(frame) / rate * tempo / 60.0;
  run(d, tempo, first, offset, left, right, std::min(left.size(), right.size()), c, rate);
}

void DuckerState::run(const DuckerDesc& d, double tempo, double first_beat, std::uint64_t offset,
                      std::span<float> left, std::span<float> right, std::size_t frames, const Controls& c,
                      double rate) noexcept {
  if (c.amount <= 0.001f || d.onsets.empty()) {
    envelope = 1.0f;
    return;
  }
  const Preset& p = preset(d.preset);
  const DuckTiming t = duck_timing(p, tempo, c.length);
  const double loop = c.loop_length;
  const double per_frame = tempo / 60.0 / rate;
  const bool audio = left.size() >= frames && right.size() >= frames;
  const std::vector<double>& on = d.onsets;
  const std::size_t count = on.size();
  const bool usable = loop > 0.0 && loop >= on.back();
  // Per chunk of frames: the beats, two frames at a time; each frame's two
  // onsets (the current and the previous) as a distance and a factor in dB;
  // the shapes, exponentials and powers two frames at a time; then the
  // envelope, which depends on the frame before.
  constexpr std::size_t kChunk = 64;
  alignas(32) double beat[kChunk], dist[2][kChunk], factor[2][kChunk], target[kChunk];
  const auto onset_factor = [&](std::size_t i) noexcept {
    const double v = d.velocities.empty() ? 1.0 : std::clamp(d.velocities[i], 0.0, 1.0);
    return -p.depth_db * std::clamp(c.amount * (1.0 - p.sensitivity * (1.0 - v)), 0.0, 1.0);
  };
  // Whether an onset at this distance ducks at all (NaN does not); one that
  // does not has a reduction of ±0 and a gain of exactly 1.
  const auto ducking = [&] [[gnu::always_inline]] (double x) noexcept {
    return x < t.A || x - t.A < t.H || x - t.A - t.H < t.R;
  };
  float env = envelope;
  const float pull = coefficient;
  const DuckConstants dk{t.A,
                         t.H,
                         t.ek,
                         1.0 / t.R,
                         1.0 / t.A,
                         1.0 / (1.0 - t.ek),
                         -p.steepness * 0x1.71547652b82fep0,
                         0x1.a934f0979a371p1 / 20.0};
  std::size_t j = 0;
  // Each slot's last onset and its factor: an onset keeps its factor over the frames it ducks.
  std::size_t factor_of[2] = {~std::size_t{0}, ~std::size_t{0}};
  double factor_was[2] = {0.0, 0.0};
  for (std::size_t c0 = 0; c0 < frames; c0 += kChunk) {
    const std::size_t len = std::min(kChunk, frames - c0);
    const std::size_t padded = (len + 1) & ~std::size_t{1};
    // Whole vectors of four for the gains: the frames past len are not used.
    const std::size_t padded4 = (len + 3) & ~std::size_t{3};
    for (std::size_t i = 0; i < padded; i += 2) {
      const auto at = static_cast<double>(offset + c0 + i);
      vm::V2d b = vm::splat(first_beat) + vm::V2d{at, at + 1.0} * vm::splat(per_frame);
      if (loop > 0.0) b -= vm::splat(loop) * vm::floor_of(b / vm::splat(loop));
      std::memcpy(beat + i, &b, sizeof b);
    }
    bool ducks[2] = {false, false};
    for (std::size_t i = 0; i < padded4; ++i) {
      dist[0][i] = dist[1][i] = 0.0;
      factor[0][i] = factor[1][i] = 0.0;
      if (i >= len) continue;
      const double b = beat[i];
      // The number of onsets at or before b, from the frame before's.
      while (j < count && !(b < on[j])) ++j;
      while (j > 0 && b < on[j - 1]) --j;
      std::size_t taken = 0;
      const auto take = [&] [[gnu::always_inline]] (std::size_t k, double distance) noexcept {
        if (ducking(distance)) {
          dist[taken][i] = distance;
          if (factor_of[taken] != k) {
            factor_of[taken] = k;
            factor_was[taken] = onset_factor(k);
          }
          factor[taken][i] = factor_was[taken];
          ducks[taken] = true;
        }
        ++taken;
      };
      if (j >= 2) {
        take(j - 1, b - on[j - 1]);
        take(j - 2, b - on[j - 2]);
      } else if (j == 1) {
        take(0, b - on[0]);
        if (usable && on.back() != on.front()) take(count - 1, b + loop - on.back());
      } else if (usable) {
        take(count - 1, b + loop - on.back());
        if (count >= 2) take(count - 2, b + loop - on[count - 2]);
      }
    }
#if defined(__x86_64__)
    if (vm::wide()) duck_gains_wide(dist, factor, ducks, target, padded4, dk);
    else
#endif
      duck_gains<vm::V2d>(dist, factor, ducks, target, padded, dk);
    float* l = audio ? left.data() + c0 : nullptr;
    float* r = audio ? right.data() + c0 : nullptr;
    for (std::size_t i = 0; i < len; ++i) {
      env += pull * (static_cast<float>(target[i]) - env);
      if (audio) {
        l[i] *= env;
        r[i] *= env;
      }
    }
  }
  envelope = env;
}

}  // namespace qor_graph::ducker
