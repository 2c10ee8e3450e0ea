// The literal form of arrangements: goldens checked key by key, then the
// outcomes of dangling references, takes, phase, clips, the pickup and the
// deferred treatments.
#include <gtest/gtest.h>

#include <cmath>

#include "lower_fixture.hpp"

namespace lower_literal_test {

using namespace qor_contract;
using namespace lower_fixture;

// Takes the document as a bare list of JSON members, without the outer braces, and leaves doc to
// complete it, while the catalog is whole JSON text. Both are built anew on each call, so no test
// depends on what another one lowered.
types::LoweredArrangement lowered(std::string_view members, const std::string& cat) {
  return lower::lower_literal(doc(members), catalog(cat));
}

// Two placements of one variant: one run across both blocks with the
// lane's fade-in on the first block and its fade-out on the last, the gain
// envelope cut to each block, a treatment placed on both.
TEST(LowerGolden, FadesEnvelopesAndTreatmentsAcrossTwoBlocks) {
  // The variant has newLayers off and lists only t, so u gets neither a lane nor a stem entry. One
  // placement is 4 bars of 4 beats, 16 in all, and envelope positions count from the start of the
  // block, not of the song, so the points at 0 and 16 come back unchanged in both blocks.
  auto l = lowered(R"("instances":{"i1":{"id":"i1","orderKey":"a0","variantId":"v1"},
                                   "i2":{"id":"i2","orderKey":"a1","variantId":"v1"}},
      "variants":{"v1":{"id":"v1","sceneId":"s","lengthBars":4,"newLayers":"off","layers":{
        "t":{"play":"on","fadeInBeats":2,"fadeInCurve":"linear","fadeOutBeats":1,"gainDb":-3,
             "gainEnvelope":[{"beat":0,"db":0},{"beat":16,"db":-6}],
             "treatments":[{"id":"x","type":"stutter","bar":2}]}}}})",
                   R"({"scenes":[{"id":"s","name":"Verse","meter":"4/4","loopBars":2}],
                       "tracks":[{"id":"t","sceneId":"s"},{"id":"u","sceneId":"s"}]})");
  // A lane without a fade-in says so with 0, while a missing fade-out leaves its key out. The
  // phase is 0 in i2 as well, because its start at beat 16 is exactly two passes of the 8-beat
  // loop. The treatment carries the layer's -3 dB itself, beside the lane's own gain.
  const char* want = R"({
    "blocks":[
      {"id":"i1","kind":"section","sceneId":"s","meter":"4/4","sceneName":"Verse","tag":"A1","bars":4,
       "lanes":[{"stemKey":"t","fromBar":1,"phaseBeats":0,"fadeInBeats":2,"fadeInCurve":"linear","gainDb":-3,
                 "gainEnvelope":[[0,0],[16,-6]]}],
       "treatments":[{"gainDb":-3,"stemKey":"t","type":"stutter","bar":2}]},
      {"id":"i2","kind":"section","sceneId":"s","meter":"4/4","sceneName":"Verse","tag":"A2","bars":4,
       "lanes":[{"stemKey":"t","fromBar":1,"phaseBeats":0,"fadeInBeats":0,"fadeOutBeats":1,"gainDb":-3,
                 "gainEnvelope":[[0,0],[16,-6]]}],
       "treatments":[{"gainDb":-3,"stemKey":"t","type":"stutter","bar":2}]}],
    "markers":[
      {"id":"i1","variantId":"v1","instanceId":"i1","sceneId":"s","label":"Verse 1","tag":"A1","meter":"4/4",
       "slot":0,"startBar":1,"lengthBars":4,"startQn":0,"lengthQn":16,"shared":true,"missingScene":false},
      {"id":"i2","variantId":"v1","instanceId":"i2","sceneId":"s","label":"Verse 2","tag":"A2","meter":"4/4",
       "slot":1,"startBar":5,"lengthBars":4,"startQn":16,"lengthQn":16,"shared":true,"missingScene":false}],
    "phaseJumps":[],"deferred":[],
    "stems":{"t":{"trackId":"t","sceneId":"s","meter":"4/4","loopBars":2}},
    "totalBars":8,"totalQn":32})";
  // The comparison is on canonical text, so an optional key written where the golden leaves it out
  // fails the test just as a wrong value does.
  EXPECT_EQ(canon(l), qor_contract::canonical::canonical_json(json_of(want)));
}

