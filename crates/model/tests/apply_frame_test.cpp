// The application frame: all-or-nothing lists, inverse order, copy-on-write
// sharing, the lookup index and its weight rule, id claims and releases,
// growth limits, effects and caught faults.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "apply_fixture.hpp"
#include "qor_json/write.hpp"

namespace apply_frame_test {

using namespace apply_fixture;
using apply::IndexMode;
using qor_model::error::ModelError;

namespace {

// In the document built by song(), T1 and T2 lie in scene 1 and T3 in scene 2, all on the first
// deck. T4 lies in scene 3 on the second deck. B1 is the bus in scene 1 that T1 is routed to.
const Uuid T1 = id(kTrack, 1), T2 = id(kTrack, 2), T3 = id(kTrack, 3), T4 = id(kTrack, 4);
const Uuid S1 = id(kScene, 1), S2 = id(kScene, 2), S3 = id(kScene, 3);
const Uuid B1 = id(kBus, 1);

std::vector<Command> renames(std::size_t n) {
  std::vector<Command> out;
  // Each rename weighs 1, so `n` is also the weight of the list. All of them aim at T2 with
  // different names.
  for (std::size_t i = 0; i < n; ++i) out.push_back(command::TrackRename{T2, "name " + std::to_string(i)});
  return out;
}

TEST(ApplyFrame, WeightDecidesTheIndex) {
  // The limit lies between 8 and 9. A batch weighs as much as its members together, so one command
  // that wraps nine renames passes the limit just as a list of nine does.
  EXPECT_FALSE(apply::builds_index(renames(8)));
  EXPECT_TRUE(apply::builds_index(renames(9)));
  const Command batch9 = command::Batch{renames(9)};
  const Command batch8 = command::Batch{renames(8)};
  EXPECT_EQ(apply::weight(std::span(&batch9, 1)), 9u);
  EXPECT_TRUE(apply::builds_index(std::span(&batch9, 1)));
  EXPECT_FALSE(apply::builds_index(std::span(&batch8, 1)));
  // The strip command weighs by the number of slot ids it lists. The same id repeated nine times
  // still counts as 9, and dropping one entry brings it back to 8.
  std::vector<Uuid> slots(9, id(kSlot, 1));
  const Command strip9 = command::ProjectStripBuiltInFx{slots};
  EXPECT_TRUE(apply::builds_index(std::span(&strip9, 1)));
  slots.pop_back();
  const Command strip8 = command::ProjectStripBuiltInFx{slots};
  EXPECT_FALSE(apply::builds_index(std::span(&strip8, 1)));
  // The test switches force either path.
  EXPECT_TRUE(apply::builds_index(renames(1), {IndexMode::Always}));
  EXPECT_FALSE(apply::builds_index(renames(9), {IndexMode::Never}));
}

TEST(ApplyFrame, KindMasksFoldOverBatches) {
  const std::vector<Command> cs{command::ProjectSetTempo{100}, command::ClipEditNotes{id(kClip, 1), {}, {}},
                                command::Batch{{command::BusRemove{B1}}}};
  // The mask is the union over the commands, including those inside the batch. The tempo command
  // adds no bits, as the next check shows, so all of them come from the note edit and the nested
  // bus removal.
  EXPECT_EQ(apply::kinds_of(cs), 0x0D | 0x03);
  EXPECT_EQ(apply::kinds_of(std::vector<Command>{command::ProjectSetTempo{100}}), 0);
  // Both questions look inside batches: the track insert is found although the outer command is a
  // batch. Tempo, note edits and removals do not count as inserts.
  EXPECT_TRUE(apply::has_inserts(std::vector<Command>{command::Batch{{command::TrackInsert{S1, 0, track(9)}}}}));
  EXPECT_FALSE(apply::has_inserts(cs));
  EXPECT_TRUE(apply::grows_app_data(std::vector<Command>{command::Batch{{command::TrackInsert{S1, 0, track(9)}}}}));
  EXPECT_FALSE(apply::grows_app_data(std::vector<Command>{command::TrackRemove{T1}}));
}

TEST(ApplyFrame, AFailingMemberAppliesNothing) {
  const auto p = song();
  // This copy shares its deck records with `p`. Comparing the two notices a replaced deck or a
  // changed project field, and the later look at the first track's name checks the nested record
  // itself.
  const auto before = *p;
  // The third command fails, since scene 2 holds one track and 5 > 1. Two valid edits stand before
  // it, so a partly applied list would be visible, and a valid one follows it.
  const std::vector<Command> list{command::TrackRename{T1, "a"}, command::TrackRemove{T2},
                                  command::TrackInsert{S2, 5, track(9)}, command::TrackRename{T3, "c"}};
  for (const auto mode : {IndexMode::Never, IndexMode::Always}) {
    auto r = run_list(p, list, mode);
    ASSERT_FALSE(r);
    // A list reports member errors as they are.
    EXPECT_EQ(r.error().text(), ModelError::params("/index", "5 > 1 tracks").text());
    EXPECT_TRUE(*p == before);
    EXPECT_EQ(p->decks[0]->scenes[0]->tracks[0]->name, "track 1");
  }
}

TEST(ApplyFrame, BatchPrefixRewritesOnlyInvalidParams) {
  const auto p = song();
  // Calls `exec_list` on a Work directly, without `run`, to look at the prefix alone. The place of
  // the failing member goes between prefix and pointer: "/intents" with member 2 and "/index"
  // gives "/intents/2/params/index".
  apply::Work w(*p, all_blobs(), qor_model::arrangement::kNoHeld, qor_model::arrangement::kNoJournals, false);
  const std::vector<Command> members{command::TrackRename{T1, "a"}, command::TrackRename{T2, "b"},
                                     command::TrackInsert{S2, 5, track(9)}};
  auto r = w.exec_list(members, "/intents");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ModelError::params("/intents/2/params/index", "5 > 1 tracks").text());

