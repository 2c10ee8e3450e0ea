#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_model/journal/replay.hpp"

namespace log_replay_test {

using namespace apply_fixture;
using qor_model::arrangement::ArrangementRefs;
using qor_model::journal::Document;
using qor_model::journal::EntryPtr;
using qor_model::journal::Line;
using qor_model::journal::Logged;
using qor_model::journal::ReplayOutcome;
using qor_model::journal::ReplayStop;

namespace {

const ArrangementRefs kNoRefs{};

// A journal written by a document: each committed entry kept as its line.
struct Journal {
  Document doc{{}, song(), 0};
  std::vector<EntryPtr> entries;
  std::vector<types::ProjectPtr> states{doc.project};  // states[n]: the project after n lines
  std::uint64_t clock = 5000;
  qor_model::apply::BlobSet known = all_blobs();

  EntryPtr edit(const Logged& op, std::string_view actor = "ui", std::optional<std::string_view> group = std::nullopt) {
    auto p = doc.prepare_grouped(op, actor, clock += 100, group, qor_model::journal::ApplyArgs{known, kNoRefs});
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    auto e = doc.commit(*std::move(p));
    EXPECT_TRUE(e);
    entries.push_back(*e);
    states.push_back(doc.project);
    return *e;
  }
  std::vector<Line> lines(std::uint64_t from = 1) const {
    std::vector<Line> out;
    for (const auto& e : entries)
      if (e->seq >= from) out.push_back(Line{Line::Entry{*e, false}});
    return out;
  }
};

Command tempo(double bpm) { return command::ProjectSetTempo{bpm}; }
Command level(std::uint64_t track, double db) { return command::MixSetLevel{id(kTrack, track), db}; }
Command pan(std::uint64_t track, double p) { return command::MixSetPan{id(kTrack, track), p}; }
// An audio clip on track `t` whose source blob is audio/<c * 64>.wav.
Command audio(std::uint64_t t, std::uint64_t n, char c) {
  return command::AudioClipInsert{id(kTrack, t), 0, audio_clip(id(kAudio, n), c)};
}

const Logged kUndo{Logged::Undo{0}};
const Logged kRedo{Logged::Redo{0}};

ReplayOutcome replay(types::ProjectPtr doc, std::uint64_t checkpoint, std::vector<Line> lines,
                     const qor_model::apply::KnownBlobs& known, bool lenient = true) {
  qor_model::arrangement::HeldMap held;
  return qor_model::journal::replay_lines(std::move(doc), checkpoint, std::move(lines), known, held, nullptr, lenient);
}

std::string stop_text(const ReplayOutcome& o) { return o.stop ? o.stop->message() : "none"; }

}  // namespace

TEST(Replay, EmptyJournalKeepsTheCheckpoint) {
  const auto doc = song();
  auto out = replay(doc, 7, {}, all_blobs());
  EXPECT_FALSE(out.stop);
  EXPECT_EQ(out.document.get(), doc.get());
  EXPECT_EQ(out.last_seq, 7u);
  EXPECT_TRUE(out.history.entries().empty());
  EXPECT_FALSE(out.diverged);
}

TEST(Replay, WholeJournalRebuildsDocumentAndHistory) {
  Journal j;
  j.edit(tempo(100));
  j.edit(level(1, -2), "ui", "g");
  j.edit(level(1, -4), "ui", "g");
  j.edit(kUndo);
  j.edit(pan(2, 0.5));
  j.edit(kUndo);
  j.edit(kRedo);
  auto out = replay(song(), 0, j.lines(), j.known);
  ASSERT_FALSE(out.stop) << stop_text(out);
  EXPECT_TRUE(*out.document == *j.doc.project);
  EXPECT_EQ(out.last_seq, 7u);
  EXPECT_EQ(out.history.undo(), j.doc.history.undo());
  EXPECT_EQ(out.history.redo(), j.doc.history.redo());
  EXPECT_EQ(out.history.entries().size(), 7u);

  // From every checkpoint: lines up to it rebuild only the history, the
  // rest apply onto the checkpoint's document; the result is the same.
  for (std::uint64_t cp = 1; cp <= 7; ++cp) {
    auto from = replay(j.states[cp], cp, j.lines(), j.known);
    ASSERT_FALSE(from.stop) << cp << ": " << stop_text(from);
    EXPECT_TRUE(*from.document == *j.doc.project) << cp;
    EXPECT_EQ(from.history.undo(), j.doc.history.undo()) << cp;
    EXPECT_EQ(from.history.redo(), j.doc.history.redo()) << cp;
    EXPECT_EQ(from.last_seq, 7u);
  }
}

TEST(Replay, LinesAtOrBelowTheCheckpointNeverApply) {
  Journal j;
  j.edit(tempo(100));
  j.edit(level(1, -2));
  // Known blobs that would refuse nothing; a checkpoint document that the lines would not even fit.
  const auto checkpoint = project({});
  auto out = replay(checkpoint, 2, j.lines(), qor_model::apply::BlobSet{});
  EXPECT_FALSE(out.stop) << stop_text(out);
  EXPECT_EQ(out.document.get(), checkpoint.get());
  EXPECT_EQ(out.last_seq, 2u);
  EXPECT_EQ(out.history.entries().size(), 2u);
  EXPECT_EQ(out.history.undo().size(), 2u);
}

TEST(Replay, SeqGapStops) {
  Journal j;
  j.edit(tempo(100));
  j.edit(tempo(110));
  j.edit(tempo(120));
  auto lines = j.lines();
  lines.erase(lines.begin() + 1);  // seq 2 lost
  auto out = replay(song(), 0, std::move(lines), j.known);
  ASSERT_TRUE(out.stop);
  EXPECT_EQ(stop_text(out), "seq 3 where 2 was due");
  EXPECT_EQ(out.last_seq, 1u);
  EXPECT_EQ(out.document->tempo, 100);
  // The first line above the checkpoint must be the checkpoint plus one.
  auto skipped = replay(song(), 0, j.lines(2), j.known);
  EXPECT_EQ(stop_text(skipped), "seq 2 where 1 was due");
}

TEST(Replay, MismatchedUndoBeforeTheCheckpointDiverges) {
  Journal j;
  j.edit(tempo(100));
  j.edit(tempo(110));
  j.edit(tempo(115));
  auto lines = j.lines();
  // Two undo lines that name entry 1 while 3 is on top.
  auto undo_of = [](std::uint64_t target, std::uint64_t seq) {
    qor_model::journal::Entry e{Logged{Logged::Undo{target}}};
    e.seq = seq;
    e.actor = "ui";
    return Line{Line::Entry{std::move(e), false}};
  };
  lines.push_back(undo_of(1, 4));
  lines.push_back(undo_of(2, 5));
  auto out = replay(song(), 5, std::move(lines), j.known);
  EXPECT_FALSE(out.stop) << stop_text(out);
  EXPECT_TRUE(out.diverged);
  EXPECT_EQ(out.diverged_seq, 4u);
  EXPECT_TRUE(out.history.undo().empty());
  EXPECT_EQ(out.history.entries().size(), 5u);

  // The same line after the checkpoint stops the replay.
  auto after = j.lines();
  after.push_back(undo_of(1, 4));
  auto stopped = replay(song(), 0, std::move(after), j.known);
  EXPECT_EQ(stop_text(stopped), "the recomputed step differs from the logged one");
  EXPECT_EQ(stopped.last_seq, 3u);
}

TEST(Replay, MissingBlobsSetLinesAsideOrStop) {
  Journal j;
  j.known.insert("audio/" + sha('e') + ".wav");
  j.edit(audio(2, 7, 'e'));  // 1: its audio will be missing
  j.edit(tempo(100));        // 2: independent
  j.edit(pan(3, 0.25));      // 3: another track, independent
  const auto known = all_blobs();  // without audio/eee...

  // Not lenient: the first line stops with the missing blob.
  auto strict = replay(song(), 0, j.lines(), known, false);
  ASSERT_TRUE(strict.stop);
  const auto* refused = std::get_if<ReplayStop::Refused>(&strict.stop->v);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->error.code_word(), "BLOB_MISSING");

