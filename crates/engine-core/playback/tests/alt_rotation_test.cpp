// The rotation's planning, publication history and readback against a small
// song: two scenes on deck A whose tracks form alternate groups.
#include "qor_engine_core/playback/alt_rotation.hpp"

#include <gtest/gtest.h>

#include "qor_json/write.hpp"

namespace alt_rotation_cases {

namespace mt = qor_model::types;
using qor_engine_core::alt_rotation::AltRotation;
using qor_engine_core::alt_rotation::CounterMemo;
using qor_graph::rotor::RotorCounterTable;
using qor_graph::rotor::RotorReading;
using qor_model::uuid::Uuid;

struct Member {
  std::string group;
  std::uint16_t order = 0;
  bool muted = false;
};

mt::ScenePtr scene_of(std::uint64_t n, const std::vector<Member>& members) {
  auto s = std::make_shared<mt::Scene>();
  s->id = Uuid(0x5ce0000000004000ull, n);
  s->length_bars = 4;
  std::uint64_t k = 0;
  for (const auto& m : members) {
    auto t = std::make_shared<mt::Track>();
    t->id = Uuid(0x7acc000000004000ull, n * 100 + ++k);
    t->muted = m.muted;
    t->alt_group = mt::AltGroup{m.group, m.order};
    s->tracks.push_back(std::move(t));
  }
  return s;
}

/// A project of the given deck-A scenes; `id` tells projects apart.
std::shared_ptr<mt::Project> song(std::vector<mt::ScenePtr> scenes, std::uint64_t id = 1) {
  auto p = std::make_shared<mt::Project>();
  p->id = Uuid(0x9000000000004000ull, id);
  auto a = std::make_shared<mt::Deck>();
  a->scenes = std::move(scenes);
  p->decks[0] = a;
  auto b = std::make_shared<mt::Deck>();
  b->id = mt::DeckId{mt::DeckId::LoopB};
  p->decks[1] = b;
  return p;
}

/// Two rotating groups ("bass" of units 1 and 2, "drums" of units 0, 1, 2)
/// and "pad", with one unit only.
const std::vector<Member> kGroups{{"drums", 0}, {"drums", 1}, {"bass", 1}, {"bass", 2}, {"drums", 2}, {"pad", 5}};

/// Realtime stand-in: the counter as the block leaves it.
void play_counter(RotorCounterTable& t, std::uint8_t slot, std::uint16_t step, std::uint64_t passes,
                  std::uint64_t generation) {
  t.write(slot, RotorReading{step, passes, 0, generation});
}

std::string text(const qor_json::Value& v) {
  std::string s;
  qor_json::write_compact(s, v);
  return s;
}

TEST(AltRotationPlan, FreshRotorsTakeTheLowestCountersOfBankZeroAndGroupsWithoutAChoiceGetNone) {
  AltRotation rot;
  const auto a = scene_of(1, kGroups);
  const auto p = song({a});
  EXPECT_EQ(rot.plan(*p, std::nullopt), nullptr);
  EXPECT_EQ(rot.plan(*p, Uuid(1, 2)), nullptr);
  const auto plan = rot.plan(*p, a->id);
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->scene, a->id);
  ASSERT_EQ(plan->rotors.size(), 2u);
  // In pool order (by group id); "pad" has a single unit and does not rotate.
  const auto& bass = plan->rotors[0];
  const auto& drums = plan->rotors[1];
  EXPECT_EQ(bass.group, "bass");
  EXPECT_EQ(bass.eligible, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(drums.eligible, (std::vector<std::uint16_t>{0, 1, 2}));
  EXPECT_EQ(bass.slot, 0);
  EXPECT_EQ(drums.slot, 1);
  for (const auto* r : {&bass, &drums}) {
    EXPECT_EQ(r->flag_b, 1) << r->group << " starts fresh";
    EXPECT_EQ(r->count_a, 0u);
    EXPECT_EQ(r->number, 0);
    EXPECT_EQ(r->flag_a, 0);
  }
  EXPECT_NE(bass.count_b, drums.count_b);
  EXPECT_EQ(rot.planned(), plan);

  // The same scene again: every rotor continues as it was.
  const auto again = rot.plan(*p, a->id);
  ASSERT_EQ(again->rotors.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again->rotors[i].slot, plan->rotors[i].slot);
    EXPECT_EQ(again->rotors[i].count_b, plan->rotors[i].count_b);
  }

  // A scene whose groups all lack a choice drops the plan.
  const auto lone = scene_of(2, {{"pad", 1}, {"pad", 2, true}});
  const auto q = song({a, lone});
  EXPECT_EQ(rot.plan(*q, lone->id), nullptr);
  EXPECT_EQ(rot.planned(), nullptr);
}

