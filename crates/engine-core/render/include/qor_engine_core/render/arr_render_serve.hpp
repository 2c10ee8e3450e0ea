#pragma once
// The arrangement render's requests: the start, the render lock, the cancel
// and status of a job, the running job's progress events and the worker's
// completion. They take the session and the render desk; the cued
// arrangement's playback above it is reached through the desk's hooks.
// Control thread only.

#include <any>
#include <filesystem>
#include <optional>

#include "qor_engine_core/render/arr_render_job.hpp"
#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::arr_render {

/// Control thread: "arrangement.renderStart" and "arrangement.setRenderLock",
/// one handler of the method table each. The lock stops the arrangement's
/// playback.
control::Result start_request(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result lock_request(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
/// Control thread: "arrangement.renderStart": the job handed to the render
/// worker and {"jobId", "outputs"}, or the first refusal.
control::Result render_start(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx,
                             const qor_json::Value& params);
/// Control thread: a finished job's completion; false for any other value.
bool wake(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, std::any& value);
/// The ledger of the temporaries being written (in the render cache's folder), if any.
std::optional<std::filesystem::path> ledger_of(const render::RenderDesk& d);
/// Control thread: the worker's completion ends the running job.
void done(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, Done finished);
/// Control thread: "arrangement.renderCancel" and "arrangement.renderStatus".
control::Result cancel_request(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result status_request(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx, control::Call& c);
/// Control thread, every tick: the running job's progress, at most every
/// 100 ms on the control's clock.
void tick(control::Session& s, render::RenderDesk& d, qor_wire::service::Cx& cx);

}  // namespace qor_engine_core::arr_render
