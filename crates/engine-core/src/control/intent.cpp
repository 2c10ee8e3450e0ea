// Intent submission, undo and redo: prepare against the document, hand the
// entry to the writer, then commit it, so the journal order is the commit order.
#include <fmt/core.h>
#include "qor_engine_core/base/stream_cap.hpp"

#include <cctype>
#include <chrono>

#include "qor_engine_core/base/clones.hpp"
#include "qor_model/intent/create.hpp"
#include "qor_model/document/reserved.hpp"
#include "qor_engine_core/service.hpp"
#include "scene_loops/scene_loops.hpp"
#include "service/service.hpp"
#include "state.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Object;
using qor_model::journal::Logged;


/// Absent or null: none; a non-negative integer; anything else refused.
std::expected<std::optional<std::uint64_t>, RpcError> base_seq(const Value& params) {
  const Value* v = params.find("baseSeq");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (auto n = v->get_number(); n && n->rep == qor_json::NumberRep::U64) return n->u;
  return std::unexpected(RpcError::invalid_params("baseSeq must be a non-negative integer"));
}

std::expected<std::optional<std::string>, RpcError> group_param(const Value& params) {
  const Value* v = params.find("group");
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto s = v->get_string();
  if (!s) return std::unexpected(RpcError::invalid_params("group must be a string"));
  if (auto why = qor_model::journal::check_group(*s)) return std::unexpected(model_rpc(qor_model::error::ModelError::params("/group", *why)));
  return std::string(*s);
}

Value scope_json(const qor_model::journal::Entry& entry) {
  qor_json::Array a;
  for (const auto& s : entry.scope) a.emplace_back(s);
  return Value(std::move(a));
}

}  // namespace

Value applied_event(const Proj& p, const qor_model::journal::Entry& en) {
  Object event{{"actor", Value(en.actor)},
               {"command", Value(en.logged.command_name())},
               {"openEpoch", Value(p.epoch)},
               {"scope", scope_json(en)},
               {"seq", Value(en.seq)},
               {"stackSeq", Value(p.document.history.stack_seq())}};
  step_fields(en.logged, event);
  return Value(std::move(event));
}

namespace {

/// What the audio store knows of a file's class; class 0 (not streamed) without a store.
stream_cap::ClassProbe class_probe(Engine& e) {
  return [&e](const std::array<std::uint8_t, 32>& h) -> stream_cap::Probe {
    const auto* store = e.owner ? e.owner->store() : nullptr;
    if (!store) return {};
    const auto cls = store->class_of(h);
    if (!cls) return {0, 255, 0.0};
    if (*cls != qor_audio::store::SampleClass::Streamed) return {};
    const auto head = store->known_header(h);
    if (!head) return {0, 1, 0.0};
    return {static_cast<std::uint16_t>(std::min<std::uint64_t>(head->fmt.channels, 65535)), 1, static_cast<double>(head->fmt.sample_rate)};
  };
}

}  // namespace

bool touches_arrangements(const qor_model::journal::Document& doc, const Logged& op) {
  auto t = doc.touches(op);
  return t && (!t->removed.empty() || !t->added.empty());
}

qor_model::arrangement::HeldMap holders_of(const Proj& p) {
  qor_model::arrangement::HeldMap held;
  for (const auto& [id, a] : p.arrangements) held.insert_or_assign(id, qor_model::arrangement::Holder{arr_name(a), a.origin_seq.value_or(0)});
  return held;
}

