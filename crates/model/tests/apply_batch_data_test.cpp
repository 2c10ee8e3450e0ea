/*
 * Applies batches and arrangement, audio clip and entity data commands to small songs, then checks
 * each result in full: the new document, the scope keys, the effects and the inverse, or the exact
 * text of a refusal. A Harness carries the surroundings of a run, namely the index mode, the known
 * blobs, the held arrangements and their journals. Its `one` applies a single command, `list`
 * applies a sequence, and `round_trip` hands back the applied result for further checks. A blob
 * that a command needs must be entered in `known` before the command runs, or the outcome is
 * BLOB_MISSING.
 */
#include <gtest/gtest.h>

#include "apply2_fixture.hpp"

namespace apply_batch_data_test {

// GCC 12 misreads the clean-up paths of case tables whose records hold
// shared pointers as reads of uninitialised counts.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

using namespace apply2_fixture;
namespace command = qor_model::command;
namespace entity_data = qor_model::entity_data;
namespace arrangement = qor_model::arrangement;

namespace {

// The text is compared character by character, so the key order (id before kind) and the missing
// spaces matter. For a slot 77 the result reads NOT_FOUND, a space, then an object with the id's
// text and "slot".
std::string nf(std::string_view kind, const Uuid& u) {
  return R"(NOT_FOUND {"id":")" + u.str() + R"(","kind":")" + std::string(kind) + R"("})";
}

// `why` is pasted in without escaping. A reason that itself contains quotes or backslashes must be
// handed over already escaped for JSON, as the undo class and arrangement cases do.
std::string params_err(std::string_view pointer, std::string_view why) {
  return R"(INVALID_PARAMS {"pointer":")" + std::string(pointer) + R"(","why":")" + std::string(why) + R"("})";
}

// Scene 1 with track 10 (clip 11); scene 2 in loop-b.
types::ProjectPtr song(std::vector<types::AudioClipPtr> clips = {}) {
  // The track and scene are edited as plain values first and turned into shared records last. The
  // clips are moved in, so a caller that passes a named vector keeps its own copy.
  auto t = track(id(10), id(11));
  t.audio_clips = std::move(clips);
  auto s = scene(id(1));
  s.tracks.push_back(share(std::move(t)));
  return project({std::move(s)}, {scene(id(2))});
}

// The reference points into the records of `p`, so the project must outlive it. It also relies on
// the first deck having a scene with at least one track.
const types::Track& first_track(const types::ProjectPtr& p) { return *p->decks[0]->scenes[0]->tracks[0]; }

types::BlobRef doc(char d) { return blob("intent-data", d, "json"); }
types::BlobRef oplog(char d) { return blob("intent-data", d, "jsonl"); }

}  // namespace

TEST(BatchApply, MembersSeeEachOtherAndTheInverseRunsBackwards) {
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    const auto p = song();
    // A bus inserted, then edited by the next member: the inverse undoes the
    // edit first.
    const command::Batch batch{{command::BusInsert{id(1), 0, share(bus(id(40)))},
                                command::SlotInsert{id(40), 0, builtin(id(41))},
                                command::SlotSetEnabled{id(41), false}}};
    // The three members yield one inverse each, in reverse: set the enabled flag of slot 41,
    // remove slot 41, remove bus 40. The slot's inverses need bus 40 to be present still, which is
    // why the bus goes last.
    const auto done = h.round_trip(p, batch);
    ASSERT_EQ(done.inverse.size(), 3u);
    EXPECT_TRUE(done.inverse[0].is<command::SlotSetEnabled>());
    EXPECT_TRUE(done.inverse[1].is<command::SlotRemove>());
    EXPECT_TRUE(done.inverse[2].is<command::BusRemove>());

    // A member's list inverse is kept whole, in its own order.
    auto routed = song();
    const command::Batch with_list{{command::BusInsert{id(1), 0, share(bus(id(40)))},
                                    command::TrackMove{id(10), id(1), 0, id(40)}, command::BusRemove{id(40)}}};
    // Four inverses come from three members, because removing bus 40 while track 10 is routed to
    // it takes two steps to undo. The bus must be inserted before the track can be moved back onto
    // it, so that pair keeps its order while the members themselves are reversed: 2 from the
    // removal, 1 from the move, 1 from the insert.
    const auto listed = h.round_trip(routed, with_list);
    ASSERT_EQ(listed.inverse.size(), 4u);
    EXPECT_TRUE(listed.inverse[0].is<command::BusInsert>());
    EXPECT_TRUE(listed.inverse[1].is<command::TrackMove>());
    EXPECT_TRUE(listed.inverse[2].is<command::TrackMove>());
    EXPECT_TRUE(listed.inverse[3].is<command::BusRemove>());

    // A removed id may be claimed again by a later member.
    const command::Batch again{{command::SlotInsert{id(10), 0, builtin(id(42))}, command::SlotRemove{id(42)},
                                command::SlotInsert{id(10), 0, ducker(id(42))}}};
    // Slot id 42 is claimed, released and claimed again with another kind of content. Finding a
    // Ducker at position 0 shows that the second insert took effect and that the removed slot left
    // nothing behind.
    const auto reused = h.round_trip(p, again);
    EXPECT_TRUE(std::holds_alternative<types::Ducker>(first_track(reused.project).chain.at(0)->kind));
  }
}

