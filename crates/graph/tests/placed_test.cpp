// Arrangement playback: the placed-clip table (layers, gain, rendering and
// its linear fades), gain points and the lane gain, and the interpreter's
// Placed and LaneGain ops across jumps, stops and a still clock, each run
// inside the allocation guard.

#include <gtest/gtest.h>

#include <cmath>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/arrangement.hpp"
#include "qor_graph/desc.hpp"
#include "qor_graph/rt.hpp"
#include "rt/ops.hpp"
#include "rt/vmath.hpp"

namespace qor_graph::rt {
namespace {

namespace tag = schedule::tag;
using arrangement::LanePoints;
using arrangement::Placement;
using arrangement::PlacedTable;

/// A buffer whose frame i holds `v` on the left and −v on the right (or i + 1 with `ramp`).
desc::SampleRef buffer(std::uint64_t id, std::size_t frames, float v = 1.0f, bool ramp = false) {
  std::vector<float> l(frames), r(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    l[i] = ramp ? static_cast<float>(i + 1) : v;
    r[i] = -l[i];
  }
  return desc::SampleBuffer::make(id, {l, r}, 48000);
}

struct Rendered {
  std::vector<float> l, r;
};
Rendered render(const PlacedTable& t, std::uint64_t a, std::size_t n, double rate = 48000) {
  Rendered out{std::vector<float>(n, 9.0f), std::vector<float>(n, 9.0f)};
  std::vector<float> scratch(2 * n);
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    t.render(a, out.l, out.r, scratch, rate);
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before) << "the render allocated";
  return out;
}

TEST(PlacedTable, LaysThreeLayersDropsAFourthOverlapAndClampsItsGain) {
  const auto t = PlacedTable::build({{0, 100, 0, 0, 0, 0, 3},
                                     {10, 100, 0, 0, 0, 0, 2},
                                     {10, 100, 0, 0, 0, 0, 1},
                                     {50, 100, 0, 0, 0, 0, 0},   // the fourth at frame 50
                                     {200, 0, 0, 0, 0, 0, 0},    // no length
                                     {200, 10, 0, 0, 0, 1, 0},   // no such buffer
                                     {100, 10, 0, 0, 0, 0, 9}},  // layer 0 is free again at 100
                                    {buffer(7, 10)}, 0.0);
  EXPECT_EQ(t.dropped, 1u);
  ASSERT_EQ(t.layers[0].size(), 2u);
  EXPECT_EQ(t.layers[0][1].order, 9u);
  EXPECT_EQ(t.layers[1][0].order, 1u) << "ties go by the order value";
  EXPECT_EQ(t.layers[2][0].order, 2u);
  EXPECT_EQ(t.ids, (std::vector<std::uint64_t>{7}));
  EXPECT_EQ(t.gain, 1.0f);
  EXPECT_FLOAT_EQ(PlacedTable::build({}, {}, 30.0).gain, std::pow(10.0f, 24.0f / 20.0f));
  EXPECT_FLOAT_EQ(PlacedTable::build({}, {}, -200.0).gain, 1e-5f);
}

TEST(PlacedTable, PlaysFromItsOffsetEndsWithTheBufferUnlessItLoops) {
  for (const bool looping : {false, true}) {
    const auto t = PlacedTable::build({{4, 20, 6, 0, 0, 0, 0, looping}}, {buffer(1, 10, 0, true)}, 0.0);
    const auto out = render(t, 0, 16);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out.l[i], 0.0f) << i;
    EXPECT_EQ(out.l[4], 7.0f);  // source frame 6
    EXPECT_EQ(out.r[4], -7.0f);
    EXPECT_EQ(out.l[7], 10.0f);
    // Frame 8 reads source frame 10, past the buffer's end.
    EXPECT_EQ(out.l[8], looping ? 1.0f : 0.0f) << looping;
    EXPECT_EQ(out.l[15], looping ? 8.0f : 0.0f) << looping;
  }
  // Two layers sounding at once add; a gain other than 1 scales each.
  const auto two = PlacedTable::build({{0, 8, 0, 0, 0, 0, 0}, {2, 8, 0, 0, 0, 0, 1}}, {buffer(1, 20, 0.5f)},
                                      20.0 * std::log10(2.0));
  const auto out = render(two, 0, 4);
  EXPECT_FLOAT_EQ(out.l[0], 1.0f);
  EXPECT_FLOAT_EQ(out.l[3], 2.0f);
}