std::expected<Submitted, RpcError> submit_with(Engine& e, Cx& cx, const Logged& given, std::string_view actor,
                                               std::optional<std::uint64_t> base, std::optional<std::string> group,
                                               const qor_model::arrangement::JournalMap* journals) {
  // A derived write's commands are the engine's own; a volume lane names
  // whose it is by its marker, which the same batch keeps up.
  std::optional<Logged> keyed;
  if (const auto* c = given.command()) {
    if (e.derived) actor = qor_model::journal::kDerived;
    if (e.proj) {
      auto k = derived::lane_key(*e.proj->document.project, *c, actor == qor_model::journal::kDerived);
      if (!k) return std::unexpected(k.error());
      if (*k) keyed.emplace(std::move(**k));
    }
  }
  const Logged& op = keyed ? *keyed : given;
  if (e.busy) return std::unexpected(engine_busy("A project operation is in flight; retry"));
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  if (auto why = p.read_only()) return std::unexpected(read_only(*why));
  if (base && *base != p.document.seq) return std::unexpected(seq_conflict(*base, p.document.seq));
  // While an arrangement job waits, no history step may run (its entry would
  // be stepped over), nor any command while that job is a step itself.
  if (!journals && p.pending_arr && (p.pending_arr->is_step || !std::holds_alternative<qor_model::command::Command>(op.op)))
    return std::unexpected(held_busy());
  // Arrangement inserts and removals need their journals from the writer:
  // they start as arrangement requests and come here with them.
  if (!journals && touches_arrangements(p.document, op)) return std::unexpected(RpcError::internal());
  const qor_model::arrangement::ArrangementRefs refs;
  const auto held = holders_of(p);
  const qor_model::journal::ApplyArgs args{p.known_blobs, refs, held, journals ? *journals : qor_model::arrangement::kNoJournals};
  // Edits of a deck clone's mix, and deck loads, are the deck's: they stay
  // off the undo stack, and a deck load records the user's value in the
  // restore records of the scene's clones.
  std::string chosen(actor);
  std::optional<Logged> recorded;
  if (const auto* cmd = op.command(); cmd && actor != "core:derived") {
    const auto& project = *p.document.project;
    if (clones::targets_clone_mix(project, *cmd)) chosen = clones::kDeckActor;
    if (e.deck_load) {
      chosen = clones::kDeckActor;
      if (auto patches = clones::deck_record(project, *cmd); !patches.empty()) {
        qor_model::command::Batch batch;
        batch.intents.push_back(*cmd);
        for (auto& m : patches) batch.intents.push_back(std::move(m));
        recorded.emplace(qor_model::command::Command(std::move(batch)));
      }
    }
  }
  const Logged& submitted = recorded ? *recorded : op;
  std::optional<std::string_view> g;
  if (group && chosen != "core:derived" && chosen != clones::kDeckActor) g = *group;
  auto prepared = p.document.prepare_grouped(submitted, chosen, now_ms(), g, args);
  if (!prepared) return std::unexpected(model_rpc(prepared.error()));
  if (auto refused = check_in_use(e, prepared->effects)) return std::unexpected(std::move(*refused));
  // An edit of what a pending import will change waits for that import,
  // unless this request already committed one while the hold existed.
  if (e.probe && !e.probe_passed && e.probe->hits(prepared->entry->scope)) {
    e.park_marked = true;
    return std::unexpected(RpcError::typed("CORE_PARKED", "parked"));
  }
  // The disk can feed only so many streamed clips of one scene at once. No
  // request is parked here: an undecided verdict answers busy, retryable.
  if (prepared->next != prepared->base)
    if (auto refused = stream_cap::precheck(*prepared->base, *prepared->next, class_probe(e), false, false))
      return std::unexpected(std::move(*refused));
  // The batch id travels on the journal line, so a retry after a reopen
  // still finds the edit it names.
  if (auto ask = std::exchange(e.batch_ask, std::nullopt)) {
    if (prepared->entry.use_count() != 1) return std::unexpected(model_rpc(qor_model::error::ModelError::internal("a prepared entry is shared")));
    prepared->entry->batch = qor_model::journal::BatchKey{ask->batch_id, ask->digest};
  }
  if (p.path) {
    if (auto s = send(e, writer::msg::Append{prepared->entry}); !s) return std::unexpected(s.error());
    ++e.lines_sent;
  }
  const auto before = p.document.project;
  auto effects = prepared->effects.arrangements;
  auto entry = p.document.commit(std::move(*prepared));
  if (!entry) return std::unexpected(model_rpc(entry.error()));
  if (e.probe) e.probe_passed = true;
  const auto now = e.now();
  if (!p.unsaved_since) p.unsaved_since = now;
  p.last_edit = now;
  cx.publish("intentApplied", applied_event(p, **entry));
  document_changed(e, cx, *before);
  scene_loops::reconcile(e, cx, true);
  return Submitted{*entry, std::move(effects)};
}