TEST(BatchApply, AFailingMemberLeavesNothingBehindAndNamesItsPlace) {
  const auto p = song();
  Harness h;
  const command::Batch batch{{command::SlotInsert{id(10), 0, builtin(id(41))}, command::SceneRename{id(1), "x"},
                              command::SlotMove{id(41), 5}}};
  // Member 0 puts the one slot, 41, into the chain, so the move sees 1 slot and index 5 is out of
  // range. A move's index must stay below the count, whereas an insert may also use the count
  // itself. The failing member is the third, hence the 2 in the pointer.
  EXPECT_EQ(outcome(h.one(p, batch)), params_err("/intents/2/params/index", "5 >= 1 slots"));
  // Errors other than INVALID_PARAMS pass unchanged.
  const command::Batch missing{{command::SceneRename{id(1), "x"}, command::SlotRemove{id(77)}}};
  EXPECT_EQ(outcome(h.one(p, missing)), nf("slot", id(77)));
  // Members that change nothing leave the batch's inverse empty.
  const command::Batch idle{{command::SceneSetKey{id(1), std::nullopt}, command::PluginFoldStateRef{id(5), std::nullopt}}};
  // Both members succeed without altering anything. Id 5 is none of the ids that song() hands out
  // (1, 2, 10 and 11), and folding a plugin state for it is still no error.
  const auto done = h.one(p, idle);
  ASSERT_TRUE(done) << outcome(done);
  EXPECT_TRUE(done->inverse.empty());
  EXPECT_TRUE(qor_model::apply::unchanged(idle, done->inverse));
}

