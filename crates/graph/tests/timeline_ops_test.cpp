// The clip readers, the fader's gain law, and the interpreter's fader, clip,
// latency, mute, hold, hand-over and bridge ops on hand-laid schedules, each
// run inside the allocation guard.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/arrangement.hpp"
#include "qor_graph/dsp.hpp"
#include "qor_graph/rt.hpp"
#include "rt/ops.hpp"

namespace qor_graph::rt {
namespace {

namespace tag = schedule::tag;
namespace st = schedule::state;

/// A source whose frame i holds i + 1 on the left and −(i + 1) on the right.
std::shared_ptr<const desc::SampleBuffer> ramp(std::size_t frames) {
  std::vector<float> l(frames), r(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    l[i] = static_cast<float>(i + 1);
    r[i] = -static_cast<float>(i + 1);
  }
  return desc::SampleBuffer::make(1, {l, r}, 48000);
}

std::vector<float> render(dsp::ClipRead& rd, const desc::SampleData& d, const dsp::Region& g, std::size_t n,
                          double ratio) {
  std::vector<float> l(n, 0.0f), r(n, 0.0f);
  rd.render(d, g, l, r, ratio, 1.0f);
  return l;
}

TEST(ClipRead, RatioOneCopiesTheRegionFromItsFirstFrame) {
  auto s = ramp(64);
  dsp::ClipRead rd;
  rd.reset(0);
  std::vector<float> l(16, 0.0f), r(16, 0.0f);
  rd.render(*s->data, {0, 64, false}, l, r, 1.0, 1.0f);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(l[i], static_cast<float>(i + 1)) << i;
    EXPECT_EQ(r[i], -static_cast<float>(i + 1)) << i;
  }
  // Primed once: the next render continues without a gap.
  EXPECT_EQ(render(rd, *s->data, {0, 64, false}, 4, 1.0)[0], 17.0f);
  // The history it leaves is what the interpolation reads at another ratio:
  // on a straight line, halfway points are exact.
  const auto slow = render(rd, *s->data, {0, 64, false}, 4, 0.5);
  const float want[4] = {21.0f, 21.5f, 22.0f, 22.5f};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(slow[i], want[i], 1e-5) << i;
}

TEST(ClipRead, HalfRatioStartsOnTheFirstFrameAndConsumesHalfAsManyFrames) {
  auto s = ramp(256);
  dsp::ClipRead rd;
  rd.reset(0);
  const auto first = render(rd, *s->data, {0, 256, false}, 32, 0.5);
  EXPECT_EQ(first[0], 1.0f);
  EXPECT_EQ(first[2], 2.0f);
  // Halfway between frames 1 and 2 once the history holds the straight line.
  EXPECT_NEAR(first[3], 2.5f, 1e-5);
  const std::uint64_t before = rd.position;
  EXPECT_EQ(rd.count_ahead(0.5, 32), 16u);
  render(rd, *s->data, {0, 256, false}, 32, 0.5);
  EXPECT_EQ(rd.position - before, 16u);
}

TEST(ClipRead, RegionsWrapWhenLoopingAndEndInZerosOtherwise) {
  auto s = ramp(200);
  struct Case {
    bool looping;
    std::array<float, 10> want;
  };
  // Region [10, 110): read position 95 is source frame 105, whose value is 106.
  const Case cases[] = {
      {true, {106, 107, 108, 109, 110, 11, 12, 13, 14, 15}},
      {false, {106, 107, 108, 109, 110, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    dsp::ClipRead rd;
    rd.reset(95);
    const auto got = render(rd, *s->data, {10, 110, c.looping}, 10, 1.0);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(got[i], c.want[i]) << c.looping << " " << i;
  }
  // A region whose start is not below its end is silence.
  dsp::ClipRead rd;
  rd.reset(0);
  EXPECT_EQ(render(rd, *s->data, {50, 50, true}, 4, 1.0)[3], 0.0f);
}

TEST(ClipRead, PrimingFollowsTheRatio) {
  const std::pair<double, std::uint32_t> cases[] = {{1.0, 2}, {0.5, 4}, {2.0, 1}, {0.8, 3}, {0.0, 2}, {NAN, 2}};
  for (const auto& [ratio, steps] : cases) EXPECT_EQ(dsp::prime_steps(ratio), steps) << ratio;
}

TEST(FaderLaw, GainsFollowVolumePanLawAndVca) {
  struct Case {
    double db, offset, pan;
    std::uint8_t law;
    float left, right;
  };
  const double muted = -0.7408182206817179;
  const Case cases[] = {
      {0, 0, 0, 0, 1.0f, 1.0f},
      {0, 0, 0, 2, 0.70710677f, 0.70710677f},  // Db3
      {0, 0, 1, 0, 0.0f, 2.0f},                // Linear hard right
      {0, 0, -1, 4, 1.0f, 0.0f},               // Db6 hard left
      {10, 0, 0, 0, 1.9952623f, 1.9952623f},   // the position stops at +6 dB
      {-100, 0, 0, 0, 0.0f, 0.0f},
      {0, muted, 0, 0, 0.0f, 0.0f},  // a muted VCA
      {0, 0, 5, 0, 0.0f, 2.0f},      // pan clamped
  };
  for (const Case& c : cases) {
    const auto g = ops::fader_gains(c.db, c.offset, c.pan, c.law);
    EXPECT_NEAR(g[0], c.left, 1e-5) << c.db << " " << c.pan << " " << int(c.law);
    EXPECT_NEAR(g[1], c.right, 1e-5) << c.db << " " << c.pan << " " << int(c.law);
  }
}

schedule::Scratch scratch(std::size_t n) {
  auto r = schedule::Scratch::wired(n, 0.0f);
  EXPECT_TRUE(r);
  return std::move(*r);
}

/// One op writing buffer 1 from buffer 0 over runs of `B` frames.
struct TimelineWalk {
  std::uint64_t B;
  schedule::Schedule sched;
  Payload payload;
  std::vector<std::unique_ptr<schedule::StateCell>> states;
  std::vector<float> out;
  std::vector<ParamCommand> timed;
  std::array<RunClock, 3> clocks{};
  std::uint64_t base = 0;
  /// The run's offset in its sub-block and the sub-block's frames (0: the run's count).
  std::uint64_t offset = 0, sub_frames = 0;
  std::uint64_t probe_due = 0;
  Counters counters;
  std::array<rotor::RotorState, rotor::kRotors> rotors{};
  std::uint64_t rotor_active = 0;

  explicit TimelineWalk(std::uint64_t block, std::uint32_t fade = 0) : B(block) {
    sched.buffer_count = 2;
    sched.fade_frames = fade;
    sched.vcas = {0};
    payload.values.assign(4, 0.0);
    payload.buffers = scratch(4 * B);
    payload.vca = scratch(1);
    payload.work = scratch(2 * B);
    payload.plan = 1;
    states.resize(2);
  }
  float* left(std::uint32_t b) { return payload.buffers.data() + 2 * b * B; }
  float* right(std::uint32_t b) { return payload.buffers.data() + (2 * b + 1) * B; }
  schedule::Node& op(std::uint8_t t, bool with_input) {
    schedule::Node n;
    n.tag = t;
    n.in_start = 0;
    n.in_end = with_input ? 1 : 0;
    sched.inputs = {0};
    n.out = 1;
    n.state = 0;
    sched.ops.push_back(n);
    return sched.ops.back();
  }
  void run(std::uint64_t count) {
    out.assign(2 * B, 0.0f);
    RunContext cx;
    cx.schedule = &sched;
    cx.values = payload.values;
    cx.timed = timed;
    cx.states = states;
    cx.payload = &payload;
    cx.base = base;
    cx.count = count;
    cx.offset = offset;
    cx.out = out;
    cx.block_frames = B;
    cx.sub_frames = sub_frames != 0 ? sub_frames : count;
    cx.clocks = clocks;
    cx.probe_due = probe_due;
    cx.counters = &counters;
    cx.rotors = &rotors;
    cx.rotor_active = rotor_active;
    const auto a = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      interpret(cx);
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), a) << "the run allocated";
    base += count;
    for (auto& k : clocks)
      if (k.running) {
        k.position += count;
        if (k.loop.active() && k.position >= k.loop.end) {
          k.position = k.loop.start + (k.position - k.loop.start) % k.loop.span();
          ++k.loops;
        }
      }
  }
};

std::unique_ptr<schedule::StateCell> cell_of(schedule::CellState s) {
  auto c = std::make_unique<schedule::StateCell>();
  c->kind = std::move(s);
  c->fresh = 1;
  return c;
}

TEST(FaderOp, TimedCommandsSwitchGainAtTheirFrameAndAMutedVcaSilences) {
  TimelineWalk w(8);
  std::fill(w.left(0), w.left(0) + 8, 1.0f);
  std::fill(w.right(0), w.right(0) + 8, 1.0f);
  auto& f = w.op(tag::kFader, true);
  f.arg_a = 0;
  f.arg_b = 1;
  f.arg_c = f.arg_d = kNone;
  f.arg_e = kNone;
  w.states[0] = cell_of(st::Fader{});  // no ramp: gains jump
  w.payload.values = {0.0, 0.0, 0, 0};
  w.timed = {{2, 0, kTimed, 6.0, 1}, {1, 0, kTimed, -100.0, 3}, {1, 1, kTimed, 1.0, 5}};  // the first: another plan
  w.run(8);
  const float want_l[8] = {1, 1, 1, 0, 0, 0, 0, 0};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(w.left(1)[i], want_l[i]) << i;

  // A VCA at −97 dB mutes the fader.
  w.timed.clear();
  f.arg_c = 0;
  f.arg_d = 1;
  w.payload.vca.data()[0] = -97.0f;
  w.run(8);
  EXPECT_EQ(w.left(1)[0], 0.0f);
  w.payload.vca.data()[0] = 0.0f;
  w.run(8);
  EXPECT_NEAR(w.left(1)[7], 1.0f, 1e-6);
}

/// Input buffer 0 as a ramp (frame i: i + 1 left, −(i + 1) right) and the
/// output buffer 1 as a value no op writes, so that a frame the op leaves
/// or reads from the wrong place shows.
void fused_fill(TimelineWalk& w) {
  for (std::size_t i = 0; i < w.B; ++i) {
    w.left(0)[i] = static_cast<float>(i + 1);
    w.right(0)[i] = -static_cast<float>(i + 1);
  }
  std::fill(w.left(1), w.left(1) + 2 * w.B, 7.0f);
}

TEST(FaderOp, ReadsItsOneInputAcrossTimedCommandsAndRamps) {
  TimelineWalk w(16);
  fused_fill(w);
  auto& f = w.op(tag::kFader, true);
  f.arg_a = 0;
  f.arg_b = 1;
  f.arg_c = f.arg_d = kNone;
  f.arg_e = kNone;
  w.states[0] = cell_of(st::Fader{.gains = dsp::FaderState(6)});  // 6-frame ramps
  w.payload.values = {0.0, 0.0, 0, 0};
  w.run(16);
  // The volume moves at frame 3, the pan at frame 9: each piece ramps from where the last left off.
  w.timed = {{1, 0, kTimed, -6.0, 3}, {1, 1, kTimed, 0.5, 9}};
  fused_fill(w);
  w.run(16);
  // The same gains over a copy of the input, in place.
  dsp::FaderState ref(6);
  std::vector<float> l(16), r(16);
  const auto g0 = ops::fader_gains(0.0, 0, 0.0, 0), g1 = ops::fader_gains(-6.0, 0, 0.0, 0),
             g2 = ops::fader_gains(-6.0, 0, 0.5, 0);
  ref.process(l, r, g0[0], g0[1]);
  for (std::size_t i = 0; i < 16; ++i) {
    l[i] = static_cast<float>(i + 1);
    r[i] = -static_cast<float>(i + 1);
  }
  ref.process({l.data(), 3}, {r.data(), 3}, g0[0], g0[1]);
  ref.process({l.data() + 3, 6}, {r.data() + 3, 6}, g1[0], g1[1]);
  ref.process({l.data() + 9, 7}, {r.data() + 9, 7}, g2[0], g2[1]);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(w.left(1)[i], l[i]) << i;
    EXPECT_EQ(w.right(1)[i], r[i]) << i;
  }
  EXPECT_EQ(w.left(0)[15], 16.0f) << "the input is left as it was";
}

