// Description edits for the two owners, and the hand-over between them.
#include "qor_graph/owners.hpp"

#include <algorithm>

#include "qor_ffi/programming_fault.hpp"
#include "qor_graph/fxhash.hpp"

namespace qor_graph::owners {

namespace {
namespace kind = desc::kind;
}

// The parts list holds only the starts of parts 1 and up; part 0 begins at the front and the last
// part ends with the lists. With one entry at node 3 and five nodes, part 0 is 0 to 3 and part 1
// is 3 to 5, ends exclusive.
PartBounds part_bounds(const GraphDesc& g, std::uint32_t part) {
  if (part > g.parts.size()) qor_ffi::programming_fault("qor-graph: part number beyond the part starts");
  PartBounds b;
  if (part > 0) {
    b.node_start = g.parts[part - 1].node;
    b.edge_start = g.parts[part - 1].edge;
  }
  if (part < g.parts.size()) {
    b.node_end = g.parts[part].node;
    b.edge_end = g.parts[part].edge;
  } else {
    b.node_end = static_cast<std::uint32_t>(g.nodes.size());
    b.edge_end = static_cast<std::uint32_t>(g.edges.size());
  }
  return b;
}

void insert_node_in(GraphDesc& g, std::uint32_t part, desc::Uuid uuid, desc::Role role, desc::Kind kind,
                    std::vector<double> params, desc::ClockId clock) {
  const PartBounds b = part_bounds(g, part);
  g.nodes.insert(g.nodes.begin() + b.node_end,
                 desc::NodeDesc{std::move(kind), desc::NodeId{uuid, role}, std::move(params), nullptr, clock});
  // Entry k is the start of part k + 1, so this moves just the parts behind the grown one. Without
  // it they would claim the new node.
  for (std::size_t k = part; k < g.parts.size(); ++k) ++g.parts[k].node;
}

void insert_edge_in(GraphDesc& g, std::uint32_t part, desc::Uuid from, desc::Role from_role, desc::Uuid to,
                    desc::Role to_role) {
  const PartBounds b = part_bounds(g, part);
  g.edges.insert(g.edges.begin() + b.edge_end, desc::Edge{{from, from_role}, {to, to_role}, false});
  for (std::size_t k = part; k < g.parts.size(); ++k) ++g.parts[k].edge;
}

// Finds where a part's audio ends: nodes with no outgoing audio edge, or with at least one that
// leaves the part. The excluded node still counts as a member, so a node feeding only it is not
// listed either. Results keep node order.
std::vector<desc::NodeId> measured(const GraphDesc& g, std::uint32_t part, std::optional<desc::NodeId> excluded) {
  const PartBounds b = part_bounds(g, part);
  fxhash::NodeSet members;
  members.reserve(b.node_end - b.node_start);
  for (std::uint32_t i = b.node_start; i < b.node_end; ++i) members.insert(g.nodes[i].id);
  // Per member: does an audio edge leave it at all, and does one leave the part?
  auto feeds = fxhash::map_with_capacity<std::pair<bool, bool>>(members.size());
  for (const auto& e : g.edges) {
    if (e.control || !members.contains(e.from)) continue;
    auto& f = feeds[e.from];
    f.first = true;
    // One edge out of the part is enough, whatever the node's other edges do.
    f.second = f.second || !members.contains(e.to);
  }
  std::vector<desc::NodeId> out;
  for (std::uint32_t i = b.node_start; i < b.node_end; ++i) {
    const auto& n = g.nodes[i];
    if (excluded && n.id == *excluded) continue;
    if (std::holds_alternative<kind::Vca>(n.kind) || std::holds_alternative<kind::Output>(n.kind) ||
        std::holds_alternative<kind::Clock>(n.kind) || std::holds_alternative<kind::Hold>(n.kind))
      continue;
    auto it = feeds.find(n.id);
    if (it == feeds.end() || it->second.second) out.push_back(n.id);
  }
  return out;
}

void add_hold(GraphDesc& g, std::uint32_t part, desc::Uuid uuid, desc::Role role, desc::ClockId clock,
              std::optional<desc::NodeId> extra, double hold_value) {
  // Sources are collected before the hold and its edges enter the graph, so they describe the part
  // as it stood.
  const auto sources = measured(g, part, extra);
  insert_node_in(g, part, uuid, role, kind::Hold{}, {hold_value, 0.0}, clock);
  if (extra) insert_edge_in(g, part, extra->uuid, extra->role, uuid, role);
  for (const auto& s : sources) insert_edge_in(g, part, s.uuid, s.role, uuid, role);
}

// Starts a hand-over that tick finishes. All refusals come before the first change, so a refused
// call leaves everything as it was. An engaged starts_ marks a hand-over as pending, even when the
// list is empty.
std::optional<Refused> Handoff::begin(GraphControl& gc, const OwnerKeys& keys, std::uint8_t to,
                                      std::vector<std::uint32_t> starts, bool await_receipt, Clock::time_point now) {
  if (starts_) return Refused::Busy;
  if (to == owner_) return Refused::AlreadyOwner;
  if (!keys.gate0 || !keys.gate1) return Refused::NoGate;
  // The gate first: a clock control that sends its stop at once sends the
  // gate's close with it, so the old owner's clocks never stop a block
  // before its gate closes.
  gc.set_param_at(to == 1 ? *keys.gate0 : *keys.gate1, 0.0);
  std::vector<std::uint32_t> stop = to == 1 ? keys.clocks0 : std::vector<std::uint32_t>{keys.clock1};
  for (std::uint32_t c : stop)
    if (gc.clock_running(c)) gc.clock_run(c, false);
  // The incoming side's keys go to 1 here, but its gate stays untouched until tick opens it.
  for (const auto& k : to == 1 ? keys.keys1 : keys.keys0) gc.set_param_at(k, 1.0);
  for (const auto& k : to == 1 ? keys.keys0 : keys.keys1) gc.set_param_at(k, 0.0);
  gc.flush();
  starts_ = std::move(starts);
  began_ = now;
  // This count is the baseline from which tick measures elapsed blocks.
  blocks_at_begin_ = gc.processed_blocks();
  to_ = to;
  awaiting_ = await_receipt;
  return std::nullopt;
}

std::optional<Completed> Handoff::tick(GraphControl& gc, const OwnerKeys& keys, Clock::time_point now) {
  if (!starts_) return std::nullopt;
  const std::uint64_t counter = gc.processed_blocks();
  // A counter below the baseline reads as zero blocks instead of wrapping to a huge number.
  const std::uint64_t blocks = counter > blocks_at_begin_ ? counter - blocks_at_begin_ : 0;
  // At least three blocks must pass unless the device has stopped: from a baseline of 100, a count
  // of 102 still waits and 103 goes on.
  if (!gc.device_stopped() && blocks <= 2) return std::nullopt;
  bool late = false;
  if (awaiting_) {
    // A missing receipt holds completion back only until the limit; after that the hand-over
    // completes anyway and is reported as late.
    if (now - began_ < limit) return std::nullopt;
    late = true;
  }
  std::vector<std::uint32_t> starts = std::move(*starts_);
  // Moving the list out leaves the optional engaged, so the reset is what ends the pending state
  // and lets begin accept another hand-over.
  starts_.reset();
  const auto& gate = to_ == 0 ? keys.gate0 : keys.gate1;
  if (gate) gc.set_param_at(*gate, 1.0);
  for (std::uint32_t c : starts)
    if (!gc.clock_running(c)) gc.clock_run(c, true);
  gc.flush();
  // Ownership changes only at completion; until then owner_ still names the old side.
  owner_ = to_;
  ++completed;
  if (late) ++timed_out;
  awaiting_ = false;
  return Completed{blocks, to_, late};
}

// Records the time taken and lets the next tick finish once enough blocks have passed. Repeated
// receipts, or ones after completion, change nothing.
void Handoff::receipt(Clock::time_point now) {
  if (!starts_ || !awaiting_) return;
  took = now - began_;
  awaiting_ = false;
}

// False tells the caller that no hand-over is pending and the clock was not queued. A clock
// already listed is not added twice but still returns true.
bool Handoff::add_start(std::uint32_t clock) {
  if (!starts_) return false;
  if (std::find(starts_->begin(), starts_->end(), clock) == starts_->end()) starts_->push_back(clock);
  return true;
}

void Handoff::drop_start(std::uint32_t clock) {
  if (!starts_) return;
  // Removing the last clock leaves an empty list, so the hand-over stays pending and completes
  // without starting any.
  starts_->erase(std::remove(starts_->begin(), starts_->end(), clock), starts_->end());
}

}  // namespace qor_graph::owners
