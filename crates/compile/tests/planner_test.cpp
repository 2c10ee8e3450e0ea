// The arrangement planner over fixed stage results, its resolution into a
// planned arrangement, and that plan lowered node by node.

#include "fixture.hpp"

#include "qor_compile/arrangement/plan/planner.hpp"
#include "qor_compile/arrangement/plan/resolve.hpp"
#include "qor_json/read.hpp"

namespace {

using namespace ctest;
namespace plan = qor_compile::arrangement::plan;
namespace arr = qor_compile::arrangement;
namespace st = plan::stages;

/// Stages that hand back fixed results and count their calls.
struct FixedStages final : st::ContractStages {
  st::LoweredArrangement lowered;
  st::ArrangementGeometry geometry;
  // Mutable because the overridden stage methods are const and still have to record that they were
  // called.
  mutable int lowers = 0, geometries = 0;
  mutable std::optional<double> rate_seen;
  st::LoweredArrangement lower_literal(const qor_contract::types::ArrangementDoc&,
                                       const qor_contract::types::SceneCatalog&) const override {
    ++lowers;
    return lowered;
  }
  // Also checks what the planner passes in, the edge selection and the device rate, since those
  // arguments can be seen only inside this call.
  st::ArrangementGeometry plan_geometry(const st::LoweredArrangement&, const qor_contract::types::SceneCatalog&,
                                        const st::GeometryOptions& o, const st::EdgeSelection& e) const override {
    ++geometries;
    rate_seen = o.rate;
    EXPECT_EQ(e[0], "all");
    EXPECT_FALSE(e[1].has_value());
    return geometry;
  }
};

// Ids written as text, as the planner sees them. TextKeys parses them back further down, and the
// node dump then shows the same numbers, 100 for the scene and 200 for the first track.
const std::string S = U(0x100).str();
const std::string T1 = U(0x200).str(), T2 = U(0x201).str();

// One lane run from frame 0 with a loop of 96000 frames. The same key fills all three name fields,
// since these tests need no distinction between them.
st::LayerGeometry layer(const std::string& key, std::int64_t end) {
  st::GeometryRun r;
  r.kind = "lane";
  r.start = 0;
  r.end = end;
  r.loop_length = 96000;
  return st::LayerGeometry{key, key, key, {r}};
}

// A small arrangement in which only T1 can play at 48000 Hz: it goes through the drums bus, while
// T2 has a stem at another rate and no bus. The members are public so that a test can change them
// before run().
struct World {
  FixedStages stages;
  qor_contract::types::ArrangementDoc doc;
  qor_contract::types::SceneCatalog catalog;
  std::vector<st::CatalogScene> scenes{{S, "verse", "4/4"}};
  std::vector<plan::ResolvedStem> stems;
  plan::mix::MixSnapshot mix;

