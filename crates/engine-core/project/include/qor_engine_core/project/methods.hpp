/*
 * Maps each request name the desk serves to a plain function pointer, with flags that say under
 * which conditions a request reaches it. The table is constant data with no state of its own:
 * handlers get the session, the desk, the context and the call as arguments, so one table serves
 * whatever desk the control passes. Requests that store data, side files, goals or actions carry
 * PackageWrite, while the intents carry Edit and LegacyEvents instead. Fields a row leaves out
 * keep the defaults of the row type, as "entity.getCache" does for everything but its name and
 * handler. A new method needs a handler of the exact Handler signature and a row here.
 */
#pragma once
// The project desk's rows of the method table: each method's handler beside
// the rules that admit its requests. Control thread only.

#include <span>

#include "qor_engine_core/project/copies.hpp"
#include "qor_engine_core/project/data.hpp"
#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/project/intents.hpp"
#include "qor_engine_core/project/ledgers.hpp"
#include "qor_engine_core/project/reads.hpp"
#include "qor_engine_core/project/side_files.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::project {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, ProjectDesk&, qor_wire::service::Cx&, control::Call&);
using Row = method::Row<Handler>;

/// The desk's rows, one per method it serves (stored data, side files,
/// goals and actions, the intents, the project and its history read
/// whole); the control binds each handler to the desk its
/// record holds.
inline constexpr Row kMethods[] = {
    {.name = "actions.append", .handler = &ledgers::actions_append, .admit = method::Group | method::PackageWrite},
    {.name = "actions.compact", .handler = &ledgers::actions_compact, .admit = method::Group | method::PackageWrite},
    {.name = "actions.get", .handler = &ledgers::actions_get, .admit = method::Group},
    {.name = "actions.info", .handler = &ledgers::actions_info, .admit = method::Group | method::PassSaveAs},
    {.name = "data.get", .handler = &control::stored::data_get, .admit = method::Group | method::PassSaveAs},
    {.name = "data.put", .handler = &control::stored::data_put, .admit = method::Group | method::PackageWrite},
    {.name = "entity.getCache", .handler = &control::stored::entity_get_cache},
    {.name = "entity.getData", .handler = &control::stored::entity_get_data, .admit = method::PassSaveAs},
    {.name = "entity.putData",
     .handler = &control::stored::entity_put_data,
     .admit = method::Edit | method::PackageWrite},
    {.name = "goals.append", .handler = &ledgers::goals_append, .admit = method::Group | method::PackageWrite},
    {.name = "goals.compact", .handler = &ledgers::goals_compact, .admit = method::Group | method::PackageWrite},
    {.name = "goals.get", .handler = &ledgers::goals_get, .admit = method::Group},
    {.name = "goals.info", .handler = &ledgers::goals_info, .admit = method::Group | method::PassSaveAs},
    {.name = "intent.history", .handler = &intent_history, .admit = method::PassSaveAs},
    {.name = "intent.log", .handler = &intent_log, .admit = method::PassSaveAs},
    {.name = "intent.redo",
     .handler = &intent_redo,
     .admit = method::Edit | method::LegacyEvents,
     .batch = method::Batch::Step,
     .held = method::Held::Always},
    {.name = "intent.submit",
     .handler = &intent_submit,
     .admit = method::Edit | method::LegacyEvents,
     .batch = method::Batch::SubmitOrData},
    {.name = "intent.undo",
     .handler = &intent_undo,
     .admit = method::Edit | method::LegacyEvents,
     .batch = method::Batch::Step,
     .held = method::Held::Always},
    {.name = "journal.get",
     .handler = &side_files::journal_get,
     .admit = method::Group | method::PassSaveAs,
     .wait = method::Wait::SideWrites},
    {.name = "journal.put", .handler = &side_files::journal_put, .admit = method::Group | method::PackageWrite},
    {.name = "pluginData.get",
     .handler = &side_files::plugin_data_get,
     .admit = method::Group | method::PassSaveAs,
     .wait = method::Wait::SideWrites},
    {.name = "pluginData.list",
     .handler = &side_files::plugin_data_list,
     .admit = method::Group | method::PassSaveAs,
     .wait = method::Wait::SideWrites},
    {.name = "pluginData.put", .handler = &side_files::plugin_data_put, .admit = method::Group | method::PackageWrite},
    {.name = "project.clips", .handler = &project_clips, .admit = method::Group | method::PassSaveAs},
    {.name = "project.export", .handler = &project_export, .admit = method::Group, .capture = method::Capture::Export},
    {.name = "project.resolveIdentity", .handler = &project_resolve_identity, .admit = method::Group},
    {.name = "project.saveAs", .handler = &project_save_as, .admit = method::Group, .capture = method::Capture::Save},
    {.name = "project.snapshot", .handler = &project_snapshot, .admit = method::Group | method::PassSaveAs},
};

// The span views the constant array itself, so it stays valid for the whole run, and its length
// follows the table when a row is added. Rows stand in ascending byte order of their names,
// "actions.append" first and "project.snapshot" last; keep a new row in its place. Some flags work
// together with handlers elsewhere: the three reads marked Wait::SideWrites are the ones
// side_files::holds may take while side writes are pending, and side_files::release dispatches
// them again. Undo and redo alone are Held::Always, and only "project.export" and "project.saveAs"
// ask for a capture.
inline std::span<const Row> methods() { return kMethods; }

}  // namespace qor_engine_core::project
