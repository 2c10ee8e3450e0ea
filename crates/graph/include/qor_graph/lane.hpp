#pragma once
// A fader's automation lanes as data: points in time order, each with its
// value in the model's unit (decibels for a volume lane) and in the lane's
// interpolation space, and the lookup of a value at a time. Built on the
// compiling thread, shared read-only; the lookup runs in the block.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qor_graph::lane {

/// The space in which a lane interpolates between its points.
enum class LaneSpace : std::uint8_t { Linear = 0, FaderPosition = 1 };
/// The time base in which the fader looks a lane up.
enum class LaneTime : std::uint8_t { Engine = 0, Clock = 1 };

struct LanePoint {
  double t = 0;
  /// The value in the model's unit.
  double model = 0;
  /// The value in the lane's space: the model value for `Linear`; for
  /// `FaderPosition` exp((model − 6) × 0.05), at most 1, and 0 at or below −100 dB.
  float curve = 0;
};

class LaneDesc {
 public:
  /// Control thread: a lane from (time, model value) pairs; nothing when the
  /// times decrease or a time or value is not finite.
  static std::optional<LaneDesc> make(LaneSpace space, const std::vector<std::pair<double, double>>& points);
  /// Any thread (allocation-free): the model value at time `t`.
  double model_at(double t) const noexcept;
  LaneSpace space() const noexcept { return space_; }
  const std::vector<LanePoint>& points() const noexcept { return *points_; }

 private:
  LaneDesc(LaneSpace s, std::shared_ptr<const std::vector<LanePoint>> p) : space_(s), points_(std::move(p)) {}
  LaneSpace space_ = LaneSpace::Linear;
  std::shared_ptr<const std::vector<LanePoint>> points_;
};

/// A fader's volume and pan lanes and the time base they are read in.
struct FaderLanes {
  std::optional<LaneDesc> volume;
  std::optional<LaneDesc> pan;
  LaneTime time = LaneTime::Engine;

  /// Control thread: the lanes, or nothing when both are absent or empty
  /// (an empty lane counts as absent).
  static std::optional<FaderLanes> make(std::optional<LaneDesc> volume, std::optional<LaneDesc> pan, LaneTime time);
  /// The same time base and, for each lane, both absent or the same space and
  /// the same points bit for bit.
  bool same_as(const FaderLanes& o) const noexcept;
};

}  // namespace qor_graph::lane
