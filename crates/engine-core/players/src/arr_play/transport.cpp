// The arrangement's transport on clock 2: play and stop, the position the
// listener hears, the end of the arrangement, the loop window, and moving
// ownership of playback between the composition and the arrangement through
// the playback owner's handoff.
#include <fmt/core.h>

#include <chrono>
#include <cmath>

#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/handoff.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/players/preview.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/live_chains_arrangement.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"
#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/surface/recompile.hpp"

namespace qor_engine_core::arr_play {

namespace {

using qor_json::Object;

constexpr std::uint8_t kToArrangement = 1;

// Publishes the cued arrangement's playing flag under its plan id; play, stop and tick send it
// after they have changed the flag.
void state_event(Cx& cx, const Cued& c, bool playing, bool ended) {
  Object o{{"planId", Value(c.plan_id())}, {"property", Value("playing")}, {"value", Value(playing)}};
  // The reason key is there only when the arrangement ran out by itself in tick, so a listener can
  // tell that from a requested stop.
  if (ended) o.insert_or_assign("reason", Value("ended"));
  cx.publish("arrangementStateChanged", Value(std::move(o)));
}

// Turns seconds into a frame with no upper limit but the integer's own. NaN is tested first
// because std::max(NaN, 0.0) gives NaN back; negative times such as -2.5 become 0. A caller that
// must stay inside the arrangement clamps before, as play does with clamp_seconds.
std::uint64_t frame_of(double seconds, double rate) {
  const double x = std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0);
  return frame_at(x, ~std::uint64_t{0}, rate);
}

// Words for the codes hand_back_owing can answer besides success; any code other than 0 and 1
// reads as NoGate.
std::string_view refusal_word(std::uint8_t code) {
  switch (code) {
    case 0: return "AlreadyOwner";
    case 1: return "Busy";
    default: return "NoGate";
  }
}

}  // namespace

