/*
 * Runs scene and bus commands against small hand-built projects and checks the whole answer: the
 * new project, the inverse commands, the scope strings and the effects, or else the exact refusal
 * text. Case tables pair a command with "ok" or an error string built by nf and params_err, and
 * outcome turns a result into the same form for comparison. Commands that are accepted also go
 * through round_trip, which covers the undo and hands back the result for further checks. Tests
 * that loop over kModes expect the same values in every mode, so a difference between modes shows
 * as a failure.
 */
#include <gtest/gtest.h>

#include "apply2_fixture.hpp"

namespace apply_scene_test {

// GCC 12 misreads the clean-up paths of case tables whose records hold
// shared pointers as reads of uninitialised counts.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using namespace apply2_fixture;
namespace command = qor_model::command;

namespace {

// The tests read loop-a's scenes from decks[0] and loop-b's from decks[1], so a change to the deck
// order in the project breaks the position checks, not these ids.
const types::DeckId kA{types::DeckId::LoopA};
const types::DeckId kB{types::DeckId::LoopB};

// loop-a: two clones (ids 1, 2), then plain scenes 3, 4, 5; loop-b: scene 6.
types::ProjectPtr clone_deck() {
  // The fixed layout is what the tables' numbers rest on. With a clone front of 2, plain index n
  // on loop-a stands at position 2 + n, so scene 4, at position 3, has plain index 1. Adding a
  // scene here shifts both the positions and the limits named in the expected errors.
  return project({clone(scene(id(1))), clone(scene(id(2))), scene(id(3)), scene(id(4)), scene(id(5))}, {scene(id(6))});
}

std::vector<Uuid> ids_of(const types::Deck& d) {
  std::vector<Uuid> out;
  for (const auto& s : d.scenes) out.push_back(s->id);
  return out;
}

// Gives the exact refusal text, with the keys in the order id, kind. The arguments go in without
// JSON escaping, so they must hold no quotes or backslashes.
std::string nf(std::string_view kind, const Uuid& u) {
  return R"(NOT_FOUND {"id":")" + u.str() + R"(","kind":")" + std::string(kind) + R"("})";
}

// Like nf, this copies its arguments in unescaped. The text of why is compared word for word, so
// rewording a refusal in the model means changing the tables too.
std::string params_err(std::string_view pointer, std::string_view why) {
  return R"(INVALID_PARAMS {"pointer":")" + std::string(pointer) + R"(","why":")" + std::string(why) + R"("})";
}

types::ScenePtr plain(std::uint64_t n) { return share(scene(id(n))); }

// Builds a single C major segment running from tick 0 to end. Each call allocates its own segment
// vector, so the equality checks on these values pass only when Chords compares the segments
// themselves and not the pointer to them.
qor_model::app_data::Chords chords_of(std::uint32_t end) {
  qor_model::app_data::Chords c;
  c.segments = std::make_shared<const std::vector<qor_model::app_data::Segment>>(
      std::vector<qor_model::app_data::Segment>{{0, end, "C", "maj"}});
  return c;
}

}  // namespace

// An insert index counts within the scene's own group, clones or plain scenes, and may equal the
// size of that group, which appends. On loop-a plain index 3 gives position 2 + 3 = 5, while index
// 4 exceeds the three plain scenes. A clone at index 2 lands at position 2, right behind the
// clones 1 and 2.
TEST(SceneApply, InsertPositionsCountFromTheCloneFront) {
  struct Case {
    bool is_clone;
    std::uint64_t index;
    std::string result;  // "ok" or the error
    // Absolute place in loop-a after the insert; refused cases leave it 0 and it is not read.
    std::size_t position;
  } cases[] = {
      {false, 0, "ok", 2},
      {false, 3, "ok", 5},
      {false, 4, params_err("/index", "4 > 3 scenes"), 0},
      {true, 2, "ok", 2},
      {true, 0, "ok", 0},
      {true, 3, params_err("/index", "3 > 2 scenes"), 0},
  };
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    for (const auto& c : cases) {
      const auto s = c.is_clone ? share(clone(scene(id(50)))) : plain(50);
      const command::SceneInsert ins{kA, c.index, s};
      const auto done = h.one(clone_deck(), ins);
      // The assertion comes before the skip, so a refusal passes only with its exact text, and the
      // lines below see accepted inserts alone. A mismatch ends the test and leaves the remaining
      // cases unrun.
      ASSERT_EQ(outcome(done), c.result) << c.is_clone << " at " << c.index;
      if (!done) continue;
      EXPECT_EQ(ids_of(*done->project->decks[0])[c.position], id(50));
      EXPECT_EQ(done->scope, std::vector<std::string>{"scene:" + id(50).str()});
      EXPECT_TRUE(done->effects.reshaped);
      h.round_trip(clone_deck(), ins);
    }
  }
}

