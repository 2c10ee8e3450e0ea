#pragma once
// The live plugin chains: what the engine wants hosted in the live
// plugin-host child and what the child hosts, one table for the song's
// tracks and buses (the composition) and one for the cued arrangement's bus
// copies. The reconciliation cuts the project's chains into runs, reuses,
// makes, replaces, parks and retires table entries, queues the host's
// commands and hands the compile its bridge slots; the host's events update
// the entries. The tables' types and lookups are here; the reconciliation,
// the event handling and the chain-blob reader take the session and the
// plugins desk (live_chains_serve.hpp).
//
// Control thread only: nothing here is touched by another thread.
#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qor_bridge/layout.hpp"
#include "qor_bridge/plugin.hpp"
#include "qor_bridge/rt/link.hpp"
#include "qor_bridge/supervisor.hpp"
#include "qor_compile/compile.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/document/slot.hpp"

namespace qor_engine_core::live_chains {

using Uuid = qor_model::uuid::Uuid;
using Clock = std::chrono::steady_clock;
using Key = std::uint64_t;
using qor_model::types::BlobRef;
using qor_model::types::PluginFormat;

/// Which table a chain belongs to; its value sits in bits 61 to 63 of a key.
enum class SetId : std::uint8_t { Composition = 0, Arrangement = 1 };
/// "Composition" or "Arrangement".
const char* set_name(SetId set) noexcept;
/// The table a key belongs to: the arrangement's when its top three bits read 1.
SetId set_of(Key key) noexcept;
inline constexpr Key kKeySpace = Key{1} << 61;
/// Keys of master monitor chains have this bit set; no table key reaches it.
inline constexpr Key kMonitorBit = Key{1} << 62;

/// (owner, (slot id, format, identifier) per slot, the rate's bit pattern).
struct Signature {
  Uuid owner;
  std::vector<std::tuple<Uuid, PluginFormat, std::string>> slots;
  std::uint64_t rate_bits = 0;
  friend bool operator==(const Signature&, const Signature&) = default;
  friend auto operator<=>(const Signature&, const Signature&) = default;
};

/// One chain of a table.
struct Entry {
  std::optional<Key> replaced_by;
  std::vector<std::optional<qor_bridge::plugin::PluginRef>> plugins;
  std::vector<bool> created_enabled;
  std::shared_ptr<const std::vector<std::uint32_t>> load_words = std::make_shared<const std::vector<std::uint32_t>>();
  qor_bridge::layout::Geometry geometry;
  Signature signature;
  std::optional<Clock::time_point> due;
  Uuid owner;
  std::vector<Uuid> slots;
  std::vector<bool> enabled;
  std::vector<std::optional<BlobRef>> states;
  std::vector<Key> also_replaced_by;
  /// Its slots that take over slots of the chains it replaces.
  std::vector<qor_bridge::supervisor::ChainSpec::Carried> carried;
  std::vector<std::uint8_t> resolve_marks;
  std::vector<std::pair<std::uint32_t, std::string>> state_reads;
  std::vector<std::uint32_t> state_due;
  /// Slot indices loaded without their stored state: its file is gone or
  /// holds other bytes than its name promises.
  std::set<std::uint32_t> stateless;
  std::vector<qor_bridge::supervisor::ReadySlot> ready_slots;
  std::vector<std::string> slot_names;
  Key key = 0;
  std::shared_ptr<qor_bridge::rt::ChainLink> link;
  /// The graph's view of `link`, made when the link arrives.
  std::shared_ptr<const qor_graph::bridge::ChainLink> graph_link;
  std::uint32_t latency = 0;
  std::uint32_t attempts = 0;
  bool parked = false;
  bool unresolved = false;
  bool stale = false;
  bool swap_started = false;
  /// Its host went down (or was given up) after hosting it, or it was
  /// wanted while the host was given up; cleared when it is hosted again.
  bool down = false;
  /// 0 new or due, 1 queued to the chain-blob reader, 2 load sent.
  std::uint8_t phase = 0;

