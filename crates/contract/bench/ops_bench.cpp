// A 1,000-op batch applied to a large arrangement, beside decoding and
// re-encoding the same document alone (the floor: what any change that goes
// through the document's text costs at least).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "qor_contract/js.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/parse.hpp"

namespace {

namespace cj = qor_contract::js;

// 400 instances over 200 variants of 8 lanes each (about 1 MB of JSON).
std::string large_arrangement() {
  std::string vars, insts;
  for (int v = 0; v < 200; ++v) {
    std::string lanes;
    for (int t = 0; t < 8; ++t)
      lanes += fmt::format(
          R"({}"t{}": {{"play": {{"mask": "1101"}}, "gainDb": -3, "fadeInBeats": 1,
             "gainEnvelope": [{{"beat": 0, "db": -2}}, {{"beat": 4, "db": 0}}],
             "treatments": [{{"id": "g{}", "type": "gap", "bar": 2, "params": {{"beats": 2}}}}],
             "clips": [{{"bar": 3, "atBeats": 0, "gainDb": -6}}]}})",
          t ? "," : "", t, t);
    vars += fmt::format(R"({}"v{:03}": {{"id": "v{:03}", "sceneId": "s{}", "name": "Variant {}", "lengthBars": 4,
                           "newLayers": "on", "layers": {{{}}}}})",
                        v ? "," : "", v, v, v % 8, v, lanes);
  }
  // Neighbouring instances share a variant through i / 2, so instances 0 and 1 place variant 0 and
  // each of the 200 variants is placed twice.
  for (int i = 0; i < 400; ++i)
    insts += fmt::format(R"({}"i{:03}": {{"id": "i{:03}", "orderKey": "a{}", "variantId": "v{:03}", "label": "Part {}"}})",
                         i ? "," : "", i, i, i % 10, i / 2, i);
  return fmt::format(R"({{"schema": "qor-arrangement/1", "id": "a", "projectId": "p", "name": "Large",
                         "instances": {{{}}}, "variants": {{{}}}}})",
                     insts, vars);
}

// Cycles through five kinds of op, 200 of each. The ids must exist in large_arrangement(), which
// the remainders by 200, 8 and 400 ensure.
std::vector<cj::J> thousand_ops() {
  std::vector<cj::J> ops;
  for (int k = 0; k < 1000; ++k) {
    // The multipliers spread neighbouring ops over the document: k = 1 goes to variant 37 and k =
    // 2 to variant 74, so the batch does not dwell in one place.
    int v = (k * 37) % 200, t = k % 8, i = (k * 11) % 400;
    std::string text;
    switch (k % 5) {
      // The added V makes a key that sorts between two existing ones as text: k = 5 moves instance
      // 55 to "a5V", after "a5" and before "a6".
      case 0: text = fmt::format(R"({{"op": "move_instance", "instanceId": "i{:03}", "orderKey": "a{}V"}})", i, i % 10); break;
      case 1:
        // Gains run from -6 to 5; k = 1 sets -5 on lane t1 of variant 37.
        text = fmt::format(R"({{"op": "set_layer_gain", "variantId": "v{:03}", "trackId": "t{}", "gainDb": {}}})", v, t, k % 12 - 6);
        break;
      case 2:
        text = fmt::format(R"({{"op": "set_clip_gain", "variantId": "v{:03}", "trackId": "t{}", "bar": 2, "atBeats": 0, "gainDb": -1}})", v, t);
        break;
      case 3: text = fmt::format(R"({{"op": "rename_variant", "variantId": "v{:03}", "name": "R{}"}})", v, k); break;
      default:
        text = fmt::format(R"({{"op": "set_layer_play", "variantId": "v{:03}", "trackId": "t{}", "play": {{"mask": "1011"}}}})", v, t);
    }
    ops.push_back(*cj::parse(text));
  }
  return ops;
}

void BM_ApplyThousandOps(benchmark::State& st) {
  // Document and ops are parsed before the loop, so their decoding is left out of the time.
  cj::J doc = *cj::parse(large_arrangement());
  auto ops = thousand_ops();
  size_t applied = 0;
  for (auto _ : st) {
    // The changed document comes back in the result and doc stays as it was, so each pass applies
    // the batch to the same start.
    auto r = qor_contract::ops::apply_ops(&doc, ops, nullptr);
    applied = r ? r->applied.size() : 0;
    benchmark::DoNotOptimize(r);
  }
  // A refused batch would finish early and look fast, so the run is marked as failed unless the
  // last pass applied the full thousand.
  if (applied != 1000) st.SkipWithError("not every op applied");
  // The rate counter is divided by the elapsed time, which turns ops into ops per second.
  st.counters["ops/s"] = benchmark::Counter(1000.0 * static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeEncodeFloor(benchmark::State& st) {
  std::string text = large_arrangement();
  for (auto _ : st) {
    auto doc = cj::parse(text);
    // Parsing and writing out are timed as one round trip, with no change made in between.
    std::string out = cj::stringify(*doc);
    benchmark::DoNotOptimize(out);
  }
  st.counters["bytes"] = static_cast<double>(text.size());
}

BENCHMARK(BM_ApplyThousandOps)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeEncodeFloor)->Unit(benchmark::kMillisecond);

}  // namespace
