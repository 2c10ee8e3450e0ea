// The realtime load of a maximal project while it plays: one device block of
// the compiled graph of 2 decks of 8 scenes of 64 tracks (each deck playing
// one scene: 128 tracks, every track a looping resident audio clip through
// its fader and meter), at 512 and 128 frames and 48 kHz, beside the floor
// measured in the same run: the block of the empty graph the engine starts
// with (clocks, no node). The figure that matters is the block's share of its
// period ("load"): the block's cost over the time the device gives it.
#include <benchmark/benchmark.h>

#include "maximal_song.hpp"
#include "qor_graph/control.hpp"

namespace {

using namespace qor_compile;
namespace mt = qor_model::types;
using MU = qor_model::uuid::Uuid;
using bench::Song;

constexpr std::size_t kClipFrames = 96000;

Song make() {
  bench::SongBuilder b;
  std::vector<float> l(kClipFrames), r(kClipFrames);
  for (std::size_t i = 0; i < kClipFrames; ++i) {
    l[i] = 0.01f * static_cast<float>(i % 97) / 97.0f;
    r[i] = -l[i];
  }
  return b.build(
      2, [](mt::Scene&) {},
      [&](mt::Track& track, int) {
        const auto sample = b.sample({l, r});
        track.audio_clips.push_back(std::make_shared<const mt::AudioClip>(
            mt::AudioClip{MU{0, b.id()}, sample, 48000, 0, 0, kClipFrames, 0, {}}));
      });
}

const Song& song() {
  static const Song f = make();
  return f;
}

/// Blocks of `g` at `frames`, both deck clocks running; the load counter is
/// the mean block cost over the block period.
void run_blocks(benchmark::State& st, qor_graph::desc::GraphDesc g, std::uint64_t frames) {
  auto made = qor_graph::control::Control::create(qor_graph::control::EngineOptions::make(frames, 48000), std::move(g));
  if (!made) return st.SkipWithError(made.error().message().c_str());
  auto& [ctl, cell] = *made;
  ctl->clock_run(0, true);
  ctl->clock_run(1, true);
  ctl->flush();
  std::vector<float> out(2 * frames);
  auto& rt = cell->value();
  for (int i = 0; i < 8; ++i) rt.process(out);  // adopt the plan, warm the caches
  for (auto _ : st) {
    rt.process(out);
    benchmark::DoNotOptimize(out.data());
    ctl->tick();
  }
  const double period = static_cast<double>(frames) / 48000.0;
  st.counters["load"] = benchmark::Counter(period * static_cast<double>(st.iterations()),
                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["period_us"] = period * 1e6;
}

void BM_PlayMaximal(benchmark::State& st) {
  const auto& s = song();
  CompileOptions o;
  auto c = compile(*s.project, s.decks, s.table, o);
  if (!c) return st.SkipWithError(c.error().message().c_str());
  run_blocks(st, std::move(c->desc), static_cast<std::uint64_t>(st.range(0)));
}
BENCHMARK(BM_PlayMaximal)->Arg(512)->Arg(128)->Unit(benchmark::kMicrosecond);

/// The floor: the empty graph the engine starts with, at the same block.
void BM_FloorEmptyGraph(benchmark::State& st) {
  run_blocks(st, qor_graph::desc::GraphDesc{}, static_cast<std::uint64_t>(st.range(0)));
}
BENCHMARK(BM_FloorEmptyGraph)->Arg(512)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace
