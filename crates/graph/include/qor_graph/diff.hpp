#pragma once
// The structure diff: before a new structure reaches the realtime side, it
// decides which state cell every op with a state need will use: keep the
// running cell in its slot, grow its delay line in place, take over the cell
// of the node a hand-over op replaces, or bind a fresh cell (a fitting spare,
// or a new cell in a free slot), with or without a fade-in. The choice depends
// only on the op's state key, its need and the running bookkeeping.
//
// Slot ownership (the invariant every entry point keeps): a slot of the state
// table is owned by exactly one of the free stack, a `Fresh`-mode spare, or a
// running state (slot-map entry or lingering cell). A `GrowFrom` spare names
// the running slot it grew in and owns none. So a refused diff gives back to
// the free stack exactly the slots of its `Fresh` installs (popped ones and
// those of spares it took, which then leave the spare list for good) and
// nothing else, and no slot is ever bound twice. `StatePool` holds the free
// stack and the spares under that rule for the graph control.
//
// Control thread only; the diff changes only the free stack, spares and
// streams it is given and works on its own copy of the ops.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qor_graph/compile.hpp"

namespace qor_graph::compile {

/// One running state.
struct SlotEntry {
  Sig sig;
  std::uint32_t slot = 0;
  /// Delay: the delay the op plays from the line (may be below its length).
  std::uint32_t aux = 0;
  bool operator==(const SlotEntry&) const = default;
};
using SlotMap = std::unordered_map<StateKey, SlotEntry, fxhash::FxBuild>;

struct RetiredSlot {
  FrameCount until = 0;
  std::uint32_t slot = 0;
};
using RetiredMap = std::unordered_map<StateKey, RetiredSlot, fxhash::FxBuild>;
/// One node hand-over a plan starts: the state under `key` moves to a new
/// cell, and the old cell in slot `slot` keeps feeding it until the hand-over
/// completes; `slot` is also the hand-over's identifier, the slot a later plan
/// retires. A plan's requests name the hand-overs in progress under it.
struct HandoverRequest {
  StateKey key;
  std::uint32_t slot = 0;
  bool operator==(const HandoverRequest&) const = default;
};
using Lingering = std::vector<HandoverRequest>;

/// Running states that hand-over ops may take over, and those taken.
struct Hand {
  StateKeys keys;
  StateKeys taken;
};

/// The incremental diff's record of what changed.
struct Journal {
  std::vector<std::pair<StateKey, SlotEntry>> puts;
  std::vector<std::uint32_t> touched;
};

/// How the control's slot map follows a plan.
struct MapChange {
  struct Op {
    StateKey key;
    std::optional<SlotEntry> entry;  ///< nothing: a removal
  };
  std::variant<SlotMap, std::vector<Op>> change;
  std::uint64_t base = 0;
  bool is_whole() const { return change.index() == 0; }
  /// Control thread: the slot map to expect once the change applies to `running`.
  static SlotMap materialize(const MapChange& c, const SlotMap& running);
  /// Control thread: applies the ops in order (a removal of a missing key does nothing).
  static void apply_ops(SlotMap& map, const std::vector<Op>& ops);
};

struct Plan {
  std::shared_ptr<const schedule::Schedule> schedule;
  std::shared_ptr<const ParamLayout> params;
  std::vector<schedule::Install> installs;
  std::vector<std::uint32_t> free_slots;
  /// The plan's hand-over requests.
  Lingering history;
  MapChange map_change;
  ByteCount grow_bytes = 0;
  std::uint32_t grown_over_budget = 0;
  std::uint32_t lingering_delays_kept = 0;
  std::uint32_t spares_reused = 0;
  std::uint32_t slots_taken = 0;
  std::uint32_t handover_fresh = 0;
  std::uint32_t settle_frames = 0;
  std::uint32_t bridges_without_source = 0;
  std::uint32_t shared_states = 0;
  std::uint32_t forget_refreshes = 0;
};

/// Control thread: source keys that hand-over ops (roles 13..18) of `next` take over from
/// the running map; nothing when `next` has no hand-over op.
std::optional<StateKeys> hand_of(const Structure& next, const SlotMap& running);

/// Control thread: the full diff over every op; `PoolFull` when no slot is
/// left, with every allocation of the call undone. `prev`, the schedule in
/// force, tells how fresh bridges come in (see `entry_fades`).
[[nodiscard]] std::expected<Plan, CompileError> diff_with_streams(const Structure& next, const SlotMap& running,
                                                                  std::vector<std::uint32_t>& free_slots,
                                                                  Spares& spares, const Lingering& lingering,
                                                                  Streams& streams, const RetiredMap& retired,
                                                                  const schedule::Schedule* prev = nullptr);
/// Control thread: the full diff with no streams and no forgotten states.
[[nodiscard]] std::expected<Plan, CompileError> diff(const Structure& next, const SlotMap& running,
                                                     std::vector<std::uint32_t>& free_slots, Spares& spares,
                                                     const Lingering& lingering);
/// Control thread: only the ops of the parts the incremental rebuild rebuilt;
/// the plan's map change is a list of ops against slot map `generation`.
[[nodiscard]] std::expected<Plan, CompileError> diff_incremental(
    const Structure& next, const Structure& running, const schedule::Schedule& running_schedule,
    const std::vector<ChainReuse>& reuse, const SlotMap& running_map, std::uint64_t generation,
    std::vector<std::uint32_t>& free_slots, Spares& spares, Streams& streams, const RetiredMap& retired);

/// Control thread: the slot map of an adopted plan when the control's map is not the one its
/// ops were made against.
SlotMap rebuild_map(const Structure& adopted, const schedule::Schedule& schedule, const std::vector<MapChange::Op>& ops,
                    const SlotMap& running);

/// The free slot stack and the spare cells under the one-owner rule above.
class StatePool {
 public:
  /// Control thread: a pool of `slots` free slots (popped lowest first).
  explicit StatePool(std::uint32_t slots);
  std::vector<std::uint32_t>& free_slots() { return free_; }
  Spares& spares() { return spares_; }
  /// Control thread: a cell that came back from the realtime side. A `Fresh`
  /// spare keeps its slot (it leaves the free stack's reach); with `keep`
  /// clear the cell is dropped and a `Fresh` slot goes back to the stack.
  void retire(schedule::Install inst, bool keep);
  /// Control thread: returns slots a plan freed.
  void release(const std::vector<std::uint32_t>& slots);
  /// Every slot owned by the stack or a `Fresh` spare, each once and below
  /// the table size, disjoint from `running`; for tests and checks.
  bool consistent(const std::vector<std::uint32_t>& running) const;
  std::uint32_t table_size() const { return size_; }

 private:
  std::uint32_t size_;
  std::vector<std::uint32_t> free_;
  Spares spares_;
};

/// The state table size of the running graph.
inline constexpr std::uint32_t kStateSlots = 8192;

}  // namespace qor_graph::compile
