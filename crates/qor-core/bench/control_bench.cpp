// intent.submit round trips over JSON-RPC against a running qor-core: on an
// idle engine, while a second client keeps a commit running on the writer,
// and beside a writer that takes 20 ms per message (a slow disk). The edit
// is answered once it is journaled to the writer's queue, so neither the
// commit nor the disk should show in its round trip.
// `BM_StoredWrites`: writes of distinct keys over one connection with 16
// requests in flight (a client's bound): "entity.putData" of a new value
// under the project's keys in turn (128, an entity's most; none of the 16 in
// flight shares its key), "data.put" of a new value, and beside them
// "intent.submit" of as many edits, on a writer without injected delays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../tests/engine.hpp"
#include "../tests/wire_client.hpp"
#include "qor_json/json.hpp"

namespace {

using namespace engine_test;

std::string request(std::uint64_t id, std::string_view method, std::string_view params) {
  return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"method\":\"" + std::string(method) +
         "\",\"params\":" + std::string(params) + "}\n";
}

/// One blocking client: a request and the wait for the line with its id
/// (events in between are skipped).
class Line {
 public:
  explicit Line(std::uint16_t port) : fd_(wire_client::connect_tcp(port)), reader_(fd_.get()) {}
  /// The answer line of a request (empty when there is none).
  std::string result_of(std::string_view method, std::string_view params) {
    const std::uint64_t id = ++next_;
    if (!wire_client::send_all(fd_.get(), request(id, method, params))) return {};
    const std::string mark = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      auto l = reader_.line(std::chrono::seconds(30));
      if (!l) return {};
      if (l->find(mark) != std::string::npos) return *l;
    }
  }
  bool call(std::string_view method, std::string_view params) {
    const std::uint64_t id = ++next_;
    if (!wire_client::send_all(fd_.get(), request(id, method, params))) return false;
    const std::string mark = "\"id\":" + std::to_string(id) + ",";
    for (;;) {
      auto l = reader_.line(std::chrono::seconds(30));
      if (!l) return false;
      if (l->find(mark) != std::string::npos) return l->find("\"result\"") != std::string::npos;
    }
  }

 private:
  qor_ffi::Fd fd_;
  wire_client::Reader reader_;
  std::uint64_t next_ = 0;
};

struct Running {
  TempDir dir;
  std::optional<Engine> engine;
  std::uint16_t port = 0;
  explicit Running(std::vector<std::pair<std::string, std::string>> extra_env,
                   std::vector<std::string> extra_args = {}) {
    fs::create_directories(dir.path / "home/Library/Application Support/qor-core");
    Options o;
    o.env = std::move(extra_env);
    port = start_on_own_machine(engine, dir.path, {"--use-dummy-device"}, extra_args, o);
  }
  ~Running() {
    engine->signal(SIGTERM);
    engine->wait();
  }
};

// A song of some weight, so that each commit has truth files to write.
void fill(Line& c) {
  for (int s = 0; s < 8; ++s)
    c.call("intent.submit",
           R"({"command":"scene.insert","params":{"deckId":"loop-a","index":0,"clips":[],"scene":{"name":"S","lengthBars":4,"meter":{"num":4,"den":4},"levelDb":0,"muted":false,"buses":[],"tracks":[]}}})");
}

// The string result of an answer line, empty when it has none.
std::string result_text(const std::string& line) {
  const auto k = line.find("\"result\":\"");
  if (k == std::string::npos) return std::string();
  const auto from = k + 10;
  return line.substr(from, line.find('"', from) - from);
}

// Times one `call` as the iteration's time, kept in `us` (microseconds);
// false when the call failed, which keeps no time.
template <class F>
bool timed_call(benchmark::State& state, std::vector<double>& us, F&& call) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = call();
  const auto t1 = std::chrono::steady_clock::now();
  if (!ok) return false;
  const double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
  us.push_back(d);
  state.SetIterationTime(d / 1e6);
  return true;
}

