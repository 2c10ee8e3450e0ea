// Parse and compact write of a corpus (a 5 MB song-like document, many small
// objects, long strings with escapes, numbers, and the request lines of the
// wire), beside RapidJSON (full-precision DOM and its Writer), simdjson's DOM
// and nlohmann json on the same bytes.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <simdjson.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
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


// Many small objects, as a list of records.
const std::string& small_objects() {
  static const std::string text = [] {
    Lcg r;
    Array rows;
    std::size_t size = 0;
    for (int i = 0; size < 5'000'000; ++i) {
      Value row(Object{{"id", Value(i)}, {"ok", Value(r.next() % 2 == 0)}, {"x", Value(r.next() % 1000)},
                       {"tag", Value(r.next() % 3 == 0 ? "a" : "bc")}, {"n", Value(nullptr)}});
      size += qor_json::compact(row).size() + 1;
      rows.push_back(std::move(row));
    }
    return qor_json::compact(Value(std::move(rows)));
  }();
  return text;
}

// Long strings with escapes and non-ASCII text.
const std::string& long_strings() {
  static const std::string text = [] {
    Lcg r;
    const char* words[] = {"lead", "vocal", "\"take\"", "line\nbreak", "tab\there", "back\\slash",
                           "caf\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x8E\xB9", "bass", "chorus", "ctrl\x01"};
    Array items;
    std::size_t size = 0;
    while (size < 5'000'000) {
      std::string s;
      const std::size_t len = 200 + r.next() % 1800;
      while (s.size() < len) {
        s += words[r.next() % 12];
        s.push_back(' ');
      }
      Value v(s);
      size += qor_json::compact(v).size() + 1;
      items.push_back(std::move(v));
    }
    return qor_json::compact(Value(std::move(items)));
  }();
  return text;
}

// Numbers: rows of fractions, integers and exponents.
const std::string& numbers() {
  static const std::string text = [] {
    Lcg r;
    Array rows;
    std::size_t size = 0;
    while (size < 5'000'000) {
      Array row;
      for (int i = 0; i < 16; ++i) {
        switch (i % 4) {
          case 0: row.push_back(Value(r.unit() * 2 - 1)); break;
          case 1: row.push_back(Value(r.next())); break;
          case 2: row.push_back(Value(-static_cast<std::int64_t>(r.next() % 100000))); break;
          default: row.push_back(Value((r.unit() + 0.5) * 1e-12)); break;
        }
      }
      Value v(std::move(row));
      size += qor_json::compact(v).size() + 1;
      rows.push_back(std::move(v));
    }
    return qor_json::compact(Value(std::move(rows)));
  }();
  return text;
}

// The same requests with their members in the order a front-end writes them
// (not the key order this writer gives), so that the reader sorts them.
const std::vector<std::string>& client_lines() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v;
    for (const auto& l : lines()) {
      const Value r = *qor_json::parse(l);
      const Value& p = *r.find("params");
      v.push_back("{\"jsonrpc\":\"2.0\",\"id\":" + qor_json::compact(*r.find("id")) +
                  ",\"method\":" + qor_json::compact(*r.find("method")) + ",\"params\":{\"trackId\":" +
                  qor_json::compact(*p.find("trackId")) + ",\"volumeDb\":" + qor_json::compact(*p.find("volumeDb")) +
                  ",\"baseSeq\":" + qor_json::compact(*p.find("baseSeq")) +
                  "},\"corr\":" + qor_json::compact(*r.find("corr")) + "}");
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

// The corpus, by the index the benchmarks take as their argument.
const char* const kNames[] = {"song", "small objects", "strings", "numbers"};
const std::string& corpus(std::int64_t i) {
  switch (i) {
    case 0: return document();
    case 1: return small_objects();
    case 2: return long_strings();
    default: return numbers();
  }
}

// Page faults taken by this thread: on this machine a first touch of a page
// costs more than most of a parse, so each parse reports how many it took.
long minor_faults() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_minflt;
}

void report_faults(benchmark::State& state, long start) {
  state.counters["faults"] =
      benchmark::Counter(static_cast<double>(minor_faults() - start), benchmark::Counter::kAvgIterations);
}

void label(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  state.SetLabel(std::string(kNames[state.range(0)]) + ", " + std::to_string(bytes) + " bytes");
}