TEST(PlacedTable, ABlockInsideOnePlacementReadsItsSourceFrameByFrame) {
  // Blocks that lie wholly inside one unfaded placement, with nothing else
  // sounding: frame t plays source frame offset + (t − start), wrapped on a
  // looping placement, silence past the buffer's end on another.
  struct Case {
    std::uint64_t start, offset, a;
    std::size_t n;
    bool looping;
  };
  const Case cases[] = {
      {0, 6, 0, 8, false},   // the buffer ends in the block
      {0, 6, 0, 8, true},    // and wraps
      {0, 0, 2, 6, false},   // inside the buffer
      {3, 25, 5, 16, true},  // the offset past the buffer's end, the block longer than the buffer
      {0, 12, 0, 4, false},  // the offset past the buffer's end
  };
  constexpr std::size_t kFrames = 10;
  for (const Case& c : cases) {
    const auto t =
        PlacedTable::build({{c.start, 100, c.offset, 0, 0, 0, 0, c.looping}}, {buffer(1, kFrames, 0, true)}, 0.0);
    const auto out = render(t, c.a, c.n);
    for (std::size_t i = 0; i < c.n; ++i) {
      const std::uint64_t src = c.offset + (c.a + i - c.start);
      const float want =
          c.looping ? static_cast<float>(src % kFrames + 1) : (src < kFrames ? static_cast<float>(src + 1) : 0.0f);
      EXPECT_EQ(out.l[i], want) << c.start << "/" << c.offset << " at " << c.a << " frame " << i;
      EXPECT_EQ(out.r[i], -want) << c.start << "/" << c.offset << " at " << c.a << " frame " << i;
    }
  }
}

TEST(PlacedTable, ReadsTheBufferItHoldsNotTheOneItWasBuiltWith) {
  // The table keeps each buffer's channels from its build; a buffer put in
  // its place afterwards (or taken away) is what a render reads.
  auto t = PlacedTable::build({{0, 8, 0, 0, 0, 0, 0}}, {buffer(1, 8, 0.25f)}, 0.0);
  EXPECT_EQ(render(t, 0, 4).l[0], 0.25f);
  t.buffers[0] = buffer(2, 8, 0.5f);
  const auto out = render(t, 0, 4);
  EXPECT_EQ(out.l[0], 0.5f);
  EXPECT_EQ(out.r[3], -0.5f);
  t.buffers[0] = nullptr;
  EXPECT_EQ(render(t, 0, 4).l[0], 0.0f) << "no buffer: silence";
}

TEST(PlacedTable, FadesAreLinearAndZeroWhatLiesOutsideThePlacement) {
  // A 10 ms fade-in starting mid-block reaches 1 at 10 ms; a fade-out of
  // 100 frames ends the placement at frame 1,000.
  const auto t = PlacedTable::build({{100, 900, 0, 480, 100, 0, 0}}, {buffer(1, 2000)}, 0.0);
  const auto a = render(t, 0, 1024);
  EXPECT_EQ(a.l[99], 0.0f);
  EXPECT_EQ(a.l[100], 0.0f);
  EXPECT_NEAR(a.l[340], 0.5f, 1e-6);
  EXPECT_FLOAT_EQ(a.l[580], 1.0f);
  EXPECT_FLOAT_EQ(a.l[899], 1.0f);
  EXPECT_NEAR(a.l[950], 0.5f, 1e-6);
  EXPECT_EQ(a.l[1000], 0.0f);
  // The same clip rendered in two blocks: the ramp carries across.
  const auto b = render(t, 200, 100);
  EXPECT_NEAR(b.l[0], a.l[200], 1e-6);
  EXPECT_NEAR(b.l[99], a.l[299], 1e-6);
}

TEST(LanePoints, RefuseFramesThatDoNotIncreaseAndGainsOutOfRange) {
  EXPECT_FALSE(LanePoints::make({{0, 1.0}, {0, 1.0}}));
  EXPECT_FALSE(LanePoints::make({{0, 300.0}}));
  EXPECT_FALSE(LanePoints::make({{0, -0.5}}));
  EXPECT_FALSE(LanePoints::make({{0, std::nan("")}}));
  EXPECT_TRUE(LanePoints::make({{0, -0.0}, {5, 251.19}}));
  const auto a = LanePoints::make({{0, 1.0}, {5, 0.0}});
  const auto b = LanePoints::make({{0, 1.0}, {5, -0.0}});
  EXPECT_TRUE(a->same_as(*a));
  EXPECT_FALSE(a->same_as(*b)) << "bit for bit";
}

