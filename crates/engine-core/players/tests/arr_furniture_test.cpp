// The bus furniture an arrangement is planned with, and the user effects of
// its buses.

#include <gtest/gtest.h>

#include <memory>

#include <fmt/format.h>

#include "qor_engine_core/players/arr_play.hpp"
#include "qor_json/write.hpp"

namespace arr_furniture_test {

namespace mt = qor_model::types;
namespace ap = qor_engine_core::arr_play;
using qor_model::uuid::Uuid;

// Puts n in the last twelve hex digits, so 10 ends in 00000000000a and 200 in 0000000000c8.
// Distinct numbers give distinct ids.
Uuid furn_id(unsigned n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)); }

mt::SlotPtr furn_slot(unsigned id, bool enabled, mt::SlotKind kind) {
  return std::make_shared<const mt::Slot>(mt::Slot{furn_id(id), enabled, std::move(kind)});
}

mt::Ducker furn_ducker(double amount) {
  mt::Ducker d;
  d.amount = amount;
  d.preset = mt::DuckPreset::Hard;
  // Half a quarter note: the tests expect 48000 ticks to count as 1.0.
  d.duck_length_ticks = 24000;
  return d;
}

std::shared_ptr<mt::Track> furn_track(unsigned id, std::optional<std::string> role,
                                      std::vector<std::pair<std::uint8_t, std::uint8_t>> notes) {
  auto t = std::make_shared<mt::Track>();
  t->id = furn_id(id);
  t->role = std::move(role);
  auto clip = std::make_shared<mt::Clip>();
  auto list = std::make_shared<std::vector<mt::Note>>();
  std::uint32_t at = 0;
  for (const auto& [pitch, vel] : notes) {
    list->push_back(mt::Note{at, 100, pitch, vel});
    at += 48000;
  }
  clip->notes = list;
  t->clip = clip;
  return t;
}

// The smallest project the planner accepts here: one four-bar scene in the first deck and an empty
// loop B. Tests fill the scene, then ask for the furniture.
struct FurnSong {
  std::shared_ptr<mt::Project> project = std::make_shared<mt::Project>();
  std::shared_ptr<mt::Scene> scene = std::make_shared<mt::Scene>();

  FurnSong() {
    scene->id = furn_id(1);
    scene->length_bars = 4;
    project->tempo = 120;
    auto a = std::make_shared<mt::Deck>();
    a->scenes = {scene};
    auto b = std::make_shared<mt::Deck>();
    b->id = mt::DeckId{mt::DeckId::LoopB};
    project->decks = {a, b};
  }
  // The reference stays valid because the scene shares ownership of the bus.
  mt::Bus& add_bus(unsigned id, mt::Chain chain) {
    auto b = std::make_shared<mt::Bus>();
    b->id = furn_id(id);
    b->chain = std::move(chain);
    scene->buses.push_back(b);
    return *b;
  }
  // Runs both planning steps on the project as it is now, so changes to the scene must be made
  // before the call.
  qor_compile::arrangement::plan::furniture::Furniture furniture() const {
    return ap::furniture_of(*project, ap::mix_of(*project, 1, false));
  }
};

TEST(ArrFurniture, DucksAndMotions) {
  FurnSong song;
  mt::Motion motion;
  motion.target = mt::MotionTarget::Pan;
  motion.shape = mt::MotionShape::Square;
  motion.rate_ticks = 96000;
  motion.pattern_ticks = {24000, 12000};
  // 200: a disabled ducker, then an enabled one; 201: the first enabled
  // ducker has amount 0; 202: a disabled motion, then an enabled one.
  song.add_bus(200, {furn_slot(1, false, furn_ducker(0.9)), furn_slot(2, true, furn_ducker(0.5))});
  song.add_bus(201, {furn_slot(3, true, furn_ducker(0)), furn_slot(4, true, furn_ducker(0.7))});
  song.add_bus(202, {furn_slot(5, false, mt::Motion{}), furn_slot(6, true, motion)});
  qor_json::Object duck;
  duck.insert_or_assign(furn_id(200).str(), qor_json::Value(qor_json::Object{{"source", qor_json::Value("Eighths")}}));
  // This bus has no ducker, so its entry must not create a duck on its own.
  duck.insert_or_assign(furn_id(202).str(), qor_json::Value(qor_json::Object{{"source", qor_json::Value("eighths")}}));
  qor_json::Object meta;
  meta.insert_or_assign("app.busDuck", qor_json::Value(std::move(duck)));
  song.scene->meta = qor_model::app_data::Meta::from_map(std::move(meta));

  const auto f = song.furniture();
  const std::string sid = furn_id(1).str();
  // Only bus 200 ducks. On 201 the first enabled ducker decides, and with amount 0 it gives none;
  // the 0.7 behind it is not tried.
  ASSERT_EQ(f.ducks.size(), 1u);
  // Buses are keyed by scene id and bus id joined with a bar, so the same bus id in two scenes
  // would stay apart.
  EXPECT_EQ(f.ducks[0].bus, sid + "|" + furn_id(200).str());
  EXPECT_EQ(f.ducks[0].mode, "hard");
  EXPECT_EQ(f.ducks[0].pattern, "kicks");  // "Eighths" is not the word
  EXPECT_EQ(f.ducks[0].amount, 0.5);
  // 24000 ticks over 48000 per quarter note.
  EXPECT_EQ(f.ducks[0].length, 0.5);
  ASSERT_EQ(f.motion.size(), 1u);
  EXPECT_EQ(f.motion[0].first, sid + "|" + furn_id(202).str());
  const auto& m = f.motion[0].second;
  // The count holds every key, including those the test left at their defaults, such as sweepCurve
  // below.
  EXPECT_EQ(m.as_object().size(), 14u);
  EXPECT_EQ(m.find("target")->as_string(), "pan");
  EXPECT_EQ(m.find("shape")->as_string(), "square");
  // 96000 / 48000 = 2.0. The fallback of -1 makes a value that is not a number fail the
  // comparison.
  EXPECT_EQ(m.find("rateQn")->get_double().value_or(-1), 2.0);
  EXPECT_EQ(m.find("patternQn")->as_array().size(), 2u);
  // 12000 / 48000 = 0.25; the first step, 24000, would be 0.5.
  EXPECT_EQ(m.find("patternQn")->as_array()[1].get_double().value_or(-1), 0.25);
  EXPECT_EQ(m.find("sweepCurve")->as_string(), "lin");
}

