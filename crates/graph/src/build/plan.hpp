#pragma once
// The working state of one diff call, and the plan completion every diff
// entry point ends with.

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "qor_graph/diff.hpp"

namespace qor_graph::compile::detail {

struct DiffCx {
  const CompileOptions& opt;
  const SlotMap& running;
  const Lingering& lingering;
  const RetiredMap& retired;
  /// The schedule in force, which tells what a fresh bridge's path played before it.
  const schedule::Schedule* prev = nullptr;
  std::vector<schedule::Install> installs{};
  std::vector<std::uint32_t> taken{};
  Lingering history{};
  std::optional<Journal> journal{};
  SlotMap fresh_map{};
  ByteCount grow_bytes = 0;
  std::optional<Hand> hand{};
  std::uint32_t grown_over_budget = 0;
  std::uint32_t lingering_delays_kept = 0;
  std::uint32_t bridges_without_source = 0;
  std::uint32_t handover_fresh = 0;
  std::uint32_t forget_refreshes = 0;
  /// Removed hand-over joins that play nothing (see `quiet_joins`), and the
  /// new joins that take over the state one of them reached.
  std::unordered_set<StateKey, fxhash::FxBuild> quiet{};
  std::unordered_map<StateKey, StateKey, fxhash::FxBuild> joins{};

  /// Binds the op's state; true when refused (no slot free).
  bool node(schedule::Node& op, const Need& n, std::vector<std::uint32_t>& free_slots, Spares& spares,
            Streams& streams);
  void put(const std::optional<SlotEntry>& old, const StateKey& k, const SlotEntry& e);
  /// Undoes the diff's allocations: `Fresh` slots back to the stack, readers
  /// back to the streams map, cells dropped.
  CompileError refuse(std::vector<std::uint32_t>& free_slots, Streams& streams);

 private:
  std::uint32_t fade_start_for(const Need& n, std::uint32_t c) const;
  std::optional<std::uint32_t> bind(const StateKey& k, const Need& n, const Sig& s, bool fade, std::uint32_t c,
                                    std::vector<std::uint32_t>& free_slots, Spares& spares, Streams& streams);
};

/// Finds the removed hand-over joins whose chain goes on, through a path
/// that stays, into every op they fed: they play nothing while they fade,
/// so that the chain is not heard twice. A new join on the same inputs
/// takes over the state a removed one reached, and its crossover goes on
/// from there.
void quiet_joins(DiffCx& cx, const schedule::Schedule& sc, const std::vector<schedule::Node>& ops);

/// Sets how each fresh bridge comes in: a bridge that takes over from a
/// removed op beside it crosses with it once both have played out their
/// latency; one on a path that played its input until now crosses over
/// from that input; one after a silent stand-in fades in from silence; each
/// only once its chain's first real results arrive.
void entry_fades(DiffCx& cx, const Structure& st, std::vector<schedule::Node>& ops);

/// Makes the plan's schedule and the values only a diff knows (settle
/// frames, shared states, hand-over delays, first linked bridge).
Plan complete(DiffCx& cx, const Structure& st, std::vector<schedule::Node> ops, std::vector<std::uint32_t> to_free,
              std::uint32_t spares_reused);

}  // namespace qor_graph::compile::detail
