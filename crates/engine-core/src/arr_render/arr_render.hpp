#pragma once
// The engine control's side of arrangement renders: the render requests and
// the progress tick. Control thread only.

#include "control/state.hpp"
#include "qor_engine_core/arr_render.hpp"

namespace qor_engine_core::arr_render {

/// Control thread: "arrangement.renderCancel", "arrangement.renderStatus" and
/// "arrangement.setRenderLock", as a handler of the method table.
control::Result serve(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c);
/// Control thread, every tick: the running job's progress, at most every 100 ms.
void tick(control::Engine& e, qor_wire::service::Cx& cx);

}  // namespace qor_engine_core::arr_render
