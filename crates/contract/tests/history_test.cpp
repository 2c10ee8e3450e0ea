/*
 * Drives a history through edits, undos, redos, remote batches, restores and trims, and checks the
 * document, the stacks and the sequence numbers after each kind of step. The tests share one flow:
 * a helper builds a small op batch, a tagged call applies or reverts it, and the log then shows
 * which stack the new row went to. Expected seqs are literal, so adding or removing a step shifts
 * the numbers checked after it. Key matching, op field keys and the persistent vector underneath
 * are tested on their own, without a history.
 */
#include <gtest/gtest.h>

#include <variant>

#include <fmt/format.h>

#include "ops_fixture.hpp"
#include "qor_contract/field_keys.hpp"
#include "qor_contract/history.hpp"
#include "qor_contract/pvec.hpp"

namespace {

using namespace contract_test;
using qor_contract::js::J;
namespace h = qor_contract::history;
using h::Source;
using h::Stack;

// The name is pasted into the JSON text as it is, so it must not hold quotes or backslashes.
std::vector<J> rename(const char* name) {
  return parse_ops(fmt::format(R"([{{"op": "rename_arrangement", "arrangementId": "a1", "name": "{}"}}])", name));
}
// The base document starts with 2 pickup bars, which is why the tests expect 2 once a change made
// here is undone.
std::vector<J> pickup(int bars) { return parse_ops(fmt::format(R"([{{"op": "set_pickup_bars", "pickupBars": {}}}])", bars)); }
// Returns canonical JSON, so a string comes back with its quotes, as in "Theirs". It dereferences
// the document and can't be used after a delete.
std::string name_of(const h::History& hist) { return canon(*at_path(*hist.doc(), "/name")); }

h::History fresh() {
  J doc = parse_j(kBaseDoc);
  return h::History::make(&doc);
}

// Undo and redo log rows of their own instead of rewinding: the edits take 1 and 2, the undo 3 and
// the redo 4.
TEST(History, EditsUndoAndRedoTakeSequenceNumbers) {
  auto hist = fresh();
  EXPECT_EQ(hist.ids()->first, "a1");
  auto a = hist.apply_tagged(rename("One"), nullptr, Source::Edit, "Rename", true, nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->logged, 1u);
  auto b = hist.apply_tagged(pickup(3), nullptr, Source::Edit, std::nullopt, true, nullptr);
  EXPECT_EQ(b->logged, 2u);
  auto u = hist.undo_tagged(nullptr, nullptr);
  // Two checks in one: the outer value is false on an error, the inner one when there was nothing
  // to undo.
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->logged, 3u);
  EXPECT_EQ(canon(*at_path(*hist.doc(), "/pickupBars")), "2");
  EXPECT_EQ(hist.log().redo.size(), 1u);
  // redo_ops is not a row count: one undone batch of a single op already makes it 2.
  EXPECT_EQ(hist.log().redo_ops, 2u);
  auto r = hist.redo_tagged(nullptr, nullptr);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->logged, 4u);
  EXPECT_EQ(canon(*at_path(*hist.doc(), "/pickupBars")), "3");
  EXPECT_EQ(hist.log().redo_ops, 0u);
  // Undo the redo, then a new local edit ends the whole redo side.
  ASSERT_TRUE(hist.undo_tagged(nullptr, nullptr));
  EXPECT_EQ(hist.log().redo.size(), 1u);
  ASSERT_TRUE(hist.apply_tagged(rename("Two"), nullptr, Source::Edit, std::nullopt, true, nullptr));
  EXPECT_TRUE(hist.log().redo.empty());
  EXPECT_EQ(hist.log().redo_ops, 0u);
  // An empty redo side is no error; the call succeeds with an empty result.
  auto none = hist.redo_tagged(nullptr, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The stacks hold the undoable rows in order.
  std::vector<uint64_t> seqs;
  // Row 2 left the stack with undo 3. Redo 4 went on and was taken off by undo 5, and the edit
  // that cleared the redo side is row 6, so 1 and 6 remain.
  hist.log().undo.each([&](size_t, uint64_t i) { seqs.push_back(hist.log().rows.at(i)->entry->seq); });
  EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 6}));
}

