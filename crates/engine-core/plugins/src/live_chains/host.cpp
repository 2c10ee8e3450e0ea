// The live chains' side of the host: its events, the due loads, the
// materialisation of dormant tracks, the handovers and the pump's duties
// after each batch of events.
#include <fmt/format.h>
#include <algorithm>

#include "live_chains/internal.hpp"
#include "qor_engine_core/plugins/live_chains_arrangement.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::live_chains {

namespace sv = qor_bridge::supervisor;
namespace mt = qor_model::types;

namespace {

// Without an owner there is no device block to ask for, so 512 frames stand in; on_event uses the
// value only to turn link depth into latency.
std::uint32_t block_frames_of(const plugins::PluginDesk& d) {
  return d.play->owner ? static_cast<std::uint32_t>(d.play->owner->block_frames()) : 512;
}

// The latency is computed before the link is moved into the entry, and graph_link_of runs last
// because it works from the entry. A null link leaves the latency as it was.
void set_link(Entry& en, std::shared_ptr<qor_bridge::rt::ChainLink> link, std::uint32_t frames) {
  en.latency = link ? link_latency(*link, frames) : en.latency;
  en.link = std::move(link);
  en.graph_link = graph_link_of(en);
}

}  // namespace

// Looks in the running plan and in the pending one, since a chain named by either may still be
// played. Bits set in `ignored` are masked out of both keys: with ignored 0x1, the keys 0x10 and
// 0x11 count as the same chain.
bool names_chain(const plugins::PluginDesk& d, Key key, Key ignored) {
  if (!d.play->owner) return false;
  const auto& g = d.play->owner->graph();
  for (const auto* plan : {g.running_schedule(), g.pending_schedule()})
    if (plan != nullptr)
      for (const auto& l : plan->links)
        if (l && (l->instance & ~ignored) == (key & ~ignored)) return true;
  return false;
}

// With a reported latency of 64, depth 2 and blocks of 512, a zero word gives 64 + 1024 = 1088 and
// a nonzero word gives 64. The sum is made in 64 bits and capped, so a large depth cannot wrap to
// a small latency.
std::uint32_t link_latency(const qor_bridge::rt::ChainLink& link, std::uint32_t block_frames) {
  std::uint64_t l = link.latency;
  if (link.word.load(std::memory_order_relaxed) == 0) l += std::uint64_t{link.depth} * block_frames;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(l, UINT32_MAX));
}

