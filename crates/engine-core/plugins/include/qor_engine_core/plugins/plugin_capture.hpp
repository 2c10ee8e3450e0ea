#pragma once
// Plugin-state capture: hosted plugins change their own state while they
// run, and the document stores only a reference to a state blob per slot.
// The capture reads the states that moved back from the live plugin-host
// child in save-point bursts, holds the project and render requests that
// must see them, follows the host's events, chain unloads, chain swaps and
// document switches, and keeps the record of the states sent to the host.
// Here is the capture's record; what runs it takes the session and the
// plugins desk (plugin_capture_serve.hpp).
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
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_wire/service.hpp"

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
/// The longest a save waits for the states of the slots holding answered
/// sets, over as many bursts as fit.
inline constexpr auto kSaveWait = std::chrono::seconds(1);
/// The longest a request that edits, saves, closes, replaces or renders the
/// song waits for the outcome of the parameter sets sent before it.
inline constexpr auto kSetsWait = std::chrono::seconds(1);
/// A save that cannot store every answered set answers this code.
inline constexpr std::string_view kSetsUnread = "SAVE_PLUGIN_STATES_UNREAD";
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
  /// Instances the host saw change by themselves (an edit of their own,
  /// an editor opened) since their last read: a death before that read
  /// loses what no set the engine holds gives back.
  std::set<Instance> own_edits;
  std::map<Uuid, Clock::time_point> last_capture;
  std::map<std::pair<Uuid, std::uint64_t>, Won> winners;
  std::set<Uuid> stale_slots;
  std::uint64_t burst_counter = 0;
  std::uint64_t captured = 0, skipped = 0, dropped = 0;
  bool redispatching = false;
  /// The burst in flight holds the first save of a song without a package:
  /// the save's target is known, so the reads go into the song and with it
  /// into the package that save creates.
  bool first_save = false;
  /// The burst in flight holds an edit of a song without a package: its
  /// reads go into the song's history, which keeps their states until the
  /// first save writes them, so an undo of the edit keeps the sets.
  bool untitled_edit = false;
  bool save_owed = false;
  bool stale_dirty = false;
  /// The held save waits for these slots, which held sets answered before
  /// it, to be read and applied, until `save_until`.
  std::set<Uuid> save_waits;
  std::optional<Clock::time_point> save_until;
  /// How the save held for them answers a refusal: its row's capture.
  method::Capture save_form = method::Capture::SaveHere;
  /// The held requests wait for the outcome of the parameter sets sent
  /// before them, at most until then; no burst is started for them yet.
  std::optional<Clock::time_point> sets_due;
  /// The held requests are let go after that wait: their holds do not
  /// wait for the sets again.
  bool sets_passed = false;
  /// Slots on which sets were answered (or sent) before an edit that went
  /// on without their capture, with each stored state they were set over:
  /// the capture joins a step made after them, and an edit that puts that
  /// state back takes them back.
  std::map<Uuid, std::vector<std::optional<BlobRef>>> folded_late;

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

/// The (slot, swap or watch id) pairs a chain swap or a watch still covers.
std::set<std::pair<Uuid, std::uint64_t>> swapped_slots(const Capture& c);

/// The number of parts of a plugin-state container: a VST3 one counts its
/// present chunks, any other kind 1; none when the bytes are no container
/// or a VST3 one has neither chunk.
std::optional<std::uint8_t> state_parts(std::span<const std::byte> bytes);

}  // namespace qor_engine_core::plugin_capture
