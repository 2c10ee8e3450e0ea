// The one road of an edit: prepare against the document, hand the entry to
// the writer, then commit it, so the journal order is the commit order; and
// the run of one command built from a method's params.
#include "qor_engine_core/session/edit.hpp"

#include <algorithm>

#include "qor_engine_core/base/actor.hpp"
#include "qor_engine_core/base/clones.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/base/stream_cap.hpp"
#include "qor_engine_core/session/derived.hpp"
#include "qor_engine_core/session/ids.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Array;
using qor_json::Object;
using qor_model::journal::Logged;

}  // namespace

Value scope_json(const qor_model::journal::Entry& entry) {
  qor_json::Array a;
  for (const auto& s : entry.scope) a.emplace_back(s);
  return Value(std::move(a));
}

Value applied_event(const Proj& p, const qor_model::journal::Entry& en) {
  Object event{{"actor", Value(en.actor)},    {"command", Value(en.logged.command_name())},
               {"openEpoch", Value(p.epoch)}, {"scope", scope_json(en)},
               {"seq", Value(en.seq)},        {"stackSeq", Value(p.document.history.stack_seq())}};
  step_fields(en.logged, event);
  return Value(std::move(event));
}

void step_fields(const qor_model::journal::Logged& logged, Object& o) {
  using L = qor_model::journal::Logged;
  if (logged.is_command()) return;
  const auto targets = logged.targets();
  const char* key = logged.is_undo() ? "undoes" : "redoes";
  const bool step = std::holds_alternative<L::UndoStep>(logged.op) || std::holds_alternative<L::RedoStep>(logged.op);
  if (!step) {
    o.insert_or_assign(key, Value(targets.empty() ? std::uint64_t{0} : targets.front()));
    return;
  }
  // A step names the newest entry it covers, whatever order it holds them in.
  const std::uint64_t top = targets.empty() ? 0 : *std::max_element(targets.begin(), targets.end());
  o.insert_or_assign(key, Value(top));
  Array steps;
  for (auto s : targets) steps.emplace_back(s);
  o.insert_or_assign("steps", Value(std::move(steps)));
}

bool touches_arrangements(const qor_model::journal::Document& doc, const Logged& op) {
  auto t = doc.touches(op);
  return t && (!t->removed.empty() || !t->added.empty());
}

qor_model::arrangement::HeldMap holders_of(const Proj& p) {
  qor_model::arrangement::HeldMap held;
  for (const auto& [id, a] : p.arrangements)
    held.insert_or_assign(id, qor_model::arrangement::Holder{arr_name(a), a.origin_seq.value_or(0)});
  return held;
}

