// The realtime block over a graph of N tracks (resident looping clip, fader at
// −3 dB with a pan, track meter), summed into a master (sum, fader, meter,
// output), at 48 kHz, beside the floor: a plain copy-and-gain loop per track
// over the same number of stereo buffers of the same length, summed into one
// master buffer and interleaved into the output — the least any graph of
// these tracks pays to move their audio at all.
// `BM_ArrangedBlock` runs the arrangement's ops instead: per track placed
// clips, a gain lane, fader and meter; per 16 tracks a bus of sum, tempo
// ducker, motion filter and fader; beside the same floor.
// `BM_MeteredBlock` is `BM_Block` with the peak windows attached: every Meter
// op raises its window slot, the block takes the output peaks and stamps its
// window, and a reader on the same thread takes a window every 16 blocks
// (more often than the control thread's 50 ms tick at any of these sizes).
#include <benchmark/benchmark.h>

#include <vector>

#include "qor_graph/control.hpp"

namespace {

using namespace qor_graph;
using namespace qor_graph::desc;

constexpr std::size_t kClip = 48000;

Uuid BU(std::uint64_t n) { return Uuid{0x424c, n}; }
Role BR(std::uint16_t r) { return Role{r}; }

SampleRef clip_audio() {
  std::vector<float> l(kClip), r(kClip);
  for (std::size_t i = 0; i < kClip; ++i) {
    l[i] = 0.25f * static_cast<float>(i % 97) / 97.0f;
    r[i] = -l[i];
  }
  return SampleBuffer::make(1, {l, r}, 48000);
}

GraphDesc tracks(std::uint64_t n) {
  GraphDesc g;
  const auto audio = clip_audio();
  g.add(BU(1), BR(0), kind::Sum{})
      .add(BU(1), BR(1), kind::Fader{nullptr, PanLaw::Db3, false}, {0.0, 0.0})
      .add(BU(1), BR(2), kind::Meter{}, {4.0 * 65536})
      .add(BU(1), BR(3), kind::Output{})
      .add(BU(2), BR(0), kind::Clock{ClockId{1}})
      .connect(BU(1), BR(0), BU(1), BR(1))
      .connect(BU(1), BR(1), BU(1), BR(2))
      .connect(BU(1), BR(2), BU(1), BR(3));
  for (std::uint64_t t = 0; t < n; ++t) {
    const Uuid u = BU(100 + t);
    g.add(u, BR(0), kind::Clip{source::Resident{audio}, {0, kClip, true}, std::nullopt})
        .add(u, BR(1), kind::Fader{nullptr, PanLaw::Db3, false}, {-3.0, 0.25})
        .add(u, BR(2), kind::Meter{}, {65536.0 + static_cast<double>(t)})
        .connect(u, BR(0), u, BR(1))
        .connect(u, BR(1), u, BR(2))
        .connect(u, BR(2), BU(1), BR(0));
  }
  g.meter_shape = {1, static_cast<std::uint16_t>(n), 0, 0};
  return g;
}

GraphDesc arranged(std::uint64_t n) {
  GraphDesc g;
  const auto audio = clip_audio();
  g.add(BU(1), BR(0), kind::Sum{})
      .add(BU(1), BR(1), kind::Fader{nullptr, PanLaw::Db3, false}, {0.0, 0.0})
      .add(BU(1), BR(2), kind::Meter{}, {4.0 * 65536})
      .add(BU(1), BR(3), kind::Output{})
      .add(BU(2), BR(0), kind::Clock{ClockId{1}})
      .connect(BU(1), BR(0), BU(1), BR(1))
      .connect(BU(1), BR(1), BU(1), BR(2))
      .connect(BU(1), BR(2), BU(1), BR(3));
  g.clocks[0].loop_frames = 4 * 48000;
  // Four placements of one second, each with 3 ms fades, looping over the clock's loop.
  std::vector<arrangement::Placement> places;
  for (std::uint64_t k = 0; k < 4; ++k) places.push_back({k * 48000, 48000, 0, 144, 144, 0, 0, false});
  const auto table =
      std::make_shared<const arrangement::PlacedTable>(arrangement::PlacedTable::build(places, {audio}, -3.0));
  const auto points = std::make_shared<const arrangement::LanePoints>(
      *arrangement::LanePoints::make({{0, 1.0}, {96000, 0.5}, {192000, 1.0}}));
  const auto duck = std::make_shared<const ducker::DuckerDesc>(*ducker::DuckerDesc::make(1, {0, 1, 2, 3}, {}));
  motion::MotionSpec spec;
  spec.base_hz = 4000;
  spec.depth = 2;
  const auto mo = std::make_shared<const motion::MotionDesc>(motion::MotionDesc::make(spec, 0, 0, 0.3));
  const std::uint64_t buses = (n + 15) / 16;
  for (std::uint64_t b = 0; b < buses; ++b) {
    const Uuid u = BU(10 + b);
    g.add_on(u, BR(0), kind::Sum{}, {}, ClockId{1})
        .add_on(u, BR(1), kind::Ducker{duck}, {0.8, 0.0, 4.0}, ClockId{1})
        .add_on(u, BR(2), kind::Motion{mo}, {1.0}, ClockId{1})
        .add_on(u, BR(3), kind::Fader{nullptr, PanLaw::Db3, false}, {0.0, 0.0}, ClockId{1})
        .connect(u, BR(0), u, BR(1))
        .connect(u, BR(1), u, BR(2))
        .connect(u, BR(2), u, BR(3))
        .connect(u, BR(3), BU(1), BR(0));
  }
  for (std::uint64_t t = 0; t < n; ++t) {
    const Uuid u = BU(100 + t);
    g.add_on(u, BR(0), kind::Placed{table}, {}, ClockId{1})
        .add_on(u, BR(1), kind::LaneGain{points}, {1.0}, ClockId{1})
        .add_on(u, BR(2), kind::Fader{nullptr, PanLaw::Db3, false}, {-3.0, 0.25}, ClockId{1})
        .add_on(u, BR(3), kind::Meter{}, {65536.0 + static_cast<double>(t)}, ClockId{1})
        .connect(u, BR(0), u, BR(1))
        .connect(u, BR(1), u, BR(2))
        .connect(u, BR(2), u, BR(3))
        .connect(u, BR(3), BU(10 + t / 16), BR(0));
  }
  g.meter_shape = {1, static_cast<std::uint16_t>(n), 0, 0};
  return g;
}

void block_of(benchmark::State& state, GraphDesc (*graph)(std::uint64_t)) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto frames = static_cast<std::uint64_t>(state.range(1));
  auto made = control::Control::create(control::EngineOptions::make(frames, 48000), graph(n));
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  auto& [ctl, cell] = *made;
  std::vector<float> out(2 * frames);
  auto hold = cell->try_realtime();
  hold->process_guarded(out);
  for (auto _ : state) {
    hold->process_guarded(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["period_us"] = 1e6 * static_cast<double>(frames) / 48000.0;
}

void BM_Block(benchmark::State& state) { block_of(state, &tracks); }

void BM_MeteredBlock(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto frames = static_cast<std::uint64_t>(state.range(1));
  auto made = control::Control::create(control::EngineOptions::make(frames, 48000), tracks(n));
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  auto& [ctl, cell] = *made;
  auto [writer, reader] = meters::peak_windows();
  reader.layout_id = 1;  // the graph's meter layout
  std::vector<float> out(2 * frames);
  auto hold = cell->try_realtime();
  hold->attach_peaks(std::move(writer));
  hold->process_guarded(out);
  std::uint64_t blocks = 0;
  for (auto _ : state) {
    hold->process_guarded(out);
    if (++blocks % 16 == 0) (void)reader.merge();
    benchmark::DoNotOptimize(out.data());
  }
  if (blocks >= 32 && reader.folded == 0) state.SkipWithError("no window was folded");
  state.counters["period_us"] = 1e6 * static_cast<double>(frames) / 48000.0;
}
void BM_ArrangedBlock(benchmark::State& state) { block_of(state, &arranged); }

void BM_CopyGainFloor(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  const auto audio = clip_audio();
  const auto src_l = audio->data->channel(0), src_r = audio->data->channel(1);
  std::vector<float> bufs(2 * n * frames), master(2 * frames), out(2 * frames);
  std::size_t pos = 0;
  for (auto _ : state) {
    std::fill(master.begin(), master.end(), 0.0f);
    for (std::size_t t = 0; t < n; ++t) {
      float* l = bufs.data() + 2 * t * frames;
      float* r = l + frames;
      for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t at = (pos + i) % kClip;
        l[i] = src_l[at] * 0.6f;
        r[i] = src_r[at] * 0.8f;
      }
      for (std::size_t i = 0; i < frames; ++i) {
        master[i] += l[i];
        master[frames + i] += r[i];
      }
    }
    for (std::size_t i = 0; i < frames; ++i) {
      out[2 * i] = master[i] * 0.7f;
      out[2 * i + 1] = master[frames + i] * 0.7f;
    }
    pos = (pos + frames) % kClip;
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["period_us"] = 1e6 * static_cast<double>(frames) / 48000.0;
}

void Shapes(benchmark::internal::Benchmark* b) {
  for (long n : {16, 128, 512})
    for (long f : {32, 128, 512}) b->Args({n, f});
}

BENCHMARK(BM_CopyGainFloor)->Apply(Shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Block)->Apply(Shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeteredBlock)->Apply(Shapes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArrangedBlock)->Apply(Shapes)->Unit(benchmark::kMicrosecond);

}  // namespace
