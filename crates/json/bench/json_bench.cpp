// Parse and compact write of a 5 MB document and of many small request lines,
// beside nlohmann json on the same bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "qor_json/json.hpp"

namespace {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;

// A deterministic pseudo-random stream, so that every run reads the same bytes.
struct Lcg {
  std::uint64_t s = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return s >> 11;
  }
  double unit() { return static_cast<double>(next() % 1000000) / 1000000.0; }
};

std::string uuid(Lcg& r) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 36; ++i) s.push_back((i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[r.next() % 16]);
  return s;
}

// A song-like document: tracks with names, levels, plugin slots and MIDI notes.
const std::string& document() {
  static const std::string text = [] {
    Lcg r;
    Array tracks;
    std::size_t size = 0;
    while (size < 5'000'000) {
      Object t;
      t["id"] = Value(uuid(r));
      t["name"] = Value("Track " + std::to_string(tracks.size()) + " \xE2\x80\x94 \"lead\"");
      t["volumeDb"] = Value(-24.0 + 24.0 * r.unit());
      t["pan"] = Value(r.unit() * 2 - 1);
      t["muted"] = Value(r.next() % 2 == 0);
      Array slots;
      for (int i = 0; i < 3; ++i) {
        slots.push_back(Value(Object{{"kind", Value("eq")}, {"enabled", Value(true)},
                                     {"params", Value(Array{Value(r.unit()), Value(r.unit()), Value(0.5)})}}));
      }
      t["slots"] = Value(std::move(slots));
      Array notes;
      for (int i = 0; i < 200; ++i) {
        notes.push_back(Value(Object{{"pitch", Value(36 + r.next() % 60)},
                                     {"start", Value(r.next() % 1000000)},
                                     {"duration", Value(1 + r.next() % 48000)},
                                     {"velocity", Value(r.unit())}}));
      }
      t["notes"] = Value(std::move(notes));
      Value track(std::move(t));
      size += qor_json::compact(track).size() + 1;
      tracks.push_back(std::move(track));
    }
    return qor_json::compact(Value(Object{{"schema", Value("qor-project/1")}, {"tempo", Value(120.0)},
                                          {"tracks", Value(std::move(tracks))}}));
  }();
  return text;
}

// Request lines of the kind a front-end sends.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    Lcg r;
    std::vector<std::string> v;
    const char* methods[] = {"track.setVolume", "deck.getState", "transport.getPosition", "slot.setParam"};
    for (int i = 0; i < 10000; ++i) {
      Object params{{"trackId", Value(uuid(r))}, {"volumeDb", Value(-60.0 * r.unit())}, {"baseSeq", Value(r.next() % 100000)}};
      Object req{{"jsonrpc", Value("2.0")}, {"id", Value(i)}, {"method", Value(methods[i % 4])},
                 {"params", Value(std::move(params))}, {"corr", Value("c-" + std::to_string(r.next() % 100000))}};
      v.push_back(qor_json::compact(Value(std::move(req))));
    }
    return v;
  }();
  return all;
}

std::int64_t total_bytes(const std::vector<std::string>& v) {
  std::int64_t n = 0;
  for (const auto& s : v) n += static_cast<std::int64_t>(s.size());
  return n;
}

void BM_Document_Parse_qor(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = qor_json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_Document_Parse_nlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}

void BM_Document_Write_qor(benchmark::State& state) {
  const Value v = *qor_json::parse(document());
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = qor_json::compact(v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_Document_Write_nlohmann(benchmark::State& state) {
  const auto v = nlohmann::json::parse(document());
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_Lines_Parse_qor(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& l : ls) {
      auto v = qor_json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(ls));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ls.size()));
}

void BM_Lines_Parse_nlohmann(benchmark::State& state) {
  const auto& ls = lines();
  for (auto _ : state) {
    for (const auto& l : ls) {
      auto v = nlohmann::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(ls));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ls.size()));
}

void BM_Lines_Write_qor(benchmark::State& state) {
  std::vector<Value> vs;
  for (const auto& l : lines()) vs.push_back(*qor_json::parse(l));
  for (auto _ : state) {
    for (const auto& v : vs) {
      std::string out = qor_json::compact(v);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vs.size()));
}

void BM_Lines_Write_nlohmann(benchmark::State& state) {
  std::vector<nlohmann::json> vs;
  for (const auto& l : lines()) vs.push_back(nlohmann::json::parse(l));
  for (auto _ : state) {
    for (const auto& v : vs) {
      std::string out = v.dump();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(state.iterations() * total_bytes(lines()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(vs.size()));
}

}  // namespace

BENCHMARK(BM_Document_Parse_qor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Write_qor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Document_Write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Parse_qor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Write_qor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Write_nlohmann)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
