// Chain swaps and watches: the old instances of a replaced chain are read
// once more before the new chain loads; what they still owe afterwards is
// watched. Also the settling of move marks and the currency test of a read.
#include <fmt/format.h>
#include <algorithm>

#include "plugin_capture/apply.hpp"
#include "plugin_capture/internal.hpp"
#include "qor_engine_core/plugins/bridge_router/live.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::plugin_capture {

// Carries a chain swap from the read of the old instances to the last watch on them. start_swap
// sends one burst and returns the keys of the new chains that must wait. The burst's answer or the
// deadline lets watches_and_swap end the swap, turn what was owed into watches and release the
// held chains. An overdue watch ends in forget_watched, and prune_winners then drops the winners
// that no swap or watch names. cheap_ok and settle_marks hold an arriving read against the same
// maps.
std::set<Key> start_swap(control::Session& s, plugins::PluginDesk& d, const std::vector<Carry>& carries) {
  if (!child_started(d)) return {};
  auto& c = d.capture;
  std::vector<std::pair<Instance, Uuid>> reads;
  std::set<Key> held;
  for (const auto& k : carries) {
    held.insert(k.new_key);
    const Instance at{k.old_key, k.slot};
    // The running swap already asked for this instance; its new chain is held all the same,
    // through the insert above.
    if (c.swap && c.swap->owed.contains(at)) continue;
    if (std::none_of(reads.begin(), reads.end(), [&](const auto& r) { return r.first == at; }))
      reads.emplace_back(at, k.slot_id);
  }
  if (reads.empty()) {
    // With nothing new to read, the chains join the running swap and wait for its burst; without a
    // swap there is nothing to wait for.
    if (!c.swap) return {};
    c.swap->held_chains.insert(held.begin(), held.end());
    return held;
  }
  const std::uint64_t seq = ++c.burst_counter;
  // Marks not sent yet travel with this burst. They are taken out here and put back if the send is
  // refused, so none is lost.
  auto marks = std::exchange(c.unsent_marks, {});
  std::vector<Instance> asked = marks;
  for (const auto& r : reads) asked.push_back(r.first);
  if (!send_burst(d, seq, std::move(asked))) {
    c.unsent_marks = std::move(marks);
    qor_ffi::console::err(
        "qor-core: a swap's state read could not be sent (the plugin host is busy): the new chain loads the stored "
        "state");
    return {};
  }
  const auto now = s.now();
  // The save point waits for this burst, which carries its marks too.
  if (c.burst_due) c.burst_seq = seq;
  // The id stays that of the first burst, because swapped_slots pairs slots with it; seq follows
  // the latest burst.
  if (!c.swap) {
    Swap fresh;
    fresh.due = now + kBurstTimeout + kBurstMargin;
    fresh.id = seq;
    fresh.seq = seq;
    c.swap = std::move(fresh);
  }
  auto& swap = *c.swap;
  swap.seq = seq;
  // A burst event counts only when its token equals seq, so after a second start_swap the first
  // burst's answer no longer ends the swap.
  swap.answered = false;
  swap.due = std::max(swap.due, now + kBurstTimeout + kBurstMargin);
  for (const auto& [at, slot] : reads) swap.owed[at] = slot;
  swap.held_chains.insert(held.begin(), held.end());
  return held;
}

void watches_and_swap(control::Session& s, plugins::PluginDesk& d) {
  auto& c = d.capture;
  const auto now = s.now();
  std::vector<std::pair<Instance, Uuid>> overdue;
  std::set<Instance> lost;
  // Overdue watches are gathered first because forget_watched erases from this map. The loss is
  // judged here too, while the move marks it depends on still exist.
  for (const auto& [at, w] : c.watches)
    if (w.owed && w.due && *w.due <= now) {
      overdue.emplace_back(at, w.slot);
      if (unread_beyond_sets(c, at)) lost.insert(at);
    }
  for (const auto& [at, slot] : overdue) {
    forget_watched(d, at.first, at.second);
    if (lost.contains(at)) state_lost(d, slot, "the replaced instance never answered its state read");
  }
  if (!c.swap || (!c.swap->answered && now < c.swap->due)) return;
  Swap swap = std::move(*c.swap);
  c.swap.reset();
  // If the swap owed A and B and answered_gen holds only A, A's watch owes nothing and B's still
  // does. No deadline is set yet; unloaded sets it when the old chain goes.
  for (const auto& [at, slot] : swap.owed)
    c.watches.insert_or_assign(at, Watch{std::nullopt, slot, swap.id, !swap.answered_gen.contains(at)});
  for (auto* t : {&d.composition_chains, &d.arrangement_chains})
    for (auto& en : t->entries)
      if (swap.held_chains.contains(en.key)) en.swap_started = false;
  live_chains::queue_due(s, d,
                         s.proj && s.proj->path ? std::optional<std::string>(s.proj->path->string()) : std::nullopt);
}

