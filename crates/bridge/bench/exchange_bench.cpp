// The block exchange of one chain through its shared region, between this
// process (the engine's side) and a forked child (the chain thread's side),
// beside the floor: a bare futex ping-pong between the same two processes.
// Both sides sleep in the futex between blocks, as the live exchange does.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor_bridge/region.hpp"
#include "qor_bridge/render.hpp"
#include "qor_bridge/rt/exchange.hpp"
#include "qor_bridge/supervisor.hpp"
#include "qor_ffi/mapping.hpp"
#include "qor_ffi/sync_cell.hpp"

namespace {

using namespace qor_bridge;
namespace sync = qor_ffi::bridge::sync;

constexpr timespec kPoll{0, 100'000'000};

// Control words shared with the forked child: ping, pong, stop.
struct Control {
  qor_ffi::bridge::Mapping map;
  std::atomic<std::uint64_t>& ping() const { return map.u64(0); }
  std::atomic<std::uint64_t>& pong() const { return map.u64(128); }
  std::atomic<std::uint64_t>& stop() const { return map.u64(256); }
};

// Waits until `cell` differs from `seen` or stop is set; the new value or none.
std::optional<std::uint64_t> await_change(std::atomic<std::uint64_t>& cell, std::uint64_t seen, const Control& ctl) {
  for (;;) {
    const auto v = cell.load(std::memory_order_acquire);
    if (v != seen) return v;
    if (ctl.stop().load(std::memory_order_acquire) != 0) return std::nullopt;
    sync::wait_timeout(cell, seen, kPoll);
  }
}

pid_t fork_or_die() {
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  return pid;
}

void end_child(const Control& ctl, std::atomic<std::uint64_t>& wake_cell, pid_t pid) {
  ctl.stop().store(1, std::memory_order_seq_cst);
  (void)sync::wake_all(wake_cell);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The floor's other side: a forked child that answers each ping with the
// same pong until stop; its pid.
pid_t fork_ponger(const Control& ctl) {
  const pid_t pid = fork_or_die();
  if (pid == 0) {
    std::uint64_t seen = 0;
    while (auto v = await_change(ctl.ping(), seen, ctl)) {
      seen = *v;
      ctl.pong().store(seen, std::memory_order_seq_cst);
      (void)sync::wake_one(ctl.pong());
    }
    ::_exit(0);
  }
  return pid;
}

// One round of the floor: ping `n`, then wait for its pong.
void ping_and_wait(const Control& ctl, std::uint64_t n) {
  ctl.ping().store(n, std::memory_order_seq_cst);
  (void)sync::wake_one(ctl.ping());
  std::uint64_t seen = n - 1;
  while (seen != n) seen = await_change(ctl.pong(), seen, ctl).value_or(n);
}

void BM_FutexPingPong(benchmark::State& state) {
  auto m = qor_ffi::bridge::Mapping::create(16384);
  if (!m) return state.SkipWithError("no mapping");
  Control ctl{std::move(*m)};
  const pid_t pid = fork_ponger(ctl);
  std::uint64_t n = 0;
  for (auto _ : state) {
    ping_and_wait(ctl, ++n);
  }
  end_child(ctl, ctl.ping(), pid);
}
BENCHMARK(BM_FutexPingPong)->UseRealTime();

void BM_BlockExchange(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const layout::Geometry g{frames, 2, 2, 16, 4, layout::kNoTap};
  auto r = region::Region::create(g, 1, layout::kRegionFlagsLive, 48000.0);
  auto p = region::ChildPage::create();
  auto m = qor_ffi::bridge::Mapping::create(16384);
  if (!r || !p || !m) return state.SkipWithError("no mapping");
  Control ctl{std::move(*m)};
  constexpr std::uint32_t kGroup = 0;
  const pid_t pid = fork_or_die();
  if (pid == 0) {
    // The chain thread's side: wait on the group's doorbell, process what
    // was posted, complete it and wake the engine.
    auto& bell = p->doorbell(kGroup);
    std::uint64_t done = 0;
    for (;;) {
      const auto rung = bell.load(std::memory_order_acquire);
      if (r->posted().load(std::memory_order_acquire) == done) {
        if (ctl.stop().load(std::memory_order_acquire) != 0) break;
        sync::wait_timeout(bell, rung, kPoll);
        continue;
      }
      const std::uint64_t n = done + 1;
      const auto half = r->half(n);
      const auto head = half.read_head();
      std::uint32_t word = layout::kResultNotProcessed;
      if (head.sequence == n && head.fits(g)) {
        word = layout::kResultProcessed;
        for (std::uint32_t c = 0; c < g.chOut; ++c) {
          const auto in = half.input(c);
          const auto out = half.output(c);
          for (std::uint32_t i = 0; i < head.frames; ++i) out[i] = in[i] * 0.5f;
        }
      }
      half.write_result({n, word, 0});
      r->completed().store(n, std::memory_order_seq_cst);
      (void)sync::wake_one(r->completed());
      done = n;
    }
    ::_exit(0);
  }
  std::uint64_t n = 0;
  float sink = 0;
  for (auto _ : state) {
    ++n;
    const auto half = r->half(n);
    for (std::uint32_t c = 0; c < g.chIn; ++c) {
      const auto in = half.input(c);
      for (std::uint32_t i = 0; i < frames; ++i) in[i] = static_cast<float>(i + c);
    }
    region::BlockHead head;
    head.sequence = n;
    head.frames = frames;
    head.transport = layout::kTransportAlways;
    half.write_head(head);
    r->posted().store(n, std::memory_order_seq_cst);
    p->ring(kGroup, n);
    std::uint64_t seen = n - 1;
    while (seen < n) seen = await_change(r->completed(), seen, ctl).value_or(n);
    const auto res = half.read_result();
    if (res.sequence != n || res.word != layout::kResultProcessed) return state.SkipWithError("block lost");
    for (std::uint32_t c = 0; c < g.chOut; ++c) sink += half.output(c)[frames - 1];
  }
  benchmark::DoNotOptimize(sink);
  end_child(ctl, p->doorbell(kGroup), pid);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_BlockExchange)->Arg(128)->Arg(512)->UseRealTime();

// The engine's side alone: one `visit_chased` per device block (collect the
// result due, post the next block with 16 MIDI events and 4 changed
// parameters) and the doorbell, with the child's answer written in between
// outside the timing.
void BM_ChainStateVisit(benchmark::State& state) {
  const auto frames = static_cast<std::uint32_t>(state.range(0));
  const layout::Geometry g{frames, 2, 2, 16, 4, layout::kNoTap};
  auto r = region::Region::create(g, 1, layout::kRegionFlagsLive, 48000.0);
  auto p = region::ChildPage::create();
  if (!r || !p) return state.SkipWithError("no mapping");
  auto region = std::make_shared<region::Region>(std::move(*r));
  rt::ChainLink link;
  link.region = region;
  link.targets = std::make_shared<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{0, 1, 2, 3});
  auto st = rt::ChainState::create(1, 1, 4, frames, 64);
  rt::AudioCounters ctr;
  std::vector<float> left(frames, 0.25f), right(frames, 0.25f);
  std::vector<rt::MidiEvent> events(16);
  std::vector<double> params(4);
  std::uint64_t block = 0;
  for (auto _ : state) {
    rt::BlockContext cx;
    cx.block_id = block;
    cx.frames = cx.block_frames = frames;
    cx.timeline = cx.sample_pos = block * frames;
    cx.playing = true;
    for (std::size_t i = 0; i < events.size(); ++i)
      events[i] = {cx.timeline + i * (frames / 16), {std::uint8_t(i % 2 ? 0x80 : 0x90), 60, 100}};
    for (std::size_t i = 0; i < params.size(); ++i) params[i] = double((block + i) % 100) / 100.0;
    if (st->visit_chased(link, cx, left, right, events, params, ctr)) rt::ring_group(*p, 0, block + 1, ctr);
    ++block;
    state.PauseTiming();
    for (std::uint64_t n = region->completed().load() + 1; n <= region->posted().load(); ++n) {
      const auto half = region->half(n);
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) half.output(c)[i] = half.input(c)[i] * 0.5f;
      half.write_result({n, layout::kResultProcessed, 0});
      region->completed().store(n);
    }
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(left.data());
  if (ctr.get(rt::AudioCounters::Late) != 0) state.SkipWithError("a block was late");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ChainStateVisit)->Arg(128)->Arg(512);

// ---- the tail of a round trip: each one timed, p50, p99 and p999 ----

using Steady = std::chrono::steady_clock;

/// Round-trip times of one run, in nanoseconds, reported as percentiles.
struct Tail {
  std::vector<std::uint64_t> ns;
  explicit Tail(benchmark::State& state) { ns.reserve(static_cast<std::size_t>(state.max_iterations)); }
  void add(benchmark::State& state, Steady::time_point from) {
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - from);
    ns.push_back(static_cast<std::uint64_t>(d.count()));
    state.SetIterationTime(std::chrono::duration<double>(d).count());
  }
  void report(benchmark::State& state) {
    if (ns.empty()) return;
    std::sort(ns.begin(), ns.end());
    const auto at = [&](double q) {
      return static_cast<double>(
                 ns[std::min(ns.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ns.size())))]) /
             1e3;
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["p999_us"] = at(0.999);
  }
};

