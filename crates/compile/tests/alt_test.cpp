// Alternate-group pools, the lowering of a rotation plan and the bakes.

#include "fixture.hpp"

#include "qor_compile/alt.hpp"

namespace {

using namespace ctest;

struct AltMember {
  std::uint64_t id;
  std::uint16_t number;
  bool muted;
};

mt::ScenePtr group_scene(const std::vector<AltMember>& members, std::string group = "a") {
  auto s = scene(0x100);
  for (const auto& m : members) {
    auto t = track(m.id);
    t->alt_group = mt::AltGroup{group, m.number};
    t->muted = m.muted;
    s->tracks.push_back(t);
  }
  return s;
}

TEST(AltPools, NumbersEligibleAndBakes) {
  struct Case {
    const char* what;
    std::vector<AltMember> members;
    std::vector<std::uint16_t> numbers, eligible;
    std::uint16_t kept;
    bool all_muted;
    std::vector<std::uint64_t> excluded;
  };
  const std::vector<Case> cases{
      {"second muted", {{0x201, 2, false}, {0x202, 1, true}}, {1, 2}, {2}, 2, false, {0x202}},
      {"three with one number", {{0x201, 1, false}, {0x202, 1, false}, {0x203, 1, false}}, {1}, {1}, 1, false, {}},
      {"all muted keep the smallest", {{0x201, 3, true}, {0x202, 2, true}}, {2, 3}, {}, 2, true, {0x201}},
      {"a muted member sharing the kept number", {{0x201, 1, false}, {0x202, 1, true}, {0x203, 2, false}},
       {1, 2}, {1, 2}, 1, false, {0x202, 0x203}},
      {"one member", {{0x201, 4, false}}, {4}, {4}, 0, false, {}},
  };
  for (const auto& c : cases) {
    const auto s = group_scene(c.members);
    const auto pools = alt::pools(*s);
    ASSERT_EQ(pools.size(), 1u) << c.what;
    EXPECT_EQ(pools[0].numbers, c.numbers) << c.what;
    EXPECT_EQ(pools[0].eligible, c.eligible) << c.what;
    const auto bakes = alt::bakes(*s);
    ASSERT_EQ(bakes.size(), 1u);
    EXPECT_EQ(bakes[0].kept, c.kept) << c.what;
    EXPECT_EQ(bakes[0].all_muted, c.all_muted) << c.what;
    std::vector<std::uint64_t> ex;
    for (const auto& id : bakes[0].excluded) ex.push_back(id.lo());
    EXPECT_EQ(ex, c.excluded) << c.what;
  }
}

TEST(AltPools, PoolsSortByNameAndMutedBusesMakeMembersIneligible) {
  auto s = scene(0x100);
  auto b = bus(0x400);
  b->muted = true;
  s->buses = {b};
  for (const auto& [id, group, n] : std::vector<std::tuple<std::uint64_t, std::string, std::uint16_t>>{
           {0x201, "ab", 1}, {0x202, "a", 1}, {0x203, "a", 2}}) {
    auto t = track(id);
    t->alt_group = mt::AltGroup{group, n};
    if (id == 0x203) t->bus_id = U(0x400);
    s->tracks.push_back(t);
  }
  const auto pools = alt::pools(*s);
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].name, "a");
  EXPECT_EQ(pools[1].name, "ab");
  EXPECT_EQ(pools[0].eligible, (std::vector<std::uint16_t>{1}));
}

TEST(AltLowering, PlansForOtherScenesOrOtherMembersLowerNothing) {
  const auto s = group_scene({{0x201, 1, false}, {0x202, 2, false}, {0x203, 3, false}});
  struct Case {
    const char* what;
    MU scene;
    std::vector<std::uint16_t> eligible;
    std::uint8_t slot;
    std::size_t rotors;
  };
  const std::vector<Case> cases{
      {"matching", U(0x100), {1, 2, 3}, 40, 1},
      {"another scene", U(0x101), {1, 2, 3}, 40, 0},
      {"planned for fewer members", U(0x100), {1, 2}, 40, 0},
      {"slot past 63", U(0x100), {1, 2, 3}, 64, 0},
  };
  for (const auto& c : cases) {
    alt::RotorPlan plan{c.scene, {alt::PlannedRotor{"a", c.eligible, 1, 2, 3, 0, 1, c.slot}}};
    const auto lowered = alt::lower(*s, plan, true);
    EXPECT_EQ(lowered.rotors.size(), c.rotors) << c.what;
    EXPECT_EQ(lowered.gates.size(), c.rotors ? 3u : 0u) << c.what;
    if (c.rotors) {
      EXPECT_TRUE(lowered.rotors[0].hold);
      EXPECT_EQ(lowered.rotors[0].values, (std::array<double, 5>{3, 1, 2, 0, 1}));
      EXPECT_EQ(lowered.gates.at(U(0x203)), (std::pair<std::uint8_t, std::uint16_t>{40, 2}));
    }
  }
}

TEST(AltLowering, SoloHoldsTheRotor) {
  auto s = group_scene({{0x201, 1, false}, {0x202, 2, false}});
  EXPECT_FALSE(alt::solo_holds(*s));
  auto soloed = std::make_shared<mt::Track>(*s->tracks[1]);
  soloed->soloed = true;
  auto held = std::make_shared<mt::Scene>(*s);
  held->tracks[1] = soloed;
  EXPECT_TRUE(alt::solo_holds(*held));
  auto p = project({held});
  auto plan = std::make_shared<alt::RotorPlan>(alt::RotorPlan{U(0x100), {alt::PlannedRotor{"a", {1, 2}, 0, 0, 0, 0, 0, 3}}});
  CompileOptions o;
  o.rotors = plan;
  const auto out = must(compile(*p, playing(0x100), samples::FixedTable{}, o));
  EXPECT_EQ(std::get<qor_graph::desc::kind::Rotor>(out.desc.node({3, 0x100}, {20})->kind).mode, 1);
  EXPECT_EQ(alt::bake_exclusions(*s), (std::set<MU>{U(0x202)}));
}

}  // namespace
