// Plugin state writes: the text is decoded on the worker, then the container
// is stored as the blob "plugin-state/{sha256}.bin" and the slot pointed at it
// with "plugin.setStateRef", in one journaled step with any host values.
// Control thread only.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_ffi/console.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::ext_plugins {

namespace {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;
namespace types = qor_model::types;

// These limits apply to the estimate made in enqueue, not to the decoded length. The estimate
// counts whole groups of three bytes, so 67108864 bytes (64 MiB) can show as 67108866, which still
// has to pass; hence the 3 above the round figure.
constexpr std::uint64_t kMaxRawDecoded = 67108867;
constexpr std::uint64_t kMaxTreeDecoded = 100663296;

// Finds the track or bus whose chain holds the slot, tracks first and then the buses of each
// scene. Returns none without a project or when no chain holds it. The slot is compared by id, so
// this is a full walk over the chains.
std::optional<qor_model::uuid::Uuid> owner_of(const Session& s, const qor_model::uuid::Uuid& slot) {
  if (!s.proj) return std::nullopt;
  const auto& p = *s.proj->document.project;
  const auto holds = [&](const types::Chain& chain) {
    return std::any_of(chain.begin(), chain.end(), [&](const types::SlotPtr& sl) { return sl->id == slot; });
  };
  for (const auto& t : p.tracks())
    if (holds(t->chain)) return t->id;
  // The loop's s is a scene and hides the Session parameter of the same name.
  for (const auto& [deck, s] : p.scenes())
    for (const auto& b : s->buses)
      if (holds(b->chain)) return b->id;
  return std::nullopt;
}

/// "slot.setParams" of the host values that change, or none.
std::optional<Value> host_command(const RawSet& w, const types::Slot& slot, const types::External& x) {
  // Compares against the values the slot has now. With dry 1.0 and wet 0.5 stored, a request for
  // dry 1.0 and wet 0.7 yields a command with wet alone.
  if (!w.host) return std::nullopt;
  Object changed;
  if (w.host->dry && *w.host->dry != x.dry) changed.insert_or_assign("dry", Value(static_cast<double>(*w.host->dry)));
  if (w.host->wet && *w.host->wet != x.wet) changed.insert_or_assign("wet", Value(static_cast<double>(*w.host->wet)));
  // None tells the callers that there is nothing to run, so no batch is sent for values that
  // already hold.
  if (changed.empty()) return std::nullopt;
  return qor_model::create::member("slot.setParams", Value(Object{{"params", Value(std::move(changed))},
                                                                  {"slotId", Value(slot.id.str())}}));
}

/// Runs the batch of `members`: success, a refusal the document model made
/// (false, with the line when `line` is set), or the error.
control::Result run_batch(Session& s, Cx& cx, RawSet& w, Array members, bool line) {
  auto r = facade::run(s, cx, w.rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}}));
  if (r) return facade::success(true);
  // Only a refusal by the model turns into the value false. Any other error goes back to the
  // caller as an error.
  if (slots::model_refusal(r.error())) {
    if (line) qor_ffi::console::err("qor-core: plugin.setRawState: the host is refused: {}", r.error().message);
    return facade::success(false);
  }
  return std::unexpected(r.error());
}

/// Stores the container and points the slot at it.
control::Result store(Session& s, PluginDesk& d, Cx& cx, RawSet& w, const types::Slot& slot,
                      std::optional<Value> host) {
  // Needs a decoded result and an External slot; apply checks both before it calls this.
  const Decoded& dec = *w.result;
  const std::string name = fmt::format("plugin-state/{}.bin", dec.sha);
  const auto& x = std::get<types::External>(slot.kind);
  // The name is derived from the hash, so an equal name means the slot already has this content.
  // No blob is stored then, and only changed host values are run.
  if (x.state_ref && x.state_ref->str() == name) {
    if (!host) return facade::success(true);
    return run_batch(s, cx, w, Array{std::move(*host)}, false);
  }
  if (!s.proj) return std::unexpected(control::no_project());
  control::Proj& p = *s.proj;
  if (auto why = p.read_only()) return std::unexpected(control::read_only(*why));
  if (!p.path)
    return std::unexpected(control::read_only("an in-memory document has no package to hold a plugin state"));
  // Remembered so that the undo below removes the name only if this call added it. A name that was
  // known before may be in use by another slot.
  const bool known = p.known_blobs.contains(name);
  if (!known) p.known_blobs.insert(name);
  d.host_hooks.put(dec.sha);
  if (const auto ref = types::BlobRef::parse(name, "plugin-state")) seed_live(d, *ref, dec.live);
  // The bytes travel on the request. An emptied state_blobs after the run is the sign that they
  // were taken, so it has to be read before the clear.
  w.rq.state_blobs = {{name, dec.bytes}};
  Array members{qor_model::create::member("plugin.setStateRef",
                                          Value(Object{{"slotId", Value(slot.id.str())}, {"stateRef", Value(name)}}))};
  if (host) members.push_back(std::move(*host));
  auto r = facade::run(s, cx, w.rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}}));
  const bool taken = w.rq.state_blobs.empty();
  w.rq.state_blobs.clear();
  // Takes the name back when the batch failed or left the bytes behind. The project is reached
  // through s.proj again, because p is a reference from before the run.
  if ((!taken || !r) && !known && s.proj) {
    s.proj->known_blobs.erase(name);
  }
  if (r) return facade::success(true);
  if (slots::model_refusal(r.error())) return facade::success(false);
  return std::unexpected(r.error());
}