// Sub-bar play and a clip entry that fades in at a split: the lane is cut
// there, the later lane starts mid-bar with its own fade and gain, and the
// first lane ends with a trim before its last bar's end.
TEST(LowerGolden, ClipSplitWithFadeStartsANewLane) {
  // The mask plays bars 1 to 3 of 4, and the split lies 2 beats into bar 2, at beat 6 of the
  // block. The clip entry sits at exactly that position, which is how its fade and gain come to
  // apply from there on.
  auto l = lowered(R"("instances":{"i1":{"id":"i1","orderKey":"a0","variantId":"v1","color":"#f00","label":"Intro"}},
      "variants":{"v1":{"id":"v1","sceneId":"s","lengthBars":4,"newLayers":"on","layers":{
        "t":{"play":{"mask":"1110"},"subBar":{"splits":[{"bar":2,"atBeats":2}]},
             "clips":[{"bar":2,"atBeats":2,"fadeInBeats":0.5,"fadeInCurve":"sCurve","gainDb":-6}]}}}})",
                   one_track_catalog(4));
  // endBar names the bar line a lane stops at. The first lane ends at the line of bar 3, beat 8,
  // less a trim of 2, so at beat 6, just where the second begins: the line of bar 2, beat 4, plus
  // an offset of 2. The second lane's phaseBeats is the loop position at the line of bar 2, so 4
  // and not the 6 reached at the split.
  const char* want = R"({
    "blocks":[{"id":"i1","kind":"section","sceneId":"s","meter":"4/4","sceneName":"Verse","tag":"A1","bars":4,
       "lanes":[{"stemKey":"t","fromBar":1,"endBar":3,"endTrimBeats":2,"phaseBeats":0,"fadeInBeats":0},
                {"stemKey":"t","fromBar":2,"startOffsetBeats":2,"endBar":4,"phaseBeats":4,"fadeInBeats":0.5,
                 "fadeInCurve":"sCurve","gainDb":-6}]}],
    "markers":[{"id":"i1","variantId":"v1","instanceId":"i1","sceneId":"s","label":"Intro","tag":"A1",
       "meter":"4/4","color":"#f00","slot":0,"startBar":1,"lengthBars":4,"startQn":0,"lengthQn":16,
       "shared":false,"missingScene":false}],
    "phaseJumps":[],"deferred":[],
    "stems":{"t":{"trackId":"t","sceneId":"s","meter":"4/4","loopBars":4}},
    "totalBars":4,"totalQn":16})";
  EXPECT_EQ(canon(l), qor_contract::canonical::canonical_json(json_of(want)));
}

// A split whose clip entry changes nothing (no fade, the same gain) leaves
// one lane; a gain change at the split cuts it.
TEST(Lower, SplitsCutLanesOnlyWhereThePlaybackChanges) {
  // The layer has no gainDb, so an entry without one matches what plays before the split. With -2
  // in both bars nothing changes at the split and the lane stays whole, while -2 in bar 2 alone
  // makes the gain step there. A fade-out on the entry is enough to cut the lane even though the
  // gain is the same.
  struct Case {
    const char* clips;
    size_t lanes;
  } cases[] = {
      {R"([{"bar":2,"atBeats":0}])", 1},
      {R"([{"bar":1,"atBeats":0,"gainDb":-2},{"bar":2,"atBeats":0,"gainDb":-2}])", 1},
      {R"([{"bar":2,"atBeats":0,"gainDb":-2}])", 2},
      {R"([{"bar":2,"atBeats":0,"fadeOutBeats":1}])", 2},
  };
  for (const auto& c : cases) {
    // The clips are spliced into the layer, and the four braces after them close t, layers, v and
    // variants, in that order.
    auto l = lowered(std::string(R"("instances":{"i":{"id":"i","orderKey":"a0","variantId":"v"}},
        "variants":{"v":{"id":"v","sceneId":"s","lengthBars":4,"newLayers":"on","layers":{
          "t":{"splits":[2],"clips":)") + c.clips + "}}}}",
                     one_track_catalog());
    EXPECT_EQ(l.blocks[0].lanes.size(), c.lanes) << c.clips;
  }
}