  // Lenient: line 1 is set aside as a placeholder, the others apply.
  auto out = replay(song(), 0, j.lines(), known);
  ASSERT_FALSE(out.stop) << stop_text(out);
  EXPECT_EQ(out.last_seq, 3u);
  ASSERT_EQ(out.skips.records.size(), 1u);
  EXPECT_EQ(out.skips.records[0].seq, 1u);
  EXPECT_EQ(out.history.placeholders().count(1), 1u);
  EXPECT_EQ(out.document->tempo, 100);
  EXPECT_TRUE(out.document->track(id(kTrack, 2))->audio_clips.empty());

  // After the set-aside, a structural edit cannot be judged, and a line held by reference is never judged.
  Journal k;
  k.known = j.known;
  k.edit(audio(2, 7, 'e'));
  k.edit(tempo(100));
  k.edit(Command(command::TrackRemove{id(kTrack, 3)}));
  auto structural = replay(song(), 0, k.lines(), known);
  EXPECT_EQ(stop_text(structural),
            "after seq 1 was set aside (a missing file), this line cannot be proven independent of it (an undo or redo "
            "of a line from before the set-aside, or a line the skip cannot judge)");
  EXPECT_EQ(structural.last_seq, 2u);
  auto lines = j.lines();
  std::get<Line::Entry>(lines[1].v).by_reference = true;
  auto by_ref = replay(song(), 0, std::move(lines), known);
  ASSERT_TRUE(by_ref.stop);
  EXPECT_TRUE(std::holds_alternative<ReplayStop::SetAside>(by_ref.stop->v));
  EXPECT_EQ(by_ref.stop->seq(), 2u);
}