// The inverse of a removal must carry the index in the form SceneInsert reads, not the absolute
// position. Scene 4 stands at 3, so its index is 3 - 2 = 1; were 3 stored, the undo would put it
// last among the plain scenes instead of between 3 and 5.
TEST(SceneApply, RemoveGivesARelativeIndexThatPutsTheSceneBack) {
  Harness h;
  // The plain scene at position 3 comes back with index 1; a clone with its
  // own position.
  struct Case {
    std::uint64_t scene;
    std::uint64_t index;
  } cases[] = {{4, 1}, {3, 0}, {2, 1}, {1, 0}, {6, 0}};
  for (const auto& c : cases) {
    const auto done = h.round_trip(clone_deck(), command::SceneRemove{id(c.scene)});
    ASSERT_EQ(done.inverse.size(), 1u);
    // as gives a null pointer when the command is of another type, so the check has to come before
    // the fields are read.
    const auto* back = done.inverse[0].as<command::SceneInsert>();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->index, c.index) << "scene " << c.scene;
    EXPECT_EQ(back->deck_id, c.scene == 6 ? kB : kA);
    EXPECT_EQ(done.effects.removed_scenes, std::vector<Uuid>{id(c.scene)});
  }
  EXPECT_EQ(outcome(h.one(clone_deck(), command::SceneRemove{id(99)})), nf("scene", id(99)));
}

// Removing a scene also clears every transition end that names it, on either deck. The inverse
// inserts the scene first and then resets the kinds, because a SceneSetKind that names an absent
// scene is refused with NOT_FOUND.
TEST(SceneApply, RemovingASceneLetsTransitionsGoOfItAndTheUndoRestoresThemAfter) {
  auto from_b = scene(id(6));
  from_b.kind = {true, id(9), id(3)};  // names scene 3 (loop-a) as its "to"
  auto both = scene(id(7));
  // Both ends name scene 3, so one removal has to clear both. They still yield a single
  // SceneSetKind in the inverse, since that command carries the whole kind.
  both.kind = {true, id(3), id(3)};
  auto t = track(id(30), id(31));
  auto s3 = scene(id(3));
  s3.tracks.push_back(share(std::move(t)));
  const auto p = project({scene(id(9)), std::move(s3)}, {std::move(from_b), std::move(both)});
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    const auto done = h.round_trip(p, command::SceneRemove{id(3)});
    // One insert and one SceneSetKind for each of the scenes 6 and 7. Scene 9 keeps its kind and
    // adds nothing.
    ASSERT_EQ(done.inverse.size(), 3u);
    EXPECT_TRUE(done.inverse[0].is<command::SceneInsert>());
    const auto* k1 = done.inverse[1].as<command::SceneSetKind>();
    const auto* k2 = done.inverse[2].as<command::SceneSetKind>();
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(k1->scene_id, id(6));
    EXPECT_EQ(k2->scene_id, id(7));
    // Only the end that named scene 3 is emptied. Scene 6 keeps scene 9 as its other end and stays
    // a transition, and scene 7 stays one with neither end set.
    EXPECT_EQ(done.project->decks[1]->scenes[0]->kind, (qor_model::app_data::SceneKind{true, id(9), std::nullopt}));
    EXPECT_EQ(done.project->decks[1]->scenes[1]->kind, (qor_model::app_data::SceneKind{true, std::nullopt, std::nullopt}));
    EXPECT_EQ(done.scope, (std::vector<std::string>{"scene:" + id(3).str(), "scene:" + id(6).str() + ":kind",
                                                    "scene:" + id(7).str() + ":kind"}));
    // The effects list the tracks that went away with the scene as well, here track 30, although
    // no track command was given.
    EXPECT_EQ(done.effects.removed_tracks, std::vector<Uuid>{id(30)});
  }
}

