#pragma once
// The open project read whole: its snapshot, its clips' notes, its history
// ("intent.history") and the journal's entries ("intent.log"). The costly
// parts are rendered off the control thread from shared, immutable values.
// Control thread only.

#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::project {

/// "project.snapshot", "project.clips".
control::Result project_snapshot(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result project_clips(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
/// "intent.history", "intent.log".
control::Result intent_history(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result intent_log(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::project
