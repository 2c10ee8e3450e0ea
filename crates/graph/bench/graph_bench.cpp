// Full compile and incremental rebuild (one part changed) of a maximal
// project graph, beside a plain topological sort of the same graph: the floor
// every compile pays to order the nodes at all.
//
// The graph: 512 track parts (clip, hosted chain, dry/wet mix, fader under a
// VCA, meter, mute; every eighth track with a fixed latency, so that the bus
// sums align their inputs), 16 bus parts (sum, compressor, fader, meter), and
// a master part (sum, fader, meter, output): 3,716 nodes, 4,227 edges, 529 parts.
#include <benchmark/benchmark.h>

#include <queue>

#include "qor_graph/compile.hpp"
#include "qor_graph/diff.hpp"

namespace {

using namespace qor_graph;
using namespace qor_graph::desc;

constexpr std::uint64_t kTracks = 512;
constexpr std::uint64_t kBuses = 16;

Uuid U(std::uint64_t n) { return Uuid{0x5152, n}; }
Role R(std::uint16_t r) { return Role{r}; }

GraphDesc project() {
  GraphDesc g;
  auto sample = SampleBuffer::make(1, {std::vector<float>(4800, 0.1f), std::vector<float>(4800, 0.1f)}, 48000);
  auto page = std::make_shared<int>(0);
  for (std::uint64_t t = 0; t < kTracks; ++t) {
    if (t) g.start_part();
    auto link = std::make_shared<bridge::ChainLink>();
    link->page = page;
    link->instance = t + 1;
    link->param_count = 8;
    link->block_depth = 1;
    const Uuid u = U(1000 + t);
    g.add(u, R(0), kind::Clip{source::Resident{sample}, {0, 4800, true}, std::nullopt}, {1.0, 0.0});
    g.add(u, R(1), kind::Bridge{link, nullptr, true});
    g.add(u, R(2), kind::Mix{}, {0.5, 1.0});
    g.add(u, R(3), kind::Vca{}, {1.0});
    g.add(u, R(4), kind::Fader{nullptr, PanLaw::Db3, true}, {0.8, 0.0});
    g.add(u, R(5), kind::Meter{});
    g.add(u, R(6), kind::Mute{}, {1.0});
    const BlockFrames lat = t % 8 == 0 && t != 0 ? 64 : 0;
    if (lat || t == 0) g.add(u, R(7), kind::Latency{lat});
    g.connect(u, R(0), u, R(1)).connect(u, R(1), u, R(2)).connect(u, R(0), u, R(2));
    g.connect(u, R(2), u, R(4)).control(u, R(3), u, R(4)).connect(u, R(4), u, R(5)).connect(u, R(5), u, R(6));
    const Uuid bus = U(10 + t % kBuses);
    if (lat || t == 0) {
      g.connect(u, R(6), u, R(7)).connect(u, R(7), bus, R(0));
    } else {
      g.connect(u, R(6), bus, R(0));
    }
  }
  for (std::uint64_t b = 0; b < kBuses; ++b) {
    g.start_part();
    const Uuid u = U(10 + b);
    g.add(u, R(0), kind::Sum{}).add(u, R(1), kind::Compressor{}, {0, 0, 0, 0, 0, 0});
    g.add(u, R(2), kind::Fader{}, {1.0, 0.0}).add(u, R(3), kind::Meter{});
    g.connect(u, R(0), u, R(1)).connect(u, R(1), u, R(2)).connect(u, R(2), u, R(3)).connect(u, R(3), U(1), R(0));
  }
  g.start_part();
  g.add(U(1), R(0), kind::Sum{}).add(U(1), R(1), kind::Fader{}, {1.0, 0.0});
  g.add(U(1), R(2), kind::Meter{}).add(U(1), R(3), kind::Output{0});
  g.connect(U(1), R(0), U(1), R(1)).connect(U(1), R(1), U(1), R(2)).connect(U(1), R(2), U(1), R(3));
  return g;
}

compile::CompileOptions options() { return compile::CompileOptions{48000, 512, 1 << 20, 144}; }

const GraphDesc& base() {
  static const GraphDesc g = project();
  return g;
}
// One part changed: the first track's latency step gets another length;
// every other part shares its payloads with the running description.
const GraphDesc& edited() {
  static const GraphDesc g = [] {
    GraphDesc e = base();
    for (auto& n : e.nodes)
      if (auto* l = std::get_if<kind::Latency>(&n.kind)) {
        l->frames = 32;
        break;
      }
    return e;
  }();
  return g;
}

// The floor: resolve every edge by id and order the nodes (Kahn, lowest index first).
void BM_TopoSortFloor(benchmark::State& state) {
  const GraphDesc& g = base();
  for (auto _ : state) {
    auto index = fxhash::map_with_capacity<std::uint32_t>(g.nodes.size());
    for (std::uint32_t i = 0; i < g.nodes.size(); ++i) index.emplace(g.nodes[i].id, i);
    const auto n = static_cast<std::uint32_t>(g.nodes.size());
    std::vector<std::uint32_t> indeg(n, 0), off(n + 1, 0), succ(g.edges.size());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> resolved;
    resolved.reserve(g.edges.size());
    for (const auto& e : g.edges) {
      const std::uint32_t f = index.at(e.from), t = index.at(e.to);
      resolved.emplace_back(f, t);
      ++indeg[t];
      ++off[f + 1];
    }
    for (std::uint32_t i = 0; i < n; ++i) off[i + 1] += off[i];
    std::vector<std::uint32_t> fill(off.begin(), off.end() - 1);
    for (const auto& [f, t] : resolved) succ[fill[f]++] = t;
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready;
    for (std::uint32_t i = 0; i < n; ++i)
      if (indeg[i] == 0) ready.push(i);
    std::vector<std::uint32_t> order;
    order.reserve(n);
    while (!ready.empty()) {
      const std::uint32_t u = ready.top();
      ready.pop();
      order.push_back(u);
      for (std::uint32_t k = off[u]; k < off[u + 1]; ++k)
        if (--indeg[succ[k]] == 0) ready.push(succ[k]);
    }
    benchmark::DoNotOptimize(order.data());
  }
  state.counters["nodes"] = static_cast<double>(g.nodes.size());
  state.counters["edges"] = static_cast<double>(g.edges.size());
}
BENCHMARK(BM_TopoSortFloor)->Unit(benchmark::kMicrosecond);

void BM_FullCompile(benchmark::State& state) {
  const GraphDesc& g = edited();
  for (auto _ : state) {
    auto st = compile::build(g, {}, {}, {}, options());
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_FullCompile)->Unit(benchmark::kMicrosecond);

// What the graph control runs for a one-part edit: the part comparison, then
// the rebuild of that part (the bus it feeds follows, since its latency changed).
void BM_IncrementalOnePart(benchmark::State& state) {
  const auto running = compile::build(base(), {}, {}, {}, options());
  if (!running) {
    state.SkipWithError("compile failed");
    return;
  }
  compile::Timings t;
  std::size_t reused = 0;
  for (auto _ : state) {
    auto changed = compile::changed_parts(base(), edited());
    auto st = compile::build_incremental_timed(*running, edited(), *changed, {}, {}, options(), nullptr, &t);
    if (!st) {
      state.SkipWithError("rebuild gave up");
      return;
    }
    reused = 0;
    for (const auto& p : st->parts) reused += p.from.has_value();
    benchmark::DoNotOptimize(st);
  }
  state.counters["parts_reused"] = static_cast<double>(reused);
  const double n = static_cast<double>(state.iterations());
  state.counters["setup_us"] = static_cast<double>(t.ns[0]) / n / 1000;
  state.counters["gather_us"] = static_cast<double>(t.ns[1]) / n / 1000;
  state.counters["build_us"] = static_cast<double>(t.ns[2]) / n / 1000;
  state.counters["assemble_us"] = static_cast<double>(t.ns[3]) / n / 1000;
}
BENCHMARK(BM_IncrementalOnePart)->Unit(benchmark::kMicrosecond);

void BM_ChangedPartsOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(compile::changed_parts(base(), edited()));
}
BENCHMARK(BM_ChangedPartsOnly)->Unit(benchmark::kMicrosecond);

// The state diffs that follow each road: the full diff over every op, and the
// incremental diff over the rebuilt parts only.
struct Adopted {
  compile::Structure st;
  compile::SlotMap map;
  std::shared_ptr<const schedule::Schedule> sched;
  std::vector<std::uint32_t> free;
};

Adopted adopted() {
  Adopted a;
  a.st = *compile::build(base(), {}, {}, {}, options());
  for (std::uint32_t s = compile::kStateSlots; s-- > 0;) a.free.push_back(s);
  compile::Spares spares;
  auto plan = compile::diff(a.st, {}, a.free, spares, {});
  a.map = compile::MapChange::materialize(plan->map_change, {});
  a.sched = plan->schedule;
  return a;
}

void BM_FullDiff(benchmark::State& state) {
  const Adopted a = adopted();
  compile::StateKeys keys;
  for (const auto& [k, e] : a.map) keys.insert(k);
  const auto next = *compile::build(edited(), {}, {}, keys, options());
  for (auto _ : state) {
    auto free = a.free;
    compile::Spares spares;
    auto plan = compile::diff(next, a.map, free, spares, {});
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_FullDiff)->Unit(benchmark::kMicrosecond);

void BM_IncrementalDiff(benchmark::State& state) {
  const Adopted a = adopted();
  compile::StateKeys keys;
  for (const auto& [k, e] : a.map) keys.insert(k);
  auto changed = compile::changed_parts(base(), edited());
  const auto next = *compile::build_incremental_timed(a.st, edited(), *changed, {}, keys, options(), nullptr, nullptr);
  const auto reuse = *compile::chain_reuse(a.st, next);
  for (auto _ : state) {
    auto free = a.free;
    compile::Spares spares;
    compile::Streams streams;
    auto plan = compile::diff_incremental(next, a.st, *a.sched, reuse, a.map, 1, free, spares, streams, {});
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_IncrementalDiff)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