TEST(History, ABatchThatAppliesNothingUsesNoSeq) {
  auto hist = fresh();
  ASSERT_TRUE(hist.apply_tagged(pickup(3), nullptr, Source::Edit, std::nullopt, true, nullptr));
  ASSERT_TRUE(hist.undo_tagged(nullptr, nullptr));
  h::Tag tag{"b1", "digest"};
  // The instance doesn't exist, so the single op is dropped and nothing is left to log. The head
  // stays at 2, from the edit and its undo.
  auto r = hist.apply_tagged(parse_ops(R"([{"op": "move_instance", "instanceId": "nope", "orderKey": "a0"}])"), nullptr,
                             Source::Edit, std::nullopt, true, &tag);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->logged);
  EXPECT_EQ(r->head, 2u);
  EXPECT_EQ(r->dropped.size(), 1u);
  EXPECT_EQ(hist.next_seq(), 3u);
  EXPECT_EQ(hist.log().redo.size(), 1u);  // the redo side stays
  // The tag leaves no record either, so the id b1 is still unknown to the history.
  EXPECT_FALSE(hist.batch_hit("b1"));
}

TEST(History, RemoteBatchesEndOnlyTheRedoRowsTheyHit) {
  auto hist = fresh();
  ASSERT_TRUE(hist.apply_tagged(rename("One"), nullptr, Source::Edit, std::nullopt, true, nullptr));
  ASSERT_TRUE(hist.apply_tagged(pickup(3), nullptr, Source::Edit, std::nullopt, true, nullptr));
  ASSERT_TRUE(hist.undo_tagged(nullptr, nullptr));  // pickup on redo
  ASSERT_TRUE(hist.undo_tagged(nullptr, nullptr));  // rename on redo
  EXPECT_EQ(hist.log().redo.size(), 2u);
  // The incoming batch touches the name, so it ends the waiting rename. The waiting pickup change
  // shares no field with it and can still be redone.
  auto remote = hist.apply_tagged(rename("Far"), nullptr, Source::Remote, "From far", true, nullptr);
  ASSERT_TRUE(remote);
  EXPECT_EQ(hist.log().redo.size(), 1u);  // only the rename row ended
  EXPECT_EQ(hist.log().remote.size(), 1u);
  EXPECT_EQ(hist.top_row(Stack::Undo), nullptr);  // remote rows are never undoable
  // With true only remote rows count, here the one rename. With false it is the two edits, the two
  // undos and the remote batch, at one op each.
  EXPECT_EQ(hist.later_ops(0, true), 1u);
  EXPECT_EQ(hist.later_ops(0, false), 5u);
}

TEST(History, UndoLeavesOutWhatLaterRemoteBatchesTouched) {
  auto hist = fresh();
  auto both = parse_ops(R"([{"op": "rename_arrangement", "arrangementId": "a1", "name": "Mine"},
                            {"op": "set_pickup_bars", "pickupBars": 5}])");
  ASSERT_TRUE(hist.apply_tagged(both, nullptr, Source::Edit, std::nullopt, true, nullptr));
  ASSERT_TRUE(hist.apply_tagged(rename("Theirs"), nullptr, Source::Remote, std::nullopt, true, nullptr));
  h::Tag tag{"u1", "r"};
  // The undo is split per op: the name was changed later by the remote batch and is held back,
  // while the pickup bars return to 2. kept_remote counts the ops held back.
  auto u = hist.undo_tagged(nullptr, &tag);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->kept_remote, 1u);
  EXPECT_EQ(name_of(hist), "\"Theirs\"");
  EXPECT_EQ(canon(*at_path(*hist.doc(), "/pickupBars")), "2");
  auto hit = hist.batch_hit("u1");
  ASSERT_TRUE(hit);
  ASSERT_TRUE(std::holds_alternative<h::BatchHit::Logged>(hit->v));
  // The record under the batch id carries the same count as the direct result, so a lookup by id
  // can report it too.
  EXPECT_EQ(std::get<h::BatchHit::Logged>(hit->v).batch->kept_remote, 1u);
}