TEST(LaneGainOp, ReadsItsOneInputOverEveryPieceOfTheRun) {
  const auto points = std::make_shared<const arrangement::LanePoints>(
      *arrangement::LanePoints::make({{100, 0.25}, {110, 1.5}, {120, 0.5}}));
  struct Case {
    const char* what;
    bool with_points, running;
    double lane_gain;
    std::uint64_t position;
  };
  const Case cases[] = {
      {"no points and a lane gain of 1 pass the input on", false, true, 1.0, 0},
      {"the points across the loop's wrap", true, true, 1.0, 120},
      {"the points and a lane gain below 1", true, true, 0.5, 96},
      {"a still clock holds the gain at its frame", true, false, 1.0, 104},
  };
  for (const Case& c : cases) {
    TimelineWalk w(32);
    w.sched.lane_points.push_back(c.with_points ? points : nullptr);
    auto& op = w.op(tag::kLaneGain, true);
    op.arg_a = 0;
    op.arg_b = 2;
    op.arg_c = 0;
    w.states[0] = cell_of(arrangement::LaneGainState{});
    w.payload.values = {0.0, 0.0, c.lane_gain, 0.0};
    // Clock 0 loops over [96, 128): a run from 120 wraps after 8 frames.
    w.clocks[0].loop = Loop{128, 96};
    w.clocks[0].loop_end = 128;
    w.clocks[0].loop_start = 96;
    w.clocks[0].position = c.position;
    w.clocks[0].running = c.running;
    fused_fill(w);
    w.run(32);
    std::size_t cursor = 0;
    for (std::size_t i = 0; i < 32; ++i) {
      std::uint64_t t = c.position;
      if (c.running) t = c.position + i < 128 ? c.position + i : 96 + (c.position + i - 128);
      float g = c.with_points ? static_cast<float>(points->gain_at(static_cast<double>(t), cursor)) : 1.0f;
      const float want_l = static_cast<float>(i + 1) * g * static_cast<float>(c.lane_gain);
      EXPECT_EQ(w.left(1)[i], want_l) << c.what << " " << i;
      EXPECT_EQ(w.right(1)[i], -want_l) << c.what << " " << i;
    }
  }
}