  // A second Work starts from `p` again instead of from whatever state the failed list left in the
  // first.
  apply::Work w2(*p, all_blobs(), qor_model::arrangement::kNoHeld, qor_model::arrangement::kNoJournals, false);
  const std::vector<Command> lost{command::TrackRename{T1, "a"}, command::TrackRemove{id(9, 9)}};
  r = w2.exec_list(lost, "/intents");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), ModelError::not_found("track", id(9, 9)).text());
}

TEST(ApplyFrame, InverseRunsTheLastCommandFirst) {
  const auto p = song();
  // rename, remove of a scene-less position, level: inverses come back reversed,
  // and a list inverse keeps its own order.
  const std::vector<Command> list{command::TrackRename{T1, "a"}, command::TrackInsert{S2, 0, track(9)},
                                  command::TrackRemove{id(kTrack, 9)}, command::MixSetLevel{T3, -1}};
  auto r = run_list(p, list);
  ASSERT_TRUE(r) << r.error().text();
  // Each of the four commands gives one inverse. Read from the front they restore the level of T3
  // to 0, put track 9 back, remove it again and give T1 its old name. The expected track 9 is
  // built anew, so the comparison is by content and not by pointer.
  ASSERT_EQ(r->inverse.size(), 4u);
  EXPECT_EQ(r->inverse[0], Command(command::MixSetLevel{T3, 0}));
  EXPECT_EQ(r->inverse[1], Command(command::TrackInsert{S2, 0, track(9)}));  // undoes the removal first
  EXPECT_EQ(r->inverse[2], Command(command::TrackRemove{id(kTrack, 9)}));
  EXPECT_EQ(r->inverse[3], Command(command::TrackRename{T1, "track 1"}));
  // A track inserted and then removed counts as removed, as the frame records it.
  EXPECT_TRUE(r->effects.removed_tracks == std::vector<Uuid>{id(kTrack, 9)});
  auto back = run_list(r->project, r->inverse);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back->project == *p);
}

TEST(ApplyFrame, RemoveThenInsertOfOneTrackIsNoRemoval) {
  const auto p = song();
  // Holds on to the original record, with its clip, slot, audio clip and bus routing. Putting it
  // back at index 0, where it came from, must therefore give a document equal to the input.
  const auto t1 = p->decks[0]->scenes[0]->tracks[0];
  const std::vector<Command> list{command::TrackRemove{T1}, command::TrackInsert{S1, 0, t1}};
  for (const auto mode : {IndexMode::Never, IndexMode::Always}) {
    // The removal has to release the ids of the track and of everything in it, because the insert
    // claims the same ones again. At the end the track is present, so the effects do not list it
    // as removed.
    auto r = run_list(p, list, mode);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->effects.removed_tracks.empty());
    EXPECT_TRUE(*r->project == *p);
    // Without the removal the same insert collides with the track's own ids.
    EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S1, 0, t1}, mode)),
              ModelError(qor_model::error::IdInUse{T1}).text());
  }
}

TEST(ApplyFrame, ClaimsSeeEveryKindOfId) {
  const auto p = song();
  // Starts from a copy of track 90 and replaces its ids. No record of song() uses number 90, so a
  // case built on it collides through the one id it is about.
  auto with_id = [](Uuid tid, Uuid cid, std::vector<types::SlotPtr> chain = {}, std::vector<types::AudioClipPtr> ac = {}) {
    auto t = std::make_shared<types::Track>(*track(90));
    t->id = tid;
    t->clip = clip(cid);
    t->chain = std::move(chain);
    t->audio_clips = std::move(ac);
    return types::TrackPtr(t);
  };
  struct Case {
    const char* what;
    types::TrackPtr t;
    Uuid taken;
  };
  // Ids share one space across all kinds: a track may not take the id of a scene, bus, clip or
  // slot. The last case collides with nothing in the document; the new track and its own clip use
  // the same id.
  const std::vector<Case> cases{
      {"scene id", with_id(S3, id(kClip, 90)), S3},
      {"bus id", with_id(B1, id(kClip, 90)), B1},
      {"bus slot id", with_id(id(kTrack, 90), id(kClip, 90), {plugin_slot(id(kSlot, 10))}), id(kSlot, 10)},
      {"track id", with_id(T4, id(kClip, 90)), T4},
      {"clip id", with_id(id(kTrack, 90), id(kClip, 4)), id(kClip, 4)},
      {"track slot id", with_id(id(kTrack, 90), id(kClip, 90), {plugin_slot(id(kSlot, 4))}), id(kSlot, 4)},
      {"audio clip id", with_id(id(kTrack, 90), id(kClip, 90), {}, {audio_clip(id(kAudio, 1))}), id(kAudio, 1)},
      {"its own ids twice", with_id(id(kTrack, 90), id(kTrack, 90)), id(kTrack, 90)},
  };
  for (const auto mode : {IndexMode::Never, IndexMode::Always})
    for (const auto& c : cases)
      EXPECT_EQ(outcome(run_one(p, command::TrackInsert{S2, 0, c.t}, mode)),
                ModelError(qor_model::error::IdInUse{c.taken}).text())
          << c.what;
}

