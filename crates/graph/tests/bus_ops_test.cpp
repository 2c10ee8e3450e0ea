// The tempo ducker and the motion filter: their grids and shapes, and the
// interpreter's Ducker and Motion ops on a clock with a lag and a loop wrap,
// each run inside the allocation guard.

#include <gtest/gtest.h>

#include <cmath>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/compile.hpp"
#include "qor_graph/ducker.hpp"
#include "qor_graph/motion.hpp"
#include "qor_graph/rt.hpp"

namespace qor_graph::rt {
namespace {

namespace tag = schedule::tag;

ducker::DuckerDesc grid(std::uint8_t preset, std::vector<double> onsets, std::vector<double> vel = {}) {
  auto d = ducker::DuckerDesc::make(preset, std::move(onsets), std::move(vel));
  EXPECT_TRUE(d);
  return d ? *d : ducker::DuckerDesc{};
}

TEST(DuckerDesc, RefusesOnsetsOutOfOrderAndAVelocityCountThatMatchesNone) {
  EXPECT_EQ(ducker::DuckerDesc::make(0, {1, 0.5}, {}).error(), "the onsets are ascending");
  EXPECT_EQ(ducker::DuckerDesc::make(0, {0, 1}, {1}).error(), "no velocity, or one per onset");
  EXPECT_TRUE(ducker::DuckerDesc::make(0, {0, 0, 1}, {1, 1, 0.5}));
}

TEST(Ducker, PresetTwoAtOneTwentyShapesAttackHoldAndRelease) {
  const auto d = grid(2, {0.0});
  const ducker::Controls c{1.0f, 0.0f, 0.0f};
  const double k = 6.0;
  const double mid_release = (std::exp(-k * 0.5) - std::exp(-k)) / (1.0 - std::exp(-k));
  struct Case {
    double beat;
    double reduction_db;
  };
  // Attack 0.004 s × 2 beats a second = 0.008 beats, hold 0.1, release 1.1.
  const Case cases[] = {
      {0.004, -6.0},                   // halfway up the attack
      {0.05, -12.0},                   // in the hold
      {0.108 + 0.55, -12.0 * mid_release},
      {1.3, 0.0},                      // past the release
      {-0.5, 0.0},                     // before the first onset, no loop
  };
  for (const Case& cs : cases)
    EXPECT_NEAR(ducker::target_gain(d, cs.beat, 120.0, c), std::pow(10.0, cs.reduction_db / 20.0), 1e-6) << cs.beat;
  // A soft onset ducks less: 1 − 0.4 × (1 − 0.5) of the depth.
  EXPECT_NEAR(ducker::target_gain(grid(2, {0.0}, {0.5}), 0.05, 120.0, c), std::pow(10.0, -12.0 * 0.8 / 20.0), 1e-6);
}

TEST(Ducker, InALoopTheTailOfThePreviousTurnDucksTheNextOnsetsStart) {
  const auto d = grid(2, {0.0, 2.0});
  const auto single = grid(2, {0.0});
  const ducker::Controls loop{1.0f, 3.0f, 4.0f};   // a 3-beat duck in a 4-beat loop
  const ducker::Controls alone{1.0f, 3.0f, 0.0f};
  // Beat 3.9: the onset at 2 is 1.9 beats back.
  EXPECT_FLOAT_EQ(ducker::target_gain(d, 3.9, 120.0, loop), ducker::target_gain(single, 1.9, 120.0, alone));
  // Beat 0.05 of the next turn: the onset at 0, or the one at 2 of the previous turn, whichever is deeper.
  const float now = ducker::target_gain(single, 0.05, 120.0, alone);
  const float tail = ducker::target_gain(single, 2.05, 120.0, alone);
  EXPECT_LT(tail, 1.0f);
  EXPECT_FLOAT_EQ(ducker::target_gain(d, 0.05, 120.0, loop), std::min(now, tail));
  EXPECT_FLOAT_EQ(ducker::target_gain(d, 4.05, 120.0, loop), std::min(now, tail)) << "beats wrap into the loop";
}

TEST(Ducker, AnAmountOfOneThousandthLeavesTheBusAndResetsTheEnvelope) {
  const auto d = grid(1, {0.0});
  auto st = ducker::DuckerState::make(48000, 0.25f);
  std::vector<float> l(64, 1.0f), r(64, 1.0f);
  st.process(d, 120, true, 0, 0, l, {0.001f, 0, 0}, 48000, r);
  EXPECT_EQ(st.envelope, 1.0f);
  for (float v : l) EXPECT_EQ(v, 1.0f);
  // An inactive node resets too, and a ducking one moves by the 1 ms smoother.
  st.envelope = 0.25f;
  st.process(d, 120, false, 0, 0, l, {1, 0, 0}, 48000, r);
  EXPECT_EQ(st.envelope, 1.0f);
  st.process(d, 120, true, 2400, 0, l, {1, 0, 0}, 48000, r);  // beat 0.1: in the hold
  const float target = ducker::target_gain(d, 0.1, 120, {1, 0, 0});
  EXPECT_NEAR(l[0], 1.0f + st.coefficient * (target - 1.0f), 1e-6);
  EXPECT_LT(l[63], l[0]);
}

TEST(Ducker, RenderPrerollSettlesTheEnvelopeThatAFreshCellStartsFrom) {
  // An onset just before the loop's end: time 0 is in its duck.
  const auto d = grid(2, {3.95});
  const Tempo t{120.0};
  const auto none = ducker::DuckerDesc::with_render_preroll(d, {}, t, 512, 0, 48000);
  EXPECT_EQ(none->level, 1.0f);
  EXPECT_EQ(none->preroll_offset, 0u);
  const auto rolled = ducker::DuckerDesc::with_render_preroll(d, {1.0, 0.0, 4.0}, t, 512, 0, 48000);
  EXPECT_LT(rolled->level, 0.5f);
  EXPECT_EQ(rolled->onsets, d.onsets);
  EXPECT_FALSE(*rolled == d);
  compile::Need need;
  need.sig = compile::Sig{};
  need.sig->kind = compile::SigKind::Ducker;
  need.ducker_level = rolled->level;
  compile::CompileOptions o;
  const auto cell = compile::fresh_cell(need, o);
  EXPECT_EQ(std::get<schedule::state::Ducker>(cell->kind).duck.envelope, rolled->level);
}

motion::MotionDesc lfo(std::uint8_t shape, std::uint8_t kind = 1, std::vector<double> periods = {}) {
  motion::MotionSpec s;
  s.shape = shape;
  s.lfo_period = 1.0;
  s.beats_per_bar = 4.0;
  s.periods = std::move(periods);
  return motion::MotionDesc::make(s, kind, 0, 0.0);
}

TEST(Motion, ShapesOverOnePeriod) {
  struct Case {
    std::uint8_t shape;
    double t, want;
  };
  const Case cases[] = {
      {0, 0.0, 1.0}, {0, 0.5, 0.0},   {1, 0.0, 1.0}, {1, 0.5, 0.0}, {1, 0.75, 0.5},
      {2, 0.25, 0.75}, {3, 0.0, 1.0}, {3, 0.49, 1.0}, {3, 0.5, 0.0}, {3, 1.2, 1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(motion::openness(c.t, lfo(c.shape)), c.want, 1e-12) << int(c.shape) << " " << c.t;
}

TEST(Motion, PerBarPeriodsKeepOnlyThoseAboveZero) {
  const auto d = lfo(3, 1, {2, 0, -1, 4});
  EXPECT_EQ(d.config.periods, (std::vector<double>{2, 4}));
  // Bar 0 has period 2, bar 1 period 4, bar 2 period 2 again: a square is
  // high for the first half of each.
  EXPECT_EQ(motion::openness(0.9, d), 1.0);
  EXPECT_EQ(motion::openness(1.1, d), 0.0);
  EXPECT_EQ(motion::openness(4.0 + 1.9, d), 1.0);
  EXPECT_EQ(motion::openness(4.0 + 2.1, d), 0.0);
  EXPECT_EQ(motion::openness(8.0 + 1.1, d), 0.0);
  EXPECT_TRUE(lfo(3, 1, {0, -1}).config.periods.empty());
  EXPECT_EQ(motion::openness(0.6, lfo(3, 1, {0, -1})), 0.0) << "on the LFO period of 1 beat";
}

TEST(Motion, RandomShapeHoldsOneValuePerStepAndRepeatsIt) {
  const auto d = lfo(4);
  const double a = motion::openness(2.1, d);
  EXPECT_EQ(motion::openness(2.9, d), a);
  EXPECT_EQ(motion::openness(2.1, lfo(4)), a);
  EXPECT_NE(motion::openness(3.1, d), a);
  EXPECT_GE(a, 0.0);
  EXPECT_LT(a, 1.0);
}

TEST(Motion, RestartPointsSortAndRestartTheMotionsTime) {
  motion::MotionSpec s;
  s.shape = 2;  // falling saw over 4 beats
  s.lfo_period = 4.0;
  s.restarts = {5.0, -0.0, 2.0, 0.0};
  const auto d = motion::MotionDesc::make(s, 1, 0, 2.0);
  EXPECT_EQ(d.resonance, 1.0);
  ASSERT_EQ(d.config.restarts.size(), 4u);
  EXPECT_TRUE(std::signbit(d.config.restarts[0]));
  EXPECT_EQ(d.config.restarts[3], 5.0);
  // Gain kind, mix 1: the gain starts at the openness of the first frame's
  // motion time; beat 2 restarts the saw at 1.
  auto st = motion::MotionState::make(48000);
  std::vector<float> l(1, 1.0f), r(1, 1.0f);
  st.run(d, 120, 2.0, 0, l, r, 1.0f, 48000);
  EXPECT_FLOAT_EQ(l[0], 1.0f);
  st = motion::MotionState::make(48000);
  l[0] = r[0] = 1.0f;
  st.run(d, 120, 3.0, 0, l, r, 1.0f, 48000);
  EXPECT_FLOAT_EQ(l[0], 0.75f);
}

TEST(Motion, FilterPassesDcOnItsLowAndRejectsItOnItsHighSideWithTheCutoffBelowNyquist) {
  for (const std::uint8_t filter : {0, 1}) {
    motion::MotionSpec s;
    s.base_hz = 20000.0;  // above 0.45 × 8 kHz: the cutoff is held at 3,600 Hz
    const auto d = motion::MotionDesc::make(s, 0, filter, 0.0);
    auto st = motion::MotionState::make(8000);
    std::vector<float> l(4000, 1.0f), r(4000, 1.0f);
    st.run(d, 120, 0, 0, l, r, 1.0f, 8000);
    EXPECT_NEAR(l.back(), filter == 0 ? 1.0f : 0.0f, 1e-4) << int(filter);
    EXPECT_TRUE(std::isfinite(r.back()));
  }
  // A mix of one thousandth leaves the audio alone.
  const auto d = lfo(0, 0);
  auto st = motion::MotionState::make(48000);
  std::vector<float> l(8, 0.5f), r(8, 0.5f);
  st.run(d, 120, 0, 0, l, r, 0.001f, 48000);
  EXPECT_EQ(l[7], 0.5f);
  EXPECT_FALSE(st.initialised);
}

/// One bus op on clock 0 over a constant input of 1.
struct BusWalk {
  static constexpr std::uint64_t kB = 256;
  schedule::Schedule sched;
  Payload payload;
  std::vector<std::unique_ptr<schedule::StateCell>> states;
  std::vector<float> out;
  std::array<RunClock, 3> clocks{};
  Counters counters;

  BusWalk(std::uint8_t t, schedule::CellState st) {
    sched.buffer_count = 2;
    sched.inputs = {0};
    sched.sample_rate = 48000;
    schedule::Node n;
    n.tag = t;
    n.in_end = 1;
    n.out = 1;
    n.state = 0;
    n.arg_a = 0;
    n.arg_b = 0;
    sched.ops.push_back(n);
    payload.values.assign(3, 0.0);
    payload.buffers = std::move(*schedule::Scratch::wired(4 * kB, 0.0f));
    payload.vca = std::move(*schedule::Scratch::wired(1, 0.0f));
    payload.work = std::move(*schedule::Scratch::wired(2 * kB, 0.0f));
    payload.plan = 1;
    auto c = std::make_unique<schedule::StateCell>();
    c->kind = std::move(st);
    c->fresh = 1;
    states.push_back(std::move(c));
  }
  const float* left() { return payload.buffers.data() + 2 * kB; }
  void run(std::uint64_t count) {
    std::fill(payload.buffers.data(), payload.buffers.data() + 2 * kB, 1.0f);
    out.assign(2 * kB, 0.0f);
    RunContext cx;
    cx.schedule = &sched;
    cx.values = payload.values;
    cx.states = states;
    cx.payload = &payload;
    cx.count = count;
    cx.out = out;
    cx.block_frames = kB;
    cx.sub_frames = count;
    cx.clocks = clocks;
    cx.counters = &counters;
    const auto a = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      interpret(cx);
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), a) << "the run allocated";
  }
};

TEST(DuckerOp, DucksFromTheLoopStartAfterAWrapSeenThroughItsLag) {
  for (const std::uint32_t lag : {0u, 50u}) {
    BusWalk w(tag::kDucker, schedule::state::Ducker{0, 0, ducker::DuckerState::make(48000, 1.0f)});
    w.sched.duckers.push_back(std::make_shared<const ducker::DuckerDesc>(grid(2, {0.0})));
    w.sched.ops[0].arg_c = lag;
    w.payload.values = {1.0, 0.0, 0.0};  // full amount, preset length, no loop-length control
    // Two beats at 120 bpm loop over 48,000 frames; the clock wraps 100 frames into the run.
    auto& k = w.clocks[0];
    k.loop = {48000, 0};
    k.loop_end = 48000;
    k.position = 47900 + lag;
    k.loops = 1;
    w.run(BusWalk::kB);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(w.left()[i], 1.0f) << lag << " " << i;
    EXPECT_LT(w.left()[101], 1.0f) << lag;
    EXPECT_LT(w.left()[255], w.left()[101]) << lag;
    // A stopped clock leaves the bus alone.
    k.running = false;
    w.run(BusWalk::kB);
    EXPECT_EQ(w.left()[10], 1.0f);
  }
}

TEST(MotionOp, GainFollowsTheClocksBeatsFromTheLaggedPosition) {
  BusWalk w(tag::kMotion, motion::MotionState::make(48000));
  w.sched.motions.push_back(std::make_shared<const motion::MotionDesc>(lfo(3, 1)));  // square gain, 1 beat
  w.payload.values = {1.0};
  auto& k = w.clocks[0];
  k.position = 24000 + 12000 - 100;  // 100 frames before the square drops, at 120 bpm
  w.sched.ops[0].arg_c = 0;
  w.run(BusWalk::kB);
  EXPECT_FLOAT_EQ(w.left()[0], 1.0f);
  EXPECT_FLOAT_EQ(w.left()[99], 1.0f);
  EXPECT_LT(w.left()[200], 0.9f);
  // 200 frames of lag: the drop is still 300 frames ahead.
  BusWalk v(tag::kMotion, motion::MotionState::make(48000));
  v.sched.motions = w.sched.motions;
  v.payload.values = {1.0};
  v.clocks[0].position = k.position;
  v.sched.ops[0].arg_c = 200;
  v.run(BusWalk::kB);
  EXPECT_FLOAT_EQ(v.left()[255], 1.0f);
}

}  // namespace
}  // namespace qor_graph::rt
