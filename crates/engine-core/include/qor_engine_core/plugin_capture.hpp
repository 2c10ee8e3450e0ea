#pragma once
// Plugin-state capture: hosted plugins change their own state while they
// run, and the document stores only a reference to a state blob per slot.
// The capture reads the states that moved back from the live plugin-host
// child in save-point bursts, holds the project and render requests that
// must see them, follows the host's events, chain unloads, chain swaps and
// document switches, and keeps the record of the states sent to the host.
//
// Control thread only: nothing here is touched by another thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {
struct Engine;
}

namespace qor_engine_core::plugin_capture {

using Uuid = qor_model::uuid::Uuid;
using Clock = std::chrono::steady_clock;
using Key = std::uint64_t;
using qor_model::types::BlobRef;
using qor_wire::service::Cx;
using qor_wire::service::Request;
/// One hosted plugin: (chain key, slot index).
using Instance = std::pair<Key, std::uint32_t>;
using Bytes = std::shared_ptr<const std::vector<std::byte>>;

/// The longest a burst's reads are waited for by the host, and the margin
/// the engine adds before it stops waiting.
inline constexpr auto kBurstTimeout = std::chrono::milliseconds(150);
inline constexpr auto kBurstMargin = std::chrono::milliseconds(25);
/// The state bytes one burst may carry.
inline constexpr std::uint64_t kBurstBudget = 67108864;
/// An unloaded chain's owed reads are waited for this long.
inline constexpr auto kWatchDue = std::chrono::seconds(5);
inline constexpr std::size_t kMaxNotices = 64;
inline constexpr std::size_t kMaxSent = 4096;

/// One answer of the host to a state read of one instance.
struct Read {
  /// The SHA-256 of `bytes` in lower-case hex when the host computed it, else empty.
  std::string digest;
  Bytes bytes;
  Key key = 0;
  /// The instance's state generation the host read; later states are larger.
  std::uint64_t seq = 0;
  std::uint64_t incarnation = 0;
  std::uint32_t slot = 0;
  /// The host saw the plugin edited since its previous read.
  bool edited = false;
};

/// A replaced instance whose read is owed or tracked.
struct Watch {
  std::optional<Clock::time_point> due;
  Uuid slot;
  std::uint64_t id = 0;
  bool owed = false;
};

/// The chain swap whose owed reads are awaited.
struct Swap {
  Clock::time_point due;
  std::uint64_t id = 0;
  std::uint64_t seq = 0;
  std::map<Instance, Uuid> owed;
  std::map<Instance, std::uint64_t> answered_gen;
  std::set<Key> held_chains;
  bool answered = false;
};

/// The best read written for a slot within one swap.
struct Won {
  bool arrangement = false;
  std::uint8_t level = 0;
};

/// The state of an old instance carried into a new chain.
struct Carry {
  Key new_key = 0;
  Key old_key = 0;
  std::uint32_t slot = 0;
  Uuid slot_id;
};

/// A state sent to the host and not yet confirmed.
struct SentState {
  std::optional<BlobRef> ref;
  std::uint8_t form = 0;
};

/// The engine control's record of plugin-state capture.
struct Capture {
  std::vector<Instance> unsent_marks;
  std::vector<Read> pending_reads;
  std::deque<Request> held_requests;
  std::vector<qor_json::Value> notices;
  std::optional<Swap> swap;
  std::optional<Clock::time_point> burst_due;
  std::uint64_t burst_seq = 0;
  bool burst_answered = false;
  std::uint8_t burst_reason = 0;
  std::optional<Clock::time_point> moved_since;
  Clock::time_point moved_at{};
  std::map<std::tuple<Key, std::uint32_t, std::uint64_t>, SentState> sent_states;
  std::map<Instance, std::optional<BlobRef>> host_refs;
  std::map<Uuid, std::uint8_t> written_forms;
  std::map<Instance, std::uint64_t> captured_seq;
  std::set<Instance> not_applied;
  std::map<Instance, Watch> watches;
  std::map<Instance, std::uint64_t> move_marks;
  std::map<Uuid, std::uint32_t> degraded_counts;
  std::map<Uuid, std::uint32_t> refusal_counts;
  std::set<Uuid> moved_slots;
  std::set<Uuid> touched_slots;
  std::set<Instance> host_edits;
  std::map<Uuid, Clock::time_point> last_capture;
  std::map<std::pair<Uuid, std::uint64_t>, Won> winners;
  std::set<Uuid> stale_slots;
  std::uint64_t burst_counter = 0;
  std::uint64_t captured = 0, skipped = 0, dropped = 0;
  bool redispatching = false;
  bool save_owed = false;
  bool stale_dirty = false;

