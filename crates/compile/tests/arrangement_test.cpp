// The planned arrangement's lowering and its composition into the live graph.

#include "fixture.hpp"

#include "qor_compile/arrangement/arrangement.hpp"
#include "qor_compile/owners.hpp"

namespace {

using namespace ctest;
namespace arr = qor_compile::arrangement;
namespace k = qor_graph::desc::kind;

arr::Hash hash(std::uint8_t n) {
  arr::Hash h{};
  h[0] = n;
  return h;
}

struct Stems final : arr::StemSource {
  std::map<arr::Hash, qor_graph::desc::SampleRef> map;
  mutable int asked = 0;
  qor_graph::desc::SampleRef stem(const arr::Hash& h) const override {
    ++asked;
    const auto it = map.find(h);
    return it == map.end() ? nullptr : it->second;
  }
};

arr::ArrPlan small_plan() {
  arr::ArrPlan p;
  p.meters = {{0, 1.0, 4, 4}, {192000, 3.0, 3, 4}};
  p.scenes = {{U(0x100), 9.0}};
  arr::ArrBus b;
  b.key = {U(0x100), U(0x400)};
  b.scene_route = U(0x100);
  b.gain_db = -3;
  b.fx = {arr::fx::Ducker{{0, 1}, {}, {0.5, 0.25, 0}, 2}};
  p.buses = {b};
  arr::ArrTrack t;
  t.scene = U(0x100);
  t.track = U(0x200);
  t.bus_route = b.key;
  t.clips = {{0, 96000, 0, hash(1), 144, 144, 1}};
  t.points = std::vector<std::pair<std::uint64_t, double>>{};
  t.pan = 3;
  arr::ArrTrack master = t;
  master.track = U(0x201);
  master.bus_route.reset();
  master.points.reset();
  master.muted = true;
  p.tracks = {t, master};
  p.declick = 144;
  return p;
}

TEST(ArrangementLower, GoldenPlanNodeByNode) {
  Stems stems;
  stems.map[hash(1)] = buffer(1, 96000);
  qor_graph::desc::GraphDesc g;
  const auto out = arr::lower(small_plan(), stems, arr::LowerOptions{}, g);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(dump(g),
            "part 1\n"
            "200/32 Placed [] c3\n"
            "200/33 LaneGain [1] c3\n"
            "200/34 Fader [0 1] c3\n"
            "200/35 Meter [327681] c3\n"
            "200/36 Mute [1] c3\n"
            "201/32 Placed [] c3\n"
            "201/34 Fader [0 1] c3\n"
            "201/35 Meter [327682] c3\n"
            "201/36 Mute [0] c3\n"
            "400/37 Sum [] c3\n"
            "400/48 Ducker [0.5 0.25 0] c3\n"
            "400/33 LaneGain [1] c3\n"
            "400/34 Fader [-3 0] c3\n"
            "400/35 Meter [327683] c3\n"
            "4/37 Sum [] c3\n"
            "100/37 Sum [] c3\n"
            "100/34 Fader [6 0] c3\n"
            "100/35 Meter [327684] c3\n"
            "4/38 Mute [1] c3\n"
            "4/35 Meter [327680] c3\n"
            "200/32 > 200/33\n"
            "200/33 > 200/34\n"
            "200/34 > 200/35\n"
            "200/35 > 200/36\n"
            "201/32 > 201/34\n"
            "201/34 > 201/35\n"
            "201/35 > 201/36\n"
            "400/37 > 400/48\n"
            "400/48 > 400/33\n"
            "400/33 > 400/34\n"
            "400/34 > 400/35\n"
            "200/36 > 400/37\n"
            "400/35 > 100/37\n"
            "100/37 > 100/34\n"
            "100/34 > 100/35\n"
            "100/35 > 4/37\n"
            "201/36 > 4/37\n"
            "4/37 > 4/35\n"
            "4/35 > 4/38\n");
  EXPECT_EQ(out->output, (NodeId{{0, 4}, {38}}));
  EXPECT_TRUE(out->missing.empty());
  // Meters (bar 1, 4/4) and (bar 3, 3/4) sit at 0 and 8 quarter notes.
  const auto& map = *g.meter_maps[2];
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map[1].origin_ppq, 8.0);
  EXPECT_EQ(map[1].frame, 192000u);
  EXPECT_EQ(g.clocks[2].tempo.numerator, 4);
  // The bus's ducker carries its grid and preset for the processor.
  const auto& duck = *std::get<k::Ducker>(g.node({0, 0x400}, {48})->kind).desc;
  EXPECT_EQ(duck.onsets, (std::vector<double>{0, 1}));
  EXPECT_EQ(duck.preset, 2);
  EXPECT_EQ(duck.level, 1.0f);
  // The track's placed table holds its one clip, with its fades, on layer 0.
  const auto& placed = *std::get<k::Placed>(g.node({0, 0x200}, {32})->kind).table;
  ASSERT_EQ(placed.layers[0].size(), 1u);
  EXPECT_EQ(placed.layers[0][0], (qor_graph::arrangement::Placement{0, 96000, 0, 144, 144, 0, 0, true}));
  EXPECT_TRUE(placed.layers[1].empty());
  EXPECT_EQ(placed.buffers.size(), 1u);
  EXPECT_TRUE(std::get<k::LaneGain>(g.node({0, 0x200}, {33})->kind).points->frames.empty());
}

