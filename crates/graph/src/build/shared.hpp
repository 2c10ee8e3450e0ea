#pragma once
// Checks shared by the full compile and the incremental rebuild, so that both
// roads refuse (or give up on) exactly the same descriptions.

#include <optional>

#include "qor_graph/compile.hpp"

namespace qor_graph::compile {

/// The first node that may not play under its clock's ranged loop.
std::optional<NodeId> first_ranged_loop_node(const GraphDesc& g);
/// The edge, when it is an audio edge from a Hold into a summing node.
std::optional<desc::Edge> hold_feeds_sum(const NodeDesc& from, const NodeDesc& to, const desc::Edge& e);

}  // namespace qor_graph::compile
