/*
 * Pins the exact figures the cost functions give for JSON values, op batches, lists and history
 * steps. Expected sizes are fixed numbers or sums built with size_of, whose measure the first test
 * checks against literals, so the later sums rest on that test. Batches enter as wire values
 * parsed from text and are priced against the base document, a small literal one or none. The cap
 * matters: under kControlCap pricing can stop early, so the tests that add up full inverse sizes
 * pass kNoCap.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ops_fixture.hpp"
#include "qor_contract/cost.hpp"
#include "qor_contract/history.hpp"
#include "qor_json/read.hpp"

namespace {

using namespace contract_test;
using qor_contract::js::J;
namespace cost = qor_contract::cost;
namespace h = qor_contract::history;

std::vector<qor_json::Value> wire_ops(std::string_view text) {
  // EXPECT_TRUE lets the test go on after a failed parse, so the return checks v again before
  // reading it. Text that parses to something other than an array yields an empty list without a
  // failure.
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v && v->is_array() ? v->as_array() : std::vector<qor_json::Value>{};
}

uint64_t size_of(std::string_view text) { return cost::j_bytes(parse_j(text), 0, cost::kNoCap); }

TEST(CostMeasure, CountsJsonText) {
  struct Case {
    const char* value;
    uint64_t bytes;
  };
  // The measure is a bound, not the exact text length: either boolean counts 5 and a number a flat
  // 24. Each element or member also pays for a comma, so [1, 2] is 2 + 2 * (24 + 1) = 52 and {"a":
  // "x"} is 2 + 3 + 1 + 3 + 1 = 10.
  const Case cases[] = {
      {"null", 4}, {"true", 5}, {"false", 5}, {"123456789.5", 24}, {R"("ab")", 4}, {R"("a\"b")", 6},
      {R"("\u0001")", 8}, {R"("\t")", 4}, {"[]", 2}, {"[1, 2]", 52}, {R"({"a": "x"})", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(size_of(c.value), c.bytes) << c.value;
    auto w = qor_json::parse(c.value);
    ASSERT_TRUE(w);
    // The wire value and the parsed J must measure alike, since the expected batch sizes below
    // come from the J form while batch_cost reads wire values.
    EXPECT_EQ(cost::value_bytes(*w, 0, cost::kNoCap), c.bytes) << c.value;
  }
  // The measure stops at the allowance.
  EXPECT_LT(cost::j_bytes(parse_j(R"(["aaaaaaaaaa", "bbbbbbbbbb", "cccccccccc"])"), 0, 12), 30u);
}

TEST(CostBatch, FiguresAndTheInlineDecision) {
  J doc = parse_j(kBaseDoc);
  auto priced = [&](std::string_view ops, uint64_t cap = cost::kControlCap) {
    return cost::batch_cost(&doc, wire_ops(ops), cap);
  };
  cost::Cost empty = priced("[]");
  EXPECT_EQ(empty, cost::Cost{});
  EXPECT_TRUE(empty.runs_inline());
  std::string one = R"({"op": "set_pickup_bars", "pickupBars": 3})";
  cost::Cost c1 = priced("[" + one + "]");
  // One op plus one started page of op bytes plus one of inverse bytes. Four copies still fit in
  // the same two pages, hence 4 + 1 + 1 = 6 below.
  EXPECT_EQ(c1.figure(), 3u);
  EXPECT_TRUE(c1.runs_inline());
  std::string four = fmt::format("[{0},{0},{0},{0}]", one);
  EXPECT_EQ(priced(four).figure(), 6u);
  EXPECT_TRUE(priced(four).runs_inline());
  cost::Cost five = priced(fmt::format("[{0},{0},{0},{0},{0}]", one));
  EXPECT_EQ(five.ops, 5u);
  EXPECT_EQ(five.op_bytes, c1.op_bytes);  // pricing stopped after the first op
  EXPECT_FALSE(five.runs_inline());
  cost::Cost seven = priced(fmt::format("[{0},{0},{0},{0},{0},{0},{0}]", one));
  // Seven ops exceed the cap by count alone, so no op is measured and the byte fields stay zero.
  EXPECT_EQ(seven, (cost::Cost{7, 0, 0, 0, 0}));
  cost::Cost junk = priced(R"([5])", cost::kNoCap);
  EXPECT_EQ(junk.op_bytes, 24u);
  EXPECT_EQ(junk.inverse_bytes, 48u);
}

TEST(CostBatch, PagesAndGroupsRoundUp) {
  struct Case {
    cost::Cost c;
    uint64_t figure;
  };
  // A page is 4096 bytes and a group 64 ops, and one unit beyond starts another. With the first
  // field at kNoCap the figure stays there and does not wrap when a page is added.
  const Case cases[] = {
      {{0, 4096, 0, 0, 0}, 1}, {{0, 4097, 0, 0, 0}, 2}, {{0, 0, 0, 0, 64}, 1}, {{0, 0, 0, 1, 64}, 2},
      {{cost::kNoCap, 1, 0, 0, 0}, cost::kNoCap},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.figure(), c.figure);
}

TEST(CostBatch, DocumentPartsAreChargedOncePerBatch) {
  J doc = parse_j(kBaseDoc);
  uint64_t lane = size_of(canon(*at_path(doc, "/variants/v1/layers/t1")));
  std::string gain = R"({"op": "set_layer_gain", "variantId": "v1", "trackId": "t1", "gainDb": 1})";
  uint64_t z = size_of(gain);
  auto price = [&](const std::string& ops) { return cost::batch_cost(&doc, wire_ops(ops), cost::kNoCap); };
  // An op's inverse is charged at twice the op's size plus the lane it touches; the second op on
  // that lane adds only its own 2 * z.
  EXPECT_EQ(price("[" + gain + "]").inverse_bytes, 2 * z + lane);
  EXPECT_EQ(price("[" + gain + "," + gain + "]").inverse_bytes, 4 * z + lane);
  // After the variant's deletion a lane op costs only its own size.
  std::string del = R"({"op": "delete_variant", "variantId": "v2"})";
  std::string gain2 = R"({"op": "set_layer_gain", "variantId": "v2", "trackId": "t1", "gainDb": 1})";
  uint64_t v2 = size_of(canon(*at_path(doc, "/variants/v2")));
  EXPECT_EQ(price("[" + del + "," + gain2 + "]").inverse_bytes, 2 * size_of(del) + v2 + 2 * size_of(gain2));
  // Odd curve names charge the whole lane again, grown by the first op.
  J odd = parse_j(R"({"variants": {"v": {"layers": {"t": {"fadeInCurve": "Linear"}}}}})");
  std::string fade = R"({"op": "set_layer_fade", "variantId": "v", "trackId": "t", "fadeInBeats": 1})";
  uint64_t odd_lane = size_of(R"({"fadeInCurve": "Linear"})");
  // With fade at 93 bytes and the lane at 25, this is 4 * 93 + 25 + (25 + 93) = 515.
  EXPECT_EQ(cost::batch_cost(&odd, wire_ops("[" + fade + "," + fade + "]"), cost::kNoCap).inverse_bytes,
            4 * size_of(fade) + odd_lane + (odd_lane + size_of(fade)));
}

TEST(CostBatch, UnusableLengthsReadAsTheLongest) {
  for (const char* lb : {"0.5", "0", "5000", "\"4\""}) {
    // Doubled braces are fmt escapes for single ones; only the bare pair after lengthBars takes
    // lb.
    std::string op = fmt::format(
        R"({{"op": "put_variant", "variant": {{"id": "n", "lengthBars": {}, "layers": {{"t": {{}}}}}}}})", lb);
    cost::Cost c = cost::batch_cost(nullptr, wire_ops("[" + op + "]"), cost::kNoCap);
    EXPECT_EQ(c.inverse_bytes, 2 * size_of(op) + 2 * (4096 + 16)) << lb;
  }
}

TEST(CostBytes, CappedLists) {
  EXPECT_EQ(cost::bytes_capped({}, 10), (std::pair<bool, uint64_t>{true, 2}));
  EXPECT_EQ(cost::bytes_capped({}, 1), (std::pair<bool, uint64_t>{false, 2}));
  std::vector<J> list{parse_j(R"("abcdefgh")"), parse_j(R"("abcdefgh")")};
  EXPECT_EQ(cost::bytes_capped(list, cost::kNoCap), (std::pair<bool, uint64_t>{true, 24}));
  // The full size is 2 + 2 * (10 + 1) = 24, but a list that does not fit reports cap + 1, here 16.
  EXPECT_EQ(cost::bytes_capped(list, 15), (std::pair<bool, uint64_t>{false, 16}));
}

TEST(CostHistory, StepsAndRemoteUndos) {
  J doc = parse_j(kBaseDoc);
  auto hist = h::History::make(&doc);
  EXPECT_FALSE(cost::step_cost(hist, false, cost::kControlCap));
  EXPECT_FALSE(cost::undo_remote_cost(hist, std::nullopt, cost::kControlCap));
  auto pick = parse_ops(R"([{"op": "set_pickup_bars", "pickupBars": 3}])");
  ASSERT_TRUE(hist.apply_tagged(pick, nullptr, h::Source::Edit, std::nullopt, true, nullptr));
  ASSERT_TRUE(hist.undo_tagged(nullptr, nullptr));
  auto redo = cost::step_cost(hist, true, cost::kControlCap);
  ASSERT_TRUE(redo);
  EXPECT_EQ(redo->ops, 1u);
  // The single edit still holds two ops after being undone, and held ops count in apply_cost too.
  EXPECT_EQ(redo->held_ops, 2u);
  EXPECT_TRUE(redo->runs_inline());
  EXPECT_EQ(cost::apply_cost(hist, {}, cost::kControlCap).held_ops, 2u);
  // Neither id names a remote step, so no op is priced, yet the held ops are still charged.
  EXPECT_EQ(cost::undo_remote_set_cost(hist, {1, 2}, cost::kControlCap), (cost::Cost{0, 0, 0, 0, 2}));
  ASSERT_TRUE(hist.apply_tagged(pick, nullptr, h::Source::Remote, std::nullopt, true, nullptr));
  auto remote = cost::undo_remote_cost(hist, std::nullopt, cost::kControlCap);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->ops, 1u);
  EXPECT_EQ(remote->later_ops, 0u);
  // Of the two ids only one adds an op; an id with no matching step is no error.
  cost::Cost set = cost::undo_remote_set_cost(hist, {3, 99}, cost::kControlCap);
  EXPECT_EQ(set.ops, 1u);
}

}  // namespace
