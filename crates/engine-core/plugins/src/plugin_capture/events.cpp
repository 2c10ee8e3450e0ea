// The live host's events as the capture sees them, the chain unloads and
// the document switches: they only move data between the capture's maps.
#include <algorithm>

#include "plugin_capture/internal.hpp"
#include "qor_engine_core/plugins/bridge_router/live.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::plugin_capture {

namespace sv = qor_bridge::supervisor;

namespace {

void child_up(Capture& c) {
  // A new child's generations restart: what was taken is forgotten, the
  // marks stay so that the next read of each instance is taken.
  c.captured_seq.clear();
  for (auto& [at, gen] : c.move_marks) gen = 0;
  if (c.swap)
    for (auto& [at, gen] : c.swap->answered_gen) gen = 0;
}

void chain_ready(control::Session& s, plugins::PluginDesk& d, Key key) {
  const auto* en = entry_of(std::as_const(d), key);
  if (en == nullptr) return;
  auto& c = d.capture;
  // A plugin without a stored state starts from the state the host made,
  // which counts as taken. So does one loaded without its stored state (its
  // file gone or closed): the defaults stand for that state, so the slot
  // keeps its reference while nobody edits it, and a read after an edit is
  // current and stored like any other.
  std::vector<std::uint32_t> held;
  for (std::uint32_t i = 0; i < en->slots.size(); ++i) {
    if (holds_unstored_sets(s, d, en->slots[i])) held.push_back(i);
    if (i < en->states.size() && en->states[i]) {
      if (!en->stateless.contains(i)) continue;
      c.host_refs.insert_or_assign(Instance{key, i}, en->states[i]);
    } else {
      c.host_refs.try_emplace(Instance{key, i}, std::nullopt);
    }
    c.captured_seq.try_emplace(Instance{key, i}, 1);
  }
  // A slot hosted again with the sets answered since its stored state
  // holds them unstored: it moved, and the next save point reads it.
  for (const auto i : held) remark(s, d, key, i);
}

void chain_down(plugins::PluginDesk& d, Key key) {
  auto& c = d.capture;
  std::vector<Uuid> lost;
  if (c.swap) {
    for (auto it = c.swap->owed.begin(); it != c.swap->owed.end();) {
      if (it->first.first != key) {
        ++it;
        continue;
      }
      const bool answered = c.swap->answered_gen.erase(it->first) > 0;
      if (!answered && unread_beyond_sets(c, it->first)) lost.push_back(it->second);
      it = c.swap->owed.erase(it);
    }
  }
  for (auto it = c.watches.begin(); it != c.watches.end();) {
    if (it->first.first != key) {
      ++it;
      continue;
    }
    if (it->second.owed && unread_beyond_sets(c, it->first)) lost.push_back(it->second.slot);
    it = c.watches.erase(it);
  }
  for (const auto& slot : lost)
    state_lost(d, slot, "the replaced instance went down before it answered its state read");
  // A hosted instance comes back with its last read state and the sets
  // held since: a change the plugin made itself and no read took is gone.
  for (auto it = c.own_edits.begin(); it != c.own_edits.end();) {
    if (it->first != key) {
      ++it;
      continue;
    }
    const auto slot = c.move_marks.contains(*it) ? slot_of(d, *it) : std::nullopt;
    it = c.own_edits.erase(it);
    if (!slot || std::find(lost.begin(), lost.end(), *slot) != lost.end()) continue;
    lost.push_back(*slot);
    qor_ffi::console::err(
        "qor-core: plugin slot {}: the plugin host went down before its state was read: the plugin's own change "
        "since its last capture is lost",
        slot->str());
    tell_sets_lost(d, *slot, "the plugin host went down before the plugin's own change was read");
  }
}

void state_applied(plugins::PluginDesk& d, const sv::ev::StateApplied& x) {
  const auto* en = entry_of(std::as_const(d), x.key);
  if (en == nullptr || x.slot >= en->slots.size()) return;
  const Uuid slot = en->slots[x.slot];
  auto& c = d.capture;
  const Instance at{x.key, x.slot};
  std::optional<SentState> exact;
  if (const auto it = c.sent_states.find({x.key, x.slot, x.generation}); it != c.sent_states.end()) {
    exact = it->second;
    c.sent_states.erase(it);
  }
  std::erase_if(c.sent_states, [&](const auto& kv) {
    return std::get<0>(kv.first) == x.key && std::get<1>(kv.first) == x.slot && std::get<2>(kv.first) <= x.generation;
  });
  // The host reports which chunks took only when some did not.
  const bool partial = x.applied.has_value();
  if (x.ok) {
    if (d.play->owner) d.play->owner->state_receipt(x.key, x.slot, x.generation);
    if (!partial) {
      if (exact) {
        c.host_refs[at] = exact->ref;
        c.written_forms[slot] = exact->form;
      }
      c.not_applied.erase(at);
      if (x.child_generation) c.captured_seq[at] = *x.child_generation;
      return;
    }
  }
  c.not_applied.insert(at);
}

void state_too_large(plugins::PluginDesk& d, const sv::ev::StateTooLarge& x) {
  const Instance at{x.key, x.slot};
  const auto slot = slot_of(d, at);
  if (!slot) return;
  auto& c = d.capture;
  const bool owed = c.swap && c.swap->owed.contains(at);
  const auto watch = c.watches.find(at);
  if (owed || watch != c.watches.end()) {
    const auto mark = c.move_marks.find(at);
    const bool newer = mark != c.move_marks.end() && mark->second > x.generation;
    if (watch != c.watches.end() && !watch->second.due) watch->second.owed = newer;
    else forget_watched(d, x.key, x.slot);
    if (c.swap && c.swap->owed.contains(at) && !newer) c.swap->answered_gen[at] = x.generation;
    state_lost(d, *slot, "its state is over the frame cap (tooLarge)");
  }
  if (settle_marks(d, *slot, {{at, true, x.generation}}) == 2) c.moved_slots.erase(*slot);
  if (c.stale_slots.insert(*slot).second) c.stale_dirty = true;
  if (d.live_process.notice_set.insert({*slot, "pluginStateTooLarge"}).second && d.play->owner) {
    using qor_json::Object, qor_json::Value;
    d.play->owner->push_notice(Value(
        Object{{"bytes", Value(x.bytes)}, {"kind", Value("pluginStateTooLarge")}, {"slotId", Value(slot->str())}}));
  }
}

void moved(control::Session& s, plugins::PluginDesk& d, const sv::ev::Moved& x) {
  auto& c = d.capture;
  const auto now = s.now();
  bool any = false;
  for (const auto& m : x.entries) {
    const Instance at{m.key, m.slot};
    moved_past_refusal(s, d, at);
    if (!c.captured_seq.contains(at))
      if (const auto* en = entry_of(std::as_const(d), m.key);
          en != nullptr && m.slot < en->slots.size() && !(m.slot < en->states.size() && en->states[m.slot]))
        c.captured_seq[at] = 1;
    if (const auto cs = c.captured_seq.find(at); cs != c.captured_seq.end() && cs->second >= m.generation) continue;
    auto& mark = c.move_marks[at];
    mark = std::max(mark, m.generation);
    if (m.own) c.own_edits.insert(at);
    if (const auto w = c.watches.find(at); w != c.watches.end()) w->second.owed = true;
    if (c.swap)
      if (const auto a = c.swap->answered_gen.find(at); a != c.swap->answered_gen.end() && a->second < m.generation)
        c.swap->answered_gen.erase(a);
    if (const auto slot = slot_of(d, at)) {
      c.moved_slots.insert(*slot);
      any = true;
    }
  }
  if (any) {
    if (!c.moved_since) c.moved_since = now;
    c.moved_at = now;
  }
}

void burst(plugins::PluginDesk& d, const sv::ev::Burst& x) {
  auto& c = d.capture;
  for (const auto& r : x.reads)
    c.pending_reads.push_back(Read{r.digest, r.bytes, r.key, r.generation, x.incarnation, r.slot, r.touched});
  for (const auto& [key, slot] : x.unfinished)
    if (const auto* en = entry_of(std::as_const(d), key); en != nullptr && slot < en->slots.size())
      c.moved_slots.insert(en->slots[slot]);
  if (c.burst_due && c.burst_seq == x.token) c.burst_answered = true;
  if (c.swap && c.swap->seq == x.token) c.swap->answered = true;
}

/// The host was given up: no state of it will be read again, so the sets
/// answered since a slot's stored state are lost; each such slot is named.
void given_up(const control::Session& s, plugins::PluginDesk& d) {
  auto lost = unstored_sets(s, d);
  // A slot settled by a read that did not have its sets (one of a respawned
  // child, taken before the sets reached it), or named unreadable, has left
  // the moved slots: the sets it holds are lost all the same.
  for (const auto& [slot, held] : d.host_params)
    if (holds_unstored_sets(s, d, slot)) lost.insert(slot);
  for (const auto& slot : lost) {
    qor_ffi::console::err(
        "qor-core: plugin slot {}: the plugin host was given up before its state was read: the "
        "sets since its last capture are lost",
        slot.str());
    tell_sets_lost(d, slot,
                   "the plugin host was given up before the slot's state was read; the slot keeps its stored state");
  }
}

/// A quarantined slot is sent nothing again (its held sets went with the
/// host's own record of them), and a render sets nothing over its stored
/// state: the sets answered on it since that state are lost, and named.
void quarantined(const control::Session& s, plugins::PluginDesk& d, const sv::ev::Quarantined& x) {
  const auto* en = entry_of(std::as_const(d), x.key);
  if (en == nullptr || x.slot >= en->slots.size()) return;
  const Uuid slot = en->slots[x.slot];
  if (holds_unstored_sets(s, d, slot)) {
    qor_ffi::console::err(
        "qor-core: plugin slot {}: quarantined before its state was read: the sets since its last capture are lost",
        slot.str());
    tell_sets_lost(d, slot,
                   "the slot was quarantined before the sets answered on it could be read; the slot keeps its stored "
                   "state");
  }
  d.host_params.erase(slot);
}

}  // namespace

