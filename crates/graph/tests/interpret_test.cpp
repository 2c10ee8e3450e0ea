// The schedule interpreter on hand-laid schedules: a test fills the buffers
// that source ops would have written and checks what the walk makes of them.

#include <gtest/gtest.h>

#include <cmath>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/rt.hpp"

namespace qor_graph::rt {
namespace {

namespace tag = schedule::tag;
// A small schedule is built by hand and walked once per run, and the results are read from the
// buffers, the VCA table, the state cells, the meters or the output. The fixture owns all the
// memory that the run context points into and checks that the walk allocates nothing. Only the
// output is cleared between runs; buffers, states and meters carry over, which is how a test
// follows a fade or a falling peak into a second block.
constexpr std::uint32_t kB = 8;  // block frames

schedule::Scratch walk_scratch(std::size_t n) {
  auto r = schedule::Scratch::wired(n, 0.0f);
  EXPECT_TRUE(r);
  return std::move(*r);
}

/// A plan of `buffers` buffers, `vcas` VCAs and `params` values, run over
/// kB frames into a stereo output of one or two pairs.
struct Walk {
  schedule::Schedule sched;
  Payload payload;
  // Indexed by a node's `state`. All eight slots start null, so a test must create the cell before
  // running an op that names it.
  std::vector<std::unique_ptr<schedule::StateCell>> states;
  std::vector<float> out;
  meters::MeterTable meters;
  std::optional<meters::PeakWriter> peaks;
  // Set this before run(), which sizes the output and its channel count from it.
  std::uint64_t pairs = 1;

  Walk(std::uint32_t buffers, std::uint32_t params = 4, std::uint32_t vcas = 2) {
    sched.buffer_count = buffers;
    sched.vcas.assign(vcas, 0);
    sched.fade_frames = 4;
    payload.values.assign(params, 0.0);
    // Each buffer is a left block followed by a right block. With kB = 8, buffer 3 has its left
    // samples at 48 to 55 and its right ones at 56 to 63.
    payload.buffers = walk_scratch(2 * buffers * kB);
    payload.vca = walk_scratch(vcas);
    states.resize(8);
  }
  float* left(std::uint32_t b) { return payload.buffers.data() + 2 * b * kB; }
  float* right(std::uint32_t b) { return payload.buffers.data() + (2 * b + 1) * kB; }
  void fill(std::uint32_t b, float l, float r) {
    std::fill(left(b), left(b) + kB, l);
    std::fill(right(b), right(b) + kB, r);
  }
  // The returned reference points into `sched.ops` and is good only until the next op() call,
  // which may move the nodes. Inputs of all nodes share one list, and each node keeps its range in
  // it; no inputs gives an empty range.
  schedule::Node& op(std::uint8_t t, std::vector<std::uint32_t> in, std::uint32_t out) {
    schedule::Node n;
    n.tag = t;
    n.in_start = static_cast<std::uint32_t>(sched.inputs.size());
    for (auto b : in) sched.inputs.push_back(b);
    n.in_end = static_cast<std::uint32_t>(sched.inputs.size());
    n.out = out;
    sched.ops.push_back(n);
    return sched.ops.back();
  }
  // `offset` shifts only where the output is written: ops still read and write their buffers from
  // frame 0, for `count` frames.
  void run(std::uint64_t offset = 0, std::uint64_t count = kB) {
    out.assign(2 * pairs * kB, 0.0f);
    RunContext cx;
    cx.schedule = &sched;
    cx.values = payload.values;
    cx.states = states;
    cx.payload = &payload;
    cx.offset = offset;
    cx.count = count;
    cx.out = out;
    cx.channels = 2 * pairs;
    cx.block_frames = kB;
    cx.sub_frames = kB;
    cx.meters = &meters;
    cx.peaks = peaks ? &*peaks : nullptr;
    ballistics(cx, count, 48000);
    // The guard scope closes before the comparison, so the test framework's own allocations are
    // not made under it.
    const auto a = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      interpret(cx);
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), a);
  }
};