// A pickup needs a first block to lead into: with no instances the requested 2 bars are dropped
// and both totals stay 0. muted_stems is left unset, not set to an empty list.
TEST(Lower, EmptyDocumentHasNothingEvenWithPickupBars) {
  auto l = lowered(R"("instances":{},"variants":{},"pickupBars":2)", one_track_catalog());
  EXPECT_TRUE(l.blocks.empty());
  EXPECT_TRUE(l.markers.empty());
  EXPECT_FALSE(l.pickup);
  EXPECT_EQ(l.total_bars, 0);
  EXPECT_EQ(l.total_qn, 0);
  EXPECT_FALSE(l.muted_stems);
}

// The two kinds of broken reference end differently. An instance whose variant is gone is skipped
// whole, without a marker. One whose variant exists but whose scene is lost keeps its length as a
// marker and a block without lanes, and its treatments are deferred.
TEST(Lower, DanglingVariantsAndScenes) {
  auto l = lowered(R"("instances":{"i1":{"id":"i1","orderKey":"a0","variantId":"gone"},
                                   "i2":{"id":"i2","orderKey":"a1","variantId":"w"},
                                   "i3":{"id":"i3","orderKey":"a2","variantId":"v"}},
      "variants":{"v":{"id":"v","sceneId":"s","lengthBars":2,"newLayers":"on","layers":{}},
                  "w":{"id":"w","sceneId":"lost","lengthBars":3,"newLayers":"on","layers":{
                    "t":{"treatments":[{"id":"a","type":"gap","bar":1}]}}}})",
                   one_track_catalog());
  ASSERT_EQ(l.markers.size(), 2u);
  const auto& m = l.markers[0];
  EXPECT_EQ(m.id, "i2");
  EXPECT_EQ(m.label, "Missing scene 1");
  EXPECT_EQ(m.tag, "?1");
  EXPECT_EQ(m.meter, "4/4");
  EXPECT_TRUE(m.missing_scene);
  EXPECT_EQ(m.start_bar, 1);  // the skipped instance leaves no gap
  // The block with the lost scene covers bars 1 to 3, so i3 starts at bar 4, which is 3 times 4
  // quarter notes in. The 4 comes from the 4/4 meter used when there is no scene to read one from.
  EXPECT_EQ(l.markers[1].start_bar, 4);
  EXPECT_EQ(l.markers[1].start_qn, 12);
  EXPECT_TRUE(l.blocks[0].lanes.empty());
  EXPECT_FALSE(l.blocks[0].scene_name);
  ASSERT_EQ(l.deferred.size(), 1u);
  EXPECT_EQ(l.deferred[0].reason, "missing_scene");
  // v lists no layers at all; newLayers on is what gives the catalog's track a lane here.
  ASSERT_EQ(l.blocks[1].lanes.size(), 1u);
}

