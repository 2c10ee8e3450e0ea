#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply_fixture.hpp"
#include "qor_model/journal/document.hpp"

namespace log_document_test {

using namespace apply_fixture;
using qor_model::arrangement::ArrangementRefs;
using qor_model::journal::Document;
using qor_model::journal::Logged;
using qor_model::journal::Prepared;

namespace {

const ArrangementRefs kNoRefs{};

// A document on the fixture song, and shorthands for preparing and committing.
struct Doc {
  Document doc{{}, song(), 0};
  std::uint64_t clock = 1000;

  std::expected<Prepared, qor_model::error::ModelError> prep(const Logged& op, std::string_view actor = "ui",
                                                             std::optional<std::string_view> group = std::nullopt,
                                                             std::uint64_t at = 0) {
    return doc.prepare_grouped(op, actor, at ? at : clock, group, qor_model::journal::ApplyArgs{all_blobs(), kNoRefs});
  }
  // Prepares and commits; the committed entry.
  qor_model::journal::EntryPtr edit(const Logged& op, std::string_view actor = "ui",
                                std::optional<std::string_view> group = std::nullopt) {
    auto p = prep(op, actor, group);
    EXPECT_TRUE(p) << p.error().text();
    if (!p) return nullptr;
    auto e = doc.commit(*std::move(p));
    EXPECT_TRUE(e) << e.error().text();
    clock += 100;
    return e ? *e : nullptr;
  }
};

Command tempo(double bpm) { return command::ProjectSetTempo{bpm}; }
Command level(std::uint64_t track, double db) { return command::MixSetLevel{id(kTrack, track), db}; }

const Logged kUndo{Logged::Undo{0}};
const Logged kRedo{Logged::Redo{0}};

std::string text(const qor_model::error::ModelError& e) { return e.text(); }

}  // namespace

TEST(Document, EmptyStacksRefuseUndoAndRedo) {
  Doc d;
  for (const Logged& op : {kUndo, Logged{Logged::UndoStep{{2, 1}}}}) {
    auto p = d.prep(op);
    ASSERT_FALSE(p);
    EXPECT_EQ(text(p.error()), "NOTHING_TO_UNDO {}");
    EXPECT_EQ(text(d.doc.touches(op).error()), "NOTHING_TO_UNDO {}");
  }
  for (const Logged& op : {kRedo, Logged{Logged::RedoStep{{1, 2}}}}) {
    auto p = d.prep(op);
    ASSERT_FALSE(p);
    EXPECT_EQ(text(p.error()), "NOTHING_TO_REDO {}");
    EXPECT_EQ(text(d.doc.touches(op).error()), "NOTHING_TO_REDO {}");
  }
}

// Entries 1..4 by one actor; 2, 3 and 4 in one group make one step (id 2).
TEST(Document, StepUndoAndRedoRewriteToTheStep) {
  Doc d;
  const auto original = d.doc.project;
  d.edit(tempo(100));
  d.edit(level(1, -1), "ui", "drag");
  d.edit(level(1, -2), "ui", "drag");
  auto third = d.edit(level(1, -3), "ui", "drag");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->step, 2u);
  ASSERT_EQ(d.doc.history.undo().size(), 2u);
  EXPECT_EQ(d.doc.history.undo().back().seqs, (std::vector<std::uint64_t>{2, 3, 4}));

  auto undo = d.edit(kUndo);
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->logged, (Logged{Logged::UndoStep{{4, 3, 2}}}));
  EXPECT_EQ(undo->seq, 5u);
  EXPECT_FALSE(undo->step);
  const auto* after_undo = d.doc.project->track(id(kTrack, 1)).get();
  EXPECT_EQ(after_undo->level_db, 0);
  EXPECT_EQ(d.doc.project->tempo, 100);

  auto redo = d.edit(kRedo);
  ASSERT_TRUE(redo);
  EXPECT_EQ(redo->logged, (Logged{Logged::RedoStep{{2, 3, 4}}}));
  EXPECT_EQ(d.doc.project->track(id(kTrack, 1))->level_db, -3);

  // The step goes down again, then the one-entry step below it.
  d.edit(kUndo);
  auto single = d.edit(kUndo);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->logged, Logged{Logged::Undo{1}});
  EXPECT_TRUE(*d.doc.project == *original);
  EXPECT_EQ(d.doc.seq, 8u);
  EXPECT_EQ(text(d.prep(kUndo).error()), "NOTHING_TO_UNDO {}");
}

TEST(Document, UnchangedEditsAreRefused) {
  Doc d;
  // The track is in no group already: no inverse command.
  auto same = d.prep(Command(command::TrackSetAltGroup{id(kTrack, 1), std::nullopt}));
  ASSERT_FALSE(same);
  EXPECT_EQ(text(same.error()), "UNCHANGED {}");

  // Setting the automation a track already has yields one inverse command equal to it.
  const Command lane = command::MixSetVolumeAutomation{id(kTrack, 1), {{0, -6}, {4, 0}}};
  d.edit(lane);
  auto again = d.prep(lane);
  ASSERT_FALSE(again);
  EXPECT_EQ(text(again.error()), "UNCHANGED {}");
  // An undo is never refused as unchanged, whatever it runs.
  EXPECT_TRUE(d.prep(kUndo));
}