/// An absent or null number param, its value, or INVALID_PARAMS.
std::expected<std::optional<double>, RpcError> opt_seconds(const Value& params, std::string_view name) {
  const Value* v = params.find(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", fmt::format("{} has the wrong type", name)));
  return v->get_double();
}

// A held render lock is tested before a running render, so when both are true the caller gets
// ARRANGEMENT_RENDER_LOCKED.
std::optional<RpcError> render_refusal(const PlayersDesk& d) {
  if (d.render->arr_render.holders() > 0)
    return RpcError::typed("ARRANGEMENT_RENDER_LOCKED", "A render lock is held; arrangement play is refused");
  if (d.render->arr_render.running)
    return RpcError::typed("RENDER_IN_PROGRESS", "The engine is rendering; arrangement play is refused");
  return std::nullopt;
}

// The arrangement's position in frames. While the clock stands still after a seek, the remembered
// target is answered instead of the owner's frame; once the clock runs, the owner's frame counts
// even if seek_pending is still set. Without an owner and without a pending seek it is 0.
std::uint64_t clock(const PlayersDesk& d) {
  const auto& c = d.play->arr_play.cued;
  if (c && c->seek_pending && !clock_runs(*d.play)) return c->seek_frame;
  return d.play->owner ? d.play->owner->frame_now(kClock) : 0;
}

// The cued flag comes first because play sets it at once, even when the start still waits for a
// handoff and the clock does not run yet. The second test covers a running clock that no cued flag
// accounts for.
bool is_playing(const PlayersDesk& d) {
  if (d.play->arr_play.cued && d.play->arr_play.cued->playing) return true;
  return clock_runs(*d.play) && owner_is_arrangement(*d.play);
}

// Moves the owner's clock and also notes the frame in the cue, so that clock() answers the new
// position while the transport is stopped. With no owner there is no rate to convert with, and
// nothing happens.
void seek(PlayersDesk& d, double seconds) {
  if (!d.play->owner) return;
  const std::uint64_t frame = frame_of(seconds, d.play->owner->rate_hz());
  d.play->owner->reposition(kClock, frame);
  if (auto& c = d.play->arr_play.cued) {
    c->seek_pending = true;
    c->seek_frame = frame;
  }
}

// Brings the owner's loop window in line with the cue's; no cue means no window. The comparison
// comes first so that an unchanged window costs no recompile.
void sync_loop(Session& e, PlayersDesk& d) {
  const auto& c = d.play->arr_play.cued;
  const std::optional<Window> wanted = c ? c->window() : std::nullopt;
  if (!d.play->owner || d.play->owner->arr_loop() == wanted) return;
  d.play->owner->set_arr_loop(wanted);
  control::recompile(e, *d.surface);
}

// Tells listeners that ownership moved, then sends one stop message for each part that was playing
// before. It goes out when the handoff has begun, not when it is done, hence settled is false and
// waitedMs is 0.
void announce(const PlayersDesk& d, Cx& cx, bool to_arrangement, const control::Stopped& stopped,
              std::string_view reason) {
  const char* to = to_arrangement ? "arrangement" : "composition";
  const char* from = to_arrangement ? "composition" : "arrangement";
  cx.publish("playbackOwnerChanged", Value(Object{{"owner", Value(to)},
                                                  {"previous", Value(from)},
                                                  {"reason", Value(reason)},
                                                  {"settled", Value(false)},
                                                  {"stopped", stopped.json()},
                                                  {"waitedMs", Value(0.0)}}));
  if (stopped.transport) {
    // The composition's position comes from clock 0 as heard, divided by the device rate to give
    // seconds.
    const double position =
        d.play->owner ? static_cast<double>(d.play->owner->heard_frame(0)) / d.play->owner->rate_hz() : 0.0;
    cx.publish("transportStateChanged",
               Value(Object{{"position", Value(position)}, {"property", Value("playing")}, {"value", Value(false)}}));
  }
  if (stopped.loop_a)
    cx.publish("deckStateChanged",
               Value(Object{{"deck", Value("loop-a")}, {"property", Value("playing")}, {"value", Value(false)}}));
  // Loop B is shown both as a deck and as the performance deck, so its stop is published under
  // both names.
  if (stopped.loop_b) {
    cx.publish("deckStateChanged",
               Value(Object{{"deck", Value("loop-b")}, {"property", Value("playing")}, {"value", Value(false)}}));
    cx.publish("performanceDeckStateChanged", Value(Object{{"property", Value("playing")}, {"value", Value(false)}}));
  }
}

// Checks run from cheap to costly and end before the playhead or the ownership is touched. The
// start then takes one of two roads: the arrangement already owns playback and its clock is
// started, or a handoff is begun that takes playback from the composition. In both, the playing
// flag is set at once, without waiting for sound.
Result play(Session& e, PlayersDesk& d, Cx& cx, const Value& params) {
  if (!d.play->owner) return std::unexpected(RpcError::typed("INTERNAL_ERROR", "no audio device"));
  auto from = opt_seconds(params, "fromSeconds");
  if (!from) return std::unexpected(from.error());
  if (auto r = render_refusal(d)) return std::unexpected(std::move(*r));
  if (auto ok = cue(e, d, params); !ok) return std::unexpected(ok.error());
  auto& c = d.play->arr_play.cued;
  // A cue that succeeds can still leave nothing cued, so the result of cue alone does not prove
  // that there is something to play.
  if (!c)
    return std::unexpected(RpcError::typed("ARRANGEMENT_EMPTY", "Nothing is cued; play or cue an arrangement first"));
  if (!c->rate_mismatches.empty())
    return std::unexpected(RpcError::typed(
        "SAMPLE_RATE_MISMATCH",
        fmt::format(
            "Device runs at {} Hz but {} of the plan's stems are not; stems are never resampled \u2014 re-render them",
            static_cast<std::uint64_t>(d.play->owner->rate_hz()), c->rate_mismatches.size()),
        Value(Object{{"stems", Value(qor_json::Array(c->rate_mismatches.begin(), c->rate_mismatches.end()))}})));
  // x is the frame the start is judged by: fromSeconds when given, otherwise the current clock,
  // which includes a pending seek. With a length of 960000 frames a clock at 960000 is refused,
  // unless a valid loop exists.
  const std::uint64_t x = *from ? frame_at(**from, c->length_frames, c->device_rate) : clock(d);
  if (x >= c->length_frames && !c->loop_valid)
    return std::unexpected(
        RpcError::typed("ARRANGEMENT_AT_END", "The playhead is at the end of the arrangement; setPosition first"));
  const auto t0 = std::chrono::steady_clock::now();
  if (*from) seek(d, clamp_seconds(**from, c->length_frames, c->device_rate));
  // A disarmed loop comes back when the start lies before its end: with loop_end 480000, frame
  // 479999 arms it again and 480000 does not. This must precede sync_loop, which hands the window
  // to the owner.
  if (c->loop_disarmed && c->loop_valid && x < c->loop_end) c->loop_disarmed = false;
  sync_loop(e, d);

  play::Play& p = *d.play->owner;
  control::Stopped stopped;
  if (owner_is_arrangement(*d.play)) {
    // The plan cued just now may not be in force yet: the start waits for it.
    if (!p.handoff().open()) p.deck_play(kClock);
    else (void)p.handoff().add_start(kClock);
  } else {
    // Read before the handoff is asked for, so that the report tells what was playing when the
    // request came in.
    const bool deck_a = p.clock_running(0), deck_b = p.clock_running(1);
    const bool preview = p.preview().file && p.preview().playing;
    if (p.arrangement_play() != play::kHandoffBegun) return std::unexpected(control::handoff_busy("arrangement.play"));
    control::disarm_advancing(e, *d.play, 0);
    if (preview)
      if (auto r = preview::verb(e, *d.play, preview::Verb::StopAndReset); !r) return std::unexpected(r.error());
    // Clock 0 stands for both the composition's transport and loop A, so one flag fills both.
    stopped.transport = stopped.loop_a = deck_a;
    stopped.loop_b = deck_b;
    stopped.preview = preview;
    announce(d, cx, true, stopped, "arrangement.play");
  }
  c->playing = true;
  // From here clock() reads the owner again, not the remembered seek target.
  c->seek_pending = false;
  control::arm_advancing(e, *d.play, 1);
  state_event(cx, *c, true, false);
  // The time covers the seek, the loop sync and the handoff request, not the cue before them; the
  // gate fields are constant because this method does not wait.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return Value(Object{{"gateSettled", Value(false)},
                      {"gateWaitMs", Value(0.0)},
                      {"handoffMs", Value(ms)},
                      {"playing", Value(true)},
                      {"positionSeconds", Value(static_cast<double>(x) / c->device_rate)},
                      {"stopped", stopped.json()}});
}

