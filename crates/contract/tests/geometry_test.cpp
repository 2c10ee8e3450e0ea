// Timeline geometry: lane runs and passes, entries and exits, treated bars,
// bar loops, fades and envelopes, and the two frame laws.
#include <gtest/gtest.h>

#include <cmath>

#include "lower_fixture.hpp"
#include "qor_contract/treatments.hpp"

namespace geometry_test {

using namespace qor_contract;
using namespace lower_fixture;
using geometry::GeometryOptions;
using geometry::GeometryTiming;
using types::SectionBlock;
using types::SectionLane;

// Bars count from 1 and end_bar names the first bar that does not play: an end_bar of 8 plays
// seven bars, 28 quarter notes in 4/4. Left out, it lets the lane run to the end of its block.
SectionLane lane(double from_bar = 1, std::optional<double> end_bar = std::nullopt) {
  SectionLane l;
  l.stem_key = "t";
  l.from_bar = from_bar;
  l.end_bar = end_bar;
  return l;
}

// An empty treatments list leaves the optional field unset instead of setting it to an empty list,
// so a plain block carries no treatments at all.
SectionBlock block(std::string id, double bars, std::vector<SectionLane> lanes,
                   std::vector<types::ContractTreatment> treatments = {}) {
  SectionBlock b;
  b.id = std::move(id);
  b.scene_id = "s";
  b.bars = bars;
  b.lanes = std::move(lanes);
  if (!treatments.empty()) b.treatments = std::move(treatments);
  return b;
}

// The params map exists only when pairs are given; a treatment built without them, like the
// stutters below, has the field unset.
types::ContractTreatment treatment(std::string type, double bar,
                                   std::vector<std::pair<std::string, types::Param>> params = {}) {
  types::ContractTreatment t;
  t.stem_key = "t";
  t.type = std::move(type);
  t.bar = bar;
  if (!params.empty()) {
    t.params = types::Map<types::Param>{};
    for (auto& [k, v] : params) t.params->insert(k, v);
  }
  return t;
}

// Without timing the plan holds quarter-note positions but no frames. The default of 4 loop bars
// makes a loop 16 quarter notes long, the figure behind most numbers below.
types::ArrangementGeometry plan(std::vector<SectionBlock> blocks, GeometryOptions opt = {},
                                std::optional<GeometryTiming> timing = std::nullopt, double loop_bars = 4) {
  types::LoweredArrangement l;
  l.blocks = std::move(blocks);
  return geometry::plan_geometry(l, catalog(one_track_catalog(loop_bars)), timing, opt);
}

// Returns a reference into g, so g must outlive every use of the result; calling this on a
// temporary plan would leave the reference dangling. The static empty list stands in when the plan
// has no layers, so a size assertion fails cleanly instead of indexing an empty vector.
const std::vector<types::GeometryRun>& runs(const types::ArrangementGeometry& g) {
  static const std::vector<types::GeometryRun> none;
  return g.layers.empty() ? none : g.layers[0].runs;
}

// Each triple is the pass's place on the timeline, its position inside the loop and its length,
// all in quarter notes.
std::vector<std::array<double, 3>> passes(const types::GeometryRun& r) {
  std::vector<std::array<double, 3>> out;
  for (const auto& p : r.passes) out.push_back({p.start_qn, p.source_qn, p.length_qn});
  return out;
}

using P = std::vector<std::array<double, 3>>;

// Eight bars are 32 quarter notes, two whole passes of 16. Stopping before bar 8 leaves 28, so the
// second pass shrinks to 12 and the run ends inside the loop: that makes the exit a cut, while an
// end on the loop boundary is a tail.
TEST(SectionRuns, LoopPassesEntriesAndExits) {
  struct Case {
    const char* name;
    std::optional<double> end_bar;
    P want;
    const char* exit;
  } cases[] = {
      {"whole lane", std::nullopt, {{0, 0, 16}, {16, 0, 16}}, "tail"},
      {"ends at bar 7", 8, {{0, 0, 16}, {16, 0, 12}}, "cut"},
      {"endBar 0 runs to the end", 0, {{0, 0, 16}, {16, 0, 16}}, "tail"},
  };
  for (const auto& c : cases) {
    auto g = plan({block("b", 8, {lane(1, c.end_bar)})});
    ASSERT_EQ(runs(g).size(), 1u) << c.name;
    const auto& r = runs(g)[0];
    EXPECT_EQ(passes(r), c.want) << c.name;
    EXPECT_EQ(r.entry, std::optional<std::string>("cold")) << c.name;
    EXPECT_EQ(r.exit, std::optional<std::string>(c.exit)) << c.name;
    EXPECT_EQ(r.first_wrap_qn, std::optional<double>(16)) << c.name;
    EXPECT_EQ(r.chain_mark, 2) << c.name;
  }
}

// The stutter at bar 3 fills quarter notes 8 to 12. With "all" the lane splits around it into 0 to
// 8 and 12 to 32.
TEST(SectionRuns, ReplacedBarsCutTheLaneOnlyWithAllTreatments) {
  auto with = plan({block("b", 8, {lane()}, {treatment("stutter", 3)})}, GeometryOptions{"all", {}, {}});
  ASSERT_EQ(runs(with).size(), 2u);
  EXPECT_EQ(runs(with)[0].length_qn, 8);
  EXPECT_EQ(runs(with)[1].start_qn, 12);
  EXPECT_EQ(runs(with)[1].length_qn, 20);
  ASSERT_TRUE(with.treatment_jobs);
  EXPECT_EQ(with.treatment_jobs->size(), 1u);
  EXPECT_TRUE(with.rendered_only.empty());

  // Under default options the lane stays whole and the stutter is only listed in rendered_only,
  // with the bars it covers.
  auto without = plan({block("b", 8, {lane()}, {treatment("stutter", 3)})});
  ASSERT_EQ(runs(without).size(), 1u);
  EXPECT_EQ(runs(without)[0].length_qn, 32);
  EXPECT_FALSE(without.treatment_jobs);
  ASSERT_EQ(without.rendered_only.size(), 1u);
  EXPECT_EQ(without.rendered_only[0].type, "stutter");
  EXPECT_EQ(without.rendered_only[0].bar, 3);
  EXPECT_EQ(without.rendered_only[0].bars, 1);
}

// The treatment covers bars 5 to 8, quarter notes 16 to 32, and a two-bar window splits that into
// two runs of 8. Default options suffice here: unlike the stutter, the loop does not end up in
// rendered_only.
TEST(SectionRuns, BarLoopEmitsOneRunPerWindow) {
  auto g = plan({block("b", 8, {lane()},
                       {treatment("loop", 5, {{"bars", types::Param{4.0}}, {"window_bars", types::Param{2.0}}})})});
  std::vector<std::array<double, 3>> loops;
  for (const auto& r : runs(g))
    if (r.kind == "loop") {
      ASSERT_EQ(r.passes.size(), 1u);
      loops.push_back({r.start_qn, r.source_qn, r.length_qn});
      EXPECT_FALSE(r.entry);
      EXPECT_EQ(r.loop_qn, 16);
    }
  // Bars 5 and 7 replay bars 1 and 2 of the loop (bar 5 is the loop's bar 1).
  EXPECT_EQ(loops, (P{{16, 0, 8}, {24, 0, 8}}));
  // One lane run plus two loop runs. The loop reaches the end of the block, so no lane run follows
  // it.
  ASSERT_EQ(runs(g).size(), 3u);
  EXPECT_EQ(runs(g)[0].length_qn, 16);  // the lane stops before the loop
  EXPECT_TRUE(g.rendered_only.empty());
}

// Block a ends exactly on a loop boundary, so only the second lane decides whether the hand-over
// holds. The exit of the first run and the entry of the second change together: continue with
// cyclic, or tail with cold.
TEST(SectionRuns, ContinuesAcrossBlocksOnlyFromTheBarLineWithoutFades) {
  struct Case {
    const char* name;
    SectionLane second;
    const char* first_exit;
    const char* second_entry;
  } cases[] = {
      {"plain", lane(), "continue", "cyclic"},
      {"offset start", [] { auto l = lane(); l.start_offset_beats = 1.5; return l; }(), "tail", "cold"},
      {"fade in", [] { auto l = lane(); l.fade_in_beats = 1; return l; }(), "tail", "cold"},
      {"later bar", lane(2), "tail", "cold"},
  };
  for (const auto& c : cases) {
    auto g = plan({block("a", 4, {lane()}), block("b", 4, {c.second})});
    ASSERT_EQ(runs(g).size(), 2u) << c.name;
    EXPECT_EQ(runs(g)[0].exit, std::optional<std::string>(c.first_exit)) << c.name;
    EXPECT_EQ(runs(g)[1].entry, std::optional<std::string>(c.second_entry)) << c.name;
    // A cyclic run reports no first wrap; a cold one does.
    EXPECT_EQ(runs(g)[1].first_wrap_qn.has_value(), std::string(c.second_entry) == "cold") << c.name;
  }
}

TEST(SectionRuns, PhaseAnchorStartsThePassesInsideTheLoop) {
  auto l = lane();
  l.phase_beats = 2;
  auto g = plan({block("b", 8, {l})});
  ASSERT_EQ(runs(g).size(), 1u);
  // Starting 2 beats into the loop leaves 14 for the first pass, then a full 16, then the last 2
  // of the 32. The run stops at loop position 2, hence the cut.
  EXPECT_EQ(passes(runs(g)[0]), (P{{0, 2, 14}, {14, 0, 16}, {30, 0, 2}}));
  EXPECT_EQ(runs(g)[0].exit, std::optional<std::string>("cut"));
}

TEST(SectionRuns, FadeEnvelopeOnlyOnTheRunThatHoldsTheFade) {
  auto l = lane();
  l.fade_in_beats = 4;
  l.fade_in_curve = "linear";
  auto g = plan({block("b", 8, {l}, {treatment("stutter", 3)})}, GeometryOptions{"all", {}, {}});
  ASSERT_EQ(runs(g).size(), 2u);
  // The treatment targets the lane, so the lane envelope holds the fade and
  // each run takes its part of it.
  ASSERT_TRUE(runs(g)[0].envelope);
  EXPECT_EQ(runs(g)[0].envelope->front().gain, 0);
  ASSERT_TRUE(runs(g)[1].envelope);
  // The second run starts at quarter note 12, long after the 4-beat fade has finished, so its part
  // of the envelope opens at full gain.
  EXPECT_EQ(runs(g)[1].envelope->front().gain, 1);

  auto plain = plan({block("b", 8, {l})});
  const auto& env = runs(plain).at(0).envelope;
  ASSERT_TRUE(env);
  // Sixteen steps of a quarter beat give 17 points; index 8 lies at beat 2, halfway up the linear
  // fade.
  ASSERT_EQ(env->size(), 17u);
  EXPECT_EQ(env->front().qn, 0);
  EXPECT_EQ(env->back().qn, 4);
  EXPECT_EQ((*env)[8].gain, 0.5);
}

TEST(SectionRuns, GainPointsMakeAnEnvelopeInDecibels) {
  auto l = lane();
  l.gain_envelope = std::vector<types::LanePoint>{{0, 0}, {16, -6}};
  auto g = plan({block("b", 4, {l})});
  const auto& env = runs(g).at(0).envelope;
  ASSERT_TRUE(env);
  ASSERT_EQ(env->size(), 17u);
  EXPECT_EQ((*env)[8].qn, 8);
  // Interpolation runs in decibels before conversion: halfway from 0 to -6 dB is -3 dB, and
  // 10^(-3/20) is 0.707946. Interpolating the linear gains would give about 0.75.
  EXPECT_EQ((*env)[8].gain, 0.707946);
}

TEST(Curves, ShapesEnvelopesAndClips) {
  EXPECT_EQ(geometry::fade_shape_gain(true, "linear", 0.5), 0.5);
  EXPECT_EQ(geometry::fade_shape_gain(false, "linear", 0.5), 0.5);
  EXPECT_EQ(treatments::round6(geometry::fade_shape_gain(true, "sCurve", 0.5)), 0.5);
  // At the midpoint the exponential shape is the cube of the position, 0.5^3.
  EXPECT_EQ(geometry::fade_shape_gain(true, "exponential", 0.5), 0.125);
  // An unknown shape name gives the equal-power gain here instead of failing.
  for (const char* shape : {"equalPower", "other"})
    EXPECT_EQ(treatments::round6(geometry::fade_shape_gain(true, shape, 0.5)), 0.707107) << shape;
  auto c = geometry::curve(0, 4, true, "linear");
  ASSERT_EQ(c.size(), 17u);
  // Exact comparison works because multiples of 0.25 and 0.0625 have exact binary forms.
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].x, 0.25 * i);
    EXPECT_EQ(c[i].g, 0.0625 * i);
  }
  // An empty envelope means unity gain: clipping it yields a point at each end of the range, or a
  // single point when the range has no length.
  auto clipped = geometry::clip_env({}, 2, 6);
  ASSERT_EQ(clipped.size(), 2u);
  EXPECT_EQ(clipped[1].x, 6);
  EXPECT_EQ(clipped[1].g, 1);
  EXPECT_EQ(geometry::clip_env({}, 6, 6).size(), 1u);
  // The product has a point wherever either input has one: 0, 2 and 4. At 2 the first envelope
  // interpolates to 0.5 and the second holds 0.5, giving 0.25.
  auto prod = geometry::mul_env({{0, 1}, {4, 0}}, {{2, 0.5}});
  ASSERT_EQ(prod.size(), 3u);
  EXPECT_EQ(prod[1].x, 2);
  EXPECT_EQ(prod[1].g, 0.25);
}

