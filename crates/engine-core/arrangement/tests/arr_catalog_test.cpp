// The scene catalogue, the bus panels of a scene and the referenced-scene test.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "qor_engine_core/arrangement/catalog.hpp"
#include "qor_engine_core/arrangement/desk.hpp"

namespace {

namespace mt = qor_model::types;
namespace ao = qor_engine_core::arr_ops;
namespace ct = qor_contract::types;
using qor_model::uuid::Uuid;

// The number becomes the last twelve hex digits, so 10 ends in "00a" and 100 in "064". Equal
// numbers give equal ids, which lets a test name a track, bus or scene by its number.
Uuid catalog_id(unsigned n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)); }

// Without a bus or an owner the field is left at its default. The owner may be any JSON value, so
// that tests can also store one that is not a usable word.
std::shared_ptr<mt::Track> catalog_track(unsigned n, std::optional<unsigned> bus,
                                         std::optional<qor_json::Value> owner) {
  auto t = std::make_shared<mt::Track>();
  t->id = catalog_id(n);
  t->name = fmt::format("t{}", n);
  if (bus) t->bus_id = catalog_id(*bus);
  if (owner) {
    qor_json::Object meta;
    meta.insert_or_assign("app.owner", std::move(*owner));
    t->meta = qor_model::app_data::Meta::from_map(std::move(meta));
  }
  return t;
}

// Each scene has 8 bars in 3/4, the values the catalogue test reads back.
std::shared_ptr<mt::Scene> catalog_scene(unsigned n, std::string name) {
  auto s = std::make_shared<mt::Scene>();
  s->id = catalog_id(n);
  s->name = std::move(name);
  s->length_bars = 8;
  s->meter = {3, 4};
  return s;
}

// Adds a bus with nothing but an id; which tracks play into it is set on the tracks.
void catalog_add_bus(mt::Scene& s, unsigned n) {
  auto b = std::make_shared<mt::Bus>();
  b->id = catalog_id(n);
  s.buses.push_back(b);
}

// Covers two rules: which scene names are replaced by a number, and which owner values count as
// text.
TEST(ArrCatalog, SceneNamesAndTrackRows) {
  auto a = catalog_scene(1, "Intro");
  auto b = catalog_scene(2, "");
  // An id in place of a name is replaced, whether it belongs to another scene and has capital
  // letters, as here, or is the scene's own, as in the next one.
  auto c = catalog_scene(3, "00000000-0000-4000-8000-00000000ABCD");
  auto d = catalog_scene(4, catalog_id(4).str());
  auto kick = catalog_track(10, std::nullopt, qor_json::Value("Kick"));
  kick->role = "drums";
  kick->alt_group = mt::AltGroup{"g1", 2};
  // Three owners that must not come through as text: an id, an empty string and a number.
  a->tracks = {kick, catalog_track(11, std::nullopt, qor_json::Value("00000000-0000-4000-8000-0000000000FF")),
               catalog_track(12, std::nullopt, qor_json::Value("")),
               catalog_track(13, std::nullopt, qor_json::Value(7.0))};
  auto project = std::make_shared<mt::Project>();
  auto deck_a = std::make_shared<mt::Deck>();
  deck_a->scenes = {a, b};
  auto deck_b = std::make_shared<mt::Deck>();
  deck_b->id = mt::DeckId{mt::DeckId::LoopB};
  // The second deck's scenes continue the count, so they become "Scene 3" and "Scene 4", not 1 and
  // 2.
  deck_b->scenes = {c, d};
  project->decks = {deck_a, deck_b};

  const auto cat = ao::catalog_of(*project);
  ASSERT_EQ(cat.scenes.size(), 4u);
  EXPECT_EQ(cat.scenes[0].name, "Intro");
  EXPECT_EQ(cat.scenes[1].name, "Scene 2");
  EXPECT_EQ(cat.scenes[2].name, "Scene 3");
  EXPECT_EQ(cat.scenes[3].name, "Scene 4");
  EXPECT_EQ(cat.scenes[0].meter, "3/4");
  EXPECT_EQ(cat.scenes[0].loop_bars, 8.0);

  ASSERT_EQ(cat.tracks.size(), 4u);
  EXPECT_EQ(cat.tracks[0].owner, ct::TriText::of("Kick"));
  EXPECT_EQ(cat.tracks[0].role, ct::TriText::of("drums"));
  EXPECT_EQ(cat.tracks[0].name, ct::TriText::of("t10"));
  EXPECT_EQ(cat.tracks[0].alt_group, ct::TriText::of("g1"));
  EXPECT_EQ(cat.tracks[0].alt_order.state, ct::TriNumber::State::Value);
  // The integer 2 of the alternative group arrives as a floating-point number.
  EXPECT_EQ(cat.tracks[0].alt_order.value, 2.0);
  EXPECT_EQ(cat.tracks[0].scene_id, catalog_id(1).str());
  EXPECT_EQ(cat.tracks[0].track_id, catalog_id(10).str());
  // The row's other fields hold no value.
  EXPECT_EQ(cat.tracks[0].field6, std::nullopt);
  EXPECT_EQ(cat.tracks[0].field7, ct::TriText::first());
  EXPECT_EQ(cat.tracks[0].field8, ct::TriText::first());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(cat.tracks[0].field9));
  // The three remaining tracks have no role and no group, and their owners are rejected. Role and
  // owner must then read as second(), but the group as first(): the two states are not
  // interchangeable.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(cat.tracks[i].role, ct::TriText::second()) << i;
    EXPECT_EQ(cat.tracks[i].owner, ct::TriText::second()) << i;
    EXPECT_EQ(cat.tracks[i].alt_group, ct::TriText::first()) << i;
    EXPECT_EQ(cat.tracks[i].alt_order.state, ct::TriNumber::State::First) << i;
  }
}

