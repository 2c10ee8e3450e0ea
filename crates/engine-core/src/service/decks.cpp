// The deck verbs and the transport: they change what plays, never the
// document, and nothing of them is journaled.
#include <fmt/core.h>

#include "arr_play/arr_play.hpp"
#include "preview/preview.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/playback/scene_loops.hpp"
#include "qor_engine_core/runtime.hpp"
#include "service.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Object;

Value success(bool ok) { return Value(Object{{"success", Value(ok)}}); }

// Turns a deck id into the index 0 or 1 that the playback calls take. An absent, non-string or
// empty id gives "deckId is required"; any other unknown text is quoted in a "Deck not found"
// error.
std::expected<int, RpcError> deck_of(const Value& params) {
  const Value* v = params.find("deckId");
  const auto s = v ? v->get_string() : std::nullopt;
  if (!s || s->empty()) return std::unexpected(RpcError::typed("INTERNAL_ERROR", "deckId is required"));
  if (*s == "loop-a") return 0;
  if (*s == "loop-b") return 1;
  return std::unexpected(RpcError::typed("INTERNAL_ERROR", fmt::format("Deck not found: {}", *s)));
}

// The reverse of deck_of for its two results: 0 is written as "loop-a", anything else as "loop-b".
Value deck_event(int deck, bool playing) {
  return Value(Object{{"deck", Value(deck == 0 ? "loop-a" : "loop-b")}, {"property", Value("playing")}, {"value", Value(playing)}});
}

Value perf_event(bool playing) { return Value(Object{{"property", Value("playing")}, {"value", Value(playing)}}); }

// An absent or non-numeric value counts as 0.0, so a position request without seconds moves to the
// start instead of failing.
double seconds_of(const Value& params) {
  const Value* v = params.find("seconds");
  const auto d = v ? v->get_double() : std::nullopt;
  return d.value_or(0.0);
}

// What a deck row asks of the decks.
enum class Deck : std::uint8_t { Play, Stop, StopAll, PerfPlay, PerfStopAndReset, SetPosition };

// `c.method` names the request in the texts of a refused hand-back.
Result deck_verb(Engine& e, Cx& cx, Call& c, Deck verb) {
  // Deck A starts inside its scene's loop window.
  if (verb == Deck::Play && e.proj)
    if (const Value* d = c.params.find("deckId"); d && d->get_string() == std::optional<std::string_view>("loop-a"))
      scene_loops::snap_into_window(e, e.playback, false);
  // Having no playback or no project is a plain {"success": false}, not an error. It is tested
  // before the deck id, so a bad id gets this answer too when no project is open.
  if (!e.playback.play || !e.proj) return success(false);
  Playback& play = *e.playback.play;
  switch (verb) {
    case Deck::Play:
    case Deck::Stop: {
      auto deck = deck_of(c.params);
      if (!deck) return std::unexpected(deck.error());
      if (verb == Deck::Play) {
        // A start the hand-back from the arrangement owes begins when it ends.
        auto handed = arr_play::begin_composition(e, cx, c.method, {static_cast<std::uint32_t>(*deck)});
        // A refused hand-back returns before either deck is stopped here and before any event is
        // published.
        if (!handed) return std::unexpected(handed.error());
        // The two decks exclude each other on a start. With indexes 0 and 1, 1 - deck is the other
        // one: starting 1 stops 0.
        play.deck_stop(1 - *deck);
        // When second is true the hand-back still owes the start, and playing the deck here as
        // well would start it early.
        if (!handed->second) play.deck_play(*deck);
      } else {
        play.deck_stop(*deck);
      }
      // Published for an owed start too, so listeners hear "playing" before the deck itself has
      // begun.
      cx.publish("deckStateChanged", deck_event(*deck, verb == Deck::Play));
      break;
    }
    case Deck::StopAll:
      play.deck_stop(0);
      play.deck_stop(1);
      cx.publish("allDecksStopped", Value::object());
      break;
    case Deck::PerfPlay: {
      // The performance deck is index 1, the same index that deck_of gives "loop-b", so its start
      // stops deck 0 in the same way.
      auto handed = arr_play::begin_composition(e, cx, c.method, {1});
      if (!handed) return std::unexpected(handed.error());
      play.deck_stop(0);
      if (!handed->second) play.deck_play(1);
      cx.publish("performanceDeckStateChanged", perf_event(true));
      break;
    }
    case Deck::SetPosition: {
      const double s = seconds_of(c.params);
      play.set_position(s);
      // Carries the requested seconds, not a position read back from playback.
      cx.publish("transportStateChanged", Value(Object{{"property", Value("position")}, {"value", Value(s)}}));
      break;
    }
    case Deck::PerfStopAndReset:
      play.deck_stop_and_reset(1);
      cx.publish("performanceDeckStateChanged", perf_event(false));
      break;
  }
  // Reached by the verbs that succeeded, since the error returns above skip it. The recompile runs
  // only when playback reports that one is due.
  if (play.take_recompile()) recompile(e);
  return success(true);
}

