#pragma once
// The clip plans of one arrangement layer, from the runs of its timeline
// geometry: cold entries, looping bodies, tails and the joining of runs that
// continue one another's loop. Pure; neither builder fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor_compile/arrangement/plan/stages.hpp"
#include "qor_compile/arrangement/plan/types.hpp"

namespace qor_compile::arrangement::plan::clips {

struct StemContext {
  std::optional<std::string> cold;
  std::optional<std::string> tail;
  std::int64_t tail_length = 0;
};

/// The clips of the layer's "lane" runs, read in start order.
std::vector<ArrangementClipPlan> layer_clips(std::span<const stages::GeometryRun> runs, const StemContext& stems,
                                             std::int64_t joint_fade);
/// One loop clip per playable "loop" run, in the given order.
std::vector<ArrangementClipPlan> loop_run_clips(std::span<const stages::GeometryRun> runs,
                                                const std::optional<std::string>& loop_stem);

}  // namespace qor_compile::arrangement::plan::clips
