/*
 * Turns a clip's notes into frame-stamped on and off events for one loop, and remembers the
 * results so that unchanged clips and volume lanes are not rebuilt. A lookup compares the stored
 * inputs with the new ones, and on a match stamps the entry with the current generation and
 * returns the shared result. prune() then drops entries that were not stamped in the current
 * generation, so it belongs after the lookups of a pass. The chase index hangs off an event entry
 * and is built on first request.
 */
#include "order.hpp"
#include "qor_compile/memo.hpp"

#include <algorithm>
#include <bit>
#include <array>
#include <cmath>
#include <limits>

namespace qor_compile {

namespace {

// Guards the divisions by loop.den and bpm in note_events. NaN, infinite, zero and negative tempos
// or rates are refused.
bool usable_timing(LoopShape loop, double bpm, double rate) {
  return loop.den != 0 && std::isfinite(bpm) && bpm > 0 && std::isfinite(rate) && rate > 0;
}

std::uint64_t frame_of(double rate, double seconds) {
  const double f = std::trunc(rate * seconds);
  // The negated test also catches NaN, which would pass a plain f <= 0 check.
  if (!(f > 0)) return 0;
  // This is the largest double below 2^64. Casting a double of 2^64 or more to uint64 is
  // undefined, so large values saturate first.
  if (f >= 18446744073709549568.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

std::shared_ptr<const qor_graph::chase::ChaseIndex> chase_of(const std::vector<NoteEvent>& events) {
  std::vector<qor_graph::chase::Event> chase;
  chase.reserve(events.size());
  for (const auto& e : events) chase.push_back({e.frame, e.note, e.velocity, e.on});
  return qor_graph::chase::ChaseIndex::from_events(chase);
}

}  // namespace

// Expects notes sorted by start: the overlap pass and the early break both rely on it. Unusable
// timing gives an empty list, not an error.
std::vector<NoteEvent> note_events(const std::vector<qor_model::types::Note>& notes, LoopShape loop, double bpm,
                                   double rate) {
  std::vector<NoteEvent> out;
  if (!usable_timing(loop, bpm, rate) || notes.empty()) return out;
  const std::uint64_t ticks = std::uint64_t{loop.bars} * loop.num * 192000 / loop.den;
  // The cutoff lies half a beat past the loop end. One bar of 4/4 has 192000 ticks, so the cutoff
  // is 192000 + 24000 = 216000.
  const std::uint64_t cutoff = ticks + 96000 / loop.den;
  const double loop_f = std::trunc((rate * 60.0 / bpm) * (loop.num * 4.0 / loop.den) * loop.bars);
  const double loop_s = static_cast<double>(ticks) * 60.0 / (bpm * static_cast<double>(kTicksPerQuarter));
  const auto below_loop = [&](std::uint64_t f) { return static_cast<double>(f) < loop_f; };

  std::vector<bool> overlapped(notes.size(), false);
  std::array<std::uint64_t, 128> next_start;
  next_start.fill(std::numeric_limits<std::uint64_t>::max());
  // Walks backwards so that next_start[p] holds the start of the following note of the same pitch.
  // A note is overlapped when that start comes before its own end. Pitches above 127 share slot
  // 127 here, though their events keep the original pitch.
  for (std::size_t i = notes.size(); i-- > 0;) {
    const auto& n = notes[i];
    const std::size_t p = std::min<std::size_t>(n.pitch, 127);
    const std::uint64_t end = std::uint64_t{n.start} + n.dur;
    if (next_start[p] < cutoff && next_start[p] < end) overlapped[i] = true;
    next_start[p] = n.start;
  }

  for (std::size_t i = 0; i < notes.size(); ++i) {
    const auto& n = notes[i];
    if (n.start >= cutoff) break;
    const double t = static_cast<double>(n.start) * 60.0 / (bpm * static_cast<double>(kTicksPerQuarter));
    // An overlapped note gets no off event, since its off would fall after the next on of the same
    // pitch and silence that note.
    if (overlapped[i]) {
      const auto f = frame_of(rate, t);
      if (below_loop(f)) out.push_back({f, n.pitch, n.vel, true});
      continue;
    }
    const double end_s = static_cast<double>(std::uint64_t{n.start} + n.dur) * 60.0 / (bpm * static_cast<double>(kTicksPerQuarter));
    // The off comes 0.1 ms early, about 4.8 frames at 48000 Hz, so it stays ahead of a note that
    // starts right at this one's end. A zero-length note fails t < r and emits nothing.
    const double r = std::min(end_s, loop_s) - 0.0001;
    if (t < r && r > 0) {
      const auto on = frame_of(rate, std::max(t, 0.0));
      if (below_loop(on)) out.push_back({on, n.pitch, n.vel, true});
      const auto off = frame_of(rate, r);
      if (below_loop(off)) out.push_back({off, n.pitch, 0, false});
    }
  }
  // At equal frames offs go before ons, so a retriggered pitch is released before it sounds again.
  // Remaining ties keep note order.
  stable_order(out, [](const NoteEvent& a, const NoteEvent& b) {
    if (a.frame != b.frame) return a.frame < b.frame;
    return !a.on && b.on;
  });
  return out;
}

NoteMemo::NoteMemo() : empty_lane_(std::make_shared<const qor_graph::arrangement::LanePoints>()) {}

void NoteMemo::clear() {
  events_.clear();
  lanes_.clear();
}

NoteList NoteMemo::events(const qor_model::uuid::Uuid& key, const std::shared_ptr<const qor_model::types::Clip>& clip,
                          LoopShape loop, double bpm, double rate) {
  if (auto it = events_.find(key); it != events_.end()) {
    auto& e = it->second;
    // The clip is compared by pointer, so an edit must arrive as a new Clip object. Doubles are
    // compared by bits, which lets a NaN match itself.
    if (e.clip == clip && e.loop == loop && std::bit_cast<std::uint64_t>(e.bpm) == std::bit_cast<std::uint64_t>(bpm) &&
        std::bit_cast<std::uint64_t>(e.rate) == std::bit_cast<std::uint64_t>(rate)) {
      e.generation = generation_;
      ++hits_;
      return e.events;
    }
  }
  ++misses_;
  static const std::vector<qor_model::types::Note> kNone;
  const auto& notes = clip && clip->notes ? *clip->notes : kNone;
  auto list = std::make_shared<const std::vector<NoteEvent>>(note_events(notes, loop, bpm, rate));
  // Replacing the entry also resets its chase index, which was built from the old events.
  events_[key] = MemoEntry{clip, loop, bpm, rate, list, nullptr, generation_};
  return list;
}

// Works from the events stored under key, so events() must have run for it first; otherwise the
// result is null.
std::shared_ptr<const qor_graph::chase::ChaseIndex> NoteMemo::chase(const qor_model::uuid::Uuid& key) {
  const auto it = events_.find(key);
  if (it == events_.end()) return nullptr;
  if (!it->second.chase) it->second.chase = chase_of(*it->second.events);
  return it->second.chase;
}

// Returns null for no points or when the lane cannot be made. Neither case stamps or replaces an
// older entry, so the next prune() of a later generation drops it.
std::shared_ptr<const qor_graph::lane::FaderLanes> NoteMemo::lanes(
    const qor_model::uuid::Uuid& track, const std::vector<qor_model::types::VolumePoint>& points, bool wired) {
  if (points.empty()) return nullptr;
  if (auto it = lanes_.find(track); it != lanes_.end()) {
    auto& e = it->second;
    const bool same = e.wired == wired && e.points.size() == points.size() &&
                      std::equal(points.begin(), points.end(), e.points.begin(), [](const auto& a, const auto& b) {
                        return std::bit_cast<std::uint64_t>(a.time) == std::bit_cast<std::uint64_t>(b.time) &&
                               std::bit_cast<std::uint64_t>(a.db) == std::bit_cast<std::uint64_t>(b.db);
                      });
    if (same) {
      e.generation = generation_;
      return e.lanes;
    }
  }
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(points.size());
  for (const auto& p : points) pairs.emplace_back(p.time, p.db);
  auto volume = qor_graph::lane::LaneDesc::make(qor_graph::lane::LaneSpace::FaderPosition, pairs);
  if (!volume) return nullptr;
  auto made = qor_graph::lane::FaderLanes::make(std::move(volume), std::nullopt, qor_graph::lane::LaneTime::Clock);
  if (!made) return nullptr;
  auto shared = std::make_shared<const qor_graph::lane::FaderLanes>(std::move(*made));
  lanes_[track] = LaneEntry{points, shared, wired, generation_};
  return shared;
}

void NoteMemo::prune() {
  std::erase_if(events_, [&](const auto& kv) { return kv.second.generation != generation_; });
  std::erase_if(lanes_, [&](const auto& kv) { return kv.second.generation != generation_; });
}

}  // namespace qor_compile
