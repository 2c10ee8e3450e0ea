/*
 * Checks the ledgers kept in a package, from the request parameters to the page text sent back.
 * Entries pass goals::check_entries, become lines through goals::line, and are stored by
 * goals::append, which must be given the next seq; the page functions then join the stored lines
 * into one JSON object. Compaction drops lines from the front, so pages and heads are checked on a
 * log that no longer starts at 1. The last tests damage the log file of a closed package and open
 * it again. Each test works on a package in its own scratch directory.
 */
#include <gtest/gtest.h>

#include "package_fixture.hpp"
#include "qor_engine_core/persistence/app_log.hpp"
#include "qor_engine_core/persistence/app_logs.hpp"
#include "qor_engine_core/persistence/goals.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "test_values.hpp"

namespace goals_test {

namespace {

using qor_engine_core_testing::js;

using namespace qor_engine_core;
using qor_json::Object;
using qor_json::Value;


// Builds parameters with n valid entries, so that a refusal can only come from their number.
Value entries_of(std::size_t n) {
  qor_json::Array a;
  for (std::size_t i = 0; i < n; ++i) a.push_back(js(R"({"kind":"k"})"));
  return Value(Object{{"entries", Value(std::move(a))}});
}

TEST(LedgerCheck, RefusesBadEntriesOnTheirPath) {
  struct Case {
    Value params;
    const char* message;
  };
  const Case cases[] = {
      {js(R"({"entries":{}})"), "Invalid params: /entries: an array of entry objects"},
      {js(R"({})"), "Invalid params: /entries: an array of entry objects"},
      {entries_of(0), "Invalid params: /entries: 1 to 256 entries, not 0"},
      {entries_of(257), "Invalid params: /entries: 1 to 256 entries, not 257"},
      {js(R"({"entries":[{"kind":""}]})"), "Invalid params: /entries/0/kind: a string of 1 to 64 bytes"},
      {js(R"({"entries":[{"kind":"a"},3]})"), "Invalid params: /entries/1: an object"},
      {js(R"({"entries":[{"kind":1}]})"), "Invalid params: /entries/0/kind: a string of 1 to 64 bytes"},
      {Value(Object{{"entries", Value(qor_json::Array{Value(Object{{"kind", std::string(65, 'k')}})})}}),
       "Invalid params: /entries/0/kind: a string of 1 to 64 bytes"},
      {Value(Object{{"entries", Value(qor_json::Array{Value(Object{{"kind", "k"}, {"v", Value::f64(1.0 / 0.0)}})})}}),
       "Invalid params: /entries/0: canonical JSON: inf is not representable"},
  };
  // The path names the first bad entry, counted from 0: a good entry followed by 3 gives
  // /entries/1. The infinite number is built as a Value because JSON text cannot spell it, and it
  // is refused only when the entry is put into canonical form.
  for (const auto& c : cases) {
    auto r = goals::check_entries(c.params);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, -32602);
  }
}

TEST(LedgerCheck, CanonicalLengthLimitAndFractionalNumbers) {
  // {"kind":"k","v":"…"} is 19 bytes around the text.
  auto sized = [](std::size_t len) {
    // len must be at least 19, since the subtraction is unsigned. For 65536 the text is 65517
    // bytes long.
    return Value(Object{{"entries", Value(qor_json::Array{Value(Object{{"kind", "k"}, {"v", std::string(len - 19, 'x')}})})}});
  };
  auto ok = goals::check_entries(sized(goals::kMaxEntryBytes));
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].canonical_len, goals::kMaxEntryBytes);
  auto over = goals::check_entries(sized(goals::kMaxEntryBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Invalid params: /entries/0: at most 65536 bytes canonical, not 65537");

  auto f = goals::check_entries(js(R"({"entries":[{"kind":"k","v":1.50,"n":[{"w":2e0}]}]})"));
  ASSERT_TRUE(f);
  // The canonical form sorts the keys and shortens the numbers: n moves before v, 1.50 becomes 1.5
  // and 2e0 becomes 2.
  EXPECT_EQ(qor_json::compact((*f)[0].value), R"({"kind":"k","n":[{"w":2}],"v":1.5})");
  // The search goes down through arrays and objects, and finds the 0.5 two levels below the top.
  EXPECT_TRUE(goals::has_float(js(R"([1,{"a":[0.5]}])")));
  EXPECT_FALSE(goals::has_float(js(R"([1,-2,{"a":[3]}])")));
}

TEST(LedgerLine, ByteCountMatchesTheStoredLine) {
  // Counted out: 13 bytes for {"actor":"a", then 7 for "at":5, then 8 for "entry": then the 12 of
  // the entry, 9 for ,"seq":7} and 1 for the newline, 50 in all.
  EXPECT_EQ(goals::line_bytes("a", 5, std::nullopt, 12, 7), 50u);
  qor_engine_core_testing::Scratch s;
  auto pkg = qor_engine_core_testing::make_package(s.dir() / "l.qorproject");
  const Value entry = js(R"({"kind":"goal","text":"a \"quoted\" line\n"})");
  const std::uint64_t len = qor_json::compact(entry).size();
  struct Case {
    std::string actor;
    std::uint64_t at;
    std::optional<goals::Batch> batch;
  };
  // The rows vary what changes the length: an actor with a quote that needs escaping, times of 13,
  // 1 and 2 digits, and a batch that is absent, short or long.
  const Case cases[] = {{"user", 1700000000123, std::nullopt},
                        {"agent:x\"y", 0, goals::Batch{1, 3}},
                        {"plugin:p", 99, goals::Batch{123456, 12}}};
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    // The line is built without a seq; append adds the one passed here, which has to follow the
    // last stored one.
    auto r = goals::append(&pkg, true, app_logs::kGoals, {goals::line(c.actor, c.at, c.batch, entry)}, seq);
    ASSERT_TRUE(r) << r.error().error.message;
    EXPECT_EQ(std::get<qor_engine_core::writer::LedgerResult::Appended>(r->v).head.last_seq, seq);
    ASSERT_TRUE(r) << r.error().error.message;
    auto text = pkg.log(app_logs::kGoals)->line_at(seq);
    ASSERT_TRUE(text);
    // line_at returns the line without its newline, while line_bytes counts it, hence the added 1.
    EXPECT_EQ(goals::line_bytes(c.actor, c.at, c.batch, len, seq), text->size() + 1) << *text;
    ++seq;
  }
  EXPECT_EQ(*pkg.log(app_logs::kGoals)->line_at(2),
            R"({"actor":"agent:x\"y","at":0,"batch":{"first":1,"n":3},"entry":{"kind":"goal","text":"a \"quoted\" line\n"},"seq":2})");
}