TEST(ArrangementLower, Refusals) {
  Stems stems;
  stems.map[hash(1)] = buffer(1, 96000, 44100);
  struct Case {
    const char* what;
    std::function<void(arr::ArrPlan&)> edit;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"plan rate", [](arr::ArrPlan& p) { p.rate = 44100; }, "RateMismatch { plan: 44100, device: 48000.0 }"},
      {"tempo", [](arr::ArrPlan& p) { p.bpm = 0; }, "BadTempo"},
      {"zero denominator", [](arr::ArrPlan& p) { p.meters[1].den = 0; }, "BadTempo"},
      {"first bar 0.5", [](arr::ArrPlan& p) { p.meters[0].bar = 0.5; }, "BadTempo"},
      {"bars going back", [](arr::ArrPlan& p) { p.meters[1].bar = 0.9; }, "BadTempo"},
      {"stem rate", [](arr::ArrPlan&) {}, fmt::format("StemRate {{ track: {}, rate: 44100.0 }}", U(0x200))},
      {"lane points", [](arr::ArrPlan& p) { p.tracks[0].points = {{{10, 1.0}, {10, 1.0}}}; p.tracks[0].clips.clear(); },
       fmt::format("BadLanePoints {{ track: {} }}", U(0x200))},
      {"reserved track", [](arr::ArrPlan& p) { p.tracks[0].track = U(7); }, fmt::format("ReservedUuid({})", U(7))},
  };
  for (const auto& c : cases) {
    auto plan = small_plan();
    c.edit(plan);
    qor_graph::desc::GraphDesc g;
    const auto out = arr::lower(plan, stems, arr::LowerOptions{}, g);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().debug(), c.expected) << c.what;
  }
  // Two meters at one bar and frame are accepted.
  auto plan = small_plan();
  plan.meters[1] = plan.meters[0];
  plan.tracks.clear();
  qor_graph::desc::GraphDesc g;
  EXPECT_TRUE(arr::lower(plan, stems, arr::LowerOptions{}, g));
}

TEST(ArrangementLower, MissingStemsAreListedOnceAndOverflowIsCounted) {
  Stems stems;
  stems.map[hash(2)] = buffer(2, 100);
  auto plan = small_plan();
  plan.tracks[0].clips.clear();
  for (std::uint64_t i = 0; i < 10; ++i) plan.tracks[0].clips.push_back({i * 10, 5, 0, hash(1), 0, 0, 1});
  for (int i = 0; i < 5; ++i) plan.tracks[1].clips.push_back({0, 50, 0, hash(2), 0, 0, 1});
  qor_graph::desc::GraphDesc g;
  const auto out = arr::lower(plan, stems, arr::LowerOptions{}, g);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->missing, std::vector<arr::Hash>{hash(1)});
  ASSERT_EQ(out->overflow.size(), 1u);
  EXPECT_EQ(out->overflow[0].track, U(0x201));
  EXPECT_EQ(out->overflow[0].dropped, 2u);
  // Eleven clips name the missing stem (ten on one track, one on the other), five the found one.
  EXPECT_EQ(stems.asked, 12) << "a missing stem is asked again at every clip; a found one once per track";
}

