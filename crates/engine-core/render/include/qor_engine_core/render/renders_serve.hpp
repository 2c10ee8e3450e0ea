#pragma once
// The control thread's scene renders: admission, the queue's pump and tick,
// the cancels, the file loads, the media registrations' receipts and the
// workers' results. They take the session and the render desk. Control
// thread only.

#include <any>
#include <expected>
#include <string>

#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/render/renders.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::render {

/// The "qor-scene-render" worker, started on first use (never restarted
/// once started), or "cannot start the render thread: {}".
std::expected<bounce::Spawned*, std::string> render_thread(control::Session& s, RenderDesk& d);
/// "scene.renderOnly": admits a render and pumps the queue.
/// With `deck_load` the render was asked for by "performanceDeck.loadScene":
/// "register" is not read and a finished render is loaded onto the deck.
std::expected<qor_json::Value, qor_wire::codes::RpcError> render_scene(control::Session& s, RenderDesk& d,
                                                                       qor_wire::service::Cx& cx, control::Call& c,
                                                                       bool deck_load);
std::expected<qor_json::Value, qor_wire::codes::RpcError> render_only(control::Session& s, RenderDesk& d,
                                                                      qor_wire::service::Cx& cx, control::Call& c);
/// "scene.renderCancel", answered at once; the queued renders with its token then end cancelled.
void render_cancel(control::Session& s, RenderDesk& d, qor_wire::service::Cx& cx, qor_wire::service::Request& rq);
/// Starts queued renders while none runs.
void pump_renders(control::Session& s, RenderDesk& d, qor_wire::service::Cx& cx);
/// The control tick's step.
void tick_renders(control::Session& s, RenderDesk& d, qor_wire::service::Cx& cx);
/// Queues a file load for "qor-file-load"; its result goes to the preview's
/// completion under the job's number.
void send_load(control::Session& s, RenderDesk& d, bounce::LoadJob job);
/// Reports the loads that ended without the worker.
void report_loads(control::Session& s, RenderDesk& d, qor_wire::service::Cx& cx);
/// The writer's receipt of a registration.
void media_registered(control::Session& s, RenderDesk& d, qor_wire::service::Cx& cx, std::uint64_t ticket,
                      std::expected<std::string, std::string> result);
/// A worker's result; false when the value is none of the render kinds.
bool render_wake(control::Session& s, RenderDesk& d, qor_wire::service::Cx& cx, std::any& value);

}  // namespace qor_engine_core::render