// Gives each test a log of nine actions compacted to start at 5, so that asking from below the
// first seq is a real case.
class LedgerPages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::uint64_t s = 1; s <= 9; ++s) {
      auto r = goals::append(&pkg, true, app_logs::kActions,
                             {goals::line("user", s, std::nullopt, Value(Object{{"kind", "k"}}))}, s);
      ASSERT_TRUE(r) << r.error().error.message;
    }
    auto c = goals::compact(&pkg, true, app_logs::kActions, 5);  // the log now holds 5 to 9
    ASSERT_TRUE(c) << c.error().error.message;
    const auto& done = std::get<qor_engine_core::writer::LedgerResult::Compacted>(c->v);
    EXPECT_EQ(done.dropped, 4u);
    EXPECT_EQ(done.head.first_seq, 5u);
    log = pkg.log(app_logs::kActions);
    ASSERT_NE(log, nullptr);
  }
  // Dereferences without a check: s must be a seq the log still holds.
  std::string line(std::uint64_t s) { return *log->line_at(s); }
  // Must be declared before pkg, whose initializer uses the directory; members are also destroyed
  // in reverse, so the package goes before its directory does.
  qor_engine_core_testing::Scratch s;
  qor_package::package::Package pkg = qor_engine_core_testing::make_package(s.dir() / "p.qorproject");
  const qor_package::log::Log* log = nullptr;
};