// Effects describe the net change of a whole intent, not the sum of its steps. Scene 3 and its
// track 30 exist before and after the batch, so neither may be listed as removed.
TEST(SceneApply, ARemovedSceneInsertedAgainIsNoRemoval) {
  auto s = scene(id(3));
  s.tracks.push_back(share(track(id(30), id(31))));
  const auto p = project({scene(id(1)), std::move(s)});
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    const auto removed = h.one(p, command::SceneRemove{id(3)});
    ASSERT_TRUE(removed) << outcome(removed);
    // The insert is taken from an earlier run on the same project. It fits here because the
    // batch's first member brings the project to the state that inverse was made for.
    const command::Batch again{{command::SceneRemove{id(3)}, removed->inverse[0]}};
    const auto done = h.round_trip(p, again);
    EXPECT_TRUE(done.effects.removed_scenes.empty());
    EXPECT_TRUE(done.effects.removed_tracks.empty());
    EXPECT_TRUE(*done.project == *p);
  }
}

// A move index counts within the scene's group on the target deck with the moving scene taken out.
// Inside loop-a the plain scene 5 leaves two others, so 2 is its highest index; scene 6 comes from
// loop-b and meets three, so it may use 3. Clone 2 finds no clones on loop-b, and 0 is its only
// index there.
TEST(SceneApply, MoveKeepsClonesInFrontAndReportsCrossDeckMoves) {
  struct Case {
    std::uint64_t scene;
    types::DeckId deck;
    std::uint64_t index;
    std::string result;
    std::vector<std::uint64_t> deck_a;  // loop-a's scene numbers afterwards
  } cases[] = {
      {1, kA, 1, "ok", {2, 1, 3, 4, 5}},  // a clone within the front: at most front - 1
      {1, kA, 2, params_err("/index", "2 > 1 scenes"), {}},
      {5, kA, 0, "ok", {1, 2, 5, 3, 4}},
      {5, kA, 2, "ok", {1, 2, 3, 4, 5}},
      {5, kA, 3, params_err("/index", "3 > 2 scenes"), {}},
      {6, kA, 0, "ok", {1, 2, 6, 3, 4, 5}},  // right after the other deck's clones
      {6, kA, 3, "ok", {1, 2, 3, 4, 5, 6}},
      {6, kA, 4, params_err("/index", "4 > 3 scenes"), {}},
      {2, kB, 0, "ok", {1, 3, 4, 5}},  // a clone to a deck without clones
      {2, kB, 1, params_err("/index", "1 > 0 scenes"), {}},
      {99, kA, 0, nf("scene", id(99)), {}},
  };
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    for (const auto& c : cases) {
      const command::SceneMove mv{id(c.scene), c.deck, c.index};
      const auto done = h.one(clone_deck(), mv);
      ASSERT_EQ(outcome(done), c.result) << "scene " << c.scene << " to " << c.deck.word() << " " << c.index;
      if (!done) continue;
      std::vector<Uuid> want;
      for (auto n : c.deck_a) want.push_back(id(n));
      EXPECT_EQ(ids_of(*done->project->decks[0]), want) << "scene " << c.scene;
      // Both entries are expected for each accepted move, even for one that stays on its deck or
      // ends where it began, such as scene 5 to index 2.
      EXPECT_EQ(done->scope, (std::vector<std::string>{"scene:" + id(c.scene).str() + ":deckId",
                                                       "scene:" + id(c.scene).str() + ":position"}));
      // Scene 6 is the only one that starts on loop-b, so the left side is true when the scene's
      // home is loop-b and the right side when its target is. They differ exactly when the move
      // changes decks.
      const bool crossed = (c.scene == 6) != (c.deck == kB);
      EXPECT_EQ(done->effects.moved_scenes.size(), crossed ? 1u : 0u) << "scene " << c.scene;
      h.round_trip(clone_deck(), mv);
    }
  }

  // A clone that stands outside its deck's clone front (a document built so)
  // may not move within it.
  Harness h;
  const auto stray = project({scene(id(1)), clone(scene(id(2)))});
  EXPECT_EQ(outcome(h.one(stray, command::SceneMove{id(2), kA, 0})),
            params_err("/index", "a deck clone outside its deck's clone front"));

  // Away and back within one intent: no cross-deck move is reported.
  const command::Batch there_and_back{{command::SceneMove{id(4), kB, 0}, command::SceneMove{id(4), kA, 1}}};
  const auto done = h.one(clone_deck(), there_and_back);
  ASSERT_TRUE(done) << outcome(done);
  EXPECT_TRUE(done->effects.moved_scenes.empty());
  EXPECT_TRUE(*done->project == *clone_deck());
}

