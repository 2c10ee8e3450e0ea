// The bounded apply of one arrangement step on a working copy of its
// history: the step, the line it logs and the references its ops hold.
// A refusal or an over-the-cap answer leaves the caller's state untouched.

#include <fmt/format.h>

#include <algorithm>

#include "qor_contract/cost.hpp"
#include "qor_engine_core/arrangement/worker.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::arr_worker {

namespace {

using qor_contract::history::History;
using qor_contract::js::J;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

// Exactly 4096 entries still pass, because the checks after a step use a strict greater-than.
constexpr std::uint64_t kItemLimit = 4096;

// Sizes of the document's instances and variants maps, in that order. No document, or a key that
// is missing or not an object, counts as zero, so a step that first fills a map is measured from
// 0.
std::pair<std::uint64_t, std::uint64_t> counts(const History& h) {
  if (!h.doc()) return {0, 0};
  auto n = [&](std::string_view key) -> std::uint64_t {
    const J* v = h.doc()->get(key);
    return v && v->is_object() ? v->as_object().size() : 0;
  };
  return {n("instances"), n("variants")};
}

RpcError too_many(std::string_view kind, std::uint64_t count) {
  return RpcError::typed("MODEL_LIMIT_EXCEEDED",
                         fmt::format("MODEL_LIMIT_EXCEEDED: at most {} {} in an arrangement ({})", kItemLimit, kind,
                                     count),
                         Value(Object{{"count", Value(count)}, {"kind", Value(kind)}, {"limit", Value(kItemLimit)}}));
}

// Returns a pointer into v, not a copy, so the result lives no longer than the document or op it
// was read from.
const std::string* text_of(const J* v) { return v && v->is_string() ? &v->as_string() : nullptr; }

// Reads doc[collection][id][name] and gives null at the first step that is missing, which lets
// op_refs chain lookups without checks of its own.
const std::string* field(const J* doc, std::string_view collection, const std::string& id, std::string_view name) {
  if (!doc) return nullptr;
  const J* c = doc->get(collection);
  const J* item = c ? c->get(id) : nullptr;
  return item ? text_of(item->get(name)) : nullptr;
}

/// A dropped op's echo: its text as given, else its compact form.
std::string given_text(const Step::Apply& a, std::size_t i) {
  // given may be shorter than ops. Both are indexed by the op's position in the request, so i must
  // be that position and not one in the filtered list.
  return i < a.given.size() ? a.given[i] : qor_json::compact(a.ops[i]);
}
}  // namespace

// Collects the scenes and tracks that ops touch, each filed under key. Ids written in an op are
// taken directly; a variant id is followed to its scene through doc, and an instance id to its
// variant first. For example, an op with instanceId i1, where i1 has variantId v1 and v1 has
// sceneId s1, files key under scene s1. With a null doc only the ids in the ops themselves count.
qor_model::arrangement::ArrangementRefs op_refs(const std::vector<J>& ops, const J* doc, const std::string& key) {
  qor_model::arrangement::ArrangementRefs out;
  for (const auto& op : ops) {
    std::vector<const std::string*> scenes, tracks;
    // A variant carried inside the op is read with the same rules as the op itself.
    for (const J* part : {&op, op.get("newVariant"), op.get("variant")}) {
      if (!part) continue;
      scenes.push_back(text_of(part->get("sceneId")));
      tracks.push_back(text_of(part->get("trackId")));
      // The layers object is keyed by track id, so its keys are the references and its values are
      // not read.
      if (const J* layers = part->get("layers"); layers && layers->is_object())
        for (const auto& [k, v] : layers->as_object()) tracks.push_back(&k);
    }
    for (std::string_view vk : {"variantId", "sourceVariantId"})
      if (const std::string* vid = text_of(op.get(vk))) scenes.push_back(field(doc, "variants", *vid, "sceneId"));
    for (std::string_view ik : {"instanceId", "sourceInstanceId"})
      if (const std::string* iid = text_of(op.get(ik)))
        if (const std::string* vid = field(doc, "instances", *iid, "variantId"))
          scenes.push_back(field(doc, "variants", *vid, "sceneId"));
    // Null entries from failed lookups and text that does not parse as a UUID are skipped here.
    // One scene can receive the same key more than once, for instance from sceneId and from
    // variantId.
    for (const auto* s : scenes)
      if (s)
        if (auto u = qor_model::uuid::Uuid::parse(*s)) out.scenes[*u].instances.push_back(key);
    for (const auto* t : tracks)
      if (t)
        if (auto u = qor_model::uuid::Uuid::parse(*t)) out.tracks[*u].push_back(key);
  }
  sort_refs(out);
  return out;
}