TEST(History, AnUndoWhoseOpsAreAllHeldBackPopsWithoutARow) {
  auto hist = fresh();
  ASSERT_TRUE(hist.apply_tagged(rename("Mine"), nullptr, Source::Edit, std::nullopt, true, nullptr));
  ASSERT_TRUE(hist.apply_tagged(rename("Theirs"), nullptr, Source::Remote, std::nullopt, true, nullptr));
  h::Tag tag{"u1", "r"};
  auto u = hist.undo_tagged(nullptr, &tag);
  ASSERT_TRUE(u && *u);
  EXPECT_FALSE((*u)->logged);
  // The pop takes seq 3 although only two rows exist. Code that derives the next seq from the row
  // count would be wrong after this.
  EXPECT_EQ((*u)->head, 3u);
  EXPECT_EQ((*u)->kept_remote, 1u);
  EXPECT_TRUE(hist.log().undo.empty());
  EXPECT_EQ(hist.log().rows.size(), 2u);
  auto hit = hist.batch_hit("u1");
  // Popped, not Logged: the id is remembered, but there is no row to point to.
  ASSERT_TRUE(hit && std::holds_alternative<h::BatchHit::Popped>(hit->v));
}

TEST(History, CreationsStayOffTheUndoStackAndIdentityHolds) {
  // A null document is a valid start; the ids are then set by the first creation.
  auto hist = h::History::make(nullptr);
  auto create = parse_ops(R"([{"op": "create_arrangement", "arrangementId": "a", "projectId": "p", "name": "n"}])");
  ASSERT_TRUE(hist.apply_tagged(create, nullptr, Source::Edit, std::nullopt, true, nullptr));
  EXPECT_TRUE(hist.log().undo.empty());
  EXPECT_EQ(hist.ids()->first, "a");
  auto del = parse_ops(R"([{"op": "delete_arrangement", "arrangementId": "a"}])");
  ASSERT_TRUE(hist.apply_tagged(del, nullptr, Source::Edit, std::nullopt, true, nullptr));
  // Deleting removes the document but not the identity, which the refusal further down depends on.
  EXPECT_FALSE(hist.doc());
  ASSERT_TRUE(hist.undo_tagged(nullptr, nullptr));  // re-creates it
  EXPECT_TRUE(hist.doc());
  // Undoing the delete creates the arrangement again, so its row counts as a creation. It goes on
  // creation_redo instead of redo, and top_row for Redo doesn't report it, though redo_ops still
  // counts it.
  EXPECT_EQ(hist.log().creation_redo.size(), 1u);
  EXPECT_TRUE(hist.log().redo.empty());
  EXPECT_EQ(hist.log().redo_ops, 2u);
  EXPECT_EQ(hist.top_row(Stack::Redo), nullptr);
  ASSERT_TRUE(hist.apply_tagged(del, nullptr, Source::Edit, std::nullopt, true, nullptr));
  auto other = parse_ops(R"([{"op": "create_arrangement", "arrangementId": "b", "projectId": "p", "name": "n"}])");
  // No document exists at this point, yet the batch is refused, because the history stays bound to
  // arrangement a of project p. Creating a again with the same ids passes at the end.
  auto refused = hist.apply_tagged(other, nullptr, Source::Edit, std::nullopt, true, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, h::HistoryError::Kind::Identity);
  EXPECT_EQ(refused.error().text(), "op batch for arrangement a (project p) produced arrangement b of project p");
  EXPECT_EQ(canon(refused.error().data()),
            R"({"arrangementId":"a","producedId":"b","producedProjectId":"p","projectId":"p"})");
  EXPECT_TRUE(hist.apply_tagged(create, nullptr, Source::Edit, std::nullopt, true, nullptr));
}