// A new length or meter drops the scene's chords, and the inverse then has two commands. Length or
// meter comes first in it and the chords second; in the other order the length change would clear
// the chords just restored.
TEST(SceneApply, LengthAndMeterChangesClearChordsThatNoLongerFit) {
  auto s = scene(id(1));
  s.chords = chords_of(48000);
  const auto p = project({std::move(s)});
  Harness h;

  // The fixture's scene already has 4 bars. Setting the same length keeps the chords but still
  // yields an inverse command, unlike the chord, key and kind setters, whose inverse is empty for
  // an equal value.
  const auto same = h.round_trip(p, command::SceneSetLength{id(1), 4});
  EXPECT_EQ(same.inverse.size(), 1u);
  EXPECT_EQ(same.project->decks[0]->scenes[0]->chords, chords_of(48000));

  // The chords are cleared although their one segment, ending at tick 48000, would still end
  // inside 8 bars. The change of length decides here, not the place where the segment ends.
  const auto longer = h.round_trip(p, command::SceneSetLength{id(1), 8});
  ASSERT_EQ(longer.inverse.size(), 2u);
  EXPECT_EQ(*longer.inverse[0].as<command::SceneSetLength>(), (command::SceneSetLength{id(1), 4}));
  EXPECT_EQ(longer.inverse[1].as<command::SceneSetChords>()->chords, chords_of(48000));
  EXPECT_TRUE(longer.project->decks[0]->scenes[0]->chords.is_empty_value());
  // The scope is in text order, chords before lengthBars, while the inverse has the length first.
  // The two orders are independent.
  EXPECT_EQ(longer.scope,
            (std::vector<std::string>{"scene:" + id(1).str() + ":chords", "scene:" + id(1).str() + ":lengthBars"}));

  // A change from 4/4 to 3/4 acts like a change of length: two inverse commands, the old meter
  // first. Setting 4/4 again gives just one, as the chords stay.
  const auto meter = h.round_trip(p, command::SceneSetMeter{id(1), {3, 4}});
  ASSERT_EQ(meter.inverse.size(), 2u);
  EXPECT_EQ(*meter.inverse[0].as<command::SceneSetMeter>(), (command::SceneSetMeter{id(1), {4, 4}}));
  EXPECT_EQ(h.round_trip(p, command::SceneSetMeter{id(1), {4, 4}}).inverse.size(), 1u);

  // A scene without chords: a length change is one command.
  EXPECT_EQ(h.round_trip(project({scene(id(2))}), command::SceneSetLength{id(2), 9}).inverse.size(), 1u);

  // Refusals at the edges of the accepted ranges: 0 and 257 bars around [1, 256], denominator 3,
  // numerator 33 and an empty name. A bad denominator is reported under /num as well, with the
  // same text as a bad numerator.
  struct Bad {
    command::Command c;
    std::string result;
  } bad[] = {
      {command::SceneSetLength{id(1), 0}, params_err("/bars", "0 is outside [1, 256]")},
      {command::SceneSetLength{id(1), 257}, params_err("/bars", "257 is outside [1, 256]")},
      {command::SceneSetLength{id(9), 2}, nf("scene", id(9))},
      {command::SceneSetMeter{id(1), {4, 3}}, params_err("/num", "num 1-32, den one of 2, 4, 8, 16")},
      {command::SceneSetMeter{id(1), {33, 4}}, params_err("/num", "num 1-32, den one of 2, 4, 8, 16")},
      {command::SceneSetMeter{id(9), {3, 4}}, nf("scene", id(9))},
      {command::SceneRename{id(1), ""}, params_err("/name", "a name is 1-256 bytes, this is 0")},
      {command::SceneRename{id(9), "x"}, nf("scene", id(9))},
  };
  for (const auto& b : bad) EXPECT_EQ(outcome(h.one(p, b.c)), b.result) << b.c.name();

  const auto renamed = h.round_trip(p, command::SceneRename{id(1), "verse"});
  EXPECT_EQ(renamed.project->decks[0]->scenes[0]->name, "verse");
}