TEST(FaderOp, VolumeLaneIsReadOncePerControlStep) {
  TimelineWalk w(512);
  std::fill(w.left(0), w.left(0) + 512, 1.0f);
  std::fill(w.right(0), w.right(0) + 512, 1.0f);
  auto vol = lane::LaneDesc::make(lane::LaneSpace::Linear, {{0.0, 0.0}, {1.0, -100.0}});
  ASSERT_TRUE(vol);
  auto lanes = lane::FaderLanes::make(vol, std::nullopt, lane::LaneTime::Engine);
  ASSERT_TRUE(lanes);
  w.sched.fader_lanes.push_back(std::make_shared<const lane::FaderLanes>(*lanes));
  auto& f = w.op(tag::kFader, true);
  f.arg_a = 0;
  f.arg_b = 1;
  f.arg_c = f.arg_d = kNone;
  f.arg_e = 0;
  w.states[0] = cell_of(st::Fader{});
  w.base = 48000 / 2;  // half a second in: the lane stands at −50 dB
  w.run(512);
  const float at_start = ops::fader_gains(-50.0, 0, 0, 0)[0];
  const float second_step = ops::fader_gains(-100.0 * (24000.0 + 128) / 48000.0, 0, 0, 0)[0];
  EXPECT_NEAR(w.left(1)[0], at_start, 1e-6);
  EXPECT_NEAR(w.left(1)[127], at_start, 1e-6);
  EXPECT_NEAR(w.left(1)[128], second_step, 1e-6);
}

/// A clip op on clock 0 playing a 1,000-frame ramp from its region start.
struct ClipWalk : TimelineWalk {
  explicit ClipWalk(std::uint64_t block, std::uint32_t fade, std::optional<desc::ClipPlace> place, bool looping = false)
      : TimelineWalk(block, fade) {
    schedule::ClipEntry e;
    e.source = desc::source::Resident{ramp(1000)};
    e.start = 0;
    e.end = 1000;
    e.looping = looping;
    e.place = place;
    sched.clips.push_back(e);
    auto& o = op(tag::kClip, false);
    o.arg_a = 0;
    o.clock = 1;
    states[0] = cell_of(st::Clip{});
  }
  st::Clip& clip() { return std::get<st::Clip>(states[0]->kind); }
};

TEST(ClipOp, PlaysItsSpanAtFullLevelFromTheSpanStart) {
  ClipWalk w(64, 8, desc::ClipPlace{10, 40, desc::ClipTime::Clock});
  w.run(64);
  for (std::size_t i = 0; i < 64; ++i) {
    const float want = i >= 10 && i < 40 ? static_cast<float>(i - 10 + 1) : 0.0f;
    EXPECT_EQ(w.left(1)[i], want) << i;
    EXPECT_EQ(w.right(1)[i], -want) << i;
  }
  EXPECT_FALSE(w.clip().active && w.clip().next_frame < 40);
}

TEST(ClipOp, EnteringMidSpanFadesIn) {
  ClipWalk w(64, 8, std::nullopt);
  w.clocks[0].position = 100;  // the span starts at 0: the clip enters at frame 100
  w.run(16);
  for (std::size_t i = 0; i < 16; ++i) {
    const float g = i < 8 ? 0.5f - 0.5f * std::cos(3.14159265358979323846f * static_cast<float>(i) / 8.0f) : 1.0f;
    EXPECT_NEAR(w.left(1)[i], g * static_cast<float>(101 + i), 1e-4) << i;
  }
}

TEST(ClipOp, ARelocationDrainsTheOldVoiceThenFadesTheNewOneIn) {
  // A seek, and a jump without one: a plan whose loop [20, 48) ends before
  // the playhead wrapped the clock back to the loop start. Either way the
  // old voice drains from where it was, past that loop end too.
  struct Case {
    bool seek;
    std::uint64_t to;
  };
  for (const Case k : {Case{true, 500}, Case{false, 20}}) {
    ClipWalk w(64, 8, std::nullopt);
    w.run(64);  // full level from the span start
    EXPECT_EQ(w.left(1)[63], 64.0f);
    if (k.seek) {
      w.clocks[0].seek_sequence = 1;
    } else {
      w.clocks[0].loop = {48, 20};
      w.clocks[0].loop_end = 48;
      w.clocks[0].loop_start = 20;
    }
    w.clocks[0].position = k.to;
    w.run(24);
    // The drain continues at 65 and falls over the 8 frames it had faded in.
    for (std::size_t i = 0; i < 8; ++i) {
      const float g = 0.5f - 0.5f * std::cos(3.14159265358979323846f * static_cast<float>(7 - i) / 8.0f);
      EXPECT_NEAR(w.left(1)[i], g * static_cast<float>(65 + i), 1e-3) << k.to << ": " << i;
    }
    // The new voice starts after the drain's last frame at its own timeline
    // frame and fades in from 0.
    EXPECT_EQ(w.left(1)[8], 0.0f) << k.to;
    const float g1 = 0.5f - 0.5f * std::cos(3.14159265358979323846f / 8.0f);
    EXPECT_NEAR(w.left(1)[9], g1 * static_cast<float>(k.to + 10), 1e-3) << k.to;
    EXPECT_EQ(w.left(1)[16], static_cast<float>(k.to + 17)) << k.to;
  }
}

TEST(ClipOp, AStoppedClockDrainsTheVoiceAndStaysSilent) {
  ClipWalk w(64, 8, std::nullopt);
  w.run(64);
  w.clocks[0].running = false;
  w.run(16);
  EXPECT_GT(w.left(1)[0], 60.0f);
  EXPECT_EQ(w.left(1)[8], 0.0f);
  w.run(16);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(w.left(1)[i], 0.0f);
}

TEST(ClipOp, ALoopWrapRestartsTheVoiceAtFullLevel) {
  ClipWalk w(64, 8, std::nullopt);
  w.clocks[0].loop = {100, 0};
  w.clocks[0].loop_end = 100;
  w.clocks[0].position = 0;
  w.run(64);
  w.run(64);  // frames 64..99, then 0..27 after the wrap
  EXPECT_EQ(w.left(1)[35], 100.0f);
  EXPECT_EQ(w.left(1)[36], 1.0f);
  EXPECT_EQ(w.left(1)[63], 28.0f);
}

TEST(ClipOp, AWrapIntoALoopStartInsideTheSpanIsSeamlessWhereverTheRunBegins) {
  // The loop [50, 100) lies inside the clip's span [0, 1000): after each
  // wrap the voice reads on from frame 50 at full level, both when the wrap
  // falls inside a run and when a run begins exactly at the loop start.
  for (const std::uint64_t first : {64u, 50u}) {
    ClipWalk w(64, 8, std::nullopt);
    w.clocks[0].loop = {100, 50};
    w.clocks[0].loop_end = 100;
    w.clocks[0].loop_start = 50;
    w.run(first);
    w.run(100 - first);  // up to the loop end
    w.run(16);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(w.left(1)[i], static_cast<float>(51 + i)) << first << ": " << i;
  }
}

