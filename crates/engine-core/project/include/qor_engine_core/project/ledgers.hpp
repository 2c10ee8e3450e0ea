#pragma once
// The engine control's side of the goals ledger and the actions log: the
// eight requests, the heads the control keeps (an append counts at its send,
// and a failed one is taken back), and the writer's receipts. Control
// thread only.

#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::ledgers {

/// "goals.info", "goals.append", "goals.compact", "goals.get" and their "actions." twins.
control::Result goals_info(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result goals_append(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result goals_compact(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx,
                              control::Call& c);
control::Result goals_get(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result actions_info(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result actions_append(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx,
                               control::Call& c);
control::Result actions_compact(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx,
                                control::Call& c);
control::Result actions_get(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
/// The receipt of an append, a compaction or a page read.
void done(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, writer::rc::LedgerDone r);

}  // namespace qor_engine_core::ledgers
