// Ending deck clones (restores, removals, conversions) and the deck-load
// records, on small songs built by hand.
#include <gtest/gtest.h>

#include "qor_engine_core/base/clones.hpp"
#include "qor_json/write.hpp"
#include "test_values.hpp"
#include "writer_song.hpp"

namespace clones_test {

namespace clones = qor_engine_core::clones;
namespace types = qor_model::types;
using qor_engine_core_testing::js;
using qor_json::Value;
using wtest::id;
using wtest::kScene;
using wtest::kTrack;

/// The song's two user scenes on deck A, with `clones` in front of them.
struct Song {
  // Copying the project copies its deck pointers, not the decks. The helpers therefore copy a
  // deck, scene or track before changing it and then swap the pointer in, or other users of the
  // shared song would see the change.
  std::shared_ptr<types::Project> p = std::make_shared<types::Project>(*wtest::song());

  /// Adds a clone of user scene `source` (1 or 2) at the front of the deck,
  /// with a track named `track`, and the meta given as JSON text.
  Song& clone(std::uint64_t n, types::DeckId::Value deck, std::uint64_t source, const std::string& name,
              std::string_view restore, const std::string& track = "perf_track") {
    auto s = std::make_shared<types::Scene>();
    s->id = id(kScene, n);
    s->name = name;
    // This key, holding the id of the source scene, is what makes the scene a clone. An empty
    // `restore` leaves out the second key, so such a clone carries no record.
    qor_json::Object meta{{"app.qorDeckClone", Value(id(kScene, source).str())}};
    if (!restore.empty()) meta.insert_or_assign("app.qorDeckCloneRestore", js(restore));
    s->meta = qor_model::app_data::Meta::from_map(std::move(meta));
    // The last scene on deck A is a user scene, since clones are inserted in front, so its first
    // track serves as the pattern however many clones were added before.
    auto t = std::make_shared<types::Track>(*p->decks[0]->scenes.back()->tracks[0]);
    t->id = id(kTrack, n);
    t->name = track;
    s->tracks = {t};
    auto d = std::make_shared<types::Deck>(*p->decks[deck]);
    // Each call inserts at the front, so chained calls end up in reverse: adding 12 and then 11 to
    // one deck gives 11, 12.
    d->scenes.insert(d->scenes.begin(), s);
    p->decks[deck] = d;
    return *this;
  }
  /// Sets user track `n`'s muted and soloed flags.
  Song& track(std::uint64_t n, bool muted, bool soloed) {
    auto d = std::make_shared<types::Deck>(*p->decks[0]);
    // The loop variable is a reference into the copied deck, so assigning to it at the end of the
    // body puts the copied scene in place. Only deck A is searched, and an `n` that is not there
    // changes nothing.
    for (auto& s : d->scenes) {
      auto sc = std::make_shared<types::Scene>(*s);
      for (auto& t : sc->tracks)
        if (t->id == id(kTrack, n)) {
          auto tt = std::make_shared<types::Track>(*t);
          tt->muted = muted;
          tt->soloed = soloed;
          t = tt;
        }
      s = sc;
    }
    p->decks[0] = d;
    return *this;
  }
};

std::string t(std::uint64_t n) { return id(kTrack, n).str(); }
std::string s(std::uint64_t n) { return id(kScene, n).str(); }

// Puts each command on its own line as compact JSON, so a single string comparison checks the
// commands, their number and their order.
std::string listed(const std::vector<qor_model::command::Command>& cs) {
  std::string out;
  for (const auto& c : cs) out += qor_json::compact(clones::intent(c)) + "\n";
  return out;
}

/// A restore record of one entity and field.
std::string record(const std::string& entity, std::string_view field, bool prior, bool deck) {
  // Doubled braces are literal ones in a format string, and a bool prints as true or false, which
  // is valid JSON as it stands.
  return fmt::format(R"({{"{}":{{"{}":{{"prior":{},"deck":{}}}}}}})", entity, field, prior, deck);
}

std::string mute(const std::string& strip, bool v) {
  // The newline matches the one `listed` adds after each command, so expected texts can be joined
  // with a plus.
  return fmt::format(R"({{"command":"mix.setMute","params":{{"muted":{},"strip":"{}"}}}})", v, strip) + "\n";
}
std::string remove(const std::string& scene) {
  return fmt::format(R"({{"command":"scene.remove","params":{{"sceneId":"{}"}}}})", scene) + "\n";
}

// A value is put back when it still equals what the deck set, differs from the prior, and no clone
// of the same scene remains. The removal follows in each case, whether or not something was
// restored.
TEST(DeckClones, EndingRestoresWhatTheDeckChangedOnlyWhileNoSiblingStays) {
  // Reads as: the value was false before and the deck made it true. With track 1 now muted, ending
  // the clone has to unmute it.
  const auto muted_by_deck = record(t(1), "muted", false, true);
  struct Case {
    const char* what;
    Song song;
    clones::Ids remove;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"restored", Song().track(1, true, false).clone(11, types::DeckId::LoopA, 1, "perf_a", muted_by_deck),
                   {id(kScene, 11)}, mute(t(1), false) + remove(s(11))});
  // Clone 12 comes from the same source scene and is not being ended, so the mute must stay until
  // it goes too.
  cases.push_back({"a sibling on the other deck stays",
                   Song().track(1, true, false).clone(11, types::DeckId::LoopA, 1, "perf_a", muted_by_deck)
                       .clone(12, types::DeckId::LoopB, 1, "perf_b", muted_by_deck),
                   {id(kScene, 11)}, remove(s(11))});
  // Both clones hold the same record, but the restore appears once, ahead of both removals.
  cases.push_back({"both siblings ended restore once",
                   Song().track(1, true, false).clone(11, types::DeckId::LoopA, 1, "perf_a", muted_by_deck)
                       .clone(12, types::DeckId::LoopB, 1, "perf_b", muted_by_deck),
                   {id(kScene, 11), id(kScene, 12)}, mute(t(1), false) + remove(s(11)) + remove(s(12))});
  // The track is unmuted now while the record says the deck left it muted, so someone changed it
  // later and that choice is kept.
  cases.push_back({"the user changed it since", Song().track(1, false, false).clone(11, types::DeckId::LoopA, 1, "perf_a",
                                                                                    record(t(1), "muted", true, true)),
                   {id(kScene, 11)}, remove(s(11))});
  // Restoring would set the value the track already has, so no mute command is sent.
  cases.push_back({"prior equals the value", Song().track(1, true, false).clone(11, types::DeckId::LoopA, 1, "perf_a",
                                                                                record(t(1), "muted", true, true)),
                   {id(kScene, 11)}, remove(s(11))});
  // Malformed entries are skipped one by one and do not stop the removal. The second key is a
  // valid id, but its prior is the number 0 and not a boolean.
  cases.push_back({"a key that is no lower-case id and a prior that is no boolean",
                   Song().track(1, true, false).clone(11, types::DeckId::LoopA, 1, "perf_a",
                                                      R"({"NOT-AN-ID":{"muted":{"prior":false,"deck":true}},")" + t(1) +
                                                          R"(":{"muted":{"prior":0,"deck":true}}})"),
                   {id(kScene, 11)}, remove(s(11))});
  cases.push_back({"solo of a track", Song().track(1, false, true).clone(11, types::DeckId::LoopA, 1, "perf_a",
                                                                         record(t(1), "soloed", false, true)),
                   {id(kScene, 11)},
                   fmt::format(R"({{"command":"mix.setSolo","params":{{"soloed":false,"strip":"{}"}}}})", t(1)) + "\n" +
                       remove(s(11))});
  cases.push_back({"an id that names no clone is still removed", Song(), {id(kScene, 99)}, remove(s(99))});
  cases.push_back({"nothing to end", Song(), {}, ""});
  for (auto& c : cases) EXPECT_EQ(listed(clones::end_clones(*c.song.p, c.remove, {})), c.want) << c.what;
}

