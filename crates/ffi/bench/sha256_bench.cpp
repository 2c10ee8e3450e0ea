// SHA-256 throughput: one 1 GiB buffer, and many 64-byte inputs (a fresh
// state per input, as the request digests and keyed log hashes use it).
// Both buffers are zero bytes so that `sha256sum` can be timed on the same
// bytes (see BENCHMARKS.md).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "qor_ffi/digest.hpp"

namespace {

using qor_ffi::digest::Sha256;

void BM_Sha256_1GiB(benchmark::State& state) {
  static const std::vector<std::uint8_t> buf(std::size_t{1} << 30, 0);
  for (auto _ : state) {
    Sha256 h;
    h.update(buf.data(), buf.size());
    auto d = std::move(h).finalize();
    benchmark::DoNotOptimize(d);
    // The digest of 1 GiB of zero bytes starts 49bc20df.
    if (d[0] != 0x49 || d[1] != 0xbc) state.SkipWithError("wrong digest");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.size()));
}
BENCHMARK(BM_Sha256_1GiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Sha256_64B(benchmark::State& state) {
  const std::uint8_t in[64] = {};
  for (auto _ : state) {
    Sha256 h;
    h.update(in, sizeof in);
    auto d = std::move(h).finalize();
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sha256_64B);

// The same 64-byte inputs fed to one long-lived state: the raw compression
// speed on small updates, without the per-input set-up.
void BM_Sha256_64B_Stream(benchmark::State& state) {
  const std::uint8_t in[64] = {};
  Sha256 h;
  for (auto _ : state) h.update(in, sizeof in);
  benchmark::DoNotOptimize(std::move(h).finalize());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
}
BENCHMARK(BM_Sha256_64B_Stream);

}  // namespace

BENCHMARK_MAIN();
