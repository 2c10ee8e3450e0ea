// The live chains' project notices: a stored state that cannot be read, a
// rebuilt chain that cannot load, the child's own per-slot notices, and
// their resolution once the cause is gone. Control thread only; a notice is
// queued only while a playback owner exists, the sets change regardless.
#include <fmt/format.h>

#include <algorithm>

#include "live_chains/internal.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::live_chains {

namespace {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;

// These strings are both the kind sent out and the second half of a notice_set pair.
// settle_notices picks the rule that ends a notice by them, so the set and the message must use
// the same constant.
constexpr std::string_view kUnreadable = "pluginStateUnreadable";
constexpr std::string_view kRebuildFailed = "pluginChainRebuildFailed";
constexpr std::string_view kQuarantined = "pluginQuarantined";

void push(plugins::PluginDesk& d, Object o) {
  if (d.play->owner) d.play->owner->push_notice(Value(std::move(o)));
}

std::string child_reason(const std::string& code) {
  if (code == "prepareNoticesUnknown")
    return "The plugin host did not report notices for this prepared render pass; current input acceptance could not "
           "be verified.";
  if (code == "inputsRefused")
    return "the instrument refused its audio inputs at prepare and was prepared with none: it plays, but does not "
           "hear the audio routed into it";
  return "the plugin host named a notice for this slot: " + code;
}

/// Whether the key is a replacer of a group whose replacement is still loading.
bool rebuild_pending(const LiveChains& t, Key key) {
  // Every key counts here, so the group stays pending while any of its replacers in the table is
  // unlinked, even if the chain of this key is already linked.
  for (const auto& g : groups(t.entries, [](Key) { return true; }))
    if (g.pending && std::find(g.replacer_keys.begin(), g.replacer_keys.end(), key) != g.replacer_keys.end())
      return true;
  return false;
}

}  // namespace

// Only sends; settle_notices has already taken the pairs out of notice_set. The kind of the notice
// that ended travels as code.
void resolved_notices(plugins::PluginDesk& d, const std::set<std::pair<Uuid, std::string>>& pairs) {
  for (const auto& [slot, kind] : pairs)
    push(d, Object{{"code", Value(kind)}, {"kind", Value("pluginResolved")}, {"slotId", Value(slot.str())}});
}

void folds_skipped(plugins::PluginDesk& d, const std::vector<Uuid>& slots) {
  for (const auto& slot : slots) {
    qor_ffi::console::err(
        "qor-core: an undo or a redo skipped a plugin-state fold on slot {}: its state file is missing", slot.str());
    // The console line above is written on each call, but the notice goes out only when the pair
    // is new to the set.
    if (!d.live_process.notice_set.emplace(slot, std::string(kUnreadable)).second) continue;
    push(d, Object{{"kind", Value(kUnreadable)},
                   {"reason", Value("an undo or a redo named a plugin state whose file is missing; the slot keeps its "
                                    "state")},
                   {"slotId", Value(slot.str())}});
  }
}

// Clears the records without sending pluginResolved, so the same slot and kind can be told anew
// afterwards.
void forget_notices(plugins::PluginDesk& d) {
  auto& p = d.live_process;
  p.notice_set.clear();
  p.published_child_notices.clear();
  p.child_snapshots.clear();
  p.shown_slots.clear();
  p.child_notices_dirty = false;
  d.composition_chains.sticky.clear();
  // A chain let go by one document is not taken back into another.
  d.composition_chains.parting.clear();
}

void child_slot_notices(plugins::PluginDesk& d, Key key, std::uint64_t incarnation,
                        const std::vector<qor_bridge::supervisor::ReadySlot>& slots) {
  // A report from another host incarnation does not describe the chains hosted now.
  if (incarnation != d.live_host.incarnation) return;
  const Entry* en = table(d, set_of(key)).find(key);
  if (en == nullptr) return;
  // The newest report of a chain replaces its previous one. Owner and slot ids are stored beside
  // it, so settle_child_notices pairs them by index without going back to the table.
  d.live_process.child_snapshots.insert_or_assign(key, ChildNoticeSnapshot{en->owner, en->slots, slots, incarnation});
  d.live_process.child_notices_dirty = true;
}