Result transport_verb(Engine& e, Cx& cx, Call& c, bool start) {
  // A start moves into the loop window before the clock runs; a stop leaves the position alone.
  if (start && e.proj) scene_loops::snap_into_window(e, e.playback, false);
  if (!e.playback.play || !e.proj) return success(false);
  Playback& play = *e.playback.play;
  Stopped stopped;
  if (start) {
    auto handed = arr_play::begin_composition(e, cx, c.method, {0});
    if (!handed) return std::unexpected(handed.error());
    // Kept for the answer of a start, which reports what the hand-back stopped under "stopped".
    stopped.arrangement = handed->first;
    // The clock is left alone if the hand-back owes the start or if it already runs, so a repeated
    // play does not run it again.
    if (!handed->second && !play.clock_running(0)) play.clock_run(0, true);
    // The device is ensured and advancing is armed even when the start is still owed, so both are
    // in place when it comes.
    play.ensure_device();
    arm_advancing(e, e.playback, 0);
  } else {
    preview::stop_tone(e);
    disarm_advancing(e, e.playback, 0);
    // A stop also cancels a start an open handoff still owes the transport.
    play.drop_start(0);
    // The event and the success answer below follow even if the clock was already stopped.
    if (play.clock_running(0)) play.clock_run(0, false);
  }
  // The position is read after the start or stop above has been applied.
  cx.publish("transportStateChanged", Value(Object{{"position", Value(play.heard_seconds())},
                                                    {"property", Value("playing")},
                                                    {"value", Value(start)}}));
  // A stop answers success alone; only a start adds "stopped".
  if (!start) return success(true);
  return Value(Object{{"stopped", stopped.json()}, {"success", Value(true)}});
}

}  // namespace

// These rows hold no logic of their own: each binds one request to its verb or to the start flag.
// The shared functions thus keep the checks, the hand-back and the events the same for all of
// them.
Result deck_play(Engine& e, Cx& cx, Call& c) { return deck_verb(e, cx, c, Deck::Play); }
Result deck_stop(Engine& e, Cx& cx, Call& c) { return deck_verb(e, cx, c, Deck::Stop); }
Result deck_stop_all(Engine& e, Cx& cx, Call& c) { return deck_verb(e, cx, c, Deck::StopAll); }
Result perf_deck_play(Engine& e, Cx& cx, Call& c) { return deck_verb(e, cx, c, Deck::PerfPlay); }
Result perf_deck_stop_and_reset(Engine& e, Cx& cx, Call& c) { return deck_verb(e, cx, c, Deck::PerfStopAndReset); }
Result transport_set_position(Engine& e, Cx& cx, Call& c) { return deck_verb(e, cx, c, Deck::SetPosition); }
Result transport_play(Engine& e, Cx& cx, Call& c) { return transport_verb(e, cx, c, true); }
Result transport_stop(Engine& e, Cx& cx, Call& c) { return transport_verb(e, cx, c, false); }

Result system_default_device(Engine& e, Cx&, Call& c) {
  // With no owner, or with one on the dummy device, there is nothing to switch, so the early
  // answer is used and told which of the two cases holds.
  if (!e.playback.owner || e.playback.owner->on_dummy())
    return early::no_device_switch(c.params, e.playback.owner ? early::Device::dummy() : early::Device::absent());
  auto v = e.playback.owner->use_system_default(false);
  // The switch reports failure inside its value. An "errorCode" there is turned into an RpcError
  // with the text of "error" and, if present, its "details"; without a code the value is the
  // answer.
  if (const Value* code = v.find("errorCode")) {
    const Value* msg = v.find("error");
    const Value* details = v.find("details");
    return std::unexpected(RpcError::typed(*code->get_string(), std::string(*msg->get_string()),
                                           details ? std::optional<Value>(*details) : std::nullopt));
  }
  return v;
}

}  // namespace qor_engine_core::control
