// The performance deck inside the playback owner: the loop a recompile plays
// on clock 1, and the tick's take-over of a queued loop at its boundary.
#include <cmath>
#include <utility>

#include "qor_engine_core/playback/play.hpp"

namespace qor_engine_core::play {

std::uint64_t perf_loop_frames(const LoadedLoop& loop) {
  const std::uint64_t len = loop.file ? loop.file->len() : 0;
  const double r = loop.file ? loop.file->sample_rate : 0.0;
  const double t = loop.bpm;
  const auto b = loop.bar_count, n = loop.num, e = loop.den;
  if (!(r > 0) || e < 1 || !(t > 0) || b < 1 || n < 1) return len;
  const double frames = std::trunc(r * (60.0 / t * (static_cast<double>(n) * 4.0 / e * b)));
  std::uint64_t out = frames > 0 && std::isfinite(frames) ? static_cast<std::uint64_t>(frames) : 0;
  if (len > 0) out = std::min(out, len);
  return out == 0 ? len : out;
}

const LoadedLoop* Play::perf_in_use(const qor_model::session::Session& session) {
  // The deck's loops belong to the deck-B scene they were loaded under.
  if (perf_.current && session.decks[1].active_scene != perf_.deck_b_scene) {
    perf_.current.reset();
    perf_.outgoing.reset();
    perf_.pending.reset();
    perf_.waiting = false;
  }
  const auto& in_use = perf_.waiting ? perf_.outgoing : perf_.current;
  return in_use ? &*in_use : nullptr;
}

void Play::perf_tick(bool& ask) {
  // A change of the deck made outside its own requests (which recompile at
  // once) is compiled on the next tick.
  if (std::exchange(perf_.changed, false)) ask = true;
  // The queued loop waits until the deck is heard playing.
  if (perf_.waiting && graph_->clock_record(1).running && device_started_ && !graph_->holds_realtime()) {
    perf_.waiting = false;
    ask = true;
    return;
  }
  if (!perf_.pending || perf_.waiting || graph_->awaits(1) || graph_->boundary_armed()) return;
  auto [from, to] = *std::exchange(perf_.pending, std::nullopt);
  perf_.transition = Transition{std::move(from), to};
  perf_.outgoing.reset();
  perf_.current_scene_id = std::move(to);
}

}  // namespace qor_engine_core::play