TEST(Replay, PlaceholderLinesAdvanceWithoutDependents) {
  Journal j;
  j.edit(tempo(100));
  j.edit(level(1, -2));
  auto lines = j.lines();
  qor_model::skip::Placeholder p;
  p.seq = 2;
  p.why = "names the missing file";
  p.orphan_ids = {id(kTrack, 1).str()};
  // Line 2 became a placeholder; the level edit follows as line 3.
  auto moved = std::get<Line::Entry>(lines[1].v);
  moved.entry.seq = 3;
  lines[1] = Line{Line::Placeholder{p}};
  lines.push_back(Line{moved});
  auto out = replay(song(), 0, std::move(lines), j.known);
  ASSERT_FALSE(out.stop) << stop_text(out);
  EXPECT_EQ(out.last_seq, 3u);
  ASSERT_EQ(out.placeholders.size(), 1u);
  EXPECT_EQ(out.placeholders[0].seq, 2u);
  EXPECT_EQ(out.history.placeholders().count(2), 1u);
  EXPECT_EQ(out.document->track(id(kTrack, 1))->level_db, -2);
}

TEST(Replay, MissingLineOfAnUnreadableBlob) {
  Journal j;
  j.edit(tempo(100));
  j.edit(level(1, -2));
  j.edit(tempo(110));
  auto lines = j.lines();
  // Line 2's params blob is gone: the writer hands it over as missing.
  lines[1] = Line{Line::Missing{{"track:" + id(kTrack, 1).str() + ":levelDb", "track:" + id(kTrack, 1).str()},
                                "intent-data/" + sha('9') + ".json", 2, 7}};
  auto out = replay(song(), 0, std::move(lines), j.known);
  ASSERT_FALSE(out.stop) << stop_text(out);
  ASSERT_EQ(out.skips.records.size(), 1u);
  EXPECT_EQ(out.skips.records[0].ref, std::optional<std::string>("intent-data/" + sha('9') + ".json"));
  EXPECT_EQ(out.skips.records[0].at, 7u);
  EXPECT_EQ(out.last_seq, 3u);
  EXPECT_EQ(out.document->tempo, 110);
  EXPECT_EQ(out.document->track(id(kTrack, 1))->level_db, 0);

  // A missing line whose scope names nothing cannot be set aside.
  std::vector<Line> bare;
  bare.push_back(Line{Line::Missing{{}, "intent-data/" + sha('9') + ".json", 1, 0}});
  auto refused = replay(song(), 0, std::move(bare), j.known);
  EXPECT_EQ(stop_text(refused),
            "the replay refused it: BLOB_MISSING {\"ref\":\"intent-data/" + sha('9') + ".json\"}");
}

// A history whose redo gap is pending (an undo of a pruned entry) is handed
// over with an empty redo stack, whether or not lines follow the checkpoint.
TEST(Replay, PendingRedoGapEmptiesTheRedoStack) {
  auto entry = [](Logged op, std::uint64_t seq) {
    qor_model::journal::Entry e{std::move(op)};
    e.seq = seq;
    e.actor = "ui";
    if (e.logged.is_command()) e.inverse = {tempo(120)};
    return Line{Line::Entry{std::move(e), false}};
  };
  auto lines = [&](bool gap) {
    std::vector<Line> out;
    out.push_back(entry(tempo(100), 8));
    out.push_back(entry(Logged{Logged::Undo{8}}, 9));  // entry 8 goes to the redo stack
    if (gap) out.push_back(entry(Logged{Logged::Undo{5}}, 10));  // 5 is older than the journal holds
    return out;
  };
  auto kept = replay(song(), 10, lines(false), all_blobs());
  EXPECT_EQ(kept.history.redo().size(), 1u);
  auto settled = replay(song(), 10, lines(true), all_blobs());
  EXPECT_FALSE(settled.stop);
  EXPECT_TRUE(settled.history.redo().empty());
  EXPECT_EQ(settled.history.redo_gap(), 0u);
  // The same when a line after the checkpoint stops the replay at once.
  auto more = lines(true);
  more.push_back(entry(tempo(90), 12));
  auto stopped = replay(song(), 10, std::move(more), all_blobs());
  EXPECT_EQ(stop_text(stopped), "seq 12 where 11 was due");
  EXPECT_TRUE(stopped.history.redo().empty());
  EXPECT_EQ(stopped.history.redo_gap(), 0u);
}

