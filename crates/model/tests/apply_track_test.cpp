// Track, mix, clip and project commands: their effect, inverse, scope keys
// and refusals.
#include <gtest/gtest.h>

#include "apply_fixture.hpp"
#include "qor_json/write.hpp"

namespace apply_track_test {

using namespace apply_fixture;
using apply::IndexMode;

namespace {

// An empty field leaves no trailing colon: key("track", T1) is "track:<uuid>", the scope of a
// whole track as insert and remove name it, while key("track", T2, "name") adds ":name" for one
// field.
std::string key(std::string_view kind, const Uuid& u, std::string_view field = {}) {
  std::string k = std::string(kind) + ":" + u.str();
  if (!field.empty()) k += ":" + std::string(field);
  return k;
}

// The tests below depend on where these sit in song(): T1 and T2, in that order, are the tracks of
// S1; T1 is routed to B1 and holds clip C1. S1 and S2 are the first two scenes of deck 0 and S3 is
// the first of deck 1; S2 and S3 hold one track each. The index limits in both tables follow from
// these counts.
const Uuid T1 = id(kTrack, 1), T2 = id(kTrack, 2), T3 = id(kTrack, 3), T4 = id(kTrack, 4);
const Uuid S1 = id(kScene, 1), S2 = id(kScene, 2), S3 = id(kScene, 3);
const Uuid B1 = id(kBus, 1), C1 = id(kClip, 1), P1 = id(kProject, 1);

// scope is compared as a whole vector, so the order of its entries counts: a move lists busId
// before position.
struct Edit {
  const char* what;
  Command command;
  std::vector<std::string> scope;
  Command inverse;
};

// Every command of the family, applied to the fixture song: the scope it
// names, the one inverse command it yields, and the round trip through it.
std::vector<Edit> edits() {
  // The inverse of a removal has to carry the whole track as it stood, so the expected one is
  // taken from an unedited song instead of being spelled out.
  const auto s = song();
  // Blob 'b' has to be one the fixture knows: the refusal table shows that an unknown one, such as
  // 'f', stops the insert.
  const auto new_track = track(TrackSpec{9, {plugin_slot(id(kSlot, 9))}, {audio_clip(id(kAudio, 9), 'b')}});
  // Each entry must differ from the song's present value, since the test also requires the project
  // to change. The inverses show those values: levels and pan 0, tempo 120, meter 4/4, flags
  // false, lane empty. Several new values sit on the edge of their range (level 6 and -60, pan -1,
  // tempo 300, lane -80), so the limits are inclusive. The lane repeats time 480, which is
  // allowed. For notes, the inverse is the same command with remove and add swapped.
  return {
      {"insert", command::TrackInsert{S2, 1, new_track}, {key("track", id(kTrack, 9))},
       command::TrackRemove{id(kTrack, 9)}},
      {"insert first", command::TrackInsert{S2, 0, track(8)}, {key("track", id(kTrack, 8))},
       command::TrackRemove{id(kTrack, 8)}},
      {"remove", command::TrackRemove{T1}, {key("track", T1)},
       command::TrackInsert{S1, 0, s->decks[0]->scenes[0]->tracks[0]}},
      {"rename", command::TrackRename{T2, "Bass"}, {key("track", T2, "name")}, command::TrackRename{T2, "track 2"}},
      {"dormant", command::TrackSetDormant{T2, true}, {key("track", T2, "dormant")},
       command::TrackSetDormant{T2, false}},
      {"alt group", command::TrackSetAltGroup{T2, types::AltGroup{"lead", 3}}, {key("track", T2, "altGroup")},
       command::TrackSetAltGroup{T2, std::nullopt}},
      {"move across decks", command::TrackMove{T1, S3, 1, std::nullopt},
       {key("track", T1, "busId"), key("track", T1, "position")}, command::TrackMove{T1, S1, 0, B1}},
      {"move in place", command::TrackMove{T2, S1, 0, B1}, {key("track", T2, "busId"), key("track", T2, "position")},
       command::TrackMove{T2, S1, 1, std::nullopt}},
      {"deck level", command::MixSetLevel{types::DeckId{types::DeckId::LoopB}, -3},
       {"deck:loop-b:vcaDb"}, command::MixSetLevel{types::DeckId{types::DeckId::LoopB}, 0}},
      {"scene level", command::MixSetLevel{S2, -12.5}, {key("scene", S2, "levelDb")}, command::MixSetLevel{S2, 0}},
      {"bus level", command::MixSetLevel{B1, 6}, {key("bus", B1, "levelDb")}, command::MixSetLevel{B1, 0}},
      {"track level", command::MixSetLevel{T4, -60}, {key("track", T4, "levelDb")}, command::MixSetLevel{T4, 0}},
      {"pan", command::MixSetPan{T3, -1}, {key("track", T3, "pan")}, command::MixSetPan{T3, 0}},
      {"mute scene", command::MixSetMute{S1, true}, {key("scene", S1, "muted")}, command::MixSetMute{S1, false}},
      {"mute bus", command::MixSetMute{B1, true}, {key("bus", B1, "muted")}, command::MixSetMute{B1, false}},
      {"mute track", command::MixSetMute{T1, true}, {key("track", T1, "muted")}, command::MixSetMute{T1, false}},
      {"solo bus", command::MixSetSolo{B1, true}, {key("bus", B1, "soloed")}, command::MixSetSolo{B1, false}},
      {"solo track", command::MixSetSolo{T2, true}, {key("track", T2, "soloed")}, command::MixSetSolo{T2, false}},
      {"volume lane", command::MixSetVolumeAutomation{T2, {{0, -6}, {480, 0.5}, {480, -80}}},
       {key("track", T2, "volumeAutomation")}, command::MixSetVolumeAutomation{T2, {}}},
      {"edit notes", command::ClipEditNotes{C1, {{0, 10, 60, 100}}, {{0, 10, 59, 1}, {96, 1, 0, 1}}},
       {key("clip", C1, "notes")}, command::ClipEditNotes{C1, {{0, 10, 59, 1}, {96, 1, 0, 1}}, {{0, 10, 60, 100}}}},
      {"tempo", command::ProjectSetTempo{300}, {key("project", P1, "tempo")}, command::ProjectSetTempo{120}},
      {"meter", command::ProjectSetMeter{types::Meter{7, 8}}, {key("project", P1, "meter")},
       command::ProjectSetMeter{types::Meter{4, 4}}},
  };
}

TEST(ApplyTrackMixClip, EachCommandYieldsItsScopeAndInverseAndRoundTrips) {
  const auto p = song();
  // No expectation depends on the mode, so both must give the same scope, inverse and round trip.
  for (const auto mode : {IndexMode::Never, IndexMode::Always}) {
    for (const auto& e : edits()) {
      SCOPED_TRACE(e.what);
      auto done = run_one(p, e.command, mode);
      ASSERT_TRUE(done) << done.error().text();
      EXPECT_EQ(done->scope, e.scope);
      // This has to stop the test before inverse[0] is read, which would be out of bounds on an
      // empty list.
      ASSERT_EQ(done->inverse.size(), 1u);
      EXPECT_EQ(done->inverse[0], e.inverse) << qor_json::compact(done->inverse[0].to_value());
      // Without this check a command that did nothing would pass the round trip trivially.
      EXPECT_FALSE(*done->project == *p);
      expect_round_trip(p, e.command, mode);
    }
  }
}

// The table above would also pass an edit that hit the wrong place and was undone there. These
// blocks look at the resulting tree and at the effects reported with it, each starting from the
// unedited p.
TEST(ApplyTrackMixClip, EditsLandWhereTheyAim) {
  const auto p = song();
  {
    // Index 2 equals the number of tracks in S1, so this appends; 3 is refused in the table
    // further down.
    auto r = run_one(p, command::TrackInsert{S1, 2, track(9)});
    ASSERT_TRUE(r);
    const auto& tracks = r->project->decks[0]->scenes[0]->tracks;
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[2]->id, id(kTrack, 9));
    // Inserting or removing a track sets reshaped. A move to another scene does not, and reports
    // the track in moved_tracks instead.
    EXPECT_TRUE(r->effects.reshaped);
  }
  {
    // S3 holds one track, so index 1 is its end. The null bus drops T1's route to B1, a bus of the
    // scene it leaves.
    auto r = run_one(p, command::TrackMove{T1, S3, 1, std::nullopt});
    ASSERT_TRUE(r);
    const auto& dst = r->project->decks[1]->scenes[0]->tracks;
    ASSERT_EQ(dst.size(), 2u);
    EXPECT_EQ(dst[1]->id, T1);
    EXPECT_FALSE(dst[1]->bus_id);
    EXPECT_EQ(r->project->decks[0]->scenes[0]->tracks.size(), 1u);
    EXPECT_EQ(r->effects.moved_tracks, std::vector<Uuid>{T1});
    EXPECT_FALSE(r->effects.reshaped);
  }
  {
    // A strip is either a deck id or a uuid. The deck form writes the deck's vca_db, in line with
    // the vcaDb of its scope key, where the uuid forms name levelDb.
    auto r = run_one(p, command::MixSetLevel{types::DeckId{types::DeckId::LoopA}, -7});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->project->decks[0]->vca_db, -7);
  }
  {
    auto r = run_one(p, command::TrackRemove{T1});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->effects.removed_tracks, std::vector<Uuid>{T1});
    EXPECT_TRUE(r->effects.reshaped);
    EXPECT_EQ(r->project->decks[0]->scenes[0]->tracks.size(), 1u);
  }
}

