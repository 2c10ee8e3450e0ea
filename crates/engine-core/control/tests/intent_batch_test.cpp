/*
 * Pins how an edit request carrying a batch id is answered when it is sent again. parse turns JSON
 * params into an Ask, and a BatchState answers a repeated Ask from its recorded outcomes or from
 * the journal History, or refuses it with a reason. The state tests build the table with a fixed
 * epoch and store floor, record or fly asks and then query it, so the order of calls within a test
 * is part of what it checks. Heads and instants are passed in as arguments. Many messages and JSON
 * details are compared whole, so rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qor_engine_core/base/intent_batch.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/intent/command.hpp"
#include "service/service.hpp"
#include "test_values.hpp"

namespace intent_batch_test {

using qor_engine_core_testing::code_of;
using qor_engine_core_testing::details;
using qor_engine_core_testing::js;

using namespace qor_engine_core::intent_batch;
using qor_json::Object;
using qor_json::Value;
using qor_model::journal::History;

// Both ask() and with_epoch() get this value, so an ask meets the "reopened" refusal only where a
// test changes its epoch.
constexpr const char* kEpoch = "00112233445566aa";
const std::string kDigest = "c1:" + std::string(64, 'a');
// Same form and length as kDigest but another value: the same batch id with this digest counts as
// a different request.
const std::string kOther = "c1:" + std::string(64, 'b');



// Builds the Ask directly, without parse, so nothing here is validated; kind and group keep their
// defaults unless the test sets them afterwards.
Ask ask(std::string id, std::uint64_t fbs, std::string digest = kDigest) {
  Ask a;
  a.batch_id = std::move(id);
  a.digest = std::move(digest);
  a.first_base_epoch = kEpoch;
  a.first_base_seq = fbs;
  return a;
}

/// A history holding tempo edits at seqs 1..n, the one at `batch_seq` carrying a batch id.
History history_to(std::uint64_t n, std::uint64_t batch_seq = 0, std::string batch_id = "", std::string req = "") {
  History h;
  for (std::uint64_t s = 1; s <= n; ++s) {
    qor_model::journal::Entry e(qor_model::journal::Logged(qor_model::command::Command(qor_model::command::ProjectSetTempo{120})));
    e.seq = s;
    e.actor = "user";
    e.scope = {"project"};
    // Seqs start at 1, so the default batch_seq of 0 tags no entry. `req` is the digest that a
    // later lookup compares: an entry tagged with kDigest answers an ask carrying kDigest and
    // refuses one carrying kOther.
    if (s == batch_seq) e.batch = qor_model::journal::BatchKey{batch_id, req};
    h.record(std::make_shared<const qor_model::journal::Entry>(std::move(e)));
  }
  return h;
}

// Each case but the first few leaves one thing wrong, so the pointer in the message shows which
// check fired. A baseSeq of 1.0 is refused although its value is whole, and a null batchId counts
// as absent, which makes the epoch beside it a stray param.
TEST(BatchParse, RefusesMalformedParamsOnTheirPath) {
  struct Case {
    const char* params;
    // Step insists on baseSeq itself. Submit takes either baseSeq or firstBaseSeq, and names
    // firstBaseSeq when both are missing.
    AskKind kind;
    const char* message;
  };
  const Case cases[] = {
      {R"({"batchId":""})", AskKind::Submit, "Invalid params: /batchId: 1-64 bytes of [A-Za-z0-9._:-]"},
      {R"({"batchId":"a b"})", AskKind::Submit, "Invalid params: /batchId: 1-64 bytes of [A-Za-z0-9._:-]"},
      {R"({"batchId":7})", AskKind::Submit, "Invalid params: /batchId: a string"},
      {R"({"batchId":"b","firstBaseEpoch":"00112233445566aa"})", AskKind::Step,
       "Invalid params: /baseSeq: required with batchId"},
      {R"({"batchId":"b","baseSeq":-1})", AskKind::Submit, "Invalid params: /baseSeq: a non-negative integer"},
      {R"({"batchId":"b","baseSeq":1.0})", AskKind::Submit, "Invalid params: /baseSeq: a non-negative integer"},
      {R"({"batchId":"b","firstBaseEpoch":"00112233445566aa"})", AskKind::Submit,
       "Invalid params: /firstBaseSeq: required with batchId"},
      {R"({"batchId":"b","baseSeq":3})", AskKind::Submit,
       "Invalid params: /firstBaseEpoch: required with batchId (the openEpoch read beside firstBaseSeq)"},
      {R"({"batchId":"b","baseSeq":3,"firstBaseEpoch":"0011"})", AskKind::Submit,
       "Invalid params: /firstBaseEpoch: 16 hex digits (an openEpoch)"},
      {R"({"batchId":"b","baseSeq":8,"firstBaseSeq":9,"firstBaseEpoch":"00112233445566aa"})", AskKind::Submit,
       "Invalid params: /firstBaseSeq: above baseSeq"},
      {R"({"firstBaseSeq":3})", AskKind::Submit, "Invalid params: /firstBaseSeq: only allowed with batchId"},
      {R"({"batchId":null,"firstBaseEpoch":"00112233445566aa"})", AskKind::Submit,
       "Invalid params: /firstBaseEpoch: only allowed with batchId"},
  };
  for (const auto& c : cases) {
    // The last argument is the head. At 10 it lies above the seqs in the table, so firstBaseSeq 9
    // over baseSeq 8 fails on their order and not for being ahead of the head.
    auto r = parse(c.kind, js(c.params), kDigest, 10);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().code, -32602) << c.params;
    EXPECT_EQ(r.error().message, c.message) << c.params;
    EXPECT_EQ(code_of(r.error()), "INVALID_PARAMS");
  }
  // 65 bytes is one over the longest id allowed, with characters that are otherwise valid.
  auto long_id = parse(AskKind::Submit, Value(Object{{"batchId", std::string(65, 'a')}}), kDigest, 10);
  ASSERT_FALSE(long_id);
  EXPECT_EQ(details(long_id.error()), js(R"({"pointer":"/batchId","why":"1-64 bytes of [A-Za-z0-9._:-]"})"));
}

TEST(BatchParse, TakesBaseSeqAsFirstBaseSeqAndKeepsTheGroup) {
  auto r = parse(AskKind::Submit, js(R"({"batchId":"x:1","baseSeq":7,"firstBaseEpoch":"00112233445566AA","group":"plan:a"})"),
                 kDigest, 10);
  // The result has two layers: the outer one tells whether the params were valid, the inner one
  // whether they held a batch id. A null batchId therefore succeeds with no Ask inside.
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->first_base_seq, 7u);
  // The epoch keeps the case it was sent in. This matters later, because miss_rule compares it
  // exactly and treats upper case as another epoch.
  EXPECT_EQ((*r)->first_base_epoch, "00112233445566AA");
  EXPECT_EQ((*r)->group, "plan:a");
  auto none = parse(AskKind::Submit, js(R"({"batchId":null})"), kDigest, 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(BatchParse, AheadOfHeadAndMissingDigest) {
  auto r = parse(AskKind::Submit, js(R"({"batchId":"q","firstBaseSeq":11,"firstBaseEpoch":"00112233445566aa"})"), kDigest, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "BATCH_ID_EXPIRED");
  EXPECT_EQ(r.error().message, "firstBaseSeq 11 is above the head 10: resynchronise");
  EXPECT_EQ(details(r.error()), js(R"({"batchId":"q","head":10,"reason":"aheadOfHead","retryable":false})"));
  // firstBaseSeq 1 is within the head of 10, so the absent digest is all that is left to fail on.
  // It is reported as an internal error, not as a bad param.
  auto nd = parse(AskKind::Submit, js(R"({"batchId":"q","firstBaseSeq":1,"firstBaseEpoch":"00112233445566aa"})"),
                  std::nullopt, 10);
  ASSERT_FALSE(nd);
  EXPECT_EQ(nd.error().message, "Internal error");
}

// Only the presence of a param is judged here, not its value: the epoch "x" passes although parse
// would refuse it, and a null batchId is still refused on project.save. `group` alone is let
// through there. With two refused params the path names firstBaseSeq, although the epoch is
// written first.
TEST(BatchDispatch, OnlyTheEditMethodsTakeBatchParams) {
  struct Case {
    const char* method;
    const char* params;
    const char* refused_path;  // nullptr: accepted
  };
  const Case cases[] = {
      {"intent.submit", R"({"batchId":"a","firstBaseSeq":1,"firstBaseEpoch":"x"})", nullptr},
      {"track.copyToScene", R"({"firstBaseEpoch":"x"})", nullptr},
      {"arrangement.applyOps", R"({"batchId":"a","firstBaseSeq":1})", nullptr},
      {"arrangement.applyOps", R"({"batchId":"a","firstBaseEpoch":"x"})", "/firstBaseEpoch"},
      {"project.save", R"({"batchId":null})", "/batchId"},
      {"project.save", R"({"firstBaseEpoch":1,"firstBaseSeq":2})", "/firstBaseSeq"},
      {"project.save", R"({"group":"g"})", nullptr},
  };
  for (const auto& c : cases) {
    // What a method takes is its row's: the table is read by name here.
    auto r = dispatch_check(qor_engine_core::control::batch_takes(c.method), js(c.params));
    if (c.refused_path == nullptr) {
      EXPECT_TRUE(r) << c.method << " " << c.params;
      continue;
    }
    ASSERT_FALSE(r) << c.method << " " << c.params;
    EXPECT_EQ(r.error().message, std::string("Invalid params: ") + c.refused_path + ": not supported on this method");
  }
}

TEST(BatchState, ReplaysAKeptReplyAndRefusesAnotherRequestUnderTheId) {
  auto st = BatchState::with_epoch(kEpoch, 0);
  History h = history_to(5);
  // The false marks an outcome that advanced the document, here to seq 5; true marks one that left
  // it unchanged. The reply is stored with replayed false, and lookup turns it to true and adds
  // the head passed to it (9) and the open epoch.
  st.record(ask("b1", 4), false, 5, js(R"({"seq":5,"replayed":false,"x":[1,2]})"), {});
  auto r = st.lookup(ask("b1", 4), h, 9);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, js(R"({"currentHeadSeq":9,"openEpoch":"00112233445566aa","replayed":true,"seq":5,"x":[1,2]})"));

  auto other = st.lookup(ask("b1", 4, kOther), h, 9);
  ASSERT_FALSE(other);
  EXPECT_EQ(code_of(other.error()), "BATCH_ID_REUSED");
  EXPECT_EQ(other.error().message, "batchId \"b1\" names another request");
  EXPECT_EQ(details(other.error()), js(R"({"batchId":"b1","retryable":false,"seq":5})"));

  // Recorded as unchanged, so the refusal below reports a null seq even though 5 was passed in.
  st.record(ask("u", 4), true, 5, js("{}"), {});
  auto u = st.lookup(ask("u", 4, kOther), h, 9);
  ASSERT_FALSE(u);
  EXPECT_EQ(details(u.error()), js(R"({"batchId":"u","retryable":false,"seq":null})"));

  // A miss is a success holding nothing, not an error. Whether such an ask is still acceptable is
  // judged separately by miss_rule.
  auto miss = st.lookup(ask("new", 4), h, 9);
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss);
}

TEST(BatchState, ReplyCapDecidesWhatIsKept) {
  auto st = BatchState::with_epoch(kEpoch, 0);
  History h = history_to(5);
  auto reply_of = [](std::size_t compact_len) {  // {"k":"…"} is 8 bytes around the text
    return Value(Object{{"k", std::string(compact_len - 8, 'z')}});
  };
  ASSERT_EQ(qor_json::compact(reply_of(kReplyCap)).size(), kReplyCap);
  st.record(ask("fits", 4), true, 5, reply_of(kReplyCap), {});
  // One byte over the cap drops the reply but keeps the entry, so the id is still known to have
  // run. Its size then counts only the 4 bytes of "over", the digest and the fixed overhead.
  st.record(ask("over", 4), true, 5, reply_of(kReplyCap + 1), {});
  ASSERT_TRUE(st.find("fits")->reply);
  EXPECT_FALSE(st.find("over")->reply);
  EXPECT_EQ(st.find("over")->size, 4u + kDigest.size() + kEntryOverhead);

  auto fits = st.lookup(ask("fits", 4), h, 5);
  ASSERT_TRUE(fits && *fits);
  // The outcome was unchanged and no journal entry carries this id, so there is nothing to rebuild
  // a reply from. The retry is refused instead of being taken for a new request.
  auto over = st.lookup(ask("over", 4), h, 5);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "batchId \"over\" ran, and its reply is no longer kept: resynchronise");
  EXPECT_EQ(details(over.error()), js(R"({"batchId":"over","reason":"replyNotKept","retryable":false})"));
}

TEST(BatchState, AnAdvancedReplyNotKeptIsRebuiltFromTheHistory) {
  auto st = BatchState::with_epoch(kEpoch, 0);
  History h = history_to(6, 6, "big", kDigest);
  // The text alone fills the cap and the JSON around it adds 8 bytes, so this reply is not kept.
  // The outcome advanced to seq 6, so lookup can turn to the entry there and take scope and seq
  // from it; the original result is lost and comes back as an empty object.
  st.record(ask("big", 5), false, 6, Value(Object{{"k", std::string(kReplyCap, 'z')}}), {});
  auto r = st.lookup(ask("big", 5), h, 6);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, js(R"({"currentHeadSeq":6,"openEpoch":"00112233445566aa","replayed":true,)"
                    R"("result":{},"scope":["project"],"seq":6})"));
  // The entry at that seq carries another id: nothing can be rebuilt.
  History other = history_to(6, 6, "else", kDigest);
  auto gone = st.lookup(ask("big", 5), other, 6);
  ASSERT_FALSE(gone);
  EXPECT_EQ(details(gone.error()).find("reason")->as_string(), "replyNotKept");
}

TEST(BatchState, AfterAReopenTheHistoryAnswersByBatchId) {
  auto st = BatchState::with_epoch(kEpoch, 6);
  History h = history_to(6, 4, "old", kDigest);
  // The table is empty and its floor is 6, yet an ask based on seq 3 is answered: a batch id found
  // in the history settles the lookup without the floor being applied.
  auto r = st.lookup(ask("old", 3), h, 6);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r).find("seq")->as_number().u, 4u);
  EXPECT_TRUE((**r).find("replayed")->as_bool());
  auto reused_r = st.lookup(ask("old", 3, kOther), h, 6);
  ASSERT_FALSE(reused_r);
  EXPECT_EQ(details(reused_r.error()).find("seq")->as_number().u, 4u);
  auto ask_dup = ask("old", 3);
  ask_dup.kind = AskKind::SceneDuplicate;  // a tempo edit is no scene insert
  auto dup = st.lookup(ask_dup, h, 6);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "Internal error");
}

TEST(BatchState, InFlightEntriesRefuseRetriesUntilTheyLand) {
  auto st = BatchState::with_epoch(kEpoch, 0);
  // fly marks the id as running and returns a token. Passing that token to in_flight_check lets
  // the running request itself through, while a check without it is refused until land is called
  // with the same token.
  const auto token = st.fly(ask("q", 1));
  auto again = st.in_flight_check(ask("q", 1), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(code_of(again.error()), "BATCH_IN_FLIGHT");
  EXPECT_EQ(again.error().message, "batchId \"q\" is still running: retry");
  EXPECT_EQ(details(again.error()), js(R"({"batchId":"q","retryable":true})"));
  // The same id with another digest can't succeed by waiting, so here retryable is false, unlike
  // for the true repeat above.
  auto other = st.in_flight_check(ask("q", 1, kOther), std::nullopt);
  ASSERT_FALSE(other);
  EXPECT_EQ(details(other.error()), js(R"({"batchId":"q","retryable":false,"seq":null})"));
  EXPECT_TRUE(st.in_flight_check(ask("q", 1), token));
  st.land("q", token);
  EXPECT_TRUE(st.in_flight_check(ask("q", 1), std::nullopt));
}

TEST(BatchState, MissRuleReasons) {
  auto st = BatchState::with_epoch(kEpoch, 3);
  History h = history_to(20);
  // Accepted since 4 is above the floor of 3, the epoch matches and the history still holds the
  // seqs after 4.
  EXPECT_TRUE(st.miss_rule(ask("n", 4), h, 20));

  auto up = ask("n", 4);
  up.first_base_epoch = "00112233445566AA";  // the same digits in upper case are another epoch
  auto re = st.miss_rule(up, h, 20);
  ASSERT_FALSE(re);
  EXPECT_EQ(re.error().message, "firstBaseSeq 4 was read in another open of the document: resynchronise");
  EXPECT_EQ(details(re.error()),
            js(R"({"batchId":"n","openEpoch":"00112233445566aa","reason":"reopened","retryable":false})"));

  History empty;  // holds nothing: the first kept seq is head + 1
  // With head 10 and nothing held, the log keeps 11 on. An ask based on 5 would need the entries 6
  // to 10 to prove its batch never ran. Based on 10 it needs none of them, so that one is accepted
  // below.
  auto tr = st.miss_rule(ask("n", 5), empty, 10);
  ASSERT_FALSE(tr);
  EXPECT_EQ(tr.error().message, "lines after firstBaseSeq 5 may be trimmed (the log keeps 11 on): resynchronise");
  EXPECT_EQ(details(tr.error()), js(R"({"batchId":"n","firstKeptSeq":11,"reason":"trimmed","retryable":false})"));
  EXPECT_TRUE(st.miss_rule(ask("n", 10), empty, 10));

  // The floor itself is refused too: 3 against a floor of 3 fails, while 4 passed at the start of
  // this test.
  auto fl = st.miss_rule(ask("n", 3), h, 20);
  ASSERT_FALSE(fl);
  EXPECT_EQ(fl.error().message, "a reply at or below seq 3 may be forgotten: resynchronise");
  EXPECT_EQ(details(fl.error()),
            js(R"({"batchId":"n","firstKeptSeq":1,"reason":"storeFloor","retryable":false,"storeFloorSeq":3})"));
  // A table opened at the head accepts that very seq while the head has not moved.
  auto at_head = BatchState::with_epoch(kEpoch, 20);
  EXPECT_TRUE(at_head.miss_rule(ask("n", 20), h, 20));
}

TEST(BatchState, EvictingAnUnchangedOutcomeRaisesTheStoreFloor) {
  auto st = BatchState::with_epoch(kEpoch, 0);
  History h = history_to(20);
  st.record(ask("a", 11), true, 12, js("{}"), {});
  EXPECT_EQ(st.store_floor_seq(), 0u);
  // Recording an id again evicts its earlier outcome. That one was unchanged at seq 12 and left no
  // trace in the journal, so the floor rises to 12 and asks based at or below it are refused from
  // then on. The advanced outcome at 13 can still be found in the history, so evicting it next
  // moves nothing.
  st.record(ask("a", 11), false, 13, js("{}"), {});  // the old outcome goes first
  EXPECT_EQ(st.store_floor_seq(), 12u);
  auto r = st.miss_rule(ask("unknown", 12), h, 20);
  ASSERT_FALSE(r);
  EXPECT_EQ(details(r.error()).find("reason")->as_string(), "storeFloor");
  st.record(ask("a", 11), false, 14, js("{}"), {});  // an advanced outcome leaves the floor alone
  EXPECT_EQ(st.store_floor_seq(), 12u);
}

TEST(BatchState, ByteCapEvictsTheOldestWhateverItsGroup) {
  auto st = BatchState::with_epoch(kEpoch, 0);
  const Value big(Object{{"k", std::string(200000, 'z')}});
  auto first = ask("first", 1);
  first.group = "plan:keep";
  st.record(first, false, 1, big, {});
  // Together with "first" this offers 91 replies of about 200 kB, more than the byte cap holds.
  // The plan group that protects entries from the count cap gives no protection here, so the
  // oldest goes.
  for (int i = 0; i < 90; ++i) st.record(ask("b" + std::to_string(i), 1), false, 1, big, {});
  EXPECT_LE(st.kept_bytes(), kKeptBytesCap);
  EXPECT_EQ(st.find("first"), nullptr);
  EXPECT_NE(st.find("b89"), nullptr);
  // 200000 is the text of one entry, and 200 leaves room for the JSON around it, the id, the
  // digest and the overhead. If one more such entry still fitted, eviction would have gone too
  // far.
  EXPECT_GT(st.kept_bytes() + 200000 + 200, kKeptBytesCap);  // nothing more than needed went
}

TEST(BatchState, CountCapSparesARecentPlanGroup) {
  using std::chrono::seconds;
  const Instant t0{};
  auto st = BatchState::with_epoch(kEpoch, 0);
  auto in_group = [](std::string id) {
    auto a = ask(std::move(id), 1);
    a.group = "plan:g";
    return a;
  };
  // Fills the table exactly to its cap with entries of one group, all touched at t0.
  for (std::size_t i = 0; i < kEntryCap; ++i) st.record(in_group("g" + std::to_string(i)), false, 1, js("{}"), t0);
  const Instant now = t0 + seconds(10);
  st.record(ask("loose", 1), false, 1, js("{}"), now);
  // Ten seconds later the whole group is still spared, so the only entry that can go is the
  // ungrouped newcomer itself.
  EXPECT_EQ(st.find("loose"), nullptr);
  EXPECT_EQ(st.size(), kEntryCap);
  // A newcomer of the spared group stays, which lets the table exceed its cap by one. It also
  // renews the group's minute, now counted from t0 + 10 s.
  st.record(in_group("g-new"), false, 1, js("{}"), now);
  EXPECT_EQ(st.size(), kEntryCap + 1);
  EXPECT_NE(st.find("g0"), nullptr);
  // A minute after the group's last touch its oldest entries may go.
  st.record(ask("late", 1), false, 1, js("{}"), now + seconds(59));
  // This is 69 s after t0 but only 59 s after g-new, so the group is still spared and "late" is
  // dropped.
  EXPECT_EQ(st.size(), kEntryCap + 1);
  EXPECT_EQ(st.find("late"), nullptr);
  // Another group's record may evict from a group untouched for a minute, oldest first.
  auto other = ask("h1", 1);
  other.group = "plan:h";
  st.record(other, false, 1, js("{}"), now + seconds(60));
  // h1 brings the count to the cap plus 2, and the group has now been untouched for 60 s. The two
  // oldest, g0 and g1, go to get back to the cap, and g2 stays.
  EXPECT_EQ(st.size(), kEntryCap);
  EXPECT_EQ(st.find("g0"), nullptr);
  EXPECT_NE(st.find("g2"), nullptr);
  EXPECT_NE(st.find("h1"), nullptr);
  EXPECT_EQ(st.find("g1"), nullptr);
}

TEST(BatchState, OpenedMakesAFreshLowerCaseEpoch) {
  auto a = BatchState::opened(4);
  auto b = BatchState::opened(4);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->epoch().size(), 16u);
  EXPECT_EQ(a->epoch().find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two opens at the same head must differ, or miss_rule could not tell an ask read in an earlier
  // open from a current one.
  EXPECT_NE(a->epoch(), b->epoch());
  EXPECT_EQ(a->store_floor_seq(), 4u);
  // The leading zero byte and the 0x01 check that each byte gives two digits; dropping zeros would
  // make an epoch shorter than 16.
  const std::uint8_t bytes[8] = {0x00, 0x01, 0xab, 0xcd, 0xef, 0x10, 0x9f, 0xff};
  EXPECT_EQ(epoch_hex(bytes), "0001abcdef109fff");
}

TEST(BatchSize, LowerBoundOfTheCompactLength) {
  // Exact where every scalar is one character or a string; below it otherwise.
  for (const char* text : {R"({"a":[1,"xy",0],"b":{}})", R"([])", R"("s")", R"([[],[[]]])"}) {
    EXPECT_EQ(size_at_least(js(text), 1000), qor_json::compact(js(text)).size()) << text;
  }
  // The compact text is 17 characters, but a scalar that is not a string counts as one: 2
  // brackets, 2 commas and 3 scalars give 7.
  EXPECT_EQ(size_at_least(js(R"([true,null,12345])"), 1000), 7u);
  // The second argument caps the count: a text of over 5000 bytes reports just 100.
  EXPECT_EQ(size_at_least(Value(Object{{"k", std::string(5000, 'z')}}), 100), 100u);
}

}  // namespace intent_batch_test
