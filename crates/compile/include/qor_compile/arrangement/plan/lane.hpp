#pragma once
// One gain lane per arrangement track, flattened from its runs' layer gains
// and gain envelopes: as (frame, dB) points capped at +6 dB, and as (frame,
// linear gain) points capped at the lane stage's +48 dB. Both builders give
// strictly increasing frames. Pure; nothing fails, excesses are warned of.

#include <span>
#include <string>
#include <vector>

#include "qor_compile/arrangement/plan/stages.hpp"
#include "qor_compile/arrangement/plan/types.hpp"

namespace qor_compile::arrangement::plan::lane {

/// A copy of the runs, stably sorted by start (absent as 0).
std::vector<stages::GeometryRun> sorted_runs(std::span<const stages::GeometryRun> runs);
std::vector<ArrangementCurvePoint> lane_curve(std::span<const stages::GeometryRun> sorted,
                                              std::vector<std::string>& warnings, const std::string& track_key);
std::vector<ArrangementGainPoint> lane_gain_points(std::span<const stages::GeometryRun> sorted,
                                                   std::vector<std::string>& warnings, const std::string& track_key);
/// The gain of a run's envelope at a frame (1.0 without points).
double envelope_gain_at(const stages::GeometryRun& run, std::int64_t frame);

}  // namespace qor_compile::arrangement::plan::lane
