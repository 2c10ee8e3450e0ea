// js_number beside std::to_chars' shortest form on the same doubles, and the
// ordered object map beside std::map for insertion and lookup.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "qor_contract/canonical.hpp"
#include "qor_contract/js.hpp"
#include "qor_contract/omap.hpp"

namespace {

// Times number formatting and map operations in pairs, so that a result can be read against the
// standard library's on the same input. Inputs are built before the timed loops from fixed seeds,
// which makes them equal within a pair and from run to run. The first benchmark argument picks the
// kind of number or the key order, except in the copy benchmarks, where it is the map size.
std::vector<double> doubles(int kind) {
  std::mt19937_64 rng(42);
  std::vector<double> v(4096);
  for (auto& x : v) {
    if (kind == 0) {  // random bit patterns (finite)
      // Bit patterns with all exponent bits set are infinities or NaNs, so those are drawn again.
      do x = std::bit_cast<double>(rng()); while (!std::isfinite(x));
    } else if (kind == 1) {  // short decimals, as documents hold them
      // Gives -1000.00 to 999.99 in steps of a hundredth: a remainder of 12345 becomes -87655 /
      // 100 = -876.55. The cast to signed has to come before the subtraction, which would wrap in
      // unsigned arithmetic.
      x = double(int64_t(rng() % 200000) - 100000) / 100.0;
    } else {  // integers
      x = double(rng() % 100000);
    }
  }
  return v;
}

void BM_JsNumber(benchmark::State& st) {
  auto v = doubles(int(st.range(0)));
  std::string out;
  for (auto _ : st) {
    for (double x : v) {
      // Clearing keeps the capacity, so after the first few numbers the loop measures formatting
      // and not allocation.
      out.clear();
      qor_contract::canonical::append_js_number(x, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(v.size()));
}

void BM_ToCharsShortest(benchmark::State& st) {
  auto v = doubles(int(st.range(0)));
  // The shortest form of a double takes at most 24 characters, so to_chars cannot run out of room
  // and its error code is not looked at.
  char buf[32];
  for (auto _ : st) {
    for (double x : v) {
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      benchmark::DoNotOptimize(r.ptr);
    }
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(v.size()));
}

BENCHMARK(BM_JsNumber)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_ToCharsShortest)->Arg(0)->Arg(1)->Arg(2);

std::vector<std::string> keys(size_t n, bool shuffled) {
  std::vector<std::string> k;
  for (size_t i = 0; i < n; ++i) {
    std::string d = std::to_string(i);
    // Pads to six digits, so 42 gives "key000042". A seven-digit index would make 6 - d.size()
    // wrap round, which limits n to 1,000,000.
    k.push_back("key" + std::string(6 - d.size(), '0') + d);  // ascending in byte and UTF-16 order
  }
  if (shuffled) std::shuffle(k.begin(), k.end(), std::mt19937(7));
  return k;
}

// Arg 0: ascending keys (a decoded document's sorted run); 1: random order
// (sequenced keys, with the sequence index).
void BM_OMapInsert(benchmark::State& st) {
  auto k = keys(size_t(st.range(1)), st.range(0) == 1);
  for (auto _ : st) {
    // The map lives inside the loop, so the time covers tearing it down as well as filling it.
    qor_contract::omap::OMap<int> m;
    for (size_t i = 0; i < k.size(); ++i) m.insert(k[i], int(i));
    benchmark::DoNotOptimize(m.len());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(k.size()));
}

void BM_StdMapInsert(benchmark::State& st) {
  auto k = keys(size_t(st.range(1)), st.range(0) == 1);
  for (auto _ : st) {
    std::map<std::string, int> m;
    for (size_t i = 0; i < k.size(); ++i) m.emplace(k[i], int(i));
    benchmark::DoNotOptimize(m.size());
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(k.size()));
}

void BM_OMapLookup(benchmark::State& st) {
  auto k = keys(size_t(st.range(1)), st.range(0) == 1);
  qor_contract::omap::OMap<int> m;
  for (size_t i = 0; i < k.size(); ++i) m.insert(k[i], int(i));
  // The probes are the same set of keys in shuffled order, so each lookup finds its key.
  auto probe = keys(k.size(), true);
  for (auto _ : st) {
    for (const auto& p : probe) benchmark::DoNotOptimize(m.get(p));
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(probe.size()));
}

void BM_StdMapLookup(benchmark::State& st) {
  auto k = keys(size_t(st.range(1)), st.range(0) == 1);
  std::map<std::string, int, std::less<>> m;
  for (size_t i = 0; i < k.size(); ++i) m.emplace(k[i], int(i));
  auto probe = keys(k.size(), true);
  for (auto _ : st) {
    for (const auto& p : probe) benchmark::DoNotOptimize(m.find(p));
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(probe.size()));
}

// A changed copy of a large map: the persistent map copies one path.
void BM_OMapCopyAndInsert(benchmark::State& st) {
  auto k = keys(size_t(st.range(0)), false);
  qor_contract::omap::OMap<int> m;
  for (size_t i = 0; i < k.size(); ++i) m.insert(k[i], int(i));
  for (auto _ : st) {
    auto c = m;
    c.insert("key000500", -1);
    benchmark::DoNotOptimize(c.len());
  }
}

void BM_StdMapCopyAndInsert(benchmark::State& st) {
  auto k = keys(size_t(st.range(0)), false);
  std::map<std::string, int> m;
  for (size_t i = 0; i < k.size(); ++i) m.emplace(k[i], int(i));
  for (auto _ : st) {
    // This copies all the nodes of the map, which is the cost set against the persistent map's
    // copy.
    auto c = m;
    // With 1000 keys this one is already present, so the value is overwritten and the size stays
    // the same.
    c["key000500"] = -1;
    benchmark::DoNotOptimize(c.size());
  }
}

// The first argument is the key order, the second the number of keys.
BENCHMARK(BM_OMapInsert)->Args({0, 1000})->Args({1, 1000});
BENCHMARK(BM_StdMapInsert)->Args({0, 1000})->Args({1, 1000});
BENCHMARK(BM_OMapLookup)->Args({0, 1000})->Args({1, 1000});
BENCHMARK(BM_StdMapLookup)->Args({0, 1000})->Args({1, 1000});
BENCHMARK(BM_OMapCopyAndInsert)->Arg(1000);
BENCHMARK(BM_StdMapCopyAndInsert)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
