// The chain side of the supervisor: loading chains into the child, the
// child's chain events, reloads after a restart or a quarantine, and the
// smaller chain commands.

#include <fcntl.h>
#include <fmt/format.h>

#include <cmath>

#include "qor_bridge/handover.hpp"
#include "qor_bridge/params.hpp"
#include "qor_ffi/console.hpp"
#include "supervisor/supervisor.hpp"

namespace qor_bridge::supervisor {

namespace {
// LoadChain cuts longer slot lists to this length before the slot records are sized, so a state or
// carry naming slot 32 or above then fails the range checks and is dropped.
constexpr std::size_t kMaxSlots = 32;
// Ceiling for the parameter count a child reports per slot: on_chain_loaded stores a reported
// 20000 as 16384.
constexpr std::uint32_t kMaxParams = 16384;

// Sticks at the top instead of wrapping. With a = UINT32_MAX - 1 and b = 5, a is above UINT32_MAX
// - 5, so the result is UINT32_MAX; testing by subtraction keeps the check itself from
// overflowing.
std::uint32_t sat_inc(std::uint32_t a, std::uint32_t b = 1) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

// A slot without a plugin stays nullopt, which is also what load_chain sends for a quarantined
// slot, so the child gets the same kind of description in both cases.
std::optional<qor_json::Value> ref_json(const std::optional<plugin::PluginRef>& r) {
  if (!r) return std::nullopt;
  return plugin::ref_value(*r);
}
}  // namespace

// ---- commands ----

bool Supervisor::chain_command(Command& c) {
  // Every branch returns true once it has recognised its command, even if the key is unknown and
  // nothing is done; false means the command is none of these and is left to the caller. The
  // command is taken by mutable reference because LoadChain moves its spec out.
  if (auto* x = std::get_if<cmd::LoadChain>(&c)) {
    auto& spec = x->spec;
    // The refusal leaves the hosted record as it was. Replacing it here would drop its states and
    // its region while the child still holds the chain under that key.
    if (chains_.contains(spec.key)) {
      ctr_.duplicate_loads.fetch_add(1, std::memory_order_relaxed);
      qor_ffi::console::err(
          "qor-bridge: chain.load for key {:#x} refused: that key is already a hosted chain (a key is loaded once; "
          "unload it first)",
          spec.key);
      return true;
    }
    ChainRec ch;
    if (spec.slots.size() > kMaxSlots) spec.slots.resize(kMaxSlots);
    // Depth ends up as 1 or 2: a given 0 becomes 1 and a given 7 becomes 2.
    spec.depth = spec.depth == 0 ? 1 : std::min<std::uint8_t>(spec.depth, 2);
    ch.slots.resize(spec.slots.size());
    for (auto& s : ch.slots) s.read_at = now();
    // States are filed by their own slot number, not by their place in the list. One that is out
    // of range is ignored, and if two name the same slot the later one stays.
    for (const auto& st : spec.states)
      if (st.slot < ch.slots.size()) ch.slots[st.slot].state = st;
    spec.states.clear();
    for (const auto& c : spec.carried) {
      if (c.slot >= ch.slots.size()) continue;
      auto& slot = ch.slots[c.slot];
      if (const auto* from = slot_of(c.from_key, c.from_slot)) {
        // The state given may be a read of the replaced slot: what that read
        // had is in it already.
        std::optional<std::string> digest;
        if (slot.state && slot.state->bytes) digest = state_sha(*slot.state->bytes);
        for (const auto& [id, value] : from->confirmed_after(digest)) slot.confirm(id, value);
      }
      // The link from the old slot to the new one is recorded even when the old slot was not found
      // above. The search before the append keeps a repeated carry from listing the same target
      // twice.
      auto& to = carried_to_[{c.from_key, c.from_slot}];
      if (std::find(to.begin(), to.end(), SlotKey{spec.key, c.slot}) == to.end()) to.emplace_back(spec.key, c.slot);
    }
    spec.carried.clear();
    const auto& d = cfg_.depth_settings;
    ch.depth.emplace(depth::Settings{static_cast<std::uint32_t>(d.window), static_cast<std::uint32_t>(d.trigger),
                                     d.ratio, d.hold, d.cool, d.settle});
    ch.spec = std::move(spec);
    // The key is copied out because the record, spec included, is moved into the map on the next
    // line; load_chain then looks it up again by key.
    const auto key = ch.spec.key;
    chains_.emplace(key, std::move(ch));
    // Without a usable child the record just waits: on_hello loads every chain in the map once a
    // child has answered.
    if (usable()) load_chain(key);
    return true;
  }
  if (auto* x = std::get_if<cmd::UnloadChain>(&c)) {
    // The record goes before publish_wired runs, so the totals no longer hold its bytes. An
    // unknown key sends nothing to the child.
    if (chains_.erase(x->key) == 0) return true;
    forget_carries(x->key);
    publish_wired();
    request(codec::kind::kChainUnload, codec::write_meta(codec::ChainRef{x->key, false}),
            Pending{.kind = Pending::Kind::Plain});
    return true;
  }
  if (auto* x = std::get_if<cmd::SetSlotEnabled>(&c)) {
    auto it = chains_.find(x->key);
    if (it == chains_.end() || x->slot >= it->second.spec.slots.size()) return true;
    // The wish is recorded even while the chain is not loaded. Nothing is sent in that case, and
    // on_chain_loaded later compares the wish with what the load carried and sends the difference.
    it->second.spec.slots[x->slot].enabled = x->enabled;
    if (it->second.loaded)
      request(codec::kind::kSlotSetEnabled, codec::write_meta(codec::SlotEnabled{x->key, x->slot, x->enabled}),
              Pending{.kind = Pending::Kind::SlotEnabled, .key = x->key, .slot = x->slot});
    return true;
  }
  if (auto* x = std::get_if<cmd::SetState>(&c)) {
    auto* s = slot_of(x->key, x->state.slot);
    if (!s) return true;
    s->state = x->state;
    // The slot counts as not applied until a StateApplied with this state's generation comes back;
    // answers to an earlier state no longer match.
    s->applied = false;
    s->given();
    // A state that cannot be sent now is still stored, so the next load_chain sends it, provided
    // the slot is not quarantined then.
    if (!quarantined(x->key, x->state.slot) && usable()) send_state(x->key, x->state);
    return true;
  }
  if (auto* x = std::get_if<cmd::ParkChain>(&c)) {
    // The flag is set when the request goes out, not when the child confirms. wedge_tick reads it
    // to choose how to wake the chain, and it is cleared by the child's unparked event.
    if (auto it = chains_.find(x->key); it != chains_.end()) it->second.parked = true;
    request(codec::kind::kChainPark, codec::write_meta(codec::ChainRef{x->key, false}),
            Pending{.kind = Pending::Kind::Plain});
    return true;
  }
  if (auto* x = std::get_if<cmd::UnparkChain>(&c)) {
    // The group is stored at once, so a link or load built from now on uses it, while the parked
    // flag stays set until the child answers.
    if (auto it = chains_.find(x->key); it != chains_.end()) it->second.spec.ring_group = x->group;
    request(codec::kind::kChainUnpark, codec::write_meta(codec::ChainUnpark{x->key, x->group}),
            Pending{.kind = Pending::Kind::Plain});
    return true;
  }
  if (auto* x = std::get_if<cmd::PrepareFresh>(&c)) {
    auto it = chains_.find(x->key);
    // Refused here without asking the child, but still answered with a failed PreparedFresh, so
    // that whoever asked is not left waiting for an event.
    if (it == chains_.end() || it->second.spec.role != codec::Role::Render) {
      emit(ev::PreparedFresh{{}, std::string("not a render set"), x->key, 0, 0, false, false});
      return true;
    }
    request(codec::kind::kChainPrepareFresh, codec::write_meta(codec::ChainRef{x->key, false}),
            Pending{.kind = Pending::Kind::Plain});
    return true;
  }
  if (auto* x = std::get_if<cmd::RemarkSlot>(&c)) {
    if (auto* s = slot_of(x->key, x->slot)) s->capture_mark = true;
    return true;
  }
  return false;
}

// ---- loading ----

void Supervisor::load_chain(std::uint64_t key) {
  // The requests go out in a fixed order: load, stored states, held parameter sets, prepare. A set
  // sent before its state would be overwritten by it, and a prepare sent earlier would run on
  // plugins that lack their settings.
  auto it = chains_.find(key);
  if (it == chains_.end()) return;
  auto& ch = it->second;
  auto region = region::Region::create(ch.spec.geometry, key, ch.spec.role == codec::Role::Render ? 3 : 0, cfg_.rate);
  if (!region) {
    qor_ffi::console::err("qor-bridge: region for chain {}: {}", key, region.error().text());
    return;
  }
  codec::ChainLoad load;
  load.chainKey = key;
  load.instanceId = region->instance_id();
  load.role = ch.spec.role;
  load.group = ch.spec.ring_group;
  load.rate = cfg_.rate;
  load.maxFrames = ch.spec.geometry.maxFrames;
  load.chIn = ch.spec.geometry.chIn;
  load.chOut = ch.spec.geometry.chOut;
  load.maxMidi = ch.spec.geometry.maxMidi;
  load.maxParams = ch.spec.geometry.maxParams;
  load.tapSlot = ch.spec.geometry.tapSlot;
  // Announces the one descriptor that travels with the request, the duplicate of the region's
  // descriptor made below.
  load.fds = 1;
  ch.enabled_sent.clear();
  for (std::uint32_t i = 0; i < ch.spec.slots.size(); ++i) {
    const auto& s = ch.spec.slots[i];
    // A quarantined slot is sent without its plugin but keeps its place in the list, so slot
    // numbers mean the same on both sides.
    load.slots.push_back(codec::SlotDesc{quarantined(key, i) ? std::nullopt : ref_json(s.plugin), s.enabled});
    // Remembers what this load told the child. Toggles that arrive before the load is answered are
    // found by comparing against this list.
    ch.enabled_sent.push_back(s.enabled);
  }
  // Links handed out by link_of share ownership of the region, so one replaced here lives on until
  // the last link to it is released.
  ch.region = std::make_shared<region::Region>(std::move(*region));
  // Clearing both flags lets maybe_ready announce the chain anew and makes publish_wired leave out
  // its bytes until the child reports them again.
  ch.loaded = ch.ready = false;
  ch.load_started = now();
  publish_wired();
  // The request takes ownership of the descriptor it sends, so it gets a duplicate and the region
  // keeps its own.
  qor_ffi::Fd fd(::fcntl(ch.region->fd(), F_DUPFD_CLOEXEC, 0));
  request(codec::kind::kChainLoad, codec::write_meta(load), Pending{.kind = Pending::Kind::Plain}, std::move(fd));
  std::uint32_t sent = 0;
  for (std::uint32_t i = 0; i < ch.slots.size(); ++i) {
    const auto& s = ch.slots[i];
    if (!s.state || quarantined(key, i)) continue;
    if (!send_state(key, *s.state)) continue;
    ++sent;
    // From the second child on, each state sent must be answered before stable_tick renews the
    // restart budget. Otherwise a state that kills the child on every load could earn a fresh
    // budget each time.
    if (child_ && child_->incarnation >= 2) child_->awaiting_verify.insert({key, i});
  }
  // Counts just the states that really went out; on_state_applied takes one off for each matching
  // answer.
  ch.states_outstanding = sent;
  // The sets confirmed since each stored state go over it again before
  // anything can read the plugin; the next capture burst reads it.
  for (std::uint32_t i = 0; i < ch.slots.size(); ++i) {
    auto& s = ch.slots[i];
    if (s.held.empty() || quarantined(key, i)) continue;
    // These go out as Plain requests, not as ParamSet, so wedge_tick does not count them among the
    // sets a client is waiting for.
    for (const auto& [id, value] : s.held)
      request(codec::kind::kParamSet, codec::write_meta(codec::ParamSet{key, i, id, value}),
              Pending{.kind = Pending::Kind::Plain});
    s.capture_mark = true;
  }
  request(codec::kind::kChainPrepare, codec::write_meta(codec::ChainRef{key, false}),
          Pending{.kind = Pending::Kind::Plain});
}

// Unloads and loads the chain within the same child. The record stays in the map, so spec, stored
// states and held sets carry over. Open editors are reported gone first, since the unload takes
// away the plugins they belong to.
void Supervisor::reload(std::uint64_t key) {
  auto it = chains_.find(key);
  if (it == chains_.end()) return;
  for (std::uint32_t i = 0; i < it->second.slots.size(); ++i) {
    auto& s = it->second.slots[i];
    if (!s.editor_open) continue;
    s.editor_open = false;
    emit(ev::EditorGone{key, i});
  }
  request(codec::kind::kChainUnload, codec::write_meta(codec::ChainRef{key, false}),
          Pending{.kind = Pending::Kind::Plain});
  load_chain(key);
}

// A quarantined slot keeps its place in the list but shows no notices and no editor, so the index
// of an entry is still its slot number. An unknown key gives an empty list.
std::vector<ReadySlot> Supervisor::notice_slots(std::uint64_t key) const {
  std::vector<ReadySlot> out;
  auto it = chains_.find(key);
  if (it == chains_.end()) return out;
  for (std::uint32_t i = 0; i < it->second.slots.size(); ++i) {
    const auto& s = it->second.slots[i];
    const bool q = quarantined(key, i);
    out.push_back(ReadySlot{q ? std::vector<std::string>{} : s.notices, s.latency, s.param_count, s.loaded, q,
                            !q && s.has_editor});
  }
  return out;
}

// Tells whether any slot's notices changed. Slots that are not loaded, are quarantined or lie
// beyond the given lists end up empty. The comparison uses the clamped list, so a difference that
// clamping removes is not reported as a change.
bool Supervisor::replace_notices(std::uint64_t key, const std::vector<std::vector<std::string>>& lists) {
  auto it = chains_.find(key);
  if (it == chains_.end()) return false;
  bool changed = false;
  for (std::uint32_t j = 0; j < it->second.slots.size(); ++j) {
    auto& s = it->second.slots[j];
    std::vector<std::string> next;
    if (s.loaded && !quarantined(key, j) && j < lists.size()) next = codec::slot_notices_clamped(lists[j]);
    changed = changed || next != s.notices;
    s.notices = std::move(next);
  }
  return changed;
}

// Null when the chain, the child or the region is absent. Latency, group and depth are copied as
// they stand now, so a later change needs a new link; region and page are shared and stay alive as
// long as the link does.
ev::Link Supervisor::link_of(std::uint64_t key) const {
  auto it = chains_.find(key);
  if (it == chains_.end() || !child_ || !it->second.region) return nullptr;
  const auto& ch = it->second;
  auto link = std::make_shared<rt::ChainLink>();
  link->targets = ch.spec.targets;
  link->region = ch.region;
  link->page = child_->page;
  link->latency = ch.latency;
  link->ring_group = ch.spec.ring_group;
  link->depth = ch.spec.depth;
  link->dry = ch.spec.dry;
  return link;
}

// Announces a loaded chain once per load: the ready flag stays set until load_chain or death_as
// clears it, so a second prepared event passes without another ChainReady.
void Supervisor::maybe_ready(std::uint64_t key) {
  auto it = chains_.find(key);
  if (it == chains_.end() || !it->second.loaded || it->second.ready) return;
  auto& ch = it->second;
  ch.ready = true;
  ch.down = false;
  if (auto link = link_of(key)) {
    std::vector<std::string> names;
    for (const auto& s : ch.slots) names.push_back(s.name);
    emit(ev::ChainReady{std::move(names), notice_slots(key), std::move(link), key, child_->incarnation});
  }
  // After a death the restart is reported once, when every chain is ready again. With three chains
  // the first two calls leave at the loop below and the third emits. A chain that does not load
  // holds the notice back.
  if (!restart_notice_) return;
  for (const auto& [k, c] : chains_)
    if (!c.ready) return;
  restart_notice_ = false;
  emit(ev::HostRestarted{std::exchange(restarted_, {}), last_reason_});
}

// ---- child events ----

void Supervisor::on_chain_loaded(const codec::ChainLoaded& e) {
  auto it = chains_.find(e.chainKey);
  if (it == chains_.end()) return;
  auto& ch = it->second;
  if (e.ok) {
    for (std::uint32_t i = 0; i < ch.spec.slots.size(); ++i) {
      // A slot may have been toggled while the load was under way, when SetSlotEnabled sends
      // nothing. If the load said enabled and the spec now says disabled, one request goes out
      // here; equal values send none.
      const bool sent = i < ch.enabled_sent.size() ? ch.enabled_sent[i] : true;
      if (ch.spec.slots[i].enabled != sent)
        request(codec::kind::kSlotSetEnabled,
                codec::write_meta(codec::SlotEnabled{e.chainKey, i, ch.spec.slots[i].enabled}),
                Pending{.kind = Pending::Kind::SlotEnabled, .key = e.chainKey, .slot = i});
    }
  }
  ch.wired = e.ok ? e.wiredBytes : 0;
  ch.unwired = e.ok ? e.unwiredBytes : 0;
  // Must be set before publish_wired, which skips chains that are not loaded.
  ch.loaded = e.ok;
  publish_wired();
  std::uint64_t quarantined_latency = 0;
  for (std::uint32_t i = 0; i < ch.slots.size(); ++i) {
    auto& s = ch.slots[i];
    // The child may report fewer slots than the chain has. The rest are cleared, so figures from
    // an earlier load do not linger.
    if (i >= e.slots.size()) {
      s.name.clear();
      s.loaded = s.has_editor = false;
      s.notices.clear();
      s.latency = s.param_count = 0;
      continue;
    }
    const auto& info = e.slots[i];
    const bool q = quarantined(e.chainKey, i);
    // The name is cut to 64 characters and kept even for a quarantined slot, so events can still
    // say which plugin it is; everything below is emptied for such a slot.
    s.name = params::cut_chars(info.name, 64);
    s.loaded = info.ok && !q;
    s.has_editor = s.loaded && info.hasEditor;
    s.notices = s.loaded ? codec::slot_notices_clamped(info.notices) : std::vector<std::string>{};
    s.latency = q ? 0 : std::min(info.latency, kMaxLatency);
    s.param_count = q ? 0 : std::min(info.paramCount, kMaxParams);
    if (q) quarantined_latency += info.latency;
  }
  // The child's total less what it reported for quarantined slots: 700 with 200 quarantined gives
  // 500. Should the quarantined sum exceed the total, the result is 0 rather than a wrapped
  // number. The sum is 64 bits wide and uses the unclamped values.
  const std::uint64_t lat = e.latency > quarantined_latency ? e.latency - quarantined_latency : 0;
  ch.latency = static_cast<std::uint32_t>(std::min<std::uint64_t>(lat, kMaxLatency));
}

// An answer touches the slot's applied flag and counters when its generation equals that of the
// stored state. If generation 5 is stored, a late answer for 4 neither marks the slot applied nor
// emits StateApplied, though a failure is still counted.
void Supervisor::on_state_applied(const codec::StateApplied& e) {
  auto* s = slot_of(e.chainKey, e.slot);
  auto it = chains_.find(e.chainKey);
  const bool answers = s && s->state && s->state->generation == e.gen;
  if (answers) {
    s->applied = e.ok;
    if (it->second.states_outstanding > 0) --it->second.states_outstanding;
  }
  if (!e.ok) ctr_.states_failed.fetch_add(1, std::memory_order_relaxed);
  std::optional<codec::Applied> record = e.applied;
  if (record) {
    // A partial record makes sense only for a failed apply in which exactly one of the two parts
    // was taken. With ok set, or with both parts alike, it contradicts itself and is dropped from
    // the event.
    if (e.ok || record->component == record->controller) {
      ctr_.applied_invalid.fetch_add(1, std::memory_order_relaxed);
      qor_ffi::console::err(
          "qor-bridge: chain {} slot {}: state.applied with an invalid `applied` {} (ok {}): a protocol error; the "
          "slot is reported moved",
          e.chainKey, e.slot, codec::write_meta(*record), e.ok);
      record.reset();
    } else {
      ctr_.states_partial.fetch_add(1, std::memory_order_relaxed);
    }
    // Set for a rejected record too: whatever the child did, the plugin may no longer match the
    // last capture.
    if (s) s->set_since_capture = true;
  }
  if (answers) {
    // Applied or refused, the state is answered: the restart budget may renew.
    if (child_) child_->awaiting_verify.erase({e.chainKey, e.slot});
    if (e.ok) {
      if (!e.applied && e.childGeneration) {
        // Taking the larger value keeps the generations from going back: a slot at 9 that gets an
        // answer carrying 7 stays at 9.
        s->child_gen = std::max(s->child_gen, *e.childGeneration);
        s->captured_gen = std::max(s->captured_gen, *e.childGeneration);
        s->own_seen = std::max(s->own_seen, *e.childGeneration);
      }
    }
    emit(ev::StateApplied{e.childGeneration, e.chainKey, e.gen, e.slot, record, e.ok});
  }
  // Tests the record as received, not the checked copy, so an invalid one still reports the slot
  // as moved. It also runs for an answer to a replaced state.
  if (e.applied && s) emit(ev::Moved{{{e.chainKey, e.slot, s->child_gen}}});
}

// Counts and reports each reactivation. An abandoned one goes further: the slot is quarantined and
// the chain reloaded without it, after the other slots have been read so that their current state
// survives the reload.
void Supervisor::on_reactivated(const codec::SlotReactivated& e) {
  auto it = chains_.find(e.chainKey);
  if (it == chains_.end() || quarantined(e.chainKey, e.slot)) return;
  auto& ch = it->second;
  const auto budget = handover::cycle_budget(ch.spec.geometry.maxFrames, cfg_.rate);
  if (e.slot >= ch.slots.size()) return;
  auto& s = ch.slots[e.slot];
  // Any of the three flags makes a stall, as does a cycle over the budget. The reported time is
  // capped at INT64_MAX first, since a larger one would turn negative in the signed conversion and
  // pass as short.
  const bool stall =
      e.forcedTake || e.takeGivenUp || e.abandoned ||
      std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(e.cycleNs, INT64_MAX))) > budget;
  s.reactivations = sat_inc(s.reactivations);
  s.bypassed_total = sat_inc(s.bypassed_total, e.bypassedBlocks);
  if (stall) s.stalls = sat_inc(s.stalls);
  // Misaligned blocks are reported as at most the bypassed ones: 12 misaligned out of 10 bypassed
  // is passed on as 10.
  emit(ev::SlotReactivated{s.name, e.chainKey, e.cycleNs, e.slot, std::min(e.latency, kMaxLatency), e.bypassedBlocks,
                           std::min(e.misaligned, e.bypassedBlocks), s.reactivations, s.bypassed_total, s.stalls,
                           e.forcedTake, e.takeGivenUp, e.abandoned, stall});
  ctr_.reactivations.fetch_add(1, std::memory_order_relaxed);
  if (stall) ctr_.reactivation_stalls.fetch_add(1, std::memory_order_relaxed);
  if (e.takeGivenUp || e.abandoned) ctr_.reactivations_given_up.fetch_add(1, std::memory_order_relaxed);
  if (!e.abandoned) return;
  // The slot enters the quarantine before the loop below, which therefore does not ask it for its
  // state.
  quarantine_.insert({e.chainKey, e.slot});
  ctr_.quarantined.store(static_cast<std::uint32_t>(quarantine_.size()));
  emit(ev::Quarantined{s.name, "reactivation", e.chainKey, e.slot});
  // The deadline bounds the wait for the reads: due_reloads goes ahead after one second with
  // whatever has arrived.
  Reload r{e.chainKey, {}, now() + std::chrono::seconds(1)};
  for (std::uint32_t i = 0; i < ch.slots.size(); ++i) {
    if (!ch.slots[i].loaded || quarantined(e.chainKey, i)) continue;
    r.slots.insert(i);
    request(codec::kind::kStateGet, codec::write_meta(codec::StateGet{e.chainKey, i, false}),
            Pending{.kind = Pending::Kind::ReloadRead, .key = e.chainKey, .slot = i});
  }
  // With no other loaded slot there is no answer to wait for, and on_reload_read would never fire
  // for this entry, so the reload happens at once.
  if (r.slots.empty()) reload(e.chainKey);
  else reloads_.push_back(std::move(r));
}