TEST(Document, CommitOnlyOntoThePreparedState) {
  Doc d;
  auto first = d.prep(tempo(90));
  auto second = d.prep(tempo(95));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->base.get(), d.doc.project.get());
  EXPECT_EQ(d.doc.project->tempo, 120);  // prepare changed nothing
  ASSERT_TRUE(d.doc.commit(*std::move(first)));
  auto late = d.doc.commit(*std::move(second));
  ASSERT_FALSE(late);
  EXPECT_EQ(text(late.error()), "Internal error (a prepared intent from another state)");
  EXPECT_EQ(d.doc.project->tempo, 90);
  EXPECT_EQ(d.doc.seq, 1u);
  EXPECT_EQ(d.doc.history.entries().size(), 1u);
}

TEST(Document, StepRulesByActorAndData) {
  struct Case {
    std::string_view actor;
    Command command;
    bool steps;
  };
  const auto data_set = [](bool undo) {
    const auto entry = qor_model::entity_data::DataEntry{
        *qor_model::entity_data::parse_data_ref("data/" + sha('d') + ".json"),
        std::make_shared<const std::vector<types::BlobRef>>(), std::make_shared<const std::vector<Uuid>>(), undo};
    return Command(command::EntitySetData{{qor_model::entity_data::DataTarget::Kind::Track, id(kTrack, 2)},
                                          "plug/key",
                                          {entry, undo}});
  };
  const Case cases[] = {
      {"core:derived", level(2, -4), false},
      {"core:deck", level(2, -4), false},
      {"ui", data_set(false), false},
      {"ui", data_set(true), true},
      {"core:derivedX", level(2, -4), true},
  };
  for (const auto& c : cases) {
    Doc d;
    qor_model::apply::BlobSet known = all_blobs();
    known.insert("data/" + sha('d') + ".json");
    // A first grouped edit, then the case's edit in the same group.
    d.edit(level(1, -1), "ui", "g");
    auto p = d.doc.prepare_grouped(c.command, c.actor, d.clock, "g", qor_model::journal::ApplyArgs{known, kNoRefs});
    ASSERT_TRUE(p) << c.actor << " " << p.error().text();
    EXPECT_EQ(p->entry->step.has_value(), c.steps) << c.actor;
    EXPECT_EQ(p->entry->group, std::optional<std::string>("g"));
  }
}

TEST(Document, ActorAndGroupAreCheckedFirst) {
  Doc d;
  // Even an undo on an empty stack reports the actor first.
  auto actor = d.prep(kUndo, std::string(129, 'a'));
  ASSERT_FALSE(actor);
  EXPECT_EQ(text(actor.error()), R"(INVALID_PARAMS {"pointer":"/actor","why":"at most 128 bytes, this is 129"})");
  auto control = d.prep(tempo(90), "a\x01");
  EXPECT_EQ(text(control.error()), R"(INVALID_PARAMS {"pointer":"/actor","why":"no control characters"})");
  EXPECT_TRUE(d.prep(tempo(90), std::string(128, 'a')));
  const std::string long_group(65, 'g');
  auto group = d.prep(kUndo, "ui", long_group);
  EXPECT_EQ(text(group.error()),
            R"(INVALID_PARAMS {"pointer":"/group","why":"a group is 1-64 bytes of [A-Za-z0-9._:-]"})");
}

TEST(Document, TouchesListArrangementsOfBatchesAndOfUndo) {
  Doc d;
  const auto doc_ref = ref("intent-data", 'e', "json");
  const auto log_ref = ref("intent-data", 'f', "jsonl");
  const Command insert = command::ArrangementInsert{"arr-1", doc_ref, log_ref};
  const Command remove = command::ArrangementRemove{"arr-0"};
  const Command batch = command::Batch{{tempo(90), insert, remove}};
  auto t = d.doc.touches(batch);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->removed, (std::vector<std::string>{"arr-0"}));
  ASSERT_EQ(t->added.size(), 1u);
  EXPECT_EQ(t->added[0].id, "arr-1");
  EXPECT_EQ(t->added[0].journal, (qor_model::arrangement::Journal{doc_ref, log_ref}));
  auto none = d.doc.touches(Command(command::Batch{{tempo(90), level(1, -2)}}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->removed.empty() && none->added.empty());
}

TEST(Document, SavedMarksCopySharedPlaceholders) {
  Doc d;
  qor_model::skip::Placeholder p;
  p.seq = 3;
  p.why = "names the missing file";
  auto shared = std::make_shared<const qor_model::skip::Placeholder>(p);
  d.doc.history.note_skip(shared);
  p.seq = 4;
  p.saved = "earlier";
  d.doc.history.note_skip(std::make_shared<const qor_model::skip::Placeholder>(p));
  d.doc.mark_skips_saved("open-1");
  EXPECT_EQ(d.doc.history.placeholders().at(3)->saved, std::optional<std::string>("open-1"));
  EXPECT_EQ(d.doc.history.placeholders().at(4)->saved, std::optional<std::string>("earlier"));
  EXPECT_FALSE(shared->saved);  // the other holder's copy is unchanged
}

}  // namespace log_document_test