TEST(ArrangementApply, InsertAndRemoveAreEffectsAndUndoEachOther) {
  const auto p = song();
  Harness h;
  // Both arrangements count as held, but one has no journal entry. That gap is what drives the
  // internal error further down, since a removal needs the journal to build its inverse.
  h.held = {{"held-one", arrangement::Holder{"phone", 7}}, {"no-journal", arrangement::Holder{"tablet", 2}}};
  h.journals = {{"held-one", arrangement::Journal{doc('1'), oplog('2')}}};

  // The id contains quotes on purpose. The scope key and the effect carry them as they are, while
  // the inverse's JSON text has to escape them. The absent oplog shows up as an empty one in the
  // effect's journal.
  const auto ins = h.one(p, command::ArrangementInsert{"fresh \"one\"", doc('3'), std::nullopt});
  ASSERT_TRUE(ins) << outcome(ins);
  EXPECT_EQ(ins->project->decks, p->decks);  // no record of the document changes
  EXPECT_EQ(ins->scope, std::vector<std::string>{"arrangement:fresh \"one\""});
  ASSERT_EQ(ins->effects.arrangements.size(), 1u);
  EXPECT_EQ(ins->effects.arrangements[0],
            (arrangement::ArrEffect{arrangement::ArrEffect::Op::Insert, "fresh \"one\"", arrangement::Journal{doc('3'), {}}}));
  EXPECT_EQ(inverse_text(*ins), R"([{"command":"arrangement.remove","params":{"arrangementId":"fresh \"one\""}}])");

  const auto rem = h.one(p, command::ArrangementRemove{"held-one"});
  ASSERT_TRUE(rem) << outcome(rem);
  // The effect of a removal carries no journal. The two blob references go into the inverse
  // instead, taken from the harness's journal for "held-one": document '1' and oplog '2'.
  EXPECT_EQ(rem->effects.arrangements,
            (std::vector<arrangement::ArrEffect>{{arrangement::ArrEffect::Op::Remove, "held-one", std::nullopt}}));
  ASSERT_EQ(rem->inverse.size(), 1u);
  EXPECT_EQ(*rem->inverse[0].as<command::ArrangementInsert>(),
            (command::ArrangementInsert{"held-one", doc('1'), oplog('2')}));

  // In the batch case the id holds a single backslash. Quoting the name inside the reason doubles
  // it to two, and writing the reason as JSON doubles it again to four, which is what the expected
  // text shows.
  struct Case {
    command::Command c;
    std::string result;
  } cases[] = {
      {command::ArrangementInsert{"held-one", doc('3'), std::nullopt},
       R"(ID_IN_USE {"holder":{"name":"phone","seq":7},"id":"held-one"})"},
      {command::ArrangementRemove{"never"}, R"(NOT_FOUND {"id":"never","kind":"arrangement"})"},
      {command::ArrangementRemove{"no-journal"}, "Internal error (no journal for the removal of arrangement \"no-journal\")"},
      {command::Batch{{command::ArrangementInsert{"a\\b", doc('3'), std::nullopt}, command::ArrangementRemove{"a\\b"}}},
       params_err("/intents/1/params/arrangementId",
                  R"(one intent adds or removes the arrangement \"a\\\\b\" at most once)")},
  };
  for (const auto& c : cases) {
    const auto done = h.one(p, c.c);
    ASSERT_FALSE(done) << c.c.name();
    // The holder's form is the error type's own; compare the rest by text.
    if (c.c.is<command::ArrangementInsert>()) {
      // `as` gives a null pointer for an error of another type, so the assertion has to come
      // before the fields are read.
      const auto* used = done.error().as<qor_model::error::ArrangementIdInUse>();
      ASSERT_NE(used, nullptr) << done.error().text();
      EXPECT_EQ(used->id, "held-one");
      EXPECT_EQ(used->holder_name, "phone");
      EXPECT_EQ(used->holder_seq, 7u);
    } else {
      EXPECT_EQ(done.error().text(), c.result);
    }
  }
}

