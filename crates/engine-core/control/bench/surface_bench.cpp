// The reads' split: what the control thread pays for a read (the snapshot)
// beside what the client's write thread pays (the rows and their JSON text),
// for a project at the model's track limit.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "control/state.hpp"
#include "qor_engine_core/surface/reads.hpp"
#include "qor_json/write.hpp"
#include "qor_wire/server.hpp"

namespace surface_bench {

namespace ctl = qor_engine_core::control;
namespace reads = qor_engine_core::reads;
namespace types = qor_model::types;

/// 64 scenes of 8 tracks each on loop-a: 512 tracks, the model's limit.
types::ProjectPtr big_song() {
  auto p = std::make_shared<types::Project>();
  auto a = std::make_shared<types::Deck>();
  auto b = std::make_shared<types::Deck>();
  b->id = types::DeckId{types::DeckId::LoopB};
  std::uint64_t n = 1;
  for (int s = 0; s < 64; ++s) {
    auto scene = std::make_shared<types::Scene>();
    scene->id = qor_model::uuid::Uuid(1, n++);
    scene->name = "Scene " + std::to_string(s);
    for (int t = 0; t < 8; ++t) {
      auto track = std::make_shared<types::Track>();
      track->id = qor_model::uuid::Uuid(2, n++);
      track->name = "Track " + std::to_string(t);
      track->level_db = -3;
      auto clip = std::make_shared<types::Clip>();
      clip->id = qor_model::uuid::Uuid(3, n++);
      clip->notes = std::make_shared<const std::vector<types::Note>>();
      track->clip = clip;
      scene->tracks.push_back(track);
    }
    a->scenes.push_back(scene);
  }
  p->decks = {a, b};
  return p;
}

struct ReadRig {
  std::shared_ptr<qor_wire::server::Channel> channel = std::make_shared<qor_wire::server::Channel>(4);
  ctl::Engine e{ctl::Config{}, qor_wire::service::Waker(channel)};
  ReadRig() { e.proj = ctl::fresh(big_song()); }
};

void BM_ReadSnapshot(benchmark::State& state) {
  ReadRig rig;
  for (auto _ : state) {
    // The snapshot and the answer's size estimate, as the control thread takes them.
    auto view = reads::View::of(rig.e, rig.e.surface);
    const auto counts = view->project->counts();
    benchmark::DoNotOptimize(view);
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_ReadSnapshot);

void BM_ReadTrackListAnswer(benchmark::State& state) {
  ReadRig rig;
  const auto view = reads::View::of(rig.e, rig.e.surface);
  for (auto _ : state) {
    auto answer = reads::read(&*view, "track.list", qor_json::Value::object());
    std::string text;
    qor_json::write_compact(text, **answer);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ReadTrackListAnswer);

}  // namespace surface_bench