// Writing a chord, key or kind value the scene already has is accepted with an empty inverse.
// Chord ends are checked against the scene's ticks: 4 bars of 4 beats at 48000 ticks make 768000,
// so 816000, which is 17 beats, ends too late, and 1000 is off the beat grid. When both scenes
// named by a kind are unknown, the first one is reported, here 8 and not 9.
TEST(SceneApply, ChordsKeysAndKindsEqualToTheScenesChangeNothing) {
  auto s = scene(id(1));
  s.chords = chords_of(48000);
  s.key = qor_model::app_data::Key{"C", "major"};
  auto t = scene(id(2));
  t.kind = {true, id(1), std::nullopt};
  const auto p = project({std::move(s)}, {std::move(t)});
  Harness h;

  struct Case {
    command::Command c;
    std::string result;  // "none" for an empty inverse, "one" for one inverse command, else the error
  } cases[] = {
      {command::SceneSetChords{id(1), chords_of(48000)}, "none"},
      {command::SceneSetChords{id(1), chords_of(96000)}, "one"},
      {command::SceneSetChords{id(1), {}}, "one"},
      {command::SceneSetChords{id(1), chords_of(816000)},
       params_err("/chords/segments/0/end", "a segment ends inside the scene: at most 768000 ticks")},
      {command::SceneSetChords{id(1), chords_of(1000)},
       params_err("/chords/segments/0", "a segment lies on the scene's beat grid: multiples of 48000 ticks")},
      {command::SceneSetKey{id(1), qor_model::app_data::Key{"C", "major"}}, "none"},
      {command::SceneSetKey{id(2), std::nullopt}, "none"},
      {command::SceneSetKey{id(1), std::nullopt}, "one"},
      {command::SceneSetKey{id(2), qor_model::app_data::Key{"A", "minor"}}, "one"},
      {command::SceneSetKind{id(2), {true, id(1), std::nullopt}}, "none"},
      {command::SceneSetKind{id(1), {}}, "none"},
      {command::SceneSetKind{id(2), {}}, "one"},
      {command::SceneSetKind{id(1), {true, std::nullopt, id(2)}}, "one"},
      {command::SceneSetKind{id(1), {true, std::nullopt, id(1)}},
       params_err("/kind", "a transition never names its own scene")},
      {command::SceneSetKind{id(1), {true, id(8), id(9)}}, nf("scene", id(8))},
      {command::SceneSetKind{id(1), {true, std::nullopt, id(9)}}, nf("scene", id(9))},
      {command::SceneSetChords{id(7), {}}, nf("scene", id(7))},
      {command::SceneSetKey{id(7), std::nullopt}, nf("scene", id(7))},
      {command::SceneSetKind{id(7), {}}, nf("scene", id(7))},
  };
  for (const auto& c : cases) {
    const auto done = h.one(p, c.c);
    if (c.result == "none") {
      ASSERT_TRUE(done) << outcome(done);
      EXPECT_TRUE(done->inverse.empty()) << inverse_text(*done);
      // The command counts as unchanged when its inverse is empty. This is asked only for the
      // equal values, not for commands that wrote something.
      EXPECT_TRUE(qor_model::apply::unchanged(c.c, done->inverse));
    } else if (c.result == "one") {
      const auto rt = h.round_trip(p, c.c);
      EXPECT_EQ(rt.inverse.size(), 1u) << c.c.name();
    } else {
      EXPECT_EQ(outcome(done), c.result) << c.c.name();
    }
  }
}