TEST(History, CreationIsDecidedByOpName) {
  struct Case {
    const char* ops;
    bool creation;
  };
  // The match is exact and case-sensitive, and it looks at the op name of each top-level entry,
  // not at nested objects. One match anywhere in the batch is enough, and missing fields don't
  // matter.
  const Case cases[] = {
      {R"([{"op": "create_arrangement"}])", true},
      {R"([{"op": "CREATE_ARRANGEMENT"}])", false},
      {R"([{"op": "create-arrangement"}])", false},
      {R"([{"op": "insert_instance", "extra": {"op": "create_arrangement"}}])", false},
      {R"([{"op": "set_pickup_bars"}, {"op": "create_arrangement"}])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(h::is_creation(parse_ops(c.ops)), c.creation) << c.ops;
}

TEST(History, RemoteBatchesWithUnknownOpsNeedAnUpdate) {
  auto hist = fresh();
  auto ops = parse_ops(R"([{"op": "set_pickup_bars", "pickupBars": 3}, {"op": "warp_time"}])");
  // The same batch has two outcomes by source. From a remote it fails as a whole, since skipping
  // an op another device applied would let the documents drift apart; as a local edit the unknown
  // op is just dropped.
  auto r = hist.apply_tagged(ops, nullptr, Source::Remote, std::nullopt, true, nullptr);
  ASSERT_FALSE(r);
  // The pinned contract version is part of the text and the data, so both strings change when the
  // contract moves on.
  EXPECT_EQ(r.error().text(), "op kind warp_time is not in the pinned contract 0.14.0: update required");
  EXPECT_EQ(canon(r.error().data()), R"({"opKind":"warp_time","pinned":"0.14.0"})");
  auto local = hist.apply_tagged(ops, nullptr, Source::Edit, std::nullopt, true, nullptr);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->dropped.size(), 1u);
}

TEST(History, BatchIdsEnteredTwiceAreGone) {
  auto hist = fresh();
  h::Tag tag{"b", "r"};
  ASSERT_TRUE(hist.apply_tagged(rename("x"), nullptr, Source::Edit, std::nullopt, true, &tag));
  ASSERT_TRUE(std::holds_alternative<h::BatchHit::Logged>(hist.batch_hit("b")->v));
  ASSERT_TRUE(hist.apply_tagged(rename("y"), nullptr, Source::Edit, std::nullopt, true, &tag));
  auto hit = hist.batch_hit("b");
  ASSERT_TRUE(std::holds_alternative<h::BatchHit::Gone>(hit->v));
  // The seq reported is that of the first row entered under the id, 1, not of the second, 2.
  EXPECT_EQ(std::get<h::BatchHit::Gone>(hit->v).seq, 1u);
}

// Keys are paths split at colons. A set hits a key when they are equal or when either is an
// ancestor of the other.
TEST(KeySet, HitsAncestorsDescendantsAndStars) {
  struct Case {
    std::vector<std::string> set, keys;
    bool hit;
  };
  // var:intro2 and var:intro share a text prefix but not a whole segment, so they must not hit. A
  // star on either side hits any key, but not an empty side: with no keys there is nothing to
  // touch.
  const Case cases[] = {
      {{"var:intro:name"}, {"var:intro"}, true},
      {{"var:intro"}, {"var:intro:layer:drums:play"}, true},
      {{"var:intro2"}, {"var:intro"}, false},
      {{"a"}, {"*"}, true},
      {{"*"}, {"b"}, true},
      {{}, {"*"}, false},
      {{"*"}, {}, false},
      {{"x:play"}, {"x:play:sub"}, true},
  };
  for (const auto& c : cases) {
    h::KeySet s;
    s.keys.insert(c.set.begin(), c.set.end());
    // The message tests for empty lists first, since two cases have one and indexing it would be
    // undefined behaviour.
    EXPECT_EQ(s.hits_any(c.keys), c.hit) << (c.set.empty() ? "" : c.set[0]) << " / " << (c.keys.empty() ? "" : c.keys[0]);
  }
}

TEST(FieldKeys, NameWhatAnOpTouches) {
  namespace fk = qor_contract::field_keys;
  struct Case {
    const char* op;
    std::vector<std::string> keys;
    // Null means the op must yield keys; otherwise this is the exact error text.
    const char* error;
  };
  // The results follow JavaScript property access. A missing id is written as undefined, an empty
  // object counts as true for newVariant, and reading id from undefined or null is an error with
  // the engine's wording. A number as op name, or an array instead of an object, gives no keys and
  // no error; a null op fails.
  const Case cases[] = {
      {R"({"op": "set_clip_fade", "variantId": "v", "trackId": "t", "bar": 4, "atBeats": 1.5})",
       {"var:v:layer:t:clip:4:1.5:fade"}},
      {R"({"op": "insert_instance", "instanceId": "i", "newVariant": false})", {"inst:i"}},
      {R"({"op": "insert_instance", "instanceId": "i", "newVariant": {}})", {"inst:i", "var:undefined"}},
      {R"({"op": "save_variant_to_library", "variantId": "v", "name": null})", {"var:v:library", "var:v:name"}},
      {R"({"op": "put_variant"})", {}, "Cannot read properties of undefined (reading 'id')"},
      {R"({"op": "set_treatment", "treatment": null})", {}, "Cannot read properties of null (reading 'id')"},
      {"null", {}, "Cannot read properties of null (reading 'op')"},
      {R"({"op": 3})", {}},
      {R"(["op"])", {}},
      {R"({"op": "create_arrangement"})", {"*"}},
      {R"({"op": "make_unique", "instanceId": "i"})", {"inst:i:variant", "var:undefined"}},
      {R"({"op": "set_layer_sub_bar", "variantId": "v", "trackId": "t"})", {"var:v:layer:t:play:sub"}},
  };
  for (const auto& c : cases) {
    auto k = fk::op_field_keys(parse_j(c.op));
    if (c.error) {
      ASSERT_FALSE(k) << c.op;
      EXPECT_EQ(k.error(), c.error);
    } else {
      ASSERT_TRUE(k) << c.op;
      EXPECT_EQ(*k, c.keys) << c.op;
    }
  }
}

// ---- Other devices' batches ----

h::History with_remotes() {
  // EXPECT is used in this helper because the fatal ASSERT macros only work in functions that
  // return void.
  auto hist = fresh();
  // seq 1, 2: remote; seq 3: a local edit of the name.
  EXPECT_TRUE(hist.apply_tagged(pickup(5), nullptr, Source::Remote, "Pickup", true, nullptr));
  EXPECT_TRUE(hist.apply_tagged(parse_ops(R"([{"op": "set_instance_color", "instanceId": "i1", "color": "red"},
                                              {"op": "rename_arrangement", "arrangementId": "a1", "name": "Far"}])"),
                                nullptr, Source::Remote, std::nullopt, true, nullptr));
  EXPECT_TRUE(hist.apply_tagged(rename("Near"), nullptr, Source::Edit, std::nullopt, true, nullptr));
  return hist;
}