  World() {
    // The last number is the start of each instance. The third one is marked missing and has a
    // different meter, which drives the marker label and the meter changes checked below.
    stages.lowered.instances = {{"i1", "v1", S, "Verse", false, "4/4", 0},
                                {"i2", "v1", S, "Verse", false, "4/4", 2},
                                {"i3", "v2", S, "Bridge", true, "3/4", 4},
                                {"i4", "v1", S, "Verse", false, "4/4", 5}};
    // Deliberately shorter than the clips, so a test can tell whether the plan's length came from
    // here or from a clip.
    stages.geometry.total_frames = 1000;
    stages.geometry.length_qn = 16;
    // "nolayer" has no entry in the mix, so it leads to neither a track nor a notice.
    stages.geometry.layers = {layer(T1, 192000), layer(T2, 96000), layer("nolayer", 10)};
    // One block per instance, in the same order; markers and meter changes take their frames from
    // these.
    stages.geometry.blocks = {{0, 96000}, {96000, 192000}, {192000, 240000}, {240000, 288000}};
    // The stems are 48000 and 44100 Hz, so whichever rate a test runs at, at most one of them can
    // match the device. The -3 on the first returns with its sign turned as a clip gain of 3 dB.
    stems = {{T1, 48000.0, "stems/" + std::string(64, 'a') + ".wav", std::nullopt, std::nullopt, 0, -3, "lead"},
             {T2, 44100.0, "stems/" + std::string(64, 'b') + ".wav", std::nullopt, std::nullopt, 0, 0, "bass"}};
    plan::mix::LayerMix l1{T1, S, S + "|" + T1, std::nullopt, std::nullopt, S + "|drums", -2, 0.5, std::nullopt,
                           std::nullopt, std::nullopt};
    plan::mix::LayerMix l2{T2, S, S + "|" + T2, std::nullopt, std::nullopt, std::nullopt, 0, 0, -1.5, true,
                           std::nullopt};
    // The two numbers add up to the planned bus gain: -1 + 0.5 = -0.5 dB.
    plan::mix::BusMix drums{S + "|drums", S, "p-drums", -1, 0.5, {}};
    // No layer is routed to this bus, so it gets no plan, and a duck on it is skipped with a
    // notice.
    plan::mix::BusMix idle{S + "|idle", S, "p-idle", 0, std::nullopt, {}};
    mix = plan::mix::MixSnapshot::from_parts({l1, l2}, {drums, idle}, std::vector<std::pair<std::string, double>>{{S, -4}},
                                             true);
  }
  // The fixed stages ignore the rate except to record it, so changing it affects only the
  // planner's own work, such as matching stems and choosing the declick length.
  plan::planner::PlanOutcome run(double rate = 48000, const plan::furniture::Furniture& f = {}) {
    return plan::planner::plan_arrangement_with(stages, plan::planner::PlanInputs{doc, catalog, scenes, stems, mix, 120, rate},
                                                f);
  }
};

TEST(Planner, TracksBusesScenesMetersAndNotices) {
  World w;
  plan::furniture::Furniture f;
  // The two ducks fail differently: the idle bus exists in the mix but nothing plays through it,
  // which gives a notice, while S|none is not a bus of the mix and is left out silently.
  f.ducks = {{S + "|idle", "hard", "four-floor", 0.5, 1}, {S + "|none", "hard", "kicks", 0.5, 1}};
  const auto out = w.run(48000, f);
  EXPECT_EQ(w.stages.lowers, 1);
  EXPECT_EQ(w.stages.geometries, 1);
  EXPECT_EQ(w.stages.rate_seen, 48000.0);
  EXPECT_EQ(out.notices, (std::vector<std::string>{
                             S + "|" + T2 + ": stem is 44100 Hz, the device is 48000 Hz \u2014 silent until re-rendered",
                             S + "|idle: Duck skipped \u2014 none of its tracks play yet"}));
  const auto& p = out.plan;
  // Three milliseconds at the device rate: 48000 * 0.003 = 144.
  EXPECT_EQ(p.declick, 144);
  // The end of T1's clip, not the 1000 frames of the geometry and not the end of the last block at
  // 288000.
  EXPECT_EQ(p.length, 192000);
  ASSERT_EQ(p.tracks.size(), 1u);
  const auto& t = p.tracks[0];
  EXPECT_EQ(t.key, S + "|" + T1);
  EXPECT_EQ(t.bus, S + "|drums");
  EXPECT_FALSE(t.folder) << "a track with a bus has no folder";
  EXPECT_EQ(t.clip_gain_db, 3.0);
  EXPECT_EQ(t.gain_db, -2.0);
  EXPECT_EQ(t.name, "lead");
  // The points are present but empty because the run has no gain of its own.
  ASSERT_TRUE(t.points);
  EXPECT_TRUE(t.points->empty());
  ASSERT_EQ(p.buses.size(), 1u) << "a bus no planned track feeds gets no plan";
  EXPECT_EQ(p.buses[0].gain_db, -0.5);
  EXPECT_EQ(p.buses[0].folder, S);
  ASSERT_TRUE(p.scenes);
  ASSERT_EQ(p.scenes->size(), 1u);
  EXPECT_EQ((*p.scenes)[0].volume_db, -4.0);
  ASSERT_EQ(p.markers.size(), 4u);
  // The missing flag of the third instance is turned into this suffix.
  EXPECT_EQ(p.markers[2].label, "Bridge (missing)");
  EXPECT_EQ(p.markers[1].start, 96000);
  EXPECT_EQ(p.markers[1].end, 192000);
  // 4/4, 4/4, 3/4, 4/4: three meters, the first at frame 0 and bar 1.
  ASSERT_EQ(p.meters.size(), 3u);
  // The second instance repeats 4/4 and opens no new meter. The first is written with start 0 but
  // its meter is reported at bar 1; the 3/4 one takes frame 192000 from the third block and bar 4
  // from its instance.
  EXPECT_EQ(p.meters[0].frame, 0);
  EXPECT_EQ(p.meters[0].bar, 1.0);
  EXPECT_EQ(p.meters[1].num, 3u);
  EXPECT_EQ(p.meters[1].frame, 192000);
  EXPECT_EQ(p.meters[1].bar, 4.0);
  EXPECT_FALSE(p.ducks);
}

// Takes away each input in turn to show what the plan falls back to. Without stems, each layer
// known to the mix gets a notice and no track, and buses disappear along with the tracks that fed
// them.
TEST(Planner, NoStemsNoInstancesAndTheScenesLimit) {
  World w;
  w.stems.clear();
  w.stages.lowered.instances.clear();
  // With the limit flag off, the plan carries no scene list, although the mix still holds a volume
  // for the scene.
  w.mix.within_limit = false;
  const auto out = w.run(44100);
  EXPECT_EQ(out.notices, (std::vector<std::string>{
                             S + "|" + T1 + ": no stem rendered yet \u2014 silent until \"Prepare for arranging\"",
                             S + "|" + T2 + ": no stem rendered yet \u2014 silent until \"Prepare for arranging\""}));
  EXPECT_TRUE(out.plan.tracks.empty());
  EXPECT_TRUE(out.plan.buses.empty());
  EXPECT_FALSE(out.plan.scenes);
  // With no clips left, the length falls back to the geometry's total.
  EXPECT_EQ(out.plan.length, 1000);
  // 44100 * 0.003 = 132.3, which becomes 132 whole frames.
  EXPECT_EQ(out.plan.declick, 132);
  // With no instances to take a meter from, the plan still holds one, 4/4.
  ASSERT_EQ(out.plan.meters.size(), 1u);
  EXPECT_EQ(out.plan.meters[0].num, 4u);
}

// Sixteen is the largest numerator accepted, and 1, 6 and 32 are refused as denominators. The text
// must match exactly: a sign, a leading zero, a trailing space or a second slash is refused, and a
// number too long for 64 bits gives no value instead of wrapping round.
TEST(Planner, TimeSignatureGrammar) {
  using P = std::optional<std::pair<std::int64_t, std::int64_t>>;
  const std::vector<std::pair<std::string, P>> cases{
      {"3/4", P{{3, 4}}}, {"16/16", P{{16, 16}}}, {"17/4", std::nullopt}, {"4/1", std::nullopt},
      {"4/32", std::nullopt}, {"4/6", std::nullopt}, {"4/4/4", std::nullopt}, {"07/8", std::nullopt},
      {"+3/4", std::nullopt}, {"6/8 ", std::nullopt}, {"-0/4", std::nullopt}, {"4", std::nullopt},
      {"/4", std::nullopt}, {"99999999999999999999/4", std::nullopt}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(plan::planner::try_parse_time_signature(text), expected) << text;
}

TEST(Furniture, DuckPlansFromPatternsAndKicks) {
  World w;
  st::ArrangementGeometry g;
  g.length_qn = 2;
  st::GeometryRun r;
  r.kind = "lane";
  r.passes = {{0, 0, 4}};
  g.layers = {{T1, S + "|" + T1, std::nullopt, {r}}};
  // The first entry lays onsets on a fixed grid of half a quarter note across the 2 quarters of
  // the geometry, the second takes them from the kick layer, and the third has depth 0 and is
  // dropped.
  const std::vector<plan::furniture::DuckSettings> ducks{{S + "|drums", "m", "", 1, 1},
                                                         {S + "|drums", "m", "kicks", 1, 1},
                                                         {S + "|drums", "m", "four-floor", 0, 1}};
  // The onsets are out of order and one more than the velocities, so the test covers sorting,
  // merging of near equal onsets and filling in a missing velocity.
  const std::vector<std::pair<std::string, plan::furniture::KickLayer>> kicks{
      {S + "|" + T1, {{3.0004, 3.0, 1.0}, {90, 120}, std::nullopt}}};
  plan::mix::LayerMix lm{S + "|" + T1, S, S + "|" + T1};
  // Works on a copy, to which a layer is added under the same name that the kick layer and the
  // geometry layer use here.
  auto mix = w.mix;
  mix.layers.insert(lm.track_id, lm);
  const auto plans = plan::furniture::duck_plans(g, mix, ducks, kicks);
  ASSERT_EQ(plans.size(), 2u) << "no depth, no plan";
  EXPECT_EQ(plans[0].onsets, (std::vector<double>{0, 0.5, 1, 1.5}));
  EXPECT_EQ(plans[1].onsets, (std::vector<double>{1, 3}));
  // 3.0004 folds into 3.0 with the larger velocity, 120; the onset at 1 has none and counts 127.
  EXPECT_EQ(plans[1].velocities, (std::vector<double>{1, 0.9449}));
}

// A bar of 6/8 is 6 * 4 / 8 = 3 quarter notes, and this replaces the 9 given in the settings; the
// shape is passed through unchanged. The bar length thus follows the scene's meter and not the
// stored value.
TEST(Furniture, BusMotionBarAndAnchors) {
  World w;
  const auto* drums = w.mix.buses.find(S + "|drums");
  // Must stop the test here, since the pointer is dereferenced below.
  ASSERT_NE(drums, nullptr);
  std::vector<st::CatalogScene> six_eight{{S, "verse", "6/8"}};
  const auto settings = *qor_json::parse(R"({"shape":"saw","barQn":9})");
  const auto v = plan::furniture::bus_motion(*drums, &settings, six_eight, w.stages.lowered, st::ArrangementGeometry{},
                                             w.mix);
  EXPECT_EQ(v.as_object().find("barQn")->as_number().to_double(), 3.0);
  EXPECT_EQ(v.as_object().find("shape")->as_string(), "saw");
  const auto& anchors = v.as_object().find("anchorsQn")->as_array();
  ASSERT_EQ(anchors.size(), 3u) << "instance starts of the bus's scene, the missing one left out";
  // The start written for the second instance; the geometry passed in has no blocks that could
  // supply one.
  EXPECT_EQ(anchors[1].as_number().to_double(), 2.0);
  // A bus whose scene has no instance still gets one anchor, at 0, so the list is not empty.
  const auto none = plan::furniture::motion_anchors(plan::mix::BusMix{"x|y", "other"}, w.stages.lowered,
                                                    st::ArrangementGeometry{}, w.mix);
  EXPECT_EQ(none, std::vector<double>{0.0});
}

/// The engine's keys over ids written as text, with one bus per scene named "drums".
struct TextKeys final : plan::resolve::PlanKeys {
  // Scene and track ids are simply parsed, so a text that is no id, such as "nope" or one with
  // extra characters after it, gives no value and leads to the unknown scene or unknown track
  // error.
  std::optional<MU> scene(std::string_view k) const override { return MU::parse(k); }
  std::optional<MU> track(std::string_view k) const override { return MU::parse(k); }
  // Decides by name alone and ignores the scene, so "drums" resolves and "keys" is the unknown bus
  // of the failure cases.
  std::optional<MU> bus(std::string_view, std::string_view name) const override {
    return name == "drums" ? std::optional<MU>(U(0x400)) : std::nullopt;
  }
  // Checks prefix and full length, 6 + 64 + 4 = 74 characters, before reading character 6. Only
  // that character goes into the hash, which is enough to tell the a stem from the b stem.
  std::optional<arr::Hash> stem(std::string_view file) const override {
    if (!file.starts_with("stems/") || file.size() != 6 + 64 + 4) return std::nullopt;
    arr::Hash h{};
    h[0] = static_cast<std::uint8_t>(file[6]);
    return h;
  }
};

// Follows one plan the whole way: planner, resolution of text keys into ids, then lowering into
// graph nodes.
TEST(Resolve, PlannedArrangementLowersNodeByNode) {
  World w;
  const auto out = w.run();
  const auto resolved = plan::resolve::to_arr_plan(out, TextKeys{});
  ASSERT_TRUE(resolved) << resolved.error().debug();
  const auto& a = *resolved;
  EXPECT_EQ(a.rate, 48000u);
  ASSERT_EQ(a.tracks.size(), 1u);
  EXPECT_EQ(a.tracks[0].bus_route, (arr::BusKey{U(0x100), U(0x400)}));
  // The clip's fade is the plan's declick of 144 frames.
  EXPECT_EQ(a.tracks[0].clips.at(0).fade_in, 144u);
  ASSERT_EQ(a.buses.size(), 1u);
  EXPECT_EQ(a.buses[0].scene_route, U(0x100));

  arr::ArrPlan p = a;
  // Returns the same buffer for any hash, as only one track gets this far; its 192000 frames match
  // that track's clip.
  struct OneStem final : arr::StemSource {
    qor_graph::desc::SampleRef b = buffer(1, 192000);
    qor_graph::desc::SampleRef stem(const arr::Hash&) const override { return b; }
  } stems;
  qor_graph::desc::GraphDesc g;
  ASSERT_TRUE(arr::lower(p, stems, arr::LowerOptions{}, g));
  // Levels can be traced from World: the track fader has -2 dB and pan 0.5, the bus -0.5 dB and
  // the scene -4 dB. The edges run from the track chain at 200 into the bus sum 400/37, then the
  // scene sum 100/37, then the final sum 4/37. T2 would be node 201 and is absent because its
  // stem's rate does not match. Node and edge order are part of the comparison.
  EXPECT_EQ(dump(g),
            "part 1\n"
            "200/32 Placed [] c3\n"
            "200/33 LaneGain [1] c3\n"
            "200/34 Fader [-2 0.5] c3\n"
            "200/35 Meter [327681] c3\n"
            "200/36 Mute [1] c3\n"
            "400/37 Sum [] c3\n"
            "400/33 LaneGain [1] c3\n"
            "400/34 Fader [-0.5 0] c3\n"
            "400/35 Meter [327682] c3\n"
            "4/37 Sum [] c3\n"
            "100/37 Sum [] c3\n"
            "100/34 Fader [-4 0] c3\n"
            "100/35 Meter [327683] c3\n"
            "4/38 Mute [1] c3\n"
            "4/35 Meter [327680] c3\n"
            "200/32 > 200/33\n"
            "200/33 > 200/34\n"
            "200/34 > 200/35\n"
            "200/35 > 200/36\n"
            "400/37 > 400/33\n"
            "400/33 > 400/34\n"
            "400/34 > 400/35\n"
            "200/36 > 400/37\n"
            "400/35 > 100/37\n"
            "100/37 > 100/34\n"
            "100/34 > 100/35\n"
            "100/35 > 4/37\n"
            "4/37 > 4/35\n"
            "4/35 > 4/38\n");
}

// Each edit damages one thing in a plan that otherwise resolves, so the error reported must stem
// from that edit.
TEST(Resolve, FailuresInTheirOrder) {
  struct Case {
    const char* what;
    std::function<void(plan::PlannedPlan&)> edit;
    std::string expected;
  };
  // The smallest plan that resolves. It needs the declick, a clip and a stem file: the clip gives
  // the stem cases an entry 0 to fail on.
  const auto base = [] {
    plan::PlannedPlan p;
    p.declick = 144;
    plan::ArrangementTrackPlan t;
    t.key = S + "|" + T1;
    t.clips = {plan::ArrangementClipPlan{}};
    t.stems = plan::TrackStems{"stems/" + std::string(64, 'a') + ".wav"};
    p.tracks = {t};
    return p;
  };
  // A rate must be a whole number that fits 32 unsigned bits, so 4294967296 is one too many. The
  // treatments suffix counts only at the very end of a key; with more text after it, it stays part
  // of the track id, which then fails to parse. An empty bus key is an error here, not a route to
  // master.
  const std::vector<Case> cases{
      {"no declick", [](auto& p) { p.declick.reset(); }, "NoDeclick"},
      {"fractional rate", [](auto& p) { p.rate = 44100.5; }, "BadSampleRate(44100.5)"},
      {"rate too high", [](auto& p) { p.rate = 4294967296.0; }, "BadSampleRate(4294967296.0)"},
      {"no bar in the track key", [](auto& p) { p.tracks[0].key = "x"; }, "BadKey(\"x\")"},
      {"empty bus key", [](auto& p) { p.tracks[0].bus = ""; }, "BadKey(\"\")"},
      {"unknown bus", [](auto& p) { p.tracks[0].bus = S + "|keys"; }, "UnknownBus(\"" + S + "|keys\")"},
      {"no stem files", [](auto& p) { p.tracks[0].stems.reset(); },
       "NoFile { track_key: \"" + S + "|" + T1 + "\", clip: 0 }"},
      {"unknown stem", [](auto& p) { p.tracks[0].clips[0].stem = "elsewhere"; }, "UnknownStem(\"elsewhere\")"},
      {"treatments suffix followed by more", [](auto& p) { p.tracks[0].key += "#treatmentsX"; },
       "UnknownTrack(\"" + T1 + "#treatmentsX\")"},
      {"meter", [](auto& p) { p.meters = {{0, 1, 4, 0}}; }, "BadMeter(0)"},
      {"unknown scene", [](auto& p) { p.tracks[0].key = "nope|" + T1; }, "UnknownScene(\"nope\")"},
  };
  for (const auto& c : cases) {
    plan::planner::PlanOutcome o;
    o.plan = base();
    c.edit(o.plan);
    const auto r = plan::resolve::to_arr_plan(o, TextKeys{});
    // Stops on an unexpected success, because a result that holds a value has no error to read
    // below.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().debug(), c.expected) << c.what;
  }
  // Both ends of the accepted range, zero included.
  for (const double rate : {0.0, 4294967295.0}) {
    plan::planner::PlanOutcome o;
    o.plan = base();
    o.plan.rate = rate;
    EXPECT_TRUE(plan::resolve::to_arr_plan(o, TextKeys{})) << rate;
  }
  plan::planner::PlanOutcome t;
  t.plan = base();
  // At the end of the key the suffix is cut off before the id is looked up, and it sets the
  // treatments flag on the track.
  t.plan.tracks[0].key += "#treatments";
  const auto treated = plan::resolve::to_arr_plan(t, TextKeys{});
  ASSERT_TRUE(treated);
  EXPECT_TRUE(treated->tracks[0].treatments);
}

// A gain above the fader's limit is split: 9 dB becomes 6 dB on the fader and 3 dB as a lane gain
// of 10^(3/20) = 1.4125. Below the range it is held at -60 dB, and NaN counts as 0 dB with a lane
// gain of 1.
TEST(Resolve, GainSplitDuckerAndMotion) {
  plan::planner::PlanOutcome o;
  o.plan.declick = 0;
  // All three buses share one key on purpose. Resolution keeps them apart, unlike the reference
  // repair, which would drop the repeats, and the single duck applies to each of the two whose
  // effects are checked.
  for (double db : {9.0, -80.0, std::nan("")}) o.plan.buses.push_back({S + "|drums", {}, std::nullopt, std::nullopt, db});
  o.plan.ducks = std::vector<plan::ArrangementDuckPlan>{{S + "|drums", "hard", {0.1234567, 1, 2, 3}, {1, 0.5, 2}, 2, 0.5}};
  // An empty object is enough to create a motion entry, with the default values checked below, and
  // it comes after the duck in the effect list.
  o.plan.buses[0].motion = *qor_json::parse("{}");
  o.plan.buses[1].motion = *qor_json::parse("[1]");
  const auto r = plan::resolve::to_arr_plan(o, TextKeys{});
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->buses[0].gain_db, 6.0);
  EXPECT_NEAR(r->buses[0].lane_gain, 1.4125, 1e-4);
  EXPECT_EQ(r->buses[1].gain_db, -60.0);
  EXPECT_EQ(r->buses[2].gain_db, 0.0);
  EXPECT_EQ(r->buses[2].lane_gain, 1.0);
  const auto& duck = std::get<arr::fx::Ducker>(r->buses[0].fx.at(0));
  // Velocities are matched to onsets by position, so a list of another length is dropped whole.
  EXPECT_TRUE(duck.velocities.empty()) << "4 onsets and 3 velocities";
  // Onsets are rounded to six decimal places: 0.1234567 becomes 0.123457.
  EXPECT_EQ(duck.onsets[0], 0.123457);
  EXPECT_EQ(duck.mode, 2);
  EXPECT_EQ(duck.values[0], 1.0);
  const auto& motion = std::get<arr::fx::Motion>(r->buses[0].fx.at(1));
  EXPECT_EQ(motion.config.base_hz, 18000.0);
  EXPECT_EQ(motion.resonance, 0.35);
  EXPECT_EQ(r->buses[1].fx.size(), 1u) << "motion settings that are not an object give no entry";
  // No tie: 0.0005 is stored slightly above its decimal form and so rounds up. 0.125 is exact, and
  // there this rounding differs from js::to_fixed, which gives 0.13.
  EXPECT_EQ(plan::resolve::juce_places(3, 0.0005), 0.001);
  EXPECT_EQ(plan::resolve::juce_places(2, 0.125), 0.12) << "a tie goes to the even digit";
}

// An array is read by position and needs its first eight entries, the rest being optional. An
// object is read by name: unknown names are ignored, a missing fx list counts as empty, and a
// missing volume makes the whole entry unreadable.
TEST(MixSnapshot, ReadsObjectsAndArrays) {
  const auto read_layer = [](const char* text) { return plan::mix::read_layer_mix(*qor_json::parse(text)); };
  const auto read_bus = [](const char* text) { return plan::mix::read_bus_mix(*qor_json::parse(text)); };
  EXPECT_TRUE(read_layer(R"(["t","s","k",null,null,null,1,0])"));
  EXPECT_FALSE(read_layer(R"(["t","s","k",null,null,null])"));
  const auto bus = read_bus(R"({"busKey":"b","sceneId":"s","pluginId":"p","volumeDb":1,"other":2})");
  ASSERT_TRUE(bus);
  EXPECT_TRUE(bus->fx.empty());
  EXPECT_FALSE(read_bus(R"({"busKey":"b","sceneId":"s","pluginId":"p"})"));
  const auto a = *read_layer(R"({"trackId":"t","sceneId":"s","trackKey":"k1","faderDb":0,"pan":0})");
  auto b = a;
  b.track_key = "k2";
  // A repeated track id replaces the earlier value but keeps its place, so "t" is still first,
  // ahead of "u", and now holds k2.
  const auto snap = plan::mix::MixSnapshot::from_parts({a, plan::mix::LayerMix{"u"}, b}, {}, std::nullopt, true);
  ASSERT_EQ(snap.layers.size(), 2u);
  EXPECT_EQ(snap.layers.entries()[0].second.track_key, "k2");
}

}  // namespace
