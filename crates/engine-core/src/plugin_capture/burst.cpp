// Save-point bursts: when the states that moved are read back from the live
// host, how long the engine waits for them, the requests that wait with
// them, the last capture at the stop and the marking of moved slots.
#include <fmt/format.h>
#include <algorithm>
#include <thread>

#include "bridge_router/host.hpp"
#include "control/state.hpp"
#include "plugin_capture/internal.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::control {
void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request);
void unpark(Engine& e, Cx& cx);
}  // namespace qor_engine_core::control

namespace qor_engine_core::plugin_capture {

namespace sv = qor_bridge::supervisor;

bridge_router::PluginBridge* live_bridge(control::Engine& e) {
  if (!e.plugins.live_host.bridge || !e.plugins.live_host.bridge->running()) return nullptr;
  return &*e.plugins.live_host.bridge;
}

bool child_started(const control::Engine& e) {
  return e.plugins.live_host.bridge && e.plugins.live_host.bridge->running() && e.plugins.live_host.pid.has_value();
}

// The key itself tells which of the two tables it belongs to, so one lookup is enough.
const live_chains::Entry* entry_of(const control::Engine& e, Key key) {
  const auto set = live_chains::set_of(key);
  const auto& t = set == live_chains::SetId::Arrangement ? e.plugins.arrangement_chains : e.plugins.composition_chains;
  return t.find(key);
}

live_chains::Entry* entry_of(control::Engine& e, Key key) {
  return live_chains::table(e, live_chains::set_of(key)).find(key);
}

// The current table goes first. An instance that a chain swap replaced is no longer there, and its
// late read finds its slot through the swap's owed list or a watch.
std::optional<Uuid> slot_of(const control::Engine& e, const Instance& at) {
  if (const auto* en = entry_of(e, at.first); en != nullptr && at.second < en->slots.size())
    return en->slots[at.second];
  const auto& c = e.plugins.capture;
  if (c.swap)
    if (const auto o = c.swap->owed.find(at); o != c.swap->owed.end()) return o->second;
  if (const auto w = c.watches.find(at); w != c.watches.end()) return w->second.slot;
  return std::nullopt;
}

bool send_burst(control::Engine& e, std::uint64_t seq, std::vector<Instance> reads) {
  auto* b = live_bridge(e);
  if (b == nullptr) return false;
  sv::cmd::StartBurst burst;
  burst.token = seq;
  burst.duration = std::chrono::duration_cast<sv::Duration>(kBurstTimeout);
  burst.budget = kBurstBudget;
  burst.reads = std::move(reads);
  // The result of send tests true when the command was refused, hence the negation.
  return !b->send(std::move(burst));
}

// A burst needs a project that can be written, no holder of the arrangement render, at least one
// live chain and a started child. It changes nothing, so callers may ask before they commit to
// start.
bool burst_possible(const control::Engine& e) {
  if (!e.proj || !e.proj->path || e.proj->read_only()) return false;
  if (e.render.arr_render.holders() > 0) return false;
  if (e.plugins.composition_chains.entries.empty() && e.plugins.arrangement_chains.entries.empty()) return false;
  return child_started(e);
}

// Returns true when a burst is under way and the caller should wait. On false nothing will answer;
// moved slots have then been marked stale, unless no chain is live at all.
bool start(control::Engine& e, std::uint8_t reason) {
  auto& c = e.plugins.capture;
  if (!burst_possible(e)) {
    if (e.plugins.composition_chains.entries.empty() && e.plugins.arrangement_chains.entries.empty()) return false;
    stale_all_moved(e);
    return false;
  }
  const std::uint64_t seq = ++c.burst_counter;
  // Marks the host could not take earlier travel with this burst. send_burst gets a copy, so that
  // a refusal can put the list back and no mark is lost.
  auto marks = std::exchange(c.unsent_marks, {});
  if (!send_burst(e, seq, marks)) {
    c.unsent_marks = std::move(marks);
    stale_all_moved(e);
    return false;
  }
  const auto now = e.now();
  // Read before burst_due is overwritten; it decides below whether the reasons are merged.
  const bool in_flight = c.burst_due.has_value();
  const std::uint8_t old = c.burst_reason;
  c.burst_due = now + kBurstTimeout + kBurstMargin;
  c.burst_seq = seq;
  // The new sequence replaces the old one, so the wait now ends with the answer to this burst.
  c.burst_answered = false;
  // A burst that joins one in flight keeps the stronger reason, 2 over 1 over 0. A save (1) joined
  // by an autosave (0) stays 1, so its held requests are still released in turn().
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

// The moved set is left alone: these slots are stale because their edits are not in the document
// yet, and a later read can still clear both marks.
void stale_all_moved(control::Engine& e) {
  auto& c = e.plugins.capture;
  for (const auto& s : c.moved_slots)
    if (c.stale_slots.insert(s).second) c.stale_dirty = true;
  sync_stale(e);
}

std::optional<Clock::time_point> deadline(const control::Engine& e) {
  const auto& c = e.plugins.capture;
  std::optional<Clock::time_point> p = c.burst_due;
  if (c.swap && (!p || c.swap->due < *p)) p = c.swap->due;
  std::optional<Clock::time_point> w;
  // A watch without a due time never wakes the engine.
  for (const auto& [at, watch] : c.watches)
    if (watch.due && (!w || *watch.due < *w)) w = watch.due;
  if (!p) return w;
  // While a burst or a swap is pending the host's answers are drained
  // every 2 ms.
  auto d = std::min(*p, e.now() + std::chrono::milliseconds(2));
  if (w && *w < d) d = *w;
  return d;
}

// The order is fixed: finished reads are applied first, so that the watches, the swap and the
// stale marking see what has just been written.
void turn(control::Engine& e, Cx& cx) {
  auto& c = e.plugins.capture;
  if (!c.pending_reads.empty()) {
    const bool in_flight = c.burst_due.has_value();
    // The spacing of captures applies to stray reads and autosave bursts. A save or a held request
    // needs the newest state, so its reads are not put off.
    apply_reads(e, &cx, in_flight && c.burst_reason == 2, !in_flight || c.burst_reason == 0);
  }
  watches_and_swap(e);
  if (!c.burst_due) return;
  const auto now = e.now();
  if (!c.burst_answered && now < *c.burst_due) return;
  // Cleared before the held requests run, since one of them may start a burst of its own.
  c.burst_due.reset();
  if (!c.burst_answered)
    qor_ffi::console::err(
        "qor-core: a save point's plugin-state burst did not answer within {} ms: its moved slots are stale", 175);
  stale_all_moved(e);
  if (c.burst_reason != 0) {
    c.save_owed = false;
    if (!c.held_requests.empty()) {
      // Held requests go in their order of arrival; one of them may open
      // another document, whose capture keeps the rest held.
      while (!c.held_requests.empty()) {
        Request rq = std::move(c.held_requests.front());
        c.held_requests.pop_front();
        c.redispatching = true;
        control::dispatch(e, cx, std::move(rq));
        e.plugins.capture.redispatching = false;
      }
      control::unpark(e, cx);
      return;
    }
  }
  // With no request to release, the save point belongs to the autosave, which is owed now and gets
  // its tick at once.
  c.save_owed = true;
  control::tick_autosave(e);
}

// An empty result means that the request was taken and will run after the burst. Otherwise the
// caller gets it back and has to run it now, also when no burst could start.
std::optional<Request> hold(control::Engine& e, Request request, bool save) {
  auto& c = e.plugins.capture;
  if (c.held_requests.empty()) {
    if (start(e, save ? 1 : 2)) {
      c.held_requests.push_back(std::move(request));
      return std::nullopt;
    }
  }
  return request;
}

std::optional<Request> hold_render(control::Engine& e, Request request) {
  auto& c = e.plugins.capture;
  // Queues behind those already waiting, which keeps the order of arrival.
  if (!c.held_requests.empty()) {
    c.held_requests.push_back(std::move(request));
    return std::nullopt;
  }
  // burst_possible is asked first because start() marks the moved slots stale when it cannot send,
  // and a render alone should not cause that.
  if (!c.moved_slots.empty() && burst_possible(e) && start(e, 1)) {
    c.held_requests.push_back(std::move(request));
    return std::nullopt;
  }
  return request;
}

// Blocks for at most the burst's timeout plus its margin. Whatever arrived by then is written
// without spacing and with no `cx`; slots still moved after that are marked stale.
void quit(control::Engine& e) {
  if (!start(e, 2)) return;
  auto& c = e.plugins.capture;
  // The wait sleeps, so it is measured on the steady clock itself.
  const auto limit = Clock::now() + kBurstTimeout + kBurstMargin;
  for (;;) {
    bridge_router::pump_capture(e);
    if (!c.burst_due || c.burst_answered || Clock::now() >= limit) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  c.burst_due.reset();
  apply_reads(e, nullptr, true, false);
  stale_all_moved(e);
}

// Keeps the move even when no host can take it: the instance is stored once in unsent_marks and
// goes out with the next burst.
void remark(control::Engine& e, Key key, std::uint32_t slot) {
  auto& c = e.plugins.capture;
  const Instance at{key, slot};
  auto* b = live_bridge(e);
  const bool sent = b != nullptr && !b->send(sv::cmd::RemarkSlot{key, slot});
  if (!sent && std::find(c.unsent_marks.begin(), c.unsent_marks.end(), at) == c.unsent_marks.end())
    c.unsent_marks.push_back(at);
  if (const auto* en = entry_of(std::as_const(e), key); en != nullptr && slot < en->slots.size())
    c.moved_slots.insert(en->slots[slot]);
  const auto now = e.now();
  // moved_since stays at the first move and moved_at follows the latest; save_point_due needs
  // both.
  if (!c.moved_since) {
    c.moved_since = now;
    c.moved_at = now;
  } else {
    c.moved_at = std::max(c.moved_at, now);
  }
}

void host_param_set(control::Engine& e, Key key, std::uint32_t slot) {
  auto& c = e.plugins.capture;
  const Instance at{key, slot};
  // A mark of 0 is covered by any read, since sequences are unsigned. A mark that is already there
  // is not lowered.
  c.move_marks.try_emplace(at, 0);
  c.host_edits.insert(at);
  remark(e, key, slot);
}

void user_touched(control::Engine& e, const std::vector<std::string>& keys) {
  constexpr std::string_view kHead = "slot:", kTail = ":stateRef";
  for (const std::string_view k : keys) {
    // The length test is needed because head and tail can share a colon: "slot:stateRef" passes
    // both text tests with 13 characters, one less than the 14 of both together, and the length
    // passed to substr would wrap around.
    if (k.size() < kHead.size() + kTail.size() || !k.starts_with(kHead) || !k.ends_with(kTail)) continue;
    const auto id = Uuid::parse(k.substr(kHead.size(), k.size() - kHead.size() - kTail.size()));
    if (id) e.plugins.capture.touched_slots.insert(*id);
  }
}

bool save_point_due(const control::Engine& e, Clock::time_point now) {
  const auto& c = e.plugins.capture;
  if (!c.moved_since) return false;
  // Due after two quiet seconds, or more than nine seconds after the first move. A knob turned
  // without pause keeps pushing moved_at forward, so the second test is what gets it saved.
  return now - c.moved_at >= std::chrono::seconds(2) || now - *c.moved_since > std::chrono::seconds(9);
}

}  // namespace qor_engine_core::plugin_capture