TEST(RemoteUndo, KeepsLaterWorkAndLabelsTheRow) {
  auto hist = with_remotes();
  h::Tag tag{"r1", "q"};
  // With no seq given, the newest remote batch is taken, here row 2. Its color change is undone,
  // and since the instance had no color before, the field disappears.
  auto u = hist.undo_remote_batch_tagged(std::nullopt, nullptr, &tag);
  ASSERT_TRUE(u && *u);
  EXPECT_EQ((*u)->logged, 4u);
  EXPECT_EQ((*u)->kept_remote, 1u);  // the rename: a later edit touched the name
  EXPECT_EQ(name_of(hist), "\"Near\"");
  EXPECT_FALSE(at_path(*hist.doc(), "/instances/i1/color"));
  // The remote row itself can't be undone locally, but the row that reverts it goes on the undo
  // stack like an edit.
  const h::LogEntry* top = hist.top_row(Stack::Undo);
  ASSERT_TRUE(top);
  // Row 2 has no label, so the generic text is used. Row 1 is labelled Pickup, which gives "Undo
  // Pickup" further down.
  EXPECT_EQ(*top->label, "Undo changes from another device");
  EXPECT_EQ(*hist.reverts_of(4), std::vector<uint64_t>{2});
  EXPECT_EQ(std::get<h::BatchHit::Logged>(hist.batch_hit("r1")->v).batch->kept_remote, 1u);
  // Already reverted: nothing to undo, also after the revert itself is undone.
  ASSERT_TRUE(hist.undo_tagged(nullptr, nullptr));
  // Row 2 stays marked as reverted even though the reverting row was just undone, so asking again
  // succeeds with an empty result.
  auto again = hist.undo_remote_batch_tagged(2, nullptr, nullptr);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The older remote batch is still there to undo.
  auto older = hist.undo_remote_batch_tagged(1, nullptr, nullptr);
  ASSERT_TRUE(older && *older);
  EXPECT_EQ(*hist.top_row(Stack::Undo)->label, "Undo Pickup");
  EXPECT_EQ(canon(*at_path(*hist.doc(), "/pickupBars")), "2");
}