// One bar at 97 bpm is 109113.402 frames. The compiler law's figures are multiples of the rounded
// bar, so three bars make 327339; j15 rounds the running position, so 218226.804 becomes 218227
// and 327340.206 becomes 327340.
TEST(FrameLaws, BlockFramesUnderBothLaws) {
  struct Case {
    const char* law;
    std::vector<double> starts;
    double total;
  } cases[] = {{"compiler", {0, 109113, 218226}, 327339}, {"j15", {0, 109113, 218227}, 327340}};
  for (const auto& c : cases) {
    auto g = plan({block("a", 1, {}), block("b", 1, {}), block("c", 1, {})}, GeometryOptions{{}, c.law, {}},
                  GeometryTiming{44100, 97});
    std::vector<double> starts;
    // A missing start frame becomes -1, which matches no expected value.
    for (const auto& b : g.blocks) starts.push_back(b.start_frame.value_or(-1));
    EXPECT_EQ(starts, c.starts) << c.law;
    EXPECT_EQ(g.total_frames, std::optional<double>(c.total)) << c.law;
    EXPECT_EQ(g.law, std::optional<std::string>(c.law));
  }
  // Sixteen quarter notes at 120 bpm last 8 seconds, or 384000 frames at 48000 Hz.
  auto whole = plan({block("a", 4, {})}, {}, GeometryTiming{48000, 120});
  EXPECT_EQ(whole.blocks[0].length_frames, std::optional<double>(384000));
  auto none = plan({block("a", 4, {lane()})});
  EXPECT_FALSE(none.total_frames);
  EXPECT_FALSE(none.law);
  EXPECT_FALSE(runs(none).at(0).start_frame);
}

