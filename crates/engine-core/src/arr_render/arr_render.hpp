#pragma once
// The engine control's side of arrangement renders: the requests that read
// the control (the start and the render lock), the start itself and the
// worker's completion; the cancel, the status and the progress tick are the
// render desk's (qor_engine_core/render/arr_render_serve.hpp). Control
// thread only.

#include <any>
#include <filesystem>
#include <optional>

#include "control/state.hpp"
#include "qor_engine_core/render/arr_render.hpp"
#include "qor_engine_core/render/arr_render_job.hpp"
#include "qor_engine_core/render/arr_render_request.hpp"
#include "qor_engine_core/render/arr_render_serve.hpp"

namespace qor_engine_core::arr_render {

/// Control thread: "arrangement.renderStart" and "arrangement.setRenderLock",
/// one handler of the method table each. The lock stops the arrangement's
/// playback, which the playback desk does not hold yet.
control::Result start_request(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c);
control::Result lock_request(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c);
/// Control thread: "arrangement.renderStart": the job handed to the render
/// worker and {"jobId", "outputs"}, or the first refusal.
control::Result render_start(control::Engine& e, qor_wire::service::Cx& cx, const qor_json::Value& params);
/// Control thread: a finished job's completion; false for any other value.
bool wake(control::Engine& e, qor_wire::service::Cx& cx, std::any& value);
/// The ledger of the temporaries being written (in the render cache's folder), if any.
std::optional<std::filesystem::path> ledger_of(const control::Engine& e);
/// Control thread: the worker's completion ends the running job.
void done(control::Engine& e, qor_wire::service::Cx& cx, Done d);

}  // namespace qor_engine_core::arr_render