// Applies one decoded write to the document as it stands now. The slot and its host values are
// looked up afresh, since both may have changed while the text was being decoded.
control::Result apply(Session& s, PluginDesk& d, Cx& cx, RawSet& w) {
  const std::string epoch = s.proj ? s.proj->epoch : std::string();
  // The epoch ties the write to the project it was queued under. The second test is needed too: a
  // write queued with no project open would match the epoch of having none now.
  if (epoch != w.epoch || !s.proj) return facade::success(false);
  const auto slot = s.proj->document.project->slot(w.slot);
  const auto* x = slot ? std::get_if<types::External>(&slot->kind) : nullptr;
  if (x == nullptr) return facade::success(false);
  auto host = host_command(w, *slot, *x);
  if (!w.has_state) {
    if (!host) return facade::success(true);
    return run_batch(s, cx, w, Array{std::move(*host)}, true);
  }
  // A write whose text gave no result changes nothing, not even its host values.
  if (!w.result) return facade::success(false);
  return store(s, d, cx, w, *slot, std::move(host));
}

}  // namespace

// Queues the text for the worker and parks the rest of the call in raw_sets; raw_ready answers it
// later. On an early return the reply is still in the call, so the returned value is the answer.
control::Result enqueue(Session& s, PluginDesk& d, Cx& cx, Call& c, const qor_model::uuid::Uuid& slot, std::string text,
                        TextKind kind, SlotFormat format, std::optional<RawSet::Host> host) {
  // Four characters count as three bytes and a partial group is dropped, so 10 characters give 6.
  // This refuses an oversized text before it takes up the worker.
  const std::uint64_t estimate = text.size() / 4 * 3;
  if (estimate > (kind == TextKind::ValueTree ? kMaxTreeDecoded : kMaxRawDecoded)) return facade::success(false);
  auto& p = d.slot_reads.pending;
  if (p.raw_sets.size() >= kMaxWaiting) return std::unexpected(busy());
  const std::uint64_t seq = next_seq(d);
  RawWorker* w = raw_worker(s, d);
  if (w == nullptr) return std::unexpected(busy());
  Job job = DecodeJob{std::move(text), seq, kind, format};
  switch (w->offer(job)) {
    case Channel<Job>::Offer::Sent: break;
    case Channel<Job>::Offer::Full: return std::unexpected(busy());
    // This call is not in raw_sets yet, so worker_lost answers the others and this one gets its
    // busy error from the return.
    case Channel<Job>::Offer::Closed: worker_lost(d, cx); return std::unexpected(busy());
  }
  RawSet set;
  set.owner = owner_of(s, slot);
  set.slot = slot;
  set.host = host;
  set.has_state = kind != TextKind::None;
  set.epoch = s.proj ? s.proj->epoch : std::string();
  set.seq = seq;
  if (c.reply) {
    set.reply = std::make_unique<qor_wire::service::Reply>(std::move(*c.reply));
    c.reply.reset();
  }
  set.queued = s.now();
  set.rq = c.rq.carried();
  p.raw_sets.push_back(std::move(set));
  return Value();
}

// Applies the decoded writes in list order and answers each right after its own step. While the
// session is busy they stay in the list for a later call.
void raw_ready(Session& s, PluginDesk& d, Cx& cx) {
  auto& p = d.slot_reads.pending;
  if (p.decoded.empty() || s.busy) return;
  // The list is moved out first, so that the loop does not depend on p.decoded staying unchanged
  // during apply.
  auto writes = std::exchange(p.decoded, {});
  for (auto& w : writes) {
    auto r = apply(s, d, cx, w);
    if (w.reply) cx.answer(std::move(*w.reply), std::move(r));
  }
}

// Starts the worker at first use. After a failed spawn the pointer stays empty, so the next call
// tries again. The desk keeps ownership, and the returned pointer is good until worker_lost resets
// it.
RawWorker* raw_worker(Session& s, PluginDesk& d) {
  auto& p = d.slot_reads.pending;
  if (!p.worker) {
    auto w = RawWorker::spawn(s.waker);
    if (!w) {
      qor_ffi::console::err("qor-core: no qor-raw-state thread: {}", w.error());
      return nullptr;
    }
    p.worker = std::move(*w);
  }
  return p.worker.get();
}

// Drops the worker, so the next raw_worker call starts a new one, and answers what waited on it.
// Writes already in p.decoded are left alone and can still be applied.
void worker_lost(PluginDesk& d, Cx& cx) {
  qor_ffi::console::err(
      "qor-core: the qor-raw-state worker is gone; its waiting plugin.setRawState calls are answered ENGINE_BUSY");
  auto& p = d.slot_reads.pending;
  p.worker.reset();
  for (auto& w : std::exchange(p.raw_sets, {}))
    if (w.reply) cx.answer(std::move(*w.reply), std::unexpected(busy()));
  auto& reads = p.reads;
  for (std::size_t i = 0; i < reads.size();) {
    if (!std::holds_alternative<StateRead::Export>(reads[i].what)) {
      ++i;
      continue;
    }
    if (reads[i].reply) cx.answer(std::move(*reads[i].reply), std::unexpected(busy()));
    // The last read fills the gap and i stays put, so the moved one is looked at next. Export,
    // other, Export becomes Export, other and then just other. The order of the reads is not kept.
    reads[i] = std::move(reads.back());
    reads.pop_back();
  }
}

}  // namespace qor_engine_core::ext_plugins
