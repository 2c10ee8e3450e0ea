// Realtime: the block's meter peaks into the peak window the control thread
// asked for. Touches only preallocated memory and two atomic counters.
#include <algorithm>

#include "peaks.hpp"

namespace qor_engine_core::play {

namespace {

// Each slot takes two floats: slot 3 fills indices 6 and 7 and needs a window of at least 8. A
// slot past the end is dropped, because growing the vector would allocate on the realtime thread.
void peaks_put(std::vector<float>& w, std::size_t slot, const qor_graph::meters::Entry& e) noexcept {
  if (2 * slot + 1 >= w.size()) return;
  w[2 * slot] = e.peak[0];
  w[2 * slot + 1] = e.peak[1];
}

}  // namespace

void WindowPublisher::publish(const qor_graph::meters::Fixed& status,
                              const qor_graph::meters::MeterTable& meters) noexcept {
  if (region_) region_->publish(status, meters);
  if (!windows_) return;
  PeakWindows& pw = *windows_;
  const std::uint64_t r = pw.request.load(std::memory_order_acquire);
  // Equal counters mean that the latest request has already been served.
  if (r == pw.done.load(std::memory_order_relaxed)) return;
  // The request's parity picks the buffer: 7 fills window 1 and 8 fills window 0, so consecutive
  // requests use different ones.
  auto& w = pw.window[r % 2];
  // Slots without a live meter must read as silence, not as peaks from an earlier use of the
  // buffer.
  std::fill(w.begin(), w.end(), 0.0f);
  // Slot ranges follow one another: fixed meters from 0, tracks from 8, buses from 520, scenes
  // from 648. They stay apart only with at most 8 fixed meters, 512 tracks and 128 buses.
  for (std::size_t i = 0; i < meters.fixed.size(); ++i) peaks_put(w, i, meters.fixed[i]);
  const auto tracks = meters.live_track_entries();
  for (std::size_t i = 0; i < tracks.size(); ++i) peaks_put(w, 8 + i, tracks[i]);
  const auto buses = meters.live_bus_entries();
  for (std::size_t i = 0; i < buses.size(); ++i) peaks_put(w, 520 + i, buses[i]);
  const auto scenes = meters.live_scene_entries();
  for (std::size_t i = 0; i < scenes.size(); ++i) peaks_put(w, 648 + i, scenes[i]);
  pw.layout[r % 2].store(meters.stamp, std::memory_order_relaxed);
  // Stored last with release order: a thread that reads this value with acquire also sees the
  // peaks and the layout stamp written before it.
  pw.done.store(r, std::memory_order_release);
}

// Leaves the peak windows alone, so a request still pending is not served by this call.
void WindowPublisher::publish_stopped(const qor_graph::meters::Fixed& status) noexcept {
  if (region_) region_->publish_stopped(status);
}

}  // namespace qor_engine_core::play
