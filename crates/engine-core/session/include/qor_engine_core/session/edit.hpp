#pragma once
// The one road of an edit: prepare against the document, hand the entry to
// the writer, then commit it, so the journal order is the commit order; and
// the run of one command built from a method's params. Control thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_engine_core/session/request.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_json/value.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/journal/document.hpp"

namespace qor_engine_core::control {

/// An accepted submission: the entry and the arrangements it added or removed.
struct Submitted {
  qor_model::journal::EntryPtr entry;
  std::vector<qor_model::arrangement::ArrEffect> arrangements;
  /// Slots whose plugin-state fold an undo or a redo passed over: the state file is missing.
  std::vector<qor_model::uuid::Uuid> skipped_folds;
};
/// Prepares, journals and commits one intent; arrangement inserts and
/// removals only with the journals their writer job made.
std::expected<Submitted, RpcError> submit_with(Session& e, Cx& cx, request::Context& rq,
                                               const qor_model::journal::Logged& op, std::string_view actor,
                                               std::optional<std::uint64_t> base, std::optional<std::string> group,
                                               const qor_model::arrangement::JournalMap* journals);
/// Submits one built command as `actor` (the request's group, no base
/// sequence): the entry committed, or the submit path's refusal.
std::expected<qor_model::journal::EntryPtr, RpcError> submit_command(Session& e, Cx& cx, request::Context& rq,
                                                                     qor_model::command::Command c,
                                                                     std::string_view actor);
/// Whether the intent inserts or removes arrangements.
bool touches_arrangements(const qor_model::journal::Document& doc, const qor_model::journal::Logged& op);
/// Arrangement id to its holder (name, the seq that added it).
qor_model::arrangement::HeldMap holders_of(const Proj& p);
/// The entry's scope as a JSON array of its entity keys.
Value scope_json(const qor_model::journal::Entry& entry);
/// The "intentApplied" event of a committed entry.
Value applied_event(const Proj& p, const qor_model::journal::Entry& entry);
/// Adds "undoes"/"redoes" (and "steps" for a step) of a history entry.
void step_fields(const qor_model::journal::Logged& logged, qor_json::Object& o);
/// {"seq", "scope", "result"?} plus the step fields of the entry.
Value step_result(const qor_model::journal::Entry& e);
/// The ids an insert command made ({"trackId", "clipId"}, {"sceneId"},
/// {"busId"}, {"slotId"}); {} for every other command.
Value result_of(const qor_model::command::Command& c);

}  // namespace qor_engine_core::control

namespace qor_engine_core::facade {

/// The commands one submission ran.
using Ran = std::vector<qor_model::command::Command>;

/// Builds the command (ids the params leave out are minted), submits it as
/// the request's actor and gives the commands that ran.
std::expected<Ran, qor_wire::codes::RpcError> run(control::Session& e, qor_wire::service::Cx& cx, request::Context& rq,
                                                  std::string_view command, const qor_json::Value& params);
std::expected<Ran, qor_wire::codes::RpcError> run_as(control::Session& e, qor_wire::service::Cx& cx,
                                                     request::Context& rq, std::string_view command,
                                                     const qor_json::Value& params, std::string_view actor);
/// The commands a committed entry applied.
Ran ran_of(const control::Session& e, const qor_model::journal::Entry& entry);

}  // namespace qor_engine_core::facade
