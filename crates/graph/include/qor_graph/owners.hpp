#pragma once
// The output's two owners (0: the live decks, 1: the arrangement) live in one
// description, in parts of their own. The description edits place owners'
// nodes into given parts and add a Hold that keeps a part's outputs measured
// across a hand-over; `Handoff` switches the owner at a block boundary:
// it closes the old owner's gate and stops its clocks at once, and opens the
// new owner's gate and starts its clocks once the realtime side has run past
// the switch (optionally after a plugin-state receipt).
//
// Control thread only. The only value shared with the realtime side is the
// processed-block counter, read with acquire ordering by the graph control.

#include <chrono>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "qor_graph/desc.hpp"

namespace qor_graph::owners {

using desc::GraphDesc;

struct PartBounds {
  std::uint32_t node_start = 0, node_end = 0, edge_start = 0, edge_end = 0;
};
/// A part number above the number of part starts is a programming fault.
PartBounds part_bounds(const GraphDesc& g, std::uint32_t part);
void insert_node_in(GraphDesc& g, std::uint32_t part, desc::Uuid uuid, desc::Role role, desc::Kind kind,
                    std::vector<double> params, desc::ClockId clock);
void insert_edge_in(GraphDesc& g, std::uint32_t part, desc::Uuid from, desc::Role from_role, desc::Uuid to,
                    desc::Role to_role);
/// The part's outputs: nodes other than `excluded`, Vca, Output, Clock and
/// Hold, from which no audio edge leaves or one leaves the part.
std::vector<desc::NodeId> measured(const GraphDesc& g, std::uint32_t part, std::optional<desc::NodeId> excluded);
/// Inserts a Hold [hold value, 0] fed by `extra` (when given) and every
/// measured node of the part.
void add_hold(GraphDesc& g, std::uint32_t part, desc::Uuid uuid, desc::Role role, desc::ClockId clock,
              std::optional<desc::NodeId> extra, double hold_value);

/// The graph control as the hand-over drives it (the realtime graph
/// engine's control implements it).
class GraphControl {
 public:
  virtual ~GraphControl() = default;
  /// Stores the value and queues it for the realtime side.
  virtual bool set_param_at(const desc::ParamKey& key, double value) = 0;
  virtual void flush() = 0;
  virtual bool clock_running(std::uint32_t clock) const = 0;
  /// Marks the run flag, counts the change and sends it.
  virtual void clock_run(std::uint32_t clock, bool run) = 0;
  /// Blocks the realtime side has processed (acquire).
  virtual std::uint64_t processed_blocks() const = 0;
  /// The output device is stopped (the control holds the realtime object).
  virtual bool device_stopped() const = 0;
};

struct OwnerKeys {
  std::optional<desc::ParamKey> gate0;
  std::optional<desc::ParamKey> gate1;
  std::vector<desc::ParamKey> keys1;
  std::vector<desc::ParamKey> keys0;
  std::vector<std::uint32_t> clocks0;
  std::uint32_t clock1 = 0;
};

enum class Refused : std::uint8_t { AlreadyOwner, Busy, NoGate };

struct Completed {
  std::uint64_t blocks = 0;
  std::uint8_t owner = 0;
  bool timed_out = false;
};

class Handoff {
 public:
  using Clock = std::chrono::steady_clock;

  /// Control thread: begins handing the output to `to`.
  std::optional<Refused> begin(GraphControl& gc, const OwnerKeys& keys, std::uint8_t to,
                               std::vector<std::uint32_t> starts, bool await_receipt, Clock::time_point now);
  /// Control thread: completes an open hand-over once the realtime side ran
  /// more than two blocks past it (or the device is stopped) and no receipt
  /// is awaited or the limit passed.
  std::optional<Completed> tick(GraphControl& gc, const OwnerKeys& keys, Clock::time_point now);
  void receipt(Clock::time_point now);
  std::uint8_t owner() const { return starts_ ? to_ : owner_; }
  bool add_start(std::uint32_t clock);
  void drop_start(std::uint32_t clock);

  bool open() const { return starts_.has_value(); }
  const std::optional<std::vector<std::uint32_t>>& starts() const { return starts_; }
  Clock::duration limit{std::chrono::seconds(2)};
  Clock::duration took{};
  std::uint64_t completed = 0;
  std::uint64_t timed_out = 0;

 private:
  std::optional<std::vector<std::uint32_t>> starts_;
  Clock::time_point began_{};
  std::uint64_t blocks_at_begin_ = 0;
  std::uint8_t to_ = 0;
  bool awaiting_ = false;
  std::uint8_t owner_ = 0;
};

}  // namespace qor_graph::owners
