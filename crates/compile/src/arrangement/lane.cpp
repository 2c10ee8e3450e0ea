/*
 * Turns a track's runs into level points on the frame timeline, either in decibels or as linear
 * gain. One template walks the runs for both forms, sampling each run at its edges and at the
 * envelope points between, and shaping the seams so that a jump in level does not become a long
 * ramp. The runs must come in the order sorted_runs gives, because a point earlier than the last
 * one is dropped. Levels outside the stage's range are clamped, and those above it add a warning.
 */
#include "order.hpp"
#include "qor_compile/arrangement/plan/lane.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qor_compile/arrangement/plan/js.hpp"
#include "qor_contract/fdlibm.hpp"

namespace qor_compile::arrangement::plan::lane {

namespace {

using stages::GeometryRun;

struct Framed {
  std::int64_t frame;
  double gain;
};

std::vector<Framed> framed(const GeometryRun& r) {
  std::vector<Framed> out;
  // Points without a frame have no place on this timeline and are left out.
  if (r.envelope)
    for (const auto& p : *r.envelope)
      if (p.frame) out.push_back({*p.frame, p.gain});
  return out;
}

double db_of_gain(double g) {
  // Zero and negative gains have no logarithm, so they take the floor directly.
  if (g <= 0) return -96.0;
  return std::max(-96.0, 20.0 * qor_contract::fdlibm::log10(g));
}

// If every run is at 0 dB without envelope points, the builders return no points at all.
bool has_lane(std::span<const GeometryRun> runs) {
  return std::any_of(runs.begin(), runs.end(), [](const GeometryRun& r) {
    return r.gain_db != 0 || (r.envelope && !r.envelope->empty());
  });
}

/// The shared walk of both builders; `Curve` picks the level and the clamp.
template <bool Curve, class Point>
std::vector<Point> build(std::span<const GeometryRun> runs, std::vector<std::string>& warnings, const std::string& key) {
  std::vector<Point> out;
  if (!has_lane(runs)) return out;
  const double eps = Curve ? 1e-9 : 1e-12;
  bool warned = false;
  // Run gain and envelope gain combine by adding in decibels and multiplying in linear form: -6 dB
  // with an envelope of 0.5 is about -12.02 dB, or 0.251.
  const auto level_of = [&](const GeometryRun& r, double g) {
    if constexpr (Curve) return r.gain_db + db_of_gain(g);
    else return qor_contract::fdlibm::pow(10.0, r.gain_db / 20.0) * g;
  };
  const auto level_at = [&](const GeometryRun& r, std::int64_t f) { return level_of(r, envelope_gain_at(r, f)); };
  const auto push = [&](std::int64_t frame, double value) {
    double v = value;
    if constexpr (Curve) {
      if (v > 6.0) warnings.push_back(fmt::format("{}: lane gain {} dB exceeds the engine's +{} dB lane stage \u2014 clamped",
                                                  key, js::to_fixed(1, value), 6));
      v = std::clamp(v, -96.0, 6.0);
    } else {
      // 48 dB is a gain of about 251.19. This form warns once per call, while the decibel form
      // warns at each point pushed too high.
      if (v > 251.19 && !warned) {
        warnings.push_back(fmt::format("{}: lane gain {} dB exceeds the engine's +48 dB lane stage \u2014 clamped", key,
                                       js::to_fixed(1, db_of_gain(value))));
        warned = true;
      }
      v = std::clamp(v, 0.0, 251.19);
    }
    // A second value on the same frame replaces the first, and an earlier frame is refused below,
    // so frames strictly rise.
    if (!out.empty() && out.back().frame == frame) {
      if constexpr (Curve) out.back().db = v;
      else out.back().gain = v;
      return;
    }
    if (!out.empty() && out.back().frame > frame) return;
    if constexpr (Curve) out.push_back(Point{frame, js::round_fixed(4, v).value_or(std::nan(""))});
    else out.push_back(Point{frame, v});
  };
  const auto value_of = [](const Point& p) {
    if constexpr (Curve) return p.db;
    else return p.gain;
  };
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& r = runs[i];
    const std::int64_t s = r.start.value_or(0);
    const std::int64_t e = r.end.value_or(0);
    std::int64_t end = e;
    if (i + 1 < runs.size()) {
      const auto& n = runs[i + 1];
      if (!n.start) {
        end = r.end ? e : 0;
      } else if (!r.end) {
        end = 0;
      } else if (*n.start == e) {
        // When touching runs differ in level, the first ends a frame early and the jump takes one
        // frame: for a seam at 1000, the points are at 999 and 1000. Otherwise the next run's
        // start would overwrite this end and the level would slide there from the last point. A
        // run too short for this keeps its end.
        const bool differ = std::fabs(level_at(r, e) - level_at(n, e)) > eps;
        end = (s < e - 1 && differ) ? e - 1 : e;
      }
    }
    const double at_s = level_at(r, s);
    // After a gap, the old level is held until the frame before the new run, so that the change is
    // not spread across the gap.
    if (!out.empty() && out.back().frame < s - 1 && std::fabs(value_of(out.back()) - at_s) > eps)
      push(s - 1, value_of(out.back()));
    push(s, at_s);
    for (const auto& p : framed(r))
      if (p.frame > s && p.frame < end) push(p.frame, level_of(r, p.gain));
    push(end, level_at(r, end));
  }
  return out;
}

}  // namespace

// Linear between framed points and flat outside them; without any the gain is 1.0. Points at 100
// with 1.0 and at 200 with 0.0 give 0.5 at frame 150.
double envelope_gain_at(const GeometryRun& r, std::int64_t f) {
  const auto pts = framed(r);
  if (pts.empty()) return 1.0;
  if (f <= pts.front().frame) return pts.front().gain;
  for (std::size_t k = 1; k < pts.size(); ++k) {
    if (pts[k].frame >= f) {
      if (pts[k].frame == pts[k - 1].frame) return pts[k].gain;
      const double t = static_cast<double>(f - pts[k - 1].frame) / static_cast<double>(pts[k].frame - pts[k - 1].frame);
      return pts[k - 1].gain + t * (pts[k].gain - pts[k - 1].gain);
    }
  }
  return pts.back().gain;
}

std::vector<GeometryRun> sorted_runs(std::span<const GeometryRun> runs) {
  std::vector<GeometryRun> out(runs.begin(), runs.end());
  // A stable sort leaves runs with equal starts in their given order; a missing start sorts as
  // frame 0.
  stable_order(out,
                   [](const GeometryRun& a, const GeometryRun& b) { return a.start.value_or(0) < b.start.value_or(0); });
  return out;
}

std::vector<ArrangementCurvePoint> lane_curve(std::span<const GeometryRun> sorted, std::vector<std::string>& warnings,
                                              const std::string& key) {
  return build<true, ArrangementCurvePoint>(sorted, warnings, key);
}

std::vector<ArrangementGainPoint> lane_gain_points(std::span<const GeometryRun> sorted,
                                                   std::vector<std::string>& warnings, const std::string& key) {
  return build<false, ArrangementGainPoint>(sorted, warnings, key);
}

}  // namespace qor_compile::arrangement::plan::lane
