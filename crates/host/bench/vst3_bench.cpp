// One block of our gain plug-in through each layer of the VST3 path, beside
// the same gain loop called directly (the floor).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "qor_ffi/arena.hpp"
#include "qor_hc_sys/vst3.hpp"
#include "qor_hc_vst3/vst3.hpp"
#include "qor_vst3_abi/abi.hpp"
#include "qor_vst3_shim/shim.hpp"

namespace {

const std::string kBundle = std::string(QOR_VST3_BUNDLES) + "/QorGain.vst3";
const qor_hc_sys::vst3::Cid kCid = qor_vst3_abi::make_uid(0x514F5247, 0x41494E00, 0, 1);
// The delay in frames. It must stay below the ring length, which is 65 plus the block size.
constexpr int kLatency = 16;

/// The plug-in's own loop: a delay of 16 and a gain, over a history ring.
struct GainLoop {
  std::vector<float> history[2];
  std::size_t at = 0;
  explicit GainLoop(std::size_t frames) {
    // The ring starts as zeros, so the first 16 frames out are silent.
    for (auto& h : history) h.assign(65 + frames, 0.0f);
  }
  void run(float* const* in, float* const* out, int frames, float g) {
    const std::size_t len = history[0].size();
    for (int n = 0; n < frames; ++n) {
      // A frame's input is stored before its output is written, which is what lets the caller pass
      // the same buffers as input and output.
      for (int c = 0; c < 2; ++c) history[c][at] = in[c][n];
      // Adding len first keeps the unsigned subtraction from wrapping below zero. With len 97 and
      // at 3, the read position is (3 + 97 - 16) % 97 = 84.
      const std::size_t from = (at + len - kLatency) % len;
      for (int c = 0; c < 2; ++c) out[c][n] = g * history[c][from];
      at = (at + 1) % len;
    }
  }
};

void BM_GainLoopDirect(benchmark::State& state) {
  const auto frames = static_cast<int>(state.range(0));
  std::vector<float> l(frames, 0.5f), r(frames, 0.5f);
  float* ch[] = {l.data(), r.data()};
  GainLoop loop(static_cast<std::size_t>(frames));
  for (auto _ : state) {
    // The block runs in place, so each output is the next input. At gain 1 the samples stay 0 or
    // 0.5 and cannot drift towards very small, slow values.
    loop.run(ch, ch, frames, 1.0f);
    // Tells the compiler that memory may be read here, so the writes to the buffers are not
    // optimised away.
    benchmark::ClobberMemory();
  }
}

void BM_FlatLayer(benchmark::State& state) {
  const auto frames = static_cast<int>(state.range(0));
  qor_vst3_module* m = nullptr;
  qor_vst3_plugin* p = nullptr;
  if (qor_vst3_module_open(kBundle.c_str(), &m, nullptr, 0) != 0 ||
      qor_vst3_plugin_create(m, kCid.data(), &p, nullptr, 0) != 0) {
    state.SkipWithError("the gain does not load");
    return;
  }
  // The region is sized from the same two numbers that prepare is given, so change them together.
  // The memory belongs to this function and has to outlive the plug-in, which is destroyed before
  // the vector goes away.
  std::vector<std::uint8_t> region(qor_vst3_rt_bytes(1043, 1040));
  qor_vst3_plugin_prepare(p, frames, 1043, 1040, 0, region.data(), region.size(), 48000);
  std::vector<float> l(frames, 0.5f), r(frames, 0.5f);
  float* ch[] = {l.data(), r.data()};
  qor_vst3_transport t{};
  const qor_vst3_block b{ch, 2, ch, 2, frames, nullptr, 0, nullptr, 0, &t};
  for (auto _ : state) {
    benchmark::DoNotOptimize(qor_vst3_plugin_process(p, &b));
    benchmark::ClobberMemory();
  }
  // The plug-in goes before its module, because its code lives in the module.
  qor_vst3_plugin_destroy(p);
  qor_vst3_module_close(m);
}

void BM_Binding(benchmark::State& state) {
  const auto frames = static_cast<int>(state.range(0));
  auto module = qor_hc_sys::vst3::Module::open(qor_hc_sys::lab_bundle::LabBundle{kBundle, true});
  if (!module) {
    state.SkipWithError("the gain does not load");
    return;
  }
  auto instance = (*module)->create(kCid);
  // The numbers match those in BM_FlatLayer, so the difference between the two timings is the cost
  // of the binding. The locals are destroyed in reverse order: processor, instance, then module.
  auto processor = instance->prepare(frames, 1043, 1040, false, 48000);
  std::vector<float> l(frames, 0.5f), r(frames, 0.5f);
  float* ch[] = {l.data(), r.data()};
  qor_vst3_transport t{};
  const qor_vst3_block b{ch, 2, ch, 2, frames, nullptr, 0, nullptr, 0, &t};
  for (auto _ : state) {
    benchmark::DoNotOptimize(processor->process(b));
    benchmark::ClobberMemory();
  }
}

void BM_Processor(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  qor_ffi::arena::RtArena::global().init();
  auto plugin = qor_hc_vst3::load({"Qor Gain", kBundle, kCid}, 2, 2);
  if (!plugin) {
    state.SkipWithError("the gain does not load");
    return;
  }
  auto dsp = (*plugin)->prepare_mode(frames, false, 48000);
  std::vector<float> l(frames, 0.5f), r(frames, 0.5f);
  // A DspBlock takes one set of lines, where qor_vst3_block takes separate inputs and outputs. The
  // spans view l and r, which must not be resized while the block is in use.
  std::span<float> lines[] = {l, r};
  const qor_hc_proc::TimeInfo time{};
  const qor_hc_proc::DspBlock b{lines, 2, {}, &time, frames};
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp->process(b));
    benchmark::ClobberMemory();
  }
}

