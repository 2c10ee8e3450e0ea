// Lowering a large arrangement and planning its geometry, beside decoding
// the same document from its JSON text (the floor: what reading the
// document the lowering starts from costs).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "qor_json/read.hpp"

#include "qor_contract/geometry.hpp"
#include "qor_contract/lower.hpp"

namespace lower_bench {

namespace ty = qor_contract::types;

// 400 instances over 200 variants of 8 lanes each, in 8 scenes of 8 tracks:
// masks, sub-bar splits, clip entries with fades and gains, gain envelopes
// and a treatment per lane.
std::string document() {
  std::string vars, insts;
  for (int v = 0; v < 200; ++v) {
    std::string lanes;
    // A variant may only name tracks of its own scene, so the scene number goes into the track ids
    // too: variant 10 uses s2t0 to s2t7, the spelling that catalog() gives them.
    const int s = v % 8;
    // The split and the clip entry name the same place, bar 4 at beat 2. Odd lanes get a stutter
    // and even lanes a reversed bar.
    for (int t = 0; t < 8; ++t)
      lanes += fmt::format(
          R"({}"s{}t{}": {{"play": {{"mask": "11011111"}}, "gainDb": -3, "fadeInBeats": 1, "phase": "run",
             "gainEnvelope": [{{"beat": 0, "db": -2}}, {{"beat": 12, "db": 0}}],
             "subBar": {{"splits": [{{"bar": 4, "atBeats": 2}}]}},
             "treatments": [{{"id": "g{}", "type": "{}", "bar": 7}}],
             "clips": [{{"bar": 4, "atBeats": 2, "gainDb": -6, "fadeInBeats": 0.5}}]}})",
          t ? "," : "", s, t, t, t % 2 ? "stutter" : "reverse_bar");
    vars += fmt::format(R"({}"v{:03}": {{"id": "v{:03}", "sceneId": "s{}", "lengthBars": 8,
                           "newLayers": "on", "layers": {{{}}}}})",
                        v ? "," : "", v, v, s, lanes);
  }
  // 7 and 200 share no factor, so the 400 instances place each variant exactly twice: instances 1
  // and 201 both take variant 7. The ten order keys are shared by 40 instances each, so the order
  // has many ties.
  for (int i = 0; i < 400; ++i)
    insts += fmt::format(R"({}"i{:03}": {{"id": "i{:03}", "orderKey": "a{}", "variantId": "v{:03}"}})", i ? "," : "", i,
                         i, i % 10, (i * 7) % 200);
  // In a format string a doubled brace prints one brace, so three in a row wrap the inserted text
  // in an object.
  return fmt::format(R"({{"schema": "qor-arrangement/1", "id": "a", "projectId": "p", "name": "Large",
                         "instances": {{{}}}, "variants": {{{}}}}})",
                     insts, vars);
}

// Has to agree with document() on the scene and track ids. Odd scenes are in 3/4, so both metres
// are exercised.
ty::SceneCatalog catalog() {
  ty::SceneCatalog c;
  for (int s = 0; s < 8; ++s) {
    c.scenes.push_back({fmt::format("s{}", s), fmt::format("Scene {}", s), s % 2 ? "3/4" : "4/4", 4});
    for (int t = 0; t < 8; ++t) {
      ty::CatalogTrack ct;
      ct.track_id = fmt::format("s{}t{}", s, t);
      ct.scene_id = fmt::format("s{}", s);
      c.tracks.push_back(ct);
    }
  }
  return c;
}

// Neither result is checked before it is dereferenced, so the text must be valid JSON and a
// well-formed arrangement.
ty::ArrangementDoc decoded(const std::string& text) {
  return *ty::decode_as<ty::ArrangementDoc>(*qor_json::parse(text));
}

void BM_DecodeDocument(benchmark::State& state) {
  const std::string text = document();
  // The text is built once outside the loop; parsing and decoding are timed together.
  for (auto _ : state) benchmark::DoNotOptimize(decoded(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodeDocument)->Unit(benchmark::kMillisecond);

void BM_LowerLiteral(benchmark::State& state) {
  const auto doc = decoded(document());
  const auto cat = catalog();
  size_t lanes = 0;
  for (auto _ : state) {
    auto l = qor_contract::lower::lower_literal(doc, cat);
    // Reset on each pass, so that the counter reports the lanes of one lowering and not a sum that
    // grows with the iterations.
    lanes = 0;
    for (const auto& b : l.blocks) lanes += b.lanes.size();
    benchmark::DoNotOptimize(l);
  }
  state.counters["lanes"] = static_cast<double>(lanes);
}
BENCHMARK(BM_LowerLiteral)->Unit(benchmark::kMillisecond);

void BM_PlanGeometry(benchmark::State& state) {
  const auto cat = catalog();
  // Decoding and lowering happen once, before the loop, so only the planning is timed.
  const auto lowered = qor_contract::lower::lower_literal(decoded(document()), cat);
  size_t runs = 0;
  for (auto _ : state) {
    auto g = qor_contract::geometry::plan_geometry(lowered, cat, qor_contract::geometry::GeometryTiming{48000, 120},
                                                   qor_contract::geometry::GeometryOptions{"all", {}, {}});
    // As with the lanes, the count starts afresh and describes a single plan.
    runs = 0;
    for (const auto& l : g.layers) runs += l.runs.size();
    benchmark::DoNotOptimize(g);
  }
  state.counters["runs"] = static_cast<double>(runs);
}
BENCHMARK(BM_PlanGeometry)->Unit(benchmark::kMillisecond);

}  // namespace lower_bench
