// Automation lanes built on the compiling thread.

#include <bit>
#include <cmath>

#include "qor_graph/lane.hpp"

namespace qor_graph::lane {

namespace {

// Linear lanes pass the model value through; the other space maps it exponentially, with 6 as full
// scale: 6 gives 1.0, 0 gives exp(-0.3), about 0.74.
float lane_curve_of(LaneSpace space, double model) {
  if (space == LaneSpace::Linear) return static_cast<float>(model);
  // The exponential alone never reaches zero, so values at or below -100 are cut to true silence.
  if (static_cast<float>(model) <= -100.0f) return 0.0f;
  return std::min(static_cast<float>(std::exp((model - 6.0) * 0.05)), 1.0f);
}

// Two absent lanes count as equal; an absent and a present one do not.
bool lane_same_points(const std::optional<LaneDesc>& a, const std::optional<LaneDesc>& b) {
  if (!a || !b) return !a && !b;
  if (a->space() != b->space() || a->points().size() != b->points().size()) return false;
  for (std::size_t i = 0; i < a->points().size(); ++i) {
    const LanePoint& x = a->points()[i];
    const LanePoint& y = b->points()[i];
    // Comparing bit patterns makes 0.0 and -0.0 differ, unlike a floating-point ==.
    if (std::bit_cast<std::uint64_t>(x.t) != std::bit_cast<std::uint64_t>(y.t) ||
        std::bit_cast<std::uint64_t>(x.model) != std::bit_cast<std::uint64_t>(y.model) ||
        std::bit_cast<std::uint32_t>(x.curve) != std::bit_cast<std::uint32_t>(y.curve))
      return false;
  }
  return true;
}

}  // namespace

std::optional<LaneDesc> LaneDesc::make(LaneSpace space, const std::vector<std::pair<double, double>>& points) {
  auto out = std::make_shared<std::vector<LanePoint>>();
  out->reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [t, model] = points[i];
    if (!std::isfinite(t) || !std::isfinite(model)) return std::nullopt;
    // Equal times are allowed, so two points can form a jump; only going backwards is refused.
    if (i > 0 && t < points[i - 1].first) return std::nullopt;
    out->push_back({t, model, lane_curve_of(space, model)});
  }
  return LaneDesc(space, std::move(out));
}

std::optional<FaderLanes> FaderLanes::make(std::optional<LaneDesc> volume, std::optional<LaneDesc> pan,
                                           LaneTime time) {
  // An empty lane counts as no lane, so a returned value has at least one lane with points.
  if (volume && volume->points().empty()) volume.reset();
  if (pan && pan->points().empty()) pan.reset();
  if (!volume && !pan) return std::nullopt;
  return FaderLanes{std::move(volume), std::move(pan), time};
}

bool FaderLanes::same_as(const FaderLanes& o) const noexcept {
  return time == o.time && lane_same_points(volume, o.volume) && lane_same_points(pan, o.pan);
}

}  // namespace qor_graph::lane
