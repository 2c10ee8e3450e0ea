#pragma once
// The arrangement desk's work: the edit methods of arrangements and their
// rows of the method table, the intents that insert or remove arrangements
// (the writer first journals the documents involved), the apply worker's
// messages, the desk's share of the tick and of an open, and the sync
// requests. Every function takes the session and the desk; nothing reaches
// above them. Control thread only.

#include <any>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_engine_core/arrangement/desk.hpp"
#include "qor_engine_core/persistence/arrangements.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::arrangement {

using control::Call;
using control::Result;
using control::Session;
using qor_wire::service::Cx;

// ---------------------------------------------- inserts and removals ----

/// "intent.submit" with "arrangement.insert" {arrangementId, doc}.
Result insert_wire(Session& e, ArrDesk& d, Cx& cx, Call& c, const qor_json::Value& params);
/// "intent.submit" with "arrangement.remove".
Result remove_wire(Session& e, ArrDesk& d, Cx& cx, Call& c, const qor_json::Value& params);
/// Starts an intent that inserts or removes arrangements: the writer first
/// journals the documents involved; the receipt submits the intent.
Result begin_job(Session& e, ArrDesk& d, Cx& cx, Call& c, std::optional<qor_model::journal::Logged> op,
                 std::optional<std::pair<std::string, arrangements::JsonPtr>> add);
/// The receipt of an arrangement job.
void job_done(Session& e, ArrDesk& d, Cx& cx, writer::rc::ArrangementDone r);
/// Every tick: gives up on an arrangement job the writer has not started.
void job_tick(Session& e, ArrDesk& d, Cx& cx);

// ------------------------------------------------------------ methods ----

/// "arrangement.applyOps", "arrangement.undo", "arrangement.redo" and
/// "arrangement.undoRemoteBatch": one request per arrangement runs at a time,
/// later ones wait in its queue; answered through the reply.
Result apply_ops(Session& e, ArrDesk& d, Cx& cx, Call& c);
Result undo(Session& e, ArrDesk& d, Cx& cx, Call& c);
Result redo(Session& e, ArrDesk& d, Cx& cx, Call& c);
Result undo_remote_batch(Session& e, ArrDesk& d, Cx& cx, Call& c);
/// "arrangement.getDoc".
Result get_doc(Session& e, ArrDesk& d, Cx& cx, Call& c);
/// "arrangement.syncPending" and "arrangement.syncAck".
Result sync_pending(Session& e, ArrDesk& d, Cx& cx, Call& c);
Result sync_ack(Session& e, ArrDesk& d, Cx& cx, Call& c);

using Handler = Result (*)(Session&, ArrDesk&, Cx&, Call&);
using MethodRow = method::Row<Handler>;
/// The desk's rows of the method table; the control binds each handler to
/// the desk its record holds.
inline constexpr std::array<MethodRow, 7> kMethods{{
    {.name = "arrangement.applyOps", .handler = &apply_ops, .admit = method::Group, .own_batch = true},
    {.name = "arrangement.getDoc", .handler = &get_doc, .admit = method::Group},
    {.name = "arrangement.redo", .handler = &redo, .admit = method::Group, .own_batch = true},
    {.name = "arrangement.syncAck", .handler = &sync_ack, .admit = method::Group},
    {.name = "arrangement.syncPending", .handler = &sync_pending, .admit = method::Group},
    {.name = "arrangement.undo", .handler = &undo, .admit = method::Group, .own_batch = true},
    {.name = "arrangement.undoRemoteBatch", .handler = &undo_remote_batch, .admit = method::Group, .own_batch = true},
}};

/// Hands a changed sync state to the writer (after each sync request and on every tick).
void sync_flush(Session& e);

// ------------------------------------------------ the desk's lifecycle ----

/// The open document was replaced (a project created, opened or closed):
/// the arrangement requests of the old one become orphans.
void session_replaced(ArrDesk& d);
/// A project opened: every arrangement's apply state is installed.
void opened(Session& e, ArrDesk& d);
/// A committed intent added or removed arrangements (the registry is updated).
void changed(Session& e, ArrDesk& d, const std::vector<qor_model::arrangement::ArrEffect>& effects);
/// A message of the arrangement worker; false when the value is not one.
bool wake(Session& e, ArrDesk& d, Cx& cx, std::any& value);
/// Every tick: parked steps, expired held requests, the queues, derives and the graveyard.
void tick(Session& e, ArrDesk& d, Cx& cx);
/// A commit compacted these arrangements' op logs (arrangement id to the
/// first seq kept): their next committed histories are trimmed to it.
void compacted(ArrDesk& d, const std::map<std::string, std::uint64_t>& compacted);
/// Hands the graveyard to the worker when it is free to take it.
void send_graveyard(ArrDesk& d);
/// SCENE_IN_USE or TRACK_IN_USE when the edit removes a scene or removes or
/// moves a track that an arrangement, a step on the worker or a parked step
/// still uses (at most 64 ids a list, "truncated" past them).
std::optional<qor_wire::codes::RpcError> in_use(const ArrDesk& d, const qor_model::apply::Effects& fx);

}  // namespace qor_engine_core::arrangement
