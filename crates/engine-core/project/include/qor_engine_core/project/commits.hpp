#pragma once
// Commit receipts: the saved position moves on, a refusal is announced once
// per distinct refusal, the arrangement histories a commit compacted are
// trimmed, and a waiting "project.save" is answered. Control thread only.

#include "qor_engine_core/arrangement/desk.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::project {

/// One commit receipt, settled.
void committed(control::Session& e, ProjectDesk& d, arrangement::ArrDesk& arr, qor_wire::service::Cx& cx,
               writer::rc::Committed c);

}  // namespace qor_engine_core::project
