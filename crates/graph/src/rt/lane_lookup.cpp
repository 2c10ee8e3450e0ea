// The lookup of a lane's value at a time, read by the fader op in the block.

#include <algorithm>
#include <cmath>

#include "qor_graph/lane.hpp"

namespace qor_graph::lane {

// Interpolates between the curve values around t, then converts the result back to a model value.
// The binary search needs points sorted by t.
double LaneDesc::model_at(double t) const noexcept {
  const std::vector<LanePoint>& p = *points_;
  if (p.empty()) return 0.0;
  if (t < p.front().t) return p.front().model;
  const std::size_t g = static_cast<std::size_t>(
      std::lower_bound(p.begin(), p.end(), t, [](const LanePoint& a, double x) { return a.t < x; }) - p.begin());
  // A t equal to the first point's gives g = 0; raising it to 1 keeps bi - 1 in range.
  const std::size_t bi = std::max<std::size_t>(g, 1);
  if (bi >= p.size()) return p.back().model;
  const LanePoint& a = p[bi - 1];
  const LanePoint& b = p[bi];
  float c;
  // Two points at one time would divide by zero below.
  if (a.t == b.t) {
    c = b.curve;
  } else {
    const auto frac = static_cast<float>((t - a.t) / (b.t - a.t));
    c = std::fmaf(b.curve - a.curve, frac, a.curve);
  }
  // A result equal to an end's curve returns the stored model exactly, without a trip through the
  // logarithm.
  if (c == a.curve) return a.model;
  if (c == b.curve) return b.model;
  if (space_ == LaneSpace::Linear) return c;
  return c > 0.0f ? 20.0 * std::log(static_cast<double>(c)) + 6.0 : -100.0;
}

}  // namespace qor_graph::lane
