// Scene basis keys: what changes them, what does not, and the render law.
#include <functional>

#include <gtest/gtest.h>

#include "qor_engine_core/render/media.hpp"

namespace mt = qor_model::types;
namespace media = qor_engine_core::media;
using qor_json::Value;

namespace {

const auto kBasisScene = *qor_model::uuid::Uuid::parse("00000000-0000-4000-8000-0000000000e1");

// Each call makes a new slot, so one case can disable its slot without touching another.
mt::SlotPtr basis_slot(mt::SlotKind kind, bool enabled = true) {
  auto s = std::make_shared<mt::Slot>();
  s->kind = std::move(kind);
  s->enabled = enabled;
  return s;
}

// One scene in deck A with one track, edited by `edit` before it is shared.
mt::ProjectPtr basis_song(const std::function<void(mt::Track&, mt::Scene&)>& edit = {}) {
  // Everything is built anew on each call, so two songs share no records and equal keys can only
  // come from equal content.
  auto t = std::make_shared<mt::Track>();
  t->id = qor_model::uuid::Uuid(1, 1);
  t->clip = std::make_shared<mt::Clip>();
  auto s = std::make_shared<mt::Scene>();
  s->id = kBasisScene;
  s->length_bars = 4;
  if (edit) edit(*t, *s);
  // The track goes to the front after the edit has run, so a track pushed by the edit ends up
  // second.
  s->tracks.insert(s->tracks.begin(), t);
  auto a = std::make_shared<mt::Deck>();
  a->scenes = {s};
  auto b = std::make_shared<mt::Deck>();
  b->id = mt::DeckId{mt::DeckId::LoopB};
  auto p = std::make_shared<mt::Project>();
  p->decks = {a, b};
  return p;
}

// Uses a memo of its own for each key. With a shared one, a match could come from a stored record
// instead of the content.
std::optional<std::string> basis_key(const mt::ProjectPtr& p, const Value& options = Value::object()) {
  media::BasisMemo memo;
  return media::scene_basis_of(memo, *p, kBasisScene.str(), options);
}

}  // namespace

TEST(SceneBasis, NamesAndMixFlagsLeaveTheKeyAloneWhileSoundChangesIt) {
  const auto base = basis_key(basis_song());
  ASSERT_TRUE(base);
  EXPECT_EQ(base->size(), 64U);
  EXPECT_EQ(basis_key(basis_song()), base);  // the same on every run
  // Each edit here changes a field that must stay out of the key. A new field in the key that
  // covers one of these would make stored keys miss after a mere rename or mute.
  const std::pair<const char*, std::function<void(mt::Track&, mt::Scene&)>> same[] = {
      {"track name", [](mt::Track& t, mt::Scene&) { t.name = "other"; }},
      {"muted", [](mt::Track& t, mt::Scene&) { t.muted = true; }},
      {"soloed", [](mt::Track& t, mt::Scene&) { t.soloed = true; }},
      {"scene name", [](mt::Track&, mt::Scene& s) { s.name = "renamed"; }},
  };
  for (const auto& [what, edit] : same) EXPECT_EQ(basis_key(basis_song(edit)), base) << what;
  const std::pair<const char*, std::function<void(mt::Track&, mt::Scene&)>> differ[] = {
      {"level", [](mt::Track& t, mt::Scene&) { t.level_db = -3; }},
      {"bars", [](mt::Track&, mt::Scene& s) { s.length_bars = 8; }},
      {"a second track",
       [](mt::Track&, mt::Scene& s) {
         // The added track has the same empty clip as the first and differs from it by id, yet its
         // presence alone must change the key.
         auto t2 = std::make_shared<mt::Track>();
         t2->id = qor_model::uuid::Uuid(1, 2);
         t2->clip = std::make_shared<mt::Clip>();
         s.tracks.push_back(t2);
       }},
  };
  for (const auto& [what, edit] : differ) EXPECT_NE(basis_key(basis_song(edit)), base) << what;
  // The options are part of the key too, so the same scene at another sample rate gets a different
  // one.
  EXPECT_NE(basis_key(basis_song(), qor_json::Value(qor_json::Object{{"sampleRate", Value(48000.0)}})), base);
  EXPECT_FALSE(basis_key(basis_song(), Value()));  // options that are no object
  EXPECT_FALSE(
      basis_key(basis_song(), qor_json::Value(qor_json::Object{{"bpm", Value(std::nan(""))}})));  // no canonical form
  media::BasisMemo memo;
  EXPECT_FALSE(media::scene_basis_of(memo, *basis_song(), "00000000-0000-4000-8000-00000000beef", Value::object()));
  // A scene in neither deck's list has no basis.
  auto p = basis_song();
  // The copy keeps the tracks and length of a valid scene and changes only the id, so the failure
  // is down to membership in a deck.
  mt::Scene loose = *p->decks[0]->scenes[0];
  loose.id = qor_model::uuid::Uuid(9, 9);
  EXPECT_FALSE(media::scene_basis(memo, *p, loose, Value::object()));
}