TEST(RemoteUndo, SetPlansRefuseWhatTheyCannotUndo) {
  auto hist = with_remotes();
  using K = h::SetRefusal::Kind;
  // Row 3 is the local rename, and a set may hold only remote rows.
  auto not_remote = hist.set_plan({3}, nullptr);
  ASSERT_FALSE(not_remote);
  EXPECT_EQ(not_remote.error().kind, K::NotRemote);
  EXPECT_EQ(not_remote.error().seq, 3u);
  std::vector<uint64_t> only_old{1};
  // The same set passes below with null in place of the second list; with a list that names just
  // row 1 it is refused for its order.
  auto order = hist.set_plan({1, 2}, &only_old);
  ASSERT_FALSE(order);
  EXPECT_EQ(order.error().kind, K::NotNewestFirst);
  auto plan = hist.set_plan({1, 2}, nullptr);
  ASSERT_TRUE(plan);
  // The seqs are given oldest first and planned newest first, so that later changes are taken back
  // before the ones they were built on.
  EXPECT_EQ(plan->seqs, (std::vector<uint64_t>{2, 1}));
  // One op from row 1 and two from row 2.
  EXPECT_EQ(plan->ops, 3u);
  // The ops logged after row 1, the oldest member: two in row 2 and one in row 3.
  EXPECT_EQ(plan->later_ops, 3u);
  auto done = hist.undo_remote_set_tagged({1, 2}, nullptr, nullptr, nullptr);
  ASSERT_TRUE(done);
  // The result is a variant, and StepResult is the alternative for a set that was carried out.
  ASSERT_TRUE(std::holds_alternative<h::StepResult>(*done));
  EXPECT_EQ(std::get<h::StepResult>(*done).kept_remote, 1u);
  // One row covers the whole set, and its reverts are listed in ascending order, unlike the plan.
  EXPECT_EQ(*hist.reverts_of(4), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(canon(*at_path(*hist.doc(), "/pickupBars")), "2");
  auto twice = hist.set_plan({1, 2}, nullptr);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, K::AlreadyReverted);
  EXPECT_EQ(twice.error().seqs, (std::vector<uint64_t>{1, 2}));
}

TEST(RemoteUndo, ASetOfTwoTooLargeForOnePartReportsWhatFits) {
  auto hist = fresh();
  std::string big = "[";
  // The values alternate between 3 and 4, so each op changes the field. The base value is 2, so
  // the first one does as well.
  for (int i = 0; i < 9000; ++i) big += fmt::format(R"({}{{"op": "set_pickup_bars", "pickupBars": {}}})", i ? "," : "", 3 + i % 2);
  big += "]";
  auto ops = parse_ops(big);
  ASSERT_TRUE(hist.apply_tagged(ops, nullptr, Source::Remote, std::nullopt, true, nullptr));
  ASSERT_TRUE(hist.apply_tagged(ops, nullptr, Source::Remote, std::nullopt, true, nullptr));
  auto plan = hist.set_plan({1, 2}, nullptr);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind, h::SetRefusal::Kind::TooManyOps);
  // Two members of 9000 ops each. fits says how many members could go in one part, not how many
  // ops.
  EXPECT_EQ(plan.error().count, 18000u);
  EXPECT_EQ(plan.error().fits, 1u);
  EXPECT_TRUE(hist.set_plan({2}, nullptr));  // one member is never refused for size
}

