// The deck verbs and the transport: they change what plays, never the
// document, and nothing of them is journaled.
#include "qor_engine_core/playback/decks.hpp"

#include <fmt/core.h>

#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/playback/preview.hpp"
#include "qor_engine_core/playback/scene_loops.hpp"

namespace qor_engine_core::control {

namespace {

using playback::PlayDesk;
using qor_json::Object;

Value success(bool ok) { return Value(Object{{"success", Value(ok)}}); }

// Gives 0 for "loop-a" and 1 for "loop-b", the deck numbers the playback interface takes. A
// missing, non-string or empty deckId is told apart from an unknown name, each with its own error
// text.
std::expected<int, RpcError> deck_of(const Value& params) {
  const Value* v = params.find("deckId");
  const auto s = v ? v->get_string() : std::nullopt;
  if (!s || s->empty()) return std::unexpected(RpcError::typed("INTERNAL_ERROR", "deckId is required"));
  if (*s == "loop-a") return 0;
  if (*s == "loop-b") return 1;
  return std::unexpected(RpcError::typed("INTERNAL_ERROR", fmt::format("Deck not found: {}", *s)));
}

// Names the deck the other way round from deck_of: 0 is "loop-a", any other number "loop-b".
Value deck_event(int deck, bool playing) {
  return Value(Object{{"deck", Value(deck == 0 ? "loop-a" : "loop-b")},
                      {"property", Value("playing")},
                      {"value", Value(playing)}});
}

Value perf_event(bool playing) { return Value(Object{{"property", Value("playing")}, {"value", Value(playing)}}); }

// Missing or non-numeric seconds count as 0.0, so such a position request goes to the start
// instead of failing.
double seconds_of(const Value& params) {
  const Value* v = params.find("seconds");
  const auto d = v ? v->get_double() : std::nullopt;
  return d.value_or(0.0);
}

// What a deck row asks of the decks.
enum class Deck : std::uint8_t { Play, Stop, StopAll, PerfPlay, PerfStopAndReset, SetPosition };

// `c.method` names the request in the texts of a refused hand-back.
Result deck_verb(Session& s, PlayDesk& d, Cx& cx, Call& c, Deck verb) {
  // Deck A starts inside its scene's loop window.
  if (verb == Deck::Play && s.proj)
    if (const Value* id = c.params.find("deckId"); id && id->get_string() == std::optional<std::string_view>("loop-a"))
      scene_loops::snap_into_window(s, d, false);
  // This comes before the deckId is parsed: without a playback owner or an open project even a bad
  // deckId gets success false, not an error, and no event goes out.
  if (!d.play || !s.proj) return success(false);
  playback::Playback& play = *d.play;
  switch (verb) {
    case Deck::Play:
    case Deck::Stop: {
      auto deck = deck_of(c.params);
      if (!deck) return std::unexpected(deck.error());
      if (verb == Deck::Play) {
        // A start the hand-back from the arrangement owes begins when it ends.
        auto handed = d.hooks.begin_composition(cx, c.method, {static_cast<std::uint32_t>(*deck)});
        // A refused hand-back leaves here before either deck is touched or an event is published.
        if (!handed) return std::unexpected(handed.error());
        // Starting one deck stops the other: for deck 0 this stops 1 - 0 = 1.
        play.deck_stop(1 - *deck);
        // When the second value is set, the start is owed to the hand-back; starting here as well
        // would run the deck ahead of it.
        if (!handed->second) play.deck_play(*deck);
      } else {
        play.deck_stop(*deck);
      }
      // The event tells what was asked: it says playing even while the start still waits for the
      // hand-back.
      cx.publish("deckStateChanged", deck_event(*deck, verb == Deck::Play));
      break;
    }
    case Deck::StopAll:
      play.deck_stop(0);
      play.deck_stop(1);
      cx.publish("allDecksStopped", Value::object());
      break;
    // Reads no deckId: the performance deck always plays as deck 1, and deck 0 makes way for it.
    case Deck::PerfPlay: {
      auto handed = d.hooks.begin_composition(cx, c.method, {1});
      if (!handed) return std::unexpected(handed.error());
      play.deck_stop(0);
      if (!handed->second) play.deck_play(1);
      cx.publish("performanceDeckStateChanged", perf_event(true));
      break;
    }
    case Deck::SetPosition: {
      // The event repeats the requested seconds; the position is not read back from the clock.
      const double s = seconds_of(c.params);
      play.set_position(s);
      cx.publish("transportStateChanged", Value(Object{{"property", Value("position")}, {"value", Value(s)}}));
      break;
    }
    case Deck::PerfStopAndReset:
      play.deck_stop_and_reset(1);
      cx.publish("performanceDeckStateChanged", perf_event(false));
      break;
  }
  if (play.take_recompile()) s.edit.recompile();
  return success(true);
}

Result transport_verb(Session& s, PlayDesk& d, Cx& cx, Call& c, bool start) {
  if (start && s.proj) scene_loops::snap_into_window(s, d, false);
  if (!d.play || !s.proj) return success(false);
  playback::Playback& play = *d.play;
  Stopped stopped;
  if (start) {
    auto handed = d.hooks.begin_composition(cx, c.method, {0});
    if (!handed) return std::unexpected(handed.error());
    // The first value tells whether the hand-back stopped an arrangement; it reaches the caller in
    // the answer's "stopped" object.
    stopped.arrangement = handed->first;
    // A transport that already runs is left alone, so a second play does not restart it.
    if (!handed->second && !play.clock_running(0)) play.clock_run(0, true);
    // Asked for even when the clock already runs or its start is owed; a device that has started
    // is not asked for again.
    play.ensure_device();
    // Records the frame heard now as the baseline. If that is frame 48000, a later poll publishes
    // transportAdvancing once the heard frame passes 48000 or the clock wraps, or after two
    // seconds at the latest.
    arm_advancing(s, d, 0);
  } else {
    preview::stop_tone(s, d);
    // Without this, a watch armed by an earlier play could still be pending when the transport is
    // started again by other means.
    disarm_advancing(s, d, 0);
    // A stop also cancels a start an open handoff still owes the transport.
    play.drop_start(0);
    // Stopping a stopped transport is no error: the event and the success answer follow all the
    // same.
    if (play.clock_running(0)) play.clock_run(0, false);
  }
  // Must follow the clock change: with clock 0 stopped, heard_seconds settles it first, so the
  // event carries the position at which the stop took effect.
  cx.publish("transportStateChanged", Value(Object{{"position", Value(play.heard_seconds())},
                                                   {"property", Value("playing")},
                                                   {"value", Value(start)}}));
  if (!start) return success(true);
  return Value(Object{{"stopped", stopped.json()}, {"success", Value(true)}});
}

}  // namespace

Result deck_play(Session& s, PlayDesk& d, Cx& cx, Call& c) { return deck_verb(s, d, cx, c, Deck::Play); }
Result deck_stop(Session& s, PlayDesk& d, Cx& cx, Call& c) { return deck_verb(s, d, cx, c, Deck::Stop); }
Result deck_stop_all(Session& s, PlayDesk& d, Cx& cx, Call& c) { return deck_verb(s, d, cx, c, Deck::StopAll); }
Result perf_deck_play(Session& s, PlayDesk& d, Cx& cx, Call& c) { return deck_verb(s, d, cx, c, Deck::PerfPlay); }
Result perf_deck_stop_and_reset(Session& s, PlayDesk& d, Cx& cx, Call& c) {
  return deck_verb(s, d, cx, c, Deck::PerfStopAndReset);
}
// Goes through deck_verb and so shares its precondition: without an owner and an open project
// nothing moves.
Result transport_set_position(Session& s, PlayDesk& d, Cx& cx, Call& c) {
  return deck_verb(s, d, cx, c, Deck::SetPosition);
}
Result transport_play(Session& s, PlayDesk& d, Cx& cx, Call& c) { return transport_verb(s, d, cx, c, true); }
Result transport_stop(Session& s, PlayDesk& d, Cx& cx, Call& c) { return transport_verb(s, d, cx, c, false); }

Value Stopped::json() const {
  return Value(Object{{"arrangement", Value(arrangement)},
                      {"loopA", Value(loop_a)},
                      {"loopB", Value(loop_b)},
                      {"preview", Value(preview)},
                      {"transport", Value(transport)}});
}

}  // namespace qor_engine_core::control