TEST(ClipOp, EngineTimedClipFollowsTheCursorAndIgnoresTheClock) {
  ClipWalk w(64, 8, desc::ClipPlace{70, 200, desc::ClipTime::Engine});
  w.clocks[0].running = false;
  w.run(64);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(w.left(1)[i], 0.0f);
  w.run(64);
  EXPECT_EQ(w.left(1)[5], 0.0f);
  EXPECT_EQ(w.left(1)[6], 1.0f);
}

/// A latency op over a ramp input (1, 2, 3, ... across runs) on an 8-frame line.
struct DelayWalk : TimelineWalk {
  float next = 1.0f;
  DelayWalk(std::uint32_t delay, std::uint8_t mode) : TimelineWalk(8, 0) {
    auto& o = op(tag::kDelay, true);
    o.arg_a = delay;
    o.arg_b = kNone;
    st::Delay d;
    d.frames = 8;
    d.line.assign(16, 0.0f);
    d.mode = mode;
    states[0] = cell_of(std::move(d));
  }
  std::array<float, 8> step() {
    for (std::size_t i = 0; i < 8; ++i) left(0)[i] = right(0)[i] = next++;
    run(8);
    std::array<float, 8> got;
    std::copy(left(1), left(1) + 8, got.begin());
    return got;
  }
};

TEST(LatencyOp, DelaysItsInputAndAHeldStartPlaysDryUntilItHasTheHistory) {
  struct Case {
    std::uint8_t mode;
    std::array<float, 8> first;
  };
  const Case cases[] = {
      {0, {0, 0, 0, 1, 2, 3, 4, 5}},  // fades in: delayed from the start
      {1, {1, 2, 3, 1, 2, 3, 4, 5}},  // held: dry for the first three frames
  };
  for (const Case& c : cases) {
    DelayWalk w(3, c.mode);
    EXPECT_EQ(w.step(), c.first) << int(c.mode);
    EXPECT_EQ(w.step(), (std::array<float, 8>{6, 7, 8, 9, 10, 11, 12, 13})) << int(c.mode);
  }
}

TEST(LatencyOp, TheHandOverProbeHoldsTheCurrentDelay) {
  DelayWalk w(3, 0);
  w.step();
  w.sched.ops[0].arg_a = 5;
  w.probe_due = 1000;  // armed, not yet due
  EXPECT_EQ(w.step()[0], 6.0f);
  w.probe_due = 0;
  EXPECT_EQ(w.step()[0], 17.0f - 5.0f);
}

/// Fills buffer 0 with `v` on both channels.
void feed(TimelineWalk& w, float v) {
  std::fill(w.left(0), w.left(0) + w.B, v);
  std::fill(w.right(0), w.right(0) + w.B, v);
}

TEST(MuteOp, MutingFadesOutOverOneRunAndUnmutingFadesIn) {
  TimelineWalk w(4);
  auto& o = w.op(tag::kMute, true);
  o.arg_a = 0;
  w.states[0] = cell_of(st::Mute{});
  struct Step {
    double open;
    std::array<float, 4> want;
  };
  const Step steps[] = {
      {1, {1, 1, 1, 1}},  // first run: nothing to fade from
      {0, {1, 0.75f, 0.5f, 0.25f}},
      {0, {0, 0, 0, 0}},
      {1, {0, 0.25f, 0.5f, 0.75f}},
  };
  for (const Step& st : steps) {
    feed(w, 1.0f);
    w.payload.values[0] = st.open;
    w.run(4);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(w.left(1)[i], st.want[i]) << st.open << " " << i;
  }
}

TEST(HoldOp, FiveSilentSecondsEngageTheHoldAndDisarmingReleasesIt) {
  TimelineWalk w(8);
  w.sched.sample_rate = 8;  // five seconds are 40 frames
  w.states.resize(2);
  auto& hold = w.op(tag::kHold, true);
  hold.out = kNone;
  hold.arg_a = 0;
  hold.arg_b = 0;
  auto& sum = w.op(tag::kSum, true);
  sum.state = kNone;
  w.sched.holds.push_back({1, 2, 1, 2, 0});
  w.states[0] = cell_of(st::Hold{});
  w.payload.values = {1.0, 7.0, 0, 0};  // armed, sequence 7
  w.run(8);                             // takes the sequence
  for (int i = 0; i < 5; ++i) {
    feed(w, 0.0f);
    w.run(8);
  }
  const auto& h = std::get<st::Hold>(w.states[0]->kind);
  EXPECT_TRUE(h.active);
  EXPECT_EQ(w.counters.hold_engagements.get(), 1u);
  // Engaged: the range is skipped and its buffer reads as silence.
  feed(w, 0.5f);
  w.run(8);
  EXPECT_EQ(w.left(1)[0], 0.0f);
  EXPECT_EQ(w.counters.engaged_holds.get(), 1u);
  EXPECT_EQ(h.held_runs, 1u);
  // Disarmed: released on the next run, which plays again.
  w.payload.values[0] = 0.0;
  feed(w, 0.5f);
  w.run(8);
  EXPECT_FALSE(h.active);
  EXPECT_EQ(w.left(1)[0], 0.5f);
  EXPECT_EQ(w.counters.engaged_holds.get(), 0u);
}

TEST(HoldOp, SoundAboveTheFloorRestartsTheCount) {
  TimelineWalk w(8);
  w.sched.sample_rate = 8;
  auto& hold = w.op(tag::kHold, true);
  hold.out = kNone;
  hold.arg_a = 0;
  w.sched.holds.push_back({1, 1, 1, 2, 0});
  w.states[0] = cell_of(st::Hold{});
  w.payload.values = {1.0, 0.0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    feed(w, 0.0f);
    w.run(8);
  }
  feed(w, 1.0f / 65536.0f);  // exactly the floor counts as sound
  w.run(8);
  feed(w, 0.0f);
  w.run(8);
  EXPECT_FALSE(std::get<st::Hold>(w.states[0]->kind).active);
  EXPECT_EQ(std::get<st::Hold>(w.states[0]->kind).silent_frames, 8u);
}

TEST(HandoverOp, PlaysTheOldPathUntilTheProbeThenCrossfadesOnce) {
  TimelineWalk w(8, 4);
  w.sched.buffer_count = 3;
  w.payload.buffers = scratch(6 * 8);
  auto& o = w.op(tag::kHandover, true);
  w.sched.inputs = {0, 2};
  o.in_end = 2;
  w.states[0] = cell_of(st::Handover{});
  auto fill = [&](std::uint32_t b, float v) {
    std::fill(w.left(b), w.left(b) + 8, v);
    std::fill(w.right(b), w.right(b) + 8, v);
  };
  fill(0, 1.0f);  // the new path
  fill(2, 3.0f);  // the old path
  w.probe_due = 12;
  w.run(8);
  EXPECT_EQ(w.left(1)[7], 3.0f);
  fill(0, 1.0f);
  fill(2, 3.0f);
  w.run(8);  // the probe falls due at the run's start (cursor 8 + 0 < 12: not yet)
  EXPECT_EQ(w.left(1)[0], 3.0f);
  fill(0, 1.0f);
  fill(2, 3.0f);
  w.run(8);
  const float want[5] = {3.0f, 2.0f + 1.0f * std::cos(3.14159265f / 4), 2.0f, 2.0f - std::cos(3.14159265f / 4), 1.0f};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(w.left(1)[i], want[i], 1e-5) << i;
}