TEST(AudioClipApply, InsertAndRemoveRoundTrip) {
  const auto p = song({audio_clip(id(20)), audio_clip(id(21))});
  // The track starts with 2 clips. Index 1 lands between them and index 2 appends, since an insert
  // may use the count itself; index 3 is refused. The remaining cases use an absent track, an id
  // already taken by the track's note clip, and a source blob that is not known.
  struct Case {
    command::AudioClipInsert c;
    std::string result;
  } cases[] = {
      {{id(10), 1, audio_clip(id(30))}, "ok"},
      {{id(10), 2, audio_clip(id(30))}, "ok"},
      {{id(10), 3, audio_clip(id(30))}, params_err("/index", "3 > 2 audio clips")},
      {{id(99), 0, audio_clip(id(30))}, nf("track", id(99))},
      {{id(10), 0, audio_clip(id(11))}, R"(ID_IN_USE {"id":")" + id(11).str() + R"("})"},
      {{id(10), 0, audio_clip(id(30), 'e')}, R"(BLOB_MISSING {"ref":")" + blob("audio", 'e', "wav").str() + R"("})"},
  };
  for (const auto mode : kModes) {
    Harness h;
    h.mode = mode;
    // Source 'a' alone is registered, so the case with source 'e' reaches the missing blob check.
    h.known.insert(blob("audio", 'a', "wav").str());
    for (const auto& c : cases) {
      const auto done = h.one(p, c.c);
      ASSERT_EQ(outcome(done), c.result);
      if (!done) continue;
      // An insert touches two things, the clip itself and its track's list of clips, and names
      // both in the scope.
      EXPECT_EQ(done->scope, (std::vector<std::string>{"audioClip:" + id(30).str(),
                                                       "track:" + id(10).str() + ":audioClips"}));
      EXPECT_EQ(first_track(done->project).audio_clips.at(c.c.index)->id, id(30));
      h.round_trip(p, c.c);
    }
    // Clip 21 sits at index 1, and its inverse must carry that index along with the whole clip. An
    // inverse that appended or inserted at 0 would give the right clips in the wrong order
    // elsewhere.
    const auto removed = h.round_trip(p, command::AudioClipRemove{id(21)});
    EXPECT_EQ(*removed.inverse.at(0).as<command::AudioClipInsert>(),
              (command::AudioClipInsert{id(10), 1, audio_clip(id(21))}));
    // Id 10 exists, but as a track. Lookups go by kind, so it is reported as an audio clip that
    // was not found.
    EXPECT_EQ(outcome(h.one(p, command::AudioClipRemove{id(10)})), nf("audioClip", id(10)));

    // The placement check names the clip's field.
    types::AudioClip bad = *audio_clip(id(30));
    // The fixture's clip is copied into a local value so that a single field can be spoiled. The
    // range is half open: 1 is the smallest length allowed and 2^48 is already too long.
    bad.length_frames = 0;
    EXPECT_EQ(outcome(h.one(p, command::AudioClipInsert{id(10), 0, std::make_shared<const types::AudioClip>(bad)})),
              params_err("/clip/lengthFrames", "0 is outside [1, 2^48)"));
  }
}

TEST(AudioClipApply, ATrackHolds64AndASceneHolds512) {
  Harness h;
  h.known.insert(blob("audio", 'a', "wav").str());
  std::vector<types::AudioClipPtr> full;
  // Ids 1000 to 1063 fill the track exactly. The reported count is the one the insert would have
  // led to, 64 + 1 = 65, not the present one.
  for (std::uint64_t i = 0; i < 64; ++i) full.push_back(audio_clip(id(1000 + i)));
  EXPECT_EQ(outcome(h.one(song(full), command::AudioClipInsert{id(10), 0, audio_clip(id(30))})),
            R"(MODEL_LIMIT_EXCEEDED {"count":65,"kind":"audioClips","limit":64})");

  // Eight tracks of 64 clips: the scene is full, a ninth track takes none.
  auto s = scene(id(1));
  // Clip ids advance by 100 per track, more than the 64 used, so they cannot overlap: the last is
  // 10000 + 700 + 63 = 10763. Track 108 stays empty, which keeps its own limit of 64 out of the
  // way and leaves 8 * 64 + 1 = 513 to fail the scene's limit.
  for (std::uint64_t t = 0; t < 9; ++t) {
    auto tr = track(id(100 + t), id(200 + t));
    if (t < 8)
      for (std::uint64_t i = 0; i < 64; ++i) tr.audio_clips.push_back(audio_clip(id(10000 + t * 100 + i)));
    s.tracks.push_back(share(std::move(tr)));
  }
  const auto crowded = project({std::move(s)});
  EXPECT_EQ(outcome(h.one(crowded, command::AudioClipInsert{id(108), 0, audio_clip(id(30))})),
            R"(MODEL_LIMIT_EXCEEDED {"count":513,"kind":"audioClipsPerScene","limit":512})");
}

