// The legacy MIDI clip edits: notes given in quarter notes become ticks.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "qor_engine_core/surface/surface.hpp"
#include "qor_model/document/clip.hpp"

namespace qor_engine_core::facade {

using qor_json::Array;
using qor_model::types::Note;

namespace {

constexpr double kTicksPerQuarter = qor_model::types::kTicksPerQuarter;
constexpr std::uint32_t kTickMax = 4294967295u;

/// round(q × 48000), halves away from zero, capped at the tick range.
std::uint32_t ticks_of(double quarters) {
  const double r = std::round(quarters * kTicksPerQuarter);
  // The cap must precede the cast, since converting a double beyond the integer's range is
  // undefined. Callers pass only positive finite values, which rules out negatives and NaN. A
  // quarter of 0.25 gives 12000 ticks.
  if (r >= 4294967295.0) return kTickMax;
  return static_cast<std::uint32_t>(r);
}

// NaN fails the first comparison and infinity the second test.
bool positive_finite(double x) { return x > 0 && std::isfinite(x); }

}  // namespace

Value note_object(const Note& n) {
  return Value(
      Object{{"dur", Value(n.dur)}, {"pitch", Value(n.pitch)}, {"start", Value(n.start)}, {"vel", Value(n.vel)}});
}

// The id is echoed from the source's clipId, or null if there is none, and is not taken from the
// clip. A null clip gives an empty note list.
Value clip_of(const Value& source, const qor_model::types::Clip* clip) {
  Array notes;
  if (clip && clip->notes)
    for (const auto& n : *clip->notes) notes.push_back(note_object(n));
  const Value* id = source.is_object() ? source.find("clipId") : nullptr;
  return Value(Object{{"id", id ? *id : Value()}, {"notes", Value(std::move(notes))}});
}

// Inserts the notes into the clip the track holds, as a single clip.editNotes edit. Every note is
// checked before that edit runs, so one bad note leaves the clip unchanged.
Result midi_create_clip(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto track = required(params, "trackId");
  if (!track) return std::unexpected(track.error());
  auto start_time = p_f64(params, "startTime", 0);
  if (!start_time) return std::unexpected(start_time.error());
  // endTime, tempo and timeSigDenominator are read only to reject values of the wrong type; their
  // values are not used.
  for (auto [key, def] : {std::pair{"endTime", 4.0}, std::pair{"tempo", 120.0}})
    if (auto v = p_f64(params, key, def); !v) return std::unexpected(v.error());
  if (auto v = p_i64(params, "timeSigDenominator", 4); !v) return std::unexpected(v.error());
  const Value* given = param(params, "notes");
  if (given && !given->is_array()) return std::unexpected(type_err(*given));
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto id = track_of(**p, *track);
  if (!id) return std::unexpected(internal("Failed to create MIDI clip"));
  const auto t = (*p)->track(*id);
  // startTime is in seconds and is converted at the project's tempo, not the tempo parameter: 2
  // seconds at 120 is 4 quarters. Zero, negative or non-finite times give no offset.
  const double offset = positive_finite(*start_time) ? *start_time * (*p)->tempo / 60.0 : 0.0;
  std::vector<Note> notes;
  if (given)
    for (const auto& el : given->as_array()) {
      if (!el.is_object()) return std::unexpected(not_object(el));
      // The beat keys win over the Qn keys when both are present. Both are taken as quarter notes,
      // with no scaling by the meter.
      const bool beat = el.find("startBeat") != nullptr;
      auto start = beat ? p_f64(el, "startBeat", 0) : p_f64(el, "startQn", 0);
      if (!start) return std::unexpected(start.error());
      const bool beats = el.find("durationBeats") != nullptr;
      auto dur = beats ? p_f64(el, "durationBeats", 0.25) : p_f64(el, "durationQn", 0.25);
      if (!dur) return std::unexpected(dur.error());
      auto pitch = p_i64(el, "pitch", 60);
      if (!pitch) return std::unexpected(pitch.error());
      auto vel = p_i64(el, "velocity", 100);
      if (!vel) return std::unexpected(vel.error());
      if (auto ch = p_i64(el, "channel", 0); !ch) return std::unexpected(ch.error());
      Note n;
      const double s = offset + *start;
      // A note that would begin before zero is moved to tick 0 and keeps its full duration.
      n.start = positive_finite(s) ? ticks_of(s) : 0;
      if (positive_finite(*dur)) {
        n.dur = ticks_of(*dur);
        // A positive duration under half a tick rounds to 0, so it is raised to the minimum of one
        // tick.
        if (n.dur == 0) n.dur = 1;
      } else {
        n.dur = 1;
      }
      n.pitch = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*pitch, 0, 127));
      // Velocity stops at 1, so a given 0 becomes 1, while pitch may be 0.
      n.vel = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*vel, 1, 127));
      notes.push_back(n);
    }
  if (notes.empty()) return Value(Object{{"inserted", Value(0)}, {"success", Value(true)}});
  // The edit receives the notes in Note's own order, not the caller's.
  std::sort(notes.begin(), notes.end());
  Array add;
  for (const auto& n : notes) add.push_back(note_object(n));
  Value edit(Object{{"add", Value(std::move(add))}, {"clipId", Value(t->clip->id.str())}, {"remove", Value::array()}});
  if (auto r = run(e, cx, rq, "clip.editNotes", edit); !r) return std::unexpected(r.error());
  return Value(Object{{"inserted", Value(static_cast<std::uint64_t>(notes.size()))}, {"success", Value(true)}});
}

// Empties the track's clip but leaves the clip itself in place. The deleted value counts clips,
// not notes: 1 after clearing, 0 for a missing or empty clip, and -1 for an unknown track, which
// still reports success.
Result midi_clear_clips(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto track = required(params, "trackId");
  if (!track) return std::unexpected(track.error());
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto id = track_of(**p, *track);
  if (!id) return Value(Object{{"deleted", Value(-1)}, {"success", Value(true)}});
  const auto t = (*p)->track(*id);
  if (!t->clip || t->clip->size() == 0) return Value(Object{{"deleted", Value(0)}, {"success", Value(true)}});
  Array remove;
  // Notes are removed by their full value, so each one is listed with start, duration, pitch and
  // velocity.
  for (const auto& n : *t->clip->notes) remove.push_back(note_object(n));
  Value edit(
      Object{{"add", Value::array()}, {"clipId", Value(t->clip->id.str())}, {"remove", Value(std::move(remove))}});
  if (auto r = run(e, cx, rq, "clip.editNotes", edit); !r) return std::unexpected(r.error());
  return Value(Object{{"deleted", Value(1)}, {"success", Value(true)}});
}

}  // namespace qor_engine_core::facade
