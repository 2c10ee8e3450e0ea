#pragma once
// "intent.submit", "intent.undo" and "intent.redo": prepare against the
// document, hand the entry to the writer, then commit it, so the journal
// order is the commit order. An intent that inserts or removes arrangements
// goes to the arrangement desk's job first. Control thread only.

#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::project {

control::Result intent_submit(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
/// "intent.undo" and "intent.redo".
control::Result intent_undo(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result intent_redo(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::project