// The median and the 99th percentile of the times kept, as counters.
void report_p50_p99(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

enum Mode : int { kIdle = 0, kCommitting = 1, kSlowDisk = 2 };

void BM_SubmitRoundTrip(benchmark::State& state) {
  const auto mode = static_cast<Mode>(state.range(0));
  std::vector<std::pair<std::string, std::string>> env;
  if (mode == kSlowDisk) env.emplace_back("QOR_LAB_WRITER_DELAY_MS", "20");
  Running core(env);
  Line c(core.port);
  const std::string pkg = (core.dir.path / "bench.qorproject").string();
  if (!c.call("project.new", "{\"path\":\"" + pkg + "\"}")) {
    state.SkipWithError("project.new failed");
    return;
  }
  fill(c);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> saves{0};
  std::thread saver;
  if (mode == kCommitting) {
    saver = std::thread([&] {
      Line s(core.port);
      while (!stop.load()) {
        if (s.call("project.save", "{}")) saves.fetch_add(1);
      }
    });
  }
  std::vector<double> us;
  us.reserve(100000);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const std::string p = "{\"command\":\"project.setTempo\",\"params\":{\"bpm\":" + std::to_string(60 + (++n % 150)) + "}}";
    if (!timed_call(state, us, [&] { return c.call("intent.submit", p); })) {
      state.SkipWithError("intent.submit refused");
      break;
    }
  }
  stop = true;
  if (saver.joinable()) saver.join();
  if (us.empty()) return;
  report_p50_p99(state, us);
  state.counters["commits"] = static_cast<double>(saves.load());
}
BENCHMARK(BM_SubmitRoundTrip)->Arg(kIdle)->Arg(kCommitting)->Arg(kSlowDisk)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

enum Write : int { kSubmit = 0, kPutData = 1, kDataPut = 2 };

void BM_StoredWrites(benchmark::State& state) {
  const auto what = static_cast<Write>(state.range(0));
  Running core({});
  Line c(core.port);
  const std::string pkg = (core.dir.path / "bench.qorproject").string();
  if (!c.call("project.new", "{\"path\":\"" + pkg + "\"}")) {
    state.SkipWithError("project.new failed");
    return;
  }
  fill(c);
  const auto snapshot = qor_json::parse(c.result_of("project.snapshot", "{}"));
  const qor_json::Value* result = snapshot ? snapshot->find("result") : nullptr;
  const qor_json::Value* proj = result ? result->find("project") : nullptr;
  const qor_json::Value* pid = proj ? proj->find("id") : nullptr;
  if (pid == nullptr || !pid->get_string()) {
    state.SkipWithError("no project id");
    return;
  }
  const std::string id(*pid->get_string());
  constexpr int kInFlight = 16, kWrites = 2000;
  qor_ffi::Fd fd(wire_client::connect_tcp(core.port));
  wire_client::Reader reader(fd.get());
  std::uint64_t n = 0;
  auto next = [&] {
    ++n;
    std::string params;
    switch (what) {
      case kSubmit:
        params = R"({"command":"project.setTempo","params":{"bpm":)" + std::to_string(60 + n % 150) + "}}";
        return request(n, "intent.submit", params);
      case kPutData:
        params = R"({"target":{"kind":"project","id":")" + id + R"("},"key":"com.bench/k)" + std::to_string(n % 128) +
                 R"(","value":{"n":)" + std::to_string(n) + "}}";
        return request(n, "entity.putData", params);
      case kDataPut: return request(n, "data.put", R"({"value":{"n":)" + std::to_string(n) + "}}");
    }
    return std::string();
  };
  for (auto _ : state) {
    int sent = 0, answered = 0;
    std::string batch;
    for (; sent < kInFlight; ++sent) batch += next();
    if (!wire_client::send_all(fd.get(), batch)) break;
    while (answered < kWrites) {
      auto l = answer_line(reader);
      if (!l || l->find(R"("result")") == std::string::npos) {
        state.SkipWithError(l ? l->c_str() : "no answer");
        return;
      }
      ++answered;
      if (sent < kWrites) {
        if (!wire_client::send_all(fd.get(), next())) break;
        ++sent;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kWrites);
}
BENCHMARK(BM_StoredWrites)
    ->Arg(kSubmit)
    ->Arg(kPutData)
    ->Arg(kDataPut)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// `BM_ParameterRoundTrip`: the parameter requests of an external slot over
// JSON-RPC beside "system.ping" (0) on the same engine: "plugin.getParameter"
// of its wet level (1), which goes through the parameter waiters, and
// "plugin.setParameter" of it (2), which stores the new level in the
// document. No plugin host runs, so both are answered without the child.
enum ParamCall : int { kPing = 0, kGetWet = 1, kSetWet = 2 };

// Times each call of `what` on the slot `at` (a params object without its
// closing brace), with its p50 and p99 as counters.
void time_parameter_calls(benchmark::State& state, Line& c, ParamCall what, const std::string& at) {
  std::vector<double> us;
  us.reserve(10000);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const bool ok = timed_call(state, us, [&] {
      switch (what) {
        case kPing: return c.call("system.ping", "{}");
        case kGetWet: return c.call("plugin.getParameter", at + "}");
        case kSetWet: return c.call("plugin.setParameter", at + (++n % 2 ? ",\"value\":0.25}" : ",\"value\":0.75}"));
      }
      return false;
    });
    if (!ok) {
      state.SkipWithError("the request failed");
      break;
    }
  }
  if (us.empty()) return;
  report_p50_p99(state, us);
}

