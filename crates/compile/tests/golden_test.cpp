// Small projects compiled and checked node by node against their expected
// descriptions.

#include "fixture.hpp"

#include "qor_compile/alt.hpp"

namespace {

using namespace ctest;
namespace k = qor_graph::desc::kind;

// Compiles small fixture projects and compares the whole text dump of each description, so the
// order of nodes and edges counts as well as their content. Fields the dump leaves out, such as
// clip ranges, loop lengths and rotor slots, are then read from single nodes looked up by id and
// role. The cases cover a clip on deck A, a rotor over alternative tracks, deck B with a bus, and
// the render of a single scene. A deliberate change to the layout order means updating the
// expected texts here.
TEST(Golden, OneTrackWithOneClip) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->audio_clips = {audio_clip(0x300, 1, 480, 1000)};
  s->tracks = {t};
  auto p = project({s});
  // The table is keyed by blob number 1, which the clip refers to; 11 is the id of the buffer
  // itself, and the two need not agree.
  const auto src = table({{1, buffer(11, 4000)}});
  const auto out = must(compile(*p, playing(0x100), src, CompileOptions{}));
  EXPECT_EQ(dump(out.desc),
            "1/4 Sum [] c0\n"
            "1/5 Output [] c0\n"
            "2/8 Clock [] c0\n"
            "3/8 Clock [] c0\n"
            "part 1\n"
            "2/3 Vca [0] c1\n"
            "100/4 Sum [] c1\n"
            "300/0 Clip [0 0] c1\n"
            "200/0 Sum [] c1\n"
            "200/1 Fader [0 0] c1\n"
            "200/2 Meter [65536] c1\n"
            "100/1 Fader [0 0] c1\n"
            "100/2 Meter [196608] c1\n"
            "1/4 > 1/5\n"
            "300/0 > 200/0\n"
            "200/0 > 200/1\n"
            "200/1 > 200/2\n"
            "200/2 > 100/4\n"
            "2/3 ~> 200/1\n"
            "100/4 > 100/1\n"
            "100/1 > 100/2\n"
            "100/2 > 1/4\n");
  // One bar of 4/4 at 120 bpm and 48 kHz.
  EXPECT_EQ(out.desc.clocks[0].loop_frames, 96000u);
  // Entry 0 belongs to deck A, whose nodes print as c1; the master nodes print as c0. Deck B plays
  // nothing, yet it keeps its clock node and an entry with a loop of 0 frames.
  EXPECT_EQ(out.desc.clocks[0].loop_start, 0u);
  EXPECT_EQ(out.desc.clocks[1].loop_frames, 0u);
  const auto& clip = std::get<k::Clip>(out.desc.node({0, 0x300}, {0})->kind);
  ASSERT_TRUE(clip.place);
  // The place is where the clip sounds in the loop: it starts at 480 and ends 1000 frames later,
  // at 1480. The plan below is the range read from the source, 0 to 1000.
  EXPECT_EQ(clip.place->start, 480u);
  EXPECT_EQ(clip.place->end, 1480u);
  EXPECT_EQ(clip.plan.start, 0u);
  EXPECT_EQ(clip.plan.end, 1000u);
  EXPECT_FALSE(clip.plan.looping);
  EXPECT_EQ(out.desc.meter_shape.tracks, 1);
  EXPECT_EQ(out.desc.meter_shape.scenes, 1);
  EXPECT_EQ(out.desc.output_pairs, 1);
  ASSERT_EQ(out.report.scenes.size(), 1u);
  EXPECT_TRUE(out.report.not_compiled.empty());
  const auto& fader = std::get<k::Fader>(out.desc.node({0, 0x200}, {1})->kind);
  // Goes with the control edge "2/3 ~> 200/1" in the dump, from the deck's Vca to the track's
  // fader.
  EXPECT_TRUE(fader.controlled);
}

