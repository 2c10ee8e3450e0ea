// Fader gain ramps, automation lane lookups and the latency delay line.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/dsp.hpp"
#include "qor_graph/lane.hpp"

namespace qor_graph {
namespace {

using lane::LaneDesc;
using lane::LaneSpace;

/// Runs `f` inside the realtime scope and checks that it neither allocates nor frees.
template <class F>
void in_block(F&& f) {
  // The counters are read before the scope opens, so only what `f` adds on this thread can make
  // the checks differ. Counts left by earlier blocks cancel out.
  const auto a = qor_ffi::alloc_guard::thread_rt_allocations();
  const auto r = qor_ffi::alloc_guard::thread_rt_frees();
  {
    // The inner braces close the scope before the expectations run, since a failing one builds a
    // message and may allocate.
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    f();
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), a);
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_frees(), r);
}

TEST(FaderState, FirstCallTakesTheTargetAndLaterChangesRamp) {
  auto f = dsp::FaderState::for_rate(48000);
  // 48000 frames per second gives 2400 frames, a ramp of 50 ms. The buffers below have the same
  // length, so index 2399 is the ramp's last frame.
  EXPECT_EQ(f.channel(0).ramp, 2400u);
  std::vector<float> l(2400, 1.0f), r(2400, 1.0f);
  in_block([&] { f.process(l, r, 1.0f, 0.25f); });
  EXPECT_EQ(l[0], 1.0f);
  EXPECT_EQ(r[0], 0.25f);

  // 1.0 → 0.5: strictly above 0.5 before the last frame, exactly 0.5 on it.
  std::fill(l.begin(), l.end(), 1.0f);
  std::fill(r.begin(), r.end(), 1.0f);
  in_block([&] { f.process(l, r, 0.5f, 0.25f); });
  EXPECT_GT(l[2398], 0.5f);
  EXPECT_EQ(l[2399], 0.5f);
  EXPECT_EQ(r[2399], 0.25f);
  // `left` has counted down to zero, so the next call starts with no ramp pending.
  EXPECT_EQ(f.channel(0).left, 0u);

  // The same targets again once the ramp is done: the gains it reached hold.
  std::fill(l.begin(), l.end(), 2.0f);
  std::fill(r.begin(), r.end(), -2.0f);
  in_block([&] { f.process(l, r, 0.5f, 0.25f); });
  // 2.0 times the held gain 0.5 is exactly 1.0; a ramp restarted from another gain would miss it
  // on the first frame.
  EXPECT_EQ(l[0], 1.0f);
  EXPECT_EQ(l[2399], 1.0f);
  EXPECT_EQ(r[7], -0.5f);

  // Within one part in 2^23 of the old target: no ramp starts.
  std::fill(l.begin(), l.end(), 1.0f);
  in_block([&] { f.process(l, r, std::nextafter(0.5f, 1.0f), 0.25f); });
  EXPECT_EQ(f.channel(0).left, 0u);
  // Exactly 0.5 means the old gain stays in use; the slightly larger target is not applied even as
  // a jump.
  EXPECT_EQ(l[0], 0.5f);
}

TEST(FaderState, ZeroRampLengthJumps) {
  dsp::FaderState f(0);
  std::vector<float> l(4, 1.0f), r(4, 1.0f);
  f.process(l, r, 1.0f, 1.0f);
  // The first call takes its target whatever the ramp length, so only this second call shows that
  // length 0 jumps.
  f.process(l, r, 0.5f, 2.0f);
  EXPECT_EQ(l[0], 0.5f);
  EXPECT_EQ(r[0], 2.0f);
}

TEST(LaneDesc, RefusesDecreasingTimesAndValuesThatAreNotFinite) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> points;
    bool ok;
  };
  const double inf = INFINITY;
  // Times may repeat but not fall: {1, 2} followed by {1, 3} is accepted. An empty list also
  // yields a lane rather than a refusal.
  const Case cases[] = {
      {"in order", {{0, 1}, {1, 2}, {1, 3}}, true},
      {"empty", {}, true},
      {"decreasing", {{1, 0}, {0.5, 0}}, false},
      {"NaN value", {{0, NAN}}, false},
      {"infinite time", {{inf, 0}}, false},
      {"infinite value", {{0, 0}, {1, -inf}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(LaneDesc::make(LaneSpace::Linear, c.points).has_value(), c.ok) << c.what;
}

TEST(LaneDesc, ValuesBetweenAndAroundThePoints) {
  auto fp = LaneDesc::make(LaneSpace::FaderPosition, {{0, -100}, {1, 6}});
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->points()[0].curve, 0.0f);
  EXPECT_EQ(fp->points()[1].curve, 1.0f);
  // Interpolation runs on `curve`, not on the model values. Halfway between curve 0 and 1 reads
  // about -7.86, where a straight mean of -100 and 6 would give -47.
  EXPECT_NEAR(fp->model_at(0.5), 6.0 - 20.0 * std::log(2.0), 1e-5);
  EXPECT_EQ(fp->model_at(1.0), 6.0);
  EXPECT_EQ(fp->model_at(-1.0), -100.0);
  EXPECT_EQ(fp->model_at(0.0), -100.0);
  EXPECT_EQ(fp->model_at(9.0), 6.0);

  auto lin = LaneDesc::make(LaneSpace::Linear, {{0, 0}, {2, 1}, {2, 5}, {4, 5}});
  ASSERT_TRUE(lin);
  EXPECT_EQ(lin->model_at(1.0), 0.5);
  // Two points at one time: the later one holds from there on.
  EXPECT_EQ(lin->model_at(2.0), 1.0);
  EXPECT_EQ(lin->model_at(3.0), 5.0);
  // A single point holds before its own time too, and a lane without points reads 0.
  EXPECT_EQ(LaneDesc::make(LaneSpace::Linear, {{3, 7}})->model_at(0.0), 7.0);
  EXPECT_EQ(LaneDesc::make(LaneSpace::Linear, {})->model_at(1.0), 0.0);
}

TEST(FaderLanes, EmptyLanesCountAsAbsentAndSameAsComparesPoints) {
  auto empty = LaneDesc::make(LaneSpace::Linear, {});
  EXPECT_FALSE(lane::FaderLanes::make(empty, empty, lane::LaneTime::Engine));
  EXPECT_FALSE(lane::FaderLanes::make(std::nullopt, std::nullopt, lane::LaneTime::Clock));

  auto v = LaneDesc::make(LaneSpace::FaderPosition, {{0, -6}, {1, 0}});
  // The pan lane passed here exists but has no points, so it is dropped and `pan` ends up unset.
  auto a = lane::FaderLanes::make(v, empty, lane::LaneTime::Clock);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->pan);
  // Built from separate descriptions, and with no pan where `a` was given an empty one, so
  // equality must come from content rather than identity.
  auto b = lane::FaderLanes::make(LaneDesc::make(LaneSpace::FaderPosition, {{0, -6}, {1, 0}}), std::nullopt,
                                  lane::LaneTime::Clock);
  EXPECT_TRUE(a->same_as(*b));
  auto other_time = lane::FaderLanes::make(v, std::nullopt, lane::LaneTime::Engine);
  auto other_point = lane::FaderLanes::make(LaneDesc::make(LaneSpace::FaderPosition, {{0, -6}, {1, 0.5}}),
                                            std::nullopt, lane::LaneTime::Clock);
  auto other_space = lane::FaderLanes::make(LaneDesc::make(LaneSpace::Linear, {{0, -6}, {1, 0}}), std::nullopt,
                                            lane::LaneTime::Clock);
  // Each of the three differs from `a` in one respect: time base, one point's value, or lane
  // space.
  for (const auto* o : {&*other_time, &*other_point, &*other_space}) EXPECT_FALSE(a->same_as(*o));
}