// text is the complete error text and is compared exactly, so a changed code, pointer or wording
// fails the row.
struct Refusal {
  const char* what;
  Command command;
  std::string text;
};

// The expected text comes from ModelError itself: a row fixes the pointer and the reason, not the
// frame printed around them.
std::string params(std::string_view pointer, std::string_view why) {
  return qor_model::error::ModelError::params(pointer, why).text();
}
// kind is the word the command looks the id up by. Mix commands use "strip", because their uuid
// may belong to a scene, a bus or a track.
std::string missing(std::string_view kind, const Uuid& u) { return qor_model::error::ModelError::not_found(kind, u).text(); }

TEST(ApplyTrackMixClip, Refusals) {
  const auto p = song();
  // The song holds nothing under this id, so the lookup fails whichever kind a command wants.
  const Uuid nobody = id(9, 9);
  // A move counts the target's tracks without the moved one: T1 taken out of S1 leaves one, so
  // index 2 fails with "2 > 1 tracks", while an insert into S1 sees both and fails at 3. A bus is
  // looked up within the target scene, hence B1 is not found from S2 although the song holds it.
  // The wrong kind of strip, such as the pan of a bus, is refused at /strip and not reported as
  // missing. Setting dormant to its present value is an error, not a no-op.
  const std::vector<Refusal> cases = {
      {"insert into no scene", command::TrackInsert{nobody, 0, track(9)}, missing("scene", nobody)},
      {"insert past the end", command::TrackInsert{S1, 3, track(9)}, params("/index", "3 > 2 tracks")},
      {"insert routed to a bus of another scene", command::TrackInsert{S2, 0, track(TrackSpec{9, {}, {}, B1})},
       missing("bus", B1)},
      {"insert with a sampler at 2",
       command::TrackInsert{S2, 0,
                            track(TrackSpec{9, {plugin_slot(id(kSlot, 90)), plugin_slot(id(kSlot, 91)),
                                                sampler_slot(id(kSlot, 92))}})},
       params("/chain/2", "a sampler is an instrument: only chain[0] of a track")},
      {"insert with a bad group", command::TrackInsert{S2, 0, track(TrackSpec{9, {}, {}, {}, types::AltGroup{"a b", 0}})},
       params("/track/altGroupId", "a group id is made of A-Z, a-z, 0-9, _ and -")},
      {"insert with a group order of 1024",
       command::TrackInsert{S2, 0, track(TrackSpec{9, {}, {}, {}, types::AltGroup{"g", 1024}})},
       params("/track/altOrder", "1024 is outside [0, 1023]")},
      {"insert with an id a slot holds", command::TrackInsert{S2, 0, [] {
                                           // A copy is made so that its id can be changed to that
                                           // of slot 10, which the song already holds: tracks and
                                           // slots share one space of ids.
                                           auto t = std::make_shared<types::Track>(*track(9));
                                           t->id = id(kSlot, 10);
                                           return types::TrackPtr(t);
                                         }()},
       qor_model::error::ModelError(qor_model::error::IdInUse{id(kSlot, 10)}).text()},
      {"insert of an unknown audio blob", command::TrackInsert{S2, 0, track(TrackSpec{9, {}, {audio_clip(id(kAudio, 9), 'f')}})},
       qor_model::error::ModelError(qor_model::error::BlobMissing{"audio/" + sha('f') + ".wav"}).text()},
      {"insert of an unknown plugin state",
       command::TrackInsert{S2, 0, track(TrackSpec{9, {plugin_slot(id(kSlot, 9), ref("plugin-state", 'e', "bin"))}})},
       qor_model::error::ModelError(qor_model::error::BlobMissing{"plugin-state/" + sha('e') + ".bin"}).text()},
      {"remove no track", command::TrackRemove{nobody}, missing("track", nobody)},
      {"rename to nothing", command::TrackRename{T1, ""}, params("/name", "a name is 1-256 bytes, this is 0")},
      {"rename no track", command::TrackRename{nobody, "x"}, missing("track", nobody)},
      {"dormant twice", command::TrackSetDormant{T1, false}, params("/dormant", "the track is already not dormant")},
      {"group of no track", command::TrackSetAltGroup{nobody, std::nullopt}, missing("track", nobody)},
      {"group with a bad id", command::TrackSetAltGroup{T1, types::AltGroup{"", 1}},
       params("/altGroupId", "a group id is 1-64 bytes")},
      {"move no track", command::TrackMove{nobody, S1, 0, std::nullopt}, missing("track", nobody)},
      {"move to no scene", command::TrackMove{T1, nobody, 0, std::nullopt}, missing("scene", nobody)},
      {"move to a bus of another scene", command::TrackMove{T3, S2, 0, B1}, missing("bus", B1)},
      {"move in place past the end", command::TrackMove{T1, S1, 2, std::nullopt}, params("/index", "2 > 1 tracks")},
      {"move away past the end", command::TrackMove{T1, S2, 2, std::nullopt}, params("/index", "2 > 1 tracks")},
      {"level above 6", command::MixSetLevel{T1, 6.5}, params("/levelDb", "6.5 is outside [-60, 6]")},
      {"level NaN", command::MixSetLevel{T1, std::nan("")}, params("/levelDb", "NaN is outside [-60, 6]")},
      {"level of nothing", command::MixSetLevel{nobody, 0}, missing("strip", nobody)},
      {"pan out of range", command::MixSetPan{T1, -1.25}, params("/pan", "-1.25 is outside [-1, 1]")},
      {"pan of a scene", command::MixSetPan{S1, 0}, params("/strip", "pan is a track's")},
      {"pan of a bus", command::MixSetPan{B1, 0}, params("/strip", "pan is a track's")},
      {"mute nothing", command::MixSetMute{nobody, true}, missing("strip", nobody)},
      {"solo a scene", command::MixSetSolo{S1, true}, params("/strip", "a scene has no solo")},
      {"lane of a bus", command::MixSetVolumeAutomation{B1, {}}, params("/strip", "volume automation is a track's")},
      {"lane going back", command::MixSetVolumeAutomation{T1, {{10, 0}, {5, 0}}},
       params("/points", "point 1: the times decrease")},
      {"notes unsorted", command::ClipEditNotes{C1, {}, {{5, 1, 0, 1}, {4, 1, 0, 1}}},
       params("/remove", "remove and add are sorted")},
      {"notes of no clip", command::ClipEditNotes{nobody, {}, {}}, missing("clip", nobody)},
      {"note not held", command::ClipEditNotes{C1, {{48, 12, 64, 91}}, {}},
       R"(NOT_FOUND {"kind":"note","value":{"dur":12,"pitch":64,"start":48,"vel":91}})"},
      {"tempo low", command::ProjectSetTempo{19.5}, params("/bpm", "19.5 is outside [20, 300]")},
      {"meter den 3", command::ProjectSetMeter{types::Meter{4, 3}}, params("/num", "num 1-32, den one of 2, 4, 8, 16")},
      {"meter num 33", command::ProjectSetMeter{types::Meter{33, 4}}, params("/num", "num 1-32, den one of 2, 4, 8, 16")},
  };
  // A refusal has to read the same in both modes. outcome gives a text for success too ("ok"), so
  // a command that is wrongly accepted shows up as a mismatch.
  for (const auto mode : {IndexMode::Never, IndexMode::Always})
    for (const auto& c : cases) EXPECT_EQ(outcome(run_one(p, c.command, mode)), c.text) << c.what;
}