TEST(ApplyFrame, UntouchedRecordsStayShared) {
  const auto p = song();
  // The change copies the path down to T2, that is the project, the first deck, scene 1 and the
  // track, and shares everything beside it. The checks compare pointers, so a needless copy with
  // equal content would fail them. The track's clip is shared too, since the pan does not lie in
  // it.
  auto r = run_one(p, command::MixSetPan{T2, 0.5});
  ASSERT_TRUE(r);
  const auto& q = *r->project;
  EXPECT_NE(r->project, p);
  EXPECT_EQ(q.decks[1], p->decks[1]);                                // the other deck
  EXPECT_EQ(q.decks[0]->scenes[1], p->decks[0]->scenes[1]);          // the other scene
  EXPECT_EQ(q.decks[0]->scenes[0]->tracks[0], p->decks[0]->scenes[0]->tracks[0]);  // the sibling track
  EXPECT_EQ(q.decks[0]->scenes[0]->buses[0], p->decks[0]->scenes[0]->buses[0]);
  EXPECT_NE(q.decks[0]->scenes[0]->tracks[1], p->decks[0]->scenes[0]->tracks[1]);
  EXPECT_EQ(q.decks[0]->scenes[0]->tracks[1]->clip, p->decks[0]->scenes[0]->tracks[1]->clip);
  EXPECT_EQ(q.decks[0]->scenes[0]->tracks[1]->pan, 0.5);
  EXPECT_EQ(p->decks[0]->scenes[0]->tracks[1]->pan, 0);

  // Several edits of one track in one list copy it once and leave the input alone.
  const std::vector<Command> list{command::MixSetPan{T2, 0.25}, command::MixSetMute{T2, true},
                                  command::TrackRename{T2, "x"}};
  r = run_list(p, list);
  ASSERT_TRUE(r);
  const auto& t = *r->project->decks[0]->scenes[0]->tracks[1];
  EXPECT_EQ(t.pan, 0.25);
  EXPECT_TRUE(t.muted);
  EXPECT_EQ(t.name, "x");
  EXPECT_EQ(p->decks[0]->scenes[0]->tracks[1]->name, "track 2");
  EXPECT_EQ(r->project->decks[1], p->decks[1]);
}

// Command sequences whose results must not depend on the index.
std::vector<std::vector<Command>> sequences() {
  // Some sequences are meant to end in a refusal: they edit a track or clip after its removal, or
  // insert track 2 twice. Others move a track between decks and then reach for its clip, where a
  // stale index entry would lead to the old place.
  const auto p = song();
  const auto t1 = p->decks[0]->scenes[0]->tracks[0];
  return {
      {command::TrackInsert{S3, 0, track(9)}, command::TrackRename{id(kTrack, 9), "new"},
       command::MixSetLevel{id(kTrack, 9), -3}, command::ClipEditNotes{id(kClip, 9), {}, {{1, 1, 1, 1}}}},
      {command::TrackMove{T1, S3, 0, std::nullopt}, command::MixSetPan{T1, 0.5}, command::TrackMove{T1, S2, 1, std::nullopt},
       command::ClipEditNotes{id(kClip, 1), {{48, 12, 64, 90}}, {}}},
      {command::TrackRemove{T1}, command::MixSetMute{T1, true}},
      {command::TrackRemove{T1}, command::ClipEditNotes{id(kClip, 1), {}, {}}},
      {command::TrackRemove{T1}, command::TrackInsert{S3, 1, t1}, command::MixSetSolo{T1, true},
       command::TrackMove{T1, S1, 0, B1}},
      {command::TrackRemove{T2}, command::TrackInsert{S1, 0, track(2)}, command::TrackInsert{S1, 0, track(2)}},
      {command::MixSetLevel{S3, -1}, command::MixSetLevel{B1, -2}, command::MixSetMute{S1, true},
       command::MixSetSolo{S3, true}},
      {command::TrackMove{T4, S1, 2, B1}, command::MixSetVolumeAutomation{T4, {{0, 1}}}, command::TrackRemove{T4},
       command::MixSetLevel{T4, 1}},
  };
}

TEST(ApplyFrame, IndexOnAndOffAgree) {
  const auto p = song();
  for (const auto& seq : sequences()) {
    auto off = run_list(p, seq, IndexMode::Never);
    auto on = run_list(p, seq, IndexMode::Always);
    SCOPED_TRACE(qor_json::compact(seq.front().to_value()));
    // Outcomes are compared first, as text. When both runs were refused with the same error there
    // is no document, inverse or effect left to compare.
    ASSERT_EQ(outcome(off), outcome(on));
    if (!off) continue;
    EXPECT_TRUE(*off->project == *on->project);
    EXPECT_EQ(off->inverse, on->inverse);
    EXPECT_EQ(off->scope, on->scope);
    EXPECT_EQ(off->effects, on->effects);
    // Every prefix too, so each lookup's answer is compared after each change.
    for (std::size_t n = 1; n < seq.size(); ++n) {
      std::span<const Command> head(seq.data(), n);
      EXPECT_EQ(outcome(run_list(p, head, IndexMode::Never)), outcome(run_list(p, head, IndexMode::Always)));
    }
  }
}

