// Save-point bursts: when the states that moved are read back from the live
// host, how long the engine waits for them, the requests that wait with
// them, the last capture at the stop and the marking of moved slots.
#include <fmt/format.h>
#include <algorithm>
#include <thread>

#include "plugin_capture/internal.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/persistence/project_export.hpp"
#include "qor_engine_core/plugins/bridge_router/host.hpp"
#include "qor_engine_core/plugins/param_requests.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::plugin_capture {

namespace sv = qor_bridge::supervisor;

bridge_router::PluginBridge* live_bridge(plugins::PluginDesk& d) {
  if (!d.live_host.bridge || !d.live_host.bridge->running()) return nullptr;
  return &*d.live_host.bridge;
}

bool takes_states(const control::Session& s, const plugins::PluginDesk& d) {
  const auto& c = d.capture;
  return s.proj && (s.proj->path || c.first_save || c.untitled_edit) && !s.proj->read_only();
}

bool child_started(const plugins::PluginDesk& d) {
  return d.live_host.bridge && d.live_host.bridge->running() && d.live_host.pid.has_value();
}

const live_chains::Entry* entry_of(const plugins::PluginDesk& d, Key key) {
  const auto set = live_chains::set_of(key);
  const auto& t = set == live_chains::SetId::Arrangement ? d.arrangement_chains : d.composition_chains;
  return t.find(key);
}

live_chains::Entry* entry_of(plugins::PluginDesk& d, Key key) {
  return live_chains::table(d, live_chains::set_of(key)).find(key);
}

std::optional<Uuid> slot_of(const plugins::PluginDesk& d, const Instance& at) {
  if (const auto* en = entry_of(d, at.first); en != nullptr && at.second < en->slots.size())
    return en->slots[at.second];
  const auto& c = d.capture;
  if (c.swap)
    if (const auto o = c.swap->owed.find(at); o != c.swap->owed.end()) return o->second;
  if (const auto w = c.watches.find(at); w != c.watches.end()) return w->second.slot;
  return std::nullopt;
}

bool send_burst(plugins::PluginDesk& d, std::uint64_t seq, std::vector<Instance> reads) {
  auto* b = live_bridge(d);
  if (b == nullptr) return false;
  sv::cmd::StartBurst burst;
  burst.token = seq;
  burst.duration = std::chrono::duration_cast<sv::Duration>(kBurstTimeout);
  burst.budget = kBurstBudget;
  burst.reads = std::move(reads);
  return !b->send(std::move(burst));
}

namespace {

/// A burst could start but for the host.
bool burst_possible_but_host(const control::Session& s, const plugins::PluginDesk& d) {
  if (!takes_states(s, d)) return false;
  if (d.host_hooks.render_locked()) return false;
  return !d.composition_chains.entries.empty() || !d.arrangement_chains.entries.empty();
}

}  // namespace

bool burst_possible(const control::Session& s, const plugins::PluginDesk& d) {
  return burst_possible_but_host(s, d) && child_started(d);
}

bool start(control::Session& s, plugins::PluginDesk& d, std::uint8_t reason) {
  auto& c = d.capture;
  if (!burst_possible(s, d)) {
    if (d.composition_chains.entries.empty() && d.arrangement_chains.entries.empty()) return false;
    stale_all_moved(s, d);
    return false;
  }
  const std::uint64_t seq = ++c.burst_counter;
  auto marks = std::exchange(c.unsent_marks, {});
  if (!send_burst(d, seq, marks)) {
    c.unsent_marks = std::move(marks);
    stale_all_moved(s, d);
    return false;
  }
  const auto now = s.now();
  const bool in_flight = c.burst_due.has_value();
  const std::uint8_t old = c.burst_reason;
  c.burst_due = now + kBurstTimeout + kBurstMargin;
  c.burst_seq = seq;
  c.burst_answered = false;
  if (!in_flight) c.burst_reason = reason;
  else if (old == 2 || reason == 2) c.burst_reason = 2;
  else if (old == 1) c.burst_reason = 1;
  else c.burst_reason = reason;
  // The burst also reads what a pending swap owes.
  if (c.swap) {
    c.swap->seq = seq;
    c.swap->due = std::max(c.swap->due, now + kBurstTimeout + kBurstMargin);
  }
  return true;
}

