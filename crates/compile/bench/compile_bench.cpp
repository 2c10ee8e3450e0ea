// The compile of a maximal project (2 decks of 8 scenes of 64 tracks), cold
// and with a warm memo, and the comparison of two compiles of the unchanged
// project, each beside a floor measured in the same run: a copy of the
// compiled description it produces or reads.

#include <benchmark/benchmark.h>

#include "maximal_song.hpp"
#include "qor_compile/equal.hpp"

namespace {

using namespace qor_compile;
namespace mt = qor_model::types;
using MU = qor_model::uuid::Uuid;
using bench::Song;

Song make() {
  bench::SongBuilder b;
  std::vector<mt::Note> notes;
  // The third field cycles through 36 to 59: note 23 gets 59, note 24 is back at 36 and the last,
  // note 31, gets 43.
  for (std::uint32_t i = 0; i < 32; ++i) notes.push_back({i * 12000, 6000, static_cast<std::uint8_t>(36 + i % 24), 100});
  // Both callbacks capture this by reference. `build` runs the scene callback before that scene's
  // tracks, so a track always reads the bus of its own scene.
  std::shared_ptr<mt::Bus> bus;
  return b.build(
      4,
      [&](mt::Scene& scene) {
        bus = std::make_shared<mt::Bus>();
        bus->id = MU{0, b.id()};
        scene.buses = {bus};
      },
      [&](mt::Track& track, int t) {
        track.clip =
            std::make_shared<const mt::Clip>(mt::Clip{MU{0, b.id()}, std::make_shared<const std::vector<mt::Note>>(notes)});
        // `sample` names the entry after the next id without taking it. Both branches below then
        // take that id for a slot or an audio clip, which keeps the next track's sample name
        // distinct; with a repeated name, `emplace` would keep the earlier entry.
        const auto sample = b.sample({std::vector<float>(64), std::vector<float>(64)});
        if (t % 2 == 0) {
          track.chain.push_back(std::make_shared<const mt::Slot>(
              mt::Slot{MU{0, b.id()}, true, mt::Sampler{{mt::Zone{sample, 60, 0, 127, false}}}}));
        } else {
          track.audio_clips.push_back(
              std::make_shared<const mt::AudioClip>(mt::AudioClip{MU{0, b.id()}, sample, 48000, 0, 0, 64, 0, {}}));
        }
        // Added after the branch, so it follows the sampler on even tracks and is the only slot on
        // odd ones.
        track.chain.push_back(std::make_shared<const mt::Slot>(
            mt::Slot{MU{0, b.id()}, true, mt::Tracktion::fresh(mt::TracktionFx{mt::TracktionFx::Compressor})}));
        track.volume_automation = {{0, -6}, {4, 0}, {8, -3}};
        // Tracks 0, 4, 8 and so on, 16 of a scene's 64, all of them even and so sampler tracks.
        if (t % 4 == 0) track.bus_id = bus->id;
      });
}

const Song& fixture() {
  // Built once, on the first call, which each benchmark makes ahead of its timed loop.
  static const Song f = make();
  return f;
}

void BM_CompileCold(benchmark::State& st) {
  const auto& f = fixture();
  for (auto _ : st) {
    // `out` dies at the end of each iteration, so the time includes releasing the result.
    auto out = compile(*f.project, f.decks, f.table, CompileOptions{});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CompileCold)->Unit(benchmark::kMicrosecond);

void BM_CompileWithMemo(benchmark::State& st) {
  const auto& f = fixture();
  // Lives outside the loop and is filled by one untimed compile, so even the first timed iteration
  // starts warm.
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
  // Same inputs as `a`, but compiled with the memo that `a` has already been through.
  const auto b = compile_memo(*f.project, f.decks, f.table, CompileOptions{}, memo);
  for (auto _ : st) {
    auto c = equal::change_of(a->desc, b->desc);
    // A difference marks the run as failed, so its time can't pass for that of an unchanged
    // compare.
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
  // Set once after the loop, as sizes to read the copy time against.
  st.counters["nodes"] = static_cast<double>(a->desc.nodes.size());
  st.counters["edges"] = static_cast<double>(a->desc.edges.size());
}
BENCHMARK(BM_FloorCopyDescription)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