TEST(ApplyFrame, LookupsAgreeWithAndWithoutTheIndex) {
  const auto p = song();
  // Two Works look at the same document. This one has no index and answers by scanning, the other
  // receives an index of every kind, and both must give the same location or the same absence.
  apply::Work plain(*p, all_blobs(), qor_model::arrangement::kNoHeld, qor_model::arrangement::kNoJournals, true);
  apply::Work fast(*p, all_blobs(), qor_model::arrangement::kNoHeld, qor_model::arrangement::kNoJournals, true);
  fast.index = apply::Index::build(*p->decks[0], *p->decks[1], apply::kAllKinds);
  // The list has ids of every kind and one, id(9, 9), that the document does not contain. Each id
  // goes through every lookup, so most calls ask for the wrong kind and must find nothing in both.
  std::vector<Uuid> ids{S1, S2, S3, B1, T1, T2, T3, T4, id(kClip, 1), id(kClip, 4), id(kSlot, 1), id(kSlot, 4),
                        id(kSlot, 10), id(kAudio, 1), id(9, 9)};
  for (const auto& u : ids) {
    SCOPED_TRACE(u.str());
    EXPECT_EQ(plain.find_scene(u), fast.find_scene(u));
    EXPECT_EQ(plain.find_track(u), fast.find_track(u));
    EXPECT_EQ(plain.find_bus(u), fast.find_bus(u));
    EXPECT_EQ(plain.find_owner(u), fast.find_owner(u));
    EXPECT_EQ(plain.find_strip(u), fast.find_strip(u));
    EXPECT_EQ(plain.find_slot(u), fast.find_slot(u));
    EXPECT_EQ(plain.find_clip(u), fast.find_clip(u));
    EXPECT_EQ(plain.find_audio_clip(u), fast.find_audio_clip(u));
  }
  // Agreement alone would not notice two equal mistakes, so a few locations are spelled out. Slot
  // 10 is slot 0 of bus 0 in scene 0 of deck 0, and S3 is scene 0 of deck 1.
  EXPECT_EQ(fast.find_slot(id(kSlot, 10)), (apply::SlotLoc{apply::BusLoc{0, 0, 0}, 0}));
  EXPECT_EQ(fast.find_audio_clip(id(kAudio, 1)), (apply::AudioClipLoc{apply::TrackLoc{0, 0, 0}, 0}));
  EXPECT_EQ(fast.find_owner(B1), (apply::OwnerLoc{apply::BusLoc{0, 0, 0}}));
  EXPECT_EQ(fast.find_strip(S3), (apply::StripLoc{apply::SceneLoc{1, 0}}));
  // A kind the lookup does not expect gives nothing.
  EXPECT_FALSE(fast.find_track(S1));
  EXPECT_FALSE(fast.find_scene(T1));
  // An index of some kinds only falls back to scans for the others.
  apply::Work partial(*p, all_blobs(), qor_model::arrangement::kNoHeld, qor_model::arrangement::kNoJournals, true);
  // This index holds just the three scenes. A slot missing from it must not be taken as absent
  // from the document, since slots were not indexed; the lookup has to scan instead.
  partial.index = apply::Index::build(*p->decks[0], *p->decks[1], apply::bit(apply::Kind::Scene));
  EXPECT_EQ(partial.index->size(), 3u);
  EXPECT_EQ(partial.find_slot(id(kSlot, 4)), plain.find_slot(id(kSlot, 4)));
}

TEST(ApplyFrame, InsertedEntitiesAreFoundByLaterMembers) {
  const auto p = song();
  // Track 9, its slot and its clip do not exist in `p`, so an index built from the input cannot
  // know them. The insert has to enter them, or the following pan and note edits would fail when
  // the index is in use.
  const std::vector<Command> list{command::TrackInsert{S3, 0, track(TrackSpec{9, {plugin_slot(id(kSlot, 9))}})},
                                  command::MixSetPan{id(kTrack, 9), 1},
                                  command::ClipEditNotes{id(kClip, 9), {}, {{3, 3, 3, 3}}}};
  for (const auto mode : {IndexMode::Never, IndexMode::Always}) {
    auto r = run_list(p, list, mode);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->project->decks[1]->scenes[0]->tracks[0]->pan, 1);
  }
}

// Tracks of ~4 KB of app-data each, enough to pass 1 MiB in total.
types::ProjectPtr heavy_meta(std::size_t tracks) {
  // The string makes up nearly all of a track's app-data. About 262 such tracks are needed to pass
  // 1048576 bytes, so the 263 used below are just over and 200, with some 800 KB, are well under.
  const std::string blob(4000, 'x');
  std::vector<types::TrackPtr> ts;
  for (std::size_t i = 0; i < tracks; ++i) {
    auto t = std::make_shared<types::Track>(*track(i + 1));
    t->meta = qor_model::app_data::Meta::from_map(qor_json::Object{{"app.fill", qor_json::Value(blob)}});
    ts.push_back(t);
  }
  std::vector<types::ScenePtr> scenes;
  // Spreads the tracks over scenes of up to 64. With 263 tracks this makes five scenes, four full
  // ones and a last one with 7; `min` stops that last range at the end of the vector.
  for (std::size_t s = 0; s * 64 < ts.size(); ++s)
    scenes.push_back(scene(s + 1, std::vector<types::TrackPtr>(ts.begin() + s * 64,
                                                               ts.begin() + std::min(ts.size(), (s + 1) * 64))));
  return project(scenes);
}

