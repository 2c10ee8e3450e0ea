// The producer's cost of a log record: disabled (the level test alone), enabled (record
// made and queued to a running drainer), and the realtime ring's equivalents.
#include <benchmark/benchmark.h>

#include "qor_log/drainer.hpp"
#include "qor_log/json.hpp"
#include "qor_log/record.hpp"
#include "qor_log/rt.hpp"

using namespace qor_log;

namespace {

void ensure_installed() {
  static const bool once = [] {
    drainer::Settings s;  // no folder: the drainer formats each line and drops it
    s.levels = *parse_levels("info", kAllWarn);
    s.echo = false;
    return drainer::install_deferred(std::move(s)).has_value();
  }();
  (void)once;
}

void BM_DisabledRecord(benchmark::State& state) {
  g_word.store(kAllWarn);
  std::uint64_t n = 0;
  for (auto _ : state) {
    QOR_LOG_EMIT(Area::Graph, Level::Debug, "graph.tick", {{"n", n}, {"name", "node"}});
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_DisabledRecord);

void BM_EnabledRecord(benchmark::State& state) {
  ensure_installed();
  const std::uint64_t drops_before = drainer::g_total_drops.load();
  std::uint64_t n = 0;
  for (auto _ : state) {
    QOR_LOG_EMIT(Area::Graph, Level::Info, "graph.tick", {{"n", n}, {"name", "node"}, {"ok", true}});
    if ((++n & 1023) == 0) {
      // let the drainer catch up, so that every record is queued rather than dropped
      state.PauseTiming();
      drainer::flush_bounded(std::chrono::seconds(5));
      state.ResumeTiming();
    }
  }
  drainer::flush_bounded(std::chrono::seconds(5));
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(drainer::g_total_drops.load() - drops_before),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EnabledRecord);

void BM_LineFormat(benchmark::State& state) {
  std::string line;
  line.reserve(4096);
  const Fields fields{{"n", 42}, {"name", "node"}, {"ratio", 0.25}, {"ok", true}};
  for (auto _ : state) {
    line.clear();
    json::push_head(line, 1'700'000'000'123'456'789ULL, 123456789, "info", "graph", std::string_view("qor-graph"), 7,
                    4711, "core", std::string_view("req-1"), "graph.tick");
    json::push_fields(line, fields);
    line += "}\n";
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_LineFormat);

void BM_RtDisabled(benchmark::State& state) {
  g_word.store(kAllWarn);
  auto [writer, reader] = rt::rt_pair("bench", 4096);
  for (auto _ : state) writer.log(vocab::Event::AudioBlock, 1, 2, 3);
}
BENCHMARK(BM_RtDisabled);

void BM_RtEnabled(benchmark::State& state) {
  g_word.store(with_nibble(kAllWarn, Area::Audio, Level::Trace));
  auto [writer, reader] = rt::rt_pair("bench", 4096);
  std::vector<rt::RtRecord> out;
  out.reserve(4096);
  std::uint64_t i = 0;
  for (auto _ : state) {
    writer.log(vocab::Event::AudioBlock, i, 512, i * 512);
    if ((++i & 4095) == 0) reader.pull(out);  // the drainer's side, amortised
  }
  g_word.store(kAllWarn);
}
BENCHMARK(BM_RtEnabled);

}  // namespace

BENCHMARK_MAIN();