TEST_F(LedgerPages, PageFromBelowTheFirstSeqWithLimitAndBound) {
  // From 0 the page starts at the first line kept, 5. The limit of 2 ends it at 6, and nextSeq 7
  // is where the next call goes on.
  EXPECT_EQ(goals::render_page(log, 0, 2, std::nullopt),
            "{\"entries\":[" + line(5) + "," + line(6) + "],\"lastSeq\":9,\"nextSeq\":7}");
  // The bound caps lastSeq as well: with 5 the page reports 5, though the log runs to 9.
  EXPECT_EQ(goals::render_page(log, 0, 10, 5), "{\"entries\":[" + line(5) + "],\"lastSeq\":5,\"nextSeq\":6}");
  // Past the end, nextSeq repeats the seq asked for instead of falling back to 10.
  EXPECT_EQ(goals::render_page(log, 12, 10, std::nullopt), R"({"entries":[],"lastSeq":9,"nextSeq":12})");
  EXPECT_EQ(app_log::render_page_with_head(log, 8, 10, std::nullopt, "00112233445566aa"),
            "{\"entries\":[" + line(8) + "," + line(9) +
                "],\"firstSeq\":5,\"lastSeq\":9,\"nextSeq\":10,\"openEpoch\":\"00112233445566aa\"}");
  EXPECT_TRUE(qor_json::parse(goals::render_page(log, 0, 10, std::nullopt)));
}

TEST_F(LedgerPages, WithoutALogThePageIsEmpty) {
  // Seqs begin at 1, so asking from 0 gives nextSeq 1, while the 4 asked for below is kept.
  EXPECT_EQ(goals::render_page(nullptr, 0, 10, std::nullopt), R"({"entries":[],"lastSeq":0,"nextSeq":1})");
  EXPECT_EQ(app_log::render_page_with_head(nullptr, 4, 10, std::nullopt, "e"),
            R"({"entries":[],"firstSeq":0,"lastSeq":0,"nextSeq":4,"openEpoch":"e"})");
}

TEST_F(LedgerPages, HeadCompactionAndRefusals) {
  auto head = goals::head_of(pkg, app_logs::kActions);
  EXPECT_EQ(head.first_seq, 5u);
  EXPECT_EQ(head.last_seq, 9u);
  EXPECT_EQ(goals::info(head), Value(Object{{"bytes", log->size()}, {"firstSeq", 5u}, {"lastSeq", 9u}}));
  EXPECT_EQ(goals::head_of(pkg, app_logs::kGoals), goals::GoalsHead{});

  // From 8 with a limit of 1: nextSeq 9 is not above lastSeq 9, which tells the reader that a line
  // is left.
  auto page = goals::read(&pkg, qor_engine_core::writer::Ledger::Actions, {8, 1, std::nullopt, "e"});
  const auto& bytes = *std::get<qor_engine_core::writer::LedgerResult::Page>(page.v).bytes;
  EXPECT_EQ(bytes, "{\"entries\":[" + line(8) + "],\"firstSeq\":5,\"lastSeq\":9,\"nextSeq\":9,\"openEpoch\":\"e\"}");

  auto c = goals::compact(&pkg, true, app_logs::kActions, 8);
  ASSERT_TRUE(c) << c.error().error.message;
  EXPECT_EQ(std::get<qor_engine_core::writer::LedgerResult::Compacted>(c->v).head.first_seq, 8u);

  // 99 lies beyond the last seq, 9. The refusal carries no write_failure, which sets it apart from
  // a write that was tried and failed.
  auto bad = goals::compact(&pkg, true, app_logs::kActions, 99);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().write_failure);

  // The seq 10 is the right one here, so the refusal comes from the false flag alone.
  auto ro = goals::append(&pkg, false, app_logs::kActions, {goals::line("u", 1, std::nullopt, js("{}"))}, 10);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().error.message, "The project is read-only: the package takes no writes");
  EXPECT_FALSE(ro.error().write_failure);
  EXPECT_FALSE(goals::append(nullptr, true, app_logs::kActions, {}, 1));
  // 42 leaves a gap after 9. Unlike the refusals above, this one counts as a write failure, and
  // its text ends the message.
  auto wrong_seq = goals::append(&pkg, true, app_logs::kActions, {goals::line("u", 1, std::nullopt, js("{}"))}, 42);
  ASSERT_FALSE(wrong_seq);
  ASSERT_TRUE(wrong_seq.error().write_failure);
  EXPECT_EQ(wrong_seq.error().error.message, "The project is read-only: a write failed: " + *wrong_seq.error().write_failure);
}