bool unread_beyond_sets(const Capture& c, const Instance& at) {
  // Unmoved since its last read, the song stores what it holds; moved by
  // parameter sets alone, the host carries those into the chain that takes
  // the slot over. A change the plugin made itself no set gives back.
  return c.move_marks.contains(at) && (!c.host_edits.contains(at) || c.own_edits.contains(at));
}

void moved_past_refusal(const control::Session& s, plugins::PluginDesk& d, const Instance& at) {
  auto& c = d.capture;
  if (c.not_applied.erase(at) == 0) return;
  // The refused state never reached the plugin; the document still names
  // it, and the read that follows replaces it.
  if (const auto slot = slot_of(d, at))
    if (const auto ref = stored_ref(s, *slot)) c.host_refs[at] = *ref;
}

void on_event(control::Session& s, plugins::PluginDesk& d, const sv::Event& event) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sv::ev::ChildUp>) {
          child_up(d.capture);
        } else if constexpr (std::is_same_v<T, sv::ev::ChainReady>) {
          chain_ready(s, d, x.key);
        } else if constexpr (std::is_same_v<T, sv::ev::ChainDown>) {
          chain_down(d, x.key);
        } else if constexpr (std::is_same_v<T, sv::ev::StateApplied>) {
          state_applied(d, x);
        } else if constexpr (std::is_same_v<T, sv::ev::StateRead>) {
          d.capture.pending_reads.push_back(
              Read{x.digest, x.bytes, x.key, x.generation, x.incarnation, x.slot, x.touched});
        } else if constexpr (std::is_same_v<T, sv::ev::StateTooLarge>) {
          state_too_large(d, x);
        } else if constexpr (std::is_same_v<T, sv::ev::Moved>) {
          moved(s, d, x);
        } else if constexpr (std::is_same_v<T, sv::ev::Burst>) {
          burst(d, x);
        } else if constexpr (std::is_same_v<T, sv::ev::Exhausted>) {
          given_up(s, d);
        } else if constexpr (std::is_same_v<T, sv::ev::Quarantined>) {
          quarantined(s, d, x);
        }
      },
      event);
}