// Returns true when an entry's link, a retirement or an open handover changed, and false for
// events that touch only notices, read waits or editor flags, or that name a chain no longer
// listed.
bool on_event(plugins::PluginDesk& d, const sv::Event& event) {
  const auto incarnation = d.live_host.incarnation;
  const std::uint32_t frames = block_frames_of(d);
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sv::ev::ChainReady>) {
          // An answer from another incarnation of the host is dropped before any record changes,
          // so its link never replaces the current one.
          if (x.incarnation != incarnation) return false;
          child_slot_notices(d, x.key, x.incarnation, x.slots);
          auto& t = table(d, set_of(x.key));
          Entry* en = t.find(x.key);
          if (en == nullptr) return false;
          en->ready_slots = x.slots;
          en->slot_names = x.names;
          // Loaded with its states: their unreadable notices are over, but
          // for the slots loaded without a lost one.
          std::set<std::pair<Uuid, std::string>> resolved;
          // Extracting takes the notice out of the set, so a later ready event of the same chain
          // does not resolve it a second time.
          for (std::size_t i = 0; i < en->slots.size(); ++i) {
            if (en->stateless.contains(static_cast<std::uint32_t>(i))) continue;
            if (auto n = d.live_process.notice_set.extract({en->slots[i], "pluginStateUnreadable"}))
              resolved.insert(n.value());
          }
          if (!resolved.empty()) resolved_notices(d, resolved);
          set_link(*en, x.link, frames);
          en->down = false;
          en->phase = 2;
          en->attempts = 0;
          // The old keys are copied out first because a group holds indices into the entries,
          // which must not be relied on once chains are being retired.
          std::vector<Key> old;
          for (const auto& g : groups(t.entries, [](Key) { return true; })) {
            // A group that is still pending or whose slots are still crossing keeps its old chains
            // for now; this event retires nothing of it.
            if (g.pending || t.crosses(g)) continue;
            if (std::find(g.replacer_keys.begin(), g.replacer_keys.end(), x.key) == g.replacer_keys.end()) continue;
            for (const std::size_t m : g.old) old.push_back(t.entries[m].key);
          }
          if (!old.empty()) {
            // The handover has to start before the retirement: start_handover looks the old chains
            // up among the entries and needs one that still has its link.
            t.start_handover(old);
            for (const Key k : old) t.retire(k);
            retire_editors(d);
          }
          return true;
        } else if constexpr (std::is_same_v<T, sv::ev::SlotNotices>) {
          if (x.incarnation != incarnation) return false;
          const auto snap = d.live_process.child_snapshots.find(x.key);
          // The chain must already have a snapshot from this same incarnation. after_events erases
          // the snapshot when it unloads a chain, so a late notice does not bring records of an
          // unloaded chain back.
          if (snap == d.live_process.child_snapshots.end() || snap->second.incarnation != x.incarnation) return false;
          child_slot_notices(d, x.key, x.incarnation, x.slots);
          if (Entry* en = table(d, set_of(x.key)).find(x.key)) en->ready_slots = x.slots;
          settle_child_notices(d);
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::ChainDown>) {
          auto& t = table(d, set_of(x.key));
          // A handover from a chain that went down has nothing left to
          // cross from: the new chain comes back on its own fade-in.
          const auto before = t.handovers.size();
          std::erase_if(t.handovers, [&](const Handing& h) {
            return std::find(h.keys.begin(), h.keys.end(), x.key) != h.keys.end();
          });
          const bool dropped = t.handovers.size() != before;
          if (dropped) t.handovers_changed = true;
          std::erase_if(t.parting, [&](const auto& p) { return p.first.key == x.key; });
          Entry* en = t.find(x.key);
          if (en == nullptr) return dropped;
          // An old chain kept only until its replacement loads would come
          // back beside it as it was before the edit: it goes, and the
          // owner stays silent until the replacement, which the host loads
          // anew too, plays its listed chain.
          if (!en->reps().empty()) {
            t.retire(x.key);
            retire_editors(d);
            return true;
          }
          // The link is reset here rather than through set_link; the entry's latency keeps its
          // last value while the chain is down.
          en->link.reset();
          en->graph_link.reset();
          en->down = true;
          return true;
        } else if constexpr (std::is_same_v<T, sv::ev::Quarantined>) {
          // The capture drops the slot's held sets (and names them lost).
          quarantined_notice(d, x.key, x.slot, x.op);
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::StateRead> || std::is_same_v<T, sv::ev::StateTooLarge>) {
          auto& t = d.composition_chains;
          const Entry* en = t.find(x.key);
          if (en == nullptr || x.slot >= en->slots.size()) return false;
          // A state too large to send counts as an answer as much as the state itself, so the wait
          // does not stay open for bytes that will not come. Waits are keyed by the slot's id, not
          // by its index.
          if (auto w = t.read_waits.find(en->slots[x.slot]); w != t.read_waits.end()) w->second.answered = true;
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::EditorUnavailable>) {
          Entry* en = table(d, set_of(x.key)).find(x.key);
          // The slot list is empty until the chain has reported ready, hence the range check. The
          // flag holds until the next ready or slot event replaces the whole list.
          if (en != nullptr && x.slot < en->ready_slots.size()) en->ready_slots[x.slot].has_editor = false;
          return false;
        } else if constexpr (std::is_same_v<T, sv::ev::DepthChange> || std::is_same_v<T, sv::ev::LatencyChanged>) {
          Entry* en = table(d, set_of(x.key)).find(x.key);
          if (en == nullptr) return false;
          set_link(*en, x.link, frames);
          return true;
        } else {
          return false;
        }
      },
      event);
}

