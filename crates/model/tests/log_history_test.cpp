#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_fixture.hpp"
#include "qor_model/journal/history.hpp"

namespace log_history_test {

namespace {

using namespace logtest;
using qor_model::journal::History;
using qor_model::journal::Step;
using qor_model::journal::StepMatch;

/// Files commands and history operations the way the document does: the
/// next seq, the step `joins` gives for a command, then `record`.
struct Journal {
  History h;
  std::uint64_t seq = 0;

  std::uint64_t cmd(std::optional<std::string> group = std::nullopt, std::uint64_t at = 0,
                    Command c = tempo(100), std::string actor = "user", std::vector<Command> inverse = {tempo(90)}) {
    const std::uint64_t s = ++seq;
    auto probe = entry(Logged(c), {.seq = s, .actor = actor});
    std::optional<std::uint64_t> step;
    if (probe->takes_stack()) step = h.joins(group, at, s);
    h.record(entry(Logged(std::move(c)),
                   {.seq = s, .actor = std::move(actor), .at = at, .group = group, .step = step, .inverse = std::move(inverse)}));
    return s;
  }
  void op(Logged l) { h.record(entry(std::move(l), {.seq = ++seq})); }
  /// Undoes the top step as the document rewrites an undo request.
  void undo() {
    auto seqs = h.undo().back().seqs;
    if (seqs.size() == 1) return op(Logged(Logged::Undo{seqs[0]}));
    std::reverse(seqs.begin(), seqs.end());
    op(Logged(Logged::UndoStep{seqs}));
  }
  void redo() {
    auto seqs = h.redo().back().seqs;
    if (seqs.size() == 1) return op(Logged(Logged::Redo{seqs[0]}));
    op(Logged(Logged::RedoStep{seqs}));
  }
  void capture(std::string actor, std::uint64_t slot, std::optional<qor_model::types::BlobRef> before,
               std::optional<qor_model::types::BlobRef> after) {
    h.record(entry(Logged(set_state(slot, after)), {.seq = ++seq, .actor = std::move(actor), .inverse = {set_state(slot, before)}}));
  }
};

std::vector<Step> steps(std::initializer_list<std::pair<std::vector<std::uint64_t>, std::uint64_t>> l) {
  std::vector<Step> out;
  for (const auto& [s, i] : l) out.push_back(Step{s, i});
  return out;
}

TEST(HistoryJoins, ByGroupAndTime) {
  Journal j;
  j.cmd("g", 10000);
  EXPECT_EQ(j.h.undo(), steps({{{1}, 1}}));
  EXPECT_EQ(j.h.joins("g", 11000, 2), 1u);
  j.cmd("g", 11000);
  EXPECT_EQ(j.h.entry(2)->step, 1u);
  EXPECT_EQ(j.h.undo(), steps({{{1, 2}, 1}}));

  // Measured from the step's newest entry, not its first.
  EXPECT_EQ(j.h.joins("g", 12500, 3), 1u);
  EXPECT_FALSE(j.h.joins("g", 12501, 3));
  EXPECT_FALSE(j.h.joins("g", 10999, 3)) << "earlier than the previous entry";
  EXPECT_FALSE(j.h.joins("h", 11000, 3));
  EXPECT_FALSE(j.h.joins(std::nullopt, 11000, 3));
  EXPECT_FALSE(j.h.joins("G", 11000, 3)) << "groups compare byte for byte";

  j.cmd("g", 12501);
  EXPECT_EQ(j.h.undo(), steps({{{1, 2}, 1}, {{3}, 3}}));
}

TEST(HistoryJoins, StepSizeLimits) {
  struct Case {
    const char* group;
    std::uint64_t at_step;  // time between entries
    std::size_t joined;     // entries in the first step
  };
  const Case cases[] = {
      {"g", 0, 256},
      {"plan:x", 100000, 4096},
      {"plan", 0, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    Journal j;
    for (std::size_t i = 0; i < c.joined + 1; ++i) j.cmd(c.group, 1000 + i * c.at_step);
    ASSERT_EQ(j.h.undo().size(), 2u);
    EXPECT_EQ(j.h.undo()[0].seqs.size(), c.joined);
    EXPECT_EQ(j.h.undo()[1].seqs, std::vector<std::uint64_t>{c.joined + 1});
  }
  // "plan" without the colon is an ordinary group: time still splits it.
  Journal j;
  j.cmd("plan", 0);
  j.cmd("plan", 5000);
  EXPECT_EQ(j.h.undo().size(), 2u);
}

TEST(HistoryJoins, SpanAndStackSeqRules) {
  Journal j;
  j.cmd("g", 0);
  // Entries that take no stack do not interrupt a group.
  j.cmd("g", 0, set_data(false));
  j.cmd("g", 0, tempo(100), "core:derived");
  EXPECT_EQ(j.h.stack_seq(), 1u);
  j.cmd("g", 0);
  EXPECT_EQ(j.h.undo(), steps({{{1, 4}, 1}}));
  // A seq more than 4096 past the step's first joins nothing.
  EXPECT_EQ(j.h.joins("g", 0, 4097), 1u);
  EXPECT_FALSE(j.h.joins("g", 0, 4098));

  // After an undo the stack seq is the undo's: the step below never takes a join.
  Journal u;
  u.cmd("a", 0);
  u.cmd("b", 0);
  u.undo();
  EXPECT_EQ(u.h.stack_seq(), 3u);
  EXPECT_FALSE(u.h.joins("a", 0, 4));
  EXPECT_EQ(u.h.redo(), steps({{{2}, 2}}));
}

TEST(HistoryStacks, UndoRedoMoveWholeSteps) {
  Journal j;
  j.cmd("g", 0);
  j.cmd("g", 0);
  j.cmd("g", 0);
  j.cmd();
  j.undo();  // the one-entry step 4
  j.undo();  // the step 1..3, newest first
  EXPECT_EQ(j.h.entry(6)->logged, Logged(Logged::UndoStep{{3, 2, 1}}));
  EXPECT_TRUE(j.h.undo().empty());
  EXPECT_EQ(j.h.redo(), steps({{{4}, 4}, {{1, 2, 3}, 1}}));
  j.redo();
  EXPECT_EQ(j.h.entry(7)->logged, Logged(Logged::RedoStep{{1, 2, 3}}));
  EXPECT_EQ(j.h.undo(), steps({{{1, 2, 3}, 1}}));
  // A mismatching operation is held but moves nothing.
  j.op(Logged(Logged::Undo{2}));
  EXPECT_EQ(j.h.undo(), steps({{{1, 2, 3}, 1}}));
  EXPECT_TRUE(j.h.entry(8));
  // A new command empties the redo stack.
  j.cmd();
  EXPECT_TRUE(j.h.redo().empty());
  EXPECT_EQ(j.h.undo(), steps({{{1, 2, 3}, 1}, {{9}, 9}}));
}

TEST(HistoryStacks, StepMatch) {
  Journal j;
  for (int i = 0; i < 4; ++i) j.cmd();
  j.cmd("g", 0);
  j.cmd("g", 0);
  j.cmd("g", 0);  // top step 5..7, id 5
  auto m = [&](Logged l) { return j.h.step_match(*entry(std::move(l), {.seq = 99})); };
  EXPECT_EQ(m(Logged(tempo(1))), StepMatch::NotHistory);
  EXPECT_EQ(m(Logged(Logged::UndoStep{{7, 6, 5}})), StepMatch::Top);
  EXPECT_EQ(m(Logged(Logged::UndoStep{{7, 6}})), StepMatch::Mismatch);
  EXPECT_EQ(m(Logged(Logged::Undo{7})), StepMatch::Mismatch);
  EXPECT_EQ(m(Logged(Logged::RedoStep{{5, 6, 7}})), StepMatch::Mismatch) << "the redo stack is empty";
  // Seqs below the oldest held entry are gone; what is left must equal the top.
  j.h.prune(5);
  EXPECT_EQ(j.h.undo(), steps({{{6, 7}, 5}}));
  EXPECT_EQ(m(Logged(Logged::UndoStep{{7, 6, 5}})), StepMatch::Top);
  EXPECT_EQ(m(Logged(Logged::Undo{3})), StepMatch::Gone);
  j.h.prune(UINT64_MAX);
  EXPECT_EQ(m(Logged(Logged::Undo{9})), StepMatch::Gone) << "nothing held";
}

TEST(HistoryStacks, StripBuiltInFxAndRedoGap) {
  Journal j;
  j.cmd();
  j.cmd();
  j.undo();
  j.cmd(std::nullopt, 0, Command(qor_model::command::ProjectStripBuiltInFx{}));
  EXPECT_TRUE(j.h.undo().empty());
  EXPECT_TRUE(j.h.redo().empty());
  EXPECT_EQ(j.h.stack_seq(), 3u) << "the strip leaves the stack seq alone";

  Journal g;
  g.cmd();
  g.cmd();
  g.cmd();
  g.undo();  // seq 4 moves step 3 to redo
  g.h.prune(2);
  g.op(Logged(Logged::Undo{1}));  // pruned target
  EXPECT_EQ(g.h.redo_gap(), 1u);
  EXPECT_EQ(g.h.redo(), steps({{{3}, 3}}));
  g.op(Logged(Logged::Redo{2}));
  EXPECT_EQ(g.h.redo_gap(), 0u);
  g.op(Logged(Logged::Redo{1}));
  EXPECT_EQ(g.h.redo_gap(), 0u) << "never below 0";
  g.op(Logged(Logged::Undo{1}));
  g.h.settle_redo_gap();
  EXPECT_TRUE(g.h.redo().empty());
  EXPECT_EQ(g.h.redo_gap(), 0u);
}

TEST(HistoryCaptures, FoldsIntoTheNewestUndoEntry) {
  const auto a = state('a'), b = state('b'), c = state('c');
  Journal j;
  j.cmd();
  j.cmd(std::nullopt, 0, tempo(110), "user", {tempo(100)});
  j.cmd();
  j.undo();  // redo holds step 3, top undo is step 2
  j.capture("core:autosave:self", 7, a, b);
  j.capture("core:autosave:self", 7, b, c);
  // A capture whose inverse does not name the slot folds nothing.
  j.h.record(entry(Logged(set_state(8, a)), {.seq = ++j.seq, .actor = "core:autosave:self", .inverse = {set_state(9, b)}}));
  EXPECT_EQ(j.h.redo().size(), 1u) << "a self capture keeps the redo stack";
  ASSERT_NE(j.h.folds_at(2), nullptr);
  EXPECT_EQ(*j.h.folds_at(2), (History::FoldSet{{id(7), qor_model::journal::Fold{a, c}}}));
  EXPECT_EQ(j.h.step_folds(j.h.undo().back()), 1u);
  EXPECT_EQ(j.h.undo().size(), 2u) << "a capture never becomes a step";

  using qor_model::command::PluginFoldStateRef;
  const std::vector<Command> undo_list = j.h.undo_list(2, {tempo(100)});
  EXPECT_EQ(undo_list, (std::vector<Command>{Command(PluginFoldStateRef{id(7), a}), tempo(100)}));
  const std::vector<Command> redo_list = j.h.redo_list(2, tempo(110));
  EXPECT_EQ(redo_list, (std::vector<Command>{tempo(110), Command(PluginFoldStateRef{id(7), c})}));
  EXPECT_EQ(j.h.undo_list(1, {tempo(90)}), std::vector<Command>{tempo(90)});

  j.capture("core:autosave", 7, c, a);
  EXPECT_TRUE(j.h.redo().empty()) << "an autosave capture empties the redo stack";

  // With an empty undo stack nothing is folded.
  Journal e;
  e.cmd();
  e.undo();
  e.capture("core:autosave", 7, a, b);
  EXPECT_TRUE(e.h.redo().empty());
  EXPECT_TRUE(e.h.folds().empty());
}

TEST(HistoryHorizon, CutKeepsNewestStackEntriesWithoutSplittingSteps) {
  Journal one;
  for (int i = 0; i < 1500; ++i) one.cmd();
  EXPECT_EQ(one.h.horizon_cut(1500, 1000), 500u);
  EXPECT_EQ(one.h.horizon_cut(1500, 0), 0u) << "min(1500, max(0, 0))";

  History h;
  // A step holding 3900..3910, then 500 one-entry steps near the head.
  for (std::uint64_t s = 3900; s <= 3910; ++s) {
    h.record(entry(Logged(tempo(100)), {.seq = s, .group = "g", .step = s == 3900 ? std::nullopt : std::optional<std::uint64_t>(3900)}));
  }
  for (std::uint64_t s = 9501; s <= 10000; ++s) h.record(entry(Logged(tempo(100)), {.seq = s}));
  ASSERT_EQ(h.undo().front(), (Step{{3900, 3901, 3902, 3903, 3904, 3905, 3906, 3907, 3908, 3909, 3910}, 3900}));
  EXPECT_EQ(h.horizon_cut(10000, 1000), 3899u) << "3904 would split the step";
  EXPECT_EQ(h.horizon_cut(10000, 0), 3899u);
  EXPECT_EQ(h.horizon_cut(10000, 400), 9600u);
  EXPECT_EQ(h.horizon_cut(5, 1000), 0u) << "saturates";

  // Entries that take no stack do not count toward the keep.
  Journal d;
  for (int i = 0; i < 10; ++i) d.cmd();
  for (int i = 0; i < 10; ++i) d.cmd(std::nullopt, 0, tempo(100), "core:derived");
  EXPECT_EQ(d.h.horizon_cut(20, 5), 5u);
}

TEST(HistoryPrune, RemovesAtOrBelowTheCut) {
  Journal j;
  j.cmd("a", 0);
  j.cmd("a", 0);  // step 1..2
  j.cmd("b", 5000);
  j.cmd("b", 5000);  // step 3..4
  j.undo();          // 5: step 3..4 to redo
  j.undo();          // 6: step 1..2 to redo, on top
  ASSERT_EQ(j.h.redo(), steps({{{3, 4}, 3}, {{1, 2}, 1}}));

  History partial = j.h;
  partial.prune(1);
  EXPECT_EQ(partial.redo(), steps({{{3, 4}, 3}, {{2}, 1}})) << "a step that keeps a seq stays";
  EXPECT_EQ(partial.kept_from(), 2u);
  EXPECT_EQ(partial.first_seq(), 2u);

  History whole = j.h;
  whole.prune(2);
  EXPECT_TRUE(whole.redo().empty()) << "an emptied redo step empties the redo stack";
  EXPECT_EQ(whole.stack_seq(), 6u);
  EXPECT_EQ(j.h.redo().size(), 2u) << "copies are independent";

  History all = j.h;
  all.prune(UINT64_MAX);
  EXPECT_TRUE(all.entries().empty());
  EXPECT_EQ(all.kept_from(), UINT64_MAX);
  EXPECT_EQ(all.first_kept_seq(7), UINT64_MAX);

  History empty;
  EXPECT_EQ(empty.first_kept_seq(41), 42u);
  EXPECT_EQ(empty.first_kept_seq(UINT64_MAX), UINT64_MAX);
  empty.prune(10);
  EXPECT_EQ(empty.first_kept_seq(5), 11u) << "the kept floor wins";
}

TEST(HistoryPrune, BatchesPlaceholdersAndRemovalsGoWithTheirSeqs) {
  History h;
  h.record(entry(Logged(tempo(100)), {.seq = 1, .batch = qor_model::journal::BatchKey{"b1", "c1:" + std::string(64, 'a')}}));
  h.record(entry(Logged(tempo(100)), {.seq = 2, .batch = qor_model::journal::BatchKey{"b2", "c1:" + std::string(64, 'a')}}));
  EXPECT_EQ(h.batch_entry("b1")->seq, 1u);
  EXPECT_EQ(h.batch_entry("nope"), nullptr);
  auto p = std::make_shared<qor_model::skip::Placeholder>();
  p->seq = 1;
  p->why = std::string(qor_model::skip::kLostCapture);
  h.note_skip(p);
  h.prune(1);
  EXPECT_EQ(h.batch_entry("b1"), nullptr);
  EXPECT_EQ(h.batch_entry("b2")->seq, 2u);
  EXPECT_TRUE(h.placeholders().empty());
  EXPECT_EQ(h.entry(1), nullptr);
}

TEST(HistoryPlaceholders, OnlyALostCaptureKeepsTheStacks) {
  Journal j;
  j.cmd();
  j.cmd();
  j.undo();
  auto lost = std::make_shared<qor_model::skip::Placeholder>();
  lost->seq = 4;
  lost->why = std::string(qor_model::skip::kLostCapture);
  j.h.note_skip(lost);
  EXPECT_EQ(j.h.undo().size(), 1u);
  EXPECT_EQ(j.h.redo().size(), 1u);
  auto other = std::make_shared<qor_model::skip::Placeholder>();
  other->seq = 5;
  other->why = std::string(qor_model::skip::kNamesMissing);
  j.h.note_skip(other);
  EXPECT_TRUE(j.h.undo().empty());
  EXPECT_TRUE(j.h.redo().empty());
  EXPECT_EQ(j.h.placeholders().size(), 2u);
}

// ---- restoring removed state ----

qor_model::entity_data::DataEntry data_entry(char c, bool undo) {
  qor_model::entity_data::DataEntry e{*qor_model::types::BlobRef::parse("data/" + std::string(64, c) + ".json", "data"),
                                      nullptr, nullptr, undo};
  return e;
}

qor_model::types::TrackPtr track_with(std::uint64_t n, qor_model::entity_data::EntityData::Map data) {
  auto t = std::make_shared<qor_model::types::Track>();
  t->id = id(n);
  t->clip = std::make_shared<qor_model::types::Clip>();
  t->data = qor_model::entity_data::EntityData(std::move(data));
  return t;
}

TEST(HistoryRestore, UndoFalseDataComesFromTheLatestRemoval) {
  using qor_model::command::TrackInsert;
  History h;
  // Seq 9's inverse re-inserts the track with undo-false "a" and "b".
  auto at9 = track_with(1, {{"a", data_entry('9', false)}, {"b", data_entry('8', false)}, {"u", data_entry('7', true)}});
  h.index_removals(9, {Command(TrackInsert{id(5), 0, at9})});
  ASSERT_EQ(h.removals().at(id(1)).first, 9u);
  EXPECT_EQ(h.removals().at(id(1)).second.size(), 2u);

  auto at5 = track_with(1, {{"a", data_entry('5', false)}, {"b", data_entry('4', true)}, {"c", data_entry('3', true)}});
  const Command older(TrackInsert{id(5), 0, at5});
  const Command restored = h.restore_one(5, older);
  const auto& t = restored.as<TrackInsert>()->track;
  EXPECT_NE(t, at5);
  EXPECT_EQ(t->data.map(), (qor_model::entity_data::EntityData::Map{
                               {"a", data_entry('9', false)}, {"b", data_entry('8', false)}, {"c", data_entry('3', true)}}));
  EXPECT_EQ(t->id, at5->id);

  // A removal recorded at or before the entry changes nothing, sharing the track.
  EXPECT_EQ(h.restore_one(9, older).as<TrackInsert>()->track, at5);
  EXPECT_EQ(h.restore_one(12, older).as<TrackInsert>()->track, at5);

  // Lists: unchanged without inserts; a track insert is restored only with a removal index.
  const std::vector<Command> plain{tempo(100), pan(3)};
  EXPECT_FALSE(h.needs_restoring(plain));
  EXPECT_EQ(h.restoring(5, plain), plain);
  EXPECT_TRUE(h.needs_restoring(std::vector<Command>{older}));
  History none;
  EXPECT_FALSE(none.needs_restoring(std::vector<Command>{older}));
  EXPECT_EQ(none.restoring(5, {older})[0].as<TrackInsert>()->track, at5);

  // Batches restore member by member; scenes restore their own data and their tracks.
  qor_model::command::Batch b;
  b.intents = {older, tempo(100)};
  const auto rb = h.restore_one(5, Command(b));
  EXPECT_EQ(rb.as<qor_model::command::Batch>()->intents[0].as<TrackInsert>()->track->data.size(), 3u);

  auto scene = std::make_shared<qor_model::types::Scene>();
  scene->id = id(40);
  scene->tracks = {at5, track_with(2, {})};
  const Command si(qor_model::command::SceneInsert{qor_model::types::DeckId{}, 0, scene});
  const auto rs = h.restore_one(5, si).as<qor_model::command::SceneInsert>()->scene;
  EXPECT_NE(rs, scene);
  EXPECT_EQ(rs->tracks[0]->data.size(), 3u);
  EXPECT_EQ(rs->tracks[1], scene->tracks[1]) << "untouched tracks stay shared";
  EXPECT_EQ(h.restore_one(9, si).as<qor_model::command::SceneInsert>()->scene, scene);
}

TEST(HistoryRestore, RecordIndexesInverseInsertsAndArrangementJournals) {
  using qor_model::command::ArrangementInsert;
  auto doc = [](char c) { return *qor_model::types::BlobRef::parse_ext("intent-data/" + std::string(64, c) + ".json", "intent-data", "json"); };
  auto oplog = [](char c) {
    return *qor_model::types::BlobRef::parse_ext("intent-data/" + std::string(64, c) + ".jsonl", "intent-data", "jsonl");
  };
  History h;
  // Seq 3 removed arrangement "arr": its inverse re-inserts it with its journals.
  h.record(entry(Logged(Command(qor_model::command::ArrangementRemove{"arr"})),
                 {.seq = 3, .inverse = {Command(ArrangementInsert{"arr", doc('a'), oplog('b')})}}));
  auto j = h.journal(3, "arr");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->first.doc, doc('a'));
  EXPECT_EQ(j->second, 3u);
  EXPECT_FALSE(h.journal(4, "arr"));

  // An undo of seq 3 re-inserts with the recorded journals, whatever the command held.
  const Command stale(ArrangementInsert{"arr", doc('c'), std::nullopt});
  EXPECT_TRUE(h.needs_restoring(std::vector<Command>{stale})) << "arrangement inserts always restore";
  const auto r = h.restore_one(3, stale);
  EXPECT_EQ(r, Command(ArrangementInsert{"arr", doc('a'), oplog('b')}));
  EXPECT_EQ(h.restore_one(2, stale), stale);

  h.prune(3);
  EXPECT_FALSE(h.journal(3, "arr"));
}

}  // namespace

// A command line whose step stands below the top undo step is one no commit
// could have made; filing it empties the stacks first, so the steps on them
// keep ascending (what the history view and joining rely on).
TEST(HistoryRecord, AStepBelowTheTopCutsTheStacks) {
  Journal j;
  j.cmd("g", 0);
  j.cmd("g", 100);  // joins step 1
  j.cmd();          // step 3
  ASSERT_EQ(j.h.undo(), steps({{{1, 2}, 1}, {{3}, 3}}));
  struct Case {
    std::optional<std::uint64_t> step;
    bool in_order;
  };
  for (const Case c : {Case{3, true}, Case{4, true}, Case{std::nullopt, true}, Case{2, false}, Case{1, false}}) {
    const auto e = entry(Logged(tempo(80)), {.seq = 5, .step = c.step});
    EXPECT_EQ(j.h.step_in_order(*e), c.in_order) << c.step.value_or(0);
  }
  // Entries that take no stack, and captures, never join a step: their step says nothing.
  EXPECT_TRUE(j.h.step_in_order(*entry(Logged(tempo(80)), {.seq = 5, .actor = "core:deck", .step = 1})));

  j.h.record(entry(Logged(tempo(80)), {.seq = 4, .step = 2}));
  EXPECT_EQ(j.h.undo(), steps({{{4}, 2}}));
  EXPECT_TRUE(j.h.redo().empty());
  EXPECT_EQ(j.h.stack_seq(), 4u);
  EXPECT_EQ(j.h.entries().size(), 4u);
}

}  // namespace log_history_test
