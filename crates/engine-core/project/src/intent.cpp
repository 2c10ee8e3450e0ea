// Intent submission, undo and redo: prepare against the document, hand the
// entry to the writer, then commit it, so the journal order is the commit order.
#include "qor_engine_core/project/intents.hpp"

#include <fmt/core.h>

#include <cctype>

#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/base/actor.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/project/data.hpp"
#include "qor_engine_core/session/derived.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/session/ids.hpp"
#include "qor_model/document/reserved.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::project {

using control::Call;
using control::Result;
using control::Session;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;

namespace {

using qor_json::Object;
using qor_model::journal::Logged;

/// Absent or null: none; a non-negative integer; anything else refused.
std::expected<std::optional<std::uint64_t>, RpcError> base_seq(const Value& params) {
  // Absent and null both mean that the caller sets no condition on the document's seq.
  const Value* v = params.find("baseSeq");
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Only a number held as an unsigned 64-bit integer passes, so -1 is refused rather than
  // converted.
  if (auto n = v->get_number(); n && n->rep == qor_json::NumberRep::U64) return n->u;
  return std::unexpected(RpcError::invalid_params("baseSeq must be a non-negative integer"));
}

std::expected<std::optional<std::string>, RpcError> group_param(const Value& params) {
  const Value* v = params.find("group");
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto s = v->get_string();
  if (!s) return std::unexpected(RpcError::invalid_params("group must be a string"));
  // A string that breaks the journal's rules for groups is refused here, before any command is
  // built.
  if (auto why = qor_model::journal::check_group(*s))
    return std::unexpected(control::model_rpc(qor_model::error::ModelError::params("/group", *why)));
  return std::string(*s);
}

}  // namespace

namespace {

// Recognises the error by the errorCode in its data, not by its message. An error without data, or
// with a code that isn't a string, doesn't match.
bool unchanged(const RpcError& err) {
  if (!err.data) return false;
  const Value* code = err.data->find("errorCode");
  return code && code->get_string() == std::optional<std::string_view>("UNCHANGED");
}

// Turns a command that changed nothing into a successful answer carrying the document's current
// seq, or 0 with no project open.
Result unchanged_answer(const Session& e) {
  return control::with_epoch(e, Value(Object{{"changed", Value(false)},
                                             {"headSeq", Value(e.proj ? e.proj->document.seq : 0)}}));
}

// Accepts upper and lower case digits, and checks the form only. The cast is needed because
// isxdigit is undefined for negative char values.
bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

/// The base epoch's form, and with a project open that it is this open's.
std::expected<void, RpcError> check_base_epoch(const Session& e, const Value& params) {
  const Value* v = params.find("baseEpoch");
  if (v == nullptr || v->is_null()) return {};
  auto s = v->get_string();
  if (!s || !is_hex16(*s))
    return std::unexpected(RpcError::invalid_params("baseEpoch must be an openEpoch (16 hex digits)"));
  // Seqs can be compared only within one open, so a base from another open is a conflict even if
  // its number happens to match. With no project open, only the form has been checked.
  if (e.proj && *s != e.proj->epoch)
    return std::unexpected(
        RpcError::typed("SEQ_CONFLICT",
                        fmt::format("baseEpoch {} is not this open's {}: the base was read in another open", *s,
                                    e.proj->epoch),
                        Value(Object{{"openEpoch", Value(e.proj->epoch)},
                                     {"reason", Value("reopened")},
                                     {"seq", Value(e.proj->document.seq)}})));
  return {};
}

}  // namespace