  /// Records a state sent to the host (a chain load's or a state set's).
  void sent(Key key, std::uint32_t slot, std::uint64_t generation, std::optional<BlobRef> ref,
            const std::vector<std::byte>* bytes);
  /// False only when the host holds the document's state for the instance
  /// and nothing sent to it waits for confirmation.
  bool in_flight(Key key, std::uint32_t slot, const std::optional<BlobRef>& stored) const;
  /// "pending", "notApplied", "verified" or "none".
  std::string_view apply_verdict(Key key, std::uint32_t slot, const std::optional<BlobRef>& stored) const;
  /// A read of the slot is still owed by a replaced instance.
  bool swap_read_owed(const Uuid& slot) const;
};

// ---- save points ----

/// Whether a save-point burst may start now.
bool burst_possible(const control::Engine& e);
/// Tries to start a save-point burst (0 autosave, 1 save, 2 replace or quit).
bool start(control::Engine& e, std::uint8_t reason);
/// Every moved slot's stored state is older than the live one.
void stale_all_moved(control::Engine& e);
/// The next time `turn` is owed, if any.
std::optional<Clock::time_point> deadline(const control::Engine& e);
/// One step: reads applied, overdue watches, the swap's and the burst's end.
void turn(control::Engine& e, Cx& cx);
/// Holds a project request behind a save-point burst (`save`: one that
/// stores the document, else one that replaces or closes it); the request
/// back when it is to be dispatched now.
std::optional<Request> hold(control::Engine& e, Request request, bool save);
/// The same for the render requests, which wait only when slots moved.
std::optional<Request> hold_render(control::Engine& e, Request request);
/// The last capture at the engine's stop (at most about 175 ms).
void quit(control::Engine& e);
/// Asks the host to read the instance again with the next burst.
void remark(control::Engine& e, Key key, std::uint32_t slot);
/// The host confirmed a parameter set the engine asked for.
void host_param_set(control::Engine& e, Key key, std::uint32_t slot);
/// A committed user intent touched these keys.
void user_touched(control::Engine& e, const std::vector<std::string>& keys);
/// Whether a save point is due by the moved slots.
bool save_point_due(const control::Engine& e, Clock::time_point now);

// ---- host events, unloads, document switches ----

void on_event(control::Engine& e, const qor_bridge::supervisor::Event& event);
/// Before the unload of a chain: its owed reads are asked for one by one.
void before_unload_with(control::Engine& e, Key key);
/// After the unload of a chain was sent.
void unloaded(control::Engine& e, Key key);
/// A project was opened, created or replaced.
void opened(control::Engine& e);

// ---- swaps, watches, marks ----

std::set<Key> start_swap(control::Engine& e, const std::vector<Carry>& carries);
void forget_watched(control::Engine& e, Key key, std::uint32_t slot);
std::set<std::pair<Uuid, std::uint64_t>> swapped_slots(const Capture& c);
/// 0 kept (a newer move waits), 1 settled while other instances are marked, 2 settled.
std::uint8_t settle_marks(control::Engine& e, const Uuid& slot,
                          const std::vector<std::tuple<Instance, bool, std::uint64_t>>& entries);
bool others_moved(const control::Engine& e, const Uuid& slot, const std::vector<Instance>& instances);
bool cheap_ok(const control::Engine& e, const Read& read, const Uuid& slot, std::uint64_t incarnation);
void queue_dropped(control::Engine& e, const Uuid& slot, bool arrangement);
/// The document slot an instance hosts: its table entry, else the swap's
/// owed instances, else the watches.
std::optional<Uuid> slot_of(const control::Engine& e, const Instance& at);

// ---- reads and their outcomes ----

/// Turns the finished reads into document edits.
void apply_reads(control::Engine& e, Cx* cx, bool writer_flag, bool throttle);
/// The edit since the slot's last capture is lost at a chain swap: its
/// line, and its "pluginStateLost" notice while a playback owner exists.
void state_lost(control::Engine& e, const Uuid& slot, std::string_view reason);
/// Recomputes the open project's stale-state record.
void sync_stale(control::Engine& e);

}  // namespace qor_engine_core::plugin_capture