// Runs one step on its own copy of the history and answers with an Outcome, a typed error or
// OverCap. The order matters: refusals that need no change come first, then the step, the item
// limits, the drop list, the size caps and last the log line built from the row just written.
Bounded run_bounded_tagged(History h, Step step, const qor_contract::ops::Env* env, std::uint64_t cap,
                           const qor_contract::history::Tag* tag) {
  const bool is_undo = std::holds_alternative<Step::Undo>(step.v);
  const bool is_redo = std::holds_alternative<Step::Redo>(step.v);
  // Taken before the step, since h is changed in place and the limit check needs both sizes.
  const auto before = counts(h);
  std::optional<qor_contract::history::StepResult> result;
  std::vector<qor_contract::types::DroppedOp> pre_dropped;
  if (auto* a = std::get_if<Step::Apply>(&step.v)) {
    if (auto refused = check_kinds(a->ops, a->contract_version)) return std::move(*refused);
    // Estimated against the document before the step, so an oversized batch is refused before the
    // history is asked to apply it.
    const auto cost = qor_contract::cost::batch_cost(h.doc() ? &*h.doc() : nullptr, a->ops, qor_contract::cost::kNoCap);
    if (cost.inverse_bytes > qor_contract::cost::kInverseLimit)
      return invalid_params("/ops", "the estimated inverse is too large",
                            Value(Object{{"estimate", Value(cost.inverse_bytes)},
                                         {"limitBytes", Value(qor_contract::cost::kInverseLimit)}}));
    // kept and index_of run in parallel: index_of[k] is the request position of kept[k].
    std::vector<J> kept;
    std::vector<std::size_t> index_of;
    for (std::size_t i = 0; i < a->ops.size(); ++i) {
      // A number out of range refuses the whole step when it comes from a local source, while a
      // Remote batch loses just that op and goes on with the rest.
      if (auto bad = out_of_range(a->ops[i], fmt::format("/ops/{}", i))) {
        if (a->source != qor_contract::history::Source::Remote)
          return invalid_params(*bad, "a number beyond ±(2^53 − 1) (ADR 0002 A2 would refuse the document)");
        pre_dropped.push_back(
            qor_contract::types::DroppedOp{i, J::from_json(a->ops[i]), qor_contract::types::DropReason::Invalid,
                                           J(fmt::format("{}: a number beyond ±(2^53 − 1)", *bad)), given_text(*a, i)});
        continue;
      }
      kept.push_back(J::from_json(a->ops[i]));
      index_of.push_back(i);
    }
    auto r = h.apply_tagged(kept, env, a->source, a->label, a->undoable, tag);
    if (!r) return history_rpc(r.error());
    // The history numbers its drops by position in kept. With ops 0 to 3 and op 1 left out,
    // index_of is {0, 2, 3}, so a drop at 1 becomes 2. This must come before the given lookup,
    // which uses request positions.
    for (auto& d : r->dropped) {
      if (d.index < index_of.size()) d.index = index_of[d.index];
      if (!d.given && d.index < a->given.size()) d.given = a->given[d.index];
    }
    result = std::move(*r);
  } else if (is_undo || is_redo) {
    auto r = is_undo ? h.undo_tagged(env, tag) : h.redo_tagged(env, tag);
    if (!r) return history_rpc(r.error());
    result = std::move(*r);
  } else if (auto* u = std::get_if<Step::UndoRemoteBatch>(&step.v)) {
    auto r = h.undo_remote_batch_tagged(u->seq, env, tag);
    if (!r) return history_rpc(r.error());
    result = std::move(*r);
  } else {
    auto& s = std::get<Step::UndoRemoteSet>(step.v);
    auto r = h.undo_remote_set_tagged(s.seqs, s.only ? &*s.only : nullptr, env, tag);
    if (!r) return history_rpc(r.error());
    // A refused set arrives as a value, not as an error, so it needs its own check before the
    // StepResult is taken out.
    if (auto* refusal = std::get_if<qor_contract::history::SetRefusal>(&*r)) return set_refusal_rpc(*refusal);
    result = std::get<qor_contract::history::StepResult>(std::move(*r));
  }
  const auto after = counts(h);
  // Only growth is refused. A document already at 5000 instances may go to 4999 or stay at 5000,
  // but not to 5001.
  if (after.first > kItemLimit && after.first > before.first) return too_many("instances", after.first);
  if (after.second > kItemLimit && after.second > before.second) return too_many("variants", after.second);
  // Joins the ops left out beforehand with the history's own drops and restores request order.
  if (result && !pre_dropped.empty()) {
    result->dropped.insert(result->dropped.end(), pre_dropped.begin(), pre_dropped.end());
    std::stable_sort(result->dropped.begin(), result->dropped.end(),
                     [](const auto& x, const auto& y) { return x.index < y.index; });
  }
  std::optional<qor_contract::history::BatchHit> hit;
  if (tag && result) hit = h.batch_hit(tag->id);
  // Reads hit at the time of the call, so the lookup repeated after the amendment below changes
  // what later calls return.
  auto hit_batch = [&]() -> qor_contract::history::BatchRef {
    if (!hit) return nullptr;
    if (const auto* l = std::get_if<qor_contract::history::BatchHit::Logged>(&hit->v)) return l->batch;
    if (const auto* p = std::get_if<qor_contract::history::BatchHit::Popped>(&hit->v)) return p->batch;
    return nullptr;
  };
  // The renumbered and merged drop list exists only out here, so it is written back to the tagged
  // batch before the log line is built from that batch.
  if (tag && result && hit_batch() && !result->dropped.empty()) {
    auto dropped = result->dropped;
    h.amend_batch(tag->id, [&](qor_contract::history::Batch& b) { b.dropped = dropped; });
    hit = h.batch_hit(tag->id);
  }
  // The history slot stays empty until the end, because h is still read for its log, ids and
  // document.
  Outcome out{std::move(result), History(), std::nullopt, {}};
  if (out.step && out.step->logged) {
    const auto* last = h.log().last();
    if (!last || !last->entry) return RpcError::internal();
    const auto& row = *last->entry;
    // The inverse and the applied ops are each held to the full cap. The reported estimate is one
    // above the cap, except at the maximum, where adding one would wrap to zero.
    auto inv = qor_contract::cost::bytes_capped(row.inverse, cap);
    if (!inv.first) return OverCap{cap == UINT64_MAX ? cap : cap + 1};
    if (!qor_contract::cost::bytes_capped(row.applied, cap).first) return OverCap{cap == UINT64_MAX ? cap : cap + 1};
    auto batch = hit_batch();
    if (batch && !batch->dropped.empty()) {
      std::vector<J> dropped;
      for (const auto& d : batch->dropped) dropped.push_back(d.op);
      // Dropped ops share the cap with the inverse: with a cap of 1000 and an inverse of 300 bytes
      // they may take 700. The min keeps the unsigned subtraction from wrapping.
      if (!qor_contract::cost::bytes_capped(dropped, cap - std::min(cap, inv.second)).first)
        return OverCap{cap == UINT64_MAX ? cap : cap + 1};
    }
    auto line = batch_line(row, batch.get(), h.reverts_of(row.seq));
    if (!line) return std::move(line.error());
    out.line = std::move(*line);
  } else if (out.step && (is_undo || is_redo)) {
    // An undo or redo that logged no row still gets a line, marked as a pop and carrying the head
    // it arrived at.
    Object pop{{"pop", Value(true)}, {"seq", Value(out.step->head)}, {"source", Value(is_undo ? "undo" : "redo")}};
    if (auto batch = hit_batch()) {
      auto b = batch_value(*batch);
      if (!b) return std::move(b.error());
      pop.insert_or_assign("batch", std::move(*b));
    }
    out.line = Value(std::move(pop));
  }
  if (out.step && !out.step->applied.empty()) {
    const std::string owner = h.ids() ? h.ids()->first : std::string();
    // Lookups go through the document as the step left it. The key joins owner and head, such as
    // "abc@12", and the owner part is empty when the history has no ids.
    out.refs = op_refs(out.step->applied, h.doc() ? &*h.doc() : nullptr, fmt::format("{}@{}", owner, out.step->head));
  }
  out.history = std::move(h);
  return out;
}

// Turns the three-way answer into a plain expected, with OverCap becoming an invalid-params error
// that carries the estimate and the limit.
std::expected<Outcome, RpcError> run_limited_tagged(History h, Step step, const qor_contract::ops::Env* env,
                                                    std::uint64_t limit, const qor_contract::history::Tag* tag) {
  // Read now because step is moved away on the next line, and the error pointer depends on it:
  // "/ops" for an apply, empty for the rest.
  const bool apply = std::holds_alternative<Step::Apply>(step.v);
  auto r = run_bounded_tagged(std::move(h), std::move(step), env, limit, tag);
  if (auto* o = std::get_if<Outcome>(&r)) return std::move(*o);
  if (auto* e = std::get_if<RpcError>(&r)) return std::unexpected(std::move(*e));
  return std::unexpected(
      invalid_params(apply ? "/ops" : "", "the step's inverse is too large",
                     Value(Object{{"estimate", Value(std::get<OverCap>(r).estimate)}, {"limitBytes", Value(limit)}})));
}

}  // namespace qor_engine_core::arr_worker
