// A plugin state read of 1 MiB: what the engine does with the bytes the live
// host sent (a shared buffer off the bridge's blob frame) to answer
// "plugin.getRawState" — the container checked, JUCE's VST3 state rebuilt,
// base64 written — beside a memcpy of the same bytes, the floor of any
// hand-over of them. The write's side (a 1 MiB state text decoded into its
// container and digest) runs beside the same floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qor_bridge/qorp.hpp"
#include "qor_engine_core/plugins/ext_pending.hpp"

namespace states_bench {

namespace xp = qor_engine_core::ext_plugins;
namespace qorp = qor_bridge::qorp;

constexpr std::size_t kStateBytes = std::size_t{1} << 20;

xp::Bytes chunk(std::size_t n, unsigned seed) {
  xp::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>((i * 2654435761u + seed) >> 13);
  return b;
}

/// A VST3 container of 1 MiB: a component chunk and a small controller chunk.
std::shared_ptr<const xp::Bytes> container() {
  const auto comp = chunk(kStateBytes - 16 - 4096, 1);
  const auto ctl = chunk(4096, 2);
  return std::make_shared<const xp::Bytes>(
      qorp::encode(qorp::Vst3Chunks{std::span<const std::byte>(comp), std::span<const std::byte>(ctl)}).value());
}

void BM_StateReadAnswer(benchmark::State& state) {
  const auto bytes = container();
  xp::Form form;
  form.host = qor_json::Value::object();
  for (auto _ : state) benchmark::DoNotOptimize(xp::export_state(xp::Input(bytes), form));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_StateReadAnswer)->Unit(benchmark::kMicrosecond);

void BM_StateWriteDecode(benchmark::State& state) {
  const auto bytes = container();
  const std::string text = qor_engine_core::fx_state::to_base64(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  for (auto _ : state) benchmark::DoNotOptimize(xp::decode_state(text, xp::TextKind::Raw, xp::SlotFormat::Vst3));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_StateWriteDecode)->Unit(benchmark::kMicrosecond);

void BM_StateBytesCopy(benchmark::State& state) {
  const auto bytes = container();
  xp::Bytes to(bytes->size());
  for (auto _ : state) {
    std::memcpy(to.data(), bytes->data(), bytes->size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes->size()));
}
BENCHMARK(BM_StateBytesCopy)->Unit(benchmark::kMicrosecond);

}  // namespace states_bench