// An automatic capture whose state file is gone is set aside without making
// later lines dependent; a later line whose inverse differs from the logged
// one only in that slot's state is accepted, its inverse and scope re-derived.
TEST(Replay, LostCaptureIsReDerivedAround) {
  Journal j;
  const auto state = ref("plugin-state", 'f', "vststate");
  j.known.insert(state.str());
  j.edit(tempo(100));
  ASSERT_TRUE(j.edit(Command(command::PluginSetStateRef{id(kSlot, 1), state}), "core:autosave"));
  ASSERT_TRUE(j.edit(Command(command::SlotRemove{id(kSlot, 1)})));
  j.edit(pan(1, 0.5));
  auto out = replay(song(), 0, j.lines(), all_blobs());
  ASSERT_FALSE(out.stop) << stop_text(out);
  EXPECT_EQ(out.last_seq, 4u);
  ASSERT_EQ(out.skips.records.size(), 1u);
  EXPECT_EQ(out.skips.records[0].why, "an automatic plugin-state capture whose state file was lost");
  EXPECT_EQ(out.skips.count, 0u);
  EXPECT_EQ(out.skips.rederived, (std::vector<std::uint64_t>{3}));
  // The re-derived inverse re-inserts the slot with the state it really had.
  const auto e3 = out.history.entry(3);
  ASSERT_TRUE(e3);
  const auto* back = e3->inverse.at(0).as<command::SlotInsert>();
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(std::get<types::External>(back->slot->kind).state_ref);
  EXPECT_TRUE(out.document->slot(id(kSlot, 1)) == nullptr);
  EXPECT_EQ(out.document->track(id(kTrack, 1))->pan, 0.5);
}