TEST(DeckClones, ConversionKeepsTheCloneAsAUserSceneWithAFreeName) {
  // Deck A: clone 11 ("perf_scene 1"), clone 12 ("plain"), then "scene 1" and "scene 2".
  Song song;
  // The deck becomes 11, 12, "scene 1", "scene 2". The fifth argument is empty because conversion
  // is tested here without restore records.
  song.clone(12, types::DeckId::LoopA, 2, "plain", "", "perf_").clone(11, types::DeckId::LoopA, 1, "perf_scene 1", "");
  {
    // "scene 1 (deck)" is taken by a user scene: the second form with 2.
    auto d = std::make_shared<types::Deck>(*song.p->decks[0]);
    // Index 3 is "scene 2". Renaming it takes the first name that clone 11 would get and forces
    // the numbered form.
    auto sc = std::make_shared<types::Scene>(*d->scenes[3]);
    sc->name = "scene 1 (deck)";
    d->scenes[3] = sc;
    song.p->decks[0] = d;
  }
  const auto got = listed(clones::end_clones(*song.p, {}, {id(kScene, 11), id(kScene, 12)}));
  // Clone 12 is converted before 11, the reverse of the order asked for. The target indexes 2 and
  // 3 equal the number of user scenes on the deck at each step. The "perf_" prefix is cut from
  // names, so the track called just "perf_" ends up empty and "perf_scene 1" becomes "scene 1
  // (deck 2)". The rename texts use a ~ delimiter because the )" after "(deck" would otherwise end
  // the raw string.
  const std::string want =
      fmt::format(R"({{"command":"meta.patch","params":{{"remove":["app.qorDeckClone","app.qorDeckCloneRestore"],"set":{{"app.qorDeckCloneConverted":"{}"}},"target":{{"id":"{}","kind":"scene"}}}}}})",
                  s(2), s(12)) + "\n" +
      fmt::format(R"({{"command":"scene.move","params":{{"deckId":"loop-a","index":2,"sceneId":"{}"}}}})", s(12)) + "\n" +
      fmt::format(R"~({{"command":"scene.rename","params":{{"name":"plain (deck)","sceneId":"{}"}}}})~", s(12)) + "\n" +
      fmt::format(R"({{"command":"track.rename","params":{{"name":"","trackId":"{}"}}}})", t(12)) + "\n" +
      fmt::format(R"({{"command":"meta.patch","params":{{"remove":["app.qorDeckClone","app.qorDeckCloneRestore"],"set":{{"app.qorDeckCloneConverted":"{}"}},"target":{{"id":"{}","kind":"scene"}}}}}})",
                  s(1), s(11)) + "\n" +
      fmt::format(R"({{"command":"scene.move","params":{{"deckId":"loop-a","index":3,"sceneId":"{}"}}}})", s(11)) + "\n" +
      fmt::format(R"~({{"command":"scene.rename","params":{{"name":"scene 1 (deck 2)","sceneId":"{}"}}}})~", s(11)) + "\n" +
      fmt::format(R"({{"command":"track.rename","params":{{"name":"track","trackId":"{}"}}}})", t(11)) + "\n";
  EXPECT_EQ(got, want);
  EXPECT_EQ(qor_json::compact(clones::converted_notice({id(kScene, 11)})),
            fmt::format(R"({{"kind":"deckClonesConverted","sceneIds":["{}"],"why":"an arrangement references them: kept as user scenes"}})",
                        s(11)));
}

