// The planner's default stages: the contract's lowering and timeline
// geometry, their records read into the forms the planner works on.
#include <algorithm>
#include <cmath>
#include <map>

#include "qor_compile/arrangement/plan/planner.hpp"
#include "qor_contract/geometry.hpp"
#include "qor_contract/lower.hpp"

namespace qor_compile::arrangement::plan::planner {

namespace {

namespace ct = qor_contract::types;

// The contract counts frames as JavaScript numbers; one that is no whole
// number in the signed 64-bit range has no frame here.
std::optional<std::int64_t> frame(const std::optional<double>& x) {
  // The test comes before the cast because casting NaN, an infinity or a value beyond the type's
  // range is undefined; 9.2e18 sits just under 2^63, about 9.223e18.
  if (!x || !std::isfinite(*x) || std::fabs(*x) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(*x);
}

// Frames that frame() refuses stay empty in the result. A run whose block id is not in the map
// keeps the default variant.
stages::GeometryRun run_of(const ct::GeometryRun& r, const std::map<std::string, std::string>& variant_of_block) {
  stages::GeometryRun out;
  out.kind = r.kind;
  out.start = frame(r.start_frame);
  out.end = frame(r.end_frame);
  out.loop_length = frame(r.loop_frames);
  out.phase = frame(r.phase_frames);
  out.cold_end = frame(r.first_wrap_frame);
  out.entry = r.entry;
  out.exit = r.exit;
  out.continues = r.chain_mark == 1;
  for (const auto& p : r.passes) out.passes.push_back({p.start_qn, p.source_qn, p.length_qn});
  if (r.envelope) {
    std::vector<stages::EnvelopePoint> env;
    // A point whose frame is refused still goes in with its qn and gain, so a reader that works by
    // qn can use it while one that works by frame leaves it out.
    for (const auto& p : *r.envelope) env.push_back({frame(p.frame), p.qn, p.gain});
    out.envelope = std::move(env);
  }
  out.gain_db = r.gain_db;
  out.start_qn = r.start_qn;
  if (auto it = variant_of_block.find(r.block_id); it != variant_of_block.end()) out.variant = it->second;
  return out;
}

}  // namespace

stages::LoweredArrangement Contract::lower_literal(const ct::ArrangementDoc& doc, const ct::SceneCatalog& catalog) const {
  // The whole contract result is kept behind a shared pointer, because plan_geometry works from it
  // and not from the reduced lists filled in below.
  auto literal = std::make_shared<const ct::LoweredArrangement>(qor_contract::lower::lower_literal(doc, catalog));
  stages::LoweredArrangement out;
  for (const auto& [key, stem] : literal->stems) out.stems.push_back({std::string(key), stages::LoweredStem{std::string(key)}});
  // Sorting by key makes the order of the stems independent of the order in which the contract's
  // container yields them.
  std::sort(out.stems.begin(), out.stems.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& m : literal->markers)
    out.instances.push_back({m.id, m.variant_id, m.scene_id, m.label, m.missing_scene, m.meter, m.start_bar});
  // The pickup has no variant of its own and borrows that of the first marker, so without markers
  // there is no pickup here.
  if (literal->pickup && !literal->markers.empty())
    out.pickup = stages::LoweredPickup{literal->pickup->bars, literal->markers.front().variant_id,
                                       literal->pickup->block.scene_id};
  // The move comes last, since everything above still reads through the pointer.
  out.literal = std::move(literal);
  return out;
}

stages::ArrangementGeometry Contract::plan_geometry(const stages::LoweredArrangement& lowered,
                                                    const ct::SceneCatalog& catalog,
                                                    const stages::GeometryOptions& options,
                                                    const stages::EdgeSelection& edges) const {
  stages::ArrangementGeometry out;
  // Without the contract's own lowering there is nothing to lay out, and the geometry comes back
  // empty.
  if (!lowered.literal) return out;
  const auto& literal = *lowered.literal;
  std::optional<qor_contract::geometry::GeometryTiming> timing;
  // The tempo is passed on only together with a rate; without a rate the timing stays absent.
  if (options.rate) timing = qor_contract::geometry::GeometryTiming{*options.rate, options.bpm};
  auto g = qor_contract::geometry::plan_geometry(literal, catalog, timing,
                                                 qor_contract::geometry::GeometryOptions{edges[0], edges[1], edges[2]});
  std::map<std::string, std::string> variant_of_block;
  // Runs name blocks by marker id; if an id occurs twice, the later marker's variant stands.
  for (const auto& m : literal.markers) variant_of_block[m.id] = m.variant_id;
  if (literal.pickup && !literal.markers.empty())
    variant_of_block[literal.pickup->block.id] = literal.markers.front().variant_id;

  out.total_frames = frame(g.total_frames);
  out.length_qn = g.total_qn;
  for (const auto& l : g.layers) {
    stages::LayerGeometry layer;
    layer.layer_key = l.stem_key;
    layer.track_key = l.track_id;
    layer.stem_key = l.stem_key;
    for (const auto& r : l.runs) layer.runs.push_back(run_of(r, variant_of_block));
    out.layers.push_back(std::move(layer));
  }
  for (const auto& b : g.blocks) {
    stages::GeometryBlock gb;
    gb.start = frame(b.start_frame);
    // The end is start plus length, added as doubles before conversion: 48000 and 96000 give
    // 144000. If either is absent, the end stays empty.
    if (b.start_frame && b.length_frames) gb.second = frame(*b.start_frame + *b.length_frames);
    out.blocks.push_back(gb);
  }
  return out;
}

PlanOutcome plan_arrangement(const PlanInputs& in, const furniture::Furniture& furniture) {
  return plan_arrangement_with(Contract{}, in, furniture);
}

}  // namespace qor_compile::arrangement::plan::planner