TEST(ApplyFrame, ProjectWideGrowthLimits) {
  const auto p = heavy_meta(263);  // 263 * 4013 bytes > 1048576
  // Number 9000 is far from the numbers the heavy document uses, so the insert cannot fail on an
  // id before it reaches the limit.
  auto with_meta = std::make_shared<types::Track>(*track(9000));
  with_meta->meta = qor_model::app_data::Meta::from_map(qor_json::Object{{"app.a", qor_json::Value(1)}});
  auto r = run_one(p, command::TrackInsert{id(kScene, 1), 0, with_meta});
  ASSERT_FALSE(r);
  const auto* lim = r.error().as<qor_model::error::LimitExceeded>();
  ASSERT_TRUE(lim);
  EXPECT_EQ(lim->kind, qor_model::error::LimitKind::Meta);
  EXPECT_EQ(lim->limit, 1048576u);
  EXPECT_GT(lim->count, 1048576u);
  // Even an empty map counts its two bytes "{}", so a bare track grows the total too.
  EXPECT_EQ(outcome(run_one(p, command::TrackInsert{id(kScene, 1), 0, track(9000)})).substr(0, 20),
            "MODEL_LIMIT_EXCEEDED");
  // A total that does not grow passes, even above its limit.
  const std::vector<Command> shrink{command::TrackRemove{id(kTrack, 1)}, command::TrackInsert{id(kScene, 1), 0, with_meta}};
  // Taking out one heavy track leaves 262, still above the limit, and the small one is added after
  // that. It passes because the total at the end is lower than at the start, so the list is
  // weighed as a whole and not after each command.
  EXPECT_EQ(outcome(run_list(p, shrink)), "ok");
  // Removing app data is never refused.
  EXPECT_EQ(outcome(run_one(p, command::TrackRemove{id(kTrack, 1)})), "ok");
  // Under the limit the same insert passes.
  EXPECT_EQ(outcome(run_one(heavy_meta(200), command::TrackInsert{id(kScene, 1), 0, with_meta})), "ok");

  // Entity-data entries: 65 tracks of 128 entries pass 8192.
  const std::string ref_text = "data/" + sha('d') + ".json";
  qor_model::entity_data::DataEntry entry{*qor_model::entity_data::parse_data_ref(ref_text),
                                          std::make_shared<const std::vector<types::BlobRef>>(),
                                          std::make_shared<const std::vector<Uuid>>(), true};
  qor_model::entity_data::EntityData::Map full;
  for (int k = 0; k < 128; ++k) full.emplace("p/k" + std::to_string(k), entry);
  std::vector<types::TrackPtr> ts;
  // 65 * 128 = 8320 entries are already above 8192. One more entry gives the reported 8321 and is
  // refused. A bare track adds no entries and passes, unlike the app-data total, where even an
  // empty map counts two bytes.
  for (std::uint64_t i = 0; i < 65; ++i) {
    auto t = std::make_shared<types::Track>(*track(i + 1));
    t->data = qor_model::entity_data::EntityData(full);
    ts.push_back(t);
  }
  const auto q = project({scene(1, ts)});
  auto one_entry = std::make_shared<types::Track>(*track(9000));
  one_entry->data = qor_model::entity_data::EntityData({{"p/x", entry}});
  // The default set of known blobs does not contain the entry's blob, so this set stands in for
  // it. The last check goes back to the default to get the missing blob error, on a small project
  // where no limit interferes.
  apply::BlobSet known{ref_text};
  EXPECT_EQ(outcome(run_one(q, command::TrackInsert{id(kScene, 1), 0, one_entry}, IndexMode::ByWeight, known)),
            R"(MODEL_LIMIT_EXCEEDED {"count":8321,"kind":"data","limit":8192})");
  EXPECT_EQ(outcome(run_one(q, command::TrackInsert{id(kScene, 1), 0, track(9000)}, IndexMode::ByWeight, known)), "ok");
  // The entry's blob must be known.
  EXPECT_EQ(outcome(run_one(project({scene(1, {})}), command::TrackInsert{id(kScene, 1), 0, one_entry})),
            ModelError(qor_model::error::BlobMissing{ref_text}).text());
}

TEST(ApplyFrame, MovedTracksCountOnlyANewScene) {
  const auto p = song();
  // Away and back again: not moved.
  std::vector<Command> list{command::TrackMove{T3, S3, 0, std::nullopt}, command::TrackMove{T3, S2, 0, std::nullopt}};
  auto r = run_list(p, list);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->effects.moved_tracks.empty());
  // Away twice: the first origin stays and the track is moved.
  list = {command::TrackMove{T3, S3, 0, std::nullopt}, command::TrackMove{T3, S1, 0, std::nullopt}};
  r = run_list(p, list);
  ASSERT_TRUE(r);
  // Two moves name the track once, because the scene it ends in is compared with the one it
  // started from.
  EXPECT_EQ(r->effects.moved_tracks, std::vector<Uuid>{T3});
  // Moved and then removed: a removal, not a move.
  list = {command::TrackMove{T3, S3, 0, std::nullopt}, command::TrackRemove{T3}};
  r = run_list(p, list);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->effects.moved_tracks.empty());
  EXPECT_EQ(r->effects.removed_tracks, std::vector<Uuid>{T3});
}

