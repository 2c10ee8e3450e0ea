// Envelopes, fade shapes and curves shared by the section runs, the plan and
// the edges.
#include <cmath>
#include <numbers>

#include "lower/num.hpp"
#include "qor_contract/fdlibm.hpp"
#include "geometry/internal.hpp"
#include "qor_contract/treatments.hpp"

namespace qor_contract::geometry {

using treatments::round6;

// Gains are linear between points and held flat outside them. The caller picks the value for an
// empty envelope: 1 where the result is a factor, 0 where it is decibels. Points must ascend in x,
// because the scan stops at the first one beyond x.
double eval(const Envelope& env, double x, double empty) {
  if (env.empty()) return empty;
  if (x <= env.front().x) return env.front().g;
  for (size_t k = 1; k < env.size(); ++k)
    if (env[k].x > x) {
      const auto& a = env[k - 1];
      const auto& b = env[k];
      if (a.x == b.x) return b.g;
      return a.g + (x - a.x) * (b.g - a.g) / (b.x - a.x);
    }
  return env.back().g;
}

// Any other shape name, an empty one included, falls through to the quarter sine and cosine, whose
// squares add up to 1 at the same t.
double fade_shape_gain(bool rising, std::string_view shape, double t) {
  constexpr double pi = std::numbers::pi;
  if (shape == "linear") return rising ? t : 1 - t;
  if (shape == "sCurve") return rising ? (1 - fdlibm::cos(pi * t)) / 2 : (1 + fdlibm::cos(pi * t)) / 2;
  if (shape == "exponential") return rising ? fdlibm::pow(t, 3) : fdlibm::pow(1 - t, 3);
  return rising ? fdlibm::sin(pi * t / 2) : fdlibm::cos(pi * t / 2);
}

Envelope curve(double from, double to, bool rising, std::string_view shape) {
  Envelope out;
  out.reserve(17);
  for (int i = 0; i <= 16; ++i) {
    double t = i * 0.0625;
    out.push_back({from + t * (to - from), round6(fade_shape_gain(rising, shape, t))});
  }
  return out;
}

namespace {

// NaN never equals itself, so it needs its own test or every NaN position would be added again.
void add_once(std::vector<double>& xs, double x) {
  for (double y : xs)
    if (y == x || (std::isnan(x) && std::isnan(y))) return;
  xs.push_back(x);
}

void sort_positions(std::vector<double>& xs) {
  treatments::js_sort(xs, [](double a, double b) { return a - b; });
}

}  // namespace

Envelope fade_pair(const Envelope& in, const Envelope& out) {
  Envelope env;
  // When the fades overlap, the tail of the fade-in is dropped so that x keeps ascending: a
  // fade-in over 0 to 4 with a fade-out from 3 keeps only its points below 3.
  for (const auto& p : in)
    if (out.empty() || p.x < out.front().x) env.push_back(p);
  env.insert(env.end(), out.begin(), out.end());
  return env;
}

Envelope run_envelope(double s, double e, double fade_in, std::string_view in_shape, double fade_out,
                      std::string_view out_shape, const std::vector<AxisPoint>& gain_points, bool frames) {
  auto place = [frames](double x) { return frames ? std::trunc(x + 0.5) : x; };
  auto placed = [&](Envelope c) {
    for (auto& p : c) p.x = place(p.x);
    return c;
  };
  Envelope fin = fade_in > 0 ? placed(curve(s, s + fade_in, true, in_shape)) : Envelope{};
  Envelope fout = fade_out > 0 ? placed(curve(e - fade_out, e, false, out_shape)) : Envelope{};
  Envelope fade = fade_pair(fin, fout);
  std::vector<double> xs;
  add_once(xs, s);
  add_once(xs, e);
  for (const auto& p : fade) add_once(xs, p.x);
  for (const auto& p : gain_points) add_once(xs, p.x);
  for (size_t k = 0; k + 1 < gain_points.size(); ++k) {
    const auto& a = gain_points[k];
    const auto& b = gain_points[k + 1];
    if (!(b.x > a.x) || (a.g == b.g && !std::isnan(a.g))) continue;
    // Gain points are interpolated in decibels, which is a curve once turned into a factor. From 0
    // to -20 dB the midpoint is about 0.316, while a straight line from 1 to 0.1 would give 0.55,
    // hence the extra samples.
    for (int i = 0; i <= 16; ++i) add_once(xs, place(a.x + (b.x - a.x) * i / 16));
  }
  std::vector<double> kept;
  // NaN positions fail both comparisons and drop out here, before the sort.
  for (double x : xs)
    if (s <= x && x <= e) kept.push_back(x);
  sort_positions(kept);
  Envelope out;
  for (double x : kept)
    out.push_back({x, round6(eval(fade, x, 1) * fdlibm::pow(10, eval(gain_points, x, 0) / 20))});
  return out;
}

Envelope clip_env(const Envelope& env, double a, double b) {
  Envelope out{{a, round6(eval(env, a, 1))}};
  for (const auto& p : env)
    if (a < p.x && p.x < b) out.push_back(p);
  if (a < b) out.push_back({b, round6(eval(env, b, 1))});
  return out;
}

// The product is taken at the points of both inputs and is linear between them. An empty input
// counts as 1.
Envelope mul_env(const Envelope& a, const Envelope& b) {
  std::vector<double> xs;
  for (const auto& p : a) add_once(xs, p.x);
  for (const auto& p : b) add_once(xs, p.x);
  sort_positions(xs);
  Envelope out;
  for (double x : xs) out.push_back({x, round6(eval(a, x, 1) * eval(b, x, 1))});
  return out;
}

// Runs are referred to by index because growing the vector can move them.
size_t Plan::emit(const std::string& stem_key, types::GeometryRun run) {
  runs.push_back(std::move(run));
  size_t index = runs.size() - 1;
  runs_by_stem[stem_key].push_back(index);
  return index;
}

}  // namespace qor_contract::geometry
