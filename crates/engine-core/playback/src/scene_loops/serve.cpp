/*
 * Serves the loop ranges, counted in bars, that scenes carry per document, and keeps the playing
 * transport inside the range of deck A's active scene. set_range and reconcile change the table in
 * the play desk, publish each change, and go through window_changed when the active scene is
 * affected. That recompiles and sets snap_pending, a flag that stays up until snap_into_window
 * finds the new window in force in the graph. snap_into_window may therefore have to run several
 * times for one change.
 */
#include "qor_engine_core/playback/scene_loops.hpp"

#include <fmt/core.h>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"

namespace qor_engine_core::scene_loops {

namespace {

using control::Result;
using control::Session;
using playback::PlayDesk;
using qor_json::Object;
using qor_json::Value;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;

// A null bound tells the receiver that the scene has no range and plays in full.
Value bar_or_null(std::optional<Range> r, bool start) {
  if (!r) return Value();
  return Value(static_cast<std::uint64_t>(start ? r->first : r->second));
}

std::optional<Uuid> active_a(const Session& s) { return s.proj ? s.proj->session.decks[0].active_scene : std::nullopt; }

/// The change of the active deck-A scene's window reaches the graph, and
/// the playing transport is moved into it once the new plan is in force.
void window_changed(Session& s, PlayDesk& d) {
  s.edit.recompile();
  // Raised before the call, because snap_into_window lowers it again as soon as the move is done
  // or not needed.
  d.snap_pending = true;
  snap_into_window(s, d, true);
}

Result get_ranges(const Session& s, PlayDesk& d) {
  Object ranges;
  if (s.proj)
    for (const auto& [scene, loop] : d.scene_loops.of(key_of(s, d)))
      ranges.insert_or_assign(scene.str(), Value(Object{{"endBar", Value(static_cast<std::uint64_t>(loop.end))},
                                                        {"startBar", Value(static_cast<std::uint64_t>(loop.start))}}));
  return Value(Object{{"ranges", Value(std::move(ranges))}});
}

// Everything is validated before the table is touched, so a failed call leaves the old range in
// place. Parameter errors are reported ahead of a missing project.
Result set_range(Session& s, PlayDesk& d, Cx& cx, const Value& params) {
  auto given = facade::required(params, "sceneId");
  if (!given) return std::unexpected(given.error());
  auto clear = facade::p_bool(params, "clear", false);
  if (!clear) return std::unexpected(clear.error());
  if (!s.proj) return std::unexpected(control::no_project());
  const auto& project = *s.proj->document.project;
  const auto id = facade::scene_of(project, *given);
  if (!id) return std::unexpected(RpcError::typed("SCENE_NOT_FOUND", fmt::format("No scene '{}'", *given)));
  const std::uint16_t bars = project.scene(*id)->length_bars;
  // Stays empty both for clear=true and for a range covering the whole scene: in a scene of 8
  // bars, 0 to 8 stores nothing and answers with null bounds, while 2 to 4 is stored as given.
  std::optional<Range> wanted;
  if (!*clear) {
    auto start = bound(params, "startBar");
    if (!start) return std::unexpected(start.error());
    auto end = bound(params, "endBar");
    if (!end) return std::unexpected(end.error());
    auto n = normalize(*start, *end, bars);
    if (!n)
      return std::unexpected(RpcError::typed("INVALID_LOOP_RANGE", n.error(),
                                             Value(Object{{"endBar", Value::i64(*end)},
                                                          {"sceneBars", Value(static_cast<std::uint64_t>(bars))},
                                                          {"sceneId", Value(*given)},
                                                          {"startBar", Value::i64(*start)}})));
    wanted = *n;
  }
  const DocKey key = key_of(s, d);
  const auto before = d.scene_loops.get(key, *id);
  // The scene's length is stored with the range so that reconcile can later tell that the length
  // has changed.
  d.scene_loops.put(key, *id, wanted ? std::optional(SceneLoop{wanted->first, wanted->second, bars}) : std::nullopt);
  // Setting the same range again succeeds without an event or a recompile.
  if (before != wanted) {
    publish(cx, *id, wanted);
    if (active_a(s) == id) window_changed(s, d);
  }
  return Value(Object{{"endBar", bar_or_null(wanted, false)},
                      {"sceneBars", Value(static_cast<std::uint64_t>(bars))},
                      {"sceneId", Value(id->str())},
                      {"startBar", bar_or_null(wanted, true)},
                      {"success", Value(true)}});
}

}  // namespace

// A project without a path and no project at all share the unsaved key.
DocKey key_of(const Session& s, PlayDesk& d) {
  if (!s.proj || !s.proj->path) return DocKey::unsaved();
  return DocKey::of_path(*s.proj->path, d.scene_loops.memo());
}

void publish(Cx& cx, const Uuid& scene, std::optional<Range> range) {
  cx.publish("sceneLoopRangeChanged", Value(Object{{"endBar", bar_or_null(range, false)},
                                                   {"sceneId", Value(scene.str())},
                                                   {"startBar", bar_or_null(range, true)}}));
}

// Run against the project as it stands, this refits or drops stored ranges. Each change is
// published, but however many there are, the plan is recompiled at most once, and only if deck A's
// active scene is among them and the caller asked for it.
void reconcile(Session& s, PlayDesk& d, Cx& cx, bool recompile) {
  if (!s.proj) return;
  const auto changes = d.scene_loops.reconcile(key_of(s, d), *s.proj->document.project);
  bool deck_a = false;
  const auto active = active_a(s);
  for (const auto& c : changes) {
    publish(cx, c.scene, c.range);
    deck_a = deck_a || active == c.scene;
  }
  if (recompile && deck_a) window_changed(s, d);
}

std::optional<qor_compile::SceneLoop> deck_a_scene_loop(const Session& s, PlayDesk& d) {
  const auto active = active_a(s);
  if (!active) return std::nullopt;
  const auto r = d.scene_loops.get(key_of(s, d), *active);
  if (!r) return std::nullopt;
  return qor_compile::SceneLoop{*active, r->first, r->second};
}

// Moves clock 0 to the window's start if it stands outside. The playing argument names the
// transport state the caller expects. Returns that leave snap_pending set mean "try again later";
// those that clear it mean the matter is settled.
void snap_into_window(const Session& s, PlayDesk& d, bool playing) {
  const auto loop = deck_a_scene_loop(s, d);
  if (!loop) {
    d.snap_pending = false;
    return;
  }
  if (!s.proj || !d.owner) return;
  const auto& project = *s.proj->document.project;
  const auto scene = project.scene(loop->scene);
  if (!scene) return;
  play::Play& p = *d.owner;
  const play::ClockView v = p.clock_view(0);
  // While the clock's view is stale, the requested position is the one to judge by.
  const std::uint64_t at = v.stale ? v.requested : v.position;
  // A snap meant for a running transport is dropped once it has stopped; one meant for a stopped
  // transport leaves the flag alone.
  if (v.running != playing) {
    if (playing) d.snap_pending = false;
    return;
  }
  const double rate = p.rate_hz();
  const std::uint64_t ws =
      qor_compile::bar_frames(rate, project.tempo, scene->meter.num, scene->meter.den, loop->start_bar);
  const std::uint64_t we =
      qor_compile::bar_frames(rate, project.tempo, scene->meter.num, scene->meter.den, loop->end_bar);
  if (we <= ws) {
    if (playing) d.snap_pending = false;
    return;
  }
  // The recompiled plan is not in force yet: the next tick looks again.
  const auto in_force = p.graph().clock_desc_in_force(0);
  // loop_frames is compared with the window's end frame, not with its length.
  if (in_force.loop_start != ws || in_force.loop_frames != we) return;
  if (!playing) {
    d.snap_pending = false;
    // A start in the window's last tenth of a second would wrap at once.
    if (at < ws || static_cast<double>(at) / rate > static_cast<double>(we) / rate - 0.1) p.reposition(0, ws);
    return;
  }
  const auto& g = p.graph();
  // A running transport also waits until the graph has no pending or deferred work.
  if (g.pending() || g.deferred()) return;
  d.snap_pending = false;
  // The end is exclusive, so a position exactly on it is moved; a position inside plays on
  // undisturbed.
  if (at < ws || at >= we) p.reposition(0, ws);
}

Result get_loop_ranges(Session& s, PlayDesk& d, Cx&, control::Call&) { return get_ranges(s, d); }
Result set_loop_range(Session& s, PlayDesk& d, Cx& cx, control::Call& c) { return set_range(s, d, cx, c.params); }

}  // namespace qor_engine_core::scene_loops