void stale_all_moved(control::Session& s, plugins::PluginDesk& d) {
  auto& c = d.capture;
  for (const auto& s : c.moved_slots)
    if (c.stale_slots.insert(s).second) c.stale_dirty = true;
  sync_stale(s, d);
}

std::optional<Clock::time_point> deadline(const control::Session& s, const plugins::PluginDesk& d) {
  const auto& c = d.capture;
  std::optional<Clock::time_point> p = c.burst_due;
  if (c.swap && (!p || c.swap->due < *p)) p = c.swap->due;
  if (c.sets_due && (!p || *c.sets_due < *p)) p = c.sets_due;
  std::optional<Clock::time_point> w;
  for (const auto& [at, watch] : c.watches)
    if (watch.due && (!w || *watch.due < *w)) w = watch.due;
  if (!p) return w;
  // While a burst or a swap is pending the host's answers are drained
  // every 2 ms.
  auto next = std::min(*p, s.now() + std::chrono::milliseconds(2));
  if (w && *w < next) next = *w;
  return next;
}

void turn(control::Session& s, plugins::PluginDesk& d, Cx& cx) {
  auto& c = d.capture;
  if (!c.pending_reads.empty()) {
    const bool in_flight = c.burst_due.has_value();
    apply_reads(s, d, &cx, in_flight && c.burst_reason == 2, !in_flight || c.burst_reason == 0);
  }
  watches_and_swap(s, d);
  release_after_sets(s, d, cx);
  if (!c.burst_due) return;
  const auto now = s.now();
  if (!c.burst_answered && now < *c.burst_due) return;
  c.burst_due.reset();
  const bool first = std::exchange(c.first_save, false);
  c.untitled_edit = false;
  if (!c.burst_answered)
    qor_ffi::console::err(
        "qor-core: a save point's plugin-state burst did not answer within {} ms: its moved slots are stale", 175);
  stale_all_moved(s, d);
  if (c.burst_reason != 0) {
    c.save_owed = false;
    if (!c.held_requests.empty()) {
      if (!c.save_waits.empty() && save_waits_on(s, d, cx, first)) return;
      // Held requests go in their order of arrival; one of them may open
      // another document, whose capture keeps the rest held.
      while (!c.held_requests.empty()) {
        Request rq = std::move(c.held_requests.front());
        c.held_requests.pop_front();
        c.redispatching = true;
        s.redispatch(cx, std::move(rq));
        d.capture.redispatching = false;
      }
      d.host_hooks.unpark(cx);
      return;
    }
  }
  c.save_owed = true;
  d.host_hooks.autosave();
}