TEST(ApplyFrame, ScopeIsSortedAndUnique) {
  const auto p = song();
  // T2 is renamed twice and named before T1, yet each key appears once and in text order. The
  // default deck id stands for loop-a, as the first expected key shows.
  const std::vector<Command> list{command::TrackRename{T2, "b"}, command::TrackRename{T1, "a"},
                                  command::TrackRename{T2, "c"}, command::MixSetLevel{types::DeckId{}, 1}};
  auto r = run_list(p, list);
  ASSERT_TRUE(r);
  const std::vector<std::string> want{"deck:loop-a:vcaDb", "track:" + T1.str() + ":name", "track:" + T2.str() + ":name"};
  EXPECT_EQ(r->scope, want);
}

TEST(ApplyFrame, TwoThreadsApplyToOneInput) {
  const auto p = song();
  const auto before = *p;
  // Each thread writes to its own vector, so the input document is what the two share. The index
  // mode alternates from run to run, which puts both lookup paths side by side on the same
  // records.
  auto worker = [&](std::uint64_t salt, std::vector<types::ProjectPtr>& out) {
    for (std::uint64_t i = 0; i < 50; ++i) {
      const std::vector<Command> list{command::TrackRename{T1, "n" + std::to_string(salt * 100 + i)},
                                      command::MixSetPan{T2, 0.5}, command::TrackMove{T3, S3, 0, std::nullopt}};
      auto r = run_list(p, list, i % 2 ? IndexMode::Always : IndexMode::Never);
      // A refused run is not reported here; it leaves the vector short, and the size checks after
      // the join catch it.
      if (r) out.push_back(r->project);
    }
  };
  std::vector<types::ProjectPtr> a, b;
  std::thread ta(worker, 1, std::ref(a)), tb(worker, 2, std::ref(b));
  ta.join();
  tb.join();
  ASSERT_EQ(a.size(), 50u);
  ASSERT_EQ(b.size(), 50u);
  EXPECT_TRUE(*p == before);
  // The eighth result has i = 7, so the names are 1 * 100 + 7 = 107 and 2 * 100 + 7 = 207. Each
  // thread sees its own edits and none of the other's.
  EXPECT_EQ(a[7]->decks[0]->scenes[0]->tracks[0]->name, "n107");
  EXPECT_EQ(b[7]->decks[0]->scenes[0]->tracks[0]->name, "n207");
  EXPECT_EQ(a[7]->decks[1]->scenes[0]->tracks[0]->id, T3);
}

// These live outside the test because the hook stays set once it has been set. What it writes to
// must still exist when a later test makes it fire.
std::atomic<int> g_told{0};
std::string g_last;