// A user's line whose blob is gone and whose scope names only a part of an
// entity (a slot's state, a sampler's zones, a track's data) is set aside by
// that part: a later line that reads what it set is set aside with it, and
// every other line still applies.
TEST(Replay, AMissingPartSetsAsideOnlyWhatReadsIt) {
  const auto lost_state = ref("plugin-state", 'f', "vststate");
  const auto lost_audio = ref("audio", 'e', "wav");
  const auto lost_data = ref("data", 'd', "json");
  const Uuid sampler_id = id(kSlot, 20);
  command::EntitySetData data;
  data.target = qor_model::entity_data::DataTarget{qor_model::entity_data::DataTarget::Kind::Track, id(kTrack, 1)};
  data.key = "com.example/k";
  data.set = qor_model::entity_data::SetRequest{
      qor_model::entity_data::DataEntry{lost_data, std::make_shared<const std::vector<types::BlobRef>>(),
                                        std::make_shared<const std::vector<Uuid>>(), true},
      true};
  struct Case {
    std::string name;
    std::vector<Command> before;          // applied first, their blobs kept
    Command root;                         // its blob goes missing
    std::vector<Command> reads_it;        // later lines that read what the root set
    std::vector<Command> independent;     // later lines that touch the same entities otherwise
    std::string key;                      // the root's part, as its scope names it
    types::BlobRef lost;                  // the root's missing blob
  };
  const Case cases[] = {
      {"plugin state",
       {},
       command::PluginSetStateRef{id(kSlot, 1), lost_state},
       {command::PluginSetStateRef{id(kSlot, 1), std::nullopt}},
       {command::SlotSetEnabled{id(kSlot, 1), false}, command::PluginSetStateRef{id(kSlot, 4), ref("plugin-state", 'c', "vststate")}},
       "slot:" + id(kSlot, 1).str() + ":stateRef", lost_state},
      {"sampler zones",
       {command::SlotInsert{id(kTrack, 2), 0, std::make_shared<const types::Slot>(types::Slot{sampler_id, true, types::Sampler{}})}},
       command::SamplerSetZones{sampler_id, {types::Zone{lost_audio, 60, 0, 127, false}}},
       {},
       {command::SlotSetEnabled{sampler_id, false}},
       "slot:" + sampler_id.str() + ":zones", lost_audio},
      {"entity data", {}, data, {}, {command::TrackRename{id(kTrack, 1), "renamed"}},
       "track:" + id(kTrack, 1).str() + ":data", lost_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    for (const auto& b : {lost_state, lost_audio, lost_data}) j.known.insert(b.str());
    for (const auto& b : c.before) ASSERT_TRUE(j.edit(b));
    ASSERT_TRUE(j.edit(c.root));
    const std::uint64_t root = j.entries.size();
    EXPECT_EQ(j.entries.back()->scope, std::vector<std::string>{c.key});
    j.edit(tempo(100));
    std::vector<std::uint64_t> dependents;
    for (const auto& d : c.reads_it) {
      ASSERT_TRUE(j.edit(d));
      dependents.push_back(j.entries.size());
    }
    for (const auto& i : c.independent) ASSERT_TRUE(j.edit(i));
    j.edit(pan(3, 0.5));

    auto out = replay(song(), 0, j.lines(), all_blobs());
    ASSERT_FALSE(out.stop) << stop_text(out);
    EXPECT_EQ(out.last_seq, j.entries.size());
    ASSERT_EQ(out.skips.records.size(), 1 + dependents.size());
    const auto& r = out.skips.records[0];
    EXPECT_EQ(r.seq, root);
    EXPECT_EQ(r.why, "names the missing file");
    EXPECT_TRUE(r.orphan_ids.empty());
    EXPECT_EQ(r.ref, std::optional<std::string>(c.lost.str()));
    for (std::size_t k = 0; k < dependents.size(); ++k) {
      EXPECT_EQ(out.skips.records[1 + k].seq, dependents[k]);
      EXPECT_EQ(out.skips.records[1 + k].depends_on, std::vector<std::uint64_t>{root});
      EXPECT_EQ(out.skips.records[1 + k].why, "edits a plugin state that was not restored");
    }
    // Everything else is in the opened document: the state the journal ends
    // with, less the set-aside lines.
    auto expected = j.states[root - 1];
    for (std::uint64_t s = root + 1; s <= j.entries.size(); ++s) {
      if (std::find(dependents.begin(), dependents.end(), s) != dependents.end()) continue;
      auto r2 = run_one(expected, *j.entries[s - 1]->logged.command());
      ASSERT_TRUE(r2) << r2.error().text();
      expected = r2->project;
    }
    EXPECT_TRUE(*out.document == *expected);
    EXPECT_EQ(out.document->tempo, 100);
    EXPECT_EQ(out.document->track(id(kTrack, 3))->pan, 0.5);
  }
}

// A command line whose "step" stands below the top undo step: before the
// checkpoint it cuts the history there, as a mismatched undo does; after it,
// the replay stops at that line.
TEST(Replay, AStepBelowTheTopIsRefused) {
  Journal j;
  j.edit(tempo(100));
  j.edit(level(1, -2), "ui", "g");
  j.edit(level(1, -4), "ui", "g");  // joins step 2
  j.edit(tempo(110));               // step 4
  ASSERT_EQ(j.doc.history.undo().size(), 3u);
  auto bad_line = [&](std::uint64_t step) {
    qor_model::journal::Entry e{Logged{tempo(120)}};
    e.seq = 5;
    e.actor = "ui";
    e.step = step;
    e.inverse = {tempo(110)};
    e.scope = j.entries[3]->scope;
    return Line{Line::Entry{std::move(e), false}};
  };
  auto lines = j.lines();
  lines.push_back(bad_line(2));
  auto before = replay(song(), 5, std::move(lines), j.known);
  EXPECT_FALSE(before.stop) << stop_text(before);
  EXPECT_TRUE(before.diverged);
  EXPECT_EQ(before.diverged_seq, 5u);
  EXPECT_EQ(before.history.undo().size(), 1u);
  EXPECT_EQ(before.history.entries().size(), 5u);

  auto after_lines = j.lines();
  after_lines.push_back(bad_line(2));
  auto after = replay(song(), 0, std::move(after_lines), j.known);
  EXPECT_EQ(stop_text(after), "the recomputed step differs from the logged one");
  EXPECT_EQ(after.last_seq, 4u);
  EXPECT_EQ(after.document->tempo, 110);

  // The top step's own id still joins it.
  auto joined = j.lines();
  joined.push_back(bad_line(4));
  auto ok = replay(song(), 0, std::move(joined), j.known);
  EXPECT_FALSE(ok.stop) << stop_text(ok);
  EXPECT_EQ(ok.history.undo().back().seqs, (std::vector<std::uint64_t>{4, 5}));
}

}  // namespace log_replay_test