TEST(BridgeOp, WithoutAPluginHostAnEffectPassesItsInputAndAnInstrumentIsSilent) {
  for (const bool effect : {true, false}) {
    TimelineWalk w(4);
    auto& o = w.op(tag::kBridge, true);
    o.small = effect ? 1 : 0;
    o.state = kNone;
    feed(w, 0.5f);
    w.run(4);
    EXPECT_EQ(w.left(1)[3], effect ? 0.5f : 0.0f) << effect;
  }
}

/// A chain that doubles its input and posts on the run that ends its block;
/// what it was handed and how often its ring was woken.
struct DoublingChain final : bridge::ChainRt {
  std::vector<bridge::Piece> pieces;
  std::size_t notes = 0, params = 0, suspends = 0;
  bool visit(const bridge::ChainLink&, const bridge::Piece& p, std::span<float> l, std::span<float> r,
             std::span<const desc::NoteEvent> ev, std::span<const double> pv, const chase::ChaseIndex*,
             bridge::Tally& tally) noexcept override {
    if (pieces.size() < pieces.capacity()) pieces.push_back(p);
    notes = ev.size();
    params = pv.size();
    for (auto& x : l) x *= 2;
    for (auto& x : r) x *= 2;
    tally.add(0, 1);
    return p.offset + p.frames == p.block_frames;
  }
  void suspend() noexcept override { ++suspends; }
};
struct CountingExchange final : bridge::Exchange {
  mutable std::vector<std::uint64_t> wakes;
  std::unique_ptr<bridge::ChainRt> state(std::uint32_t, std::uint8_t, std::uint32_t, std::uint32_t) const override {
    return std::make_unique<DoublingChain>();
  }
  void wake(std::uint64_t value, bridge::Tally&) const noexcept override {
    if (wakes.size() < wakes.capacity()) wakes.push_back(value);
  }
};

/// A walk with one Bridge op on a chain of `x`, its ring woken after the op.
DoublingChain& hosted_bridge(TimelineWalk& w, const std::shared_ptr<CountingExchange>& x, bool effect) {
  auto link = std::make_shared<bridge::ChainLink>();
  link->exchange = x;
  w.sched.links = {link};
  w.sched.notes = {std::make_shared<const std::vector<desc::NoteEvent>>(
      std::vector<desc::NoteEvent>{{1, 60, 100, true}, {2, 60, 0, false}})};
  w.sched.rings = {{nullptr, x, 1, 1}};
  auto& o = w.op(tag::kBridge, true);
  o.small = effect ? 1 : 0;
  o.arg_a = o.arg_b = 0;
  o.arg_c = 1;
  o.arg_d = 2;
  o.arg_e = 0;
  auto chain = std::make_unique<DoublingChain>();
  chain->pieces.reserve(8);
  DoublingChain& ref = *chain;
  w.states[0] = cell_of(st::Bridge{7, 2, std::move(chain), 255});
  x->wakes.reserve(8);
  return ref;
}

// A chain (doubling its input of 0.5) coming in on a path that played its
// input plays that input until its first results, then crosses over to them;
// a removed one whose input now goes on around it plays only what it adds
// to that input as it fades, so the two cross back; one removed with its
// path plays out and fades as it is; a removed sum that passed its input on
// is silent at once.
TEST(BridgeOp, AChainCrossesOverFromItsInputComingInAndBackToItLeaving) {
  const float rise[4] = {0.0f, 0.5f - 0.5f * std::cos(3.14159265f / 4), 0.5f, 0.5f + 0.5f * std::cos(3.14159265f / 4)};
  struct Case {
    const char* what;
    bool sum = false;
    std::uint8_t fade = 0;    // the op's fade bits
    std::uint32_t start = 0;  // the cell's install fade: delay and length
    std::uint32_t len = 0;
    std::uint8_t from_dry = 0;
    std::array<float, 8> want;
  };
  const Case cases[] = {
      {"coming in",
       false,
       0,
       2,
       4,
       1,
       {0.5f, 0.5f, 0.5f, 0.5f + 0.5f * rise[1], 0.75f, 0.5f + 0.5f * rise[3], 1.0f, 1.0f}},
      {"handing back", false, 3, 0, 0, 0, {0.5f, 0.5f, 0.5f, 0.5f * rise[3], 0.25f, 0.5f * rise[1], 0.0f, 0.0f}},
      {"leaving with its path", false, 1, 0, 0, 0, {1.0f, 1.0f, 1.0f, rise[3], 0.5f, rise[1], 0.0f, 0.0f}},
      {"a sum passing its input on", true, 3, 0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TimelineWalk w(8, 4);
    auto x = std::make_shared<CountingExchange>();
    if (c.sum) {
      w.op(tag::kSum, true);
      w.states[0] = cell_of(st::Plain{});
    } else {
      (void)hosted_bridge(w, x, true);
    }
    auto& op = w.sched.ops.back();
    op.fade = c.fade;
    op.lag = c.fade != 0 ? 2 : 0;
    w.states[0]->fade_start = c.start;
    w.states[0]->fade_len = c.len;
    w.states[0]->from_dry = c.from_dry;
    feed(w, 0.5f);
    w.run(8);
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_NEAR(w.left(1)[i], c.want[i], 1e-5) << i;
      EXPECT_NEAR(w.right(1)[i], c.want[i], 1e-5) << i;
    }
    EXPECT_EQ(w.states[0]->from_dry, 0) << "the crossover ends with the fade";
  }
}

TEST(BridgeOp, AHostedChainPlaysItsResultAndItsRingIsWokenOnceBySubBlockEnd) {
  for (const bool effect : {true, false}) {
    SCOPED_TRACE(effect);
    TimelineWalk w(8);
    auto x = std::make_shared<CountingExchange>();
    DoublingChain& chain = hosted_bridge(w, x, effect);
    w.clocks[0].running = true;
    feed(w, 0.5f);
    // A sub-block of 8 run in two pieces: the first piece posts nothing and
    // wakes nothing, the second wakes the ring once with the block's end.
    w.sub_frames = 8;
    w.run(3);
    EXPECT_TRUE(x->wakes.empty());
    feed(w, 0.5f);
    w.offset = 3;
    w.base = 0;
    w.run(5);
    ASSERT_EQ(x->wakes.size(), 1u);
    EXPECT_EQ(x->wakes[0], 8u);
    EXPECT_EQ(w.left(1)[4], effect ? 1.0f : 0.0f) << "the chain's result, from its dry input or silence";
    ASSERT_EQ(chain.pieces.size(), 2u);
    EXPECT_EQ(chain.pieces[1].offset, 3u);
    EXPECT_EQ(chain.pieces[1].frames, 5u);
    EXPECT_EQ(chain.pieces[1].block_frames, 8u);
    EXPECT_EQ(chain.pieces[1].block_id, 8u);
    EXPECT_TRUE(chain.pieces[1].playing);
    EXPECT_EQ(chain.notes, 2u);
    EXPECT_EQ(chain.params, 2u) << "the op's parameter range, clamped to the table";
    EXPECT_EQ(w.counters.bridge.get(0), 2u);
  }
}

