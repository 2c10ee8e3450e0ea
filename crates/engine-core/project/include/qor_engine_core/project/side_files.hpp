#pragma once
// The engine control's side of the side files: "journal.get", "journal.put",
// "pluginData.get", "pluginData.list" and "pluginData.put". Reads are
// answered from the control's copy of the open document's side files; a
// write goes to the writer and is answered by its receipt; a read that
// arrives while writes are at the writer waits for them, so it sees them.
// Control thread only.

#include <cstdint>
#include <optional>

#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::side_files {

/// Why no side, goals or actions write may be sent now, or nothing.
std::optional<control::RpcError> writable(const control::Session& e);
/// The five side-file methods: "journal.get", "journal.put", "pluginData.get",
/// "pluginData.list" and "pluginData.put".
control::Result journal_get(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result journal_put(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result plugin_data_get(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx,
                                control::Call& c);
control::Result plugin_data_list(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx,
                                 control::Call& c);
control::Result plugin_data_put(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx,
                                control::Call& c);
/// Takes a read (a row waiting for the side writes) that must wait for the
/// writes before it; false when it may run.
bool holds(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, qor_wire::service::Request& rq);
/// Dispatches again the held reads whose writes are all answered.
void release(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx);
/// Answers the pending writes below `bound` (every one without a bound)
/// with `error`, then releases the held reads.
void orphans(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx,
             std::optional<std::uint64_t> bound, const control::RpcError& error);
/// The writer lost every staged change: each path is announced failed.
void failed(project::ProjectDesk& d, qor_wire::service::Cx& cx);
/// The receipts.
void written(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx, writer::rc::SideWritten r);
void committed(project::ProjectDesk& d, qor_wire::service::Cx& cx, const writer::rc::SidesCommitted& r);
/// Another document opened: the writes still pending belonged to the old one.
void opened(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx);
/// Every tick: a writer that has gone answers what waits for it.
void tick(control::Session& e, project::ProjectDesk& d, qor_wire::service::Cx& cx);

}  // namespace qor_engine_core::side_files
