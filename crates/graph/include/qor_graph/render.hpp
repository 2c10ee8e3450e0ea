#pragma once
// Render descriptions whose sidechain duckers start settled, and the plan of
// plugin-chain rings the Bridge ops of a schedule use.
//
// Whatever thread compiles (control thread or render worker).

#include <cstdint>
#include <vector>

#include "qor_ffi/stream_defaults.hpp"
#include "qor_graph/compile.hpp"

namespace qor_graph::render {

struct RenderOptions {
  SampleRate sample_rate = qor_ffi::stream::kDefaultRate;
  BlockFrames block_frames = qor_ffi::stream::kDefaultBlockFrames;
};

/// A copy of `g` whose Ducker descriptions are pre-rolled with each node's
/// clock lag; without Ducker nodes, an equal copy and no compile.
desc::GraphDesc with_render_preroll(const desc::GraphDesc& g, const RenderOptions& opt);

}  // namespace qor_graph::render

namespace qor_graph::bridge {

inline constexpr std::size_t kMaxRings = 64;

/// The rings of the schedule's Bridge ops; sets each Bridge op's `arg_e`.
std::vector<schedule::RingEntry> ring_plan(std::vector<schedule::Node>& ops,
                                           const std::vector<std::pair<std::uint32_t, std::uint32_t>>& groups,
                                           const std::vector<compile::BridgeMark>& marks,
                                           const std::vector<std::shared_ptr<const ChainLink>>& links);

}  // namespace qor_graph::bridge