void forget_watched(plugins::PluginDesk& d, Key key, std::uint32_t slot) {
  auto& c = d.capture;
  const Instance at{key, slot};
  const auto it = c.watches.find(at);
  if (it == c.watches.end()) return;
  // A deadline means the chain was unloaded, and unloaded kept this instance's records only for
  // the watch. Without one the chain is still up and its records stay.
  const bool unloaded = it->second.due.has_value();
  c.watches.erase(it);
  if (unloaded) {
    c.host_refs.erase(at);
    c.captured_seq.erase(at);
    c.move_marks.erase(at);
    c.host_edits.erase(at);
    c.own_edits.erase(at);
  }
  prune_winners(c);
}

void prune_winners(Capture& c) {
  if (c.winners.empty()) return;
  const auto keep = swapped_slots(c);
  std::erase_if(c.winners, [&](const auto& kv) { return !keep.contains(kv.first); });
}

// Gives 0 when an instance moved after its covering read, 1 when another instance of the slot
// still has a mark, and 2 when the slot is settled.
std::uint8_t settle_marks(plugins::PluginDesk& d, const Uuid& slot,
                          const std::vector<std::tuple<Instance, bool, std::uint64_t>>& entries) {
  auto& c = d.capture;
  bool newer = false;
  std::vector<Instance> listed;
  for (const auto& [at, covering, gen] : entries) {
    listed.push_back(at);
    const auto m = c.move_marks.find(at);
    // With a mark of 7, a covering read of generation 5 leaves the mark in place; one of
    // generation 7 clears it. An entry that is not covering clears its mark whatever the
    // generation.
    if (covering && m != c.move_marks.end() && m->second > gen) {
      newer = true;
      continue;
    }
    if (m != c.move_marks.end()) c.move_marks.erase(m);
    c.host_edits.erase(at);
    c.own_edits.erase(at);
  }
  if (newer) return 0;
  return others_moved(d, slot, listed) ? 1 : 2;
}

bool others_moved(const plugins::PluginDesk& d, const Uuid& slot, const std::vector<Instance>& instances) {
  for (const auto& [at, gen] : d.capture.move_marks) {
    if (std::find(instances.begin(), instances.end(), at) != instances.end()) continue;
    if (slot_of(d, at) == slot) return true;
  }
  return false;
}

bool cheap_ok(const plugins::PluginDesk& d, const Read& read, const Uuid& slot, std::uint64_t incarnation) {
  const auto& c = d.capture;
  const Instance at{read.key, read.slot};
  if (c.not_applied.contains(at)) return false;
  const auto* en = entry_of(d, read.key);
  const bool replaced = (c.swap && c.swap->owed.contains(at)) || c.watches.contains(at);
  if (replaced) {
    // The old chain's entry may be gone by the time its read arrives; then the matching
    // incarnation alone decides.
    if (en != nullptr && read.slot < en->slots.size())
      return en->link && read.incarnation == incarnation && en->slots[read.slot] == slot;
    return read.incarnation == incarnation;
  }
  return en != nullptr && !en->replaced_by && en->also_replaced_by.empty() && !en->stale &&
         read.slot < en->slots.size() && en->link && read.incarnation == incarnation && en->slots[read.slot] == slot;
}

void queue_dropped(plugins::PluginDesk& d, const Uuid& slot, bool arrangement) {
  auto& c = d.capture;
  if (c.notices.size() >= kMaxNotices) return;
  using qor_json::Object, qor_json::Value;
  c.notices.emplace_back(Object{{"flagged", Value(true)},
                                {"kept", Value(arrangement ? "arrangement" : "composition")},
                                {"kind", Value("busFxEditDropped")},
                                {"slotId", Value(slot.str())}});
}

// The outer optional is empty when no external slot is found, the inner one when the slot has no
// stored state. sync_stale drops the slot in the first case and keeps it in the second.
std::optional<std::optional<BlobRef>> stored_ref(const control::Session& s, const Uuid& slot) {
  if (!s.proj || !s.proj->document.project) return std::nullopt;
  const auto found = s.proj->document.project->slot(slot);
  const auto* x = found ? std::get_if<qor_model::types::External>(&found->kind) : nullptr;
  if (x == nullptr) return std::nullopt;
  return x->state_ref;
}

void sync_stale(control::Session& s, plugins::PluginDesk& d) {
  if (!s.proj) return;
  auto& c = d.capture;
  std::map<std::string, std::string> record;
  for (auto it = c.stale_slots.begin(); it != c.stale_slots.end();) {
    const auto ref = stored_ref(s, *it);
    if (!ref) {
      it = c.stale_slots.erase(it);
      continue;
    }
    record.emplace(it->str(), *ref ? (*ref)->str() : std::string());
    ++it;
  }
  // Compared first, so an unchanged record does not set stale_dirty.
  if (record != s.proj->stale_state) {
    s.proj->stale_state = std::move(record);
    c.stale_dirty = true;
  }
}

}  // namespace qor_engine_core::plugin_capture