TEST(LanePoints, InterpolateBetweenPointsAndHoldTheEnds) {
  const auto lp = LanePoints::make({{100, 1.0}, {200, 0.0}, {300, 0.5}});
  ASSERT_TRUE(lp);
  std::size_t cursor = 0;
  struct Case {
    double frame, gain;
  };
  const Case cases[] = {{-5, 1.0}, {150, 0.5}, {199, 0.01}, {250, 0.25}, {120, 0.8}, {300, 0.5}, {1e9, 0.5}};
  for (const Case& c : cases) EXPECT_NEAR(lp->gain_at(c.frame, cursor), c.gain, 1e-12) << c.frame;
  EXPECT_EQ(cursor, 2u);
  std::vector<float> l(4, 1.0f), r(4, 2.0f);
  lp->apply(150, l, r, cursor);
  EXPECT_FLOAT_EQ(l[1], 0.49f);
  EXPECT_FLOAT_EQ(r[3], 2.0f * 0.47f);
}

TEST(LanePoints, ApplyGivesEveryFrameTheGainOfItsPointOnEitherPath) {
  // Random points (gains up to +48 dB, segments from 1 frame to 2^20) over
  // blocks of random length and place: each sample times exactly the float
  // of gain_at at its frame, with the four-lane path and the two-lane one.
  std::uint64_t seed = 0x5eed;
  const auto next = [&seed](std::uint64_t below) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % below;
  };
  for (const bool narrow : {false, true}) {
    vmath::use_narrow(narrow);
    // Gains that stand exactly halfway between two floats for many frames
    // (the step 2^-80 a frame is lost in the double): the float is the even
    // neighbour, below for the first lane and above for the second.
    for (const double half : {1.0 + 0x1p-24, 1.0 + 3 * 0x1p-24}) {
      const auto lp = LanePoints::make({{0, half}, {std::uint64_t{1} << 40, half + 0x1p-40}});
      ASSERT_TRUE(lp);
      std::size_t cursor = 0;
      std::vector<float> l(64, 1.0f), r(64, 1.0f);
      lp->apply(1, l, r, cursor);
      for (std::size_t i = 0; i < 64; ++i)
        ASSERT_EQ(l[i], static_cast<float>(half)) << narrow << " " << half << " " << i;
    }
    for (int lane = 0; lane < 40; ++lane) {
      std::vector<std::pair<std::uint64_t, double>> pts;
      std::uint64_t frame = next(1000);
      for (int k = 0; k < 6; ++k) {
        pts.emplace_back(frame, static_cast<double>(next(1u << 30)) / static_cast<double>(1u << 30) *
                                    (k % 2 == 0 ? 251.0 : 1.0));
        frame += 1 + next(k % 3 == 0 ? 4 : 1u << 20);
      }
      const auto lp = LanePoints::make(pts);
      ASSERT_TRUE(lp);
      std::size_t cursor = 0, want_cursor = 0;
      for (int block = 0; block < 20; ++block) {
        const std::size_t n = 1 + next(700);
        const auto p = static_cast<std::int64_t>(next(frame + 2000)) - 1000;
        std::vector<float> l(n), r(n);
        for (std::size_t i = 0; i < n; ++i) {
          l[i] = 1.0f + static_cast<float>(i % 7);
          r[i] = -0.5f;
        }
        lp->apply(p, l, r, cursor);
        for (std::size_t i = 0; i < n; ++i) {
          const auto g =
              static_cast<float>(lp->gain_at(static_cast<double>(p + static_cast<std::int64_t>(i)), want_cursor));
          ASSERT_EQ(l[i], (1.0f + static_cast<float>(i % 7)) * g) << narrow << " lane " << lane << " frame " << p + i;
          ASSERT_EQ(r[i], -0.5f * g) << narrow << " lane " << lane << " frame " << p + i;
        }
      }
    }
  }
  vmath::use_narrow(false);
}

TEST(LaneGain, AChangeRampsOverTwentyMilliseconds) {
  arrangement::LaneGainState st;
  std::vector<float> l(1024, 1.0f), r(1024, 1.0f);
  EXPECT_FALSE(st.begin(nullptr, 1.0, 48000)) << "nothing to do at a gain of 1";
  ASSERT_TRUE(st.begin(nullptr, 0.5, 48000));
  st.apply_gain(l, r);
  EXPECT_DOUBLE_EQ(l[0], static_cast<float>(1.0 - 0.5 / 960));
  EXPECT_EQ(l[959], 0.5f);
  EXPECT_EQ(l[1023], 0.5f);
  EXPECT_LT(l[958], l[957]);
  EXPECT_GT(l[958], 0.5f);
  // At 40 Hz the ramp would be one frame: the gain jumps.
  arrangement::LaneGainState jump;
  jump.begin(nullptr, 1.0, 40);
  jump.begin(nullptr, 0.25, 40);
  std::vector<float> a(2, 1.0f), b(2, 1.0f);
  jump.apply_gain(a, b);
  EXPECT_EQ(a[0], 0.25f);
}

