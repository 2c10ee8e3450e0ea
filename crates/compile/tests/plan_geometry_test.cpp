// Clip segments and lane points of arrangement layers.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "qor_compile/arrangement/plan/clips.hpp"
#include "qor_compile/arrangement/plan/lane.hpp"

namespace {

namespace plan = qor_compile::arrangement::plan;
using plan::stages::GeometryRun;

// Builds a "lane" run over the frames from s up to e. Fields not set here keep their defaults, so
// the cases below add an exit, an entry or a gain by passing the result through small lambdas that
// return a changed copy.
GeometryRun lane_run(std::int64_t s, std::int64_t e, std::int64_t loop, std::int64_t phase = 0) {
  GeometryRun r;
  r.kind = "lane";
  r.start = s;
  r.end = e;
  r.loop_length = loop;
  r.phase = phase;
  return r;
}

// Flattens clips into one line of text, role:start+length@offset, so a case compares a whole clip
// list with one string. An absent offset prints as -1, which keeps it apart from a real offset of
// 0, and fades and stem print only when set, so their absence is tested too.
std::string clips_text(const std::vector<plan::ArrangementClipPlan>& clips) {
  std::string out;
  for (const auto& c : clips) {
    out += fmt::format("{}:{}+{}@{}", c.role, c.start, c.length, c.offset.value_or(-1));
    if (c.fade_in) out += fmt::format(" in{}", *c.fade_in);
    if (c.fade_out) out += fmt::format(" out{}", *c.fade_out);
    if (c.stem) out += " " + *c.stem;
    out += "; ";
  }
  return out;
}

// In the expected texts role 0 is played from the cold stem, 1 is the loop and 2 is the tail.
TEST(ClipSegments, LayerClips) {
  const plan::clips::StemContext cold_and_tail{"cold", "tail", 24000};
  const plan::clips::StemContext none{};
  // Two runs join only when both sides agree: the earlier one exits with "continue" and the later
  // one has its continues flag. With the flag alone the clips stay apart and get no fades at the
  // joint.
  auto cont = [](GeometryRun r) {
    r.exit = "continue";
    return r;
  };
  auto continues = [](GeometryRun r) {
    r.continues = true;
    return r;
  };
  // Splits a run at a cold end: with 30000 in a run of 96000 frames, the cold clip takes 30000 and
  // the loop the remaining 66000. If the context names no cold stem, the whole run stays one loop
  // clip.
  auto cold = [](GeometryRun r, std::int64_t end) {
    r.entry = "cold";
    r.cold_end = end;
    return r;
  };
  GeometryRun other;
  other.kind = "scene";
  struct Case {
    const char* what;
    std::vector<GeometryRun> runs;
    plan::clips::StemContext stems;
    std::string expected;
  };
  // In the out of phase case the first run ends at 48000 % 48000 = 0 but the next starts at phase
  // 12000, so the sound would jump and both sides get a fade of 144 frames. In the growing cold
  // case the loop pass begun at 0 ends at 48000, so the cold clip is stretched from 30000 to there
  // and the loop keeps 96000 - 48000 = 48000 frames.
  const std::vector<Case> cases{
      {"one run", {lane_run(0, 96000, 48000)}, none, "1:0+96000@0; "},
      {"continuing runs join", {cont(lane_run(0, 48000, 48000)), continues(lane_run(48000, 96000, 48000))}, none,
       "1:0+96000@0; "},
      {"out of phase: joint fades",
       {cont(lane_run(0, 48000, 48000)), continues(lane_run(48000, 96000, 48000, 12000))}, none,
       "1:0+48000@0 out144; 1:48000+48000@12000 in144; "},
      {"continue flag without the exit edge",
       {lane_run(0, 48000, 48000), continues(lane_run(48000, 96000, 48000))}, none,
       "1:0+48000@0; 1:48000+48000@0; "},
      {"cold entry", {cold(lane_run(0, 96000, 48000), 30000)}, cold_and_tail, "0:0+30000@0; 1:30000+66000@0; "},
      {"cold entry without a cold stem", {cold(lane_run(0, 96000, 48000), 30000)}, none, "1:0+96000@0; "},
      {"a cold last clip grows to the loop's end",
       {cont(cold(lane_run(0, 30000, 48000), 40000)), continues(lane_run(30000, 96000, 48000, 30000))}, cold_and_tail,
       "0:0+48000@0; 1:48000+48000@0; "},
      {"tail", {[] { auto r = lane_run(0, 48000, 48000); r.exit = "tail"; return r; }()}, cold_and_tail,
       "1:0+48000@0; 2:48000+24000@0; "},
      {"tail of length 0", {[] { auto r = lane_run(0, 48000, 48000); r.exit = "tail"; return r; }()},
       plan::clips::StemContext{"c", "t", 0}, "1:0+48000@0; "},
      {"another kind keeps the chain",
       {cont(lane_run(0, 48000, 48000)), other, continues(lane_run(48000, 96000, 48000))}, none, "1:0+96000@0; "},
      {"unusable runs", {lane_run(0, 48000, 0), lane_run(5, 5, 100)}, none, ""},
  };
  // The last argument is the fade length in frames, which shows up as in144 and out144 where a
  // joint needs fading.
  for (const auto& c : cases)
    EXPECT_EQ(clips_text(plan::clips::layer_clips(c.runs, c.stems, 144)), c.expected) << c.what;
}

// Clips come out in the order the runs were given, not by start frame, so the one at 5000 precedes
// the one at 0. The phase is reduced by the loop length, 250 % 100 = 50, to give the offset, and a
// run with loop length 0 yields no clip.
TEST(ClipSegments, LoopRunsInTheirOrder) {
  auto a = lane_run(5000, 6000, 100, 250);
  a.kind = "loop";
  auto b = lane_run(0, 1000, 100);
  b.kind = "loop";
  auto zero = lane_run(0, 1000, 0);
  zero.kind = "loop";
  EXPECT_EQ(clips_text(plan::clips::loop_run_clips(std::vector{a, zero, b}, std::string("main"))),
            "1:5000+1000@50 main; 1:0+1000@0 main; ");
}

// Serves both point types: those with a db member print it as it is, the others print their gain
// to six decimals. The fixed decimals let computed gains be compared as text without depending on
// their last bits.
template <class P>
std::string points_text(const std::vector<P>& pts) {
  std::string out;
  for (const auto& p : pts) {
    if constexpr (requires { p.db; }) out += fmt::format("({}, {}) ", p.frame, p.db);
    else out += fmt::format("({}, {:.6f}) ", p.frame, p.gain);
  }
  return out;
}

TEST(LanePoints, CurveAndGains) {
  auto gained = [](GeometryRun r, double db) {
    r.gain_db = db;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<GeometryRun> runs;
    std::string curve, gains;
    std::size_t warnings;
  };
  // A change of level is a step one frame wide: the old level is repeated on the frame before the
  // new run, 47999 for a junction at 48000 or 4999 after a gap. Gains are 10^(dB/20), so -6 dB
  // gives 0.501187. The curve stops at +6 dB, while the gains go on to +48 dB: 10 dB still gives
  // 3.162278, but 50 dB is held at 251.19.
  const std::vector<Case> cases{
      {"no gains", {lane_run(0, 1000, 100)}, "", "", 0},
      {"one run at -6 dB", {gained(lane_run(0, 48000, 1), -6)}, "(0, -6) (48000, -6) ",
       "(0, 0.501187) (48000, 0.501187) ", 0},
      {"abutting runs step on the junction", {lane_run(0, 48000, 1), gained(lane_run(48000, 96000, 1), -6)},
       "(0, 0) (47999, 0) (48000, -6) (96000, -6) ", "(0, 1.000000) (47999, 1.000000) (48000, 0.501187) (96000, 0.501187) ",
       0},
      {"a gap holds the level", {lane_run(0, 1000, 1), gained(lane_run(5000, 6000, 1), -6)},
       "(0, 0) (1000, 0) (4999, 0) (5000, -6) (6000, -6) ",
       "(0, 1.000000) (1000, 1.000000) (4999, 1.000000) (5000, 0.501187) (6000, 0.501187) ", 0},
      {"+10 dB is clamped", {gained(lane_run(0, 100, 1), 10)}, "(0, 6) (100, 6) ", "(0, 3.162278) (100, 3.162278) ", 2},
      {"+50 dB: one gain warning", {gained(lane_run(0, 100, 1), 50)}, "(0, 6) (100, 6) ",
       "(0, 251.190000) (100, 251.190000) ", 3},
  };
  for (const auto& c : cases) {
    // Both calls below append to this one list, so the expected count is their sum. At +10 dB the
    // curve adds two warnings and the gains none; at +50 dB the gains add a third.
    std::vector<std::string> warnings;
    const auto sorted = plan::lane::sorted_runs(c.runs);
    EXPECT_EQ(points_text(plan::lane::lane_curve(sorted, warnings, "T")), c.curve) << c.what;
    EXPECT_EQ(points_text(plan::lane::lane_gain_points(sorted, warnings, "T")), c.gains) << c.what;
    EXPECT_EQ(warnings.size(), c.warnings) << c.what;
  }
  std::vector<std::string> w;
  (void)plan::lane::lane_curve(std::vector{gained(lane_run(0, 100, 1), 10)}, w, "S|t");
  EXPECT_EQ(w.at(0), "S|t: lane gain 10.0 dB exceeds the engine's +6 dB lane stage \u2014 clamped");
  // Emptied so that the first entry read next comes from the gain call and not from the curve call
  // before it.
  w.clear();
  (void)plan::lane::lane_gain_points(std::vector{gained(lane_run(0, 100, 1), 50)}, w, "S|t");
  EXPECT_EQ(w.at(0), "S|t: lane gain 50.0 dB exceeds the engine's +48 dB lane stage \u2014 clamped");
}

// Envelope points at 0 and 1000 coincide with the run's own edges. They supply the edge gains and
// are not added a second time, so three points come out instead of five.
TEST(LanePoints, EnvelopePointsOnTheRunsEdgesAreNotInterior) {
  auto r = lane_run(0, 1000, 1);
  r.envelope = std::vector<plan::stages::EnvelopePoint>{{0, 0, 0.5}, {500, 0, 1.0}, {1000, 0, 0.25}};
  std::vector<std::string> w;
  EXPECT_EQ(points_text(plan::lane::lane_gain_points(std::vector{r}, w, "T")),
            "(0, 0.500000) (500, 1.000000) (1000, 0.250000) ");
  // Between points the gain is interpolated linearly: halfway from 0.5 at frame 0 to 1.0 at frame
  // 500 is 0.75.
  EXPECT_DOUBLE_EQ(plan::lane::envelope_gain_at(r, 250), 0.75);
}

}  // namespace