TEST(BridgeOp, ARingNoBridgeOpPostedToStaysAsleep) {
  TimelineWalk w(4);
  auto x = std::make_shared<CountingExchange>();
  hosted_bridge(w, x, true);
  w.sched.ops[0].arg_e = kNone;  // the op's ring was dropped from the plan
  feed(w, 0.5f);
  w.run(4);
  EXPECT_TRUE(x->wakes.empty());
}

TEST(BridgeOp, AHoldThatEngagesSuspendsTheChainsInItsRange) {
  TimelineWalk w(4);
  w.sched.sample_rate = 1;  // five seconds are five frames
  auto x = std::make_shared<CountingExchange>();
  DoublingChain& chain = hosted_bridge(w, x, true);
  auto& hold = w.op(tag::kHold, false);
  hold.in_start = 1;
  hold.in_end = 2;
  w.sched.inputs = {0, 1};
  hold.out = kNone;
  hold.state = 1;
  hold.arg_a = 0;
  hold.arg_b = 2;
  w.sched.holds = {{0, 1, 0, 0, 1}};
  w.payload.values = {0.0, 0.0, 1.0, 0.0};  // armed, sequence 0
  w.states[1] = cell_of(st::Hold{});
  for (int k = 0; k < 2; ++k) {
    feed(w, 0.0f);
    w.run(4);
  }
  EXPECT_EQ(chain.suspends, 1u);
}

/// An offline chain: its visit posts (the buffers stay as they are) and its
/// collect doubles them; both are logged, +id and -id, in order.
struct PostingChain final : bridge::ChainRt {
  int id = 0;
  std::array<int, 16>* log = nullptr;
  std::size_t* logged = nullptr;
  std::span<float> l, r;
  bool waiting = false;
  void note(int v) const {
    if (*logged < log->size()) (*log)[(*logged)++] = v;
  }
  bool visit(const bridge::ChainLink&, const bridge::Piece&, std::span<float> left, std::span<float> right,
             std::span<const desc::NoteEvent>, std::span<const double>, const chase::ChaseIndex*,
             bridge::Tally&) noexcept override {
    note(id);
    l = left;
    r = right;
    waiting = true;
    return false;
  }
  void suspend() noexcept override {}
  bool pending() const noexcept override { return waiting; }
  void collect() noexcept override {
    note(-id);
    for (auto& x : l) x *= 2;
    for (auto& x : r) x *= 2;
    waiting = false;
  }
};

TEST(BridgeOp, OfflineChainsAllPostBeforeTheFirstOpThatTouchesTheirBuffersCollectsThem) {
  // Two chains on buffer 0 into buffers 1 and 2, then an op on them: a sum
  // that reads both, or a silent op that writes over the first chain's.
  struct Case {
    std::uint8_t last;
    std::array<int, 4> order;
    float out3;
  };
  const Case cases[] = {{tag::kSum, {1, 2, -1, -2}, 1.0f}, {tag::kSilent, {1, 2, -1, -2}, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.last});
    TimelineWalk w(4);
    w.sched.buffer_count = 4;
    w.payload.buffers = scratch(8 * 4);
    w.sched.links = {std::make_shared<bridge::ChainLink>()};
    std::array<int, 16> log{};
    std::size_t logged = 0;
    w.states.resize(2);
    for (std::uint32_t k = 0; k < 2; ++k) {
      auto& o = w.op(tag::kBridge, true);
      o.small = 1;
      o.arg_a = 0;
      o.arg_b = o.arg_e = kNone;
      o.in_start = k;
      o.in_end = k + 1;
      o.out = k + 1;
      o.state = k;
      auto chain = std::make_unique<PostingChain>();
      chain->id = static_cast<int>(k + 1);
      chain->log = &log;
      chain->logged = &logged;
      w.states[k] = cell_of(st::Bridge{k, 0, std::move(chain), 255});
    }
    auto& last = w.op(c.last, c.last == tag::kSum);
    last.in_start = 2;
    last.in_end = c.last == tag::kSum ? 4 : 2;
    last.out = c.last == tag::kSum ? 3 : 1;
    last.state = kNone;
    w.sched.inputs = {0, 0, 1, 2};
    feed(w, 0.25f);
    w.run(4);
    ASSERT_EQ(logged, 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(log[i], c.order[i]) << i;
    EXPECT_EQ(w.left(2)[3], 0.5f) << "the second chain's answer";
    if (c.last == tag::kSum) EXPECT_EQ(w.left(3)[0], c.out3) << "the sum of both answers";
    else EXPECT_EQ(w.left(1)[0], 0.0f) << "the silent op wrote after the answer";
  }
  // With no op after it the run's end collects the chain.
  TimelineWalk w(4);
  w.sched.links = {std::make_shared<bridge::ChainLink>()};
  std::array<int, 16> log{};
  std::size_t logged = 0;
  auto& o = w.op(tag::kBridge, true);
  o.small = 1;
  o.arg_a = 0;
  o.arg_b = o.arg_e = kNone;
  auto chain = std::make_unique<PostingChain>();
  chain->id = 1;
  chain->log = &log;
  chain->logged = &logged;
  w.states[0] = cell_of(st::Bridge{1, 0, std::move(chain), 255});
  feed(w, 0.25f);
  w.run(4);
  EXPECT_EQ(logged, 2u);
  EXPECT_EQ(w.left(1)[2], 0.5f);
}

TEST(CompressorOp, BelowTheThresholdOnlyRoundsAndAboveItFollowsTheSlope) {
  struct Case {
    float threshold, slope, out_db;
    float input;
    bool reduced;
  };
  const Case cases[] = {
      {10.0f, 0.5f, 0.0f, 0.3f, false},   // never above: gain 1
      {0.01f, 0.25f, 0.0f, 0.5f, true},   // loud: pulled down towards the threshold
      {10.0f, 1.0f, 6.0f, 0.25f, false},  // output gain alone
  };
  for (const Case& c : cases) {
    TimelineWalk w(64);
    w.sched.sample_rate = 48000;
    auto& o = w.op(tag::kCompressor, true);
    o.arg_a = 0;
    w.payload.values = {c.threshold, c.slope, 1.0, 50.0, c.out_db, 0.0};
    w.states[0] = cell_of(st::Compressor{});
    feed(w, c.input);
    w.run(64);
    const float plain = ((c.input + 1.0f) - 1.0f) * static_cast<float>(std::pow(10.0, c.out_db * 0.05));
    if (c.reduced) {
      EXPECT_LT(w.left(1)[63], 0.5f * plain) << c.threshold;
      EXPECT_GT(w.left(1)[63], 0.0f);
    } else {
      EXPECT_EQ(w.left(1)[63], plain) << c.threshold;
      EXPECT_EQ(w.right(1)[0], plain);
    }
  }
}

