// The block exchange of one chain through its shared region, between this
// process (the engine's side) and a forked child (the chain thread's side),
// beside the floor: a bare futex ping-pong between the same two processes.
// Both sides sleep in the futex between blocks, as the live exchange does.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "qor_bridge/region.hpp"
#include "qor_bridge/rt/exchange.hpp"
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

void BM_FutexPingPong(benchmark::State& state) {
  auto m = qor_ffi::bridge::Mapping::create(16384);
  if (!m) return state.SkipWithError("no mapping");
  Control ctl{std::move(*m)};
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
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    ctl.ping().store(n, std::memory_order_seq_cst);
    (void)sync::wake_one(ctl.ping());
    std::uint64_t seen = n - 1;
    while (seen != n) seen = await_change(ctl.pong(), seen, ctl).value_or(n);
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

}  // namespace

BENCHMARK_MAIN();
