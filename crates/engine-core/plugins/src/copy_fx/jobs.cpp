// The copies that wait for states: which reads they need, what the host
// answers, the tick that commits or refuses them and the tracks they hold.
// Control thread only.
#include <algorithm>
#include <type_traits>

#include "copy_fx/internal.hpp"
#include "qor_package/hash.hpp"

namespace qor_engine_core::copy_fx {

namespace {

using control::RpcError;
using control::Value;
using qor_json::Array;
using qor_json::Object;
namespace sv = qor_bridge::supervisor;

/// The capture holds a newer state of the slot than the package does.
bool edited(const plugins::PluginDesk& d, const Uuid& slot) {
  return d.capture.moved_slots.contains(slot) || d.capture.stale_slots.contains(slot);
}

/// Waiting for the next plugin index (not yet acting on it).
bool awaits_snapshot(const live_chains::Entry& en) { return en.unresolved && !en.stale; }

/// An entry a state may be read from.
bool serves(const live_chains::Entry& en) {
  // A replaced chain is left out even while it is still linked, so a read goes only to an entry
  // that nothing has superseded and that waits on no index.
  return !en.replaced_by && en.link && en.phase == 2 && !en.unresolved && !en.stale;
}

// The two cases differ in what the caller may do next: after a project switch the source is gone,
// so retryable is false, while a chain being rebuilt can be read later. Both list the slots that
// blocked the copy.
RpcError refusal(const Job& job, Array ids) {
  if (job.changing)
    return RpcError::typed("PROJECT_CHANGED_WHILE_WAITING",
                           "The project was closed or replaced while an effect's latest edit was still uncaptured; "
                           "nothing was copied",
                           Value(Object{{"retryable", Value(false)}, {"sourceSlotIds", Value(std::move(ids))}}));
  return RpcError::typed("ENGINE_BUSY",
                         "An effect's latest edit is not captured yet (its chain is being rebuilt); nothing was "
                         "copied; retry",
                         Value(Object{{"retryable", Value(true)}, {"sourceSlotIds", Value(std::move(ids))}}));
}

RpcError behind_refusal(bool changing) {
  if (changing)
    return RpcError::typed("PROJECT_CHANGED_WHILE_WAITING",
                           "The project was closed or replaced while this request waited behind a copy that was "
                           "refused; nothing was applied",
                           Value(Object{{"retryable", Value(false)}}));
  return control::engine_busy(
      "This request waited behind a copy that was refused (an effect's latest edit is not captured yet); nothing was "
      "applied; retry");
}

// The reply is reset once used, so a second call for the same job does nothing. A job without a
// reply still runs through finish, and only its answer is dropped.
void answer(control::Cx& cx, Job& job, control::Result r) {
  if (job.reply) cx.answer(std::move(*job.reply), std::move(r));
  job.reply.reset();
}

/// Ends one job that left the queue.
void finish(control::Session& s, plugins::PluginDesk& d, control::Cx& cx, Job job, bool changed) {
  // This comes before any look at the items, because the plan was made against another project
  // epoch and its slots may mean nothing in the present one.
  if (changed)
    return answer(cx, job,
                  std::unexpected(
                      RpcError::typed("DOCUMENT_CHANGED",
                                      "The project changed while the effects' states were read; nothing was copied")));
  // An item blocks the copy only if its read is still pending and the capture still holds a newer
  // state. A pending item whose slot is no longer edited lets the commit go on.
  Array uncaptured;
  for (const auto& item : job.plan.items)
    if (item.pending() && edited(d, item.source_slot)) uncaptured.push_back(Value(item.source_slot.str()));
  if (uncaptured.empty()) {
    auto r = commit(s, d, cx, job.plan, job.rq);
    return answer(cx, job, std::move(r));
  }
  answer(cx, job, std::unexpected(refusal(job, std::move(uncaptured))));
  // The copy is answered first, then the requests held behind its two tracks are refused, as they
  // were queued on the assumption that the copy would be applied.
  d.copy_hooks.refuse_held(cx, {job.plan.dest, job.plan.source}, behind_refusal(job.changing));
}

}  // namespace

Decision want(const plugins::PluginDesk& d, const Uuid& slot, const std::optional<std::string>& stored) {
  // With no newer state in the capture there is nothing to read, and the default decision of None
  // is returned.
  if (!edited(d, slot)) return {};
  const bool owed = d.capture.swap_read_owed(slot);
  const auto& table = d.composition_chains;
  const live_chains::Entry* from = nullptr;
  std::uint32_t at = 0;
  bool waiting = false;
  // The first serving entry is kept as the read's target, but the loop runs through the whole
  // table, since a later entry of the same slot may still be waiting for the index.
  for (const auto& en : table.entries) {
    const auto p = en.position_of(slot);
    if (!p) continue;
    waiting = waiting || awaits_snapshot(en);
    if (from == nullptr && serves(en)) {
      from = &en;
      at = *p;
    }
  }
  if (from != nullptr) {
    // While a swap read is owed, a serving chain is not read directly. The read stays owed, unless
    // some entry of the slot awaits the index, which gives None so that the copy does not wait on
    // it.
    if (owed) return {waiting ? Want::None : Want::Owed};
    std::optional<qor_model::types::BlobRef> ref;
    if (stored) ref = qor_model::types::BlobRef::parse(*stored, "plugin-state");
    // The capture's own read of this chain position, judged against the stored reference, makes a
    // second read needless.
    if (d.capture.in_flight(from->key, at, ref)) return {Want::InFlight};
    return {Want::Now, from->key, at};
  }
  if (waiting) return {};
  // A chain being rebuilt still lists hosted instances of the slot.
  if (owed || !table.instances_of(slot).empty()) return {Want::Owed};
  return {};
}

void send_read(plugins::PluginDesk& d, Item& item, std::uint64_t key, std::uint32_t slot) {
  auto& live = d.live_host.bridge;
  if (!live || !live->running()) return;
  // A truthy result from send means failure. The item's fields are written only after a successful
  // send, so a failed one leaves the item as it was.
  if (live->send(sv::cmd::GetState{key, slot})) return;
  item.read = Waiting{};
  item.key = key;
  item.slot = slot;
  item.settled = false;
}

void on_event(control::Session&, plugins::PluginDesk& d, const sv::Event& event) {
  auto& jobs = d.fx_copies.jobs;
  if (jobs.empty()) return;
  // One event can serve several items across several jobs, so the whole queue is walked. Items
  // without a read are skipped because their key and slot were not set by a send. No slot given
  // means the whole chain.
  const auto each = [&](std::uint64_t key, std::optional<std::uint32_t> slot, auto&& act) {
    for (auto& job : jobs)
      for (auto& item : job.plan.items)
        if (!std::holds_alternative<std::monostate>(item.read) && item.key == key && (!slot || item.slot == *slot))
          act(item);
  };
  // Settling records that no answer will come for this read, without touching the bytes of an item
  // that was captured earlier.
  const auto settle = [](Item& item) { item.settled = true; };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sv::ev::ChainDown>) {
          each(x.key, std::nullopt, settle);
        } else if constexpr (std::is_same_v<T, sv::ev::StateRead>) {
          if (!x.bytes) {
            each(x.key, x.slot, settle);
            return;
          }
          each(x.key, x.slot, [&](Item& item) {
            // The first answer wins: an item that is already captured or settled ignores a later
            // read of the same chain position.
            if (!std::holds_alternative<Waiting>(item.read) || item.settled) return;
            const auto& b = *x.bytes;
            std::string sha = x.digest;
            // The digest sent with the event is used when there is one; otherwise the hash is
            // computed here from the same bytes that are kept.
            if (sha.empty())
              sha = qor_package::hash::sha256(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
            item.read = Captured{x.bytes, std::move(sha)};
          });
        } else if constexpr (std::is_same_v<T, sv::ev::StateRefused> || std::is_same_v<T, sv::ev::StateTooLarge>) {
          each(x.key, x.slot, settle);
        }
      },
      event);
}