// Three commands set what is already there, with three different results. apply::unchanged judges
// from the command and its inverse together, so both are looked at.
TEST(ApplyTrackMixClip, EditsThatChangeNothingStillYieldTheirInverse) {
  const auto p = song();
  // A level equal to the old one: the inverse equals the command.
  const Command level = command::MixSetLevel{T1, 0};
  auto r = run_one(p, level);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->inverse.size(), 1u);
  EXPECT_EQ(r->inverse[0], level);
  // An inverse equal to the command is not enough to be unchanged: a level that repeats 0 still
  // counts as a change, whereas the lane below does not.
  EXPECT_FALSE(apply::unchanged(level, r->inverse));

  // The group the track already has: an empty inverse, so a submitted one is UNCHANGED.
  const Command group = command::TrackSetAltGroup{T1, std::nullopt};
  r = run_one(p, group);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->inverse.empty());
  EXPECT_TRUE(r->scope.empty());
  EXPECT_TRUE(apply::unchanged(group, r->inverse));

  // The lane the track already has: one inverse equal to the command.
  const Command lane = command::MixSetVolumeAutomation{T1, {}};
  r = run_one(p, lane);
  ASSERT_TRUE(r);
  EXPECT_TRUE(apply::unchanged(lane, r->inverse));
}