TEST(DeckClones, ADeckLoadRecordsTheUsersValueInEveryCloneOfTheScene) {
  Song song;
  song.clone(12, types::DeckId::LoopB, 1, "perf_b", "").clone(11, types::DeckId::LoopA, 1, "perf_a", "");
  const qor_model::command::Command mute_source = qor_model::command::MixSetMute{id(kTrack, 1), true};
  // The patches are worked out from the song as it is before the command, so the prior is the
  // false that track 1 still has and the deck value is the true being set.
  const auto patches = clones::deck_record(*song.p, mute_source);
  // Must hold before the loop below indexes the patches. Clones on both decks get one, deck A's
  // first.
  ASSERT_EQ(patches.size(), 2u);
  const std::string rec = fmt::format(R"({{"{}":{{"muted":{{"deck":true,"prior":false}}}}}})", t(1));
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(qor_json::compact(clones::intent(patches[i])),
              fmt::format(R"({{"command":"meta.patch","params":{{"remove":[],"set":{{"app.qorDeckCloneRestore":{}}},"target":{{"id":"{}","kind":"scene"}}}}}})",
                          rec, s(i == 0 ? 11 : 12)));
  // The value still equals what a deck set: the first prior stays.
  Song again;
  // The track is muted by the deck and is now being unmuted by it. Taking the current true as the
  // prior would lose the user's false, so just the deck value changes.
  again.track(1, true, false).clone(11, types::DeckId::LoopA, 1, "perf_a", record(t(1), "muted", false, true));
  const auto kept = clones::deck_record(*again.p, qor_model::command::MixSetMute{id(kTrack, 1), false});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_NE(qor_json::compact(clones::intent(kept[0])).find(R"("deck":false,"prior":false)"), std::string::npos);
  // A clone's own track has no clones to record into; other commands record nothing.
  EXPECT_TRUE(clones::deck_record(*song.p, qor_model::command::MixSetMute{id(kTrack, 11), true}).empty());
  // The track has two clones, so the empty result comes from the command: a pan is not recorded.
  EXPECT_TRUE(clones::deck_record(*song.p, qor_model::command::MixSetPan{id(kTrack, 1), 0.5}).empty());
}

TEST(DeckClones, OnlyEditsOfACloneMixAreTheDecks) {
  Song song;
  song.clone(11, types::DeckId::LoopA, 1, "perf_a", "");
  namespace cmd = qor_model::command;
  const cmd::Command clone_pan = cmd::MixSetPan{id(kTrack, 11), 0.5};
  const cmd::Command user_pan = cmd::MixSetPan{id(kTrack, 1), 0.5};
  struct Case {
    const char* what;
    cmd::Command c;
    bool want;
  };
  // The target must belong to a clone and the command must be a mix edit, so a deck's level and a
  // clone track's rename both fail. A batch passes when each of its commands does, and an empty
  // one does not pass although no command in it fails.
  const Case cases[] = {
      {"pan of a clone track", clone_pan, true},
      {"mute of the clone scene", cmd::MixSetMute{id(kScene, 11), true}, true},
      {"solo of a clone track", cmd::MixSetSolo{id(kTrack, 11), true}, true},
      {"level of a clone track", cmd::MixSetLevel{id(kTrack, 11), -3}, true},
      {"level of a deck", cmd::MixSetLevel{types::DeckId{types::DeckId::LoopA}, -3}, false},
      {"pan of a user track", user_pan, false},
      {"a rename of a clone track", cmd::TrackRename{id(kTrack, 11), "x"}, false},
      {"a batch of clone edits", cmd::Batch{{clone_pan, cmd::MixSetMute{id(kTrack, 11), true}}}, true},
      {"a batch that also edits a user scene", cmd::Batch{{clone_pan, user_pan}}, false},
      {"an empty batch", cmd::Batch{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(clones::targets_clone_mix(*song.p, c.c), c.want) << c.what;
}

}  // namespace clones_test
