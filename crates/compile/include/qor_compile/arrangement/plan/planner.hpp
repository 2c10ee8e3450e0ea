#pragma once
// The arrangement planner: one arrangement document, through the contract's
// two stages, into the plan records of a playable arrangement at the output
// device's rate. It never fails: each problem leaves a piece out and adds a
// notice. Pure computation on the calling thread (the control thread when
// cueing, the render worker for renders).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_compile/arrangement/plan/furniture.hpp"
#include "qor_compile/arrangement/plan/mix.hpp"
#include "qor_compile/arrangement/plan/stages.hpp"
#include "qor_compile/arrangement/plan/types.hpp"
#include "qor_ffi/stream_defaults.hpp"

namespace qor_compile::arrangement::plan::planner {

struct PlanInputs {
  const qor_contract::types::ArrangementDoc& doc;
  const qor_contract::types::SceneCatalog& catalog;
  /// The catalogue's scenes, in catalogue order.
  std::span<const stages::CatalogScene> scenes;
  std::span<const ResolvedStem> stems;
  const mix::MixSnapshot& mix;
  double bpm = 120;
  double rate = qor_ffi::stream::kDefaultRate;
};

/// A render a plan needed and could not find; this planner makes none.
struct MissingRender {
  std::string key;
};

struct PlanOutcome {
  PlannedPlan plan;
  stages::ArrangementGeometry geometry;
  stages::LoweredArrangement lowered;
  std::vector<std::string> notices;
  std::vector<MissingRender> missing_edges;
  std::vector<MissingRender> missing_treatments;
  std::vector<std::string> missing_other;
};

/// The default stages: the contract's lowering and geometry, their records
/// read into the planner's forms. Stateless.
struct Contract final : stages::ContractStages {
  stages::LoweredArrangement lower_literal(const qor_contract::types::ArrangementDoc& doc,
                                           const qor_contract::types::SceneCatalog& catalog) const override;
  stages::ArrangementGeometry plan_geometry(const stages::LoweredArrangement& lowered,
                                            const qor_contract::types::SceneCatalog& catalog,
                                            const stages::GeometryOptions& options,
                                            const stages::EdgeSelection& edges) const override;
};

/// Plans with the default stages.
PlanOutcome plan_arrangement(const PlanInputs& in, const furniture::Furniture& furniture);

/// Calls each stage once.
PlanOutcome plan_arrangement_with(const stages::ContractStages& stages, const PlanInputs& in,
                                  const furniture::Furniture& furniture);
/// "3/4" → (3, 4): the exact decimal text, numerator 1..16, denominator 2, 4, 8 or 16.
std::optional<std::pair<std::int64_t, std::int64_t>> try_parse_time_signature(std::string_view text);
/// Appends the entry's bus key unless it has none, it is empty or already listed.
void use_bus(std::vector<std::string>& buses, const mix::LayerMix& layer);

/// The no-stem notice's closing words, in ASCII double quotes.
inline constexpr std::string_view kPrepareWords = "\"Prepare for arranging\"";

}  // namespace qor_compile::arrangement::plan::planner
