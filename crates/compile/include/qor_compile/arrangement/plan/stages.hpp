#pragma once
// The seam between the planner and the contract's two stages: lowering an
// arrangement document to its literal form, and planning its timeline
// geometry. These are the forms the planner reads of the stages' results;
// the contract's lowering fills them through `ContractStages`.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_contract/lowered.hpp"
#include "qor_contract/types.hpp"

namespace qor_compile::arrangement::plan::stages {

struct LoweredStem {
  std::string stem_key;
};

struct InstanceMarker {
  std::string id;
  std::string variant;
  std::string scene;
  std::string label;
  bool missing = false;
  /// numerator "/" denominator.
  std::string time_signature;
  /// In bars from the arrangement's start.
  double start = 0;
};

struct LoweredPickup {
  double bars = 0;
  std::string variant;
  std::string scene;
};

struct LoweredArrangement {
  /// By layer key, ascending.
  std::vector<std::pair<std::string, LoweredStem>> stems;
  std::vector<InstanceMarker> instances;
  std::optional<LoweredPickup> pickup;
  const LoweredStem* stem(std::string_view layer) const;
  /// The contract's literal form these were read from, when the contract's
  /// own lowering made them; its geometry stage plans from it.
  std::shared_ptr<const qor_contract::types::LoweredArrangement> literal;
};

/// One scene of the open project as the catalogue lists it.
struct CatalogScene {
  std::string key;
  std::string name;
  std::string time_signature;
};

struct GeometryOptions {
  std::optional<double> rate;
  double bpm = 120;
};

/// Three words, each optional; the planner passes "all" and two absent.
using EdgeSelection = std::array<std::optional<std::string>, 3>;

struct EnvelopePoint {
  std::optional<std::int64_t> frame;
  double qn = 0;
  double gain = 1;
};

struct LoopPass {
  double position = 0;
  double window_start = 0;
  double window_length = 0;
};

struct GeometryRun {
  std::string kind;
  std::optional<std::int64_t> start, end, loop_length, phase, cold_end;
  std::optional<std::string> entry, exit;
  bool continues = false;
  std::vector<LoopPass> passes;
  std::optional<std::vector<EnvelopePoint>> envelope;
  double gain_db = 0;
  double start_qn = 0;
  std::string variant;
};

struct LayerGeometry {
  std::string layer_key;
  std::optional<std::string> track_key;
  std::optional<std::string> stem_key;
  std::vector<GeometryRun> runs;
};

struct GeometryBlock {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> second;
};

struct ArrangementGeometry {
  std::optional<std::int64_t> total_frames;
  double length_qn = 0;
  std::vector<LayerGeometry> layers;
  std::vector<GeometryBlock> blocks;
};

/// The contract's two stages, each called once per planning.
class ContractStages {
 public:
  virtual ~ContractStages() = default;
  virtual LoweredArrangement lower_literal(const qor_contract::types::ArrangementDoc& doc,
                                           const qor_contract::types::SceneCatalog& catalog) const = 0;
  virtual ArrangementGeometry plan_geometry(const LoweredArrangement& lowered,
                                            const qor_contract::types::SceneCatalog& catalog,
                                            const GeometryOptions& options, const EdgeSelection& edges) const = 0;
};

}  // namespace qor_compile::arrangement::plan::stages