namespace {

bool unchanged(const RpcError& err) {
  if (!err.data) return false;
  const Value* code = err.data->find("errorCode");
  return code && code->get_string() == std::optional<std::string_view>("UNCHANGED");
}

Result unchanged_answer(const Engine& e) {
  return with_epoch(e, Value(Object{{"changed", Value(false)}, {"headSeq", Value(e.proj ? e.proj->document.seq : 0)}}));
}

bool is_hex16(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

/// The base epoch's form, and with a project open that it is this open's.
std::expected<void, RpcError> check_base_epoch(const Engine& e, const Value& params) {
  const Value* v = params.find("baseEpoch");
  if (v == nullptr || v->is_null()) return {};
  auto s = v->get_string();
  if (!s || !is_hex16(*s)) return std::unexpected(RpcError::invalid_params("baseEpoch must be an openEpoch (16 hex digits)"));
  if (e.proj && *s != e.proj->epoch)
    return std::unexpected(RpcError::typed(
        "SEQ_CONFLICT", fmt::format("baseEpoch {} is not this open's {}: the base was read in another open", *s, e.proj->epoch),
        Value(Object{{"openEpoch", Value(e.proj->epoch)}, {"reason", Value("reopened")}, {"seq", Value(e.proj->document.seq)}})));
  return {};
}

}  // namespace

Result intent_submit(Engine& e, Cx& cx, Call& c) {
  if (stored::is_set_data(c.params)) return stored::entity_set_data(e, cx, c);
  const Value* command = c.params.find("command");
  auto name = command ? command->get_string() : std::nullopt;
  if (!name) return std::unexpected(RpcError::invalid_params("command (a string) is required"));
  if (*name == "intent.undo" || *name == "intent.redo")
    return std::unexpected(RpcError::invalid_params(fmt::format("{} is its own method", *name)));
  const Value* given = c.params.find("params");
  const Value params = given ? *given : Value::object();
  if (auto found = qor_model::types::find_core_reserved(params))
    return std::unexpected(derived::refuse("reservedMetaKey", std::pair{std::string_view("key"), std::string(found->word)}));
  auto base = base_seq(c.params);
  if (!base) return std::unexpected(base.error());
  auto group = group_param(c.params);
  if (!group) return std::unexpected(group.error());
  if (!e.proj) return std::unexpected(no_project());
  if (*name == "arrangement.insert" || *name == "arrangement.remove") {
    if (*base && **base != e.proj->document.seq) return std::unexpected(seq_conflict(**base, e.proj->document.seq));
    return *name == "arrangement.insert" ? arrangement_insert_wire(e, cx, c, params) : arrangement_remove_wire(e, cx, c, params);
  }
  ids::EntropyIds ids;
  auto cmd = qor_model::create::create(*name, params, ids);
  if (!cmd) return std::unexpected(model_rpc(cmd.error()));
  // Every track an edit inserts names who made it, unless it already does.
  auto stamped = actor::stamp_owner(std::move(*cmd), e.actor);
  if (!stamped) return std::unexpected(model_rpc(stamped.error()));
  if (auto refused = stored::check_native_data(e, *stamped)) return std::unexpected(std::move(*refused));
  if (touches_arrangements(e.proj->document, Logged(*stamped))) {
    if (*base && **base != e.proj->document.seq) return std::unexpected(seq_conflict(**base, e.proj->document.seq));
    return arr_begin(e, cx, c, Logged(std::move(*stamped)), std::nullopt);
  }
  auto done = submit_with(e, cx, Logged(std::move(*stamped)), e.actor, *base, *group, nullptr);
  if (!done) {
    if (unchanged(done.error())) return unchanged_answer(e);
    return std::unexpected(done.error());
  }
  // The ids the committed command created ({} for a batch and the rest).
  const auto* ran = done->entry->logged.command();
  return with_epoch(e, Value(Object{{"result", ran ? result_of(*ran) : Value::object()},
                                    {"scope", scope_json(*done->entry)},
                                    {"seq", Value(done->entry->seq)}}));
}

Result intent_step(Engine& e, Cx& cx, Call& c) {
  const bool undo = c.method == "intent.undo";
  auto base = base_seq(c.params);
  if (!base) return std::unexpected(base.error());
  if (auto ok = check_base_epoch(e, c.params); !ok) return std::unexpected(ok.error());
  const Logged step = undo ? Logged(Logged::Undo{0}) : Logged(Logged::Redo{0});
  if (e.proj && touches_arrangements(e.proj->document, step)) {
    if (*base && **base != e.proj->document.seq) return std::unexpected(seq_conflict(**base, e.proj->document.seq));
    return arr_begin(e, cx, c, step, std::nullopt);
  }
  auto done = submit_with(e, cx, step, e.actor, *base, e.group, nullptr);
  if (!done) return std::unexpected(done.error());
  Object o{{"scope", scope_json(*done->entry)}, {"seq", Value(done->entry->seq)}};
  step_fields(done->entry->logged, o);
  return with_epoch(e, Value(std::move(o)));
}

std::expected<qor_model::journal::EntryPtr, RpcError> submit_command(Engine& e, Cx& cx, qor_model::command::Command c,
                                                                 std::string_view actor) {
  auto done = submit_with(e, cx, Logged(std::move(c)), actor, std::nullopt, e.group, nullptr);
  if (!done) return std::unexpected(done.error());
  return done->entry;
}

}  // namespace qor_engine_core::control