TEST(FrameLaws, J15CutsTheOverrunOfTheLastPass) {
  // 24000.4 frames per quarter note: 60 s / 100 bpm at 40000.666... Hz.
  const double rate = 24000.4 * 100 / 60;
  // A loop of 16 quarter notes is 384006.4 frames and rounds to 384006. Passes start at multiples
  // of that rounded length, so the third starts at 768012, although 32 quarter notes alone would
  // round to 768013. The run ends with its last pass at 1152018, not at the 1152019 that 48
  // quarter notes round to.
  auto g = plan({block("b", 12, {lane()})}, {}, GeometryTiming{rate, 100});
  const auto& r = runs(g).at(0);
  EXPECT_EQ(r.loop_frames, std::optional<double>(384006));
  EXPECT_EQ(r.start_frame, std::optional<double>(0));
  EXPECT_EQ(r.end_frame, std::optional<double>(1152018));
  std::vector<double> starts, lengths;
  for (const auto& p : r.passes) {
    starts.push_back(*p.start_frame);
    lengths.push_back(*p.length_frames);
  }
  EXPECT_EQ(starts, (std::vector<double>{0, 384006, 768012}));
  EXPECT_EQ(lengths.back(), 384006);
}

TEST(FrameLaws, CompilerFramesComeFromThePasses) {
  // The empty first block pushes the lane off frame 0, so the run's start, first wrap and end are
  // checked against its passes at a nonzero offset.
  auto g = plan({block("a", 1, {}), block("b", 8, {lane()})}, GeometryOptions{{}, "compiler", {}},
                GeometryTiming{44100, 97});
  const auto& r = runs(g).at(0);
  ASSERT_EQ(r.passes.size(), 2u);
  EXPECT_EQ(r.passes[0].start_frame, std::optional<double>(109113));
  EXPECT_EQ(r.start_frame, r.passes[0].start_frame);
  EXPECT_EQ(r.first_wrap_frame, r.passes[1].start_frame);
  EXPECT_EQ(r.end_frame, std::optional<double>(*r.passes[1].start_frame + *r.passes[1].length_frames));
}