namespace {

entity_data::DataEntry entry(char d, bool undo, std::vector<types::BlobRef> blobs = {}) {
  // Both lists are allocated even when empty, so no entry built here holds a null list.
  return entity_data::DataEntry{blob("data", d, "json"),
                                std::make_shared<const std::vector<types::BlobRef>>(std::move(blobs)),
                                std::make_shared<const std::vector<Uuid>>(), undo};
}

command::EntitySetData set_data(entity_data::DataTarget t, std::string key, std::optional<entity_data::DataEntry> e,
                                bool undo) {
  // Without an entry the request is a deletion. The undo class is passed beside the entry because
  // a deletion has no entry to carry it.
  return command::EntitySetData{std::move(t), std::move(key), entity_data::SetRequest{std::move(e), undo}};
}

// A project target may leave its id out. The first two cases of the next test show that both forms
// lead to the same scope key.
const entity_data::DataTarget kProject{entity_data::DataTarget::Kind::Project, std::nullopt};
entity_data::DataTarget scene_t(std::uint64_t n) { return {entity_data::DataTarget::Kind::Scene, id(n)}; }
entity_data::DataTarget track_t(std::uint64_t n) { return {entity_data::DataTarget::Kind::Track, id(n)}; }

// The song with "plug/held" (undo true) on track 10 and the key count given
// on scene 1.
types::ProjectPtr data_song(std::size_t scene_keys = 0) {
  auto t = track(id(10), id(11));
  t.data = t.data.with("plug/held", entry('a', true));
  auto s = scene(id(1));
  for (std::size_t i = 0; i < scene_keys; ++i) s.data = s.data.with("plug/k" + std::to_string(i), entry('a', false));
  s.tracks.push_back(share(std::move(t)));
  return project({std::move(s)});
}

}  // namespace

TEST(EntityDataApply, SetsAndDeletesUndoExactly) {
  const auto p = data_song();
  Harness h;
  // Blob 'a' belongs to the entry already held on track 10, which the inverses write back. The
  // audio blob is listed by one of the new entries and must be known as well.
  for (char d : {'a', 'b', 'c'}) h.known.insert(blob("data", d, "json").str());
  h.known.insert(blob("audio", 'a', "wav").str());
  // The checks after the loop pick cases by position: 0 is a new key and 3 is a replacement.
  // Adding or reordering cases means adjusting those indices.
  struct Case {
    command::EntitySetData c;
    std::string scope;
  } cases[] = {
      {set_data(kProject, "plug/new", entry('b', false), false), "project:" + p->id.str() + ":data"},
      {set_data({entity_data::DataTarget::Kind::Project, p->id}, "plug/new", entry('b', true), true),
       "project:" + p->id.str() + ":data"},
      {set_data(scene_t(1), "plug/new", entry('b', false, {blob("audio", 'a', "wav")}), false),
       "scene:" + id(1).str() + ":data"},
      {set_data(track_t(10), "plug/held", entry('c', true), true), "track:" + id(10).str() + ":data"},
      {set_data(track_t(10), "plug/held", std::nullopt, true), "track:" + id(10).str() + ":data"},
  };
  for (const auto mode : kModes) {
    h.mode = mode;
    for (const auto& c : cases) {
      const auto done = h.round_trip(p, c.c);
      EXPECT_EQ(done.scope, std::vector<std::string>{c.scope}) << c.c.key;
      ASSERT_EQ(done.inverse.size(), 1u);
      const auto* back = done.inverse[0].as<command::EntitySetData>();
      // The target comes back in the form it was given, so a project target without an id stays
      // without one.
      EXPECT_EQ(back->target, c.c.target);
      EXPECT_EQ(back->set.undo, c.c.set.undo);
    }
  }
  // The inverse of a replacement carries the old entry; of a new key, a delete.
  const auto replaced = h.one(p, cases[3].c);
  EXPECT_EQ(replaced->inverse[0].as<command::EntitySetData>()->set.entry, entry('a', true));
  const auto added = h.one(p, cases[0].c);
  EXPECT_FALSE(added->inverse[0].as<command::EntitySetData>()->set.entry.has_value());
}