/// A stream whose file frame f holds 100000 + f (left) and its negative
/// (right); a starving one plays zeros and counts the miss.
struct FakeStream final : desc::StreamRead {
  std::uint64_t pos = 0;
  int seeks = 0;
  bool starving = false;
  /// With `slow`, a seek is followed one render late (that render plays
  /// silence), as the stream thread follows a real ring's seek.
  bool slow = false, following = false;
  std::string text() const override { return "fake stream"; }
  void render(std::span<float> l, std::span<float> r, desc::StreamMisses& m) override {
    const bool silent = starving || std::exchange(following, false);
    for (std::size_t i = 0; i < l.size(); ++i) {
      l[i] = silent ? 0.0f : 100000.0f + static_cast<float>(pos + i);
      r[i] = -l[i];
    }
    if (silent) {
      m.frames += l.size();
      ++m.blocks;
    }
    pos += l.size();
  }
  void relocate(std::uint16_t t) override {
    tag_ = t;
    ++relocations;
  }
  std::uint64_t tag() const override { return tag_; }
  std::uint64_t tag_ = 0;
  int relocations = 0;
  std::shared_ptr<void> into_any(std::unique_ptr<StreamRead>) override { return nullptr; }
  void seek(FrameCount f) override {
    pos = f;
    ++seeks;
    following = slow;
  }
  FrameCount position() const override { return pos; }
};

TEST(GatherHeaded, TheHeadServesTheRegionsFirstFramesAndTheStreamTheRest) {
  auto head = ramp(48000);
  FakeStream st;
  st.pos = 5;  // somewhere else: the first streamed frame needs a seek
  desc::StreamMisses misses;
  std::vector<float> l(4), r(4);
  // Region [1000, 200000): region frame 47,998 and 47,999 from the head, 48,000 on from file frame 49,000.
  dsp::gather_headed(head->data.get(), &st, {1000, 200000, false}, 47998, l, r, misses);
  EXPECT_EQ(l[0], 47999.0f);
  EXPECT_EQ(l[1], 48000.0f);
  EXPECT_EQ(l[2], 100000.0f + 49000.0f);
  EXPECT_EQ(l[3], 100000.0f + 49001.0f);
  EXPECT_EQ(st.seeks, 1);
  // Continuing where the stream stands needs no seek; past the region's end is zero.
  dsp::gather_headed(head->data.get(), &st, {1000, 49004, false}, 48002, l, r, misses);
  EXPECT_EQ(st.seeks, 1);
  EXPECT_EQ(l[0], 100000.0f + 49002.0f);
  EXPECT_EQ(l[2], 0.0f);
  // Without a reader the streamed part is silence.
  dsp::gather_headed(head->data.get(), nullptr, {1000, 200000, false}, 47999, l, r, misses);
  EXPECT_EQ(l[0], 48000.0f);
  EXPECT_EQ(l[1], 0.0f);
}

/// A streamed clip op with a 100-frame head over a region starting at file frame 0.
struct StreamWalk : TimelineWalk {
  FakeStream* stream = nullptr;
  explicit StreamWalk(std::uint32_t fade) : TimelineWalk(64, fade) {
    schedule::ClipEntry e;
    e.source = desc::source::StreamedHead{{}, ramp(100)};
    e.end = 1000000;
    e.streamed = true;
    sched.clips.push_back(e);
    auto& o = op(tag::kClip, false);
    o.clock = 1;
    st::Clip c;
    c.streamed = true;
    c.gather.assign(2 * 64, 0.0f);
    c.drain_frames.assign(4 * 64, 0.0f);
    auto s = std::make_unique<FakeStream>();
    stream = s.get();
    c.reader = std::move(s);
    states[0] = cell_of(std::move(c));
  }
};

TEST(ClipOp, AStreamedClipPlaysItsHeadThenItsStream) {
  StreamWalk w(8);
  w.stream->slow = true;
  w.run(64);
  // While the head plays the stream is sent to the head's end; the stream
  // thread follows while the head lasts.
  EXPECT_EQ(w.stream->seeks, 1);
  EXPECT_EQ(w.stream->pos, 100u);
  w.stream->following = false;
  w.run(64);  // frames 64..127: the head ends at 100
  EXPECT_EQ(w.left(1)[35], 100.0f);
  EXPECT_EQ(w.left(1)[36], 100100.0f);
  EXPECT_EQ(w.right(1)[63], -100127.0f);
  EXPECT_EQ(w.stream->seeks, 1);
  EXPECT_EQ(w.counters.stream_late_blocks.get(), 0u);
  // A starving stream plays silence and is counted.
  w.stream->starving = true;
  w.run(64);
  EXPECT_EQ(w.left(1)[10], 0.0f);
  EXPECT_EQ(w.counters.stream_starved_frames.get(), 64u);
  EXPECT_EQ(w.counters.stream_late_blocks.get(), 1u);
}

TEST(ClipOp, AStreamedDrainPlaysFramesGatheredWhenItStarted) {
  StreamWalk w(8);
  w.run(64);
  w.run(64);
  w.clocks[0].position = 5000;
  w.clocks[0].seek_sequence = 1;
  w.run(64);
  // The drain continues at stream frame 128 although the stream moved to 5008.
  for (std::size_t i = 0; i < 8; ++i) {
    const float g = 0.5f - 0.5f * std::cos(3.14159265358979323846f * static_cast<float>(7 - i) / 8.0f);
    EXPECT_NEAR(w.left(1)[i], g * (100000.0f + 128 + i), 0.1f) << i;
  }
  EXPECT_EQ(w.left(1)[16], 100000.0f + 5016.0f);
}

/// A stream-synced clip: its reposition (sequence, read position) in slots 0 and 1.
struct SyncWalk : ClipWalk {
  explicit SyncWalk(std::uint32_t fade) : ClipWalk(16, fade, desc::ClipPlace{0, 0, desc::ClipTime::StreamSynced}) {
    sched.ops.back().arg_b = 0;
  }
  void sync(std::uint64_t seq, std::uint64_t at) {
    payload.values[0] = static_cast<double>(seq);
    payload.values[1] = static_cast<double>(at);
  }
  static float gate(std::uint32_t ramp, std::uint32_t f) {
    return ramp >= f
               ? 1.0f
               : 0.5f - 0.5f * std::cos(3.14159265358979323846f * static_cast<float>(ramp) / static_cast<float>(f));
  }
};

TEST(ClipOp, AStreamSyncedClipPlaysFromEachNewerRepositionBehindItsGate) {
  SyncWalk w(8);
  w.sync(1, 100);
  w.run(16);
  // From the sync position, whatever the clock's position; the gate opens over 8 frames.
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_NEAR(w.left(1)[i], SyncWalk::gate(static_cast<std::uint32_t>(i + 1), 8) * static_cast<float>(101 + i), 1e-4)
        << i;
    EXPECT_NEAR(w.right(1)[i], -w.left(1)[i], 1e-4) << i;
  }
  struct Step {
    std::uint64_t seq, at;
    float first;  // the run's first frame, the gate open
  };
  const Step steps[] = {
      {1, 900, 117},  // the same sequence: it plays on
      {0, 900, 133},  // an older one: likewise
      {2, 500, 501},  // a newer one: from its position, without a fade
  };
  for (const Step& k : steps) {
    w.sync(k.seq, k.at);
    w.run(16);
    EXPECT_EQ(w.left(1)[0], k.first) << k.seq;
    EXPECT_EQ(w.left(1)[15], k.first + 15) << k.seq;
  }
  EXPECT_EQ(w.counters.clip_sequence_jumps.get(), 0u);
  // A sequence that jumps further than a 16-bit tag tells apart is counted.
  w.sync(2 + 32769, 0);
  w.run(16);
  EXPECT_EQ(w.left(1)[0], 1.0f);
  EXPECT_EQ(w.counters.clip_sequence_jumps.get(), 1u);
}