void settle_child_notices(plugins::PluginDesk& d) {
  auto& p = d.live_process;
  // Without an owner the dirty mark stays set, so the snapshots are settled on a later call once
  // there is one.
  if (!d.play->owner || !p.child_notices_dirty) return;
  p.child_notices_dirty = false;
  struct Current {
    Uuid slot, owner;
    std::string code;
  };
  std::vector<Current> current;
  // One set per table: within a table the first snapshot visited speaks for a slot, while the same
  // slot may still be reported once by each table.
  std::set<Uuid> taken[2];
  for (const auto& [key, snap] : p.child_snapshots) {
    auto& seen = taken[set_of(key) == SetId::Arrangement ? 1 : 0];
    for (std::size_t k = 0; k < snap.slots.size(); ++k) {
      const Uuid& id = snap.slots[k];
      if (!p.shown_slots.contains(id) || !seen.insert(id).second) continue;
      if (k >= snap.ready_slots.size()) continue;
      const auto& rs = snap.ready_slots[k];
      // Skipping an unloaded or quarantined slot leaves its codes out of current, so the loop
      // below resolves those published earlier.
      if (!rs.loaded || rs.quarantined) continue;
      for (const auto& code : rs.notices) current.push_back(Current{id, snap.owner, code});
    }
  }
  for (auto it = p.published_child_notices.begin(); it != p.published_child_notices.end();) {
    const bool still = std::any_of(current.begin(), current.end(),
                                   [&](const Current& c) { return c.slot == it->first && c.code == it->second; });
    // A slot no longer shown is passed over here without a pluginResolved; settle_notices drops
    // its published codes when the wanted slots change.
    if (!p.shown_slots.contains(it->first) || still) {
      ++it;
      continue;
    }
    push(d, Object{{"code", Value(it->second)}, {"kind", Value("pluginResolved")}, {"slotId", Value(it->first.str())}});
    it = p.published_child_notices.erase(it);
  }
  for (const auto& c : current) {
    // If both tables report the same code for one slot, current holds it twice but only the first
    // is sent, with that entry's owner.
    if (!p.published_child_notices.emplace(c.slot, c.code).second) continue;
    push(d, Object{{"code", Value(c.code)},
                   {"kind", Value("pluginNotice")},
                   {"ownerId", Value(c.owner.str())},
                   {"reason", Value(child_reason(c.code))},
                   {"slotId", Value(c.slot.str())}});
  }
}

// reconcile_runs calls this for the Composition table, with the keys live in that pass as chosen.
// It sorts slots by their present condition, then ends each stored notice whose cause no longer
// applies.
void settle_notices(plugins::PluginDesk& d, const Runs& runs, const std::set<Key>& chosen,
                    const std::vector<SlotNotice>& slot_notices) {
  auto& p = d.live_process;
  const auto& t = d.composition_chains;
  std::set<Uuid> wanted;
  for (const auto& w : runs.wanted)
    for (const auto& s : w.run.slots) wanted.insert(s.id);
  std::erase_if(p.published_child_notices, [&](const auto& n) { return !wanted.contains(n.first); });
  // A change in the shown slots alters which stored reports count, so they must be settled again
  // even when the host has sent nothing new.
  if (wanted != p.shown_slots) {
    p.child_notices_dirty = true;
    p.shown_slots = wanted;
  }
  std::set<Uuid> hosted, pending, unresolved, stateless;
  for (const auto& en : t.entries)
    if (en.link && !en.replaced_by) {
      hosted.insert(en.slots.begin(), en.slots.end());
      for (const std::uint32_t i : en.stateless)
        if (i < en.slots.size()) stateless.insert(en.slots[i]);
    }
  // The roots are the old chains still playing for an unfinished replacement. While B, replacing
  // A, is unlinked, A's slots are pending and a rebuild notice on them stays; once B links, its
  // slots are hosted and no longer pending, and the notice is resolved.
  for (const auto& g : groups(t.entries, [](Key) { return true; }))
    if (g.pending)
      for (const std::size_t r : g.roots) pending.insert(t.entries[r].slots.begin(), t.entries[r].slots.end());
  // Only slots without a plugin are taken, not the whole chain, and only from chains in use in
  // this pass.
  for (const auto& en : t.entries)
    if (en.unresolved && chosen.contains(en.key))
      for (std::size_t i = 0; i < en.slots.size() && i < en.plugins.size(); ++i)
        if (!en.plugins[i]) unresolved.insert(en.slots[i]);
  // reconcile_runs has put this pass's codes into notice_set before the call; without this line
  // they could be resolved right after being told.
  for (const auto& n : slot_notices) unresolved.insert(n.slot);
  std::set<std::pair<Uuid, std::string>> resolved;
  std::erase_if(p.notice_set, [&](const auto& n) {
    const auto& [slot, kind] = n;
    // A quarantine lasts while the host runs: told once, never resolved.
    if (kind == kQuarantined) return false;
    // A slot the project no longer wants loses its notice silently: it is erased but not added to
    // resolved. The quarantine test comes first, so a quarantine outlasts even the removal of its
    // slot.
    if (!wanted.contains(slot)) return true;
    bool done = false;
    // A slot hosted without its lost state still lacks it.
    if (kind == kUnreadable) done = hosted.contains(slot) && !stateless.contains(slot);
    else if (kind == kRebuildFailed) done = hosted.contains(slot) && !pending.contains(slot);
    else done = !unresolved.contains(slot);
    if (done) resolved.insert(n);
    return done;
  });
  resolved_notices(d, resolved);
}

