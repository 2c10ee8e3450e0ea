#pragma once
// A graph control with its realtime object, driven block by block on the
// test thread inside the allocation guard, and a probe in place of the
// interpreter that makes each run visible in the output.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "fixture.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/control.hpp"
#include "qor_graph/rt.hpp"

namespace qor_graph::test {

/// What the probe writes: channel 0 carries the plan number of the run,
/// channel 1 the value of `probe_slot` at each frame (timed commands switch it
/// at their frame), both scaled by `probe_gain`.
struct ProbeSettings {
  std::uint32_t slot = 0;
  float gain = 1.0f;
  bool fault = false;
  /// Runs seen: (offset, count), at most 16 per block kept.
  std::array<std::pair<std::uint64_t, std::uint64_t>, 16> runs{};
  std::size_t run_count = 0;
  /// Whether clock 0 read as jumped in each of those runs.
  std::array<bool, 16> jumped{};
};
inline ProbeSettings g_probe;

/// Thrown by the probe to stand for a fault in an op (no allocation on the way).
struct ProbeFault {};

inline void probe_runner(rt::RunContext& cx) {
  if (g_probe.fault) throw ProbeFault{};
  if (g_probe.run_count < g_probe.runs.size()) {
    g_probe.runs[g_probe.run_count] = {cx.offset, cx.count};
    g_probe.jumped[g_probe.run_count] = cx.clocks[0].jumped;
  }
  ++g_probe.run_count;
  double v = g_probe.slot < cx.values.size() ? cx.values[g_probe.slot] : 0.0;
  std::size_t next = 0;
  for (std::uint64_t f = cx.offset; f < cx.offset + cx.count; ++f) {
    while (next < cx.timed.size() && cx.timed[next].at <= f) {
      if (cx.timed[next].slot == g_probe.slot) v = cx.timed[next].value;
      ++next;
    }
    cx.out[f * cx.channels] = static_cast<float>(cx.payload->plan) * g_probe.gain;
    cx.out[f * cx.channels + 1] = static_cast<float>(v) * g_probe.gain;
  }
}

/// Silent → Fader → Output, the fader (node `fader`) at gain `db`.
inline desc::GraphDesc chain(double db = 0.0, std::uint64_t fader = 2) {
  desc::GraphDesc g;
  g.add(U(1), R(), kind::Silent{})
      .add(U(fader), R(), kind::Fader{}, {db, 0.0})
      .add(U(3), R(), kind::Output{})
      .connect(U(1), R(), U(fader), R())
      .connect(U(fader), R(), U(3), R());
  return g;
}

inline const desc::ParamKey kGain{N(2), 0};

/// The shape of strip_parts' middle part.
struct Strip {
  bool meter = false;      ///< a meter behind the fader
  BlockFrames delay = 0;   ///< a latency step in front of the fader (0: none)
  double db = 0.0;         ///< the fader's gain
};

/// Three parts: a source, a strip (ids 9 to 11) and the output bus (a sum
/// and the output, 30 and 31), so that an edit of the strip compiles
/// incrementally.
inline desc::GraphDesc strip_parts(Strip s = {}) {
  desc::GraphDesc g;
  // An edge belongs to the part of the node it leaves.
  g.add(U(1), R(), kind::Silent{}).connect(U(1), R(), U(s.delay != 0 ? 9 : 10), R());
  g.start_part();
  if (s.delay != 0) g.add(U(9), R(), kind::Latency{s.delay}).connect(U(9), R(), U(10), R());
  g.add(U(10), R(), kind::Fader{}, {s.db, 0.0});
  if (s.meter) {
    g.add(U(11), R(), kind::Meter{}).connect(U(10), R(), U(11), R()).connect(U(11), R(), U(30), R());
  } else {
    g.connect(U(10), R(), U(30), R());
  }
  g.start_part().add(U(30), R(), kind::Sum{}).add(U(31), R(), kind::Output{});
  g.connect(U(30), R(), U(31), R());
  return g;
}

/// A source feeding `faders` faders (ids from 10) into a sum and the output.
inline desc::GraphDesc wide_faders(std::uint64_t faders) {
  desc::GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(30), R(), kind::Sum{}).add(U(31), R(), kind::Output{});
  for (std::uint64_t i = 0; i < faders; ++i)
    g.add(U(10 + i), R(), kind::Fader{}, {0.0, 0.0}).connect(U(1), R(), U(10 + i), R()).connect(U(10 + i), R(), U(30), R());
  g.connect(U(30), R(), U(31), R());
  return g;
}

struct Harness {
  std::unique_ptr<control::Control> ctl;
  std::shared_ptr<control::RealtimeCell> cell;
  std::vector<float> out;

  explicit Harness(control::EngineOptions o = control::EngineOptions::make(512, 48000),
                   desc::GraphDesc g = chain()) {
    g_probe = ProbeSettings{};
    auto r = control::Control::create(o, std::move(g));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return;
    }
    ctl = std::move(r->first);
    cell = std::move(r->second);
    rt().set_runner(&probe_runner);
  }
  rt::Realtime& rt() { return cell->value(); }
  const rt::Counters& counters() { return *ctl->counters(); }

  /// Runs one device block of `frames` stereo frames on this thread inside
  /// the allocation guard, as the device callback does.
  std::span<const float> block(std::size_t frames) {
    out.assign(frames * 2, -1.0f);
    g_probe.run_count = 0;
    const auto allocs = qor_ffi::alloc_guard::thread_rt_allocations();
    const auto frees = qor_ffi::alloc_guard::thread_rt_frees();
    {
      auto hold = cell->try_realtime();
      EXPECT_TRUE(hold);
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      hold->process_guarded(out);
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocs) << "the block allocated";
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_frees(), frees) << "the block freed";
    return out;
  }
  float left(std::size_t f) const { return out[2 * f]; }
  float right(std::size_t f) const { return out[2 * f + 1]; }
  std::uint32_t gain_slot() {
    auto s = ctl->slot_of(kGain);
    EXPECT_TRUE(s);
    return s.value_or(0);
  }
};

}  // namespace qor_graph::test