TEST(ApplyTrackMixClip, TrackMoveIndexLimits) {
  const auto p = song();
  // Within its own scene of two tracks, index 1 is the last position.
  auto r = run_one(p, command::TrackMove{T1, S1, 1, B1});
  ASSERT_TRUE(r);
  // Taking T1 out leaves [T2], and inserting at 1 gives [T2, T1]: the index is the final position,
  // not one in the list before the move.
  EXPECT_EQ(r->project->decks[0]->scenes[0]->tracks[1]->id, T1);
  // A move inside one scene is not listed, though the track's position changed; the move to S3 in
  // the earlier test is.
  EXPECT_TRUE(r->effects.moved_tracks.empty());
  // Into another scene of one track, index 1 appends.
  r = run_one(p, command::TrackMove{T1, S2, 1, std::nullopt});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project->decks[0]->scenes[1]->tracks[1]->id, T1);
  // A bus of null clears the route; the inverse names the old bus.
  ASSERT_EQ(r->inverse[0], Command(command::TrackMove{T1, S1, 0, B1}));
}

TEST(ApplyTrackMixClip, EditNotesMergesAndRestoresTheExactList) {
  const auto p = song();
  // The fields are start, dur, pitch and vel: start 0, length 10, pitch 60, velocity 100.
  const types::Note dup{0, 10, 60, 100};
  // The clip holds `dup` twice: one remove entry takes one copy.
  auto r = run_one(p, command::ClipEditNotes{C1, {dup}, {}});
  ASSERT_TRUE(r);
  const auto& notes = *r->project->decks[0]->scenes[0]->tracks[0]->clip->notes;
  // The clip held three notes, so two remain, and the first is still the other copy of dup.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], dup);
  // Two entries take both; a third finds none.
  EXPECT_TRUE(run_one(p, command::ClipEditNotes{C1, {dup, dup}, {}}));
  // Removal counts copies, and one entry without a match refuses the whole command, though the
  // first two would have matched.
  EXPECT_EQ(run_one(p, command::ClipEditNotes{C1, {dup, dup, dup}, {}}).error().code_word(), "NOT_FOUND");

  // Adding a note equal to a kept one puts the kept one first; undo gives the list back.
  const types::Note late{48, 12, 64, 90};
  // Three notes held, less one, plus two make 4.
  r = run_one(p, command::ClipEditNotes{C1, {dup}, {late, {1000, 1, 1, 1}}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->project->decks[0]->scenes[0]->tracks[0]->clip->notes->size(), 4u);
  // The inverse runs on the edited project and must give back the same list, order included.
  auto back = run_list(r->project, r->inverse);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->project->decks[0]->scenes[0]->tracks[0]->clip->notes, *p->decks[0]->scenes[0]->tracks[0]->clip->notes);
}