void BM_ParameterRoundTrip(benchmark::State& state) {
  const auto what = static_cast<ParamCall>(state.range(0));
  Running core({});
  Line c(core.port);
  const std::string pkg = (core.dir.path / "params.qorproject").string();
  if (!c.call("project.new", "{\"path\":\"" + pkg + "\"}")) {
    state.SkipWithError("project.new failed");
    return;
  }
  const std::string created = c.result_of("scene.create", R"({"name":"A","deckId":"loop-a"})");
  const std::string scene = result_text(created);
  const std::string track = result_text(c.result_of("track.create", "{\"sceneId\":\"" + scene + "\",\"name\":\"T\"}"));
  if (track.empty() ||
      !c.call("intent.submit",
              "{\"command\":\"slot.insert\",\"params\":{\"owner\":\"" + track +
                  "\",\"index\":0,\"slot\":{\"type\":\"external\",\"enabled\":true,\"format\":\"vst3\","
                  "\"identifier\":\"0123ABCD\",\"stateRef\":null}}}")) {
    state.SkipWithError("no external slot");
    return;
  }
  const std::string at = "{\"trackId\":\"" + track + "\",\"pluginIndex\":0,\"paramIndex\":1";
  time_parameter_calls(state, c, what, at);
}
BENCHMARK(BM_ParameterRoundTrip)
    ->Arg(kPing)
    ->Arg(kGetWet)
    ->Arg(kSetWet)
    ->UseManualTime()
    ->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

#ifdef QOR_HOST_CHILD_BIN
// `BM_HostedParameterRoundTrip`: the same requests for the gain plugin hosted
// in the live child, beside "system.ping" (0) on the same engine:
// "plugin.getParameter" of its gain (1: a "param.list" exchange with the
// child each time) and "plugin.setParameter" of it (2: a "param.set" with the
// listed ids kept, answered by the child's result).
void BM_HostedParameterRoundTrip(benchmark::State& state) {
  const auto what = static_cast<ParamCall>(state.range(0));
  TempDir roots;
  fs::create_directories(roots.path / "VST3");
  fs::create_directories(roots.path / "Components");
  fs::copy(fs::path(QOR_VST3_BUNDLES) / "QorGain.vst3", roots.path / "VST3" / "QorGain.vst3",
           fs::copy_options::recursive);
  Running core({{"QOR_LAB_SCAN_ROOT", roots.path.string()}}, {"--plugin-host", QOR_HOST_CHILD_BIN});
  Line c(core.port);
  const std::string pkg = (core.dir.path / "hosted.qorproject").string();
  if (!c.call("project.new", "{\"path\":\"" + pkg + "\"}") || !c.call("plugin.scan", "{}")) {
    state.SkipWithError("no project or no scan");
    return;
  }
  const std::string scene = result_text(c.result_of("scene.create", R"({"name":"A","deckId":"loop-a"})"));
  const std::string track = result_text(c.result_of("track.create", "{\"sceneId\":\"" + scene + "\",\"name\":\"T\"}"));
  const std::string slot = "{\"trackId\":\"" + track + "\",\"pluginIndex\":0";
  // The listing waits for the chain to be hosted.
  if (!c.call("plugin.load", "{\"trackId\":\"" + track + "\",\"pluginId\":\"Qor Gain\"}") ||
      c.result_of("plugin.listParameters", slot + "}").find("\"Gain\"") == std::string::npos) {
    state.SkipWithError("the gain plugin is not hosted");
    return;
  }
  const std::string at = slot + ",\"paramIndex\":2";
  time_parameter_calls(state, c, what, at);
}
BENCHMARK(BM_HostedParameterRoundTrip)
    ->Arg(kPing)
    ->Arg(kGetWet)
    ->Arg(kSetWet)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace

BENCHMARK_MAIN();
