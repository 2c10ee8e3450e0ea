#pragma once
// "engine.getPerformanceMetrics": one flat object of figures about the
// running engine, read from the counters other parts keep. Control thread only.

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_json/value.hpp"

namespace qor_engine_core::perf {

/// Control thread: the figures; moves only the baseline of "xrunsSinceLastQuery".
qor_json::Value figures(control::Session& s, playback::PlayDesk& d);
/// Control thread: the request's handler (no params; never fails).
control::Result metrics(control::Session& s, playback::PlayDesk& d, qor_wire::service::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::perf