// Each scene below breaks one rule and is otherwise acceptable, so the refusal can come from that
// rule alone. New faults should be added the same way, or the result will depend on which check
// runs first.
TEST(SceneApply, InsertChecksTheNewScenesContentsInOrder) {
  const auto p = project({scene(id(1))});
  Harness h;
  // Only audio blob a is known. The sampler cases use it so that they fail on the sampler's place
  // and not on a missing blob, while missing_blob names blob b on purpose.
  h.known.insert(blob("audio", 'a', "wav").str());

  auto with_bus_sampler = scene(id(50));
  with_bus_sampler.buses.push_back(share(bus(id(51), {sampler(id(52), {zone('a', 0, 10)})})));

  auto routed_nowhere = scene(id(50));
  auto t = track(id(51), id(52));
  t.bus_id = id(77);
  routed_nowhere.tracks.push_back(share(std::move(t)));

  auto own_kind = scene(id(50));
  own_kind.kind = {true, std::nullopt, id(50)};
  auto unknown_kind = scene(id(50));
  unknown_kind.kind = {true, id(88), std::nullopt};

  auto taken = scene(id(50));
  // The clash is between a track and a scene, so ids have to be unique across kinds of records and
  // not just within one kind.
  taken.tracks.push_back(share(track(id(1), id(53))));  // the id of the existing scene

  auto missing_blob = scene(id(50));
  auto tm = track(id(51), id(52));
  tm.chain.push_back(sampler(id(53), {zone('b', 0, 10)}));
  missing_blob.tracks.push_back(share(std::move(tm)));

  auto late_sampler = scene(id(50));
  auto tl = track(id(51), id(52));
  tl.chain = {builtin(id(53)), sampler(id(54), {zone('a', 0, 10)})};
  late_sampler.tracks.push_back(share(std::move(tl)));

  auto groups = scene(id(50));
  // 33 tracks with the distinct group names g0 to g32, one more than the limit of 32. Track ids
  // run from 100 to 132 and clip ids from 200 to 232, so no id clash gets in first.
  for (std::uint64_t i = 0; i < 33; ++i) {
    auto g = track(id(100 + i), id(200 + i));
    g.alt_group = types::AltGroup{"g" + std::to_string(i), 0};
    groups.tracks.push_back(share(std::move(g)));
  }

  const std::string sampler_rule = "a sampler is an instrument: only chain[0] of a track";
  struct Case {
    types::Scene s;
    std::string result;
  } cases[] = {
      {std::move(with_bus_sampler), params_err("/chain/0", sampler_rule)},
      {std::move(late_sampler), params_err("/chain/1", sampler_rule)},
      {std::move(groups), R"(MODEL_LIMIT_EXCEEDED {"count":33,"kind":"altGroups","limit":32})"},
      {std::move(routed_nowhere), nf("bus", id(77))},
      {std::move(own_kind), params_err("/scene/kind", "a transition never names its own scene (" + id(50).str() + ")")},
      {std::move(unknown_kind), nf("scene", id(88))},
      {std::move(taken), R"(ID_IN_USE {"id":")" + id(1).str() + R"("})"},
      {std::move(missing_blob), R"(BLOB_MISSING {"ref":")" + blob("audio", 'b', "wav").str() + R"("})"},
  };
  for (const auto mode : kModes) {
    h.mode = mode;
    // The table holds plain scenes, and share(c.s) makes a new record from a copy for each run, so
    // no mode sees a record that another has used.
    for (const auto& c : cases)
      EXPECT_EQ(outcome(h.one(p, command::SceneInsert{kA, 0, share(c.s)})), c.result);
  }
  // The same transition sent as a request decodes, and the refusal is the
  // application's, naming the scene.
  auto self = scene(id(50));
  self.kind = {true, id(50), std::nullopt};
  const auto decoded = Command::decode("scene.insert", Command(command::SceneInsert{kA, 0, share(self)}).params());
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(outcome(h.one(p, *decoded)),
            params_err("/scene/kind", "a transition never names its own scene (" + id(50).str() + ")"));

  // A full scene with a bus, routed tracks, slots and audio clips inserts and
  // undoes; its ids may not be claimed twice.
  auto full = scene(id(60));
  full.buses.push_back(share(bus(id(61), {builtin(id(62))})));
  auto ft = track(id(63), id(64));
  ft.bus_id = id(61);
  ft.chain = {sampler(id(65), {zone('a', 0, 10)}), builtin(id(66))};
  ft.audio_clips.push_back(audio_clip(id(67)));
  full.tracks.push_back(share(std::move(ft)));
  const auto done = h.round_trip(p, command::SceneInsert{kB, 0, share(full)});
  // Id 65 belongs to a sampler slot deep inside the scene just inserted, so the ids of its nested
  // records count as taken too. This must run on done.project, as p does not hold that scene.
  EXPECT_EQ(outcome(h.one(done.project, command::SceneInsert{kA, 0, share(scene(id(65)))})),
            R"(ID_IN_USE {"id":")" + id(65).str() + R"("})");
}

TEST(SceneApply, TheSceneLimitHolds) {
  std::vector<types::Scene> a, b;
  // The limit counts both decks together. Odd numbers put 63 scenes on loop-a and even ones 64 on
  // loop-b, 127 in all; one more makes the allowed 128, and the next is refused with the count it
  // would have reached, 129.
  for (std::uint64_t i = 0; i < 127; ++i) (i % 2 ? a : b).push_back(scene(id(1000 + i)));
  const auto p = project(std::move(a), std::move(b));
  Harness h;
  const auto full = h.one(p, command::SceneInsert{kA, 0, plain(1)});
  ASSERT_TRUE(full) << outcome(full);
  EXPECT_EQ(outcome(h.one(full->project, command::SceneInsert{kA, 0, plain(2)})),
            R"(MODEL_LIMIT_EXCEEDED {"count":129,"kind":"scenes","limit":128})");
}