TEST(Interpret, SumsCopyAddOrSilenceAndOutputsAddIntoTheirPair) {
  Walk w(5);
  w.pairs = 2;
  w.fill(0, 0.25f, -0.5f);
  w.fill(1, 0.5f, 0.5f);
  // The targets start at 9 so that leftover contents would show: a sum must overwrite its buffer,
  // even with no input.
  w.fill(2, 9, 9);
  w.fill(3, 9, 9);
  w.fill(4, 9, 9);
  w.op(tag::kSum, {}, 2);
  w.op(tag::kSum, {0}, 3);
  w.op(tag::kSum, {0, 1}, 4);
  w.op(tag::kOutput, {3, 4}, kNone).small = 1;
  w.op(tag::kOutput, {0}, kNone).small = 2;  // no third pair: nothing
  // Buffer frames 0 to 5 land on output frames 2 to 7. The left output is 0.25 + 0.75 = 1 and the
  // right one -0.5 + 0 = -0.5, while frame 1 and pair 0 stay zero.
  w.run(2, 6);
  EXPECT_EQ(w.left(2)[0], 0.0f);
  EXPECT_EQ(w.left(3)[5], 0.25f);
  EXPECT_EQ(w.right(4)[0], 0.0f);
  EXPECT_EQ(w.left(4)[0], 0.75f);
  // Frame 2 + i, pair 1: channels 2 and 3 of four.
  EXPECT_EQ(w.out[4 * 2 + 2], 1.0f);
  EXPECT_EQ(w.out[4 * 2 + 3], -0.5f);
  EXPECT_EQ(w.out[4 * 1 + 2], 0.0f);
  EXPECT_EQ(w.out[4 * 2 + 0], 0.0f);
}

TEST(Interpret, VcaLevelsAreCappedAtSixAndFloorAtMinusHundred) {
  const std::pair<double, float> cases[] = {{-120, -100.0f}, {10, 6.0f}, {-3, -3.0f}, {-100, -100.0f}};
  for (const auto& [level, stored] : cases) {
    Walk w(1);
    w.payload.values[0] = level;
    auto& v = w.op(tag::kVca, {}, kNone);
    // `arg_a` picks the value and `arg_b` the VCA slot. The table has two slots, so 7 falls
    // outside it.
    v.arg_a = 0;
    v.arg_b = 1;
    w.op(tag::kVca, {}, kNone).arg_b = 7;  // outside the table: nothing
    w.run();
    EXPECT_NEAR(w.payload.vca.data()[1], stored, 1e-5) << level;
  }
}

TEST(Interpret, MetersMeasureAndPublishOnlyWithinTheirSection) {
  struct Case {
    const char* what;
    double id;
    bool track3, bus1, fixed0;
  };
  // An id is the section times 65536 plus the index. Tracks and buses are also bounded by their
  // live counts: with 100 live tracks, index 200 is not published although the table could number
  // it.
  const Case cases[] = {
      {"track within the live count", 65536 + 3, true, false, false},
      {"track past the live count", 65536 + 200, false, false, false},
      {"bus", 2 * 65536 + 1, false, true, false},
      {"fixed 0", 4 * 65536, false, false, true},
      {"fixed 8", 4 * 65536 + 8, false, false, false},
      {"negative id", -1, false, false, false},
      {"arrangement: no region record", 5 * 65536, false, false, false},
  };
  for (const auto& c : cases) {
    Walk w(1);
    w.meters.live_tracks = 100;
    w.meters.live_buses = 2;
    w.fill(0, 1.0f, 0.5f);
    w.payload.values[0] = c.id;
    w.states[0] = std::make_unique<schedule::StateCell>();
    w.states[0]->kind = schedule::state::Meter{};
    w.states[0]->fresh = 1;
    auto& m = w.op(tag::kMeter, {0}, kNone);
    m.state = 0;
    w.run();
    const auto& st = std::get<schedule::state::Meter>(w.states[0]->kind);
    // The measurement lives in the op's own state, so it is made even when the id leads to no
    // table entry.
    EXPECT_EQ(st.peak_l, 1.0f) << c.what;
    EXPECT_EQ(st.clips, 1u) << c.what;  // a peak of exactly 1 clips
    EXPECT_EQ(w.meters.tracks[3].peak[0] == 1.0f, c.track3) << c.what;
    EXPECT_EQ(w.meters.buses[1].peak[1] == 0.5f, c.bus1) << c.what;
    EXPECT_EQ(w.meters.fixed[0].clips == 1u, c.fixed0) << c.what;
    EXPECT_EQ(w.meters.buses[0].peak[0], 0.0f) << c.what;
  }
}

TEST(Interpret, MetersRaiseTheirPeakWindowSlotToTheRunsBlockPeak) {
  auto [writer, reader] = meters::peak_windows();
  Walk w(1);
  w.peaks.emplace(std::move(writer));
  w.payload.values[0] = 65536 + 3;  // track 3: window slot 11
  w.states[0] = std::make_unique<schedule::StateCell>();
  w.states[0]->kind = schedule::state::Meter{};
  w.states[0]->fresh = 1;
  w.op(tag::kMeter, {0}, kNone).state = 0;
  const float* v = reader.windows()->values[0].get();
  w.fill(0, 0.5f, -0.25f);
  // Frame 5 is the last one this run reads, and its value is negative: the slot must take the
  // absolute value, 0.75. Each slot holds a left and a right value, so slot 11 is at 22 and 23.
  w.left(0)[5] = -0.75f;
  w.run(0, 6);  // frames 0 to 5 of the buffer
  EXPECT_EQ(v[22], 0.75f);
  EXPECT_EQ(v[23], 0.25f);
  // A quieter run raises nothing; the meter's own peak falls, the window's does not.
  w.fill(0, 0.125f, std::nanf(""));
  w.run();
  EXPECT_EQ(v[22], 0.75f);
  EXPECT_EQ(v[23], 0.25f);
  const auto& st = std::get<schedule::state::Meter>(w.states[0]->kind);
  EXPECT_LT(st.peak_l, 0.75f);
  for (std::size_t i = 0; i < meters::kPeakValues; ++i) {
    if (i == 22 || i == 23) continue;
    ASSERT_EQ(v[i], 0.0f) << i;
  }
}