// Opens one crossing for the named chains from the layout held for them. It does nothing for the
// arrangement table, when no named chain has a link, when one of the keys is already in an open
// handover, or when no layout was held.
void LiveChains::start_handover(const std::vector<Key>& keys) {
  if (set == SetId::Arrangement || entries.empty()) return;
  const auto named = [&](Key k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); };
  if (std::none_of(entries.begin(), entries.end(), [&](const Entry& en) { return named(en.key) && en.link; })) return;
  for (const auto& h : handovers)
    if (std::any_of(h.keys.begin(), h.keys.end(), named)) return;
  const auto rec = std::find_if(held_layouts.begin(), held_layouts.end(),
                                [&](const auto& r) { return std::any_of(r.first.begin(), r.first.end(), named); });
  if (rec == held_layouts.end()) return;
  // All slots of the layout leave with one common phase. If slot A is marked 1 and B has no mark,
  // the phase is 0 and both are marked 0; the next handover of the two finds no 1 and gives 1,
  // with `changed` true.
  bool any_one = false;
  for (const auto& [id, s] : rec->second.slots)
    if (const auto m = phase_marks.find(id); m != phase_marks.end() && m->second == 1) any_one = true;
  const std::uint8_t phase = any_one ? 0 : 1;
  Handing h;
  h.keys = keys;
  h.started = Clock::now();
  h.old_layout.slots = rec->second.slots;
  for (const auto& [id, s] : rec->second.slots) {
    phase_marks[id] = phase;
    h.old_layout.changed[id] = phase == 1;
  }
  handovers.push_back(std::move(h));
}

// True when the group's replacement has to wait, either for a take-over of one of its old chains
// or for an open handover that shares a slot with it.
bool LiveChains::crosses(const Group& g) const {
  // The arrangement table starts no handover: a chain still taking its
  // slot over is not replaced until it sounds alone, so that each edit is
  // heard as its own crossfade however soon the next one comes.
  for (const std::size_t m : g.old)
    for (const auto& o : take_overs)
      if (o.key == entries[m].key) return true;
  if (handovers.empty()) return false;
  // Old chains and replacers are both tested, so a slot that only the new chain holds also counts.
  // A replacer without an entry is skipped.
  std::vector<const Entry*> members;
  for (const std::size_t m : g.old) members.push_back(&entries[m]);
  for (const Key k : g.replacer_keys)
    if (const Entry* en = find(k)) members.push_back(en);
  for (const Entry* en : members)
    for (const auto& id : en->slots)
      for (const auto& h : handovers)
        if (h.old_layout.slots.contains(id)) return true;
  return false;
}

// Stamps the records opened since the last publish with the plan and frame that settle them, so it
// must run after the plan is published. after_events and end_handovers later compare these stamps
// with the cursor and the adopted plan.
void after_publish(plugins::PluginDesk& d) {
  if (!d.play->owner) return;
  const auto& g = d.play->owner->graph();
  const std::uint64_t cursor = g.counters()->cursor.get();
  // The newest plan takes effect at its own due frame; one due at once at
  // its adoption, which is at the cursor or later.
  const std::optional<std::uint64_t> due = g.pending_due();
  // Three cases follow from `due`: a real frame, a pending plan due at once whose frame is not yet
  // known, and no pending plan, where the current plan is already in force.
  const bool framed = due && *due != qor_graph::control::kAtOnce;
  const std::uint64_t f = framed ? *due : cursor;
  for (auto* t : {&d.composition_chains, &d.arrangement_chains}) {
    // Only records without a frame are stamped. Restamping older ones with each publish would push
    // their unload further and further away.
    for (auto& r : t->retired)
      if (!r.second) r.second = f;
    for (auto& h : t->held)
      if (!h.second) h.second = f;
  }
  {
    const std::uint64_t plan = g.pending_plan().value_or(g.current_plan());
    const auto* s = g.pending() ? g.pending_schedule() : g.running_schedule();
    // The frames from the plan taking effect until its fades are over: a settle of 256, a block of
    // 512 and a fade of 480 give 1248. Without a schedule it is zero.
    const std::uint64_t settle = s ? std::uint64_t{s->settle_frames} + s->block_frames + s->fade_frames : 0;
    for (auto& o : d.arrangement_chains.take_overs) {
      if (o.plan) continue;
      o.plan = plan;
      o.settle = settle;
      // For a plan due at once `ends` stays empty here; after_events sets it when it sees the plan
      // adopted.
      if (framed) o.ends = *due + settle;
      else if (!due) o.ends = cursor + settle;
    }
  }
  auto& t = d.composition_chains;
  const std::uint64_t n = g.metric_figures().bridge_handovers;
  // A grown count means that the graph took up a bridge handover since the last publish, so the
  // open ones get their plan. Otherwise those still without a plan are dropped, and the change
  // flag makes after_events report it.
  if (n > t.publish_seen) {
    const std::uint64_t plan = g.pending_plan().value_or(g.current_plan());
    const auto* s = g.pending() ? g.pending_schedule() : g.running_schedule();
    const std::uint64_t settle = s ? std::uint64_t{s->settle_frames} + s->block_frames + s->fade_frames : 0;
    for (auto& h : t.handovers) {
      if (h.plan) continue;
      h.plan = plan;
      // Unlike a take-over, a handover stores its start frame and its settle apart; end_handovers
      // adds them. Due at 48000 with a settle of 1248, it may end from frame 49248, if the minimum
      // hold time has passed too.
      h.settle = settle;
      // Adopted already (a stopped device adopts on this side): in force now.
      if (framed) h.due_frame = *due;
      else if (!due) h.due_frame = cursor;
    }
  } else {
    const auto before = t.handovers.size();
    std::erase_if(t.handovers, [](const Handing& h) { return !h.plan; });
    if (t.handovers.size() != before) t.handovers_changed = true;
  }
  t.publish_seen = n;
}