void quarantined_notice(plugins::PluginDesk& d, Key key, std::uint32_t slot, const std::string& op) {
  const Entry* en = table(d, set_of(key)).find(key);
  if (en == nullptr || slot >= en->slots.size()) return;
  const Uuid& id = en->slots[slot];
  // The pair is recorded before sending, so a second quarantine report for the slot stops here.
  if (!d.live_process.notice_set.emplace(id, std::string(kQuarantined)).second) return;
  push(d, Object{{"kind", Value(kQuarantined)},
                 {"op", Value(op)},
                 {"ownerId", Value(en->owner.str())},
                 {"reason", Value("it ended the plugin host twice in a row; unloaded until the engine restarts")},
                 {"slotId", Value(id.str())}});
}

void lost_state_notice(plugins::PluginDesk& d, const Entry& en, std::uint32_t slot, const std::string& cause) {
  // The index must lie within the entry's slots; at() throws std::out_of_range otherwise.
  const Uuid& id = en.slots.at(slot);
  if (d.live_process.notice_set.emplace(id, std::string(kUnreadable)).second)
    push(d, Object{{"kind", Value(kUnreadable)},
                   {"ownerId", Value(en.owner.str())},
                   {"reason", Value(cause)},
                   {"slotId", Value(id.str())}});
}

// Records the pairs without sending anything. A later unreadable notice for such a slot is then
// held back, while settle_notices can still resolve it.
void named_unreadable(plugins::PluginDesk& d, const std::vector<Uuid>& slots) {
  for (const auto& id : slots) d.live_process.notice_set.emplace(id, std::string(kUnreadable));
}

// One failure can give two notices: one for the slot whose state could not be read, and one for
// the chain if it was to replace a chain still playing.
void read_failed_notices(plugins::PluginDesk& d, const LiveChains& t, const Entry& en, const LiveReadFailed& failure) {
  auto& set = d.live_process.notice_set;
  if (failure.slot && *failure.slot < en.slots.size()) {
    const Uuid& id = en.slots[*failure.slot];
    if (set.emplace(id, std::string(kUnreadable)).second)
      push(d, Object{{"kind", Value(kUnreadable)},
                     {"ownerId", Value(en.owner.str())},
                     {"reason", Value(failure.cause)},
                     {"slotId", Value(id.str())}});
  }
  if (en.slots.empty() || !rebuild_pending(t, en.key)) return;
  // The chain's notice is stored under its first slot alone, although slotIds lists them all, so
  // its later resolution also names just that slot.
  if (!set.emplace(en.slots.front(), std::string(kRebuildFailed)).second) return;
  qor_ffi::console::err("qor-core: live chain {:#x} cannot load ({}): its old chain keeps playing", en.key,
                        failure.cause);
  Array ids;
  for (const auto& id : en.slots) ids.emplace_back(id.str());
  push(d, Object{{"kind", Value(kRebuildFailed)},
                 {"ownerId", Value(en.owner.str())},
                 {"reason", Value(failure.cause)},
                 {"slotIds", Value(std::move(ids))}});
}

// A stale entry is refused for reuse by reconcile_runs, which then makes a new one and resolves
// its plugins again. The result is true only if this call marked something, so a repeated call
// with nothing new gives false.
bool on_snapshot(plugins::PluginDesk& d) {
  bool changed = false;
  for (auto* t : {&d.composition_chains, &d.arrangement_chains})
    for (auto& en : t->entries)
      if (en.unresolved && !en.stale) {
        en.stale = true;
        changed = true;
      }
  return changed;
}

void retire_editors(plugins::PluginDesk& d) {
  for (auto* t : {&d.composition_chains, &d.arrangement_chains}) {
    auto& ed = t->set == SetId::Arrangement ? d.editor_tables.arr : d.editor_tables.comp;
    // The exchange empties the queue before the loop runs, so each retire is handed on once. Until
    // then reconcile_runs can still remove the retire of a chain it takes back.
    for (const auto& [key, names] : std::exchange(t->editor_retires, {})) ed.retire_key(key, names);
  }
}

}  // namespace qor_engine_core::live_chains
