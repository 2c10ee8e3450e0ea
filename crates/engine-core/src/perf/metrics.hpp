#pragma once
// "engine.getPerformanceMetrics": one flat object of figures about the
// running engine, read from the counters other parts keep. Control thread only.

#include "control/state.hpp"

namespace qor_engine_core::perf {

/// Control thread: the figures; moves only the baseline of "xrunsSinceLastQuery".
qor_json::Value figures(control::Engine& e);
/// Control thread: the request's handler (no params; never fails).
control::Result metrics(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::perf