// Closes the composition's finished handovers and returns how many were dropped for running too
// long. With no device started or starting, the cursor cannot be waited for, so all are closed at
// once and none counts as stuck.
std::uint64_t end_handovers(plugins::PluginDesk& d) {
  auto& t = d.composition_chains;
  if (t.handovers.empty()) return 0;
  const bool running = d.play->owner && (d.play->owner->device_started() || d.play->owner->start_pending());
  const std::uint64_t frame = d.play->owner ? d.play->owner->graph().counters()->cursor.get() : 0;
  const std::uint64_t adopted = d.play->owner ? d.play->owner->graph().counters()->adopted_plan.get() : 0;
  const auto now = Clock::now();
  std::uint64_t stuck = 0;
  std::erase_if(t.handovers, [&](Handing& h) {
    if (!running) return true;
    // A plan due at once took effect at its adoption, at this frame or before.
    if (h.plan && !h.due_frame && adopted >= *h.plan) h.due_frame = frame;
    // The old chains go once the new ones sound alone.
    if (h.due_frame && frame >= *h.due_frame + h.settle && now - h.started >= d.handover_hold) return true;
    // The cast cuts to whole seconds, so 4.9 s gives 4 and stays, while 5.0 s gives 5 and is
    // dropped. This also ends a handover whose plan was never adopted.
    if (std::chrono::duration_cast<std::chrono::seconds>(now - h.started).count() > 4) {
      ++stuck;
      return true;
    }
    return false;
  });
  if (stuck > 0) {
    t.stuck_handovers += stuck;
    qor_ffi::console::err("qor-core: {} handover(s) still open after 5 s (handoverStuck): dropped", stuck);
  }
  return stuck;
}

// Answers nothing unless there is a host bridge, an open project and a dormant track of this id.
// The answer comes before the plugins are hosted; after_events raises the event once they are.
std::optional<qor_json::Value> materialize(control::Session& s, plugins::PluginDesk& d, const Uuid& track) {
  if (!d.live_host.bridge || !s.proj || !s.proj->document.project) return std::nullopt;
  const auto tr = s.proj->document.project->track(track);
  if (!tr || !tr->dormant) return std::nullopt;
  std::uint64_t n = 0;
  // Inside this loop `s` is a slot of the chain and hides the session. Only disabled external
  // plugins are counted: three externals with one enabled give 2.
  for (const auto& s : tr->chain)
    if (std::holds_alternative<mt::External>(s->kind) && !s->enabled) ++n;
  auto& t = d.composition_chains;
  t.dormant_holds[track] = Clock::now();
  // With nothing to host the track is not remembered, so no event follows, yet the hold is stamped
  // and the recompile still asked for.
  if (n > 0) t.materialized_tracks.insert(track);
  s.edit.recompile();
  using qor_json::Object, qor_json::Value;
  return Value(Object{{"deferredUntilStop", Value(false)},
                      {"materializing", Value(n > 0)},
                      {"plugins", Value(n)},
                      {"success", Value(true)}});
}

