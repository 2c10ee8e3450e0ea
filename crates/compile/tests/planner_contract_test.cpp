// The planner over the contract's own lowering and geometry: a real
// document and catalogue planned into tracks, clips and markers.

#include "fixture.hpp"

#include "qor_compile/arrangement/plan/planner.hpp"
#include "qor_contract/lowered.hpp"
#include "qor_json/read.hpp"

namespace planner_contract_test {

using namespace ctest;
namespace plan = qor_compile::arrangement::plan;
namespace ct = qor_contract::types;

// The document, the catalogue, the stem list and the mix refer to one scene and one track by these
// texts, so they must be spelled the same in each of them.
const std::string S = U(0x300).str();
const std::string T = U(0x301).str();

// Keeps the planner's inputs together as members, so a test can build a World, change a part if
// needed and then call run().
struct World {
  ct::ArrangementDoc doc;
  ct::SceneCatalog catalog;
  std::vector<plan::stages::CatalogScene> scenes{{S, "verse", "4/4"}};
  std::vector<plan::ResolvedStem> stems{{T, 48000.0, "stems/" + std::string(64, 'c') + ".wav", std::nullopt,
                                         std::nullopt, 0, 0, "drums"}};
  plan::mix::MixSnapshot mix;

  // At 120 beats per minute, 4/4 and 48000 Hz a beat is 24000 frames and a bar 96000, so each
  // placement of the two-bar variant lasts 192000 frames. With a pickup of 0 the document has no
  // pickupBars field at all.
  explicit World(double pickup_bars = 0) {
    // The doubled braces are literal JSON braces to the formatter; only the two single pairs are
    // filled, first with the optional pickup field and then with the scene id.
    auto text = fmt::format(
        R"({{"schema":"qor-arrangement/1","id":"a","projectId":"p","name":"n",{}
            "instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v"}},"i2":{{"id":"i2","orderKey":"a1","variantId":"v"}}}},
            "variants":{{"v":{{"id":"v","sceneId":"{}","lengthBars":2,"newLayers":"on","layers":{{}}}}}}}})",
        pickup_bars > 0 ? fmt::format(R"("pickupBars":{},)", pickup_bars) : std::string(), S);
    doc = *ct::decode_as<ct::ArrangementDoc>(*qor_json::parse(text));
    catalog.scenes = {{S, "verse", "4/4", 2}};
    ct::CatalogTrack t;
    t.track_id = T;
    t.scene_id = S;
    catalog.tracks = {t};
    plan::mix::LayerMix l{T, S, S + "|" + T, std::nullopt, std::nullopt, std::nullopt, 0, 0, std::nullopt,
                          std::nullopt, std::nullopt};
    mix = plan::mix::MixSnapshot::from_parts({l}, {}, std::nullopt, false);
  }
  plan::planner::PlanOutcome run() {
    return plan::planner::plan_arrangement(plan::planner::PlanInputs{doc, catalog, scenes, stems, mix, 120, 48000}, {});
  }
};

// Both placements use the same variant back to back, so the first run exits with "continue", the
// second carries the continues flag, and they merge into one clip of 2 * 192000 = 384000 frames.
// The second placement starts at bar 3 because bars count from 1.
TEST(PlannerContract, TwoPlacementsPlayAsOneLoopedClip) {
  World w;
  const auto out = w.run();
  ASSERT_EQ(out.lowered.instances.size(), 2u);
  EXPECT_EQ(out.lowered.instances[1].start, 3);  // its first bar
  EXPECT_EQ(out.lowered.instances[1].variant, "v");
  ASSERT_EQ(out.lowered.stems.size(), 1u);
  EXPECT_EQ(out.lowered.stems[0].first, T);
  EXPECT_EQ(out.geometry.total_frames, 384000);
  ASSERT_EQ(out.geometry.layers.size(), 1u);
  const auto& runs = out.geometry.layers[0].runs;
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].exit, std::optional<std::string>("continue"));
  EXPECT_TRUE(runs[1].continues);
  EXPECT_EQ(runs[1].variant, "v");
  ASSERT_EQ(out.plan.tracks.size(), 1u);
  const auto& clips = out.plan.tracks[0].clips;
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].start, 0);
  EXPECT_EQ(clips[0].length, 384000);
  // Merging the clips does not merge the markers: each placement keeps its own, the second from
  // 192000 to 384000.
  ASSERT_EQ(out.plan.markers.size(), 2u);
  EXPECT_EQ(out.plan.markers[1].start, 192000);
  EXPECT_EQ(out.plan.markers[1].end, 384000);
  EXPECT_EQ(out.plan.length, 384000);
  EXPECT_TRUE(out.notices.empty());
}

// One bar of pickup puts 96000 frames ahead of the first block, so the blocks and markers start
// there and the total grows from 384000 to 480000. The pickup takes its scene and variant from the
// first placement.
TEST(PlannerContract, PickupShiftsTheBlocksAndKeepsTheFirstVariant) {
  World w(1);
  const auto out = w.run();
  ASSERT_TRUE(out.lowered.pickup);
  EXPECT_EQ(out.lowered.pickup->bars, 1);
  EXPECT_EQ(out.lowered.pickup->variant, "v");
  EXPECT_EQ(out.lowered.pickup->scene, S);
  ASSERT_EQ(out.geometry.blocks.size(), 2u);  // one per instance marker
  EXPECT_EQ(out.geometry.blocks[0].start, 96000);
  EXPECT_EQ(out.plan.markers[0].start, 96000);
  EXPECT_EQ(out.geometry.total_frames, 480000);
}

}  // namespace planner_contract_test
