#pragma once
// The render-cache requests on the control thread: "render.list",
// "render.markStale", "render.cleanupStale", "render.setMastering" and
// "scene.renderBasis", the results of the basis thread and of records jobs,
// the tick's duties and the stop. They take the session and the render
// desk. Control thread only.
#include <any>

#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::render_cache {

/// "render.list", "render.markStale", "render.cleanupStale", "render.setMastering"
/// and "scene.renderBasis": one handler of the method table each.
control::Result list(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result mark_stale(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result cleanup_stale(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result set_mastering(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result scene_render_basis(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx,
                                   control::Call& c);
/// Brings the index in line with the open project and the cache folder.
void rc_ensure(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx);
/// The tick's duties: retired basis workers, waiting listings, checks still owed, the queue.
void rc_tick(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx);
/// A result of the basis thread or of a records job; false for any other value.
bool wake(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, std::any& value);
/// Engine stop: the basis thread and the records thread end after their queued work.
void stop(control::Session& s, render::RenderDesk& d);

}  // namespace qor_engine_core::render_cache