TEST(EntityDataApply, RefusalsAndNoChanges) {
  const auto p = data_song();
  Harness h;
  // Blobs 'e' and audio 'f' stay unknown. In the last case the entry's own blob is known and the
  // one in its list is not, so both places have to be checked.
  for (char d : {'a', 'b'}) h.known.insert(blob("data", d, "json").str());
  struct Case {
    command::EntitySetData c;
    std::string result;  // "none": success with an empty inverse
  } cases[] = {
      {set_data(track_t(10), "plug/absent", std::nullopt, false), "none"},
      {set_data(track_t(10), "plug/held", entry('a', true), true), "none"},
      {set_data(track_t(10), "plug/held", entry('b', false), false),
       params_err("/undo", R"(the key \"plug/held\" holds an entry of undo class true: a write keeps the key's class)")},
      {set_data(track_t(10), "plug/held", std::nullopt, false),
       params_err("/undo", R"(the key \"plug/held\" holds an entry of undo class true: a write keeps the key's class)")},
      {set_data({entity_data::DataTarget::Kind::Project, id(1)}, "plug/x", entry('a', false), false),
       nf("project", id(1))},
      {set_data(scene_t(10), "plug/x", entry('a', false), false), nf("scene", id(10))},
      {set_data(track_t(1), "plug/x", entry('a', false), false), nf("track", id(1))},
      {set_data(scene_t(1), "plug/x", entry('e', false), false),
       R"(BLOB_MISSING {"ref":")" + blob("data", 'e', "json").str() + R"("})"},
      {set_data(scene_t(1), "plug/x", entry('a', false, {blob("audio", 'f', "wav")}), false),
       R"(BLOB_MISSING {"ref":")" + blob("audio", 'f', "wav").str() + R"("})"},
  };
  for (const auto& c : cases) {
    const auto done = h.one(p, c.c);
    if (c.result == "none") {
      ASSERT_TRUE(done) << outcome(done);
      EXPECT_TRUE(done->inverse.empty());
      EXPECT_TRUE(qor_model::apply::unchanged(c.c, done->inverse));
    } else {
      EXPECT_EQ(outcome(done), c.result) << c.c.key;
    }
  }
  // An undo or a redo of a key whose class differs is passed over.
  const auto listed = h.list(p, {cases[2].c});
  ASSERT_TRUE(listed) << outcome(listed);
  EXPECT_TRUE(listed->inverse.empty());
  EXPECT_TRUE(*listed->project == *p);
}

TEST(EntityDataApply, AnEntityHoldsAtMost128Keys) {
  Harness h;
  h.known.insert(blob("data", 'a', "json").str());
  h.known.insert(blob("data", 'b', "json").str());
  // Here 127 + 1 = 128 keys just fit, while the full entity would reach 129. The later replacement
  // writes blob 'b' over 'a', so it is a real change and not a write that alters nothing.
  EXPECT_EQ(outcome(h.one(data_song(127), set_data(scene_t(1), "plug/new", entry('a', false), false))), "ok");
  const auto full = data_song(128);
  EXPECT_EQ(outcome(h.one(full, set_data(scene_t(1), "plug/new", entry('a', false), false))),
            R"(MODEL_LIMIT_EXCEEDED {"count":129,"kind":"data","limit":128})");
  // Replacing a key of a full entity adds none.
  EXPECT_EQ(outcome(h.one(full, set_data(scene_t(1), "plug/k7", entry('b', false), false))), "ok");
}

}  // namespace apply_batch_data_test