  /// `replaced_by`, then `also_replaced_by`.
  std::vector<Key> reps() const;
  /// The slot's first position in `slots`.
  std::optional<std::uint32_t> position_of(const Uuid& slot) const;
};

/// One run of consecutive hosted slots of one owner's chain.
struct Run {
  struct Slot {
    Uuid id;
    qor_model::types::External ext;
    bool enabled = true;
  };
  Uuid owner;
  std::vector<Slot> slots;
};

struct Wanted {
  Run run;
  bool warm = false;
  bool active = false;
};

/// One slot of an owner's whole chain as the bridge layout sees it.
struct LayoutSlot {
  Uuid id;
  bool external = false;
  bool enabled = true;
};

struct Runs {
  std::vector<Wanted> wanted;
  std::map<Uuid, std::vector<LayoutSlot>> layouts;
};

/// Entries joined by replacement.
struct Group {
  std::vector<std::size_t> old, roots;
  std::vector<Key> replacer_keys;
  std::uint32_t latency = 0;
  bool pending = false;
};

/// One handover in progress (composition table only).
struct Handing {
  /// The output frame at which the plan that completes it takes effect;
  /// for a plan due at once, the frame its adoption was seen at.
  std::optional<std::uint64_t> due_frame;
  /// The number of the plan that carried it out, once one was published.
  std::optional<std::uint64_t> plan;
  /// Frames past the due frame until the new chains sound alone: the plan's
  /// settling of its fresh states, the block the switch waits for and the
  /// crossover's fade.
  std::uint64_t settle = 0;
  std::vector<Key> keys;
  Clock::time_point started;
  qor_compile::OldLayout old_layout;
};

/// A chain the arrangement table has just laid under a slot's node: a chain
/// replacing it waits until the plan that lays it has taken effect and the
/// old chain's fade beside it is over.
struct TakeOver {
  Key key = 0;
  /// The number of the plan that lays it, once one was published.
  std::optional<std::uint64_t> plan;
  /// The output frame it sounds alone from, once that plan took effect.
  std::optional<std::uint64_t> ends;
  /// Frames past that plan's due frame until then (as `Handing::settle`).
  std::uint64_t settle = 0;
  Clock::time_point started;
};

/// A state read asked of a cold slot.
struct ReadWait {
  Clock::time_point started;
  bool answered = false;
};

namespace arrangement {
/// The arrangement table's last memory refusal.
struct Refusal {
  std::string message;
  Clock::time_point retry_at;
  Clock::duration backoff{};
  std::set<Signature> refused;
};
}  // namespace arrangement

/// Where a slot lives in the live child.
struct Hosting {
  std::string slot_name;
  Key key = 0;
  std::uint32_t position = 0;
  bool loaded = false;
  bool quarantined = false;
  bool has_editor = false;
  std::uint8_t resolve_mark = 0;
  /// The hosting chain's load was sent (ready for a state read once linked).
  bool chain_loaded = false;
};

/// One table of live chains.
struct LiveChains {
  std::vector<Entry> entries;
  std::vector<std::pair<Key, std::optional<std::uint64_t>>> retired;
  std::vector<std::pair<Key, std::optional<std::uint64_t>>> held;
  /// Chains let go with every slot of theirs (no chain replaces them), as
  /// they were, with the plan the output had adopted then: until it adopts
  /// another it plays them on as before, so a run that wants one back (the
  /// removal undone) takes it again instead of a new chain that would come
  /// in after a load.
  std::vector<std::pair<Entry, std::uint64_t>> parting;
  std::vector<std::pair<std::vector<Key>, qor_compile::OldLayout>> held_layouts;
  std::vector<Handing> handovers;
  std::optional<arrangement::Refusal> refusal;
  std::shared_ptr<const std::map<Uuid, qor_compile::BridgeSlot>> bridges =
      std::make_shared<const std::map<Uuid, qor_compile::BridgeSlot>>();
  Key next_key = 0;
  std::map<Uuid, std::string> refused_slots;
  std::uint64_t refusals = 0;
  SetId set = SetId::Composition;

  // The composition walk's bookkeeping.
  std::set<Uuid> sticky, isolated;
  std::uint32_t isolated_count = 0;
  std::map<Uuid, Clock::time_point> dormant_holds;
  std::set<Uuid> materialized_tracks;
  std::set<Uuid> cold_held;
  std::uint64_t cold_held_reported = 0;
  std::map<Uuid, ReadWait> read_waits;

  // Handovers.
  std::map<Uuid, std::uint8_t> phase_marks;
  /// The arrangement table's: per slot, the chain it plays, the node it
  /// plays under (`qor_compile::BridgeSlot::phase`) and, per node, the chain
  /// last laid under it while a plan still names that chain.
  struct NodePhases {
    Key chain = 0;
    std::uint8_t phase = 0;
    std::map<std::uint8_t, Key> laid;
  };
  std::map<Uuid, NodePhases> node_phases;
  /// The arrangement table's chains still taking their slots over.
  std::vector<TakeOver> take_overs;
  std::uint64_t publish_seen = 0;
  std::uint64_t stuck_handovers = 0;
  bool handovers_changed = false;

  /// Client events waiting for the control to publish them.
  std::vector<std::pair<std::string, qor_json::Value>> events;
  /// Unload commands sent since the table was made.
  std::uint64_t unloads = 0;
  /// Retired chains whose editor windows are still to be forgotten, with
  /// their plugin names by slot index.
  std::vector<std::pair<Key, std::vector<std::string>>> editor_retires;

  static LiveChains composition();
  static LiveChains arrangement();