TEST(ApplyFrame, FaultsBecomeInternalAndTellTheHook) {
  // The second hook would add 100 instead of 1, so the count checked below also tells which of the
  // two was called.
  apply::set_caught_hook([](std::string_view what) {
    g_last = std::string(what);
    g_told.fetch_add(1);
  });
  apply::set_caught_hook([](std::string_view) { g_told.fetch_add(100); });  // ignored: set once

  // A document without its second deck breaks an invariant application relies on.
  auto broken = std::make_shared<types::Project>(*song());
  broken->decks[1] = nullptr;
  // Counting from here keeps the check independent of faults that earlier tests may have reported.
  const int before = g_told.load();
  // The level is set on the very deck that is null, so the run meets the missing record. The
  // caller gets an ordinary INTERNAL error with the reason, while the hook is told just the place,
  // "model.apply".
  auto r = run_one(broken, command::MixSetLevel{types::DeckId{types::DeckId::LoopB}, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code_word(), "INTERNAL");
  EXPECT_EQ(r.error().text(), "Internal error (a record is missing)");
  EXPECT_EQ(g_told.load(), before + 1);
  EXPECT_EQ(g_last, "model.apply");
  // Ordinary refusals do not tell the hook.
  EXPECT_FALSE(run_one(song(), command::TrackRemove{id(9, 9)}));
  EXPECT_EQ(g_told.load(), before + 1);
}

TEST(ApplyFrame, RulesOfTheWork) {
  const auto p = song();
  apply::Work w(*p, all_blobs(), qor_model::arrangement::kNoHeld, qor_model::arrangement::kNoJournals, false);
  // A bus chain takes no sampler; a track chain takes one at 0 only.
  const types::Chain at0{sampler_slot(id(kSlot, 90)), plugin_slot(id(kSlot, 91))};
  EXPECT_TRUE(w.check_chain(at0, true));
  EXPECT_EQ(w.check_chain(at0, false).error().text(),
            ModelError::params("/chain/0", "a sampler is an instrument: only chain[0] of a track").text());
  // One flag per slot, true for a sampler. The first row has its sampler at position 0, which a
  // track allows and a bus does not. The second has it at position 1, which is refused even for a
  // track.
  const bool flags_ok[] = {true, false, false};
  const bool flags_bad[] = {false, true};
  EXPECT_TRUE(apply::sampler_rule(flags_ok, true));
  EXPECT_FALSE(apply::sampler_rule(flags_ok, false));
  EXPECT_FALSE(apply::sampler_rule(flags_bad, true));

  // Notes are ordered by their first field, then the second, third and fourth. Equal neighbours
  // are in order, and a later field may fall once an earlier one has risen: the third note's last
  // value drops to 0, but its third field went from 1 to 2.
  const std::vector<types::Note> sorted{{0, 1, 1, 1}, {0, 1, 1, 1}, {0, 1, 2, 0}, {1, 0, 0, 0}};
  EXPECT_TRUE(apply::is_sorted(sorted));
  const std::vector<types::Note> unsorted{{0, 2, 1, 1}, {0, 1, 1, 1}};
  EXPECT_FALSE(apply::is_sorted(unsorted));

  EXPECT_EQ(apply::quoted("a\"b\\c\n"), R"("a\"b\\c\n")");
  // The Work remembers each arrangement id it has seen, so the second call with the same id is
  // refused. This is how a batch that inserts and removes one arrangement fails. Touching an id
  // does not make it held, hence the null holder afterwards.
  EXPECT_TRUE(w.touch_arrangement("arr"));
  EXPECT_EQ(w.touch_arrangement("arr").error().text(),
            ModelError::params("/arrangementId", R"(one intent adds or removes the arrangement "arr" at most once)").text());
  EXPECT_EQ(w.arrangement_holder("arr"), nullptr);

  // The field is optional: with it the key has three parts, without it the key names the whole
  // entity by kind and id.
  w.key("deck", types::DeckId{types::DeckId::LoopB}, "vcaDb");
  w.key("scene", S1);
  EXPECT_EQ(w.scope, (std::vector<std::string>{"deck:loop-b:vcaDb", "scene:" + S1.str()}));
}

TEST(ApplyFrame, CloneFrontChordsAndTransitions) {
  // Makes an empty scene that carries the clone mark in its app-data. The scene is copied first
  // because the mark is set on a mutable record.
  auto clone = [](std::uint64_t n) {
    auto s = std::make_shared<types::Scene>(*scene(n, {}));
    s->meta = qor_model::app_data::Meta::from_map(qor_json::Object{{"app.qorDeckClone", qor_json::Value(true)}});
    return types::ScenePtr(s);
  };
  auto transition = std::make_shared<types::Scene>(*scene(5, {}));
  transition->kind = qor_model::app_data::SceneKind{true, S1, S1};
  auto chords = std::make_shared<types::Scene>(*scene(6, {}));
  chords->chords.locked = true;
  const auto p = project({clone(1), clone(2), scene(3, {}), clone(4)}, {transition, chords});
  apply::Work w(*p, all_blobs(), qor_model::arrangement::kNoHeld, qor_model::arrangement::kNoJournals, false);
  // Clones 1 and 2 are counted, then plain scene 3 ends the run, so clone 4 behind it does not
  // count. The second deck begins with an unmarked scene and gives 0.
  EXPECT_EQ(w.clone_front(0), 2u);  // stops at the first plain scene
  EXPECT_EQ(w.clone_front(1), 0u);

  const Command length = command::SceneSetLength{id(kScene, 6), 1};
  // The command passed in last is the inverse the caller already has. With the flag false the list
  // keeps that one entry; with true the chords are emptied and a second entry restores the old
  // ones. The `locked` flag alone is enough to make the chords count as not empty.
  auto inv = w.clear_chords(1, 1, id(kScene, 6), false, length);
  EXPECT_EQ(inv.size(), 1u);
  inv = w.clear_chords(1, 1, id(kScene, 6), true, length);
  ASSERT_EQ(inv.size(), 2u);
  EXPECT_EQ(inv[1], Command(command::SceneSetChords{id(kScene, 6), chords->chords}));
  EXPECT_TRUE(w.scene(1, 1).chords.is_empty_value());
  // The Work changed its own copy of the scene; the input still has its chords.
  EXPECT_FALSE(p->decks[1]->scenes[1]->chords.is_empty_value());

  // Scene 5 refers to S1 on both sides. Both references are cleared in one step and the scene
  // stays a transition, so a single inverse with the old kind restores them.
  inv = w.null_kind_refs(S1);
  ASSERT_EQ(inv.size(), 1u);
  EXPECT_EQ(inv[0], Command(command::SceneSetKind{id(kScene, 5), transition->kind}));
  EXPECT_EQ(w.scene(1, 0).kind, (qor_model::app_data::SceneKind{true, std::nullopt, std::nullopt}));
  // The keys stand in the order of the calls, scene 6 before scene 5. Sorting and removing repeats
  // show in the result of `run`, not in the Work's own list.
  EXPECT_EQ(w.scope, (std::vector<std::string>{"scene:" + id(kScene, 6).str() + ":chords",
                                               "scene:" + id(kScene, 5).str() + ":kind"}));
}

}  // namespace

namespace {

// Whole-family paths through `run`: batches, scene moves and the growth
// limits of commands other than inserts.

TEST(ApplyFrameBatch, ABatchAppliesWhollyOrNotAtAll) {
  const auto p = song();
  const Command batch = command::Batch{{command::TrackRename{T1, "a"}, command::TrackRemove{T2},
                                        command::TrackInsert{S2, 5, track(9)}}};
  for (const auto mode : {IndexMode::Never, IndexMode::Always}) {
    auto r = run_one(p, batch, mode);
    ASSERT_FALSE(r);
    // As a plain list the same three commands report "/index". Inside a batch the pointer leads
    // through the member's place, because the caller sent one command and has to learn which part
    // of it failed.
    EXPECT_EQ(r.error().text(), ModelError::params("/intents/2/params/index", "5 > 1 tracks").text());
  }
  // Other errors keep their form.
  const Command lost = command::Batch{{command::TrackRename{T1, "a"}, command::TrackRemove{id(9, 9)}}};
  EXPECT_EQ(outcome(run_one(p, lost)), ModelError::not_found("track", id(9, 9)).text());

  // A good batch: its inverse is the plain list of its members' inverses, last first.
  const Command good = command::Batch{{command::TrackInsert{S2, 0, track(9)}, command::TrackRename{id(kTrack, 9), "x"}}};
  auto r = run_one(p, good);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->inverse.size(), 2u);
  // The rename has to be undone while track 9 still exists, so it comes before the removal.
  EXPECT_EQ(r->inverse[0], Command(command::TrackRename{id(kTrack, 9), "track 9"}));
  EXPECT_EQ(r->inverse[1], Command(command::TrackRemove{id(kTrack, 9)}));
  expect_round_trip(p, good, IndexMode::ByWeight);
}

