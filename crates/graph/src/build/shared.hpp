#pragma once
// Checks shared by the full compile and the incremental rebuild, so that both
// roads refuse (or give up on) exactly the same descriptions; and the words a
// part's build and the assembly of parts read alike.

#include <cstdint>
#include <optional>

#include "qor_graph/compile.hpp"

namespace qor_graph::compile {

/// The first node that may not play under its clock's ranged loop.
std::optional<NodeId> first_ranged_loop_node(const GraphDesc& g);
/// The edge, when it is an audio edge from a Hold into a summing node.
std::optional<desc::Edge> hold_feeds_sum(const NodeDesc& from, const NodeDesc& to, const desc::Edge& e);

/// The bit that marks a part's reference as one of its exports.
inline constexpr std::uint32_t kExportRef = 0x80000000u;

/// a + b, held at the largest u32.
inline std::uint32_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(s);
}

}  // namespace qor_graph::compile
