// The compile of a maximal project (2 decks of 8 scenes of 64 tracks), cold
// and with a warm memo, and the comparison of two compiles of the unchanged
// project, each beside a floor measured in the same run: a copy of the
// compiled description it produces or reads.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "qor_compile/compile.hpp"
#include "qor_compile/equal.hpp"

namespace {

using namespace qor_compile;
namespace mt = qor_model::types;
using MU = qor_model::uuid::Uuid;

constexpr int kScenes = 8, kTracks = 64;

mt::BlobRef blob(std::uint64_t n) { return *mt::BlobRef::parse(fmt::format("audio/{:064x}.wav", n), "audio"); }

struct Fixture {
  std::shared_ptr<mt::Project> project;
  samples::FixedTable table;
  DeckState decks;
};

Fixture make() {
  Fixture f;
  std::map<std::string, samples::SampleEntry> entries;
  f.project = std::make_shared<mt::Project>();
  std::uint64_t next = 0x10000;
  std::vector<mt::Note> notes;
  for (std::uint32_t i = 0; i < 32; ++i) notes.push_back({i * 12000, 6000, static_cast<std::uint8_t>(36 + i % 24), 100});
  for (int d = 0; d < 2; ++d) {
    auto deck = std::make_shared<mt::Deck>();
    deck->id = mt::DeckId{d == 0 ? mt::DeckId::LoopA : mt::DeckId::LoopB};
    for (int s = 0; s < kScenes; ++s) {
      auto scene = std::make_shared<mt::Scene>();
      scene->id = MU{0, next++};
      scene->length_bars = 4;
      auto bus = std::make_shared<mt::Bus>();
      bus->id = MU{0, next++};
      scene->buses = {bus};
      for (int t = 0; t < kTracks; ++t) {
        auto track = std::make_shared<mt::Track>();
        track->id = MU{0, next++};
        track->clip = std::make_shared<const mt::Clip>(
            mt::Clip{MU{0, next++}, std::make_shared<const std::vector<mt::Note>>(notes)});
        const auto sample = blob(next);
        entries.emplace(sample.str(), samples::entry::Resident{qor_graph::desc::SampleBuffer::make(
                                          next, {std::vector<float>(64), std::vector<float>(64)}, 48000)});
        if (t % 2 == 0) {
          track->chain.push_back(std::make_shared<const mt::Slot>(
              mt::Slot{MU{0, next++}, true, mt::Sampler{{mt::Zone{sample, 60, 0, 127, false}}}}));
        } else {
          track->audio_clips.push_back(
              std::make_shared<const mt::AudioClip>(mt::AudioClip{MU{0, next++}, sample, 48000, 0, 0, 64, 0, {}}));
        }
        track->chain.push_back(std::make_shared<const mt::Slot>(mt::Slot{
            MU{0, next++}, true, mt::Tracktion::fresh(mt::TracktionFx{mt::TracktionFx::Compressor})}));
        track->volume_automation = {{0, -6}, {4, 0}, {8, -3}};
        if (t % 4 == 0) track->bus_id = bus->id;
        scene->tracks.push_back(track);
      }
      deck->scenes.push_back(scene);
    }
    f.project->decks[d] = deck;
  }
  f.table = samples::FixedTable(std::move(entries));
  f.decks.decks[0].scene = f.project->decks[0]->scenes[0]->id;
  f.decks.decks[1].scene = f.project->decks[1]->scenes[0]->id;
  return f;
}

const Fixture& fixture() {
  static const Fixture f = make();
  return f;
}

void BM_CompileCold(benchmark::State& st) {
  const auto& f = fixture();
  for (auto _ : st) {
    auto out = compile(*f.project, f.decks, f.table, CompileOptions{});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompileCold)->Unit(benchmark::kMicrosecond);

void BM_CompileWithMemo(benchmark::State& st) {
  const auto& f = fixture();
  NoteMemo memo;
  (void)compile_memo(*f.project, f.decks, f.table, CompileOptions{}, memo);
  for (auto _ : st) {
    auto out = compile_memo(*f.project, f.decks, f.table, CompileOptions{}, memo);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompileWithMemo)->Unit(benchmark::kMicrosecond);

void BM_CompareUnchanged(benchmark::State& st) {
  const auto& f = fixture();
  NoteMemo memo;
  const auto a = compile_memo(*f.project, f.decks, f.table, CompileOptions{}, memo);
  const auto b = compile_memo(*f.project, f.decks, f.table, CompileOptions{}, memo);
  for (auto _ : st) {
    auto c = equal::change_of(a->desc, b->desc);
    if (!std::holds_alternative<equal::change::Unchanged>(c)) st.SkipWithError("the two compiles differ");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_CompareUnchanged)->Unit(benchmark::kMicrosecond);

/// The floor: a copy of the compiled description (payloads shared, as the compile shares them).
void BM_FloorCopyDescription(benchmark::State& st) {
  const auto& f = fixture();
  const auto a = compile(*f.project, f.decks, f.table, CompileOptions{});
  for (auto _ : st) {
    auto copy = a->desc;
    benchmark::DoNotOptimize(copy);
  }
  st.counters["nodes"] = static_cast<double>(a->desc.nodes.size());
  st.counters["edges"] = static_cast<double>(a->desc.edges.size());
}
BENCHMARK(BM_FloorCopyDescription)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
