/*
 * Joins a live graph and a lowered arrangement into one graph with a shared master output. The
 * direct edge from master sum to master output is replaced by a path through a live mute and a
 * join, and the arrangement's output is connected to the same join. Holds are added for the decks
 * and the arrangement, and the ids of the new control points are returned in Composed. The graph
 * is edited in place and in order: the live path first, then deck holds, then the lowering.
 */
#include "qor_compile/owners.hpp"

#include <algorithm>

#include "qor_graph/owners.hpp"

namespace qor_compile::owners {

namespace k = qor_graph::desc::kind;
namespace go = qor_graph::owners;
using qor_graph::desc::ClockId;

namespace {
// A node is named by uuid and role together, so kLiveMute and kArrMute can both be 38 because they
// sit under different uuids.
constexpr Role kLiveMute{38}, kHold{45}, kArrSum{37}, kArrMute{38};
}

std::string ComposeError::debug() const {
  if (std::holds_alternative<compose_error::NotLive>(v)) return "NotLive";
  return "Lower(" + std::get<compose_error::Lower>(v).error.debug() + ")";
}

std::expected<Composed, ComposeError> compose(qor_graph::desc::GraphDesc& g, const arrangement::ArrPlan& plan,
                                              const arrangement::StemSource& stems, const ComposeSettings& settings,
                                              double rate) {
  // Edges of part 0 come first in g.edges, and the first entry of g.parts marks where they stop.
  // Searching only that range keeps the edge out of later parts from matching.
  const std::size_t master_edges = g.parts.empty() ? g.edges.size() : g.parts.front().edge;
  const qor_graph::desc::Edge live{{ids::kMaster, role::kSum}, {ids::kMaster, role::kOutput}, false};
  const auto it = std::find(g.edges.begin(), g.edges.begin() + static_cast<std::ptrdiff_t>(master_edges), live);
  // This return leaves g untouched. A failed lowering further down returns after g has been
  // rewired.
  if (it == g.edges.begin() + static_cast<std::ptrdiff_t>(master_edges))
    return std::unexpected(ComposeError{compose_error::NotLive{}});
  g.edges.erase(it);
  // One edge left part 0, so each later part's edge range starts one place earlier. With a start
  // of 10, the new start is 9.
  for (auto& p : g.parts) --p.edge;

  go::insert_node_in(g, 0, ids::kLiveMute, kLiveMute, k::Mute{}, {settings.live_level}, ClockId{0});
  go::insert_node_in(g, 0, ids::kJoin, role::kSum, k::SumUnaligned{}, {}, ClockId{0});
  go::insert_node_in(g, 0, ids::kArrangement, role::kClock, k::Clock{ClockId{3}}, {}, ClockId{0});
  go::insert_edge_in(g, 0, ids::kMaster, role::kSum, ids::kLiveMute, kLiveMute);
  go::insert_edge_in(g, 0, ids::kLiveMute, kLiveMute, ids::kJoin, role::kSum);
  go::insert_edge_in(g, 0, ids::kJoin, role::kSum, ids::kMaster, role::kOutput);

  Composed out;
  for (std::size_t part = g.parts.size(); part >= 1; --part) {
    const auto b = go::part_bounds(g, static_cast<std::uint32_t>(part));
    if (b.node_start >= b.node_end) continue;
    const auto& first = g.nodes[b.node_start];
    if (first.id.role != role::kDeckFader || !(first.id.uuid == ids::kDeckA || first.id.uuid == ids::kDeckB)) continue;
    // Copies deck and clock before add_hold, because first refers into g.nodes and growing that
    // vector can invalidate it.
    const GUuid deck = first.id.uuid;
    const ClockId clock = first.clock;
    go::add_hold(g, static_cast<std::uint32_t>(part), deck, kHold, clock, std::nullopt, settings.deck_hold);
    out.deck_holds.push_back({deck, kHold});
  }
  // The parts were visited from last to first, so this puts the holds back in ascending part
  // order.
  std::reverse(out.deck_holds.begin(), out.deck_holds.end());

  arrangement::LowerOptions lo{rate, settings.arrangement_level, ClockId{3}, true};
  auto lowered = arrangement::lower(plan, stems, lo, g);
  if (!lowered) return std::unexpected(ComposeError{compose_error::Lower{lowered.error()}});
  // Without an output of its own, the arrangement is joined through its mute node.
  const NodeId output = lowered->output.value_or(NodeId{ids::kArrangement, kArrMute});
  g.connect(output.uuid, output.role, ids::kJoin, role::kSum);
  go::add_hold(g, static_cast<std::uint32_t>(g.parts.size()), ids::kArrangement, kHold, ClockId{3},
               NodeId{ids::kArrangement, kArrSum}, settings.arrangement_hold);

  out.lowered = std::move(*lowered);
  out.arrangement_hold = {ids::kArrangement, kHold};
  out.live_mute = {ids::kLiveMute, kLiveMute};
  out.arrangement_output = output;
  out.join = {ids::kJoin, role::kSum};
  out.arrangement_clock = {ids::kArrangement, role::kClock};
  return out;
}

}  // namespace qor_compile::owners