TEST(ArrangementLower, TreatmentLanesAndUnmeteredNodes) {
  Stems stems;
  stems.map[hash(1)] = buffer(1, 96000);
  auto plan = small_plan();
  plan.tracks[1].treatments = true;
  plan.tracks[1].track = plan.tracks[0].track;
  qor_graph::desc::GraphDesc g;
  ASSERT_TRUE(arr::lower(plan, stems, arr::LowerOptions{48000, 1.0, {3}, false}, g));
  const auto text = dump(g);
  EXPECT_NE(text.find("200/40 Placed [] c3\n200/42 Fader [0 1] c3\n200/43 Meter [] c3\n200/44 Mute [0] c3\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("4/37 > 4/38"), std::string::npos);
}

TEST(ArrangementFades, DeclickWhereClipsDoNotAbut) {
  using PC = arr::PlanClip;
  struct Case {
    const char* what;
    std::vector<PC> clips;
    std::size_t index;
    std::pair<std::uint64_t, std::uint64_t> expected;
  };
  const std::vector<Case> cases{
      {"alone, halved", {PC{{}, {}, 0, 1000, 0, 1}}, 0, {500, 500}},
      {"abutting loops: first", {PC{{}, {}, 0, 4000, 0, 1}, PC{{}, {}, 4000, 4000, 0, 1}}, 0, {600, 0}},
      {"abutting loops: second", {PC{{}, {}, 0, 4000, 0, 1}, PC{{}, {}, 4000, 4000, 0, 1}}, 1, {0, 600}},
      {"a tail never fades in", {PC{{}, {}, 9000, 4000, 0, 2}}, 0, {0, 600}},
      {"own fades win", {PC{10, 20, 0, 4000, 0, 1}}, 0, {10, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(arr::resolve_clip_fades(c.clips, c.index, 600), c.expected) << c.what;
}

TEST(ArrangementHosting, ExternalSlotsTakeTheirPlacement) {
  arr::ArrBus b;
  b.fx = {arr::fx::Plugin{U(0x501), "p", "n", "external", true}, arr::fx::Plugin{U(0x502), "", "", "builtin", true},
          arr::fx::Plugin{std::nullopt}, arr::fx::Plugin{U(0x503)}, arr::fx::Ducker{}};
  auto link = std::make_shared<qor_graph::bridge::ChainLink>();
  const auto hosted = b.host([&](const MU& id) -> std::optional<std::variant<arr::ChainLinkRef, arr::place::Covered>> {
    if (id == U(0x501)) return link;
    if (id == U(0x503)) return arr::place::Covered{};
    return std::nullopt;
  });
  ASSERT_TRUE(std::holds_alternative<arr::fx::Hosted>(hosted.fx[0]));
  EXPECT_EQ(std::get<arr::place::Live>(std::get<arr::fx::Hosted>(hosted.fx[0]).place).link, link);
  EXPECT_TRUE(std::holds_alternative<arr::fx::Plugin>(hosted.fx[1]));
  EXPECT_TRUE(std::holds_alternative<arr::fx::Plugin>(hosted.fx[2]));
  EXPECT_TRUE(std::holds_alternative<arr::place::Covered>(std::get<arr::fx::Hosted>(hosted.fx[3]).place));
  EXPECT_EQ(hosted.user_fx().size(), 4u);
  EXPECT_TRUE(hosted.has_ducker());
  EXPECT_FALSE(hosted.has_motion());
}

TEST(Golden, ArrangementComposedIntoTheLiveGraph) {
  auto s = scene(0x110);
  s->tracks = {track(0x210)};
  auto p = project({s});
  auto live = must(compile(*p, playing(0x110), samples::FixedTable{}, CompileOptions{}));
  Stems stems;
  stems.map[hash(1)] = buffer(1, 96000);
  auto plan = small_plan();
  plan.buses.clear();
  plan.scenes.clear();
  plan.tracks.resize(1);
  plan.tracks[0].bus_route.reset();
  const auto composed = owners::compose(live.desc, plan, stems, owners::ComposeSettings{0.5, 0.8, 1.0, 2.0}, 48000);
  ASSERT_TRUE(composed) << composed.error().debug();
  EXPECT_EQ(dump(live.desc),
            "1/4 Sum [] c0\n"
            "1/5 Output [] c0\n"
            "2/8 Clock [] c0\n"
            "3/8 Clock [] c0\n"
            "5/38 Mute [0.5] c0\n"
            "6/4 SumUnaligned [] c0\n"
            "4/8 Clock [] c0\n"
            "part 1\n"
            "2/3 Vca [0] c1\n"
            "110/4 Sum [] c1\n"
            "210/0 Silent [] c1\n"
            "210/1 Fader [0 0] c1\n"
            "210/2 Meter [65536] c1\n"
            "110/1 Fader [0 0] c1\n"
            "110/2 Meter [196608] c1\n"
            "2/45 Hold [1 0] c1\n"
            "part 2\n"
            "200/32 Placed [] c3\n"
            "200/33 LaneGain [1] c3\n"
            "200/34 Fader [0 1] c3\n"
            "200/35 Meter [327681] c3\n"
            "200/36 Mute [1] c3\n"
            "4/37 Sum [] c3\n"
            "4/38 Mute [0.8] c3\n"
            "4/35 Meter [327680] c3\n"
            "4/45 Hold [2 0] c3\n"
            "1/4 > 5/38\n"
            "5/38 > 6/4\n"
            "6/4 > 1/5\n"
            "210/0 > 210/1\n"
            "210/1 > 210/2\n"
            "210/2 > 110/4\n"
            "2/3 ~> 210/1\n"
            "110/4 > 110/1\n"
            "110/1 > 110/2\n"
            "110/2 > 1/4\n"
            "110/2 > 2/45\n"
            "200/32 > 200/33\n"
            "200/33 > 200/34\n"
            "200/34 > 200/35\n"
            "200/35 > 200/36\n"
            "200/36 > 4/37\n"
            "4/37 > 4/35\n"
            "4/35 > 4/38\n"
            "4/38 > 6/4\n"
            "4/37 > 4/45\n"
            "4/38 > 4/45\n");
  EXPECT_EQ(composed->deck_holds, (std::vector<NodeId>{{{0, 2}, {45}}}));
  EXPECT_EQ(composed->arrangement_output, (NodeId{{0, 4}, {38}}));

  // A scene render has no master sum.
  CompileOptions render;
  render.target = target::Scene{U(0x110)};
  auto r = must(compile(*p, DeckState{}, samples::FixedTable{}, render));
  const auto before = dump(r.desc);
  const auto not_live = owners::compose(r.desc, plan, stems, owners::ComposeSettings{}, 48000);
  ASSERT_FALSE(not_live);
  EXPECT_EQ(not_live.error().debug(), "NotLive");
  EXPECT_EQ(dump(r.desc), before);
}

TEST(ArrangementCompose, BothDecksGetHoldsInPartOrder) {
  auto p = project({scene(0x100)}, {scene(0x110)});
  auto live = must(compile(*p, playing(0x100, 0x110), samples::FixedTable{}, CompileOptions{}));
  Stems stems;
  arr::ArrPlan empty;
  const auto composed = owners::compose(live.desc, empty, stems, owners::ComposeSettings{}, 48000);
  ASSERT_TRUE(composed);
  EXPECT_EQ(composed->deck_holds, (std::vector<NodeId>{{{0, 2}, {45}}, {{0, 3}, {45}}}));
  EXPECT_EQ(live.desc.parts.size(), 3u);
}

}  // namespace