/// A ramp 1, 2, 3, ... starting after `from` frames.
std::vector<float> ramp(std::size_t n, float from) {
  // The first element is `from` itself: ramp(4, 5.0f) gives 5, 6, 7, 8. Each sample thus carries
  // its frame number, and a delay of d shows up as the value minus d.
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(DelayLine, NewLinePlaysDryThenFadesToTheDelayedSignal) {
  dsp::DelayLine d(4);
  EXPECT_EQ(d.size(), 8u);
  auto l = ramp(16, 1.0f), r = ramp(16, 1.0f);
  in_block([&] { d.process_held(4, 4, false, l, r); });
  // Frames 1..4 have no history for a delay of 4: dry.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(l[i], static_cast<float>(i + 1)) << i;
  // Then a raised cosine over 4 frames from dry to delayed, weight 0 first.
  EXPECT_EQ(l[4], 5.0f);
  const float w1 = 0.5f - 0.5f * std::cos(3.14159265358979323846f / 4.0f);
  // One frame into the fade w1 is about 0.146, so delayed 2 and dry 6 mix to about 5.41.
  EXPECT_FLOAT_EQ(l[5], w1 * 2.0f + (1.0f - w1) * 6.0f);
  for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(l[i], static_cast<float>(i + 1 - 4)) << i;
  EXPECT_EQ(r[15], 12.0f);
  EXPECT_FALSE(d.held());
}

TEST(DelayLine, ChangeWaitsForHistoryThenCrossfades) {
  dsp::DelayLine d(8);
  auto l = ramp(4, 1.0f), r = ramp(4, 1.0f);
  d.process_held(0, 2, false, l, r);
  EXPECT_EQ(l[3], 4.0f);
  // 4 frames written: a delay of 6 cannot start yet.
  l = ramp(4, 5.0f);
  r = l;
  // The 4 frames of this block bring the total to 8, yet the delay stays 0 to the end of it: the
  // change is not taken up partway through.
  d.process_held(6, 2, false, l, r);
  EXPECT_EQ(d.delay(), 0u);
  EXPECT_EQ(l[0], 5.0f);
  // 8 written now: the change starts and crossfades over 2 frames.
  l = ramp(4, 9.0f);
  r = l;
  in_block([&] { d.process_held(6, 2, false, l, r); });
  EXPECT_EQ(d.delay(), 6u);
  EXPECT_EQ(l[0], 9.0f);  // weight 0: the previous delay
  // Halfway through a 2-frame fade the weight is 0.5: input 10 and delayed 10 - 6 = 4 give 7.
  EXPECT_FLOAT_EQ(l[1], 0.5f * 4.0f + 0.5f * 10.0f);
  EXPECT_EQ(l[2], 5.0f);
  EXPECT_EQ(l[3], 6.0f);
}

TEST(DelayLine, HoldRequestKeepsTheLineDry) {
  dsp::DelayLine d(2);
  auto l = ramp(8, 1.0f), r = ramp(8, 1.0f);
  // 8 frames are ample history for a delay of 2, so it is the hold flag alone that keeps the
  // output dry.
  d.process_held(2, 2, true, l, r);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(l[i], static_cast<float>(i + 1)) << i;
  EXPECT_TRUE(d.held());
  l = ramp(8, 9.0f);
  r = l;
  // Frames written during the hold count as history, so the fade begins on the first frame after
  // release. By the last one, input 16 comes out as 14.
  d.process_held(2, 2, false, l, r);
  EXPECT_EQ(l[0], 9.0f);
  EXPECT_EQ(l[7], 14.0f);
  EXPECT_FALSE(d.held());
}

}  // namespace
}  // namespace qor_graph
