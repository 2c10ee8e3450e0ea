// The legacy deck edits: tempo, meter, loop length, scene assignment and deck tracks.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_engine_core/surface/surface.hpp"

namespace qor_engine_core::facade {

using qor_model::types::DeckId;

namespace {

/// The active scene of a deck of the open project.
std::optional<Uuid> active_scene(const Session& e, DeckId deck) {
  if (!e.proj) return std::nullopt;
  return e.proj->session.decks[deck.value].active_scene;
}

}  // namespace

// Tempo is edited on the project as a whole. With per_deck set, deckId must be present, but it
// only decides whether the edit goes ahead: an id that does not parse is answered with success and
// no edit.
Result deck_set_bpm(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params, bool per_deck) {
  if (per_deck) {
    auto deck = required(params, "deckId");
    if (!deck) return std::unexpected(deck.error());
    if (!DeckId::parse(*deck)) return success(true);
  }
  auto bpm = p_f64(params, "bpm", 120);
  if (!bpm) return std::unexpected(bpm.error());
  // Clamping comes before the comparison with the stored tempo, so a request for 400 on a project
  // already at 300 counts as unchanged and runs no edit.
  const double clamped = std::clamp(*bpm, 20.0, 300.0);
  const ProjectPtr p = doc_of(e);
  if (!p || p->tempo == clamped) return success(true);
  if (auto r = run(e, cx, rq, "project.setTempo", Value(Object{{"bpm", Value(clamped)}})); !r)
    return std::unexpected(r.error());
  return success(true);
}

// Sets the meter of the deck's active scene through scene.setMeter. Bad input is answered in two
// ways: a numerator or denominator below 1 is an error, while an unknown deck, no open project, no
// active scene or an unsupported meter returns success and changes nothing.
Result deck_set_time_signature(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto deck = required(params, "deckId");
  if (!deck) return std::unexpected(deck.error());
  auto num = p_i64(params, "timeSigNumerator", 4);
  if (!num) return std::unexpected(num.error());
  auto den = p_i64(params, "timeSigDenominator", 4);
  if (!den) return std::unexpected(den.error());
  if (*num < 1 || *den < 1)
    return std::unexpected(internal("timeSigNumerator and timeSigDenominator must be positive integers"));
  const auto id = DeckId::parse(*deck);
  if (!id || !e.proj) return success(true);
  const auto active = active_scene(e, *id);
  // Numerators up to 32 over 2, 4, 8 or 16 go through. 7/8 is edited, whereas 4/3 and 33/4 end
  // here as quiet successes.
  if (!active || *num > 32 || (*den != 2 && *den != 4 && *den != 8 && *den != 16)) return success(true);
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  // A meter the scene already has runs no edit.
  if (auto s = (*p)->scene(*active); s && s->meter.num == *num && s->meter.den == *den) return success(true);
  auto r = run(e, cx, rq, "scene.setMeter",
               Value(Object{{"den", Value(*den)}, {"num", Value(*num)}, {"sceneId", Value(active->str())}}));
  if (!r) return std::unexpected(r.error());
  return success(true);
}

Result deck_set_loop_bars(Session& e, SurfaceDesk&, Cx&, request::Context&, const Value& params) {
  auto deck = required(params, "deckId");
  if (!deck) return std::unexpected(deck.error());
  auto bars = p_i64(params, "bars", 4);
  if (!bars) return std::unexpected(bars.error());
  const auto id = DeckId::parse(*deck);
  if (!id || !e.proj) return success(true);
  const auto active = active_scene(e, *id);
  const auto scene = active ? e.proj->document.project->scene(*active) : nullptr;
  if (!scene) return success(true);
  const std::int64_t wanted = std::clamp<std::int64_t>(*bars, 1, 64);
  const std::int64_t length = scene->length_bars;
  // The scene's length is brought into the same 1 to 64 range as the request before the two are
  // compared: length 0 counts as 1, and a scene of 80 bars matches a request for 100 because both
  // become 64. The error still reports the unclamped length.
  const std::int64_t effective = length == 0 ? 1 : std::min<std::int64_t>(length, 64);
  if (wanted == effective) return success(true);
  const std::string sid = active->str();
  return std::unexpected(RpcError::typed(
      "LOOP_IS_SCENE_LENGTH",
      fmt::format("deck {} loops its active scene {}, which is {} bars: a deck's loop length is its active scene's "
                  "length (ADR 0003), so deck.setLoopBars changed nothing; change the length with scene.setLength "
                  "{{sceneId: \"{}\", bars: {}}}",
                  *deck, sid, length, sid, wanted),
      Value(Object{{"bars", Value(wanted)},
                   {"deck", Value(*deck)},
                   {"lengthBars", Value(length)},
                   {"sceneId", Value(sid)},
                   {"use", Value("scene.setLength")}})));
}

// Moves a scene to another deck. An unknown scene is an error, while a deck id that does not parse
// gives a false result.
Result deck_assign_scene(Session& e, SurfaceDesk& d, Cx& cx, request::Context& rq, const Value& params) {
  auto scene = required(params, "sceneId");
  if (!scene) return std::unexpected(scene.error());
  auto deck = required(params, "deckId");
  if (!deck) return std::unexpected(deck.error());
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto id = scene_of(**p, *scene);
  const auto home = id ? deck_of_scene(**p, *id) : std::nullopt;
  if (!home) return std::unexpected(internal(fmt::format("Scene not found: {}", *scene)));
  const auto target = DeckId::parse(*deck);
  if (!target) return success(false);
  // Only a scene that is active on the deck it leaves needs this cleanup. An inactive one goes
  // straight to the move.
  if (*home != *target && e.proj && e.proj->session.decks[home->value].active_scene == *id) {
    // The deck's playing scene leaves it: the deck has nothing left to play.
    const bool was_playing = d.play->owner && d.play->owner->clock_running(home->value);
    // The playing state is read before this stop, because it decides below whether a
    // deckStateChanged event is due. The project is tested again after the call, before it is
    // dereferenced.
    clones::stop_deck(e, d, *home);
    if (!e.proj) return success(false);
    // The active scene is session state, so it is reset directly instead of through run, and the
    // change is then stamped and announced by hand.
    e.proj->session.decks[home->value].active_scene.reset();
    d.session_changed = std::chrono::steady_clock::now();
    control::session_changed(e);
    if (was_playing)
      cx.publish("deckStateChanged",
                 Value(Object{{"deck", Value(home->word())}, {"property", Value("playing")}, {"value", Value(false)}}));
  }
  if (*home != *target) {
    // Index 0 puts the scene first on the target deck.
    auto r = run(e, cx, rq, "scene.move",
                 Value(Object{{"deckId", Value(target->word())}, {"index", Value(0)}, {"sceneId", Value(id->str())}}));
    if (!r) return std::unexpected(r.error());
  }
  // Published even when the scene was already on the target deck and no move ran. It carries both
  // ids as the caller wrote them.
  cx.publish("sceneAssignedToDeck", Value(Object{{"deckId", Value(*deck)}, {"sceneId", Value(*scene)}}));
  return success(true);
}

// Moves nothing: a track plays on the deck of its scene, so this either confirms the deck asked
// for or refuses with DECK_MISMATCH. Ids that do not parse, and tracks that are unknown or have no
// home, give false.
Result deck_add_track(Session& e, SurfaceDesk&, Cx& cx, request::Context&, const Value& params) {
  auto track = required(params, "trackId");
  if (!track) return std::unexpected(track.error());
  auto deck = required(params, "deckId");
  if (!deck) return std::unexpected(deck.error());
  const auto target = DeckId::parse(*deck);
  if (!target) return success(false);
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto id = Uuid::parse(*track);
  if (!id || !(*p)->track(*id)) return success(false);
  const auto home = track_home(**p, *id);
  if (!home) return success(false);
  if (home->first == *target) {
    cx.publish("trackAssignedToDeck", Value(Object{{"deckId", Value(*deck)}, {"trackId", Value(*track)}}));
    return success(true);
  }
  const std::string_view scene_deck = home->first.word();
  return std::unexpected(RpcError::typed(
      "DECK_MISMATCH",
      fmt::format(
          "track {} plays on its scene's deck {}, not {}: a track's deck is its scene's (ADR 0006 D1); move the "
          "scene with deck.assignScene",
          id->str(), scene_deck, *deck),
      Value(Object{{"deckId", Value(*deck)}, {"sceneDeck", Value(scene_deck)}, {"trackId", Value(id->str())}})));
}

}  // namespace qor_engine_core::facade
