// Fixed-point text, reference repair and the scene plan's JSON form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qor_compile/arrangement/plan/js.hpp"
#include "qor_compile/arrangement/plan/repair.hpp"
#include "qor_json/write.hpp"

namespace {

namespace plan = qor_compile::arrangement::plan;

// Rounding works on the exact binary value, and a true tie goes away from zero: 0.25 gives 0.3 and
// -2.25 gives -2.3, but 1.005 is stored just below its decimal form and gives 1.00. A small
// negative number keeps its sign as -0.00 while -0.0 itself loses it, and from 1e21 on the text is
// exponential.
TEST(ToFixed, MatchesTheFrontEnd) {
  struct Case {
    unsigned digits;
    double x;
    const char* expected;
  };
  const std::vector<Case> cases{
      {2, 1.005, "1.00"},        {1, 0.25, "0.3"},      {0, 2.5, "3"},          {2, -0.001, "-0.00"},
      {2, -0.0, "0.00"},         {3, 9.9996, "10.000"}, {0, 0.4, "0"},          {6, 1e21, "1e+21"},
      {4, std::nan(""), "NaN"},  {3, 0.0005, "0.001"},  {2, 0.125, "0.13"},     {6, 123.456789, "123.456789"},
      {0, 999.5, "1000"},        {20, 0.1, "0.10000000000000000555"},           {2, 5e-324, "0.00"},
      {0, 1e20, "100000000000000000000"}, {1, -2.25, "-2.3"},
      {2, std::numeric_limits<double>::infinity(), "Infinity"}, {2, -std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(plan::js::to_fixed(c.digits, c.x), c.expected) << c.digits << " " << c.x;
  EXPECT_EQ(plan::js::round_fixed(2, 1.005), 1.0);
  // -0.0 and 0.0 compare equal, so this accepts a zero of either sign.
  EXPECT_EQ(plan::js::round_fixed(6, -0.0000004), -0.0);
}

// Builds one plan that holds a case for each repair: a repeated scene, bus, track and duck, a bus
// whose folder is absent, and a track and a duck that name absent buses. The two buses with the
// same key differ in their folder, so it matters which of them is kept.
plan::PlannedPlan sample() {
  plan::PlannedPlan p;
  p.scenes = std::vector<plan::ArrangementScenePlan>{{"S"}, {"S"}};
  p.buses = {{"S|a", {}, std::string("S")}, {"S|a", {}, std::nullopt}, {"S|b", {}, std::string("gone")}};
  plan::ArrangementTrackPlan t1;
  t1.key = "S|t1";
  t1.bus = "S|a";
  plan::ArrangementTrackPlan t2;
  t2.key = "S|t2";
  t2.bus = "S|missing";
  plan::ArrangementTrackPlan t3;
  t3.key = "S|t3";
  // A bus that is present but empty is a different state from no bus at all, and the repair must
  // not merge the two.
  t3.bus = "";
  p.tracks = {t1, t2, t3, t1};
  p.ducks = std::vector<plan::ArrangementDuckPlan>{{"S|a"}, {"S|x"}, {"S|a"}};
  return p;
}

TEST(Repair, DuplicatesDanglingBusesAndFolders) {
  auto [p, notices] = plan::repair::enforce_plan_references(sample());
  // Notices come in the order scenes, buses, tracks, ducks, and inside each group in list order,
  // which puts t2's missing bus before the repeated t1. Of two equal keys the first stays.
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "scene folder S: listed twice \u2014 the second dropped",
                         "bus S|a: listed twice \u2014 the second dropped",
                         "bus S|b: its scene folder gone is not in the plan \u2014 plays without it",
                         "track S|t2: its bus S|missing is not in the plan \u2014 routed to master",
                         "track S|t1: listed twice \u2014 the second dropped",
                         "Duck on S|x: that bus is not in the plan (nothing plays through it) \u2014 dropped",
                         "Duck on S|a: listed twice \u2014 the second dropped",
                     }));
  ASSERT_EQ(p.tracks.size(), 3u);
  EXPECT_EQ(p.tracks[0].bus, "S|a");
  EXPECT_EQ(p.tracks[1].bus, std::nullopt);
  EXPECT_EQ(p.tracks[1].folder, "S") << "rerouted to its scene's folder, without a folder notice";
  EXPECT_EQ(p.tracks[2].bus, "") << "a present but empty bus is left for resolution to refuse";
  ASSERT_TRUE(p.ducks);
  EXPECT_EQ(p.ducks->size(), 1u);
}

// With no scene list at all, no folder can be matched, so the track loses its folder as well as
// its bus, and gets a notice for each.
TEST(Repair, WithoutScenePlansEveryFolderGoesAndNoDuckLeavesNone) {
  plan::PlannedPlan p;
  plan::ArrangementTrackPlan t;
  t.key = "S|t";
  t.bus = "S|gone";
  t.folder = "S";
  p.tracks = {t};
  p.ducks = std::vector<plan::ArrangementDuckPlan>{{"S|gone"}};
  auto [out, notices] = plan::repair::enforce_plan_references(p);
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "track S|t: its bus S|gone is not in the plan \u2014 routed to master",
                         "track S|t: its scene folder S is not in the plan \u2014 plays without it",
                         "Duck on S|gone: that bus is not in the plan (nothing plays through it) \u2014 dropped"}));
  // When the last duck is dropped the list itself becomes absent instead of staying as an empty
  // one.
  EXPECT_FALSE(out.ducks.has_value());
  EXPECT_FALSE(out.tracks[0].folder.has_value());
}

// Optional fields that are not set are left out of the object, whereas a volume that is set but
// NaN is written as null. Keys are written in alphabetical order, not in the order of the struct's
// fields.
TEST(ScenePlan, JsonForm) {
  EXPECT_EQ(qor_json::compact(plan::ArrangementScenePlan{"S"}.to_value()), R"({"sceneKey":"S"})");
  EXPECT_EQ(qor_json::compact(plan::ArrangementScenePlan{"S", "n", std::nan(""), false}.to_value()),
            R"({"muted":false,"name":"n","sceneKey":"S","volumeDb":null})");
}

}  // namespace
