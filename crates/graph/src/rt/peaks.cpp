// Realtime: the block's end of the peak windows. Touches only the windows
// allocated with the pair and the two counters.

#include <algorithm>

#include "qor_graph/meters.hpp"

namespace qor_graph::meters {

std::optional<std::size_t> peak_slot(double param) noexcept {
  // The negated test also rejects NaN, and the upper bound comes before the cast because
  // converting an out-of-range double is undefined.
  if (!(param >= 0.0) || param >= 4294967295.0) return std::nullopt;
  const auto id = static_cast<std::uint32_t>(param);
  // The kind is in the high 16 bits, the index in the low: 131075 is kind 2, index 3.
  const std::uint32_t kind = id >> 16, index = id & 0xffff;
  switch (kind) {
    case 1: return index < kTracks ? std::optional<std::size_t>(kTrackPeaks + index) : std::nullopt;
    case 2: return index < kBuses ? std::optional<std::size_t>(kBusPeaks + index) : std::nullopt;
    case 3: return index < kScenes ? std::optional<std::size_t>(kScenePeaks + index) : std::nullopt;
    case 4: return index < kFixed ? std::optional<std::size_t>(index) : std::nullopt;
    // The bound here is inclusive, unlike the cases above.
    case 5: return index <= kArrangementLast ? std::optional<std::size_t>(kArrangementPeaks + index) : std::nullopt;
    default: return std::nullopt;
  }
}

// Moves to the other window after a flip, empties it and then acknowledges. The release store
// comes last, so a thread that acquires the acknowledgement also sees the clearing and the earlier
// writes.
void PeakWriter::begin_block() noexcept {
  const std::uint64_t f = w_->flips.load(std::memory_order_acquire);
  if (f == seen_) return;
  window_ = static_cast<std::size_t>(f % 2);
  float* v = w_->values[window_].get();
  std::fill(v, v + w_->length, 0.0f);
  w_->stamps[window_].store(kNoStamp, std::memory_order_relaxed);
  seen_ = f;
  local_ = kNoStamp;
  w_->acked.store(f, std::memory_order_release);
}

// Marks the window with the layout that wrote it. A second, different layout turns it mixed until
// the next flip.
void PeakWriter::stamp(std::uint64_t layout) noexcept {
  if (local_ == layout) return;
  local_ = layout;
  auto& s = w_->stamps[window_];
  const std::uint64_t held = s.load(std::memory_order_relaxed);
  if (held == kNoStamp)
    s.store(layout, std::memory_order_relaxed);
  else if (held != layout)
    s.store(kMixedStamp, std::memory_order_relaxed);
}

// Keeps the maximum per channel: slot 3 uses values 6 and 7. NaN fails the comparison, and slots
// past the end are ignored.
void PeakWriter::raise(std::size_t slot, float left, float right) noexcept {
  float* v = w_->values[window_].get();
  const std::size_t n = w_->length;
  if (2 * slot < n && left > v[2 * slot]) v[2 * slot] = left;
  if (2 * slot + 1 < n && right > v[2 * slot + 1]) v[2 * slot + 1] = right;
}

}  // namespace qor_graph::meters
