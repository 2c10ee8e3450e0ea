/*
 * Checks the two steps behind intent.history: query validates the JSON params into a Query, and
 * reply combines it with a Context describing the open document into the answer. The reply tests
 * fill a Query directly, so they do not depend on the param checks. Entries are plain tempo edits,
 * since only their number and seqs matter.
 */
#include <gtest/gtest.h>

#include <memory>

#include "qor_engine_core/base/intent_history.hpp"
#include "qor_json/read.hpp"
#include "qor_model/intent/command.hpp"
#include "test_values.hpp"

namespace intent_history_test {

using qor_engine_core_testing::js;

using namespace qor_engine_core::intent_history;
using qor_json::Value;


// Records seqs 1 to n without gaps, each with its own tempo (101 for seq 1). The caller must keep
// the result alive while a Context points at it.
qor_model::journal::History tempo_history(std::uint64_t n) {
  qor_model::journal::History h;
  for (std::uint64_t s = 1; s <= n; ++s) {
    qor_model::journal::Entry e(qor_model::journal::Logged(qor_model::command::Command(qor_model::command::ProjectSetTempo{100.0 + s})));
    e.seq = s;
    e.actor = "user";
    h.record(std::make_shared<const qor_model::journal::Entry>(std::move(e)));
  }
  return h;
}

// Where two params are wrong, one is reported, and not by the order they were written in: "other"
// is named before "zeta". An empty pointer, as for "[1]", means the params as a whole.
TEST(HistoryQuery, RefusesBadParamsOnTheirPath) {
  struct Case {
    const char* params;
    const char* message;
  };
  const Case cases[] = {
      {"[1]", "Invalid params: : params must be an object"},
      {R"({"limit":0})", "Invalid params: /limit: 1-16"},
      {R"({"limit":17})", "Invalid params: /limit: 1-16"},
      {R"({"limit":2.0})", "Invalid params: /limit: a non-negative integer"},
      {R"({"limit":-1})", "Invalid params: /limit: a non-negative integer"},
      {R"({"limit":4,"zeta":1,"other":1})", "Invalid params: /other: not a param of intent.history"},
      {R"({"undoBefore":"3"})", "Invalid params: /undoBefore: a non-negative integer"},
      {R"({"redoAfter":1.5,"baseSeq":-2})", "Invalid params: /redoAfter: a non-negative integer"},
  };
  for (const auto& c : cases) {
    Value p = js(c.params);
    auto q = query(&p);
    ASSERT_FALSE(q) << c.params;
    EXPECT_EQ(q.error().code, -32602);
    EXPECT_EQ(q.error().message, c.message) << c.params;
  }
}

TEST(HistoryQuery, DefaultsAndAcceptedForms) {
  auto none = query(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->limit, 8u);
  // Null params, an empty object and a null limit all mean the default of 8. `actor` is accepted,
  // not refused as unknown.
  for (const char* text : {"null", "{}", R"({"actor":"user"})", R"({"limit":null})"}) {
    Value p = js(text);
    auto q = query(&p);
    ASSERT_TRUE(q) << text;
    EXPECT_EQ(q->limit, 8u) << text;
  }
  Value p = js(R"({"limit":16,"undoBefore":9,"redoAfter":2,"baseSeq":42})");
  auto q = query(&p);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->limit, 16u);
  EXPECT_EQ(q->undo_before, 9u);
  EXPECT_EQ(q->redo_after, 2u);
  EXPECT_EQ(q->base_seq, 42u);
}

TEST(HistoryReply, AddsTheDocumentFieldsToTheSummary) {
  auto h = tempo_history(20);
  // The last two values are the read-only and held flags, set differently so that swapping them
  // would show in the reply.
  Context cx{"0123456789abcdef", &h, 20, true, false};
  Query q;
  auto r = reply(cx, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("seq")->as_number().u, 20u);
  EXPECT_EQ(r->find("firstSeq")->as_number().u, 1u);
  EXPECT_EQ(r->find("openEpoch")->as_string(), "0123456789abcdef");
  EXPECT_TRUE(r->find("readOnly")->as_bool());
  EXPECT_FALSE(r->find("held")->as_bool());
  EXPECT_EQ(r->find("undo")->as_array().size(), 8u);
  // The default limit lists 8 of the 20 edits, so more remain to be asked for.
  EXPECT_TRUE(r->find("undoMore")->as_bool());
  q.limit = 16;
  EXPECT_EQ(reply(cx, q)->find("undo")->as_array().size(), 16u);
}

TEST(HistoryReply, BaseSeqMustBeTheDocumentsSeq) {
  auto h = tempo_history(42);
  Context cx{"0123456789abcdef", &h, 42, false, true};
  Query q;
  // A base_seq that is set must equal the document's seq exactly; left unset, it is not checked.
  // The refusal carries the current seq, 42, so the caller can ask again with it.
  q.base_seq = 41;
  auto r = reply(cx, q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "baseSeq 41 is not the document's seq 42");
  EXPECT_EQ(*r.error().data, js(R"({"details":{"seq":42},"errorCode":"SEQ_CONFLICT"})"));
  q.base_seq = 42;
  EXPECT_TRUE(reply(cx, q));
}

TEST(HistoryReply, AnEmptyHistoryStartsAfterTheSeq) {
  qor_model::journal::History h;
  Context cx{"0123456789abcdef", &h, 0, false, false};
  auto r = reply(cx, Query{});
  ASSERT_TRUE(r);
  // With no entry to take it from, the first seq is the document's seq plus one: 0 + 1.
  EXPECT_EQ(r->find("firstSeq")->as_number().u, 1u);
  EXPECT_EQ(r->find("undoDepth")->as_number().u, 0u);
}

}  // namespace intent_history_test