void before_unload_with(plugins::PluginDesk& d, Key key) {
  auto* b = live_bridge(d);
  if (b == nullptr) return;
  for (const auto& [at, w] : d.capture.watches)
    if (at.first == key && w.owed) (void)b->send(sv::cmd::GetState{at.first, at.second});
}

void unloaded(control::Session& s, plugins::PluginDesk& d, Key key) {
  auto& c = d.capture;
  const auto due = s.now() + kWatchDue;
  for (auto it = c.watches.begin(); it != c.watches.end();) {
    if (it->first.first != key) {
      ++it;
      continue;
    }
    if (!it->second.owed) {
      it = c.watches.erase(it);
      continue;
    }
    if (!it->second.due) it->second.due = due;
    ++it;
  }
  const auto gone = [&](const Instance& at) { return at.first == key && !c.watches.contains(at); };
  std::erase_if(c.host_refs, [&](const auto& kv) { return gone(kv.first); });
  std::erase_if(c.captured_seq, [&](const auto& kv) { return gone(kv.first); });
  std::erase_if(c.not_applied, gone);
  std::erase_if(c.move_marks, [&](const auto& kv) { return gone(kv.first); });
  std::erase_if(c.host_edits, gone);
  std::erase_if(c.own_edits, gone);
  std::erase_if(c.sent_states, [&](const auto& kv) { return std::get<0>(kv.first) == key; });
  prune_winners(c);
}

void opened(control::Session& s, plugins::PluginDesk& d) {
  auto& c = d.capture;
  std::vector<Uuid> lost;
  if (auto swap = std::exchange(c.swap, std::nullopt)) {
    for (auto* t : {&d.composition_chains, &d.arrangement_chains})
      for (auto& en : t->entries)
        if (swap->held_chains.contains(en.key)) en.swap_started = false;
    for (const auto& [at, slot] : swap->owed)
      if (!swap->answered_gen.contains(at)) lost.push_back(slot);
  }
  for (const auto& [at, w] : c.watches)
    if (w.owed) lost.push_back(w.slot);
  for (const auto& slot : lost)
    state_lost(d, slot, "the document was switched while the replaced instance's read was owed");
  Capture fresh;
  fresh.held_requests = std::move(c.held_requests);
  fresh.burst_due = c.burst_due;
  fresh.burst_seq = c.burst_seq;
  fresh.burst_answered = c.burst_answered;
  fresh.burst_reason = c.burst_reason;
  fresh.burst_counter = c.burst_counter;
  fresh.redispatching = c.redispatching;
  c = std::move(fresh);
  if (s.proj)
    for (const auto& [k, v] : s.proj->stale_state)
      if (const auto id = Uuid::parse(k)) c.stale_slots.insert(*id);
}

void continued(control::Session& s, plugins::PluginDesk& d) { sync_stale(s, d); }

}  // namespace qor_engine_core::plugin_capture
