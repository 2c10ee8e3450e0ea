/*
 * Raises the depth from 1 to 2 when a large enough share of recent bucket growth falls in the high
 * buckets. observe takes running totals, queues the growth since the previous call, and asks
 * share_at_or_above for the share within the raise window.
 */
#include "qor_bridge/depth.hpp"

#include <algorithm>

namespace qor_bridge::depth {

bool DepthController::observe(Time now, const Buckets& buckets) {
  // The first call has nothing to subtract from, so it only sets the baseline.
  if (last_) {
    bool fell = false;
    Observation o{now, {}};
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      fell = fell || buckets[i] < (*last_)[i];
      o.added[i] = buckets[i] - (*last_)[i];
    }
    // A bucket that went down means a restarted child: a new baseline.
    if (!fell) history_.push_back(o);
  }
  last_ = buckets;
  const Time keep = std::max(s_.raise_window, s_.lower_window);
  while (!history_.empty() && now - history_.front().at > keep) history_.pop_front();
  if (depth_ != 1) return false;
  const Share sh = share_at_or_above(now, s_.raise_window, s_.raise_bucket);
  // A share exactly at the threshold does not raise.
  if (!sh.has_data || sh.share <= s_.threshold) return false;
  if (last_raise_ && now - *last_raise_ < s_.hold) return false;
  depth_ = 2;
  last_raise_ = last_change_ = now;
  return true;
}

Share DepthController::share_at_or_above(Time now, Time window, std::uint32_t k) const {
  k = std::min<std::uint32_t>(k, 16);
  std::uint64_t all = 0, high = 0;
  for (const auto& o : history_) {
    if (now - o.at > window) continue;
    for (std::size_t i = 0; i < o.added.size(); ++i) {
      all += o.added[i];
      if (i >= k) high += o.added[i];
    }
  }
  // Without growth in the window there is no share, and the division would be by zero.
  if (all == 0) return {};
  return {true, static_cast<double>(high) / static_cast<double>(all)};
}

}  // namespace qor_bridge::depth