// Owed reads are retried first and jobs are ended second, so an item whose read has just been sent
// is judged by its new state in the same turn.
void tick(control::Session& s, plugins::PluginDesk& d, control::Cx& cx) {
  auto& jobs = d.fx_copies.jobs;
  if (jobs.empty()) return;
  for (auto& job : jobs)
    for (auto& item : job.plan.items) {
      if (!item.owed) continue;
      const auto now = source_ref_now(s, item);
      // A slot that is gone and a slot without a state both come out as no stored reference here.
      const Decision want_now = want(d, item.source_slot, now ? *now : std::nullopt);
      // Owed and InFlight leave the flag set, so the question is asked again on the next tick. Now
      // and None both clear it.
      if (want_now.want == Want::Now) {
        item.owed = false;
        send_read(d, item, want_now.key, want_now.slot);
      } else if (want_now.want == Want::None) {
        item.owed = false;
      }
    }
  const auto now = s.now();
  for (std::size_t i = 0; i < jobs.size();) {
    Job& job = jobs[i];
    const bool changed = !s.proj || s.proj->epoch != job.epoch;
    const bool pending =
        std::any_of(job.plan.items.begin(), job.plan.items.end(), [](const Item& item) { return item.pending(); });
    // A busy session keeps even a fully read or overdue job in the queue, since the commit has to
    // wait. A changed project ends the job at once, busy or not.
    if (!changed && ((pending && now < job.deadline) || s.busy)) {
      ++i;
      continue;
    }
    // The job leaves the queue before finish runs the commit and the hooks. The index is not
    // advanced, because the erase moves the next job into position i.
    Job done = std::move(job);
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(i));
    finish(s, d, cx, std::move(done), changed);
  }
}

