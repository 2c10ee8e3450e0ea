// A history copied to another thread: the worker applies batches to its copy
// (sharing rows, stacks and the document with the original) while the
// control thread keeps reading and stepping its own.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "ops_fixture.hpp"
#include "qor_contract/history.hpp"

namespace {

using namespace contract_test;
namespace hh = qor_contract::history;

TEST(SharedHistory, CopiesChangeApartOnTwoThreads) {
  J doc = parse_j(kBaseDoc);
  auto base = hh::History::make(&doc);
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(base.apply_tagged(parse_ops(fmt::format(R"([{{"op": "set_pickup_bars", "pickupBars": {}}}])", i % 7 + 1)),
                                  nullptr, hh::Source::Edit, std::nullopt, true, nullptr));
  for (int round = 0; round < 20; ++round) {
    hh::History worker = base;
    std::thread t([w = std::move(worker)]() mutable {
      for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(w.apply_tagged(parse_ops(R"([{"op": "rename_arrangement", "arrangementId": "a1", "name": "W"}])"),
                                   nullptr, hh::Source::Remote, std::nullopt, true, nullptr));
      EXPECT_TRUE(w.undo_tagged(nullptr, nullptr));
    });
    hh::History mine = base;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(mine.undo_tagged(nullptr, nullptr));
    EXPECT_EQ(mine.log().rows.size(), 45u);
    t.join();
  }
  EXPECT_EQ(base.log().rows.size(), 40u);
  EXPECT_EQ(base.log().undo.size(), 40u);
}

}  // namespace