// ---- 16 tracks through a plug-in each, in this process ----

/// The audio class of a bundle: the first of the factory's classes in the
/// audio category.
std::optional<qor_hc_sys::vst3::Cid> audio_class(const std::string& bundle) {
  qor_vst3_module* m = nullptr;
  if (qor_vst3_module_open(bundle.c_str(), &m, nullptr, 0) != 0) return std::nullopt;
  std::optional<qor_hc_sys::vst3::Cid> out;
  // The loop ends at the first match, as `out` is then set. If no class matches, the result stays
  // empty.
  for (int i = 0; i < qor_vst3_class_count(m) && !out; ++i) {
    qor_vst3_class_info info{};
    if (qor_vst3_class_get(m, i, &info) == 0 && std::string_view(info.category) == "Audio Module Class") {
      qor_hc_sys::vst3::Cid cid{};
      // The id is copied out byte by byte, so it remains valid after the module is closed.
      std::copy(std::begin(info.cid), std::end(info.cid), cid.begin());
      out = cid;
    }
  }
  qor_vst3_module_close(m);
  return out;
}

/// The floor of a scene render of 16 tracks, each a 4-second clip through
/// its own instance of the plug-in: the same blocks the render hands its
/// chains (a warm-up pass and the written pass, 375 blocks of 512 frames
/// each), run here through each instance's processor, the clip's samples
/// copied in for every block as the chain's input.
void sixteen_tracks_in_process(benchmark::State& state, const std::string& name, const std::string& bundle,
                               std::optional<qor_hc_sys::vst3::Cid> cid) {
  // 375 blocks of 512 frames are 192000 frames, 4 seconds at 48000. One iteration makes 16 * 375 *
  // 2 = 12000 process calls.
  constexpr std::size_t kTracks = 16, kFrames = 512, kBlocks = 375, kPasses = 2;
  // An empty cid means that audio_class could not open the bundle or found no audio class in it.
  if (!std::filesystem::exists(bundle) || !cid) return state.SkipWithError("the plug-in is not installed");
  qor_ffi::arena::RtArena::global().init();
  std::vector<qor_hc_proc::PluginPtr> plugins;
  // Declared after `plugins`, so the processors are destroyed before the plug-ins they came from.
  std::vector<std::unique_ptr<qor_hc_proc::Dsp>> dsps;
  for (std::size_t t = 0; t < kTracks; ++t) {
    auto plugin = qor_hc_vst3::load({name, bundle, *cid}, 2, 2);
    if (!plugin) return state.SkipWithError(plugin.error().c_str());
    dsps.push_back((*plugin)->prepare_mode(kFrames, true, 48000));
    plugins.push_back(std::move(*plugin));
  }
  // The render bench's clips: a ramp of 97 steps, the right channel half a period later.
  std::vector<std::vector<float>> clips(kTracks * 2, std::vector<float>(kFrames * kBlocks));
  for (std::size_t t = 0; t < kTracks; ++t)
    for (std::size_t i = 0; i < kFrames * kBlocks; ++i) {
      // Each track starts 7 steps further along the ramp. For t = 1 and i = 95 the left step is
      // 102 % 97 = 5 and the right step is 150 % 97 = 53. All samples stay below 0.01.
      clips[2 * t][i] = 0.01f * static_cast<float>((i + t * 7) % 97) / 97.0f;
      clips[2 * t + 1][i] = 0.01f * static_cast<float>((i + t * 7 + 48) % 97) / 97.0f;
    }
  std::vector<float> l(kFrames), r(kFrames);
  std::span<float> lines[] = {l, r};
  for (auto _ : state) {
    for (std::size_t pass = 0; pass < kPasses; ++pass)
      for (std::size_t b = 0; b < kBlocks; ++b)
        for (std::size_t t = 0; t < kTracks; ++t) {
          // All tracks share l and r, so both are refilled before every call; otherwise a track
          // would start from what the one before it left there.
          std::copy_n(clips[2 * t].data() + b * kFrames, kFrames, l.data());
          std::copy_n(clips[2 * t + 1].data() + b * kFrames, kFrames, r.data());
          qor_hc_proc::TimeInfo time{};
          // The position restarts at 0 for the second pass, while the processors carry on without
          // being prepared again.
          time.posFrames = b * kFrames;
          const qor_hc_proc::DspBlock block{lines, 2, {}, &time, static_cast<std::uint32_t>(kFrames)};
          benchmark::DoNotOptimize(dsps[t]->process(block));
        }
    benchmark::ClobberMemory();
  }
}

void BM_SixteenTracksGainInProcess(benchmark::State& state) {
  sixteen_tracks_in_process(state, "Qor Gain", kBundle, kCid);
}

void BM_SixteenTracksZamCompInProcess(benchmark::State& state) {
  const std::string bundle = "/usr/lib/vst3/ZamComp.vst3";
  // audio_class runs before the check that the bundle exists, so on a machine without the plug-in
  // it returns empty and the benchmark is skipped with a message.
  sixteen_tracks_in_process(state, "ZamComp", bundle, audio_class(bundle));
}

}  // namespace

// Wall-clock time is used, so work a plug-in does on threads of its own is counted in the wait.
BENCHMARK(BM_SixteenTracksGainInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SixteenTracksZamCompInProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
// The argument is the block size in frames. The four layers share the same three sizes so that
// their rows can be compared directly.
BENCHMARK(BM_GainLoopDirect)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_FlatLayer)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_Binding)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK(BM_Processor)->Arg(32)->Arg(128)->Arg(512);
BENCHMARK_MAIN();