// a and b are alternates in group g, so one of them plays per placement: placements 0, 1 and 2
// modulo 2 alternates pick a, b, a. The treatment belongs to b, so it is placed in i2 and deferred
// in i1 and i3, where b rests.
TEST(Lower, TakesCycleThroughAlternatesAndRestingOnesDefer) {
  auto l = lowered(R"("instances":{"i1":{"id":"i1","orderKey":"a0","variantId":"v"},
                                   "i2":{"id":"i2","orderKey":"a1","variantId":"v"},
                                   "i3":{"id":"i3","orderKey":"a2","variantId":"v"}},
      "variants":{"v":{"id":"v","sceneId":"s","lengthBars":1,"newLayers":"on","layers":{
        "b":{"play":{"mask":"1"},"treatments":[{"id":"r","type":"reverse_bar","bar":1}]}}}})",
                   R"({"scenes":[{"id":"s","name":"Chorus","meter":"4/4","loopBars":1}],"tracks":[
                      {"id":"a","sceneId":"s","altGroupId":"g","altOrder":0},
                      {"id":"b","sceneId":"s","altGroupId":"g","altOrder":1}]})");
  std::vector<std::string> played;
  // A block with no lane or with several is recorded as "?", so it shows up as a mismatch in the
  // list below and an empty lane list is not indexed.
  for (const auto& b : l.blocks) played.push_back(b.lanes.size() == 1 ? b.lanes[0].stem_key : "?");
  EXPECT_EQ(played, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(l.markers[2].tag, "A3");
  EXPECT_EQ(l.markers[2].label, "Chorus 3");
  ASSERT_EQ(l.deferred.size(), 2u);
  EXPECT_EQ(l.deferred[0].instance_id, "i1");
  EXPECT_EQ(l.deferred[0].reason, "alt_resting");
  EXPECT_EQ(l.deferred[1].instance_id, "i3");
  ASSERT_TRUE(l.blocks[1].treatments);
}

// Back to back placements of a 4-bar variant over a 3-bar loop: "run"
// carries the loop position on, "host" restarts it and records the jump.
TEST(Lower, PhaseModesAcrossBlocks) {
  // The variant lasts 16 beats and the loop 12, so a loop left running stands at 16 - 12 = 4 when
  // i2 starts. The count begins at the first section and not at the pickup, which would give 20 -
  // 12 = 8. With "host" i2 starts at 0, and the jump keeps the 4 it departs from as run_phase.
  struct Case {
    const char* phase;
    double second_phase;
    size_t jumps;
  } cases[] = {{"run", 4, 0}, {"host", 0, 1}};
  for (const auto& c : cases) {
    auto l = lowered(std::string(R"("instances":{"i1":{"id":"i1","orderKey":"a0","variantId":"v"},
                                                 "i2":{"id":"i2","orderKey":"a1","variantId":"v"}},
        "variants":{"v":{"id":"v","sceneId":"s","lengthBars":4,"newLayers":"on","layers":{"t":{"phase":")") +
                         c.phase + R"("}}}},"pickupBars":1)",
                     one_track_catalog(3));
    // ASSERT leaves the test on failure; with EXPECT the indexing that follows could read past the
    // end of a short list.
    ASSERT_EQ(l.blocks.size(), 2u);
    ASSERT_EQ(l.blocks[1].lanes.size(), 1u) << c.phase;
    EXPECT_EQ(l.blocks[1].lanes[0].phase_beats, c.second_phase) << c.phase;
    ASSERT_EQ(l.phase_jumps.size(), c.jumps) << c.phase;
    if (c.jumps) {
      EXPECT_EQ(l.phase_jumps[0].instance_id, "i2");
      EXPECT_EQ(l.phase_jumps[0].at_qn, 20);  // 16 plus the pickup's 4
      EXPECT_EQ(l.phase_jumps[0].run_phase, 4);
    }
    // The pickup moves quarter-note positions but not bar numbers: i2 is still at bar 5, while its
    // start is 4 + 16 = 20. The total includes the pickup too, 4 + 16 + 16 = 36.
    EXPECT_EQ(l.markers[1].start_qn, 20);
    EXPECT_EQ(l.markers[1].start_bar, 5);
    EXPECT_EQ(l.total_qn, 36);
    ASSERT_TRUE(l.pickup);
    EXPECT_EQ(l.pickup->instance_id, "i1");
    ASSERT_EQ(l.pickup->block.lanes.size(), 1u);
    EXPECT_EQ(l.pickup->block.lanes[0].phase_beats, 8);  // 0 - 4 in a 12-beat loop
  }
}