TEST(Golden, SceneWithARotor) {
  auto s = scene(0x100);
  for (std::uint64_t i = 1; i <= 3; ++i) {
    auto t = track(0x200 + i);
    // The tracks are numbered 1 to 3 within group "g", and the rotor plan picks its members by
    // these numbers.
    t->alt_group = mt::AltGroup{"g", static_cast<std::uint16_t>(i)};
    // The muted third track still gets its source, fader and meter, but no edge leads from its
    // meter to the scene's sum.
    t->muted = i == 3;
    s->tracks.push_back(t);
  }
  auto p = project({s});
  auto plan = std::make_shared<alt::RotorPlan>();
  plan->scene = U(0x100);
  // Members 1 and 2 are tracks 0x201 and 0x202, the two that get a gate. The final 5 is the slot;
  // it also becomes the high half of the rotor's node id, printed as 5:100.
  plan->rotors.push_back(alt::PlannedRotor{"g", {1, 2}, 10, 20, 7, 1, 0, 5});
  CompileOptions o;
  o.rotors = plan;
  const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, o));
  // Each gate sits between its track's meter and the scene's sum, so the meters come before the
  // gating. The track meters carry consecutive numbers, 65536 to 65538, in track order.
  EXPECT_EQ(dump(out.desc),
            "1/4 Sum [] c0\n"
            "1/5 Output [] c0\n"
            "2/8 Clock [] c0\n"
            "3/8 Clock [] c0\n"
            "part 1\n"
            "2/3 Vca [0] c1\n"
            "100/4 Sum [] c1\n"
            "201/0 Silent [] c1\n"
            "201/1 Fader [0 0] c1\n"
            "201/2 Meter [65536] c1\n"
            "201/21 RotorGate [0] c1\n"
            "202/0 Silent [] c1\n"
            "202/1 Fader [0 0] c1\n"
            "202/2 Meter [65537] c1\n"
            "202/21 RotorGate [0] c1\n"
            "203/0 Silent [] c1\n"
            "203/1 Fader [0 0] c1\n"
            "203/2 Meter [65538] c1\n"
            "5:100/20 Rotor [7 10 20 1 0] c1\n"
            "100/1 Fader [0 0] c1\n"
            "100/2 Meter [196608] c1\n"
            "1/4 > 1/5\n"
            "201/0 > 201/1\n"
            "201/1 > 201/2\n"
            "201/2 > 201/21\n"
            "201/21 > 100/4\n"
            "2/3 ~> 201/1\n"
            "202/0 > 202/1\n"
            "202/1 > 202/2\n"
            "202/2 > 202/21\n"
            "202/21 > 100/4\n"
            "2/3 ~> 202/1\n"
            "203/0 > 203/1\n"
            "203/1 > 203/2\n"
            "2/3 ~> 203/1\n"
            "100/4 > 100/1\n"
            "100/1 > 100/2\n"
            "100/2 > 1/4\n");
  const auto& g1 = std::get<k::RotorGate>(out.desc.node({0, 0x201}, {21})->kind);
  const auto& g2 = std::get<k::RotorGate>(out.desc.node({0, 0x202}, {21})->kind);
  // A gate's member is its place in the plan's list counted from 0, not the track's number in the
  // group, so number 1 becomes member 0.
  EXPECT_EQ(g1.member, 0);
  EXPECT_EQ(g2.member, 1);
  EXPECT_EQ(g1.slot, 5);
  const auto& rotor = std::get<k::Rotor>(out.desc.node({5, 0x100}, {20})->kind);
  EXPECT_EQ(rotor.count, 2);
  EXPECT_EQ(rotor.slot, 5);
  EXPECT_EQ(rotor.mode, 0) << "the whole loop plays and nothing is soloed: no hold";
}