TEST(ApplyFrameBatch, HeavyBatchesGiveTheSameResultAsLightOnes) {
  const auto p = song();
  // Nine members build the index; the same edits as one list of nine without it.
  std::vector<Command> members{command::TrackInsert{S3, 0, track(9)}, command::TrackRemove{T1},
                               command::TrackInsert{S1, 1, p->decks[0]->scenes[0]->tracks[0]},
                               command::MixSetLevel{T1, -2}, command::TrackMove{T4, S2, 0, std::nullopt},
                               command::ClipEditNotes{id(kClip, 9), {}, {{2, 2, 2, 2}}},
                               command::MixSetPan{id(kTrack, 9), -0.5}, command::TrackRename{T4, "moved"},
                               command::MixSetSolo{B1, true}};
  const Command batch = command::Batch{members};
  // Makes sure that the run by weight really builds the index. If the nine members stopped
  // reaching the limit, the comparison below would set two scanning runs against each other and
  // prove nothing.
  ASSERT_TRUE(apply::builds_index(std::span(&batch, 1)));
  auto heavy = run_one(p, batch);
  auto light = run_one(p, batch, IndexMode::Never);
  ASSERT_TRUE(heavy) << heavy.error().text();
  ASSERT_TRUE(light) << light.error().text();
  EXPECT_TRUE(*heavy->project == *light->project);
  EXPECT_EQ(heavy->inverse, light->inverse);
  EXPECT_EQ(heavy->scope, light->scope);
  EXPECT_EQ(heavy->effects, light->effects);
  // T1 left and came back by removal and insert, which is no move.
  EXPECT_EQ(heavy->effects.moved_tracks, std::vector<Uuid>{T4});
  // The inverse is applied as a list, as an undo does, and must also bring T1 back to index 0,
  // although the batch had put it back at index 1, behind T2.
  auto back = run_list(heavy->project, heavy->inverse);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back->project == *p);
}

TEST(ApplyFrameBatch, ASceneMovedAwayAndBackIsNotMoved) {
  const auto p = song();
  std::vector<Command> list{command::SceneMove{S2, types::DeckId{types::DeckId::LoopB}, 0},
                            command::SceneMove{S2, types::DeckId{types::DeckId::LoopA}, 1}};
  auto r = run_list(p, list);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->effects.moved_scenes.empty());
  // Moving the scene back cancels the entry in `moved_scenes` but not this flag, which stays true
  // although the scene ends where it began.
  EXPECT_TRUE(r->effects.reshaped);
  // Leaves just the first move, from loop-a to loop-b. The effect pairs the scene with the deck it
  // ends on.
  list.pop_back();
  r = run_list(p, list);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->effects.moved_scenes.size(), 1u);
  EXPECT_EQ(r->effects.moved_scenes[0].first, S2);
  EXPECT_EQ(r->effects.moved_scenes[0].second, types::DeckId{types::DeckId::LoopB});
  // A removed scene is a removal, not a move.
  list.push_back(command::SceneRemove{S2});
  r = run_list(p, list);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->effects.moved_scenes.empty());
  EXPECT_EQ(r->effects.removed_scenes, std::vector<Uuid>{S2});
  // Removing a scene removes its tracks as well, and these are listed on their own: T3 was the one
  // track of scene 2.
  EXPECT_EQ(r->effects.removed_tracks, std::vector<Uuid>{T3});
}

TEST(ApplyFrameBatch, MetaPatchGrowthAboveTheProjectLimit) {
  const auto p = heavy_meta(263);
  // Builds a patch of one track's app-data: the keys to set come first, then the names of the keys
  // to remove.
  auto patch = [](std::uint64_t track_n, qor_json::Object set, std::vector<std::string> remove) {
    return Command(command::MetaPatch{command::MetaTarget{command::MetaTarget::Kind::Track, id(kTrack, track_n)},
                                      std::move(set), std::move(remove)});
  };
  // The total is over the limit before the patch, so even one tiny key is refused. Removing a key
  // from the same document passes, since the total falls.
  const auto grow = run_one(p, patch(1, qor_json::Object{{"app.more", qor_json::Value(1)}}, {}));
  ASSERT_FALSE(grow);
  const auto* lim = grow.error().as<qor_model::error::LimitExceeded>();
  ASSERT_TRUE(lim);
  EXPECT_EQ(lim->kind, qor_model::error::LimitKind::Meta);
  EXPECT_EQ(outcome(run_one(p, patch(1, {}, {"app.fill"}))), "ok");
  // Shrinking one entity while growing another by less passes.
  const Command both = command::Batch{{patch(1, {}, {"app.fill"}), patch(2, qor_json::Object{{"app.b", qor_json::Value(2)}}, {})}};
  // After the first member the total is still above the limit, and the second member adds to it.
  // The batch passes because the growth is judged over the whole command: over 4000 bytes go and a
  // few come in.
  EXPECT_EQ(outcome(run_one(p, both)), "ok");
}

}  // namespace

}  // namespace apply_frame_test