TEST(ClipOp, AStreamSyncedClipOwesTheFramesItsClockStoodStill) {
  SyncWalk w(8);
  w.sync(1, 0);
  w.run(16);
  EXPECT_EQ(w.left(1)[15], 16.0f);
  // Stopped: the gate closes over 8 frames, then silence; 32 frames are owed.
  w.clocks[0].running = false;
  w.run(16);
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_NEAR(w.left(1)[i],
                i < 8 ? SyncWalk::gate(static_cast<std::uint32_t>(7 - i), 8) * static_cast<float>(17 + i) : 0.0f, 1e-4)
        << i;
  w.run(16);
  EXPECT_EQ(w.clip().owed, 32u);
  // Running again: 32 silent frames, then the gate opens where the reading stopped.
  w.clocks[0].running = true;
  w.run(16);
  w.run(16);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(w.left(1)[i], 0.0f) << i;
  w.run(16);
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_NEAR(w.left(1)[i], SyncWalk::gate(static_cast<std::uint32_t>(i + 1), 8) * static_cast<float>(25 + i), 1e-4)
        << i;
  // A reposition forgives what is owed.
  w.clocks[0].running = false;
  w.run(16);
  w.sync(2, 300);
  w.clocks[0].running = true;
  w.run(16);
  EXPECT_EQ(w.clip().owed, 0u);
  EXPECT_NEAR(w.left(1)[0], SyncWalk::gate(1, 8) * 301.0f, 1e-4);
}

TEST(ClipOp, AStreamSyncedStreamIsRelocatedForEachNewEpochAndPlaysFromItsReader) {
  StreamWalk w(0);
  w.sched.clips[0].place = desc::ClipPlace{0, 0, desc::ClipTime::StreamSynced};
  w.sched.ops.back().arg_b = 0;
  w.stream->pos = 7000;
  w.payload.values[0] = 3;
  w.payload.values[1] = 40;
  w.run(64);
  EXPECT_EQ(w.stream->relocations, 1);
  EXPECT_EQ(w.stream->tag(), 3u);
  // The reader's frames, in order (the stream thread placed them for the epoch).
  EXPECT_EQ(w.left(1)[0], 107000.0f);
  EXPECT_EQ(w.left(1)[63], 107063.0f);
  w.run(64);
  EXPECT_EQ(w.stream->relocations, 1) << "the same epoch";
  EXPECT_EQ(w.left(1)[0], 107064.0f);
  w.payload.values[0] = 4;
  w.run(64);
  EXPECT_EQ(w.stream->relocations, 2);
  EXPECT_EQ(w.stream->tag(), 4u);
}

TEST(RotorGateOp, AMemberOpensExactlyAtTheStepFramePlusItsLag) {
  TimelineWalk w(64, 0);
  w.base = 1000;
  auto& o = w.op(tag::kRotorGate, true);
  o.small = 3;
  o.wide = 2;
  o.arg_a = 10;  // lag
  o.arg_b = 0;
  w.states[0] = cell_of(st::RotorGate{});
  w.rotor_active = 1u << 3;
  w.rotors[3] = {1020, 1, 0, 1, 2, 4, 0, false};  // stepped 1 → 2 at cursor 1,020
  feed(w, 1.0f);
  w.run(64);
  // Heard from 1,030: frame 30 of the run.
  EXPECT_EQ(w.left(1)[29], 0.0f);
  EXPECT_EQ(w.left(1)[30], 1.0f);
  EXPECT_EQ(w.left(1)[63], 1.0f);
  // A slot past 63 passes its input and skips its install fade.
  w.sched.ops[0].small = 64;
  feed(w, 0.25f);
  w.run(64);
  EXPECT_EQ(w.left(1)[0], 0.25f);
}

/// A loop player (or one-shot) over a file whose frame i holds 0.0001 × (i + 1).
struct FileWalk : TimelineWalk {
  FileWalk(std::uint8_t t, std::size_t frames) : TimelineWalk(64, 0) {
    std::vector<float> ch(frames);
    for (std::size_t i = 0; i < frames; ++i) ch[i] = 0.0001f * static_cast<float>(i + 1);
    sched.loop_files.push_back(
        std::make_shared<loop_player::LoopFile>(loop_player::LoopFile{desc::SampleBuffer::make(1, {ch}, 48000)}));
    auto& o = op(t, false);
    o.arg_a = 0;
    o.arg_b = 0;
    o.clock = 1;
    payload.values.assign(5, 0.0);
  }
};

TEST(LoopPlayerOp, FollowsTheClockAndCrossfadesTheLoopTailIntoTheFileStart) {
  FileWalk w(tag::kLoopPlayer, 6000);
  w.payload.values[0] = 1.0;  // gain
  w.clocks[0].loop = {5000, 1000};
  w.clocks[0].loop_end = 5000;
  w.clocks[0].loop_start = 1000;
  w.clocks[0].position = 1000;
  w.run(64);
  EXPECT_FLOAT_EQ(w.left(1)[0], 0.0001f * 1001);  // file frame 1,000 in step with the clock
  EXPECT_EQ(w.right(1)[0], w.left(1)[0]);         // a mono file on both sides
  w.clocks[0].position = 4488;                    // the crossfade's first frame: w = 1
  w.run(64);
  EXPECT_FLOAT_EQ(w.left(1)[0], 0.0001f * 4489);
  const float wgt = (5000.0f - 4500.0f) / 512.0f;
  EXPECT_NEAR(w.left(1)[12], wgt * 0.0001f * 4501 + (1 - wgt) * 0.0001f * 13, 1e-6);
  w.clocks[0].running = false;
  w.run(64);
  EXPECT_EQ(w.left(1)[5], 0.0f);
  // A loud file is limited.
  w.clocks[0].running = true;
  w.clocks[0].position = 2000;
  w.payload.values[0] = 1000.0;
  w.run(64);
  EXPECT_EQ(w.left(1)[0], 0.966f);
}

TEST(OneShotOp, TriggersStartItOnceResetsRestartItAndItStopsAtItsEnd) {
  FileWalk w(tag::kOneShot, 100);
  w.states[0] = cell_of(st::OneShot{});
  w.payload.values = {1.0, 1.0, 0.0, 1.0, 0.0};  // play, trigger 1, reset 0, gain 1, no limit
  w.run(64);
  EXPECT_FLOAT_EQ(w.left(1)[0], 0.0001f);
  w.run(64);  // the same trigger: it plays on and stops at frame 100
  EXPECT_FLOAT_EQ(w.left(1)[35], 0.01f);
  EXPECT_EQ(w.left(1)[36], 0.0f);
  EXPECT_EQ(w.counters.oneshot_playing.get(), 0u);
  w.payload.values[2] = 1.0;  // a new reset and trigger: again from frame 0
  w.payload.values[1] = 2.0;
  w.run(64);
  EXPECT_FLOAT_EQ(w.left(1)[0], 0.0001f);
  w.payload.values[0] = 0.0;  // stopped by a trigger with play false
  w.payload.values[1] = 3.0;
  w.run(64);
  EXPECT_EQ(w.left(1)[0], 0.0f);
  EXPECT_EQ(w.counters.oneshot_trigger.get(), 3u);
}

}  // namespace
}  // namespace qor_graph::rt
