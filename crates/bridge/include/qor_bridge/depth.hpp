#pragma once
// The depth controller of one live chain: from the chain region's load
// buckets (one count per block, by processing time in steps of 5 % of the
// block period) it decides when the chain needs a whole extra block period,
// and raises it from depth 1 to depth 2 for the rest of its life.
//
// Supervisor thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace qor_bridge::depth {

using Time = std::chrono::nanoseconds;
using Buckets = std::array<std::uint32_t, 16>;

struct Settings {
  std::uint32_t raise_bucket = 12;  ///< blocks at or above 12 × 5 % of the period count as slow
  std::uint32_t lower_bucket = 7;   ///< kept with the settings; no decision uses it
  double threshold = 0.01;          ///< share of slow blocks above which the depth rises
  Time raise_window = std::chrono::seconds(10);
  Time lower_window = std::chrono::seconds(300);
  Time hold = std::chrono::seconds(60);  ///< the least time between two raises
};

struct Share {
  bool has_data = false;
  double share = 0;
};

class DepthController {
 public:
  explicit DepthController(Settings s) : s_(s) {}

  /// Supervisor thread: one observation of the region's buckets at `now`;
  /// true when this call raised the depth from 1 to 2.
  bool observe(Time now, const Buckets& buckets);
  /// The share of the block counts of buckets k..15 among all counts of the
  /// observations not older than `window`.
  Share share_at_or_above(Time now, Time window, std::uint32_t k) const;
  std::uint8_t depth() const noexcept { return depth_; }

 private:
  struct Observation {
    Time at{};
    std::array<std::uint64_t, 16> added{};
  };
  Settings s_;
  std::deque<Observation> history_;
  std::optional<Buckets> last_;
  std::optional<Time> last_change_, last_raise_;
  std::uint8_t depth_ = 1;
};

}  // namespace qor_bridge::depth
