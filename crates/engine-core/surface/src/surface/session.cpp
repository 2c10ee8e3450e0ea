// The session methods: which scene each deck plays, deck mutes and the
// transport loop range. They change what plays, never the document.
#include <cmath>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/surface/surface.hpp"

namespace qor_engine_core::session {

using facade::Object;
using facade::Session;
using facade::SurfaceDesk;
using facade::Value;
using qor_wire::service::Cx;

namespace {

// Called only after a session value has really changed, so repeating a request does not mark the
// session again. It stamps the time on the desk and then tells the control.
void mark_session(Session& e, SurfaceDesk& d) {
  // What plays is recompiled by the playback owner, which this engine does not run yet;
  // the session file is written back by the control (autosave, flush, stop).
  d.session_changed = std::chrono::steady_clock::now();
  control::session_changed(e);
}

// JSON has no form for infinity or NaN, so these become null.
Value json_number(double x) { return std::isfinite(x) ? Value(x) : Value(); }

}  // namespace

// Makes a scene the active one of the deck that holds it. With no project, or a scene that cannot
// be resolved to a deck, it answers success false and publishes nothing.
Result scene_activate(Session& e, SurfaceDesk& d, Cx& cx, request::Context&, const Value& params) {
  auto text = facade::required(params, "sceneId");
  if (!text) return std::unexpected(text.error());
  if (!e.proj) return facade::success(false);
  const auto& p = *e.proj->document.project;
  const auto id = facade::scene_of(p, *text);
  const auto deck = id ? facade::deck_of_scene(p, *id) : std::nullopt;
  if (!deck) return facade::success(false);
  auto& state = e.proj->session.decks[deck->value];
  // Each deck has its own active scene, so activating one on loop-b leaves loop-a as it was.
  // Activating the scene that is already active changes nothing, but the event below is still
  // sent.
  if (state.active_scene != id) {
    state.active_scene = id;
    mark_session(e, d);
  }
  cx.publish("sceneActivated", Value(Object{{"sceneId", Value(*text)}}));
  return facade::success(true);
}

Result deck_mute(Session& e, SurfaceDesk& d, Cx& cx, request::Context&, const Value& params, bool muted) {
  auto text = facade::required(params, "deckId");
  if (!text) return std::unexpected(text.error());
  // A deck word that does not parse, or no open project, skips the change. The event and the
  // success answer follow in every case that gets past the deckId check.
  if (const auto deck = qor_model::types::DeckId::parse(*text); deck && e.proj) {
    auto& state = e.proj->session.decks[deck->value];
    if (state.muted != muted) {
      state.muted = muted;
      mark_session(e, d);
    }
  }
  cx.publish("deckStateChanged",
             Value(Object{{"deck", Value(*text)}, {"property", Value("muted")}, {"value", Value(muted)}}));
  return facade::success(true);
}

Result set_loop_range(Session& e, SurfaceDesk& d, Cx& cx, request::Context&, const Value& params) {
  auto start = facade::p_f64(params, "startSeconds", 0.0);
  if (!start) return std::unexpected(start.error());
  auto end = facade::p_f64(params, "endSeconds", 8.0);
  if (!end) return std::unexpected(end.error());
  if (!e.proj) return facade::success(false);
  // Remembers the tempo at which these seconds were given. recompile compares it with the
  // project's tempo and clears the range when they differ: a range set at 120 bpm goes once the
  // tempo is 100.
  d.loop_tempo = e.proj->document.project->tempo;
  auto& range = e.proj->session.transport_loop;
  if (qor_model::session::valid_range(*start, *end)) {
    // Negative zero also equals 0, so this stores it as plain 0.0.
    const qor_model::session::LoopRange wanted{*start == 0 ? 0.0 : *start, *end};
    if (range != wanted) {
      range = wanted;
      mark_session(e, d);
    }
  } else if (range) {
    // A range that is not valid clears the stored one. If none was stored, the session is not
    // marked.
    range.reset();
    mark_session(e, d);
  }
  // The event carries the values as asked, even when they cleared the range.
  cx.publish("transportStateChanged", Value(Object{{"endSeconds", json_number(*end)},
                                                   {"property", Value("loopRange")},
                                                   {"startSeconds", json_number(*start)}}));
  return facade::success(true);
}

}  // namespace qor_engine_core::session

namespace qor_engine_core::launcher {

using facade::Object;
using facade::Session;
using facade::SurfaceDesk;
using facade::Value;

namespace {

/// Stops both decks (rewound, or where they are); "allDecksStopped" when one played.
void stop_all_decks(Session& e, SurfaceDesk& d, qor_wire::service::Cx& cx, bool rewind) {
  if (!e.proj || !d.play->play) return;
  auto& play = *d.play->play;
  bool playing = false;
  for (int d = 0; d < 2; ++d) {
    // The clock has to be read before the deck is stopped, as afterwards it would no longer show
    // that the deck was playing. One running deck is enough to keep the flag true.
    playing = playing || play.clock_running(d);
    if (rewind) play.deck_stop_and_reset(d);
    else play.deck_stop(d);
  }
  if (playing) cx.publish("allDecksStopped", Value::object());
  // Asked once after both decks have stopped, so a single recompile covers the two.
  if (play.take_recompile()) e.edit.recompile();
}

}  // namespace

facade::Result is_enabled(Session&, SurfaceDesk& d, qor_wire::service::Cx&, request::Context&, const Value&) {
  return Value(Object{{"enabled", Value(d.launcher_enabled)}});
}

facade::Result set_enabled(Session& e, SurfaceDesk& d, qor_wire::service::Cx& cx, request::Context&,
                           const Value& params) {
  auto& s = d;
  auto on = facade::p_bool(params, "enabled", false);
  if (!on) return std::unexpected(on.error());
  // A change stops both decks: rewound when the launcher goes off, where they are when it comes on.
  const bool changed = s.launcher_enabled != *on;
  // The old flag is compared before it is overwritten here. Sending the current value again leaves
  // the decks playing, and switching off passes rewind as true.
  s.launcher_enabled = *on;
  if (changed) stop_all_decks(e, d, cx, !*on);
  return Value(Object{{"enabled", Value(*on)}, {"success", Value(true)}});
}

facade::Result quantisation(Session&, SurfaceDesk& d, qor_wire::service::Cx&, request::Context&, const Value&) {
  return Value(Object{{"quantisation", Value(d.launcher_quantisation)}});
}

// The text is stored as given and returned by quantisation; a request without "type" sets it to
// "bar".
facade::Result set_quantisation(Session&, SurfaceDesk& d, qor_wire::service::Cx&, request::Context&,
                                const Value& params) {
  auto type = facade::p_str(params, "type", "bar");
  if (!type) return std::unexpected(type.error());
  d.launcher_quantisation = *type;
  return Value(Object{{"quantisation", Value(*type)}, {"success", Value(true)}});
}

}  // namespace qor_engine_core::launcher