// True tells the caller that something a new plan depends on moved: a take-over or handover ended,
// handovers were dropped elsewhere, or an arrangement retry is due.
bool after_events(control::Session& s, plugins::PluginDesk& d) {
  auto& t = d.composition_chains;
  bool again = false;
  if (s.proj && s.proj->document.project && !t.materialized_tracks.empty()) {
    const auto& p = *s.proj->document.project;
    for (auto it = t.materialized_tracks.begin(); it != t.materialized_tracks.end();) {
      const auto tr = p.track(*it);
      if (!tr) {
        ++it;
        continue;
      }
      const auto ids = materialized(tr->chain);
      // Each plugin needs an entry that has a link and is not itself being replaced. Until then
      // the track stays in the set and is tested again on the next call.
      const bool hosted = std::all_of(ids.begin(), ids.end(), [&](const Uuid& id) {
        return std::any_of(t.entries.begin(), t.entries.end(),
                           [&](const Entry& en) { return en.link && !en.replaced_by && en.position_of(id); });
      });
      if (!hosted) {
        ++it;
        continue;
      }
      using qor_json::Object, qor_json::Value;
      t.events.emplace_back("trackChainMaterialized",
                            Value(Object{{"plugins", Value(static_cast<std::uint64_t>(ids.size()))},
                                         {"reason", Value("materialize")},
                                         {"trackId", Value(it->str())}}));
      it = t.materialized_tracks.erase(it);
    }
  }
  // Without a project path the reader opens no file, but states held as seeds are still served.
  queue_due(s, d, s.proj && s.proj->path ? std::optional<std::string>(s.proj->path->string()) : std::nullopt);
  // Retired chains are unloaded once no plan names them: at once while
  // nothing plays, else once their frame has passed.
  const bool running = d.play->owner && (d.play->owner->device_started() || d.play->owner->start_pending());
  const std::uint64_t frame = d.play->owner ? d.play->owner->graph().counters()->cursor.get() : 0;
  auto* bridge = d.live_host.bridge && d.live_host.bridge->bridge ? &*d.live_host.bridge->bridge : nullptr;
  for (auto* tab : {&d.composition_chains, &d.arrangement_chains})
    std::erase_if(tab->retired, [&](const auto& r) {
      // A retired chain with no frame yet waits for after_publish to stamp it. Passing the frame
      // is not enough either: a running or pending plan that still names the chain keeps it
      // loaded.
      if (running && (!r.second || frame < *r.second || names_chain(d, r.first))) return false;
      if (bridge != nullptr) {
        // The chain's owed reads are asked for before it goes.
        plugin_capture::before_unload_with(d, r.first);
        // A nonzero result means the command was not taken, so the chain stays retired and is
        // tried again on the next call, with its owed reads asked for again. Its records are
        // forgotten only after the unload is sent, or when there is no bridge.
        if (bridge->send(sv::cmd::UnloadChain{r.first})) return false;
        ++tab->unloads;
        plugin_capture::unloaded(s, d, r.first);
      }
      if (d.live_process.child_snapshots.erase(r.first) > 0) d.live_process.child_notices_dirty = true;
      d.param_waits.params.forget_chain(r.first);
      return true;
    });
  // Must follow the unloads above: a parting record lives just as long as its chain is in the
  // retired list.
  for (auto* tab : {&d.composition_chains, &d.arrangement_chains})
    std::erase_if(tab->parting, [&](const auto& p) {
      return std::none_of(tab->retired.begin(), tab->retired.end(),
                          [&](const auto& r) { return r.first == p.first.key; });
    });
  retire_editors(d);
  settle_child_notices(d);
  // A chain of the arrangement's buses sounds alone once the plan that laid
  // it took effect and its fades are over: a replacement held for it goes on.
  {
    const std::uint64_t adopted = d.play->owner ? d.play->owner->graph().counters()->adopted_plan.get() : 0;
    const auto now = Clock::now();
    if (std::erase_if(d.arrangement_chains.take_overs, [&](TakeOver& o) {
          if (!running) return true;
          // Completes a take-over whose plan was due at once: its end is counted from the frame at
          // which the adoption is first seen here.
          if (o.plan && !o.ends && adopted >= *o.plan) o.ends = frame + o.settle;
          if (o.ends && frame >= *o.ends) return true;
          return std::chrono::duration_cast<std::chrono::seconds>(now - o.started).count() > 4;
        }) > 0)
      again = true;
  }
  const auto open = t.handovers.size();
  (void)end_handovers(d);
  if (t.handovers.size() < open) again = true;
  // The flag is set when ChainDown or after_publish drops a handover outside end_handovers. It is
  // cleared here so that one drop asks for one more pass, not for one on every call.
  if (t.handovers_changed) {
    t.handovers_changed = false;
    again = true;
  }
  // A refused admission of the arrangement's bus chains is asked again.
  if (arrangement::retry_due(d, s.now())) again = true;
  return again;
}

}  // namespace qor_engine_core::live_chains