// A scene of `n` tracks, ids from `first`, each with `slots` slots.
types::ScenePtr crowded_scene(std::uint64_t scene_n, std::uint64_t first, std::uint64_t n, std::size_t slots = 0) {
  // Track ids follow from first, so callers must space their scenes: with first = s * 100 + 1 and
  // 73 tracks, scene 0 takes 1-73 and scene 1 takes 101-173.
  std::vector<types::TrackPtr> ts;
  for (std::uint64_t i = 0; i < n; ++i) {
    TrackSpec spec{first + i};
    // The factor 64 gives each track its own block of slot ids, for up to 64 slots: track 101
    // starts at 6464 and track 102 at 6528.
    for (std::size_t k = 0; k < slots; ++k) spec.chain.push_back(plugin_slot(id(kSlot, (first + i) * 64 + k)));
    ts.push_back(track(spec));
  }
  return scene(scene_n, std::move(ts));
}

// Both project-wide counts are tried at the limit and one past it. The starting counts are
// asserted first, since a wrong start would make the checks on the limit meaningless.
TEST(ApplyTrackMixClip, ProjectTrackAndNodeLimits) {
  // 511 tracks: the 512th inserts, the 513th is refused.
  std::vector<types::ScenePtr> scenes;
  // 7 scenes of 73 tracks make 511.
  for (std::uint64_t s = 0; s < 7; ++s) scenes.push_back(crowded_scene(s + 1, s * 100 + 1, 73));
  const auto p = project(scenes);
  ASSERT_EQ(p->counts().tracks, 511u);
  // Ids 5000 and 5001 lie above those of the crowded scenes, so no duplicate id can cause the
  // refusal instead.
  auto r = run_one(p, command::TrackInsert{id(kScene, 1), 0, track(5000)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(outcome(run_one(r->project, command::TrackInsert{id(kScene, 1), 0, track(5001)})),
            R"(MODEL_LIMIT_EXCEEDED {"count":513,"kind":"tracks","limit":512})");
  // Both inserts in one list: the second sees the first's count.
  const std::vector<Command> two{command::TrackInsert{id(kScene, 1), 0, track(5000)},
                                 command::TrackInsert{id(kScene, 1), 0, track(5001)}};
  EXPECT_EQ(outcome(run_list(p, two)), R"(MODEL_LIMIT_EXCEEDED {"count":513,"kind":"tracks","limit":512})");

  // Nodes: 5 + 3 per scene + (slots + 3) per track. 240 tracks of 31 slots
  // in 4 scenes take 5 + 12 + 240 * 34 = 8177; a track of 12 slots adds 15.
  std::vector<types::ScenePtr> heavy;
  // 240 tracks stay far below 512 and 31 slots below the 32 of a chain, so the node count alone
  // decides.
  for (std::uint64_t s = 0; s < 4; ++s) heavy.push_back(crowded_scene(s + 1, s * 100 + 1, 60, 31));
  const auto q = project(heavy);
  ASSERT_EQ(q->counts().nodes, 8177u);
  std::vector<types::SlotPtr> twelve;
  for (std::uint64_t k = 0; k < 12; ++k) twelve.push_back(plugin_slot(id(kSlot, 90000 + k)));
  // 8177 + 15 = 8192, exactly the limit.
  auto fits = run_one(q, command::TrackInsert{id(kScene, 1), 0, track(TrackSpec{5000, twelve})});
  ASSERT_TRUE(fits) << fits.error().text();
  // With a thirteenth slot the track costs 16 nodes: 8177 + 16 = 8193, one too many.
  twelve.push_back(plugin_slot(id(kSlot, 90100)));
  EXPECT_EQ(outcome(run_one(q, command::TrackInsert{id(kScene, 1), 0, track(TrackSpec{5000, twelve})})),
            R"(MODEL_LIMIT_EXCEEDED {"count":8193,"kind":"nodes","limit":8192})");
  // A removal in the same list makes room again.
  const std::vector<Command> swap{command::TrackRemove{id(kTrack, 1)},
                                  command::TrackInsert{id(kScene, 1), 0, track(TrackSpec{5000, twelve})}};
  // Track 1 frees 34 nodes, so 8177 - 34 + 16 = 8159 fits.
  EXPECT_EQ(outcome(run_list(q, swap)), "ok");
}

// These limits belong to one clip, chain, track or scene, so the small song is enough until the
// last part, which builds its own full scene.
TEST(ApplyTrackMixClip, PerTrackAndPerSceneLimits) {
  const auto p = song();
  // The starts rise with i, which keeps the list sorted, so nothing but the count can be refused.
  auto notes = [](std::size_t n) {
    std::vector<types::Note> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = types::Note{static_cast<std::uint32_t>(i), 1, 60, 1};
    return v;
  };
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S2, 0, track(TrackSpec{9, {}, {}, {}, {}, notes(65536)})})), "ok");
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S2, 0, track(TrackSpec{9, {}, {}, {}, {}, notes(65537)})})),
            R"(MODEL_LIMIT_EXCEEDED {"count":65537,"kind":"notes","limit":65536})");
  // Editing notes past the limit: kept + added.
  auto big = run_one(p, command::TrackInsert{S2, 0, track(TrackSpec{9, {}, {}, {}, {}, notes(65536)})});
  ASSERT_TRUE(big);
  // Track 9 carries clip 9. The added note is valid by itself; it fails because 65536 kept and one
  // added make 65537.
  EXPECT_EQ(outcome(run_one(big->project, command::ClipEditNotes{id(kClip, 9), {}, {{7, 7, 7, 7}}})),
            R"(MODEL_LIMIT_EXCEEDED {"count":65537,"kind":"notes","limit":65536})");

  // 33 slots on one chain.
  std::vector<types::SlotPtr> chain;
  for (std::uint64_t k = 0; k < 33; ++k) chain.push_back(plugin_slot(id(kSlot, 100 + k)));
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S2, 0, track(TrackSpec{9, chain})})),
            R"(MODEL_LIMIT_EXCEEDED {"count":33,"kind":"slots","limit":32})");
  chain.pop_back();
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S2, 0, track(TrackSpec{9, chain})})), "ok");
  // A sampler at position 0 of a track passes.
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S2, 0, track(TrackSpec{9, {sampler_slot(id(kSlot, 99))}})})), "ok");

  // 65 audio clips on one track; a bad clip names its field under /track.
  std::vector<types::AudioClipPtr> clips;
  for (std::uint64_t k = 0; k < 65; ++k) clips.push_back(audio_clip(id(kAudio, 100 + k)));
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S2, 0, track(TrackSpec{9, {}, clips})})),
            R"(MODEL_LIMIT_EXCEEDED {"count":65,"kind":"audioClips","limit":64})");
  auto bad = std::make_shared<types::AudioClip>(*audio_clip(id(kAudio, 99)));
  bad->rate = 10;
  // The valid clip in front puts the bad one at index 1, which shows that the pointer carries the
  // clip's position.
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S2, 0, track(TrackSpec{9, {}, {audio_clip(id(kAudio, 98)), bad}})})),
            params("/track/audioClips/1/rate", "10 is outside [1000, 768000]"));

  // 512 audio clips per scene: 8 tracks of 64 fill scene 9.
  std::vector<types::TrackPtr> full;
  for (std::uint64_t t = 0; t < 8; ++t) {
    std::vector<types::AudioClipPtr> cs;
    // t * 64 + k runs from 0 to 511 without a repeat, so the ids are 1000 to 1511. A track may
    // hold 64 clips, so eight tracks are the fewest that fill a scene.
    for (std::uint64_t k = 0; k < 64; ++k) cs.push_back(audio_clip(id(kAudio, 1000 + t * 64 + k)));
    full.push_back(track(TrackSpec{100 + t, {}, cs}));
  }
  const auto q = project({scene(9, full), scene(8, {track(TrackSpec{200, {}, {audio_clip(id(kAudio, 5000))}})})});
  EXPECT_EQ(outcome(run_one(q, command::TrackInsert{id(kScene, 9), 0, track(TrackSpec{9, {}, {audio_clip(id(kAudio, 9))}})})),
            R"(MODEL_LIMIT_EXCEEDED {"count":513,"kind":"audioClipsPerScene","limit":512})");
  // The limit concerns clips, not tracks: a track without audio clips still enters the full scene.
  EXPECT_EQ(outcome(run_one(q, command::TrackInsert{id(kScene, 9), 0, track(9)})), "ok");
  EXPECT_EQ(outcome(run_one(q, command::TrackMove{id(kTrack, 200), id(kScene, 9), 0, std::nullopt})),
            R"(MODEL_LIMIT_EXCEEDED {"count":513,"kind":"audioClipsPerScene","limit":512})");
  // Moving out of the full scene and back within it never counts the scene twice.
  EXPECT_EQ(outcome(run_one(q, command::TrackMove{id(kTrack, 100), id(kScene, 9), 7, std::nullopt})), "ok");
}