namespace {

/// The slot is in one of the live chain tables.
bool hosted(const plugins::PluginDesk& d, const Uuid& slot) {
  for (const auto* t : {&d.composition_chains, &d.arrangement_chains})
    for (const auto& en : t->entries)
      if (en.position_of(slot)) return true;
  return false;
}

/// The host is coming back: its child died and the next one has not
/// answered its hello. A host given up is not coming back.
bool host_restarting(const plugins::PluginDesk& d) {
  return d.live_host.bridge && d.live_host.bridge->running() && !d.live_host.exhausted && !d.live_host.pid.has_value();
}

/// A save, a save as or an export answered without storing: the slots
/// whose sets it could not read. Nothing was sent to the writer, so the
/// package (and the copy's place) is as it was; the request may be asked
/// again. A save answers as its refusals do, a save as with its own code,
/// an export as a package that does not hold the open document.
void refuse_save(Cx& cx, Request& rq, method::Capture form, const std::set<Uuid>& slots, std::string_view why) {
  using qor_json::Object, qor_json::Value;
  qor_json::Array ids;
  for (const auto& slot : slots) ids.emplace_back(slot.str());
  if (form == method::Capture::Save) {
    cx.answer(std::move(rq.reply),
              std::unexpected(qor_wire::codes::RpcError::typed(kSetsUnread, std::string(why),
                                                               Value(Object{{"retryable", Value(true)},
                                                                            {"slots", Value(std::move(ids))}}))));
    return;
  }
  if (form == method::Capture::Export) {
    auto e = project_export::behind(project_export::kStatesUnread, std::string(why));
    if (auto* o = e.details.get_object()) {
      o->insert_or_assign("retryable", Value(true));
      o->insert_or_assign("slots", Value(std::move(ids)));
    }
    cx.answer(std::move(rq.reply),
              std::unexpected(qor_wire::codes::RpcError::typed(e.code, e.message, std::move(e.details))));
    return;
  }
  cx.answer(std::move(rq.reply), Value(Object{{"errorCode", Value(kSetsUnread)},
                                              {"retryable", Value(true)},
                                              {"slots", Value(std::move(ids))},
                                              {"success", Value(false)},
                                              {"why", Value(why)}}));
}

/// Why a save could not store the sets sent on `n` slots: the host has not
/// answered them within the wait.
std::string unanswered_why(std::size_t n) {
  return fmt::format(
      "the plugin host did not answer the parameter sets sent on {} slot(s) within {} ms; nothing was "
      "written: retry",
      n, std::chrono::milliseconds(kSetsWait).count());
}

/// Why a save could not read the states of `n` slots holding answered
/// sets: the host restarting, past the save's wait, or refusing the burst.
std::string unread_why(const plugins::PluginDesk& d, std::size_t n, bool waited) {
  if (host_restarting(d))
    return fmt::format(
        "the plugin host is restarting: the states of {} slot(s) holding answered sets cannot be read; "
        "nothing was written: retry once it is back",
        n);
  if (waited)
    return fmt::format(
        "the plugin host did not answer the states of {} slot(s) holding answered sets within {} ms; "
        "nothing was written: retry",
        n, std::chrono::milliseconds(kSaveWait).count());
  return fmt::format(
      "the plugin host refused to read the states of {} slot(s) holding answered sets; nothing was "
      "written: retry",
      n);
}

/// Asks the host to read every instance of the slots with the next burst.
void mark_for_reading(plugins::PluginDesk& d, const std::set<Uuid>& slots) {
  auto& marks = d.capture.unsent_marks;
  for (const auto* t : {&d.composition_chains, &d.arrangement_chains})
    for (const auto& en : t->entries)
      for (std::uint32_t i = 0; i < en.slots.size(); ++i) {
        const Instance at{en.key, i};
        if (slots.contains(en.slots[i]) && std::find(marks.begin(), marks.end(), at) == marks.end())
          marks.push_back(at);
      }
}

}  // namespace

std::set<Uuid> unstored_sets(const control::Session& s, const plugins::PluginDesk& d) {
  std::set<Uuid> out;
  for (const auto& slot : d.capture.moved_slots)
    if (holds_unstored_sets(s, d, slot) && hosted(d, slot)) out.insert(slot);
  return out;
}

bool holds_unstored_sets(const control::Session& s, const plugins::PluginDesk& d, const Uuid& slot) {
  const auto held = d.host_params.find(slot);
  if (held == d.host_params.end() || held->second.values.empty()) return false;
  const auto ref = stored_ref(s, slot);
  if (!ref) return false;
  const std::optional<std::string> state = *ref ? std::optional((*ref)->str()) : std::nullopt;
  return held->second.state == state;
}

bool save_waits_on(control::Session& s, plugins::PluginDesk& d, Cx& cx, bool first) {
  auto& c = d.capture;
  // A slot read and applied since has left the moved slots; one no chain
  // hosts any more has nothing left to read.
  std::erase_if(c.save_waits, [&](const Uuid& slot) { return !c.moved_slots.contains(slot) || !hosted(d, slot); });
  if (c.save_waits.empty()) {
    c.save_until.reset();
    return false;
  }
  const auto waits = std::exchange(c.save_waits, {});
  const auto until = std::exchange(c.save_until, std::nullopt);
  const bool waited = !until || s.now() + kBurstTimeout + kBurstMargin > *until;
  if (!waited) {
    mark_for_reading(d, waits);
    c.first_save = first;
    if (start(s, d, 1)) {
      c.save_waits = waits;
      c.save_until = until;
      return true;
    }
    c.first_save = false;
  }
  // A host given up refused the sets since: the save stores what it has,
  // the moved slots stale.
  if (d.live_host.exhausted) return false;
  // Stored without them the song would lose what was answered: the save
  // is refused and the next requests go on.
  Request rq = std::move(c.held_requests.front());
  c.held_requests.pop_front();
  refuse_save(cx, rq, c.save_form, waits, unread_why(d, waits.size(), waited));
  return false;
}