// Removing a bus clears bus_id on the tracks routed to it. The undo inserts the bus first, at its
// old index 1, so that the moves after it name a bus that exists.
TEST(BusApply, RemoveUnroutesTracksAndTheUndoRoutesThemAgain) {
  auto s = scene(id(1));
  s.buses = {share(bus(id(2))), share(bus(id(3), {builtin(id(4))}))};
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto t = track(id(10 + i), id(20 + i));
    // Tracks 10 and 12 go to bus 3 and track 11 has no bus, so the inverse must pass over the
    // middle track.
    if (i != 1) t.bus_id = id(3);
    s.tracks.push_back(share(std::move(t)));
  }
  const auto p = project({std::move(s)});
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    const auto done = h.round_trip(p, command::BusRemove{id(3)});
    const auto& sc = *done.project->decks[0]->scenes[0];
    for (const auto& t : sc.tracks) EXPECT_FALSE(t->bus_id.has_value());
    ASSERT_EQ(done.inverse.size(), 3u);
    EXPECT_EQ(done.inverse[0].as<command::BusInsert>()->index, 1u);
    // The route is restored by a TrackMove to the track's own scene and present index, 0 for track
    // 10 and 2 for track 12, so the order of the tracks stays and only the bus changes.
    EXPECT_EQ(*done.inverse[1].as<command::TrackMove>(), (command::TrackMove{id(10), id(1), 0, id(3)}));
    EXPECT_EQ(*done.inverse[2].as<command::TrackMove>(), (command::TrackMove{id(12), id(1), 2, id(3)}));
    EXPECT_EQ(done.scope, (std::vector<std::string>{"bus:" + id(3).str(), "track:" + id(10).str() + ":busId",
                                                    "track:" + id(12).str() + ":busId"}));
    EXPECT_TRUE(done.effects.reshaped);
    // Id 10 exists but is a track; the lookup goes by kind and reports it as no bus.
    EXPECT_EQ(outcome(h.one(p, command::BusRemove{id(10)})), nf("bus", id(10)));
  }
}

// With one bus in the scene, index 1 appends and 2 is refused. Id 6 is the clip of track 5, so a
// bus may not take a clip's id either. Plugin-state blob c is known and d is not, which alone
// separates the accepted external slot from the refused one.
TEST(BusApply, InsertChecksIndexChainIdsAndBlobs) {
  auto s = scene(id(1));
  s.buses.push_back(share(bus(id(2))));
  s.tracks.push_back(share(track(id(5), id(6))));
  const auto p = project({std::move(s)});
  Harness h;
  h.known.insert(blob("plugin-state", 'c', "bin").str());
  struct Case {
    command::BusInsert c;
    std::string result;
  } cases[] = {
      {{id(1), 1, share(bus(id(30), {builtin(id(31))}))}, "ok"},
      {{id(1), 0, share(bus(id(30), {external(id(31), blob("plugin-state", 'c', "bin"))}))}, "ok"},
      {{id(1), 2, share(bus(id(30)))}, params_err("/index", "2 > 1 buses")},
      {{id(9), 0, share(bus(id(30)))}, nf("scene", id(9))},
      {{id(1), 0, share(bus(id(30), {sampler(id(31), {zone('a', 0, 9)})}))},
       params_err("/chain/0", "a sampler is an instrument: only chain[0] of a track")},
      {{id(1), 0, share(bus(id(6)))}, R"(ID_IN_USE {"id":")" + id(6).str() + R"("})"},
      {{id(1), 0, share(bus(id(30), {external(id(31), blob("plugin-state", 'd', "bin"))}))},
       R"(BLOB_MISSING {"ref":")" + blob("plugin-state", 'd', "bin").str() + R"("})"},
  };
  for (const auto mode : kModes) {
    h.mode = mode;
    for (const auto& c : cases) {
      const auto done = h.one(p, c.c);
      EXPECT_EQ(outcome(done), c.result);
      if (done) {
        EXPECT_EQ(done->scope, std::vector<std::string>{"bus:" + id(30).str()});
        h.round_trip(p, c.c);
      }
    }
  }
}

}  // namespace apply_scene_test
