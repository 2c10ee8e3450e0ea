// Treatment lowering and offline treatment jobs: recipes, keys, drafts cut
// to the section, and timed clips.
#include <gtest/gtest.h>

#include <cmath>

#include "lower_fixture.hpp"
#include "qor_contract/treatments.hpp"

namespace jobs_test {

using namespace qor_contract;
using namespace lower_fixture;
using Timing = treatments::TreatmentJobContext::Timing;

types::ContractTreatment treatment(std::string type, double bar,
                                   std::vector<std::pair<std::string, types::Param>> params = {}) {
  types::ContractTreatment t;
  t.stem_key = "t";
  t.type = std::move(type);
  t.bar = bar;
  // Without params the field stays unset, which is not the same as an empty map.
  if (!params.empty()) {
    t.params = types::Map<types::Param>{};
    for (auto& [k, v] : params) t.params->insert(k, v);
  }
  return t;
}

// A rate of 0 leaves the context untimed. With 48000, a quarter note is 48000 * 60 / 120 = 24000
// frames, and 4 bars end at frame 4 * 4 * 24000 = 384000. The 120 in that formula has to match the
// tempo set above it.
treatments::TreatmentJobContext context(double bars = 4, double loop_bars = 4, double rate = 0) {
  treatments::TreatmentJobContext c;
  c.block_id = "b";
  c.bars = bars;
  c.loop_bars = loop_bars;
  c.tempo = 120;
  if (rate > 0) {
    c.timing = Timing::Frames;
    c.sample_rate = rate;
    c.frames_per_qn = rate * 60 / 120;
    c.end_frame = bars * 4 * c.frames_per_qn;
  }
  return c;
}

// Canonical JSON puts the object keys in a fixed order, so steps can be compared as plain text.
std::string steps_text(const types::TreatmentJob& j) {
  return canonical::canonical_json(types::to_json(j.steps));
}

TEST(TreatmentJob, RecipesByType) {
  // Bars count from 1, so bar 2 starts at beat 4. The hp_sweep case shows the wrap: 3 bars from
  // bar 2 in a 2-bar loop take beats 4 to 8, then 0 to 8, and the two pieces are joined. The
  // lp_sweep case has one piece and skips the concat.
  struct Case {
    types::ContractTreatment t;
    double bars, loop_bars;
    const char* steps;
    // Clips and steps are counted apart: stutter plays one trimmed beat four times, and a gap of 4
    // beats empties the bar, leaving neither.
    size_t clips;
  } cases[] = {
      {treatment("tape_stop", 1), 4, 4,
       R"([{"bpm":120,"duration_beats":4,"input":"stem","op":"trim-range","output":"src","start_beat":0},)"
       R"({"curve":"exp","input":"src","op":"tape-stop","output":"out","span_seconds":1}])",
       1},
      {treatment("reverse_bar", 2), 4, 4,
       R"([{"bpm":120,"duration_beats":4,"input":"stem","op":"trim-range","output":"out","reverse":true,"start_beat":4}])",
       1},
      {treatment("hp_sweep", 2, {{"bars", types::Param{3.0}}}), 4, 2,
       R"([{"bpm":120,"duration_beats":4,"input":"stem","op":"trim-range","output":"p0","start_beat":4},)"
       R"({"bpm":120,"duration_beats":8,"input":"stem","op":"trim-range","output":"p1","start_beat":0},)"
       R"({"inputs":["p0","p1"],"op":"concat","output":"src"},)"
       R"({"curve":"exp","end_hz":1200,"input":"src","op":"filter-sweep","output":"out","start_hz":20,"type":"highpass"}])",
       1},
      {treatment("lp_sweep", 3, {{"curve", types::Param{std::string("linear")}}}), 4, 4,
       R"([{"bpm":120,"duration_beats":4,"input":"stem","op":"trim-range","output":"p0","start_beat":8},)"
       R"({"curve":"linear","end_hz":500,"input":"p0","op":"filter-sweep","output":"out","start_hz":16000,"type":"lowpass"}])",
       1},
      {treatment("stutter", 1, {{"repeats", types::Param{std::string("4")}}}), 4, 4,
       R"([{"bpm":120,"duration_beats":1,"input":"stem","op":"trim-range","output":"src0","start_beat":0}])", 4},
      {treatment("gap", 1, {{"beats", types::Param{4.0}}}), 4, 4, "[]", 0},
      {treatment("asset_riser", 1, {{"beats", types::Param{8.0}}}), 4, 4,
       R"([{"bpm":120,"duration_beats":4,"input":"stem","op":"trim-range","output":"out","start_beat":12}])", 1},
  };
  for (const auto& c : cases) {
    auto j = treatments::build_treatment_job(c.t, context(c.bars, c.loop_bars));
    ASSERT_TRUE(j) << c.t.type;
    EXPECT_EQ(steps_text(*j), c.steps) << c.t.type;
    EXPECT_EQ(j->clips.size(), c.clips) << c.t.type;
    // The key is the steps text plus a version, so any change to a recipe changes the key too.
    EXPECT_EQ(j->key, R"({"steps":)" + std::string(c.steps) + R"(,"v":1})") << c.t.type;
  }
}

TEST(TreatmentJob, GapKeyAndSharedKeysAcrossSections) {
  auto gap = treatments::build_treatment_job(treatment("gap", 1), context());
  ASSERT_TRUE(gap);
  // With no beats given, the gap leaves the first 2 of the bar's 4 beats, so one trim remains.
  EXPECT_EQ(gap->key,
            R"({"steps":[{"bpm":120,"duration_beats":2,"input":"stem","op":"trim-range","output":"out","start_beat":0}],"v":1})");
  auto elsewhere = context(8);
  elsewhere.block_id = "other";
  elsewhere.start_qn = 64;
  auto again = treatments::build_treatment_job(treatment("gap", 5), elsewhere);  // bar 5 of a 4-bar loop is bar 1
  ASSERT_TRUE(again);
  // Block id and position are not part of the key, so equal audio is shared between sections. Only
  // the placement differs: 64 + 4 bars * 4 beats = 80.
  EXPECT_EQ(again->key, gap->key);
  EXPECT_EQ(again->start_qn, 80);
}

TEST(TreatmentJob, RollPiecesShareTrimmedFiles) {
  auto j = treatments::build_treatment_job(treatment("fill_roll8", 1), context());
  ASSERT_TRUE(j);
  ASSERT_EQ(j->clips.size(), 8u);
  // Eight clips need four steps, because neighbouring pieces use the same source: clips 0 and 1
  // play src0, clip 2 starts src1.
  EXPECT_EQ(j->steps.size(), 4u);
  // The gain climbs by 0.04375 per piece, and 0.69375 + 7 * 0.04375 reaches 1 at the last one.
  const double gains[] = {0.69375, 0.7375};
  EXPECT_EQ(j->clips[0].gain, gains[0]);
  EXPECT_EQ(j->clips[1].gain, gains[1]);
  EXPECT_EQ(j->clips[7].gain, 1);
  EXPECT_EQ(j->clips[0].source, "src0");
  EXPECT_EQ(j->clips[1].source, "src0");
  EXPECT_EQ(j->clips[2].source, "src1");
  EXPECT_EQ(j->clips[7].at_qn, 3.5);
}

TEST(TreatmentJob, EchoesAreCutAtTheSectionEnd) {
  auto wash = treatments::build_treatment_job(treatment("crash_wash", 1), context());
  ASSERT_TRUE(wash);
  std::vector<double> gains;
  for (const auto& c : wash->clips) gains.push_back(c.gain);
  // The hit is followed by four echoes, each at 0.55 of the one before. The last, 0.09150625, is
  // rounded to six decimals.
  EXPECT_EQ(gains, (std::vector<double>{1, 0.55, 0.3025, 0.166375, 0.091506}));
  // At the last bar the echoes past the end are dropped, the last one cut.
  auto late = treatments::build_treatment_job(
      treatment("impact_hit", 4, {{"spacing_beats", types::Param{1.5}}, {"taps", types::Param{4.0}}}), context());
  ASSERT_TRUE(late);
  // The echoes would fall at 1.5, 3, 4.5 and 6 beats, but bar 4 is the last bar and has only 4
  // beats left. The last two are dropped, and the one at 3 is cut to 1 beat.
  ASSERT_EQ(late->clips.size(), 3u);
  EXPECT_EQ(late->clips[2].at_qn, 3);
  EXPECT_EQ(late->clips[2].length_qn, 1);
  EXPECT_EQ(late->length_qn, 4);
  auto only_hit = treatments::build_treatment_job(treatment("crash_wash", 1, {{"taps", types::Param{0.0}}}), context());
  EXPECT_EQ(only_hit->clips.size(), 1u);
}

TEST(TreatmentJob, TimedClipsGetFramesAndFades) {
  struct Case {
    double rate, fade;
  } cases[] = {{44100, 221}, {48000, 240}};
  // Both fades match 5 ms: 48000 * 0.005 is 240, and 44100 * 0.005 is 220.5, rounded up to 221.
  for (const auto& c : cases) {
    auto j = treatments::build_treatment_job(treatment("reverse_bar", 1), context(4, 4, c.rate));
    ASSERT_TRUE(j);
    ASSERT_EQ(j->clips.size(), 1u);
    EXPECT_EQ(j->clips[0].fade_in_frames, std::optional<double>(c.fade)) << c.rate;
    EXPECT_EQ(j->clips[0].fade_out_frames, std::optional<double>(c.fade)) << c.rate;
    EXPECT_EQ(j->start_frame, std::optional<double>(0));
    EXPECT_EQ(j->length_frames, j->clips[0].frames);
  }
  auto untimed = treatments::build_treatment_job(treatment("reverse_bar", 1), context());
  // Without a sample rate the frame fields stay empty instead of being 0, which would be a valid
  // frame.
  EXPECT_FALSE(untimed->clips[0].frames);
  EXPECT_FALSE(untimed->start_frame);
}

TEST(TreatmentJob, BarsModesAndAbsentCases) {
  auto sweep = treatments::build_treatment_job(treatment("hp_sweep", 3, {{"bars", types::Param{8.0}}}), context());
  // A sweep can't run past its section: from bar 3 of 4, the 8 bars asked for become 4 - 3 + 1 =
  // 2.
  EXPECT_EQ(sweep->bars, 2);
  auto add = treatments::build_treatment_job(treatment("asset_hit", 1, {{"hit_beats", types::Param{12.0}}}), context());
  EXPECT_EQ(add->bars, 1);
  EXPECT_EQ(add->mode, "add");
  // An unsupported type, a type in the wrong case, a loop of zero bars and the asset scope each
  // give no job.
  EXPECT_FALSE(treatments::build_treatment_job(treatment("loop", 1), context()));
  EXPECT_FALSE(treatments::build_treatment_job(treatment("Gap", 1), context()));
  EXPECT_FALSE(treatments::build_treatment_job(treatment("gap", 1), context(4, 0)));
  auto scoped = context();
  scoped.scope = "asset";
  EXPECT_FALSE(treatments::build_treatment_job(treatment("gap", 1), scoped));
}

TEST(LowerTreatment, BarsAndSweepLengths) {
  auto t = [](double bar, std::optional<types::Param> bars = std::nullopt, std::string type = "hp_sweep") {
    types::Treatment x;
    x.id = "x";
    x.type = std::move(type);
    x.bar = bar;
    if (bars) {
      x.params = types::Map<types::Param>{};
      x.params->insert("bars", *bars);
    }
    return x;
  };
  // The bar must lie between 1 and 8, the section's length. NaN has its own case, as every ordered
  // comparison with it is false.
  EXPECT_FALSE(treatments::lower_treatment(t(0), "k", false, 8, 0));
  EXPECT_FALSE(treatments::lower_treatment(t(9), "k", false, 8, 0));
  EXPECT_FALSE(treatments::lower_treatment(t(NAN), "k", false, 8, 0));
  auto four = t(7, types::Param{4.0});
  auto cut = treatments::lower_treatment(four, "k", false, 8, 0);
  ASSERT_TRUE(cut);
  // From bar 7 of 8, two bars remain, so 4 becomes 2.
  EXPECT_EQ(std::get<double>(cut->params->get("bars")->v), 2);
  EXPECT_EQ(std::get<double>(four.params->get("bars")->v), 4);  // the document's map is untouched
  // A text value is replaced by the number 1, although two bars would fit.
  auto text = treatments::lower_treatment(t(7, types::Param{std::string("3")}), "k", false, 8, 0);
  EXPECT_EQ(std::get<double>(text->params->get("bars")->v), 1);
  // Nothing is filled in when the treatment has no params.
  EXPECT_FALSE(treatments::lower_treatment(t(7), "k", false, 8, 0)->params);
  auto gain = treatments::lower_treatment(t(1, std::nullopt, "gap"), "k", true, 8, -2);
  EXPECT_EQ(gain->gain_db, std::optional<double>(-2));
  // A gain of 0 dB changes nothing and is left unset.
  EXPECT_FALSE(treatments::lower_treatment(t(1, std::nullopt, "gap"), "k", true, 8, 0)->gain_db);
  EXPECT_EQ(gain->stem_key, "k");
}

TEST(Round6, ExactBinaryHalves) {
  // 1/128 is exactly 0.0078125, a true half at the sixth decimal, and goes away from zero for both
  // signs. 0.1234565 has no exact binary form and comes out as 0.123456.
  const std::pair<double, double> cases[] = {
      {1.0 / 128, 0.007813}, {-1.0 / 128, -0.007813}, {1.0000005, 1.000001}, {0.9999995, 1},
      {0.1234565, 0.123456}, {2.5e-7, 0}, {1e21, 1e21},
  };
  for (auto [x, want] : cases) EXPECT_EQ(treatments::round6(x), want) << x;
  // A plain comparison treats -0 and 0 as equal, so the sign bit is checked to make sure a tiny
  // negative gives positive zero.
  EXPECT_FALSE(std::signbit(treatments::round6(-1.5e-7)));
  EXPECT_TRUE(std::isnan(treatments::round6(NAN)));
}

}  // namespace jobs_test