// Which tracks count as kicks, which of their notes are kept, and how velocities come out. Each
// row is a song with one track.
TEST(ArrFurniture, KickLayers) {
  struct Row {
    const char* what;
    std::optional<std::string> role;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> notes;
    std::vector<double> onsets;
    std::vector<double> velocities;
  };
  // In the first row pitch 35 stays while 38 and 42 go. With no kick among the notes, all of them
  // stay, and velocities 0 and 200 both become 127, while 1 and 126 pass unchanged. The role "drum
  // kit" keeps pitch 38 even beside a 35.
  const Row rows[] = {
      {"a kit keeps its kicks", "Drums", {{35, 90}, {38, 100}, {42, 110}}, {0.0}, {90.0}},
      {"a kit without kicks keeps all", "Drums", {{38, 0}, {42, 200}}, {0.0, 1.0}, {127.0, 127.0}},
      {"drum kit is drums but keeps all", "drum kit", {{35, 1}, {38, 126}}, {0.0, 1.0}, {1.0, 126.0}},
      {"808s", "808", {{30, 64}}, {0.0}, {64.0}},
      {"not a kick role", "bass", {{35, 64}}, {}, {}},
      {"no role", std::nullopt, {{35, 64}}, {}, {}},
      {"no notes", "kick", {}, {}, {}},
  };
  for (const auto& r : rows) {
    FurnSong song;
    song.scene->tracks = {furn_track(10, r.role, r.notes)};
    const auto f = song.furniture();
    // The list is present even when no track is a kick; it is just empty then.
    ASSERT_TRUE(f.kicks.has_value()) << r.what;
    // No onsets expected means no layer at all, not a layer without notes.
    if (r.onsets.empty()) {
      EXPECT_TRUE(f.kicks->empty()) << r.what;
      continue;
    }
    ASSERT_EQ(f.kicks->size(), 1u) << r.what;
    EXPECT_EQ((*f.kicks)[0].first, furn_id(10).str()) << r.what;
    EXPECT_EQ((*f.kicks)[0].second.onsets, r.onsets) << r.what;
    EXPECT_EQ((*f.kicks)[0].second.velocities, r.velocities) << r.what;
  }
}

// The plain role "bass" alone gives no layer, as the rows above show, so the one found here comes
// from app.role "Kicks".
TEST(ArrFurniture, AppRoleAndOwnerWord) {
  FurnSong song;
  auto t = furn_track(10, std::string("bass"), {{36, 64}});
  qor_json::Object meta;
  meta.insert_or_assign("app.role", qor_json::Value("Kicks"));
  meta.insert_or_assign("app.owner", qor_json::Value("Kick"));
  t->meta = qor_model::app_data::Meta::from_map(std::move(meta));
  song.scene->tracks = {t};
  const auto f = song.furniture();
  ASSERT_EQ(f.kicks->size(), 1u);
  // Its owner word names who made it; it plays through no bus.
  EXPECT_EQ((*f.kicks)[0].second.bus, std::nullopt);
}