std::expected<Submitted, RpcError> submit_with(Session& e, Cx& cx, request::Context& rq, const Logged& given,
                                               std::string_view actor, std::optional<std::uint64_t> base,
                                               std::optional<std::string> group,
                                               const qor_model::arrangement::JournalMap* journals) {
  // A derived write's commands are the engine's own; a volume lane names
  // whose it is by its marker, which the same batch keeps up.
  std::optional<Logged> keyed;
  if (const auto* c = given.command()) {
    if (rq.derived) actor = qor_model::journal::kDerived;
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
  if (const auto job = e.edit.arr_job_waiting();
      !journals && job && (job->is_step || !std::holds_alternative<qor_model::command::Command>(op.op)))
    return std::unexpected(held_busy());
  // Arrangement inserts and removals need their journals from the writer:
  // they start as arrangement requests and come here with them.
  if (!journals && touches_arrangements(p.document, op)) return std::unexpected(RpcError::internal());
  const qor_model::arrangement::ArrangementRefs refs;
  const auto held = holders_of(p);
  const qor_model::journal::ApplyArgs args{p.known_blobs, refs, held,
                                           journals ? *journals : qor_model::arrangement::kNoJournals};
  // Edits of a deck clone's mix, and deck loads, are the deck's: they stay
  // off the undo stack, and a deck load records the user's value in the
  // restore records of the scene's clones.
  std::string chosen(actor);
  std::optional<Logged> recorded;
  if (const auto* cmd = op.command(); cmd && actor != "core:derived") {
    const auto& project = *p.document.project;
    if (clones::targets_clone_mix(project, *cmd)) chosen = clones::kDeckActor;
    if (rq.deck_load) {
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
  if (auto refused = e.edit.in_use ? e.edit.in_use(prepared->effects) : std::nullopt)
    return std::unexpected(std::move(*refused));
  if (const auto* cmd = submitted.command(); cmd && e.edit.chain_rule && prepared->base && prepared->next)
    if (auto refused = e.edit.chain_rule(*prepared->base, *prepared->next, *cmd))
      return std::unexpected(std::move(*refused));
  // An edit of what a pending import will change waits for that import,
  // unless this request already committed one while the hold existed.
  if (rq.hold && !rq.hold_passed && rq.hold->hits(prepared->entry->scope)) {
    rq.parked = true;
    return std::unexpected(RpcError::typed("CORE_PARKED", "parked"));
  }
  // The disk can feed only so many streamed clips of one scene at once. No
  // request is parked here: an undecided verdict answers busy, retryable.
  if (prepared->next != prepared->base)
    if (auto refused = stream_cap::precheck(*prepared->base, *prepared->next, e.edit.class_probe, false, false))
      return std::unexpected(std::move(*refused));
  // The batch id travels on the journal line, so a retry after a reopen
  // still finds the edit it names.
  if (auto ask = std::exchange(rq.batch, std::nullopt)) {
    if (prepared->entry.use_count() != 1)
      return std::unexpected(model_rpc(qor_model::error::ModelError::internal("a prepared entry is shared")));
    prepared->entry->batch = qor_model::journal::BatchKey{ask->batch_id, ask->digest};
  }
  if (p.path) {
    // A state blob the edit names goes in the same message as its line, so
    // the journal never names a blob the package does not get.
    std::vector<writer::StateBlob> blobs;
    for (auto& [path, bytes] : std::exchange(rq.state_blobs, {}))
      blobs.push_back(writer::StateBlob{std::move(bytes), std::move(path)});
    auto s = blobs.empty() ? send(e, writer::msg::Append{prepared->entry})
                           : send(e, writer::msg::PutStateBlobs{std::move(blobs), prepared->entry, false});
    if (!s) return std::unexpected(s.error());
    ++e.lines_sent;
  }
  const auto before = p.document.project;
  auto effects = prepared->effects.arrangements;
  auto skipped = prepared->effects.skipped_folds;
  auto entry = p.document.commit(std::move(*prepared));
  if (!entry) return std::unexpected(model_rpc(entry.error()));
  if (rq.hold) rq.hold_passed = true;
  if (e.edit.committed) e.edit.committed(**entry);
  const auto now = e.now();
  if (!p.unsaved_since) p.unsaved_since = now;
  p.last_edit = now;
  cx.publish("intentApplied", applied_event(p, **entry));
  if (e.edit.changed) e.edit.changed(cx, *before);
  return Submitted{*entry, std::move(effects), std::move(skipped)};
}

std::expected<qor_model::journal::EntryPtr, RpcError> submit_command(Session& e, Cx& cx, request::Context& rq,
                                                                     qor_model::command::Command c,
                                                                     std::string_view actor) {
  auto done = submit_with(e, cx, rq, Logged(std::move(c)), actor, std::nullopt, rq.group, nullptr);
  if (!done) return std::unexpected(done.error());
  return done->entry;
}

Value result_of(const qor_model::command::Command& c) {
  namespace cmd = qor_model::command;
  if (const auto* t = c.as<cmd::TrackInsert>()) {
    Object o{{"trackId", Value(t->track->id.str())}};
    if (t->track->clip) o.insert_or_assign("clipId", Value(t->track->clip->id.str()));
    return Value(std::move(o));
  }
  if (const auto* s = c.as<cmd::SceneInsert>()) return Value(Object{{"sceneId", Value(s->scene->id.str())}});
  if (const auto* b = c.as<cmd::BusInsert>()) return Value(Object{{"busId", Value(b->bus->id.str())}});
  if (const auto* s = c.as<cmd::SlotInsert>()) return Value(Object{{"slotId", Value(s->slot->id.str())}});
  return Value::object();
}

Value step_result(const qor_model::journal::Entry& e) {
  Array scope;
  for (const auto& s : e.scope) scope.emplace_back(s);
  Object o{{"scope", Value(std::move(scope))}, {"seq", Value(e.seq)}};
  if (e.logged.is_command()) o.insert_or_assign("result", Value::object());
  step_fields(e.logged, o);
  return Value(std::move(o));
}

}  // namespace qor_engine_core::control

namespace qor_engine_core::facade {

using qor_json::Value;
using qor_model::command::Command;
using qor_model::uuid::Uuid;
using qor_wire::service::Cx;

Or<Ran> run(control::Session& e, Cx& cx, request::Context& rq, std::string_view command, const Value& params) {
  const std::string actor = rq.actor;
  return run_as(e, cx, rq, command, params, actor);
}

Or<Ran> run_as(control::Session& e, Cx& cx, request::Context& rq, std::string_view command, const Value& params,
               std::string_view actor) {
  ids::EntropyIds ids;
  auto cmd = qor_model::create::create(command, params, ids);
  if (!cmd) return std::unexpected(control::model_rpc(cmd.error()));
  // A track a request inserts names who asked for it, whichever method it
  // came through; the engine's own inserts (a deck's clones) stay unstamped.
  if (!actor.starts_with("core:")) {
    auto stamped = actor::stamp_owner(std::move(*cmd), actor);
    if (!stamped) return std::unexpected(control::model_rpc(stamped.error()));
    cmd = std::move(*stamped);
  }
  auto entry = control::submit_command(e, cx, rq, std::move(*cmd), actor);
  if (!entry) return std::unexpected(entry.error());
  return ran_of(e, **entry);
}

Ran ran_of(const control::Session& e, const qor_model::journal::Entry& entry) {
  Ran out;
  if (const Command* c = entry.logged.command()) {
    if (const auto* b = c->as<qor_model::command::Batch>()) return b->intents;
    out.push_back(*c);
    return out;
  }
  if (!e.proj) return out;
  const auto& history = e.proj->document.history;
  // An undo ran the inverses of its entries, newest first; a redo their commands, oldest first.
  for (const std::uint64_t seq : entry.logged.targets()) {
    const auto target = history.entry(seq);
    if (!target) continue;
    if (entry.logged.is_undo()) {
      out.insert(out.end(), target->inverse.begin(), target->inverse.end());
    } else if (const Command* c = target->logged.command()) {
      out.push_back(*c);
    }
  }
  return out;
}

}  // namespace qor_engine_core::facade
