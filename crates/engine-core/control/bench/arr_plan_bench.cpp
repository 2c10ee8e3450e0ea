// The cost of cueing an arrangement that plays stems: the media index's 64
// stems of a scene of 64 tracks resolved, an arrangement of 512 instances of
// that scene planned, resolved onto the project's ids and composed into the
// compiled live graph, beside the floor measured in the same run: compiling
// the same project's playing scenes.
#include <benchmark/benchmark.h>

#include "maximal_song.hpp"
#include "qor_compile/arrangement/plan/planner.hpp"
#include "qor_compile/arrangement/plan/resolve.hpp"
#include "qor_compile/owners.hpp"
#include "qor_contract/types.hpp"
#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_json/read.hpp"

namespace {

namespace ap = qor_engine_core::arr_play;
namespace plan = qor_compile::arrangement::plan;
namespace mt = qor_model::types;
using qor_compile::bench::Song;

// All instances use the one variant "v" of one scene, so raising this number makes the arrangement
// longer without adding scenes.
constexpr int kInstances = 512;

// Built once on first use and shared by both benchmarks, which fetch it before their timed loops,
// so building the song is not measured.
const Song& arr_song() {
  static const Song s = [] {
    // Each track plays a resident clip, so the floor compiles the scenes' clips too.
    constexpr std::size_t kFrames = 48000;
    qor_compile::bench::SongBuilder b;
    const std::vector<float> l(kFrames, 0.01f), r(kFrames, -0.01f);
    return b.build(
        1, [](mt::Scene&) {},
        [&](mt::Track& track, int) {
          const auto sample = b.sample({l, r});
          track.audio_clips.push_back(std::make_shared<const mt::AudioClip>(
              mt::AudioClip{qor_model::uuid::Uuid{0, b.id()}, sample, 48000, 0, 0, kFrames, 0, {}}));
        });
  }();
  return s;
}

// The scene and track keys are expected to be ids written as text, so they are parsed straight
// back; a stem key is turned into its hash by stem_sha(). No bus key resolves here.
class BenchKeys final : public plan::resolve::PlanKeys {
 public:
  std::optional<qor_model::uuid::Uuid> scene(std::string_view k) const override {
    return qor_model::uuid::Uuid::parse(k);
  }
  std::optional<qor_model::uuid::Uuid> track(std::string_view k) const override {
    return qor_model::uuid::Uuid::parse(k);
  }
  std::optional<qor_model::uuid::Uuid> bus(std::string_view, std::string_view) const override { return std::nullopt; }
  std::optional<ap::Hash> stem(std::string_view k) const override { return ap::stem_sha(k); }
};

// The document and the media index belong together, as both are made from the same scene: the
// variant names its id, and the media keys name its id and its tracks.
struct Arr {
  qor_contract::types::ArrangementDoc doc;
  qor_model::media::MediaIndex media;
};

// Also built once. The document is written as JSON and decoded through the contract types, so the
// text below has to stay valid for ArrangementDoc when those types change.
const Arr& arrangement() {
  static const Arr a = [] {
    const auto& scene = *arr_song().project->decks[0]->scenes[0];
    std::string instances;
    // The first entry gets no leading comma. Order keys are padded to four digits so that they
    // sort as text in number order: a0002 comes before a0010, whereas a2 would come after a10.
    for (int i = 0; i < kInstances; ++i)
      instances += fmt::format(R"({}"i{}":{{"id":"i{}","orderKey":"a{:04}","variantId":"v"}})", i ? "," : "", i, i, i);
    // Doubled braces stand for single ones in a format string, so the three around the instances
    // are one literal brace and the placeholder.
    const std::string text =
        fmt::format(R"({{"schema":"qor-arrangement/1","id":"arr","projectId":"p","name":"n","instances":{{{}}},)"
                    R"("variants":{{"v":{{"id":"v","sceneId":"{}","lengthBars":1,"newLayers":"on","layers":{{}}}}}}}})",
                    instances, scene.id.str());
    Arr out;
    out.doc = *qor_contract::types::decode_as<qor_contract::types::ArrangementDoc>(*qor_json::parse(text));
    // Counts from 1 across the tracks, so each track gets a stem path of its own, the number
    // written as 64 hex digits.
    int n = 0;
    for (const auto& t : scene.tracks) {
      qor_model::media::StemProduct product;
      product.roles.cyclic = fmt::format("stems/{:064x}.wav", ++n);
      out.media.put(qor_model::media::MediaKey{"stem", scene.id.str(), t->id.str(), "mix", ""},
                    qor_model::media::MediaEntry{std::string(64, '0'), 48000, 1, product});
    }
    return out;
  }();
  return a;
}

/// Stems, catalogue, mix, furniture, plan, resolve and compose, as a cue runs them.
void BM_CueStemsPlan64x512(benchmark::State& st) {
  const auto& s = arr_song();
  const auto& a = arrangement();
  // Compiled before the loop, so the time of a cue leaves out the compile that the floor benchmark
  // measures.
  auto compiled = qor_compile::compile(*s.project, s.decks, s.table, qor_compile::CompileOptions{});
  if (!compiled) return st.SkipWithError(compiled.error().message().c_str());
  std::size_t tracks = 0;
  for (auto _ : st) {
    const auto stems = ap::stems_of(*s.project, a.media);
    std::vector<plan::ResolvedStem> resolved;
    for (const auto& x : stems) resolved.push_back(x.resolved);
    const auto catalog = qor_engine_core::arr_ops::catalog_of(*s.project);
    std::vector<plan::stages::CatalogScene> scenes;
    for (const auto& c : catalog.scenes) scenes.push_back({c.id, c.name, c.meter});
    const auto mix = ap::mix_of(*s.project, catalog.scenes.size(), false);
    const auto furniture = ap::furniture_of(*s.project, mix);
    auto out = plan::planner::plan_arrangement(plan::planner::PlanInputs{a.doc, catalog, scenes, resolved, mix,
                                                                         s.project->tempo, 48000.0},
                                               furniture);
    auto arr_plan = plan::resolve::to_arr_plan(out, BenchKeys());
    if (!arr_plan) return st.SkipWithError("the plan does not resolve");
    // Each pass composes into a fresh copy, so it starts from the compiled graph and not from the
    // result of the pass before. Making the copy is part of the measured time.
    auto desc = compiled->desc;
    // The stem map is empty, so no stem audio is supplied: the figure covers planning and
    // composing, not the reading of files.
    const qor_graph::desc::StemMap none;
    const qor_compile::arrangement::MapStems source(none);
    auto composed = qor_compile::owners::compose(desc, *arr_plan, source, {}, 48000.0);
    if (!composed) return st.SkipWithError(composed.error().debug().c_str());
    // Carried out of the loop for the counter, which reports the plan's track count from the last
    // pass.
    tracks = arr_plan->tracks.size();
    benchmark::DoNotOptimize(desc);
  }
  st.counters["tracks"] = static_cast<double>(tracks);
}
BENCHMARK(BM_CueStemsPlan64x512)->Unit(benchmark::kMillisecond);

/// The floor: compiling the same project's playing scenes.
void BM_CompileSameScenes(benchmark::State& st) {
  const auto& s = arr_song();
  for (auto _ : st) {
    // Same song, decks, table and default options as the compile ahead of the cue loop, so the two
    // figures can be set side by side.
    auto c = qor_compile::compile(*s.project, s.decks, s.table, qor_compile::CompileOptions{});
    if (!c) return st.SkipWithError(c.error().message().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CompileSameScenes)->Unit(benchmark::kMillisecond);

}  // namespace
