// The arrangement playback requests: play, stop, position, loop range, the
// listening setting, and the state read.
#include <fmt/core.h>

#include <cmath>
#include <limits>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/surface/recompile.hpp"

namespace qor_engine_core::arr_play {

namespace {

using qor_json::Array;
using qor_json::Object;

RpcError invalid(std::string message) { return RpcError::typed("INVALID_PARAMS", std::move(message)); }

/// An absent or null integer param, its value (floats truncated, unsigned
/// values past the signed range saturated), or INVALID_PARAMS.
std::expected<std::optional<std::int64_t>, RpcError> opt_frame(const Value& params, std::string_view name) {
  // Absent and null both come back as an empty optional, not an error, so a caller that needs the
  // value must check for it separately.
  const Value* v = params.find(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) return std::unexpected(invalid(fmt::format("{} has the wrong type", name)));
  // The exact integer reading is tried before the double, because a double cannot hold every
  // 64-bit integer and large frame numbers would be rounded.
  if (auto i = v->get_i64()) return *i;
  // Reached only when the signed reading failed, so a value that reads as unsigned here lies above
  // the signed range.
  if (v->get_u64()) return std::numeric_limits<std::int64_t>::max();
  // Truncation goes toward zero: 12.9 becomes 12 and -0.5 becomes 0.
  const double d = std::trunc(*v->get_double());
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // takes this branch and never reaches the cast.
  if (!(d > -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  // As a double this literal rounds up to 2^63, one past the largest signed value. The >= is
  // therefore needed: casting 2^63 itself would be undefined, while the next double below it fits.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

// Seeks in one of two ways. A plain seek moves the clock and leaves the loop's armed state alone;
// a roll-in seek, taken only when a valid loop exists, also decides whether that loop stays armed
// for the new position.
Result set_position(Session& e, PlayersDesk& d, const Value& params) {
  const Value* s = params.find("seconds");
  if (!s || s->is_null()) return std::unexpected(invalid("seconds is required"));
  if (!s->is_number()) return std::unexpected(invalid("seconds has the wrong type"));
  bool roll = false;
  if (const Value* r = params.find("rollIn"); r && !r->is_null()) {
    if (!r->is_bool()) return std::unexpected(invalid("rollIn has the wrong type"));
    roll = r->as_bool();
  }
  auto& c = d.play->arr_play.cued;
  // With nothing cued there is no length to clamp against, so the position is 0 whatever was asked
  // for.
  const double t = c ? clamp_seconds(*s->get_double(), c->length_frames, c->device_rate) : 0.0;
  // Without an owner nothing moves, yet the caller still reports the clamped position. With a cue,
  // the target is also noted on it as a pending seek.
  auto reposition = [&] {
    if (!d.play->owner) return;
    d.play->owner->set_position(kClock, t);
    if (c) {
      c->seek_pending = true;
      c->seek_frame = frame_at(t, c->length_frames, d.play->owner->rate_hz());
    }
  };
  // All three conditions are needed for the roll-in path. Asking for rollIn without a valid loop
  // is not an error; it falls back to the plain seek, whose answer has no loop fields.
  if (!(c && c->loop_valid && roll)) {
    reposition();
    return Value(Object{{"positionSeconds", Value(t)}});
  }
  const std::uint64_t frame = frame_at(t, c->length_frames, c->device_rate);
  // Read before the clock is moved, so the word in the answer describes the transport as the
  // request found it.
  const bool running = d.play->owner && d.play->owner->clock_running(kClock);
  const std::string_view word = roll_word(frame, c->loop_start, c->loop_end, running);
  // The loop's end is exclusive. With a loop of 48000 to 96000, seeking to 96000 or later disarms
  // it, while 95999, or any frame before 48000, arms it again.
  c->loop_disarmed = frame >= c->loop_end;
  // Must follow the loop_disarmed update, and it comes before the clock moves so that a target
  // past the loop's end is not reached with the old armed state still in force.
  sync_loop(e, d);
  reposition();
  return Value(Object{{"loop", Value(word)},
                      {"looping", Value(c->loop_valid && !c->loop_disarmed)},
                      {"positionSeconds", Value(t)}});
}

// Sets or clears the loop of the cued arrangement, optionally cueing one first, then stores the
// range in the session. Parameter types are checked before the cue, but the range can be checked
// only after it, because the length belongs to the cue; a range refused there leaves the new cue
// in place.
Result set_loop_range(Session& e, PlayersDesk& d, const Value& params) {
  auto clear = facade::p_bool(params, "clear", false);
  if (!clear) return std::unexpected(clear.error());
  // Clearing is the default: params with neither frame key clear the loop just as clear=true does.
  // When clear is true the frame keys are not even read.
  const bool setting = !*clear && (params.find("startFrame") || params.find("endFrame"));
  std::int64_t start = 0, end = 0;
  if (setting) {
    auto s = opt_frame(params, "startFrame");
    if (!s) return std::unexpected(s.error());
    auto en = opt_frame(params, "endFrame");
    if (!en) return std::unexpected(en.error());
    // Catches one key given without the other, and also an explicit null, since opt_frame returns
    // an empty optional for both.
    if (!*s || !*en) return std::unexpected(invalid("startFrame and endFrame are required (integers)"));
    start = **s;
    end = **en;
  }
  if (const Value* id = params.find("arrangementId"); id && !id->is_null())
    if (auto ok = cue(e, d, params); !ok) return std::unexpected(ok.error());
  auto& c = d.play->arr_play.cued;
  if (!c)
    return std::unexpected(RpcError::typed("ARRANGEMENT_EMPTY", "Nothing is cued; play or cue an arrangement first"));
  // The tests run left to right, so end is known to be positive before it is cast to unsigned. For
  // a length of 96000, 0 to 96000 is accepted, while 0 to 96001 and 500 to 500 are refused.
  if (setting && !(0 <= start && start < end && static_cast<std::uint64_t>(end) <= c->length_frames))
    return std::unexpected(invalid("loop range must satisfy 0 <= startFrame < endFrame <= lengthFrames"));
  // Clearing drops only this flag; loop_start and loop_end keep their old numbers, so they mean
  // something only while loop_valid is true.
  c->loop_valid = setting;
  if (setting) {
    c->loop_start = static_cast<std::uint64_t>(start);
    c->loop_end = static_cast<std::uint64_t>(end);
  }
  // A new range starts armed even if an earlier roll-in seek past the old end had disarmed the
  // loop.
  c->loop_disarmed = false;
  // The session keeps the range in beats, keyed by arrangement id, while the cue keeps frames at
  // the device rate. Without a project the loop still works on the cue but is not stored.
  if (e.proj) {
    auto& loops = e.proj->session.arrangement_loops;
    const double tempo = e.proj->document.project->tempo;
    bool changed = false;
    if (setting) {
      const qor_model::session::ArrLoop range{frames_to_beats(c->loop_start, tempo, c->device_rate),
                                              frames_to_beats(c->loop_end, tempo, c->device_rate)};
      const auto it = loops.find(c->arrangement_id);
      // Setting the same range again, or clearing one that was not stored, leaves changed false,
      // so the session is not reported as changed for nothing.
      changed = it == loops.end() || !(it->second == range);
      loops.insert_or_assign(c->arrangement_id, range);
    } else {
      changed = loops.erase(c->arrangement_id) != 0;
    }
    if (changed) control::session_changed(e);
  }
  // Runs even when the stored range did not change, because the armed state may have.
  sync_loop(e, d);
  if (!setting) return Value(Object{{"looping", Value(false)}});
  return Value(Object{{"endFrame", Value(c->loop_end)},
                      {"endSeconds", Value(static_cast<double>(c->loop_end) / c->device_rate)},
                      {"looping", Value(true)},
                      {"startFrame", Value(c->loop_start)},
                      {"startSeconds", Value(static_cast<double>(c->loop_start) / c->device_rate)}});
}

Result set_hear_without(Session& e, PlayersDesk& d, const Value& params) {
  const Value* v = params.find("sceneGains");
  if (!v || !v->is_bool()) return std::unexpected(invalid("sceneGains (boolean) is required"));
  auto& ap = d.play->arr_play;
  // The flag is switched before the re-cue and put back if that fails, so a refused request leaves
  // the setting as it was.
  const bool old = std::exchange(ap.hear_without, v->as_bool());
  // The re-cue happens only when the value really changes and something is cued in an open
  // project; otherwise the flag is just stored for later. The empty params name no arrangement.
  if (e.proj && ap.cued && old != ap.hear_without)
    if (auto ok = cue(e, d, Value::object()); !ok) {
      ap.hear_without = old;
      return std::unexpected(ok.error());
    }
  return Value(Object{{"sceneGains", Value(v->as_bool())}});
}

// A track counts as missing a stem when even one of its files is in the cue's missing set. Files
// that yield no hash are ignored in that test.
Value track_entry(const qor_compile::arrangement::plan::ArrangementTrackPlan& t, const Cued& c) {
  bool missing = false;
  for (const auto& f : track_files(t))
    if (const auto h = stem_sha(f); h && c.stems_missing.contains(*h)) missing = true;
  // A track with no entry in stem_fresh is reported as not fresh.
  const auto fresh = c.stem_fresh.find(t.key);
  return Value(Object{{"busKey", t.bus ? Value(*t.bus) : Value()},
                      {"clipGainDb", Value(t.clip_gain_db)},
                      {"clips", Value(static_cast<std::uint64_t>(t.clips.size()))},
                      {"faderDb", Value(t.gain_db)},
                      {"missingStem", Value(missing)},
                      {"muted", Value(t.muted)},
                      {"pan", Value(t.pan)},
                      {"sceneKey", t.folder ? Value(*t.folder) : Value()},
                      {"stemFresh", Value(fresh != c.stem_fresh.end() && fresh->second)},
                      {"trackKey", Value(t.key)}});
}

// One hosted test decides three fields together: a plugin that is not hosted carries a reason in
// error, reads "notCompiled" and never shows an open editor. A hosted one has a null error.
Value fx_entry(const PlayersDesk& d, const qor_compile::arrangement::fx::Plugin& fx) {
  const bool on = hosted(d, fx);
  return Value(Object{{"createMs", Value(0)},
                      {"editorOpen", Value(on && fx.slot && editor_open(d, *fx.slot))},
                      {"enabled", Value(fx.enabled)},
                      {"error", on ? Value() : Value(unhosted_reason(d, fx))},
                      {"hosting", Value(on ? "sandbox" : "notCompiled")},
                      {"kind", Value(fx.kind)},
                      {"name", Value(fx.name)},
                      {"pluginId", Value(fx.plugin_id)},
                      {"slotId", fx.slot ? Value(fx.slot->str()) : Value()}});
}

// Joins two views of one bus: key, folder and gain come from the plan, effects and the duck and
// motion flags from the built bus. The caller must pass a matching pair.
Value bus_entry(const PlayersDesk& d, const qor_compile::arrangement::plan::ArrangementBusPlan& plan,
                const qor_compile::arrangement::ArrBus& bus) {
  namespace fx = qor_compile::arrangement::fx;
  Array effects;
  // A Hosted effect is reported through the plugin it wraps, so both forms give the same fields.
  // Other effect types are left out.
  for (const auto& f : bus.user_fx()) {
    if (const auto* p = std::get_if<fx::Plugin>(&f)) effects.push_back(fx_entry(d, *p));
    else if (const auto* h = std::get_if<fx::Hosted>(&f)) effects.push_back(fx_entry(d, h->plugin));
  }
  return Value(Object{{"busKey", Value(plan.key)},
                      {"duck", Value(bus.has_ducker())},
                      {"fx", Value(std::move(effects))},
                      {"motion", Value(bus.has_motion())},
                      {"muted", Value(false)},
                      {"sceneKey", plan.folder ? Value(*plan.folder) : Value()},
                      {"volumeDb", Value(plan.gain_db)}});
}

// Merges three sources in a fixed order: the stems already recorded as missing, those with a
// mismatched rate, and then the files of each planned track whose hash is in the missing set.
Value missing_list(const Cued& c) {
  Array out(c.missing_stems.begin(), c.missing_stems.end());
  for (const auto& m : c.rate_mismatches) {
    const Value* t = m.find("trackKey");
    const Value* s = m.find("stemPath");
    out.push_back(
        Value(Object{{"role", Value("loop")}, {"stemPath", s ? *s : Value()}, {"trackKey", t ? *t : Value()}}));
  }
  for (const auto& t : c.plan.tracks)
    for (const auto& f : track_files(t)) {
      const auto h = stem_sha(f);
      if (!h || !c.stems_missing.contains(*h)) continue;
      // Cold is tested before tail, so a file serving as both is listed as "cold". A file that is
      // neither, or a track without stems, is listed as "loop".
      const bool cold = t.stems && t.stems->cold == f, tail = t.stems && t.stems->tail == f;
      out.push_back(Value(Object{{"role", Value(cold   ? "cold"
                                                : tail ? "tail"
                                                       : "loop")},
                                 {"stemPath", Value(f)},
                                 {"trackKey", Value(t.key)}}));
    }
  return Value(std::move(out));
}

}  // namespace

// Builds the fields that need no cue first, then lays the cue's fields over them, or neutral
// values when nothing is cued.
Value get_state(const PlayersDesk& d) {
  // The arrangement's own bus chains: those wanted, and of them those built.
  std::uint64_t total = 0, done = 0;
  // Entries that were replaced or have no slots do not count. With three entries, one replaced and
  // one of the others linked, the progress reads 1 of 2.
  for (const auto& en : d.plugins->arrangement_chains.entries)
    if (!en.replaced_by && !en.slots.empty()) {
      ++total;
      if (en.link) ++done;
    }
  Object o{{"buildProgress", Value(Object{{"done", Value(done)}, {"total", Value(total)}})},
           {"building", Value(!d.plugins->arrangement_chains.loading(false).empty())},
           {"busFxHosting", Value("sandbox-policy")},
           {"capabilities", Value(Object{{"seekRollIn", Value(true)}})},
           {"deviceSampleRate", Value(d.play->owner ? d.play->owner->rate_hz() : 0.0)},
           {"duck", Value("none")},
           {"owner", Value(d.play->owner && d.play->owner->handoff().owner() == 1 ? "arrangement" : "composition")},
           {"render", d.render->arr_render.render_json()},
           {"renderLock", d.render->arr_render.lock_json()}};
  const auto& c = d.play->arr_play.cued;
  if (!c) {
    // These keys also appear in the cued answer, so a reader finds them with empty or zero values.
    // arrangementId, seq, stemsLoading and placedOverflow are present only with a cue.
    for (auto& [k, v] : Object{{"built", Value(false)},
                               {"buses", Value::array()},
                               {"lengthFrames", Value(0)},
                               {"lengthSeconds", Value(0.0)},
                               {"loopRange", Value()},
                               {"missingStems", Value::array()},
                               {"planId", Value()},
                               {"playing", Value(false)},
                               {"positionSeconds", Value(0.0)},
                               {"sampleRate", Value(0.0)},
                               {"scenes", Value::array()},
                               {"tracks", Value::array()}})
      o.insert_or_assign(k, std::move(v));
    return Value(std::move(o));
  }
  Array tracks, buses, scenes;
  for (const auto& t : c->plan.tracks) tracks.push_back(track_entry(t, *c));
  // The two bus lists are paired by index, so they must be in the same order. The double bound
  // stops at the shorter one.
  for (std::size_t i = 0; i < c->plan.buses.size() && i < c->arr_plan.buses.size(); ++i)
    buses.push_back(bus_entry(d, c->plan.buses[i], c->arr_plan.buses[i]));
  if (c->plan.scenes)
    for (const auto& s : *c->plan.scenes) scenes.push_back(s.to_value());
  const auto heard = heard_position(*d.play);
  const bool duck = c->plan.ducks && !c->plan.ducks->empty();
  // insert_or_assign matters here because "duck" already holds "none" from above. "playing" needs
  // both a running clock and the handoff owned by the arrangement, and loopRange is shown while
  // the loop is valid, even if a seek has disarmed it.
  for (auto& [k, v] :
       Object{{"arrangementId", Value(c->arrangement_id)},
              {"built", Value(true)},
              {"buses", Value(std::move(buses))},
              {"duck", Value(duck ? "applied" : "none")},
              {"lengthFrames", Value(c->length_frames)},
              {"lengthSeconds", Value(static_cast<double>(c->length_frames) / c->device_rate)},
              {"loopRange", c->loop_valid
                                ? Value(Object{{"endFrame", Value(c->loop_end)}, {"startFrame", Value(c->loop_start)}})
                                : Value()},
              {"missingStems", missing_list(*c)},
              {"placedOverflow", Value::array()},
              {"planId", Value(c->plan_id())},
              {"playing",
               Value(d.play->owner && d.play->owner->clock_running(kClock) && d.play->owner->handoff().owner() == 1)},
              {"positionSeconds", Value(heard ? heard->second : 0.0)},
              {"sampleRate", Value(c->device_rate)},
              {"scenes", Value(std::move(scenes))},
              {"seq", Value(c->head_seq)},
              {"stemsLoading", Value(c->stems_loading)},
              {"tracks", Value(std::move(tracks))}})
    o.insert_or_assign(k, std::move(v));
  return Value(std::move(o));
}

Result serve_play(Session& e, PlayersDesk& d, Cx& cx, control::Call& c) {
  // The answer waits for the play's stems and the arrangement's bus
  // chains, then for the handoff's gate, which fills its gate fields.
  if (c.reply) {
    // Moving the reply out leaves the optional engaged, so it is reset to show that the call no
    // longer owns it. From here play_request must answer; the null value returned below carries no
    // result. A call without a reply goes straight to play and is never held.
    auto reply = std::move(*c.reply);
    c.reply.reset();
    play_request(e, d, cx, c.params, std::move(reply));
    return Value();
  }
  return play(e, d, cx, c.params);
}

Result serve_stop(Session& e, PlayersDesk& d, Cx& cx, control::Call& c) { return stop(e, d, cx, c.params); }
Result serve_get_position(Session&, PlayersDesk& d, Cx&, control::Call&) { return position_json(*d.play); }
Result serve_set_position(Session& e, PlayersDesk& d, Cx&, control::Call& c) { return set_position(e, d, c.params); }
Result serve_get_state(Session&, PlayersDesk& d, Cx&, control::Call&) { return get_state(d); }
Result serve_hear_without(Session& e, PlayersDesk& d, Cx&, control::Call& c) {
  return set_hear_without(e, d, c.params);
}
Result serve_loop_range(Session& e, PlayersDesk& d, Cx&, control::Call& c) { return set_loop_range(e, d, c.params); }

}  // namespace qor_engine_core::arr_play