// Pruning depends on who else holds a record: with the project alive the track entry stays, and
// once p is reset the memo is its last holder and drops it.
TEST(SceneBasis, MemoReusesSharedRecordsAndPrunesTheRest) {
  media::BasisMemo memo;
  auto p = basis_song();
  ASSERT_TRUE(media::scene_basis_of(memo, *p, kBasisScene.str(), Value::object()));
  EXPECT_EQ(memo.tracks(), 1U);
  memo.prune_unshared();
  EXPECT_EQ(memo.tracks(), 1U);  // the project still holds the track
  p.reset();
  memo.prune_unshared();
  EXPECT_EQ(memo.tracks(), 0U);
}

// The expected law depends on the order of processing. It is 1 with no enabled external slot, 2
// with an external slot that nothing clock-driven follows, and 3 when motion, volume automation or
// a ducker comes after it.
TEST(RenderLaw, ClassifiesHostedPluginsAgainstTheClock) {
  const mt::External ext{};
  const mt::Motion motion{};
  const mt::Ducker ducker{};
  // The edits below capture this id by reference, so it has to outlive the table.
  auto bus_id = qor_model::uuid::Uuid(5, 5);
  struct Case {
    const char* what;
    std::function<void(mt::Track&, mt::Bus&)> edit;
    std::uint64_t law;
  };
  const Case cases[] = {
      {"nothing hosted", [](mt::Track&, mt::Bus&) {}, 1},
      {"external then motion", [&](mt::Track& t, mt::Bus&) { t.chain = {basis_slot(ext), basis_slot(motion)}; }, 3},
      {"motion then external", [&](mt::Track& t, mt::Bus&) { t.chain = {basis_slot(motion), basis_slot(ext)}; }, 2},
      {"disabled external", [&](mt::Track& t, mt::Bus&) { t.chain = {basis_slot(ext, false), basis_slot(motion)}; }, 1},
      {"disabled motion", [&](mt::Track& t, mt::Bus&) { t.chain = {basis_slot(ext), basis_slot(motion, false)}; }, 2},
      {"external with automation",
       [&](mt::Track& t, mt::Bus&) {
         t.chain = {basis_slot(ext)};
         // One default point is enough to count as automation. It acts after the whole chain,
         // which lifts this case from 2 to 3.
         t.volume_automation = {{}};
       },
       3},
      {"automation alone", [&](mt::Track& t, mt::Bus&) { t.volume_automation = {{}}; }, 1},
      {"routed to a ducking bus",
       [&](mt::Track& t, mt::Bus& b) {
         t.chain = {basis_slot(ext)};
         // The track's signal goes on into the bus, so the ducker there counts as following the
         // track's external slot.
         t.bus_id = bus_id;
         b.chain = {basis_slot(ducker)};
       },
       3},
      {"bus id names another bus",
       [&](mt::Track& t, mt::Bus& b) {
         t.chain = {basis_slot(ext)};
         // The ducker is on a bus this track does not feed, so the law stays at 2.
         t.bus_id = qor_model::uuid::Uuid(6, 6);
         b.chain = {basis_slot(ducker)};
       },
       2},
      {"bus external then ducker", [&](mt::Track&, mt::Bus& b) { b.chain = {basis_slot(ext), basis_slot(ducker)}; }, 3},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<mt::Track>();
    auto b = std::make_shared<mt::Bus>();
    // Set before the edit, so that a track taking bus_id is really routed to this bus. Track and
    // bus are new for every case, so no chain carries over.
    b->id = bus_id;
    c.edit(*t, *b);
    EXPECT_EQ(media::render_law({t}, {b}), c.law) << c.what;
  }
}