void BM_Parse_qor(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  const long faults = minor_faults();
  for (auto _ : state) {
    auto v = qor_json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  report_faults(state, faults);
  label(state, text.size());
}

void BM_Parse_rapidjson(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  const long faults = minor_faults();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(d);
  }
  report_faults(state, faults);
  label(state, text.size());
}

void BM_Parse_simdjson(benchmark::State& state) {
  const simdjson::padded_string text(corpus(state.range(0)));
  simdjson::dom::parser parser;
  const long faults = minor_faults();
  for (auto _ : state) {
    auto doc = parser.parse(text);
    if (doc.error()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  report_faults(state, faults);
  label(state, text.size());
}

void BM_Parse_nlohmann(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  const long faults = minor_faults();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  report_faults(state, faults);
  label(state, text.size());
}

// A deep copy of a parsed tree, and freeing one; the other half of each
// iteration is untimed.
void BM_Copy_qor(benchmark::State& state) {
  const Value v = *qor_json::parse(corpus(state.range(0)));
  for (auto _ : state) {
    auto copy = std::make_unique<Value>(v);
    benchmark::DoNotOptimize(copy.get());
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  label(state, corpus(state.range(0)).size());
}

void BM_Free_qor(benchmark::State& state) {
  const Value v = *qor_json::parse(corpus(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<Value>(v);
    benchmark::DoNotOptimize(copy.get());
    state.ResumeTiming();
    copy.reset();
  }
  label(state, corpus(state.range(0)).size());
}

void BM_Write_qor(benchmark::State& state) {
  const Value v = *qor_json::parse(corpus(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = qor_json::compact(v);
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  label(state, n);
}

void BM_Write_rapidjson(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  std::size_t n = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    d.Accept(w);
    n = buf.GetSize();
    benchmark::DoNotOptimize(buf.GetString());
  }
  label(state, n);
}

void BM_Write_nlohmann(benchmark::State& state) {
  const auto v = nlohmann::json::parse(corpus(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    n = out.size();
    benchmark::DoNotOptimize(out);
  }
  label(state, n);
}

// The verdict against RapidJSON's Writer on a loaded machine: both writers
// run in the same iteration, alternately first, each timed on this thread's
// CPU clock, so that both meet the same load and the same cache. Reports
// each one's time per write and the peer's time over ours as "speed".
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Ours, class Peer>
void write_pair(benchmark::State& state, Ours&& ours, Peer&& peer) {
  double t_ours = 0;
  double t_peer = 0;
  auto timed = [](auto& run) {
    const double t0 = thread_seconds();
    run();
    return thread_seconds() - t0;
  };
  bool peer_first = false;
  for (auto _ : state) {
    if (peer_first) {
      t_peer += timed(peer);
      t_ours += timed(ours);
    } else {
      t_ours += timed(ours);
      t_peer += timed(peer);
    }
    peer_first = !peer_first;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["qor_ms"] = t_ours / n * 1e3;
  state.counters["rapidjson_ms"] = t_peer / n * 1e3;
  state.counters["speed"] = t_peer / t_ours;
}

// The second argument: 0 writes into a new buffer each time (its growth and
// the first touch of its pages are measured too), 1 into a buffer kept from
// the last write (the writer alone).
void BM_WritePair(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  const bool kept = state.range(1) != 0;
  const Value v = *qor_json::parse(text);
  rapidjson::Document d;
  d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
  std::string ours;
  rapidjson::StringBuffer peer;
  write_pair(
      state,
      [&] {
        if (kept) {
          ours.clear();
        } else {
          std::string().swap(ours);
        }
        qor_json::write_compact(ours, v);
        benchmark::DoNotOptimize(ours.data());
      },
      [&] {
        rapidjson::StringBuffer fresh;
        rapidjson::StringBuffer& buf = kept ? peer : fresh;
        buf.Clear();
        rapidjson::Writer<rapidjson::StringBuffer> w(buf);
        d.Accept(w);
        benchmark::DoNotOptimize(buf.GetString());
      });
  state.SetLabel(std::string(kNames[state.range(0)]) + (kept ? ", kept buffer, " : ", new buffer, ") +
                 std::to_string(ours.size()) + " bytes");
}
BENCHMARK(BM_WritePair)->ArgsProduct({{0, 1, 2, 3}, {0, 1}})->Unit(benchmark::kMillisecond);

// The parse verdict the same way: both readers parse (and free) the same
// text in every iteration, alternately first, each timed on this thread's
// CPU clock and with its own page faults counted.
void BM_ParsePair(benchmark::State& state) {
  const std::string& text = corpus(state.range(0));
  long faults_ours = 0;
  long faults_peer = 0;
  write_pair(
      state,
      [&] {
        const long f = minor_faults();
        {
          auto v = qor_json::parse(text);
          if (!v) state.SkipWithError("parse failed");
          benchmark::DoNotOptimize(v);
        }
        faults_ours += minor_faults() - f;
      },
      [&] {
        const long f = minor_faults();
        {
          rapidjson::Document d;
          d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
          if (d.HasParseError()) state.SkipWithError("parse failed");
          benchmark::DoNotOptimize(d);
        }
        faults_peer += minor_faults() - f;
      });
  const auto n = static_cast<double>(state.iterations());
  state.counters["qor_faults"] = static_cast<double>(faults_ours) / n;
  state.counters["rapidjson_faults"] = static_cast<double>(faults_peer) / n;
  state.SetLabel(std::string(kNames[state.range(0)]) + ", " + std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_ParsePair)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void lines_label(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * total_bytes(lines()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines().size()));
}

void BM_Lines_Parse_qor(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) {
      auto v = qor_json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  lines_label(state);
}

// The request lines as the wire's read thread takes them: the outermost
// object's members handed over one by one (parse_members), the five that a
// request holds kept and the rest dropped, with no object built for the line.
struct RequestSink final : qor_json::MemberSink {
  Value kept[5];
  void member(std::string_view key, Value&& value) override {
    const int at = key == "id"        ? 0
                   : key == "method"  ? 1
                   : key == "params"  ? 2
                   : key == "jsonrpc" ? 3
                   : key == "corr"    ? 4
                                      : -1;
    if (at >= 0) kept[at] = std::move(value);
  }
};

void BM_Lines_ParseMembers_qor(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) {
      RequestSink sink;
      auto r = qor_json::parse_members(l, sink);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(sink.kept);
    }
  }
  lines_label(state);
}

void BM_Lines_Parse_rapidjson(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) {
      rapidjson::Document d;
      d.Parse<rapidjson::kParseFullPrecisionFlag>(l.data(), l.size());
      benchmark::DoNotOptimize(d);
    }
  }
  lines_label(state);
}

void BM_Lines_Parse_simdjson(benchmark::State& state) {
  std::vector<simdjson::padded_string> padded;
  for (const auto& l : lines()) padded.emplace_back(l);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    for (const auto& l : padded) {
      auto doc = parser.parse(l);
      benchmark::DoNotOptimize(doc);
    }
  }
  lines_label(state);
}

void BM_Lines_Parse_nlohmann(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& l : lines()) {
      auto v = nlohmann::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  lines_label(state);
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
  lines_label(state);
}

void BM_Lines_Write_rapidjson(benchmark::State& state) {
  std::vector<rapidjson::Document> ds(lines().size());
  for (std::size_t i = 0; i < ds.size(); ++i) ds[i].Parse<rapidjson::kParseFullPrecisionFlag>(lines()[i].c_str());
  for (auto _ : state) {
    for (const auto& d : ds) {
      rapidjson::StringBuffer buf;
      rapidjson::Writer<rapidjson::StringBuffer> w(buf);
      d.Accept(w);
      benchmark::DoNotOptimize(buf.GetString());
    }
  }
  lines_label(state);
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
  lines_label(state);
}

void BM_Lines_WritePair(benchmark::State& state) {
  std::vector<Value> vs;
  for (const auto& l : lines()) vs.push_back(*qor_json::parse(l));
  std::vector<rapidjson::Document> ds(lines().size());
  for (std::size_t i = 0; i < ds.size(); ++i) ds[i].Parse<rapidjson::kParseFullPrecisionFlag>(lines()[i].c_str());
  write_pair(
      state,
      [&] {
        for (const auto& v : vs) {
          std::string out = qor_json::compact(v);
          benchmark::DoNotOptimize(out);
        }
      },
      [&] {
        for (const auto& d : ds) {
          rapidjson::StringBuffer buf;
          rapidjson::Writer<rapidjson::StringBuffer> w(buf);
          d.Accept(w);
          benchmark::DoNotOptimize(buf.GetString());
        }
      });
}
BENCHMARK(BM_Lines_WritePair)->Unit(benchmark::kMillisecond);

// Argument: 0 for the lines as this writer gives them, 1 in a front-end's
// member order.
void BM_Lines_ParsePair(benchmark::State& state) {
  const std::vector<std::string>& text = state.range(0) == 0 ? lines() : client_lines();
  write_pair(
      state,
      [&] {
        for (const auto& l : text) {
          auto v = qor_json::parse(l);
          benchmark::DoNotOptimize(v);
        }
      },
      [&] {
        for (const auto& l : text) {
          rapidjson::Document d;
          d.Parse<rapidjson::kParseFullPrecisionFlag>(l.data(), l.size());
          benchmark::DoNotOptimize(d);
        }
      });
  state.SetLabel(state.range(0) == 0 ? "keys in order" : "keys in a front-end's order");
}
BENCHMARK(BM_Lines_ParsePair)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// The member reader beside RapidJSON's full parse, paired as above
// (arguments as for BM_Lines_ParsePair): "qor_ms" is what the wire's read
// thread now pays for a line's JSON, BM_Lines_ParsePair's what it paid.
void BM_Lines_MembersPair(benchmark::State& state) {
  const std::vector<std::string>& text = state.range(0) == 0 ? lines() : client_lines();
  write_pair(
      state,
      [&] {
        for (const auto& l : text) {
          RequestSink sink;
          auto r = qor_json::parse_members(l, sink);
          benchmark::DoNotOptimize(r);
          benchmark::DoNotOptimize(sink.kept);
        }
      },
      [&] {
        for (const auto& l : text) {
          rapidjson::Document d;
          d.Parse<rapidjson::kParseFullPrecisionFlag>(l.data(), l.size());
          benchmark::DoNotOptimize(d);
        }
      });
  state.SetLabel(state.range(0) == 0 ? "keys in order" : "keys in a front-end's order");
}
BENCHMARK(BM_Lines_MembersPair)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

// Member lookups in the request lines as a reader of them makes: every
// member of the request and of its params, and one absent key.
constexpr const char* kRequestKeys[] = {"jsonrpc", "id", "method", "params", "corr", "missing"};
constexpr const char* kParamKeys[] = {"trackId", "volumeDb", "baseSeq"};

void BM_Lines_Find_qor(benchmark::State& state) {
  std::vector<Value> vs;
  for (const auto& l : lines()) vs.push_back(*qor_json::parse(l));
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& v : vs) {
      for (const char* k : kRequestKeys) found += v.find(k) != nullptr;
      const Value* p = v.find("params");
      for (const char* k : kParamKeys) found += p->find(k) != nullptr;
    }
    benchmark::DoNotOptimize(found);
  }
  lines_label(state);
}