// The layer's bus is a panel name: the owner word for a routed track, the bus id when there is no
// word, and nothing for a track outside the buses.
TEST(ArrFurniture, AKickNamesTheBusItPlaysThroughByItsPanel) {
  struct Row {
    const char* what;
    std::optional<std::string> owner;
    bool routed;
    std::optional<std::string> bus;  // the kick layer's
  };
  const std::string bus_text = furn_id(300).str();
  const Row rows[] = {
      {"routed, its word the bus's panel", "Kick", true, "Kick"},
      {"routed, no word: the bus id is the panel", std::nullopt, true, bus_text},
      {"outside every bus, whatever its word", "app", false, std::nullopt},
  };
  for (const auto& r : rows) {
    FurnSong song;
    // The bus is there in every row, so only the track's own bus id decides whether it counts as
    // routed.
    song.add_bus(300, {});
    auto t = furn_track(10, std::string("kick"), {{36, 64}});
    if (r.owner) {
      qor_json::Object meta;
      meta.insert_or_assign("app.owner", qor_json::Value(*r.owner));
      t->meta = qor_model::app_data::Meta::from_map(std::move(meta));
    }
    if (r.routed) t->bus_id = furn_id(300);
    song.scene->tracks = {t};
    const auto f = song.furniture();
    ASSERT_EQ(f.kicks->size(), 1u) << r.what;
    EXPECT_EQ((*f.kicks)[0].second.bus, r.bus) << r.what;
  }
}

// The ducker and the motion are left out, and the others keep their order. A disabled effect is
// still listed, with enabled false.
TEST(ArrFurniture, UserEffectsLeaveFurnitureOut) {
  mt::External ext;
  ext.identifier = "VST3:abc";
  const mt::Chain chain = {furn_slot(1, true, furn_ducker(0.5)), furn_slot(2, false, ext),
                           furn_slot(3, true, mt::Tracktion::fresh(mt::TracktionFx::Eq4)),
                           furn_slot(4, true, mt::Motion{})};
  const auto fx = ap::user_fx(chain);
  ASSERT_EQ(fx.size(), 2u);
  // Comparing the whole text also fixes the set of keys. The effect was given no name, so its
  // identifier stands in for it.
  EXPECT_EQ(
      qor_json::compact(fx[0]),
      fmt::format(R"({{"enabled":false,"kind":"external","name":"VST3:abc","pluginId":"VST3:abc","slotId":"{}"}})",
                  furn_id(2).str()));
  EXPECT_EQ(fx[1].find("pluginId")->as_string(), "eq4");
  EXPECT_EQ(fx[1].find("kind")->as_string(), "tracktion");
}

// Each call takes the keys told before and returns the current keys plus the notices that are new,
// so the caller has to pass the last keys on.
TEST(ArrFurniture, BusEffectNoticesAreToldOnce) {
  namespace fx = qor_compile::arrangement::fx;
  qor_compile::arrangement::plan::ArrangementBusPlan plan;
  plan.key = "s|b";
  qor_compile::arrangement::ArrBus bus;
  fx::Plugin a;
  a.plugin_id = "VST3:a";
  fx::Plugin builtin;
  builtin.plugin_id = "eq4";
  builtin.kind = "tracktion";
  builtin.slot = furn_id(7);
  fx::Plugin off;
  off.plugin_id = "VST3:off";
  off.enabled = false;
  fx::Plugin b;
  b.plugin_id = "VST3:b";
  // Furniture takes no index: a is 0, builtin 1, off 2 and b 3. The disabled effect keeps its
  // place in the count but gets no notice.
  bus.fx = {a, fx::Ducker{}, builtin, off, fx::Motion{}, b};
  const std::vector plans{plan};
  const std::vector buses{bus};
  auto reason = [](const fx::Plugin& p) { return "why " + p.plugin_id; };
  auto none_hosted = [](const fx::Plugin&) { return false; };

  const auto first = ap::bus_fx_notices(plans, buses, {}, none_hosted, reason);
  // An effect with a slot is keyed by the slot id, one without by its index. The keys are a set,
  // so their order here does not follow the chain.
  EXPECT_EQ(first.keys, (std::set<std::string>{"s|b#0", "s|b#3", "s|b#" + furn_id(7).str()}));
  ASSERT_EQ(first.items.size(), 3u);
  EXPECT_EQ(qor_json::compact(first.items[0]),
            R"({"busKey":"s|b","fxIndex":0,"kind":"external","pluginId":"VST3:a","reason":"why VST3:a","slot":null,)"
            R"("what":"arrangementBusFx"})");
  // The notices do follow the chain: a, then builtin, then b with index 3.
  EXPECT_EQ(first.items[1].find("slot")->as_string(), furn_id(7).str());
  EXPECT_EQ(first.items[2].find("fxIndex")->get_u64(), std::optional<std::uint64_t>(3));

  // Told already: nothing new. Hosted now: it leaves the keys, and is told again once it is not.
  EXPECT_TRUE(ap::bus_fx_notices(plans, buses, first.keys, none_hosted, reason).items.empty());
  // Only a is hosted now, so its key is dropped while the others stay told.
  const auto hosted =
      ap::bus_fx_notices(plans, buses, first.keys, [](const fx::Plugin& p) { return p.plugin_id == "VST3:a"; }, reason);
  EXPECT_TRUE(hosted.items.empty());
  EXPECT_FALSE(hosted.keys.contains("s|b#0"));
  // Starting from the keys without a, the notice for a is new again; builtin and b stay silent.
  const auto again = ap::bus_fx_notices(plans, buses, hosted.keys, none_hosted, reason);
  ASSERT_EQ(again.items.size(), 1u);
  EXPECT_EQ(again.items[0].find("pluginId")->as_string(), "VST3:a");
}

}  // namespace arr_furniture_test