/// One op on clock 0 writing buffer 1 (from buffer 0 when it takes input).
struct ArrWalk {
  static constexpr std::uint64_t kB = 64;
  schedule::Schedule sched;
  Payload payload;
  std::vector<std::unique_ptr<schedule::StateCell>> states;
  std::vector<float> out;
  std::array<RunClock, 3> clocks{};
  Counters counters;

  ArrWalk(std::uint8_t t, schedule::CellState st, std::uint32_t fade) {
    sched.buffer_count = 2;
    sched.inputs = {0};
    sched.sample_rate = 48000;
    sched.fade_frames = fade;
    schedule::Node n;
    n.tag = t;
    n.in_end = t == tag::kPlaced ? 0 : 1;
    n.state = 0;
    n.out = 1;
    sched.ops.push_back(n);
    payload.values.assign(2, 1.0);
    payload.buffers = std::move(*schedule::Scratch::wired(4 * kB, 0.0f));
    payload.vca = std::move(*schedule::Scratch::wired(1, 0.0f));
    payload.work = std::move(*schedule::Scratch::wired(2 * kB, 0.0f));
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
    if (clocks[0].running) clocks[0].position += count;
  }
};

TEST(PlacedOp, AJumpFadesTheOldTimelineOutThenTheNewOneIn) {
  ArrWalk w(tag::kPlaced, schedule::state::Placed{}, 8);
  // The ramp buffer: timeline frame t plays t + 1.
  w.sched.placed.push_back(
      std::make_shared<const PlacedTable>(PlacedTable::build({{0, 10000, 0, 0, 0, 0, 0}}, {buffer(1, 10000, 0, true)}, 0)));
  w.run(16);  // the first run of a running clock plays at full level
  EXPECT_EQ(w.left()[0], 1.0f);
  EXPECT_EQ(w.left()[15], 16.0f);
  // A jump to 5,000: 8 frames of the old timeline from 16 fade out, then 5,000 on fades in.
  w.clocks[0].position = 5000;
  w.clocks[0].seek_sequence = 1;
  w.run(32);
  EXPECT_FLOAT_EQ(w.left()[0], 17.0f * ops::rise(7, 8));
  EXPECT_FLOAT_EQ(w.left()[7], 24.0f * ops::rise(0, 8));
  EXPECT_FLOAT_EQ(w.left()[8], 5009.0f * ops::rise(1, 8));
  EXPECT_FLOAT_EQ(w.left()[15], 5016.0f);
  EXPECT_FLOAT_EQ(w.left()[31], 5032.0f);
  // Stopping fades out from where the clock stands; then silence.
  w.clocks[0].running = false;
  w.run(16);
  EXPECT_FLOAT_EQ(w.left()[0], 5033.0f * ops::rise(7, 8));
  EXPECT_EQ(w.left()[8], 0.0f);
  // Starting again fades in.
  w.clocks[0].running = true;
  w.run(16);
  EXPECT_FLOAT_EQ(w.left()[0], 5033.0f * ops::rise(1, 8));
  EXPECT_FLOAT_EQ(w.left()[9], 5042.0f);
}

TEST(LaneGainOp, PointsFollowTheLaggedClockAndHoldWhileItStandsStill) {
  ArrWalk w(tag::kLaneGain, arrangement::LaneGainState{}, 0);
  w.sched.lane_points.push_back(std::make_shared<const LanePoints>(*LanePoints::make({{1000, 0.0}, {1064, 1.0}})));
  w.sched.ops[0].arg_b = 1;   // the lane gain slot: 1
  w.sched.ops[0].arg_c = 32;  // 32 frames behind the clock
  w.clocks[0].position = 1032;
  w.run(64);
  EXPECT_EQ(w.left()[0], 0.0f);
  EXPECT_FLOAT_EQ(w.left()[32], 0.5f);
  EXPECT_EQ(w.left()[63], static_cast<float>(63.0 / 64.0));
  w.clocks[0].running = false;
  w.clocks[0].position = 1032 + 16;
  w.run(64);
  EXPECT_FLOAT_EQ(w.left()[0], 0.25f);
  EXPECT_FLOAT_EQ(w.left()[63], 0.25f);
}

}  // namespace
}  // namespace qor_graph::rt
