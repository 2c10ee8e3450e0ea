#pragma once
// The arrangement render's requests that read only the desk's record and the
// control's clock: the cancel and status of a job, and the running job's
// progress events. They take the session and the render desk. Control
// thread only.

#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::arr_render {

/// Control thread: "arrangement.renderCancel" and "arrangement.renderStatus".
control::Result cancel_request(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result status_request(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
/// Control thread, every tick: the running job's progress, at most every
/// 100 ms on the control's clock.
void tick(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx);

}  // namespace qor_engine_core::arr_render