TEST(PlanGeometry, StemLoopsShareAKeyAtTheFirstTracksPlace) {
  auto cat = catalog(R"({"scenes":[{"id":"s","meter":"4/4","loopBars":4},{"id":"w","meter":"3/4","loopBars":2}],
      "tracks":[{"id":"a","sceneId":"s","stemKey":"k"},{"id":"z","sceneId":"s"},{"id":"b","sceneId":"w","stemKey":"k"}]})");
  types::LoweredArrangement l;
  auto k = lane();
  k.stem_key = "k";
  auto z = lane();
  z.stem_key = "z";
  // The block lists z before k, yet the k layer must come first: layer order follows the
  // catalogue, not the block. Key k keeps the place of track a while track b supplies the track id
  // and loop length.
  l.blocks = {block("b", 4, {z, k})};
  auto g = geometry::plan_geometry(l, cat, std::nullopt, {});
  ASSERT_EQ(g.layers.size(), 2u);
  EXPECT_EQ(g.layers[0].stem_key, "k");
  EXPECT_EQ(g.layers[0].track_id, std::optional<std::string>("b"));
  EXPECT_EQ(g.layers[0].runs.at(0).loop_qn, 6);  // the second track's 2 bars of 3/4
  EXPECT_EQ(g.layers[1].stem_key, "z");
}

}  // namespace geometry_test
