#pragma once
// Package-wide jobs: save as (the project moves to a new package), export (a
// clean copy beside it) and the resolution of an unconfirmed identity; each
// is sent to the writer and answered by its receipt. Control thread only.

#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::project {

/// "project.saveAs", "project.export", "project.resolveIdentity".
control::Result project_save_as(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result project_export(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result project_resolve_identity(control::Session& e, ProjectDesk& d, qor_wire::service::Cx& cx,
                                         control::Call& c);
/// Their receipts.
void saved_as(control::Session& e, qor_wire::service::Cx& cx, writer::rc::SavedAs r);
void identity_resolved(control::Session& e, qor_wire::service::Cx& cx, writer::rc::IdentityResolved r);
void exported(control::Session& e, qor_wire::service::Cx& cx, writer::rc::Exported r);

}  // namespace qor_engine_core::project