void BM_Lines_Find_rapidjson(benchmark::State& state) {
  std::vector<rapidjson::Document> ds(lines().size());
  for (std::size_t i = 0; i < ds.size(); ++i) ds[i].Parse<rapidjson::kParseFullPrecisionFlag>(lines()[i].c_str());
  for (auto _ : state) {
    std::size_t found = 0;
    for (const auto& d : ds) {
      for (const char* k : kRequestKeys) found += d.FindMember(k) != d.MemberEnd();
      const auto& p = d.FindMember("params")->value;
      for (const char* k : kParamKeys) found += p.FindMember(k) != p.MemberEnd();
    }
    benchmark::DoNotOptimize(found);
  }
  lines_label(state);
}

}  // namespace

BENCHMARK(BM_Parse_qor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_rapidjson)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_simdjson)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_nlohmann)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Copy_qor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Free_qor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_qor)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_rapidjson)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_nlohmann)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Parse_qor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_ParseMembers_qor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Parse_rapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Parse_simdjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Parse_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Write_qor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Write_rapidjson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Write_nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Find_qor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines_Find_rapidjson)->Unit(benchmark::kMillisecond);

// glibc raises its mapping and trim thresholds to the size of the largest
// mapped block freed so far (of up to 32 MiB; twice that is then kept on
// top of the heap), and the engine frees such blocks with its first large
// file or save. Until
// then every freed tree of a few megabytes is handed back to the kernel and
// faulted in again by the next parse: which of the benchmarks ran first
// decided whether the 5 MB parses measured the reader or the page faults.
// So the process starts where the engine is after its first large file.
void settle_heap_thresholds() {
  void* volatile block = std::malloc(std::size_t{30} << 20);
  std::free(block);
}

int main(int argc, char** argv) {
  settle_heap_thresholds();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
