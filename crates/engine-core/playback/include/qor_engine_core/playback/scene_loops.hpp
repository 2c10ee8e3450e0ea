#pragma once
// The scene loop ranges' requests: "scene.getLoopRanges" and
// "scene.setLoopRange", the re-fit after edits and opens, deck A's range for
// the recompile, and the snap of the transport playhead into the window.
// They take the session and the playback desk; a changed window reaches the
// graph through the session's recompile hook. Control thread only.

#include <optional>

#include "qor_compile/compile.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/scene_loops_table.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::scene_loops {

/// The key of the open project (its package path, or unsaved); unsaved without one.
DocKey key_of(const control::Session& s, playback::PlayDesk& d);
/// Any thread: publishes "sceneLoopRangeChanged" {"sceneId", "startBar", "endBar"} (nulls: no range).
void publish(qor_wire::service::Cx& cx, const qor_model::uuid::Uuid& scene, std::optional<Range> range);
/// Control thread: re-fits the open document's ranges and publishes each
/// change; with `recompile`, a change of the active deck-A scene recompiles
/// and snaps the playing transport into the new window.
void reconcile(control::Session& s, playback::PlayDesk& d, qor_wire::service::Cx& cx, bool recompile);
/// Control thread: the range of the active deck-A scene of the open document.
std::optional<qor_compile::SceneLoop> deck_a_scene_loop(const control::Session& s, playback::PlayDesk& d);
/// Control thread: moves the transport playhead into deck A's window.
/// `playing` false: the transport or deck A is about to start; true: after
/// a change while it plays (the tick retries while the snap is pending).
void snap_into_window(const control::Session& s, playback::PlayDesk& d, bool playing);
/// Control thread: "scene.getLoopRanges".
control::Result get_loop_ranges(control::Session& s, playback::PlayDesk& d, qor_wire::service::Cx& cx,
                                control::Call& c);
/// Control thread: "scene.setLoopRange".
control::Result set_loop_range(control::Session& s, playback::PlayDesk& d, qor_wire::service::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::scene_loops