// The fade-in belongs where the stem is first heard, which is now the pickup; kept on the first
// block as well, it would make the stem fade in twice. It is limited to the pickup's length, 4 of
// the 6 beats, and the remaining 2 are not carried over: the block gets 0 and no curve.
TEST(Lower, PickupTakesTheFirstBlocksFadeIn) {
  auto l = lowered(R"("instances":{"i1":{"id":"i1","orderKey":"a0","variantId":"v"}},
      "variants":{"v":{"id":"v","sceneId":"s","lengthBars":2,"newLayers":"on","layers":{
        "t":{"fadeInBeats":6,"fadeInCurve":"linear","gainDb":2,"gainEnvelope":[{"beat":0,"db":-3},{"beat":8,"db":0}]}}}},
      "pickupBars":1)",
                   one_track_catalog());
  ASSERT_TRUE(l.pickup);
  const auto& pl = l.pickup->block.lanes.at(0);
  EXPECT_EQ(pl.fade_in_beats, 4);
  EXPECT_EQ(pl.fade_in_curve, std::optional<std::string>("linear"));
  EXPECT_EQ(pl.gain_db, std::optional<double>(2));
  ASSERT_TRUE(pl.gain_envelope);
  EXPECT_EQ(pl.gain_envelope->size(), 2u);
  // Beat 0 of the envelope is the start of the section, after the pickup, so its value there, -3
  // dB, is held up to the pickup's end at 4 quarter notes. The climb towards 0 dB does not begin
  // early.
  EXPECT_EQ((*pl.gain_envelope)[1].qn, 4);
  EXPECT_EQ((*pl.gain_envelope)[1].db, -3);
  EXPECT_FALSE(pl.end_bar);
  EXPECT_EQ(l.blocks[0].lanes[0].fade_in_beats, 0);
  EXPECT_FALSE(l.blocks[0].lanes[0].fade_in_curve);
  EXPECT_EQ(l.pickup->block.id, "pickup");
  EXPECT_FALSE(l.pickup->block.tag);
}

TEST(Lower, SceneGainAddsToLaneAndTreatmentGains) {
  struct Case {
    const char* scene_gain;
    std::optional<double> lane, treatment;
  } cases[] = {{"-3", -4.5, -4.5}, {"0", -1.5, -1.5}, {"3", 1.5, 1.5}};
  for (const auto& c : cases) {
    auto l = lowered(std::string(R"("instances":{"i":{"id":"i","orderKey":"a0","variantId":"v"}},
        "variants":{"v":{"id":"v","sceneId":"s","lengthBars":1,"newLayers":"on","layers":{
          "t":{"gainDb":-1.5,"treatments":[{"id":"g","type":"gap","bar":1}]}}}},
        "sceneGains":{"s":{"gainDb":)") + c.scene_gain + R"(,"source":"user"}})",
                     one_track_catalog());
    EXPECT_EQ(l.blocks[0].lanes.at(0).gain_db, c.lane) << c.scene_gain;
    EXPECT_EQ(l.blocks[0].treatments->at(0).gain_db, c.treatment) << c.scene_gain;
  }
}

// The treatments lie beyond the variant's 2 bars, so both placements defer all three, the one on
// the muted track included. They are ordered by instance, then by track id with capital Z before
// small z, although document and catalog list zb first. Within a track p2 stays ahead of p1, so
// treatment ids do not decide.
TEST(Lower, MutedStemsAndDeferredOrder) {
  auto l = lowered(R"("instances":{"i1":{"id":"i1","orderKey":"a0","variantId":"v"},
                                   "i2":{"id":"i2","orderKey":"a1","variantId":"v"}},
      "variants":{"v":{"id":"v","sceneId":"s","lengthBars":2,"newLayers":"on","layers":{
        "zb":{"treatments":[{"id":"p2","type":"gap","bar":5},{"id":"p1","type":"gap","bar":9}]},
        "Za":{"treatments":[{"id":"q","type":"gap","bar":3}]}}}},
      "trackStates":{"Za":{"muted":true}})",
                   R"({"scenes":[{"id":"s","name":"S","meter":"4/4","loopBars":2}],
                       "tracks":[{"id":"zb","sceneId":"s"},{"id":"Za","sceneId":"s"}]})");
  EXPECT_EQ(l.muted_stems, (std::optional<std::vector<std::string>>{{"Za"}}));
  std::vector<std::string> order;
  for (const auto& d : l.deferred) order.push_back(d.instance_id + "/" + d.track_id + "/" + d.treatment_id);
  EXPECT_EQ(order, (std::vector<std::string>{"i1/Za/q", "i1/zb/p2", "i1/zb/p1", "i2/Za/q", "i2/zb/p2", "i2/zb/p1"}));
  for (const auto& d : l.deferred) EXPECT_EQ(d.reason, "past_end");
}