// ---- Restore and trim ----

h::LogEntry line(uint64_t seq, Source source, std::optional<Stack> stack, std::vector<J> applied,
                 std::vector<J> inverse = {}, std::optional<std::string> label = std::nullopt) {
  // Builds a log line by hand, including ones a live history would not write. The inverse may stay
  // empty; restore accepts such a line in the trim test.
  h::LogEntry e;
  e.seq = seq;
  e.source = source;
  e.stack = stack;
  e.applied = std::move(applied);
  e.inverse = std::move(inverse);
  e.label = std::move(label);
  return e;
}

TEST(Restore, RebuildsTheSameRowsAndRefusesLinesThatDoNotFit) {
  auto hist = fresh();
  auto ok = [&](const h::LogEntry& e, const std::vector<uint64_t>* reverts = nullptr, bool legacy = false) {
    auto r = hist.restore_line(e, nullptr, reverts, legacy);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
  };
  // The fatal check inside the lambda leaves only the lambda, so one wrong message doesn't stop
  // the lines after it.
  auto refused = [&](const h::LogEntry& e, const std::vector<uint64_t>* reverts, const char* message) {
    auto r = hist.restore_line(e, nullptr, reverts, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), message);
  };
  ok(line(1, Source::Edit, Stack::Undo, rename("x"), rename("Song")));
  ok(line(2, Source::Remote, std::nullopt, pickup(4), pickup(2), "P"));
  std::vector<uint64_t> r2{2};
  // Row 2 is remote and comes earlier, yet a Seed line that claims to revert it is refused. The
  // next line fails for another reason: row 1 is a local edit.
  refused(line(3, Source::Seed, Stack::Undo, pickup(2)), &r2,
          "restore_row: row 3's reverts [2] are not remote rows before it");
  std::vector<uint64_t> r1{1};
  refused(line(3, Source::Edit, Stack::Undo, pickup(2)), &r1,
          "restore_row: row 3's reverts [1] are not remote rows before it");
  // A refused line must leave nothing behind; seq 3 is also still free and is taken by the legacy
  // line below.
  EXPECT_FALSE(hist.log().reverts.contains(h::seq_key(3)));
  refused(line(3, Source::Undo, Stack::Undo, rename("Song")), nullptr,
          "restore_row: row 3 (undo) cannot be on the Some(Undo) stack");
  refused(line(2, Source::Edit, Stack::Undo, pickup(2)), nullptr, "restore_row: seq 2 does not follow seq 2");
  refused(line(3, Source::Edit, Stack::Undo, {}), nullptr, "restore_row: row 3 applied nothing");
  // An entry without ops and without a stack is read as a pop marker. It has to follow the last
  // seq just as a row does.
  refused(line(2, Source::Undo, std::nullopt, {}), nullptr, "restore_row: the pop marker's seq 2 does not follow seq 2");
  // A legacy undo line matches the remote row by its label.
  ok(line(3, Source::Edit, Stack::Undo, pickup(2), pickup(4), "Undo P"), nullptr, true);
  // No reverts list was passed: "Undo P" was matched to row 2, whose label is P, and the link was
  // made from that.
  EXPECT_EQ(hist.log().reverted_by_of(2), 3u);
  ok(line(4, Source::Undo, Stack::Redo, pickup(4), pickup(2), "Undo P"));
  EXPECT_EQ(hist.log().redo.size(), 1u);
  // The marker pops row 4 off the redo stack and uses seq 5 without adding a row, so 6 comes next.
  ok(line(5, Source::Redo, std::nullopt, {}));  // a pop marker
  EXPECT_TRUE(hist.log().redo.empty());
  EXPECT_EQ(hist.next_seq(), 6u);
}