// Each answer, good or bad, strikes its slot off the pending reload, and the last one starts it. A
// good frame is also passed on as an ordinary read, so a reload read serves the normal capture
// path as well.
void Supervisor::on_reload_read(const codec::Frame& f, const Pending& p) {
  const bool error = (f.flags & codec::kFlagError) != 0;
  const bool usable_state = !error && qorp::check(f.blob).has_value();
  if (!error) on_state_get(f, Pending{.kind = Pending::Kind::Read, .key = p.key, .slot = p.slot});
  auto r = std::find_if(reloads_.begin(), reloads_.end(),
                        [&](const Reload& x) { return x.key == p.key && x.slots.contains(p.slot); });
  // If the deadline or a death has already removed the entry, a late answer counts as a plain read
  // and starts nothing.
  if (r == reloads_.end()) return;
  if (usable_state) {
    if (auto* s = slot_of(p.key, p.slot)) {
      const std::uint64_t gen = s->state ? s->state->generation : 0;
      // The fresh bytes keep the old generation number, so the child's answer after the reload
      // still matches the stored state. The held sets go because the read was taken from a plugin
      // that already had them; a failed read leaves both state and sets alone.
      s->state = StateBlob{std::make_shared<const std::vector<std::byte>>(f.blob), gen, p.slot};
      s->held.clear();
    }
  } else {
    ctr_.readbacks_failed.fetch_add(1, std::memory_order_relaxed);
  }
  r->slots.erase(p.slot);
  if (r->slots.empty()) {
    // The key is copied because the erase invalidates r.
    const auto key = r->key;
    reloads_.erase(r);
    reload(key);
  }
}

