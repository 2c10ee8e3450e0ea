// The realtime load of a maximal project while it plays: one device block of
// the compiled graph of 2 decks of 8 scenes of 64 tracks (each deck playing
// one scene: 128 tracks, every track a looping resident audio clip through
// its fader and meter), at 512 and 128 frames and 48 kHz, beside the floor
// measured in the same run: the block of the empty graph the engine starts
// with (clocks, no node). The figure that matters is the block's share of its
// period ("load"): the block's cost over the time the device gives it.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "qor_compile/compile.hpp"
#include "qor_graph/control.hpp"

namespace {

using namespace qor_compile;
namespace mt = qor_model::types;
using MU = qor_model::uuid::Uuid;

constexpr int kScenes = 8, kTracks = 64;
constexpr std::size_t kClipFrames = 96000;

mt::BlobRef blob(std::uint64_t n) { return *mt::BlobRef::parse(fmt::format("audio/{:064x}.wav", n), "audio"); }

struct Song {
  std::shared_ptr<mt::Project> project;
  samples::FixedTable table;
  DeckState decks;
};

Song make() {
  Song f;
  std::map<std::string, samples::SampleEntry> entries;
  f.project = std::make_shared<mt::Project>();
  std::uint64_t next = 0x10000;
  std::vector<float> l(kClipFrames), r(kClipFrames);
  for (std::size_t i = 0; i < kClipFrames; ++i) {
    l[i] = 0.01f * static_cast<float>(i % 97) / 97.0f;
    r[i] = -l[i];
  }
  for (int d = 0; d < 2; ++d) {
    auto deck = std::make_shared<mt::Deck>();
    deck->id = mt::DeckId{d == 0 ? mt::DeckId::LoopA : mt::DeckId::LoopB};
    for (int s = 0; s < kScenes; ++s) {
      auto scene = std::make_shared<mt::Scene>();
      scene->id = MU{0, next++};
      scene->length_bars = 2;
      for (int t = 0; t < kTracks; ++t) {
        auto track = std::make_shared<mt::Track>();
        track->id = MU{0, next++};
        const auto sample = blob(next);
        entries.emplace(sample.str(), samples::entry::Resident{qor_graph::desc::SampleBuffer::make(next, {l, r}, 48000)});
        track->audio_clips.push_back(std::make_shared<const mt::AudioClip>(
            mt::AudioClip{MU{0, next++}, sample, 48000, 0, 0, kClipFrames, 0, {}}));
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
