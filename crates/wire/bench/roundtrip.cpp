// Round trip of a small request through the request server, over TCP and the
// unix socket, with one client and with 32 pipelining clients, beside a
// minimal epoll line-echo server on the same kind of socket (the floor), and
// beside a relay of the server's own thread shape (floors.hpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../tests/client.hpp"
#include "floors.hpp"
#include "qor_json/read.hpp"
#include "qor_wire/framer.hpp"
#include "qor_wire/protocol.hpp"
#include "qor_wire/server.hpp"

namespace {

using namespace qor_wire;
using wire_bench::EchoServer;
using wire_bench::kRequest;
using wire_bench::RelayServer;

constexpr int kPipeline = 8;

class Pong final : public service::Service {
 public:
  std::optional<service::Instant> deadline() override { return std::nullopt; }
  void wake(service::Cx&, std::any) override {}
  void call(service::Cx& cx, service::Request r) override { cx.answer(std::move(r.reply), qor_json::Value(true)); }
  void on_deadline(service::Cx&) override {}
  void tick(service::Cx&) override {}
  void stop() override {}
};

struct World {
  std::filesystem::path dir;
  std::unique_ptr<server::Server> wire, wire_unix;  // one each: every one serves at most 32 clients
  std::unique_ptr<EchoServer> echo_tcp, echo_unix;
  std::unique_ptr<RelayServer> relay_tcp, relay_unix;
  World() {
    char t[] = "/tmp/qor-wire-bench-XXXXXX";
    dir = ::mkdtemp(t);
    server::StartSettings s;
    s.uds = unix_socket::UdsConfig{dir / "qor-core", ::geteuid()};
    auto started = server::Server::start_service_with(
        s, [](service::Waker, qor_telemetry::writer::AudioWriter, qor_telemetry::writer::InputWriter) {
          return std::make_unique<Pong>();
        });
    if (!started) {
      std::fprintf(stderr, "the server did not start: %s\n", started.error().message().c_str());
      std::filesystem::remove_all(dir);
      std::abort();
    }
    wire = std::move(*started);
    s.uds = unix_socket::UdsConfig{dir / "unix", ::geteuid()};
    auto second = server::Server::start_service_with(
        s, [](service::Waker, qor_telemetry::writer::AudioWriter, qor_telemetry::writer::InputWriter) {
          return std::make_unique<Pong>();
        });
    if (!second) {
      std::fprintf(stderr, "the second server did not start: %s\n", second.error().message().c_str());
      wire.reset();
      std::filesystem::remove_all(dir);
      std::abort();
    }
    wire_unix = std::move(*second);
    echo_tcp = std::make_unique<EchoServer>(false, "");
    echo_unix = std::make_unique<EchoServer>(true, dir / "echo.sock");
    relay_tcp = std::make_unique<RelayServer>(false, "");
    relay_unix = std::make_unique<RelayServer>(true, dir / "relay.sock");
  }
  // Every server stops and joins its threads before the run's folder (its
  // sockets) goes with the run.
  ~World() {
    relay_unix.reset();
    relay_tcp.reset();
    echo_unix.reset();
    echo_tcp.reset();
    wire_unix.reset();
    wire.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

enum Target { WireTcp, WireUnix, EchoTcp, EchoUnix, RelayTcp, RelayUnix };

// Connections persist for the process, one per benchmark thread and target,
// so the server's client count stays within its cap.
struct Conn {
  qor_ffi::Fd fd;
  std::unique_ptr<wire_test::Reader> reader;
};
Conn& conn(Target t, int index) {
  static std::mutex mu;
  static std::array<std::array<Conn, 32>, 6> pool;
  std::lock_guard l(mu);
  auto& c = pool[t][static_cast<std::size_t>(index)];
  if (!c.fd) {
    auto& w = world();
    switch (t) {
      case WireTcp: c.fd = wire_test::connect_tcp(w.wire->local_addr().port); break;
      case WireUnix: c.fd = wire_test::connect_unix(*w.wire_unix->unix_path()); break;
      case EchoTcp: c.fd = wire_test::connect_tcp(w.echo_tcp->listener().port); break;
      case EchoUnix: c.fd = w.echo_unix->listener().connect(); break;
      case RelayTcp: c.fd = wire_test::connect_tcp(w.relay_tcp->listener().port); break;
      case RelayUnix: c.fd = w.relay_unix->listener().connect(); break;
    }
    c.reader = std::make_unique<wire_test::Reader>(c.fd.get());
  }
  return c;
}

// The CPU time the serving threads of a target have run so far, in
// nanoseconds, from the scheduler's own account: in all, and for the
// threads whose names start with each of `parts`.
struct Serving {
  double all = 0;
  std::array<double, 3> part{};
};
Serving serving_ns(std::string_view prefix, const std::array<std::string_view, 3>& parts) {
  Serving out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with(prefix)) continue;
    std::ifstream sched(task.path() / "schedstat");
    double run = 0;
    if (!(sched >> run)) continue;
    out.all += run;
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (!parts[i].empty() && name.starts_with(parts[i])) out.part[i] += run;
  }
  return out;
}

// The name prefixes of a target's serving threads, and of its read, control
// and write threads.
std::pair<std::string_view, std::array<std::string_view, 3>> serving_names(Target t) {
  switch (t) {
    case WireTcp:
    case WireUnix: return {"qor-wire-", {"qor-wire-read", "qor-wire-contro", "qor-wire-write"}};
    case EchoTcp:
    case EchoUnix: return {"bench-echo", {"", "", ""}};
    case RelayTcp:
    case RelayUnix: return {"bench-relay-", {"bench-relay-rd", "bench-relay-ctl", "bench-relay-wr"}};
  }
  return {"", {"", "", ""}};
}

void roundtrip(benchmark::State& state, Target t) {
  auto& c = conn(t, state.thread_index());
  const int depth = state.threads() > 1 ? kPipeline : 1;
  std::string batch;
  for (int i = 0; i < depth; ++i) batch += kRequest;
  // Counted by the first thread from before the start to after the end of
  // the timed loop (both wait for every thread): the serving side's CPU per
  // request ("serve_us"; its read, control and write threads' shares), which
  // a busy machine bends less than the rate. Spinning counts as CPU.
  const auto [prefix, parts] = serving_names(t);
  const Serving before = state.thread_index() == 0 ? serving_ns(prefix, parts) : Serving{};
  for (auto _ : state) {
    wire_test::send_all(c.fd.get(), batch);
    for (int i = 0; i < depth; ++i)
      if (!c.reader->line()) state.SkipWithError("no answer");
  }
  state.SetItemsProcessed(state.iterations() * depth);
  if (state.thread_index() == 0) {
    const double us = 1000.0 * static_cast<double>(state.iterations()) * depth * state.threads();
    const Serving after = serving_ns(prefix, parts);
    state.counters["serve_us"] = (after.all - before.all) / us;
    if (!parts[0].empty()) {
      state.counters["read_us"] = (after.part[0] - before.part[0]) / us;
      state.counters["control_us"] = (after.part[1] - before.part[1]) / us;
      state.counters["write_us"] = (after.part[2] - before.part[2]) / us;
    }
  }
}

// The server and its relay in turns: every thread sends kTurn pipelined
// batches to one, all wait for each other, then to the other, the order
// swapped each turn. A busy machine's pace moves within a second, so two
// benchmarks run one after the other meet two different machines; turns of
// about a tenth of a second let both meet the same one. The first thread
// times each half between the waits: "server_kps" and "relay_kps" are the
// rates over all turns, "ratio" the median of the turns' own ratios
// (server over relay) and "ratio_mean" that of the overall rates.
constexpr int kTurn = 64;
std::barrier<>& turn_barrier() {
  static std::barrier<> b(32);
  return b;
}

void turns(benchmark::State& state, Target server, Target relay) {
  if (state.threads() != 32) {
    state.SkipWithError("turns need 32 threads");
    return;
  }
  auto& a = conn(server, state.thread_index());
  auto& b = conn(relay, state.thread_index());
  std::string batch;
  for (int i = 0; i < kPipeline; ++i) batch += kRequest;
  auto half = [&](Conn& c) {
    for (int n = 0; n < kTurn; ++n) {
      wire_test::send_all(c.fd.get(), batch);
      for (int i = 0; i < kPipeline; ++i)
        if (!c.reader->line()) state.SkipWithError("no answer");
    }
  };
  using Clock = std::chrono::steady_clock;
  auto& wait = turn_barrier();
  double server_s = 0, relay_s = 0;
  std::vector<double> ratios;
  bool relay_first = false;
  for (auto _ : state) {
    wait.arrive_and_wait();
    const auto t0 = Clock::now();
    half(relay_first ? b : a);
    wait.arrive_and_wait();
    const auto t1 = Clock::now();
    half(relay_first ? a : b);
    wait.arrive_and_wait();
    const auto t2 = Clock::now();
    const double first = std::chrono::duration<double>(t1 - t0).count();
    const double second = std::chrono::duration<double>(t2 - t1).count();
    const double s = relay_first ? second : first, r = relay_first ? first : second;
    server_s += s;
    relay_s += r;
    ratios.push_back(r / s);
    relay_first = !relay_first;
  }
  state.SetItemsProcessed(state.iterations() * 2 * kTurn * kPipeline);
  if (state.thread_index() == 0 && !ratios.empty()) {
    const double per_half = 32.0 * kTurn * kPipeline * static_cast<double>(ratios.size()) / 1000.0;
    std::sort(ratios.begin(), ratios.end());
    state.counters["server_kps"] = per_half / server_s;
    state.counters["relay_kps"] = per_half / relay_s;
    state.counters["ratio"] = ratios[ratios.size() / 2];
    state.counters["ratio_mean"] = relay_s / server_s;
  }
}

// What a read thread does with one request line besides framing it, on
// this thread alone: the relay counts its values for the weight; the server
// counts them and parses the line into a request (the whole JSON tree of the
// line, the peer, is what the parse cost before the request's members were
// taken straight from the reader).
void read_line(benchmark::State& state, int what) {
  const std::string_view line = kRequest.substr(0, kRequest.size() - 1);
  for (auto _ : state) {
    const auto values = framer::value_count(line);
    benchmark::DoNotOptimize(values);
    if (what == 1) {
      auto parsed = protocol::parse_line(line, values);
      benchmark::DoNotOptimize(parsed);
    } else if (what == 2) {
      auto tree = qor_json::parse(line);
      benchmark::DoNotOptimize(tree);
    }
  }
}

}  // namespace

BENCHMARK_CAPTURE(read_line, relay_count, 0);
BENCHMARK_CAPTURE(read_line, server_request, 1);
BENCHMARK_CAPTURE(read_line, json_tree, 2);

BENCHMARK_CAPTURE(turns, tcp, WireTcp, RelayTcp)->Threads(32)->Iterations(30)->UseRealTime();
BENCHMARK_CAPTURE(turns, unix, WireUnix, RelayUnix)->Threads(32)->Iterations(30)->UseRealTime();

BENCHMARK_CAPTURE(roundtrip, wire_tcp, WireTcp)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK_CAPTURE(roundtrip, echo_tcp, EchoTcp)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK_CAPTURE(roundtrip, wire_unix, WireUnix)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK_CAPTURE(roundtrip, echo_unix, EchoUnix)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK_CAPTURE(roundtrip, relay_tcp, RelayTcp)->Threads(1)->Threads(32)->UseRealTime();
BENCHMARK_CAPTURE(roundtrip, relay_unix, RelayUnix)->Threads(1)->Threads(32)->UseRealTime();

BENCHMARK_MAIN();