Result stop(Session& e, PlayersDesk& d, Cx& cx, const Value& params) {
  auto to_start = facade::p_bool(params, "returnToStart", false);
  if (!to_start) return std::unexpected(to_start.error());
  cancel_held(d, cx, "arrangement.stop");
  // Taken before the clock is stopped and the flag cleared, since is_playing reads both. Stopping
  // an arrangement that was not playing publishes no state change.
  const bool was = is_playing(d);
  auto& c = d.play->arr_play.cued;
  control::disarm_advancing(e, *d.play, 1);
  if (d.play->owner) {
    d.play->owner->deck_stop(kClock);
    if (*to_start) {
      d.play->owner->reposition(kClock, 0);
      if (c) {
        // Makes clock() answer 0 while the transport stays stopped.
        c->seek_pending = true;
        c->seek_frame = 0;
      }
    }
  }
  if (c) {
    c->playing = false;
    if (was) state_event(cx, *c, false, false);
  }
  // Read after the stop. Returning to the start, or having nothing cued, gives 0 without asking
  // for a position.
  const double at = *to_start || !c ? 0.0 : *position_json(*d.play).find("positionSeconds")->get_double();
  return Value(Object{{"playing", Value(false)}, {"positionSeconds", Value(at)}});
}

bool stop_playback(Session& e, PlayersDesk& d, Cx& cx) {
  if (!is_playing(d)) return false;
  (void)stop(e, d, cx, Value::object());
  return true;
}

// Ends an arrangement that has run to its length. A cue marked playing whose clock does not run
// yet is still waiting for its start and is left alone.
void tick(Session& e, PlayersDesk& d, Cx& cx) {
  auto& c = d.play->arr_play.cued;
  if (!c || !c->playing || !clock_runs(*d.play)) return;
  // A loop in force never ends the arrangement.
  if (c->loop_valid && !c->loop_disarmed) return;
  if (clock(d) < c->length_frames) return;
  d.play->owner->deck_stop(kClock);
  c->playing = false;
  control::disarm_advancing(e, *d.play, 1);
  // Publishes the length, not the clock, which may have run past it: a clock at 960512 in 960000
  // frames at 48000 Hz is still told as 20.0 seconds.
  cx.publish("arrangementEnded",
             Value(Object{{"positionSeconds", Value(static_cast<double>(c->length_frames) / c->device_rate)}}));
  state_event(cx, *c, false, true);
}

// Gets playback ready for the composition. The first value says whether a playing arrangement was
// stopped, the second whether the owed clocks were left to a handoff; when it is false the caller
// has to start them itself.
std::expected<std::pair<bool, bool>, RpcError> begin_composition(Session& e, PlayersDesk& d, Cx& cx,
                                                                 std::string_view method,
                                                                 const std::vector<std::uint32_t>& owed) {
  cancel_held(d, cx, method);
  if (!d.play->owner) return std::pair(false, false);
  play::Play& p = *d.play->owner;
  if (owner_is_arrangement(*d.play)) {
    // Refused before the arrangement is stopped, so a handoff already under way leaves it playing.
    if (p.handoff().open()) return std::unexpected(control::handoff_busy(method));
    const bool stopped = stop_playback(e, d, cx);
    // The arrangement's moved plugin states are read at once, so the
    // composition's chains get them back before they sound.
    auto writebacks = live_chains::arrangement::writebacks(*d.plugins);
    if (!writebacks.empty()) (void)plugin_capture::start(e, *d.plugins, 0);
    const std::uint8_t code = p.hand_back_owing(owed, std::move(writebacks));
    if (code != play::kHandoffBegun)
      return std::unexpected(RpcError::typed("ENGINE_BUSY", fmt::format("{} refused: {}", method, refusal_word(code))));
    control::Stopped s;
    s.arrangement = stopped;
    announce(d, cx, false, s, method);
    return std::pair(stopped, true);
  }
  // The composition owns playback already. With no handoff open there is nothing to wait for; with
  // one open, the owed clocks join its starts.
  if (!p.handoff().open()) return std::pair(false, false);
  for (auto clock_index : owed) (void)p.handoff().add_start(clock_index);
  return std::pair(false, true);
}

}  // namespace qor_engine_core::arr_play