  /// The (key, position) of every loaded chain (linked, load sent) holding
  /// the slot, in table order; the position is the slot's first place.
  std::vector<std::pair<Key, std::uint32_t>> instances_of(const Uuid& slot, const Uuid& track = {}) const;
  /// The first unreplaced entry holding the slot, else the first holding it.
  std::optional<std::pair<Key, std::uint32_t>> place_of(const Uuid& slot) const;
  /// The first slot of every unreplaced entry without a link yet (with at
  /// most 4 failed attempts unless `failing`).
  std::vector<Uuid> loading(bool failing) const;
  /// Takes the entry out and lists its key for its unload.
  void retire(Key key);
  /// A captured state became the slot's stored one: every entry hosting the
  /// slot that has the key, has not had its load sent or is being replaced
  /// takes it, so it is not sent back to the instance it came from (an owed
  /// single state of the slot is dropped) and an entry still to load reads it.
  void captured(const Uuid& slot, const std::optional<BlobRef>& ref, Key key);
  /// Starts the handover of a group's old chains (composition table only).
  void start_handover(const std::vector<Key>& keys);
  /// Whether the group's chains share a slot with an open handover.
  bool crosses(const Group& group) const;
  Entry* find(Key key);
  const Entry* find(Key key) const;
};

using SharedBytes = std::shared_ptr<const std::vector<std::byte>>;

/// What the chain-blob reader is asked.
namespace read {
/// A chain's load: the stored states to read, and those already held.
struct Load {
  qor_bridge::supervisor::ChainSpec spec;
  std::vector<std::pair<std::uint32_t, std::string>> refs;
  std::vector<std::pair<std::uint32_t, SharedBytes>> seeded;
  std::optional<std::string> folder;
  Key key = 0;
};
/// One slot's stored state for a chain already loaded.
struct State {
  std::string ref;
  std::optional<std::string> folder;
  Key key = 0;
  std::uint32_t slot = 0;
};
}  // namespace read
using Read = std::variant<read::Load, read::State>;

/// The reader's answers, posted through the waker.
struct LiveLoad {
  qor_bridge::supervisor::ChainSpec spec;
  std::vector<qor_bridge::supervisor::StateBlob> states;
  Key key = 0;
};
struct LiveState {
  std::string ref;
  SharedBytes bytes;
  Key key = 0;
  std::uint32_t slot = 0;
};
/// Why a read failed for good, if it did: the file is not there, or what
/// stands there is no state (bytes other than its name's digest, a link, no
/// plain file, over the state cap).
enum class Loss : std::uint8_t { None, Missing, Garbled };
struct LiveReadFailed {
  std::string cause;
  std::optional<std::uint32_t> slot;
  Key key = 0;
  Loss loss = Loss::None;
};

/// The sending end of the reader's queue; closing it ends the thread.
struct Reader;

/// The child's last per-slot report of one hosted chain.
struct ChildNoticeSnapshot {
  Uuid owner;
  std::vector<Uuid> slots;
  std::vector<qor_bridge::supervisor::ReadySlot> ready_slots;
  std::uint64_t incarnation = 0;
};

/// The live plugin-host process as the live chains see it.
struct LiveProcess {
  /// The sample rate last queued to the host.
  std::optional<double> rate;
  /// The chain-blob reader, started when a load first needs it.
  std::shared_ptr<Reader> reader;
  /// Plugin-state blobs the engine wrote recently: a load takes them without a package read.
  std::vector<std::pair<std::string, SharedBytes>> seeds;
  std::uint64_t generation_counter = 0;
  /// The (slot, code) pairs whose notice was raised.
  std::set<std::pair<Uuid, std::string>> notice_set;
  /// The child's notices: its last report per chain, those published and
  /// the slots whose notices are shown.
  std::map<Key, ChildNoticeSnapshot> child_snapshots;
  std::set<std::pair<Uuid, std::string>> published_child_notices;
  std::set<Uuid> shown_slots;
  bool child_notices_dirty = false;

  /// Gives the live chains the bytes of a plugin-state blob just written
  /// (at most 8 are kept, and 64 MiB unless one alone is larger).
  void seed(const BlobRef& ref, SharedBytes bytes);
};

/// The slot's hosting in the table, or none when no linked chain holds it.
std::optional<Hosting> hosting_in(const LiveChains& chains, const Uuid& slot);
/// Whether a chain of the table that lists the slot carries the not-hosted
/// mark (a slot of it did not resolve to an installed plugin): the child
/// hosts nothing of it, whatever its load answered.
bool not_hosted(const LiveChains& chains, const Uuid& slot);

/// The entries joined by replacement; `counts` decides which replacer keys count.
std::vector<Group> groups(const std::vector<Entry>& entries, const std::function<bool(Key)>& counts);

/// The ids of the chain's external slots, enabled or not.
std::vector<Uuid> materialized(const qor_model::types::Chain& chain);

/// The read is over: it came back while capture reads nothing, or more than
/// 4 whole seconds passed since it was asked.
bool read_done(const ReadWait& wait, Clock::time_point now, bool capture_reading = false);

}  // namespace qor_engine_core::live_chains