namespace {

/// A save that gives a song without a package its package.
bool saves_first(const control::Session& s, const Request& request) {
  if (!s.proj || s.proj->path) return false;
  const auto path = control::path_param(request.params, {"path", "filePath"});
  return path && !facade::not_absolute(*path) && control::is_package(*path);
}

}  // namespace

namespace {

/// The request waits, held, for the outcome of the parameter sets sent
/// before it: their capture can only follow that.
bool waits_for_sets(control::Session& s, plugins::PluginDesk& d) {
  auto& c = d.capture;
  if (c.sets_passed || sets_in_flight(s, d).empty()) return false;
  c.sets_due = s.now() + kSetsWait;
  return true;
}

}  // namespace

void release_after_sets(control::Session& s, plugins::PluginDesk& d, Cx& cx) {
  auto& c = d.capture;
  if (c.sets_due) {
    if (s.now() < *c.sets_due && !sets_in_flight(s, d).empty()) return;
  } else if (c.held_requests.empty() || c.burst_due || c.redispatching) {
    return;
  }
  // (Held requests with neither wait are let go too: nothing else would.)
  c.sets_due.reset();
  auto held = std::exchange(c.held_requests, {});
  // Each goes through its own hold again, now that the sets' outcomes are
  // in (or past the wait); once one is held the rest queue behind it.
  c.sets_passed = true;
  while (!held.empty()) {
    if (!d.capture.held_requests.empty()) {
      for (auto& rq : held) d.capture.held_requests.push_back(std::move(rq));
      break;
    }
    Request rq = std::move(held.front());
    held.pop_front();
    d.capture.redispatching = false;
    s.redispatch(cx, std::move(rq));
  }
  d.capture.sets_passed = false;
  if (d.capture.held_requests.empty()) d.host_hooks.unpark(cx);
}

std::optional<Request> hold(control::Session& s, plugins::PluginDesk& d, Cx& cx, Request request,
                            method::Capture capture) {
  auto& c = d.capture;
  const bool here = capture == method::Capture::SaveHere;
  const bool save = here || capture == method::Capture::Save || capture == method::Capture::Export;
  if (c.held_requests.empty()) {
    if (waits_for_sets(s, d)) {
      c.held_requests.push_back(std::move(request));
      return std::nullopt;
    }
    // Once a first save's target is known, the states read go into the
    // package it creates.
    const bool first = here && saves_first(s, request);
    // Past that wait the sets still unanswered may land later: stored
    // without them, the song or its copy would lack what is answered after.
    if (save && c.sets_passed && (first || takes_states(s, d)))
      if (const auto sent = sets_in_flight(s, d); !sent.empty()) {
        refuse_save(cx, request, capture, sent, unanswered_why(sent.size()));
        return std::nullopt;
      }
    if (first) c.first_save = true;
    // A save, a save as or an export stores the sets answered before it, or
    // nothing: it waits for their slots' states and is refused while they
    // cannot be read.
    const auto waits = save ? unstored_sets(s, d) : std::set<Uuid>{};
    const bool could = !waits.empty() && burst_possible_but_host(s, d);
    if (could && host_restarting(d)) {
      if (first) c.first_save = false;
      refuse_save(cx, request, capture, waits, unread_why(d, waits.size(), false));
      return std::nullopt;
    }
    if (start(s, d, save ? 1 : 2)) {
      c.held_requests.push_back(std::move(request));
      c.save_waits = waits;
      c.save_form = capture;
      if (waits.empty()) c.save_until.reset();
      else c.save_until = s.now() + kSaveWait;
      return std::nullopt;
    }
    if (first) c.first_save = false;
    // The host refused the burst: the sets cannot be read now.
    if (could && !d.live_host.exhausted) {
      refuse_save(cx, request, capture, waits, unread_why(d, waits.size(), false));
      return std::nullopt;
    }
  }
  return request;
}

