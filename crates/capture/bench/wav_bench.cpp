// The take writer on the capture thread's path: blocks of 512 frames of
// 8-channel float audio appended as 24-bit PCM, with the once-a-second
// checkpoint, 10 s of 48 kHz audio per iteration into a fresh file under
// /tmp; beside it libsndfile writing the same blocks into a plain WAV (no
// barriers, no size updates until it closes).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <vector>

#ifdef QOR_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include "qor_capture/wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_capture::wav;

constexpr std::size_t kBlock = 512;
constexpr std::uint16_t kChannels = 8;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kSeconds = 10;

const std::vector<float>& block() {
  static const std::vector<float> b = [] {
    std::vector<float> v(kBlock * kChannels);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.5f * std::sin(0.001f * static_cast<float>(i));
    return v;
  }();
  return b;
}

fs::path scratch(const char* name) {
  return fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()) + ".wav.tmp");
}

void BM_TakeWriterAppend(benchmark::State& state) {
  const fs::path p = scratch("qor-bench-take-");
  for (auto _ : state) {
    fs::remove(p);
    auto w = WavWriter::create_logged(p, {kRate, kChannels, SampleFormat::Pcm24});
    if (!w) {
      state.SkipWithError("create");
      return;
    }
    std::size_t since = 0;
    for (std::size_t f = 0; f < kRate * kSeconds; f += kBlock) {
      if (!w->append(block())) state.SkipWithError("append");
      since += kBlock;
      if (since >= kRate) {
        since = 0;
        if (!w->checkpoint()) state.SkipWithError("checkpoint");
      }
    }
  }
  fs::remove(p);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRate * kSeconds));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TakeWriterAppend)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QOR_HAVE_SNDFILE
void BM_SndfileWrite(benchmark::State& state) {
  const fs::path p = scratch("qor-bench-sf-");
  for (auto _ : state) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = kChannels;
    info.format = SF_FORMAT_WAVEX | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    if (!f) {
      state.SkipWithError("open");
      return;
    }
    for (std::size_t n = 0; n < kRate * kSeconds; n += kBlock) sf_writef_float(f, block().data(), kBlock);
    sf_close(f);
  }
  fs::remove(p);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRate * kSeconds));
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kSeconds), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SndfileWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