TEST(AltRotationPlan, ANewSceneCountsOnTheBankThePlanInForceLeavesFree) {
  AltRotation rot;
  const auto a = scene_of(1, kGroups);
  const auto b = scene_of(2, {{"keys", 0}, {"keys", 1}});
  const auto p = song({a, b});
  rot.published(1, rot.plan(*p, a->id));
  RotorCounterTable table;
  rot.readback(table, 1);
  ASSERT_NE(rot.in_force(), nullptr);

  const auto next = rot.plan(*p, b->id);
  ASSERT_EQ(next->rotors.size(), 1u);
  EXPECT_EQ(next->rotors[0].slot, 32) << "bank 1 while scene A's rotors play on bank 0";
  rot.published(2, next);
  rot.readback(table, 2);
  EXPECT_EQ(rot.in_force(), next);
  EXPECT_EQ(rot.previous()->scene, a->id);
  // Back to A while B is in force: bank 0 again, fresh rotors.
  const auto back = rot.plan(*p, a->id);
  EXPECT_EQ(back->rotors[0].slot, 0);
  EXPECT_EQ(back->rotors[0].flag_b, 1);
}

TEST(AltRotationPlan, ChangedUnitsKeepTheCounterUnderANewGenerationAndCarryItsPasses) {
  AltRotation rot;
  const auto a = scene_of(1, kGroups);
  auto p = song({a});
  const auto first = rot.plan(*p, a->id);
  const auto drums = first->rotors[1];
  rot.published(1, first);
  RotorCounterTable table;
  // The realtime side played drums on its unit 2 (position 2) after 5 passes.
  play_counter(table, drums.slot, 2, 5, drums.count_b);
  rot.readback(table, 1);
  EXPECT_EQ(rot.pointer(a->id, "drums"), std::uint16_t{2});
  EXPECT_EQ(rot.memo(drums.slot), (CounterMemo{true, drums.count_b, 5}));

  // Muting unit 0 of drums: same counter, a new generation, the 5 passes
  // carried over, and the rotor starts on its pointer unit (now position 1).
  auto edited = kGroups;
  edited[0].muted = true;
  const auto a2 = scene_of(1, edited);
  p = song({a2});
  const auto second = rot.plan(*p, a2->id);
  const auto& d2 = second->rotors[1];
  EXPECT_EQ(d2.eligible, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(d2.slot, drums.slot);
  EXPECT_GT(d2.count_b, drums.count_b);
  EXPECT_EQ(d2.count_a, 5u);
  EXPECT_EQ(d2.flag_b, 0);
  EXPECT_EQ(d2.number, 1);
  // Bass kept its units: untouched.
  EXPECT_EQ(second->rotors[0].count_b, first->rotors[0].count_b);

  // Muting unit 2 as well before any readback of the new generation: the
  // memo holds the old generation, so the prior rotor's carry-over goes on;
  // the pointer unit is no longer eligible, so the start is 0.
  edited[4].muted = true;
  edited.push_back({"drums", 3});
  const auto a3 = scene_of(1, edited);
  p = song({a3});
  const auto third = rot.plan(*p, a3->id);
  const auto& d3 = third->rotors[1];
  EXPECT_EQ(d3.eligible, (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(d3.slot, drums.slot);
  EXPECT_EQ(d3.count_a, d2.count_a);
  EXPECT_EQ(d3.flag_b, d2.flag_b);
  EXPECT_EQ(d3.number, 0);
}

TEST(AltRotationPlan, PinsRideThePlanAndAnotherProjectForgetsThemWithThePointers) {
  AltRotation rot;
  const auto a = scene_of(1, kGroups);
  const auto p = song({a});
  // Pins belong to the project compiled last.
  (void)rot.plan(*p, std::nullopt);
  EXPECT_TRUE(rot.set_pin(a->id, "bass", true));
  EXPECT_FALSE(rot.set_pin(a->id, "bass", true));
  const auto plan = rot.plan(*p, a->id);
  EXPECT_EQ(plan->rotors[0].flag_a, 1);
  EXPECT_EQ(plan->rotors[1].flag_a, 0);
  EXPECT_TRUE(rot.pinned(a->id, "bass"));
  EXPECT_EQ(rot.slots_of(a->id, "bass"), (std::vector<std::uint8_t>{0}));
  EXPECT_TRUE(rot.slots_of(a->id, "pad").empty());
  EXPECT_TRUE(rot.slots_of(Uuid(3, 3), "bass").empty());
  rot.published(4, plan);
  RotorCounterTable table;
  play_counter(table, 0, 1, 3, plan->rotors[0].count_b);
  rot.readback(table, 4);
  ASSERT_TRUE(rot.pointer(a->id, "bass"));

  const auto other = song({a}, 2);
  (void)rot.plan(*other, a->id);
  EXPECT_FALSE(rot.pinned(a->id, "bass"));
  EXPECT_FALSE(rot.pointer(a->id, "bass"));
  EXPECT_TRUE(rot.history().empty());
  EXPECT_EQ(rot.in_force(), nullptr);
  EXPECT_EQ(rot.memo(0), CounterMemo{});
  EXPECT_TRUE(rot.set_pin(a->id, "bass", true));
  EXPECT_TRUE(rot.set_pin(a->id, "bass", false));
  EXPECT_FALSE(rot.set_pin(a->id, "bass", false));
}

TEST(AltRotationReadback, TheNewestAdoptedPublicationComesIntoForceAndForeignCountersAreIgnored) {
  AltRotation rot;
  const auto a = scene_of(1, kGroups);
  const auto p = song({a});
  const auto plan = rot.plan(*p, a->id);
  RotorCounterTable table;
  rot.published(5, plan);
  rot.readback(table, 4);
  EXPECT_EQ(rot.in_force(), nullptr) << "nothing adopted yet";
  // A later publication carries no rotor plan; the same id again replaces its entry.
  rot.published(7, plan);
  rot.published(7, nullptr);
  ASSERT_EQ(rot.history().size(), 2u);
  rot.readback(table, 6);
  EXPECT_EQ(rot.in_force(), plan);
  EXPECT_EQ(rot.history().front().first, 5u);
  // A counter another generation wrote is not this rotor's.
  play_counter(table, plan->rotors[0].slot, 1, 9, plan->rotors[0].count_b + 100);
  rot.readback(table, 6);
  EXPECT_FALSE(rot.pointer(a->id, "bass"));
  // A position beyond the units moves no pointer but is remembered.
  play_counter(table, plan->rotors[0].slot, 7, 9, plan->rotors[0].count_b);
  rot.readback(table, 6);
  EXPECT_FALSE(rot.pointer(a->id, "bass"));
  EXPECT_TRUE(rot.memo(plan->rotors[0].slot).valid);
  play_counter(table, plan->rotors[0].slot, 1, 10, plan->rotors[0].count_b);
  rot.readback(table, 6);
  EXPECT_EQ(rot.pointer(a->id, "bass"), std::uint16_t{2});
  EXPECT_EQ(text(rot.alts()), R"([{"groupId":"bass","order":2}])");

  rot.readback(table, 7);
  EXPECT_EQ(rot.in_force(), nullptr);
  EXPECT_EQ(rot.previous(), plan);
  EXPECT_EQ(text(rot.alts()), "[]");
  EXPECT_EQ(rot.history().size(), 1u);

  for (std::uint64_t id = 10; id < 30; ++id) rot.published(id, plan);
  EXPECT_EQ(rot.history().size(), 16u);
  EXPECT_EQ(rot.history().front().first, 14u);
}

TEST(AltRotationState, GroupsListTheirUnitsMembersPinsAndHolds) {
  AltRotation rot;
  auto members = kGroups;
  members[3].muted = true;  // bass keeps unit 1 only
  const auto a = scene_of(1, members);
  const auto p = song({a});
  (void)rot.plan(*p, std::nullopt);
  (void)rot.set_pin(a->id, "drums", true);
  const auto plan = rot.plan(*p, a->id);
  rot.published(1, plan);
  RotorCounterTable table;
  play_counter(table, plan->rotors[0].slot, 1, 2, plan->rotors[0].count_b);
  rot.readback(table, 1);

  const std::string t = "7acc0000-0000-4000-0000-00000000006";
  const std::string expected =
      R"({"groups":[)"
      R"({"bakeExcluded":[")" + t + R"(8"],"bakeOrder":1,"current":null,"groupId":"bass","held":null,"members":[{"eligible":true,"order":1,"trackId":")" + t +
      R"(7"},{"eligible":false,"order":2,"trackId":")" + t + R"(8"}],"pinned":false,"units":[1]},)"
      R"({"bakeExcluded":[")" + t + R"(6",")" + t +
      R"(9"],"bakeOrder":0,"current":1,"groupId":"drums","held":"pin","members":[{"eligible":true,"order":0,"trackId":")" + t +
      R"(5"},{"eligible":true,"order":1,"trackId":")" + t + R"(6"},{"eligible":true,"order":2,"trackId":")" + t +
      R"(9"}],"pinned":true,"units":[0,1,2]},)"
      R"({"bakeExcluded":[],"bakeOrder":null,"current":null,"groupId":"pad","held":null,"members":[{"eligible":true,"order":5,"trackId":")" +
      t + R"(a"}],"pinned":false,"units":[5]}],"sceneId":"5ce00000-0000-4000-0000-000000000001"})";
  EXPECT_EQ(text(rot.state(*a, std::nullopt)), expected);
  // A solo or a loop range outranks the pin; groups without a choice stay unheld.
  const std::string solo = text(rot.state(*a, "solo"));
  EXPECT_NE(solo.find(R"("groupId":"drums","held":"solo")"), std::string::npos) << solo;
  EXPECT_NE(solo.find(R"("groupId":"bass","held":null)"), std::string::npos) << solo;
}

}  // namespace alt_rotation_cases