TEST(Interpret, RetiringOpsFadeOutFromTheirPresentGain) {
  struct Case {
    const char* what;
    std::uint32_t fade;
    std::uint32_t pos, len;
    std::uint32_t lag;  // the op's latency, played out before the fade
    float first;        // frames 0 to lag
    std::uint32_t at;
    float then;
  };
  // A finished fade-in fades out over the full length; one caught half way
  // starts from about 0.5; with no fade length the op is silent at once; an
  // op behind a latency plays it out at its gain, then fades the same way.
  const Case cases[] = {
      {"finished fade-in", 4, 0, 0, 0, 1.0f, 2, 0.5f},
      {"half way in", 4, 2, 4, 0, 0.5f, 2, 0.0f},
      {"no fade length", 0, 0, 0, 0, 0.0f, 2, 0.0f},
      {"behind a latency", 4, 0, 0, 3, 1.0f, 5, 0.5f},
      {"half way in behind a latency", 4, 2, 4, 2, 0.5f, 3, std::cos(0.75f * 3.14159265f) * 0.5f + 0.5f},
  };
  for (const auto& c : cases) {
    Walk w(2);
    w.sched.fade_frames = c.fade;
    w.fill(0, 1.0f, 1.0f);
    w.states[1] = std::make_unique<schedule::StateCell>();
    w.states[1]->kind = schedule::state::Plain{};
    w.states[1]->fresh = 1;
    w.states[1]->fade_pos = c.pos;
    w.states[1]->fade_len = c.len;
    auto& s = w.op(tag::kSum, {0}, 1);
    s.state = 1;
    s.fade = 1;
    s.lag = c.lag;
    w.run();
    // Frame `lag` is included because the fade's first frame still has the full present gain.
    for (std::uint32_t i = 0; i <= c.lag; ++i) EXPECT_NEAR(w.left(1)[i], c.first, 1e-6) << c.what << " at " << i;
    EXPECT_NEAR(w.left(1)[c.at], c.then, 1e-6) << c.what;
    EXPECT_EQ(w.left(1)[kB - 1], 0.0f) << c.what;
    // Fills the target with 7 to show that a finished op still writes silence instead of leaving
    // its buffer alone.
    w.fill(1, 7, 7);
    w.run();
    EXPECT_EQ(w.left(1)[0], 0.0f) << c.what << ": finished ops stay silent";
  }
}

TEST(Interpret, InstallFadeRisesAfterItsDelay) {
  Walk w(2);
  w.fill(0, 1.0f, 1.0f);
  w.states[1] = std::make_unique<schedule::StateCell>();
  w.states[1]->fresh = 1;
  // Frames 0 and 1 are held silent, then the rise takes 4 frames: position 2 at frame 4 gives 0.5,
  // and position 4 at frame 6 gives 1.
  w.states[1]->fade_start = 2;
  w.states[1]->fade_len = 4;
  w.op(tag::kSum, {0}, 1).state = 1;
  w.run();
  EXPECT_EQ(w.left(1)[1], 0.0f);
  EXPECT_EQ(w.left(1)[2], 0.0f);  // position 0 of the rise
  EXPECT_FLOAT_EQ(w.left(1)[4], 0.5f);
  EXPECT_EQ(w.left(1)[6], 1.0f);
}

TEST(Interpret, MixLevelsHaveTheirThresholds) {
  struct Case {
    double b, a;
    float left;
  };
  // The output is a * first input + b * second input. In the first case, plain arithmetic would
  // give 0.9995 + 0.00002 = 0.99952; the expected 1 shows that a tiny b counts as zero and an a
  // close to 1 as one.
  const Case cases[] = {{0.00004, 0.9995, 1.0f}, {0.5, 0.5, 0.5f + 0.25f}, {0.0, 0.25, 0.25f}};
  for (const auto& c : cases) {
    Walk w(3);
    w.fill(0, 1.0f, 1.0f);
    w.fill(1, 0.5f, 0.5f);
    w.payload.values[0] = c.b;
    w.payload.values[1] = c.a;
    // `arg_a` is the index of b; a is read from the value after it.
    w.op(tag::kMix, {0, 1}, 2).arg_a = 0;
    w.run();
    EXPECT_FLOAT_EQ(w.left(2)[0], c.left) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace qor_graph::rt