constexpr std::int64_t kTailRounds = 20000;

// The floor of a round trip: the bare futex ping-pong again, each round timed.
void BM_FutexPingPongTail(benchmark::State& state) {
  auto m = qor_ffi::bridge::Mapping::create(16384);
  if (!m) return state.SkipWithError("no mapping");
  Control ctl{std::move(*m)};
  const pid_t pid = fork_ponger(ctl);
  Tail tail(state);
  std::uint64_t n = 0;
  for (auto _ : state) {
    const auto t0 = Steady::now();
    ping_and_wait(ctl, ++n);
    tail.add(state, t0);
  }
  end_child(ctl, ctl.ping(), pid);
  tail.report(state);
}
BENCHMARK(BM_FutexPingPongTail)->Iterations(kTailRounds)->UseManualTime();

#if defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

namespace sv = qor_bridge::supervisor;

constexpr std::uint32_t kChainFrames = 128;

/// The real child hosting one chain of `slots` of our gain plug-in as a
/// render set (whose thread wakes on the posted word and wakes the engine
/// on the completed one, so a block's round trip can be waited for).
struct HostedGains {
  std::shared_ptr<sv::EventChannel> events = std::make_shared<sv::EventChannel>(4096);
  std::optional<sv::Bridge> bridge;
  std::shared_ptr<const rt::ChainLink> link;
  std::filesystem::path crash =
      std::filesystem::temp_directory_path() / ("qor-bench-gains-" + std::to_string(::getpid()));