TEST(Lower, PieceEndsAndFadeCurves) {
  auto l = lowered(R"("instances":{"i":{"id":"i","orderKey":"a0","variantId":"v"}},
      "variants":{"v":{"id":"v","sceneId":"s","lengthBars":4,"newLayers":"on","layers":{
        "t":{"play":{"mask":"1100"},"subBar":{"play":{"2":"1110"}},"fadeInBeats":1,"fadeInCurve":"equalPower",
             "fadeOutBeats":0,"fadeOutCurve":"linear"}}}})",
                   one_track_catalog());
  // The mask stops after bar 2, and the beat mask of bar 2 drops its fourth beat, so play ends at
  // beat 7. That is written as the line of bar 3, beat 8, with a trim of 1.
  const auto& lane = l.blocks[0].lanes.at(0);
  EXPECT_EQ(lane.end_bar, std::optional<double>(3));
  EXPECT_EQ(lane.end_trim_beats, std::optional<double>(1));
  EXPECT_EQ(lane.fade_in_beats, 1);
  EXPECT_FALSE(lane.fade_in_curve);   // "equalPower" is not stored
  EXPECT_FALSE(lane.fade_out_curve);  // nor a curve without a fade
}

TEST(Lower, PhaseAnchorInsideABarCutsTheLaneAndJumps) {
  auto l = lowered(R"("instances":{"i":{"id":"i","orderKey":"a0","variantId":"v"}},
      "variants":{"v":{"id":"v","sceneId":"s","lengthBars":2,"newLayers":"on","layers":{
        "t":{"phase":"run","subBar":{"phaseSegments":[{"fromBar":1,"atBeats":2,"offsetBeats":3}]}}}}})",
                   one_track_catalog(1));
  // The loop is 4 beats long and runs from 0, so it stands at 2 when the anchor at beat 2 demands
  // 3. That difference is what cuts the lane and records a jump, with run_phase holding the
  // position the loop would have had.
  const auto& lanes = l.blocks[0].lanes;
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_EQ(lanes[1].start_offset_beats, std::optional<double>(2));
  EXPECT_EQ(lanes[1].phase_beats, std::optional<double>(1));  // 3 at beat 2, so 1 at the bar line
  ASSERT_EQ(l.phase_jumps.size(), 1u);
  EXPECT_EQ(l.phase_jumps[0].at_qn, 2);
  EXPECT_EQ(l.phase_jumps[0].run_phase, 2);
}

// A user instance named "pickup" is an ordinary section: it does not become
// the pickup block, and the pickup block keeps an id of its own.
TEST(Lower, InstanceNamedPickupStaysASection) {
  auto l = lowered(R"("instances":{"pickup":{"id":"pickup","orderKey":"a0","variantId":"v"}},
      "variants":{"v":{"id":"v","sceneId":"s","lengthBars":2,"newLayers":"on","layers":{}}},"pickupBars":1)",
                   one_track_catalog());
  ASSERT_TRUE(l.pickup);
  EXPECT_EQ(l.blocks.at(0).id, "pickup");
  EXPECT_NE(l.pickup->block.id, "pickup");
  // The geometry must keep the two apart as well: its blocks hold just the section, which starts
  // at 4 after the one-bar pickup, and the pickup keeps the id it got from lowering.
  auto g = geometry::plan_geometry(l, catalog(one_track_catalog()), geometry::GeometryTiming{48000, 120}, {});
  ASSERT_TRUE(g.pickup);
  ASSERT_EQ(g.blocks.size(), 1u);
  EXPECT_EQ(g.blocks[0].id, "pickup");
  EXPECT_EQ(g.blocks[0].start_qn, 4);
  EXPECT_EQ(g.pickup->id, l.pickup->block.id);
}

}  // namespace lower_literal_test