// Sends a submitted command down one of three paths: stored data, an arrangement job, or a direct
// submit. The checks on the request's form come before the project is looked at, so a malformed
// call gets the same error whether or not one is open.
Result intent_submit(Session& e, ProjectDesk& d, Cx& cx, Call& c) {
  // Must come first, since these calls are handed over whole and none of the checks below run on
  // them here.
  if (control::stored::is_set_data(c.params)) return control::stored::entity_set_data(e, d, cx, c);
  const Value* command = c.params.find("command");
  auto name = command ? command->get_string() : std::nullopt;
  if (!name) return std::unexpected(RpcError::invalid_params("command (a string) is required"));
  if (*name == "intent.undo" || *name == "intent.redo")
    return std::unexpected(RpcError::invalid_params(fmt::format("{} is its own method", *name)));
  const Value* given = c.params.find("params");
  const Value params = given ? *given : Value::object();
  // Looks through the caller's own parameters, before ids and an owner are added to the command.
  if (auto found = qor_model::types::find_core_reserved(params))
    return std::unexpected(
        derived::refuse("reservedMetaKey", std::pair{std::string_view("key"), std::string(found->word)}));
  auto base = base_seq(c.params);
  if (!base) return std::unexpected(base.error());
  auto group = group_param(c.params);
  if (!group) return std::unexpected(group.error());
  if (!e.proj) return std::unexpected(control::no_project());
  // These two commands go to the arrangement code with their raw parameters and never reach
  // create().
  if (*name == "arrangement.insert" || *name == "arrangement.remove") {
    // The base isn't passed on to the arrangement calls, so it has to be compared here. With the
    // document at seq 12, a base of 11 is refused, and an absent base skips the test.
    if (*base && **base != e.proj->document.seq)
      return std::unexpected(control::seq_conflict(**base, e.proj->document.seq));
    return *name == "arrangement.insert" ? arrangement::insert_wire(e, *d.arr, cx, c, params)
                                         : arrangement::remove_wire(e, *d.arr, cx, c, params);
  }
  // Supplies the ids for whatever the command creates.
  ids::EntropyIds ids;
  auto cmd = qor_model::create::create(*name, params, ids);
  if (!cmd) return std::unexpected(control::model_rpc(cmd.error()));
  // Every track an edit inserts names who made it, unless it already does.
  auto stamped = actor::stamp_owner(std::move(*cmd), c.rq.actor);
  if (!stamped) return std::unexpected(control::model_rpc(stamped.error()));
  if (auto refused = control::stored::check_native_data(e, *stamped)) return std::unexpected(std::move(*refused));
  // The command is copied for this test because one of the two paths below still has to move it.
  if (control::touches_arrangements(e.proj->document, Logged(*stamped))) {
    if (*base && **base != e.proj->document.seq)
      return std::unexpected(control::seq_conflict(**base, e.proj->document.seq));
    // The job takes the reply along with the call and answers through it, so the base is checked
    // first, as above.
    return arrangement::begin_job(e, *d.arr, cx, c, Logged(std::move(*stamped)), std::nullopt);
  }
  // On the direct path the base and group go along, and the comparison with the document's seq is
  // left to submit_with.
  auto done = control::submit_with(e, cx, c.rq, Logged(std::move(*stamped)), c.rq.actor, *base, *group, nullptr);
  if (!done) {
    // Only this error becomes a success; the others go back to the caller as they are.
    if (unchanged(done.error())) return unchanged_answer(e);
    return std::unexpected(done.error());
  }
  // The ids the committed command created ({} for a batch and the rest).
  const auto* ran = done->entry->logged.command();
  return control::with_epoch(e, Value(Object{{"result", ran ? control::result_of(*ran) : Value::object()},
                                             {"scope", control::scope_json(*done->entry)},
                                             {"seq", Value(done->entry->seq)}}));
}

namespace {

// Undo and redo differ only in the step they build. Unlike a submit, they also check baseEpoch,
// and an unchanged error is passed on as an error.
Result undo_or_redo(Session& e, ProjectDesk& d, Cx& cx, Call& c, bool undo) {
  auto base = base_seq(c.params);
  if (!base) return std::unexpected(base.error());
  if (auto ok = check_base_epoch(e, c.params); !ok) return std::unexpected(ok.error());
  const Logged step = undo ? Logged(Logged::Undo{0}) : Logged(Logged::Redo{0});
  // A step that touches arrangements runs as a job, like a submitted command. With no project open
  // the test is skipped and the call goes on to submit_with.
  if (e.proj && control::touches_arrangements(e.proj->document, step)) {
    if (*base && **base != e.proj->document.seq)
      return std::unexpected(control::seq_conflict(**base, e.proj->document.seq));
    return arrangement::begin_job(e, *d.arr, cx, c, step, std::nullopt);
  }
  // The group comes from the request itself here, not from a parameter as in intent_submit.
  auto done = control::submit_with(e, cx, c.rq, step, c.rq.actor, *base, c.rq.group, nullptr);
  if (!done) return std::unexpected(done.error());
  // The step has already succeeded; this only reports the folds it skipped, and only if a listener
  // is set.
  if (!done->skipped_folds.empty() && e.edit.folds_skipped) e.edit.folds_skipped(done->skipped_folds);
  Object o{{"scope", control::scope_json(*done->entry)}, {"seq", Value(done->entry->seq)}};
  // Adds the fields particular to the step, so it must run before the object is moved into the
  // answer.
  control::step_fields(done->entry->logged, o);
  return control::with_epoch(e, Value(std::move(o)));
}

}  // namespace

Result intent_undo(Session& e, ProjectDesk& d, Cx& cx, Call& c) { return undo_or_redo(e, d, cx, c, true); }

Result intent_redo(Session& e, ProjectDesk& d, Cx& cx, Call& c) { return undo_or_redo(e, d, cx, c, false); }

}  // namespace qor_engine_core::project