  std::optional<std::string> start(std::size_t slots) {
    std::filesystem::create_directories(crash);
    auto c = sv::Config::create(QOR_HOST_CHILD_BIN, 48000);
    c.args = {"--no-tc"};
    c.crash_log_dir = crash;
    auto b = sv::Bridge::start(std::move(c), events);
    if (!b) return "bridge start";
    bridge.emplace(std::move(*b));
    sv::ChainSpec spec;
    spec.key = 1;
    for (std::size_t i = 0; i < slots; ++i)
      spec.slots.push_back(
          sv::SlotSpec{plugin::PluginRef{plugin::Vst3Ref{std::string(QOR_VST3_BUNDLES) + "/QorGain.vst3",
                                                         "514f524741494e000000000000000001", "Qor Gain"}},
                       true});
    spec.geometry = layout::Geometry{kChainFrames, 2, 2, 16, 4, layout::kNoTap};
    spec.role = codec::Role::Render;
    if (bridge->send(sv::cmd::LoadChain{std::move(spec)})) return "the load was refused";
    while (!link) {
      auto ev = events->recv_for(std::chrono::seconds(20));
      if (!ev) return "the chain never became ready";
      if (auto* r = std::get_if<sv::ev::ChainReady>(&*ev)) link = r->link;
    }
    return std::nullopt;
  }
  ~HostedGains() {
    link.reset();
    if (bridge) bridge->stop();
    std::error_code ec;
    std::filesystem::remove_all(crash, ec);
  }
};

// One 128-frame block through the child: posted, the chain thread woken,
// every gain slot run through the VST3 layers, completed, the engine woken
// and the output read, as the render worker does it.
void BM_ChildRoundTrip(benchmark::State& state) {
  const auto slots = static_cast<std::size_t>(state.range(0));
  HostedGains h;
  if (auto e = h.start(slots)) return state.SkipWithError(e->c_str());
  auto job = render::RenderJob::create(render::RenderConfig{std::chrono::seconds(5), std::chrono::milliseconds(250)},
                                       nullptr, 0);
  std::vector<float> l(kChainFrames), r(kChainFrames);
  rt::BlockContext cx;
  cx.frames = cx.block_frames = kChainFrames;
  cx.playing = true;
  Tail tail(state);
  std::uint64_t block = 0;
  for (auto _ : state) {
    std::fill(l.begin(), l.end(), 0.25f);
    std::fill(r.begin(), r.end(), 0.25f);
    cx.sample_pos = cx.timeline = block++ * kChainFrames;
    const auto t0 = Steady::now();
    if (!render::render_visit(*job, *h.link, cx, l, r, {}, {})) return state.SkipWithError("a block failed");
    tail.add(state, t0);
    benchmark::DoNotOptimize(l.data());
  }
  tail.report(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ChildRoundTrip)->Arg(1)->Arg(32)->Iterations(kTailRounds)->UseManualTime();

#endif

// The same gains in this process: each slot is the plug-in's own loop (a
// delay of 16 frames and a gain over a history ring), run in turn on one
// 128-frame block.
void BM_GainsInProcess(benchmark::State& state) {
  constexpr std::size_t kFrames = 128, kDelay = 16, kRing = 65 + kFrames;
  const auto slots = static_cast<std::size_t>(state.range(0));
  std::vector<std::vector<float>> rings(2 * slots, std::vector<float>(kRing, 0.0f));
  std::vector<std::size_t> at(slots, 0);
  std::vector<float> buf[2] = {std::vector<float>(kFrames), std::vector<float>(kFrames)};
  Tail tail(state);
  for (auto _ : state) {
    for (auto& b : buf) std::fill(b.begin(), b.end(), 0.25f);
    const auto t0 = Steady::now();
    for (std::size_t s = 0; s < slots; ++s) {
      std::size_t& w = at[s];
      for (std::size_t n = 0; n < kFrames; ++n) {
        for (std::size_t c = 0; c < 2; ++c) {
          auto& ring = rings[2 * s + c];
          ring[w] = buf[c][n];
          buf[c][n] = 1.0f * ring[(w + kRing - kDelay) % kRing];
        }
        w = (w + 1) % kRing;
      }
    }
    benchmark::DoNotOptimize(buf[0].data());
    benchmark::ClobberMemory();
    tail.add(state, t0);
  }
  tail.report(state);
}
BENCHMARK(BM_GainsInProcess)->Arg(1)->Arg(32)->Iterations(kTailRounds)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