TEST(Golden, DeckBWithItsVcaAndABus) {
  auto s = scene(0x110);
  auto t = track(0x210);
  t->bus_id = U(0x400);
  s->tracks = {t};
  s->buses = {bus(0x400)};
  auto p = project({}, {s});
  // The deck is copied, changed and put back in the project, as in the edits of the comparison
  // tests.
  auto deck_b = std::make_shared<mt::Deck>(*p->decks[1]);
  deck_b->vca_db = -6;
  p->decks[1] = deck_b;
  const auto out = must(compile(*p, playing(std::nullopt, 0x110), samples::FixedTable{}, CompileOptions{}));
  // The bus strip comes after the tracks and before the scene's own fader. The Vca controls the
  // track's fader only, not those of the bus or the scene. Deck B ends in a LaneGain ahead of the
  // master sum, where deck A's scene meter feeds that sum directly.
  EXPECT_EQ(dump(out.desc),
            "1/4 Sum [] c0\n"
            "1/5 Output [] c0\n"
            "2/8 Clock [] c0\n"
            "3/8 Clock [] c0\n"
            "part 1\n"
            "3/3 Vca [-6] c2\n"
            "110/4 Sum [] c2\n"
            "210/0 Silent [] c2\n"
            "210/1 Fader [0 0] c2\n"
            "210/2 Meter [65536] c2\n"
            "400/4 Sum [] c2\n"
            "400/1 Fader [0 0] c2\n"
            "400/2 Meter [131072] c2\n"
            "110/1 Fader [0 0] c2\n"
            "110/2 Meter [196608] c2\n"
            "3/1 LaneGain [1] c2\n"
            "1/4 > 1/5\n"
            "210/0 > 210/1\n"
            "210/1 > 210/2\n"
            "210/2 > 400/4\n"
            "3/3 ~> 210/1\n"
            "400/4 > 400/1\n"
            "400/1 > 400/2\n"
            "400/2 > 110/4\n"
            "110/4 > 110/1\n"
            "110/1 > 110/2\n"
            "110/2 > 3/1\n"
            "3/1 > 1/4\n");
  // Deck B uses entry 1 and clock c2, and now deck A is the idle one with a loop of 0 frames.
  EXPECT_EQ(out.desc.clocks[1].loop_frames, 96000u);
  EXPECT_EQ(out.desc.clocks[0].loop_frames, 0u);
  // A track with neither clip nor instrument does not fail the compile: it is laid as a Silent
  // source and listed in the report.
  ASSERT_EQ(out.report.not_compiled.size(), 1u);
  EXPECT_EQ(describe(out.report.not_compiled[0]), fmt::format("NoInstrument {}", U(0x210)));
}

TEST(Golden, SceneRenderLaysNoMasterSectionAndLoopsItsClips) {
  auto s = scene(0x100);
  auto t = track(0x200);
  t->audio_clips = {audio_clip(0x300, 1, 0, 1000)};
  // The render ignores the mute: the expected edges still include "200/2 > 100/4".
  t->muted = true;
  s->tracks = {t};
  s->buses = {bus(0x400)};  // no track plays through it: not laid in a render
  auto p = project({s});
  CompileOptions o;
  o.target = target::Scene{U(0x100)};
  // The deck state is empty because the scene to compile comes from the target option.
  const auto out = must(compile(*p, DeckState{}, table({{1, buffer(11, 4000)}}), o));
  // The scene's sum feeds the output directly, without the scene's fader and meter, the master sum
  // or the clock nodes. The output runs on c1 here, and the track's meter has no parameter.
  EXPECT_EQ(dump(out.desc),
            "2/3 Vca [0] c1\n"
            "100/4 Sum [] c1\n"
            "1/5 Output [] c1\n"
            "300/0 Clip [0 0] c1\n"
            "200/0 Sum [] c1\n"
            "200/1 Fader [0 0] c1\n"
            "200/2 Meter [] c1\n"
            "100/4 > 1/5\n"
            "300/0 > 200/0\n"
            "200/0 > 200/1\n"
            "200/1 > 200/2\n"
            "200/2 > 100/4\n"
            "2/3 ~> 200/1\n");
  // The clip of the first test, played from a deck, has this flag false.
  EXPECT_TRUE(std::get<k::Clip>(out.desc.node({0, 0x300}, {0})->kind).plan.looping);
  EXPECT_EQ(out.desc.clocks[0].loop_frames, 96000u);
}

}  // namespace
