// The level reads' decibels and clip flag, and the level streams' settings
// and sends.
#include <gtest/gtest.h>

#include <cmath>

#include "qor_engine_core/playback/level_streams.hpp"
#include "qor_json/read.hpp"

namespace levels_test {

TEST(Levels, DecibelsAndTheClipFlag) {
  struct Row {
    float peak, floor, db;
  };
  for (const Row& r : {Row{1.0f, -100, 0.0f}, Row{0.0000001f, -100, -100}, Row{0.0000001f, -120, -120},
                       Row{0.0f, -100, -100}, Row{-1.0f, -100, -100}, Row{std::nanf(""), -120, -120}})
    EXPECT_EQ(qor_engine_core::levels::db(r.peak, r.floor), r.db) << r.peak;
  EXPECT_NEAR(qor_engine_core::levels::db(0.5f, -100), -6.0206, 1e-4);
  EXPECT_TRUE(qor_engine_core::levels::clipped(1.0f, 0.0f));
  EXPECT_TRUE(qor_engine_core::levels::clipped(std::nanf(""), 1.0f));
  EXPECT_FALSE(qor_engine_core::levels::clipped(0.99f, std::nanf("")));
}

TEST(LevelStream, IntervalsAreClampedAndOnlyIntegersCount) {
  qor_engine_core::levels::LevelStream s;
  struct Row {
    const char* params;
    std::uint64_t interval;
  };
  for (const Row& r :
       {Row{R"({"enabled":true,"intervalMs":5})", 16}, Row{R"({"enabled":true,"intervalMs":5000})", 1000},
        Row{R"({"enabled":true,"intervalMs":33.5})", 1000}, Row{R"({"enabled":true})", 1000}}) {
    auto ok = s.set(*qor_json::parse(r.params));
    ASSERT_TRUE(ok);
    EXPECT_EQ(s.interval_ms, r.interval) << r.params;
  }
  qor_engine_core::levels::LevelStream a;
  EXPECT_TRUE(a.set_required(*qor_json::parse(R"({"enabled":true,"intervalMs":33.5})")));
  EXPECT_EQ(a.interval_ms, 33u);
  EXPECT_TRUE(a.set_required(*qor_json::parse(R"({"enabled":true,"intervalMs":true})")));
  EXPECT_EQ(a.interval_ms, 16u);
  EXPECT_EQ(a.set_required(*qor_json::parse("{}")).error().message, "enabled (boolean) is required");
  EXPECT_EQ(a.set_required(*qor_json::parse(R"({"enabled":1})")).error().message, "enabled has the wrong type");
  EXPECT_FALSE(s.set(*qor_json::parse(R"({"enabled":null})")));
}

TEST(LevelStream, SendsOnATenthOfADecibelAndMergesByName) {
  using qor_engine_core::levels::Frame;
  qor_engine_core::levels::LevelStream s;
  ASSERT_TRUE(s.set(*qor_json::parse(R"({"enabled":true,"intervalMs":16})")));
  auto first = s.tick(0, {Frame{"b", -12.31f, -50, false}});
  ASSERT_TRUE(first) << "a stream just switched on sends";
  EXPECT_FALSE(s.tick(20, {Frame{"b", -12.27f, -50, false}})) << "the same tenth";
  EXPECT_FALSE(s.tick(25, {Frame{"b", -1, -1, false}})) << "before the interval: gathered";
  // The gathered -1 dB merges with the next poll's -30 dB by the larger level.
  auto merged = s.tick(40, {Frame{"b", -30, -30, true}});
  ASSERT_TRUE(merged);
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ((*merged)[0].left_db, -1.0f);
  EXPECT_TRUE((*merged)[0].clipped);
  EXPECT_TRUE(s.tick(60, {Frame{"b", -12.36f, -50, false}}));
  EXPECT_FALSE(s.tick(80, {Frame{"b", -12.36f, -50, false}})) << "steady levels send nothing";
}

// A poll with no block played since the last read gathers nothing: an
// evaluation then due judges what earlier polls gathered, or, with nothing
// gathered, sends nothing (a silent frame would tell a silence nobody
// heard) and waits its interval again.
TEST(LevelStream, APollWithNothingPlayedSinceTheLastReadSendsNoSilence) {
  using qor_engine_core::levels::Frame;
  qor_engine_core::levels::LevelStream s;
  ASSERT_TRUE(s.set(*qor_json::parse(R"({"enabled":true,"intervalMs":16})")));
  ASSERT_TRUE(s.tick(0, {Frame{"b", -12, -12, false}}));
  EXPECT_FALSE(s.idle(20)) << "nothing gathered";
  EXPECT_EQ(s.evaluated_at, std::optional<std::uint64_t>(20));
  EXPECT_FALSE(s.idle(30)) << "before the interval";
  EXPECT_EQ(s.evaluated_at, std::optional<std::uint64_t>(20));
  EXPECT_FALSE(s.tick(30, {Frame{"b", -6, -6, false}})) << "gathered";
  const auto gathered = s.idle(40);
  ASSERT_TRUE(gathered) << "what an earlier poll gathered is judged";
  EXPECT_EQ((*gathered)[0].left_db, -6.0f);
  EXPECT_FALSE(s.idle(60));
}

// Two polls with no block played between them: the second reads nothing
// (the meters' hold it would read is empty, not silent) and sends no silent
// frame; once a block was played, the next poll reads and sends again.
TEST(LevelStream, TheSecondOfTwoPollsWithNoBlockBetweenThemReadsNothingAndSendsNoSilence) {
  using qor_engine_core::levels::Frame;
  qor_engine_core::levels::LevelStream s;
  ASSERT_TRUE(s.set(*qor_json::parse(R"({"enabled":true,"intervalMs":16})")));
  int reads = 0;
  const auto read = [&](float db) {
    return [&reads, db] {
      ++reads;
      return std::vector<Frame>{Frame{"b", db, db, false}};
    };
  };
  // The empty hold reads as the floor.
  const auto emptied = read(-100);
  ASSERT_TRUE(s.poll(0, 7, read(-12)));
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(s.poll(20, 7, emptied)) << "a silent frame for a stretch nobody played";
  EXPECT_EQ(reads, 1) << "the second poll read the emptied hold";
  EXPECT_FALSE(s.poll(40, 7, emptied));
  EXPECT_EQ(reads, 1);
  // A block played since: the poll reads, and a real silence is sent.
  const auto after = s.poll(60, 8, emptied);
  EXPECT_EQ(reads, 2);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].left_db, -100.0f);
  // Without a running device every poll reads.
  EXPECT_FALSE(s.poll(80, std::nullopt, read(-100)));
  EXPECT_EQ(reads, 3);
}

}  // namespace levels_test
