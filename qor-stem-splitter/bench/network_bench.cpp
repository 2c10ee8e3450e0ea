// The full network (seeded weights) on 30 s of stereo, beside its floor: the
// matrix-product work it does at the product rate measured in the same run.
//   qor_stem_splitter_bench --benchmark_filter=Product     (the rate alone)
// The separation needs about 2 GB; run one at a time.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "demucs/layers.hpp"
#include "qor_stem_splitter/demucs.hpp"
#include "qor_stem_splitter/htdemucs.hpp"
#include "qor_stem_splitter/model_make.hpp"

namespace {

namespace demucs = qor_stem_splitter::demucs;
namespace l = demucs::layers;

// Set by BM_Product and read by BM_FullSeparation30s. It stays 0 when a filter leaves the product
// out, and the floor is then not reported.
double g_product_rate = 0.0;  // FLOP/s of the last product run

// Square-ish products of the sizes the network's layers multiply.
void BM_Product(benchmark::State& state) {
  const auto n = static_cast<l::Index>(state.range(0));
  const l::Matrix a = l::Matrix::Random(n, n);
  const l::Matrix b = l::Matrix::Random(n, 8 * n);
  l::Matrix out;
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    l::multiply(a, b, out, 1);
    benchmark::DoNotOptimize(out.data());
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Each inner step counts as one multiplication and one addition. For n = 512 that is 2 * 512 *
  // 512 * 4096, about 2.15 GFLOP per product.
  const double flops = 2.0 * static_cast<double>(n) * static_cast<double>(n) * 8.0 * static_cast<double>(n);
  g_product_rate = flops * static_cast<double>(state.iterations()) / seconds;
  state.counters["gflop_per_s"] = g_product_rate / 1e9;
}
// Registered ahead of the separation so that, in the default order, the rate is known when the
// floor is computed.
BENCHMARK(BM_Product)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_FullSeparation30s(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const demucs::Config config = demucs::full_config();
  const std::string path = (std::filesystem::temp_directory_path() / "qor-stem-bench-full.qstw").string();
  if (!demucs::write_weights(path, "htdemucs", demucs::to_json(config), demucs::seeded_tensors(config, 1, false))) {
    state.SkipWithError("cannot write the model");
    return;
  }
  auto file = demucs::read_weights(path);
  // The tensors are in memory by now, and removing the file before the check cleans up even when
  // reading failed.
  std::filesystem::remove(path);
  if (!file) {
    state.SkipWithError(file.error().c_str());
    return;
  }
  auto network = demucs::build_htdemucs(*file, demucs::NetworkOptions{threads});
  // Releases the parsed tensors before the timed run. The network is used after this, so it must
  // not refer to them.
  file->tensors.clear();
  if (!network) {
    state.SkipWithError(network.error().c_str());
    return;
  }
  const l::Index frames = 30 * 44100;
  qor_stem_splitter::AudioMatrix audio(2, frames);
  for (l::Index t = 0; t < frames; ++t) {
    audio(0, t) = 0.3f * std::sin(0.01f * static_cast<float>(t)) + 0.1f * std::sin(0.37f * static_cast<float>(t));
    audio(1, t) = 0.3f * std::cos(0.013f * static_cast<float>(t));
  }
  // The segmenting of the program, with the bound network.
  const l::Index length = (*network)->segment_frames();
  const l::Index stride = length - length / 4;
  // Rounds up so that the last segment reaches the end. With a length of 400,000, the stride is
  // 300,000 and 1,323,000 frames need 1 + 4 = 5 segments, the last starting at 1,200,000.
  const l::Index segments = 1 + (frames - length + stride - 1) / stride;
  // The counter keeps running, so only the difference across the loop belongs to this benchmark.
  const std::uint64_t flops_before = l::product_flops();
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    demucs::SourceTensor part(demucs::kSources, demucs::kChannels, length);
    qor_stem_splitter::AudioMatrix segment(2, length);
    for (l::Index k = 0; k < segments; ++k) {
      const l::Index at = k * stride;
      const l::Index used = std::min(length, frames - at);
      // The last segment may be shorter than the buffer; clearing first leaves silence after it
      // instead of samples from the previous segment.
      segment.setZero();
      segment.leftCols(used) = audio.middleCols(at, used);
      (*network)->separate(segment, part);
      benchmark::DoNotOptimize(part.data());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double flops = static_cast<double>(l::product_flops() - flops_before) / static_cast<double>(state.iterations());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double per_run = seconds / static_cast<double>(state.iterations());
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["gflop"] = flops / 1e9;
  // This is the peak of the whole process, so it includes the setup and earlier benchmarks and
  // cannot fall between runs. Linux reports it in kilobytes.
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (g_product_rate > 0) {
    // For example, 400 GFLOP at 100 GFLOP/s gives a floor of 4 s, and a run of 6 s gives a ratio
    // of 1.5.
    const double floor = flops / g_product_rate;
    state.counters["floor_s"] = floor;
    state.counters["ratio"] = per_run / floor;
  }
}
// Wall time is used because the main thread's CPU time would leave out work done on other threads.
BENCHMARK(BM_FullSeparation30s)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