// Reloads every chain whose wait has run out, even though some slots have not answered; those come
// back with their last stored state and held sets.
void Supervisor::due_reloads() {
  const Time t = now();
  for (std::size_t i = 0; i < reloads_.size();) {
    if (reloads_[i].due > t) {
      ++i;
      continue;
    }
    // The entry is moved out before the erase, and i stays put because the next entry slides into
    // its place.
    const auto r = std::move(reloads_[i]);
    reloads_.erase(reloads_.begin() + static_cast<std::ptrdiff_t>(i));
    // Each slot still unanswered counts as one failed read, so a chain waiting on three slots adds
    // 3.
    ctr_.readbacks_failed.fetch_add(r.slots.size(), std::memory_order_relaxed);
    reload(r.key);
  }
}

// True means the frame's kind belongs here, not that it had an effect: one whose meta does not
// parse is dropped and still reported as handled. False passes the frame back to the caller.
bool Supervisor::chain_event(const codec::Frame& f) {
  using namespace codec::kind;
  switch (f.kind) {
    case kChainLoaded:
      if (auto e = codec::parse_meta<codec::ChainLoaded>(f.meta)) on_chain_loaded(*e);
      return true;
    case kStateApplied:
      if (auto e = codec::parse_meta<codec::StateApplied>(f.meta)) on_state_applied(*e);
      return true;
    case kChainPrepared: {
      auto e = codec::parse_meta<codec::ChainPrepared>(f.meta);
      if (!e || !e->ok) return true;
      // The notices are replaced before maybe_ready, so a first ChainReady already carries them. A
      // separate SlotNotices goes out just for a chain announced before, and only if something
      // changed.
      const bool changed = replace_notices(e->chainKey, e->slotNotices);
      if (auto it = chains_.find(e->chainKey); it != chains_.end()) {
        if (e->wiredBytes) it->second.wired = *e->wiredBytes;
        if (e->unwiredBytes) it->second.unwired = *e->unwiredBytes;
        if (changed && it->second.ready)
          emit(ev::SlotNotices{notice_slots(e->chainKey), e->chainKey, child_->incarnation});
      }
      publish_wired();
      maybe_ready(e->chainKey);
      return true;
    }
    case kChainPreparedFresh: {
      auto e = codec::parse_meta<codec::ChainPreparedFresh>(f.meta);
      if (!e) return true;
      const bool notices = e->slotNotices.has_value();
      if (e->ok && notices) replace_notices(e->chainKey, *e->slotNotices);
      // A NaN, infinite or negative duration is reported as 0.
      const double ms = std::isfinite(e->ms) && e->ms >= 0 ? e->ms : 0;
      emit(ev::PreparedFresh{notice_slots(e->chainKey), e->error, e->chainKey, ms, std::min(e->latency, kMaxLatency),
                             notices, e->ok});
      return true;
    }
    case kChainParked:
      if (auto e = codec::parse_meta<codec::ChainRef>(f.meta)) emit(ev::Parked{e->chainKey});
      return true;
    case kChainUnparked:
      if (auto e = codec::parse_meta<codec::ChainUnpark>(f.meta)) {
        if (auto it = chains_.find(e->chainKey); it != chains_.end()) it->second.parked = false;
        // Groups above 3 are reported as 3, which also keeps the narrowing to eight bits from
        // wrapping: 256 would otherwise come out as 0.
        emit(ev::Unparked{e->chainKey, static_cast<std::uint8_t>(std::min<std::uint32_t>(e->group, 3))});
      }
      return true;
    case kSlotReactivated:
      if (auto e = codec::parse_meta<codec::SlotReactivated>(f.meta)) on_reactivated(*e);
      return true;
    default: return false;
  }
}

}  // namespace qor_bridge::supervisor
