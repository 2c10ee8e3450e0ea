// The owner's end of the telemetry: the meter writer's hand-over to the
// realtime object, the meter layout the peak hold follows, and the fold of
// the peak windows into the peak hold that the level reads take from.
#include <algorithm>
#include <utility>

#include "qor_engine_core/playback/play.hpp"

namespace qor_engine_core::play {

void Play::attach_telemetry(std::unique_ptr<qor_graph::meters::AudioPublish> writer) {
  auto [peaks, reader] = qor_graph::meters::peak_windows();
  telemetry_.emplace(PlayTelemetry{std::move(reader), std::move(writer), std::move(peaks), {}, false});
  // Closed until a plan newer than this one runs: a window of an older
  // layout must not reach the hold.
  telemetry_->reader.sync_state = 0;
  telemetry_->reader.layout_id = qor_graph::meters::kNoStamp;
  telemetry_->reader.attach_generation = graph_->current_plan();
  telemetry_tick();
}

void Play::hand_over_telemetry() {
  if (!telemetry_ || !telemetry_->pending_peaks) return;
  // Only while the control holds the realtime object; a running device gets
  // them at its next stop.
  auto* rt = graph_->held_realtime();
  if (!rt) return;
  telemetry_->pending_writer = graph_->attach_telemetry(std::move(telemetry_->pending_writer));
  rt->attach_peaks(std::move(*telemetry_->pending_peaks));
  telemetry_->pending_peaks.reset();
}

void Play::telemetry_tick() {
  if (!telemetry_) return;
  PlayTelemetry& t = *telemetry_;
  qor_graph::meters::PeakReader& r = t.reader;
  hand_over_telemetry();

  // Which layout the peak hold follows: the running plan's, or a pending
  // plan's once its first window arrives.
  const auto running = graph_->running_layout();
  const auto pending = graph_->pending_layout();
  if (running || pending) {
    if (running && r.sync_state != 1 && r.sync_state != 2 && graph_->current_plan() > r.attach_generation) {
      r.sync_state = 1;
      r.sync_mark = r.flips();
    }
    const std::uint64_t g = running ? *running : *pending;
    const std::uint64_t a = pending ? *pending : g;
    if (pending && a == r.layout_id) {
      r.mismatch = false;
    } else if (r.awaiting && g < r.awaited_layout) {
      r.mismatch = pending && a > r.awaited_layout;
      r.pending_layout = a;
    } else {
      r.awaiting = false;
      if (g != r.layout_id) {
        r.layout_id = g;
        std::fill(r.peak_hold.begin(), r.peak_hold.end(), 0.0f);
      }
      r.mismatch = pending && a != g;
      r.pending_layout = a;
    }
  }

  if (auto* held = graph_->held_realtime()) {
    // Stopped: the control side drains the windows and publishes the stopped
    // state, once per change of position or of the plan in force.
    std::array<std::uint64_t, 3> counts{};
    for (std::size_t c = 0; c < 3; ++c) counts[c] = graph_->counters()->clocks[c].seek_sequence.get();
    const std::uint64_t plan = graph_->current_plan();
    if (counts == t.stopped_counts && plan == t.stopped_plan && t.stopped_published) return;
    t.stopped_counts = counts;
    t.stopped_plan = plan;
    if (auto* w = held->peak_writer()) r.drain(*w);
    held->publish_stopped();
    t.stopped_published = true;
    return;
  }
  t.stopped_published = false;
  (void)r.merge();
}

std::optional<std::uint64_t> Play::windows_taken() {
  if (!telemetry_ || graph_->held_realtime()) return std::nullopt;
  return telemetry_->reader.flips();
}

float Play::take_peak(std::size_t channel) {
  if (!telemetry_ || channel >= telemetry_->reader.peak_hold.size()) return 0.0f;
  return std::exchange(telemetry_->reader.peak_hold[channel], 0.0f);
}

}  // namespace qor_engine_core::play