TEST(LedgerPageCap, TheFirstLineIsAlwaysTakenAndTheCapStopsTheRest) {
  qor_engine_core_testing::Scratch s;
  auto pkg = qor_engine_core_testing::make_package(s.dir() / "c.qorproject");
  // Far above kMaxEntryBytes, yet append stores it: that limit is applied by check_entries, which
  // this test does not call.
  const std::string big(3 * 1024 * 1024, 'x');
  for (std::uint64_t seq = 1; seq <= 4; ++seq) {
    auto r = goals::append(&pkg, true, app_logs::kGoals,
                           {goals::line("u", 1, std::nullopt, Value(Object{{"kind", "k"}, {"v", big}}))}, seq);
    ASSERT_TRUE(r) << r.error().error.message;
  }
  auto page = goals::render_entries(pkg.log(app_logs::kGoals), 1, 10, std::nullopt);
  EXPECT_EQ(page.next_seq, 3u);  // two lines of ~3 MiB fit below 8 MiB, a third does not
  EXPECT_LE(page.buf.size(), goals::kPageCap);
}

}  // namespace

namespace {

using namespace qor_engine_core;
using qor_json::Object;
using qor_json::Value;

/// A goal ledger of `n` appended lines in a package that is then closed.
std::filesystem::path ledger_package(const qor_engine_core_testing::Scratch& s, std::uint64_t n) {
  const auto at = s.dir() / "damaged.qorproject";
  auto pkg = qor_engine_core_testing::make_package(at);
  for (std::uint64_t seq = 1; seq <= n; ++seq) {
    auto r = goals::append(&pkg, true, app_logs::kGoals,
                           {goals::line("user", seq, std::nullopt, Value(Object{{"kind", "k"}, {"n", seq}}))}, seq);
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
    // path.
    EXPECT_TRUE(r) << r.error().error.message;
  }
  // pkg is destroyed on return, so the callers change and reopen a file that no package holds
  // open.
  return at;
}

TEST(LedgerDamage, ATornLastLineIsCutAtOpenAndTheLedgerGoesOn) {
  qor_engine_core_testing::Scratch s;
  const auto at = ledger_package(s, 3);
  {
    // The inner block closes the stream, so the half line is in the file before the package opens
    // it.
    std::ofstream f(at / app_logs::kGoals, std::ios::binary | std::ios::app);
    f << R"({"actor":"user","at":4,"entry":{"kind")";  // a crash mid-append
  }
  auto pkg = qor_package::package::Package::open(at, qor_engine_core_testing::options());
  ASSERT_TRUE(pkg) << pkg.error().message();
  const auto head = goals::head_of(*pkg, app_logs::kGoals);
  EXPECT_EQ(head.last_seq, 3u);
  auto page = qor_json::parse(goals::render_page(pkg->log(app_logs::kGoals), 0, 10, std::nullopt));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->find("entries")->as_array().size(), 3u);
  EXPECT_EQ(page->find("nextSeq")->as_number().u, 4u);
  // Seq 4 is free again: the torn line used up no number.
  auto r = goals::append(&*pkg, true, app_logs::kGoals, {goals::line("user", 4, std::nullopt, Value(Object{{"kind", "k"}}))}, 4);
  ASSERT_TRUE(r) << r.error().error.message;
  EXPECT_EQ(goals::head_of(*pkg, app_logs::kGoals).last_seq, 4u);
}

TEST(LedgerDamage, ADamagedMiddleLineNeverReachesAPage) {
  qor_engine_core_testing::Scratch s;
  const auto at = ledger_package(s, 3);
  std::string text = qor_engine_core_testing::slurp(at / app_logs::kGoals);
  const auto second = text.find('\n') + 1;
  text.replace(second, 1, "#");  // line 2 is no longer JSON
  qor_engine_core_testing::spit(at / app_logs::kGoals, text);
  auto pkg = qor_package::package::Package::open(at, qor_engine_core_testing::options());
  ASSERT_TRUE(pkg) << pkg.error().message();
  const auto* log = pkg->log(app_logs::kGoals);
  auto page = qor_json::parse(goals::render_page(log, 0, 10, std::nullopt));
  ASSERT_TRUE(page) << "a page is always one JSON value";
  for (const auto& e : page->find("entries")->as_array()) EXPECT_TRUE(e.is_object());
  const auto head = goals::head_of(*pkg, app_logs::kGoals);
  // Seqs start at 1 without gaps, so the number of entries equals the last seq.
  EXPECT_EQ(page->find("lastSeq")->as_number().u, head.last_seq);
  // The package cuts the uncommitted tail at the damage: the page holds what stays, in order.
  EXPECT_EQ(page->find("entries")->as_array().size(), head.last_seq);
  EXPECT_LT(head.last_seq, 3u);
}

}  // namespace

}  // namespace goals_test
