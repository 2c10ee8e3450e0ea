#pragma once
// The furniture of arrangement buses that follows the music: duck plans
// (onsets and relative velocities of a sidechain ducker) and the anchors and
// bar length of a bus's motion filter. Pure; nothing fails.

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor_compile/arrangement/plan/mix.hpp"
#include "qor_compile/arrangement/plan/stages.hpp"
#include "qor_compile/arrangement/plan/types.hpp"
#include "qor_json/value.hpp"

namespace qor_compile::arrangement::plan::furniture {

struct DuckSettings {
  std::string bus;
  std::string mode;
  std::string pattern;
  double amount = 0;
  double length = 0;
};

struct KickLayer {
  std::vector<double> onsets;
  std::vector<double> velocities;
  std::optional<std::string> bus;
};

struct Furniture {
  std::vector<DuckSettings> ducks;
  /// Motion settings objects by bus key.
  std::vector<std::pair<std::string, qor_json::Value>> motion;
  /// Kick layers by track key.
  std::optional<std::vector<std::pair<std::string, KickLayer>>> kicks;
};

std::vector<ArrangementDuckPlan> duck_plans(const stages::ArrangementGeometry& geometry, const mix::MixSnapshot& mix,
                                            std::span<const DuckSettings> ducks,
                                            std::span<const std::pair<std::string, KickLayer>> kicks);
std::vector<double> motion_anchors(const mix::BusMix& bus, const stages::LoweredArrangement& lowered,
                                   const stages::ArrangementGeometry& geometry, const mix::MixSnapshot& mix);
/// The settings object with "barQn", "loopLengthQn" and "anchorsQn" set.
qor_json::Value bus_motion(const mix::BusMix& bus, const qor_json::Value* settings,
                           std::span<const stages::CatalogScene> scenes, const stages::LoweredArrangement& lowered,
                           const stages::ArrangementGeometry& geometry, const mix::MixSnapshot& mix);

}  // namespace qor_compile::arrangement::plan::furniture