// The limit counts distinct groups in one scene, not the tracks that have one.
TEST(ApplyTrackMixClip, AlternateGroupsPerScene) {
  // 32 tracks in 32 groups fill a scene.
  std::vector<types::TrackPtr> ts;
  // Tracks 1 to 32 get groups g0 to g31, so each track is the only member of its group.
  for (std::uint64_t i = 0; i < 32; ++i)
    ts.push_back(track(TrackSpec{i + 1, {}, {}, {}, types::AltGroup{"g" + std::to_string(i), 0}}));
  // This track has no group, so giving it a new one adds to the count with nothing leaving.
  ts.push_back(track(100));
  const auto p = project({scene(1, ts), scene(2, {track(TrackSpec{200, {}, {}, {}, types::AltGroup{"new", 0}})})});
  const std::string over = R"(MODEL_LIMIT_EXCEEDED {"count":33,"kind":"altGroups","limit":32})";
  // A 33rd group is refused by insert, by set and by a move into the scene.
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S1, 0, track(TrackSpec{300, {}, {}, {}, types::AltGroup{"x", 0}})})),
            over);
  EXPECT_EQ(outcome(run_one(p, command::TrackSetAltGroup{id(kTrack, 100), types::AltGroup{"x", 1}})), over);
  EXPECT_EQ(outcome(run_one(p, command::TrackMove{id(kTrack, 200), S1, 0, std::nullopt})), over);
  // A group already present, a track leaving its own group, or no group at all pass.
  EXPECT_EQ(outcome(run_one(p, command::TrackSetAltGroup{id(kTrack, 100), types::AltGroup{"g3", 1}})), "ok");
  // Track 1 is alone in g0, so g0 goes as x comes: 32 - 1 + 1 = 32.
  EXPECT_EQ(outcome(run_one(p, command::TrackSetAltGroup{id(kTrack, 1), types::AltGroup{"x", 1}})), "ok");
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S1, 0, track(300)})), "ok");
}

}  // namespace

}  // namespace apply_track_test