std::optional<Request> hold_render(control::Session& s, plugins::PluginDesk& d, Request request) {
  auto& c = d.capture;
  if (!c.held_requests.empty()) {
    c.held_requests.push_back(std::move(request));
    return std::nullopt;
  }
  if (waits_for_sets(s, d)) {
    c.held_requests.push_back(std::move(request));
    return std::nullopt;
  }
  if (!c.moved_slots.empty() && burst_possible(s, d) && start(s, d, 1)) {
    c.held_requests.push_back(std::move(request));
    return std::nullopt;
  }
  return request;
}

void quit(control::Session& s, plugins::PluginDesk& d) {
  if (!start(s, d, 2)) return;
  auto& c = d.capture;
  // The wait sleeps, so it is measured on the steady clock itself.
  const auto limit = Clock::now() + kBurstTimeout + kBurstMargin;
  for (;;) {
    bridge_router::pump_capture(s, d);
    if (!c.burst_due || c.burst_answered || Clock::now() >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c.burst_due.reset();
  apply_reads(s, d, nullptr, true, false);
  c.first_save = c.untitled_edit = false;
  stale_all_moved(s, d);
}

void remark(control::Session& s, plugins::PluginDesk& d, Key key, std::uint32_t slot) {
  auto& c = d.capture;
  const Instance at{key, slot};
  auto* b = live_bridge(d);
  const bool sent = b != nullptr && !b->send(sv::cmd::RemarkSlot{key, slot});
  if (!sent && std::find(c.unsent_marks.begin(), c.unsent_marks.end(), at) == c.unsent_marks.end())
    c.unsent_marks.push_back(at);
  if (const auto* en = entry_of(std::as_const(d), key); en != nullptr && slot < en->slots.size())
    c.moved_slots.insert(en->slots[slot]);
  const auto now = s.now();
  if (!c.moved_since) {
    c.moved_since = now;
    c.moved_at = now;
  } else {
    c.moved_at = std::max(c.moved_at, now);
  }
}

void host_param_set(control::Session& s, plugins::PluginDesk& d, Key key, std::uint32_t slot,
                    std::uint64_t generation) {
  auto& c = d.capture;
  const Instance at{key, slot};
  moved_past_refusal(s, d, at);
  // A read the host took before the set reached the plug-in (a swap's, or
  // one answered just before it) does not have it.
  auto& mark = c.move_marks[at];
  mark = std::max(mark, generation);
  c.host_edits.insert(at);
  remark(s, d, key, slot);
}

void user_touched(plugins::PluginDesk& d, const std::vector<std::string>& keys) {
  constexpr std::string_view kHead = "slot:", kTail = ":stateRef";
  for (const std::string_view k : keys) {
    if (k.size() < kHead.size() + kTail.size() || !k.starts_with(kHead) || !k.ends_with(kTail)) continue;
    const auto id = Uuid::parse(k.substr(kHead.size(), k.size() - kHead.size() - kTail.size()));
    if (id) d.capture.touched_slots.insert(*id);
  }
}

std::optional<Request> hold_edit(control::Session& s, plugins::PluginDesk& d, Request request) {
  auto& c = d.capture;
  if (!c.held_requests.empty()) {
    c.held_requests.push_back(std::move(request));
    return std::nullopt;
  }
  if (waits_for_sets(s, d)) {
    c.held_requests.push_back(std::move(request));
    return std::nullopt;
  }
  const auto waits = unstored_sets(s, d);
  if (waits.empty()) return request;
  // A song without a package takes the capture into its history.
  c.untitled_edit = s.proj && !s.proj->path;
  if (!burst_possible(s, d)) {
    c.untitled_edit = false;
    return request;
  }
  mark_for_reading(d, waits);
  // The edit waits for one burst only: past it, it goes on and what it
  // takes back is named after it.
  c.save_waits.clear();
  c.save_until.reset();
  if (!start(s, d, 1)) {
    c.untitled_edit = false;
    return request;
  }
  c.held_requests.push_back(std::move(request));
  return std::nullopt;
}

SetsAtStake sets_at_stake(const control::Session& s, const plugins::PluginDesk& d) {
  SetsAtStake out;
  for (const auto& slot : unstored_sets(s, d))
    if (const auto ref = stored_ref(s, slot)) out.answered.emplace(slot, *ref);
  for (const auto& slot : sets_in_flight(s, d))
    if (const auto ref = stored_ref(s, slot)) out.in_flight.emplace(slot, *ref);
  for (const auto& [slot, was] : d.capture.folded_late)
    if (const auto ref = stored_ref(s, slot)) out.late.emplace(slot, *ref);
  return out;
}

namespace {

void name_lost(plugins::PluginDesk& d, Cx& cx, const Uuid& slot, std::string_view reason) {
  qor_ffi::console::err("qor-core: plugin slot {}: answered sets are lost: {}", slot.str(), reason);
  tell_sets_lost(d, slot, reason, &cx);
}

}  // namespace

void sets_lost_by_edit(const control::Session& s, plugins::PluginDesk& d, Cx& cx, const SetsAtStake& before,
                       std::uint64_t seq) {
  auto& late = d.capture.folded_late;
  // The fold of a late capture puts back the state the sets were made
  // over: the edit that does it takes them back.
  for (const auto& [slot, had] : before.late) {
    const auto it = late.find(slot);
    if (it == late.end()) continue;
    const auto now = stored_ref(s, slot);
    if (!now) {
      late.erase(it);
      continue;
    }
    if (*now == had) continue;
    auto& wases = it->second;
    const auto was = std::find(wases.begin(), wases.end(), *now);
    if (was == wases.end()) continue;
    wases.erase(was);
    if (wases.empty()) late.erase(it);
    name_lost(d, cx, slot,
              "an undo took back sets answered on the slot before the edit whose step their capture joined");
  }
  const bool stepped = s.proj && s.proj->document.seq > seq;
  for (const bool sent : {false, true})
    for (const auto& [slot, was] : sent ? before.in_flight : before.answered) {
      const auto now = stored_ref(s, slot);
      if (now && *now == was) {
        // Their capture, when it comes, joins this edit's step or a later one.
        if (!stepped) continue;
        auto& wases = late[slot];
        if (std::find(wases.begin(), wases.end(), was) == wases.end()) wases.push_back(was);
        continue;
      }
      if (sent)
        name_lost(d, cx, slot,
                  !now ? "the slot was removed before the host answered the sets sent on it"
                       : "an edit replaced the slot's stored state before the host answered the sets sent on it");
      else
        name_lost(d, cx, slot,
                  !now ? "the slot was removed before the sets answered on it could be read"
                       : "an edit replaced the slot's stored state before the sets answered on it could be read");
    }
}

void sets_lost_by_replace(control::Session& s, plugins::PluginDesk& d, Cx& cx) {
  // A song without a package, or read-only, keeps nothing of its live state.
  if (!s.proj || !s.proj->path || s.proj->read_only()) return;
  const auto sent = sets_in_flight(s, d);
  for (const auto& slot : sent) {
    name_lost(d, cx, slot, "the song was closed or replaced before the host answered the sets sent on the slot");
    // Whatever the host answers later, the song they were set in is gone.
    d.param_waits.params.fail_sets(slot);
  }
  if (!sent.empty()) ext_params::tick(s, d, cx);
  for (const auto& slot : unstored_sets(s, d))
    if (!sent.contains(slot))
      name_lost(d, cx, slot, "the song was closed or replaced before the sets answered on the slot could be read");
}

std::set<Uuid> sets_in_flight(const control::Session& s, const plugins::PluginDesk& d) {
  std::set<Uuid> out;
  for (const auto& r : d.param_waits.params.waiters())
    if (r.kind == ext_params::Kind::Set && r.outcome == ext_params::Outcome::Pending && stored_ref(s, r.slot))
      out.insert(r.slot);
  return out;
}

void tell_sets_lost(plugins::PluginDesk& d, const Uuid& slot, std::string_view reason, Cx* cx) {
  using qor_json::Object, qor_json::Value;
  Value notice(Object{{"kind", Value("pluginStateLost")}, {"reason", Value(reason)}, {"slotId", Value(slot.str())}});
  if (cx != nullptr) cx->publish("projectNotice", std::move(notice));
  else if (d.play->owner) d.play->owner->push_notice(std::move(notice));
}

bool save_point_due(const plugins::PluginDesk& d, Clock::time_point now) {
  const auto& c = d.capture;
  if (!c.moved_since) return false;
  return now - c.moved_at >= std::chrono::seconds(2) || now - *c.moved_since > std::chrono::seconds(9);
}

}  // namespace qor_engine_core::plugin_capture