// Held are both tracks of each queued copy, plus the owners of raw and decoded sets queued less
// than kRawHold ago. No tracks gives an empty optional, not an empty set.
Hold hold(const control::Session& s, const plugins::PluginDesk& d) {
  std::set<Uuid> ids;
  for (const auto& job : d.fx_copies.jobs) {
    ids.insert(job.plan.dest);
    ids.insert(job.plan.source);
  }
  const auto now = s.now();
  const auto& pending = d.slot_reads.pending;
  for (const auto* list : {&pending.raw_sets, &pending.decoded})
    for (const auto& w : *list)
      if (w.owner && now - w.queued < kRawHold) ids.insert(*w.owner);
  if (ids.empty()) return std::nullopt;
  return ids;
}

void release(control::Session& s, plugins::PluginDesk& d, control::Cx& cx) {
  auto& c = d.fx_copies;
  Hold next = hold(s, d);
  // Only two present and equal sets count as unchanged. With {A, B} before and after, changed is
  // false; if either side is empty, or both are, it is true.
  const bool changed = !(c.held && next && *c.held == *next);
  c.held = std::move(next);
  if (!c.parked) return;
  if (!d.copy_hooks.holding()) {
    c.parked = false;
    return;
  }
  const bool idle = !s.busy && d.capture.held_requests.empty();
  // Parked requests run only when the session is idle and the capture holds no requests, and only
  // if the held tracks differ, so an equal hold does not retry them on each call.
  if (idle && changed) d.copy_hooks.unpark(cx);
  // The holding state is asked for a second time because unpark may have emptied it just above.
  if ((!c.held && !s.busy) || !d.copy_hooks.holding()) c.parked = false;
}

void project_changing(control::Session& s, plugins::PluginDesk& d, control::Cx& cx) {
  auto& jobs = d.fx_copies.jobs;
  if (jobs.empty()) return;
  // Nothing of the old project waits on: a copy whose states are all read
  // commits before the switch reaches the writer, the others are refused.
  for (auto& job : std::exchange(jobs, {})) {
    job.deadline = s.now();
    job.changing = true;
    const bool changed = !s.proj || s.proj->epoch != job.epoch;
    finish(s, d, cx, std::move(job), changed);
  }
  // The queue is empty now, so what remains held comes from pending slot reads alone.
  d.fx_copies.held = hold(s, d);
}

}  // namespace qor_engine_core::copy_fx