TEST(Trim, DropsOldRowsAndRecordsAndRaisesTheFloor) {
  auto hist = fresh();
  h::Tag t1{"old", "q"}, t2{"new", "q"};
  ASSERT_TRUE(hist.apply_tagged(pickup(4), nullptr, Source::Remote, std::nullopt, true, &t1));  // 1
  ASSERT_TRUE(hist.apply_tagged(rename("x"), nullptr, Source::Edit, std::nullopt, true, nullptr));  // 2
  ASSERT_TRUE(hist.undo_remote_batch_tagged(1, nullptr, nullptr));  // 3 reverts 1
  ASSERT_TRUE(hist.apply_tagged(pickup(6), nullptr, Source::Remote, std::nullopt, true, &t2));  // 4
  // The given seq is the first one kept, so 1 drops nothing and 3 drops rows 1 and 2.
  EXPECT_EQ(hist.trim_to(1), 0u);
  EXPECT_EQ(hist.floor(), 1u);
  EXPECT_EQ(hist.trim_to(3), 2u);
  EXPECT_EQ(hist.log().rows.size(), 2u);
  EXPECT_EQ(hist.log().rows.at(0)->entry->seq, 3u);
  EXPECT_EQ(hist.floor(), 3u);
  // A batch id goes with its row: old belonged to row 1 and is forgotten, new belongs to row 4 and
  // is kept.
  EXPECT_FALSE(hist.batch_hit("old"));
  EXPECT_TRUE(hist.batch_hit("new"));
  // Row 3 keeps its list of reverts although row 1 is gone. The lookup in the other direction,
  // from row 1, is dropped.
  EXPECT_TRUE(hist.reverts_of(3));
  EXPECT_FALSE(hist.log().reverted_by_of(1));
  EXPECT_EQ(hist.log().undo.size(), 1u);  // the kept revert row stays undoable
  EXPECT_EQ(hist.log().remote.size(), 1u);
  EXPECT_EQ(hist.later_ops(0, true), 1u);
  // A reverted seq below the floor restores without a row to check.
  std::vector<uint64_t> below{1};
  EXPECT_TRUE(hist.restore_line(line(5, Source::Edit, Stack::Undo, pickup(2)), nullptr, &below, false));
}

TEST(PVec, GrowsAndShrinksLevelByLevelAndCopiesStayApart) {
  h::pvec::PVec<int> v;
  for (int i = 0; i < 33; ++i) v.push(i);
  // Each level resolves 5 bits of the index, so 32 items fit at shift 0 and 1024 at shift 5. The
  // 33rd and the 1025th item each add a level.
  EXPECT_EQ(v.shift(), 5u);
  for (int i = 33; i < 1025; ++i) v.push(i);
  EXPECT_EQ(v.shift(), 10u);
  auto copy = v;
  // Writing to the copy must leave the original's item 7 alone, even if the two share nodes.
  copy.set_at(7, -7);
  EXPECT_EQ(*v.at(7), 7);
  EXPECT_EQ(*copy.at(7), -7);
  while (v.size() > 1024) v.pop();
  // Popping back to exactly 1024, and later to 32, takes the extra level away again.
  EXPECT_EQ(v.shift(), 5u);
  while (v.size() > 32) v.pop();
  EXPECT_EQ(v.shift(), 0u);
  for (int i = 31; i >= 0; --i) EXPECT_EQ(v.pop(), i);
  EXPECT_TRUE(v.empty());
  // Reading past the end and popping an empty vector give an empty result rather than failing.
  EXPECT_FALSE(v.at(0));
  EXPECT_FALSE(v.pop());
  // The original has been emptied by now, and the copy still has its 1025 items.
  EXPECT_EQ(copy.size(), 1025u);
  EXPECT_EQ(*copy.at(1024), 1024);
  EXPECT_FALSE(copy.at(1025));
}

}  // namespace
