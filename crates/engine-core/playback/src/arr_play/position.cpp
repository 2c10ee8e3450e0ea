// The cued arrangement's position and meter keys, read off the playback desk.
#include "qor_engine_core/playback/arr_position.hpp"

#include <algorithm>

#include "qor_engine_core/playback/arr_play.hpp"

namespace qor_engine_core::arr_play {

namespace {

using qor_json::Object;
using qor_json::Value;

constexpr std::uint8_t kToArrangement = 1;

}  // namespace

// Ownership alone doesn't mean sound is running; position_json asks for the running clock as well.
bool owner_is_arrangement(const playback::PlayDesk& d) {
  return d.owner && d.owner->handoff().owner() == kToArrangement;
}

bool clock_runs(const playback::PlayDesk& d) { return d.owner && d.owner->clock_running(kClock); }
// With the clock stopped, a pending seek is reported at its target frame; otherwise the owner's
// heard frame counts, or 0 without an owner. No cue gives no position.
std::optional<std::pair<std::uint64_t, double>> heard_position(const playback::PlayDesk& d) {
  const auto& c = d.arr_play.cued;
  if (!c) return std::nullopt;
  std::uint64_t f = 0;
  if (c->seek_pending && !clock_runs(d)) f = c->seek_frame;
  else if (d.owner) f = d.owner->heard_frame(kClock);
  // The heard frame may run past the end, so it is held at the length: 48600 heard of 48000 frames
  // reads as 48000, which is 1.0 second at a rate of 48000.
  f = std::min(f, c->length_frames);
  return std::pair(f, static_cast<double>(f) / c->device_rate);
}

Value position_json(const playback::PlayDesk& d) {
  const auto& c = d.arr_play.cued;
  const auto heard = heard_position(d);
  // Without a cue the answer has the same keys as with one, at bar 1, beat 1 and with a null
  // instance.
  if (!c || !heard)
    return Value(Object{{"bar", Value(1)},
                        {"beat", Value(1)},
                        {"instanceId", Value()},
                        {"lengthFrames", Value(0)},
                        {"lengthSeconds", Value(0.0)},
                        {"loopDisarmed", Value(false)},
                        {"looping", Value(false)},
                        {"playing", Value(false)},
                        {"positionFrame", Value(0)},
                        {"positionSeconds", Value(0.0)}});
  const auto [f, seconds] = *heard;
  const BarBeat bb = bar_beat(c->arr_plan.meters, c->arr_plan.bpm, c->device_rate, f);
  const auto instance = instance_at(c->plan, f);
  // "playing" needs both the running clock and the arrangement as owner. "looping" stays true for
  // a valid loop that is disarmed, so it has to be read together with "loopDisarmed". The instance
  // is null between markers.
  return Value(Object{{"bar", Value(bb.bar)},
                      {"beat", Value(bb.beat)},
                      {"instanceId", instance ? Value(*instance) : Value()},
                      {"lengthFrames", Value(c->length_frames)},
                      {"lengthSeconds", Value(static_cast<double>(c->length_frames) / c->device_rate)},
                      {"loopDisarmed", Value(c->loop_disarmed)},
                      {"looping", Value(c->loop_valid)},
                      {"playing", Value(clock_runs(d) && owner_is_arrangement(d))},
                      {"positionFrame", Value(f)},
                      {"positionSeconds", Value(seconds)}});
}

// The keys follow the order of the plan; a plan without scenes leaves the scene list empty.
std::optional<MeterKeys> meter_keys(const playback::PlayDesk& d) {
  const auto& c = d.arr_play.cued;
  if (!c) return std::nullopt;
  MeterKeys k;
  for (const auto& t : c->plan.tracks) k.tracks.push_back(t.key);
  for (const auto& b : c->plan.buses) k.buses.push_back(b.key);
  if (c->plan.scenes)
    for (const auto& s : *c->plan.scenes) k.scenes.push_back(s.scene_key);
  return k;
}

Gathered gather(const playback::PlayDesk& d, const std::map<Hash, std::filesystem::path>& files) {
  Gathered g;
  for (const auto& [h, path] : files) {
    if (!d.owner || !d.owner->arr_files().contains(h)) {
      g.missing.insert(h);
      continue;
    }
    // The lookup has three outcomes: no answer yet means loading, an answer without a buffer means
    // missing, and a buffer is gathered. Hashes the owner doesn't list among its arrangement
    // files, or any hash without an owner, were already counted as missing.
    auto buf = d.owner->player_buffer(h);
    if (!buf) g.loading = true;
    else if (*buf) g.buffers.put(h, **buf);
    else g.missing.insert(h);
  }
  return g;
}

}  // namespace qor_engine_core::arr_play