// A bus goes by its owner word only if its tracks agree on one word and no other bus has the same;
// otherwise it goes by its id.
TEST(ArrCatalog, BusPanels) {
  auto s = catalog_scene(1, "s");
  for (unsigned b = 100; b <= 104; ++b) catalog_add_bus(*s, b);
  s->tracks = {
      catalog_track(10, 100u, qor_json::Value("Kick")),   // 100: one word, alone
      catalog_track(11, 100u, qor_json::Value("Kick")),   //
      catalog_track(12, 101u, qor_json::Value("Snare")),  // 101 and 102 share one word
      catalog_track(13, 102u, qor_json::Value("Snare")),  //
      catalog_track(14, 103u, qor_json::Value("Hat")),    // 103: two words
      catalog_track(15, 103u, qor_json::Value("Ride")),   //
      catalog_track(16, 104u, std::nullopt),              // 104: no word
      catalog_track(17, 999u, qor_json::Value("Kick")),   // a bus the scene lacks
  };
  const auto panels = ao::bus_panels(*s);
  // One entry for each of the scene's five buses; bus 999 gets none, although a track names it.
  ASSERT_EQ(panels.size(), 5u);
  EXPECT_EQ(panels.at(catalog_id(100)), "Kick");
  for (unsigned b = 101; b <= 104; ++b) EXPECT_EQ(panels.at(catalog_id(b)), catalog_id(b).str()) << b;

  // The reverse lookup takes exactly the panel name given above: case matters, and bus 100, which
  // has a word, is not found by its id.
  EXPECT_EQ(ao::bus_of_panel(*s, "Kick"), catalog_id(100));
  EXPECT_EQ(ao::bus_of_panel(*s, catalog_id(103).str()), catalog_id(103));
  EXPECT_EQ(ao::bus_of_panel(*s, "kick"), std::nullopt);
  EXPECT_EQ(ao::bus_of_panel(*s, catalog_id(100).str()), std::nullopt);
}

// Puts references in each place the desk can hold them, one after another, and checks that each is
// enough on its own.
TEST(ArrCatalog, SceneReferenced) {
  qor_engine_core::arrangement::ArrDesk s;
  qor_model::arrangement::ArrangementRefs derived;
  derived.scenes[catalog_id(1)] = {};   // listed with two empty lists
  derived.tracks[catalog_id(20)] = {};  // a key with no variant
  s.states["a"].refs = std::make_shared<const qor_model::arrangement::ArrangementRefs>(derived);
  qor_model::arrangement::ArrangementRefs pending;
  // Only the second list is filled here, while the parked step below fills only the first; either
  // one makes the scene referenced.
  pending.scenes[catalog_id(3)] = {{}, {"v1"}};
  s.states["b"].pending.emplace_back(4, pending);

  // Being listed is not enough for a scene: both its lists are empty and track 10 is unknown, so
  // the answer is false.
  EXPECT_FALSE(ao::scene_referenced(s, catalog_id(1), {catalog_id(10)}));
  // For a track the key alone counts. Scene 2 is listed nowhere, but its track 20 is, even though
  // with no variant.
  EXPECT_TRUE(ao::scene_referenced(s, catalog_id(2), {catalog_id(20)}));
  EXPECT_TRUE(ao::scene_referenced(s, catalog_id(3), {}));
  EXPECT_FALSE(ao::scene_referenced(s, catalog_id(4), {}));
  // A step still on the worker counts too.
  ao::InFlight running;
  running.refs.emplace();
  running.refs->tracks[catalog_id(41)] = {"v9"};
  s.jobs.emplace(1, std::move(running));
  // Scene 4 was free a moment ago. Now the running job holds track 41, and one match among the
  // tracks passed in is enough.
  EXPECT_TRUE(ao::scene_referenced(s, catalog_id(4), {catalog_id(40), catalog_id(41)}));
  // So does a finished step parked until the writer is free.
  EXPECT_FALSE(ao::scene_referenced(s, catalog_id(5), {catalog_id(50)}));
  ao::InFlight parked;
  parked.refs.emplace();
  parked.refs->scenes[catalog_id(5)] = {{"i9"}, {}};
  s.parked.emplace("c", std::pair{std::move(parked), qor_engine_core::arr_worker::Outcome{}});
  // The same question as before parking, now answered with true, so the parked step alone makes
  // the difference.
  EXPECT_TRUE(ao::scene_referenced(s, catalog_id(5), {catalog_id(50)}));
}

}  // namespace
