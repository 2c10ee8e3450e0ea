#include <gtest/gtest.h>

#include "qor_bridge/depth.hpp"

namespace qor_bridge::depth {
namespace {

using namespace std::chrono_literals;

/// Buckets after `fast` blocks in bucket 2 and `slow` in bucket `at`.
Buckets counts(std::uint32_t fast, std::uint32_t slow, std::size_t at = 12) {
  Buckets b{};
  b[2] = fast;
  b[at] += slow;
  return b;
}

TEST(Depth, TheShareOfSlowBlocksRaisesTheDepthOnlyAboveTheThreshold) {
  struct Case {
    std::uint32_t fast, slow;
    std::size_t bucket;
    bool raised;
  };
  const Case cases[] = {
      {49, 1, 12, true},   // 0.02
      {99, 1, 12, false},  // exactly 0.01
      {49, 1, 11, false},  // below 60 % of the period
      {0, 0, 12, false},   // no blocks: no data
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fast << " " << c.slow << " " << c.bucket);
    DepthController d{Settings{}};
    EXPECT_FALSE(d.observe(1s, Buckets{}));  // the first observation is the baseline only
    EXPECT_EQ(d.observe(2s, counts(c.fast, c.slow, c.bucket)), c.raised);
    EXPECT_EQ(d.depth(), c.raised ? 2 : 1);
  }
}

TEST(Depth, ARaisedChainStaysAtDepthTwo) {
  DepthController d{Settings{}};
  d.observe(1s, Buckets{});
  ASSERT_TRUE(d.observe(2s, counts(10, 10)));
  EXPECT_FALSE(d.observe(100s, counts(100000, 10)));
  EXPECT_EQ(d.depth(), 2);
}

TEST(Depth, ARestartedChildStartsANewBaseline) {
  DepthController d{Settings{}};
  d.observe(1s, counts(1000, 0));
  EXPECT_FALSE(d.observe(2s, counts(10, 5)));  // fell: no observation
  EXPECT_FALSE(d.share_at_or_above(2s, 10s, 12).has_data);
  EXPECT_TRUE(d.observe(3s, counts(20, 6)));
  const auto s = d.share_at_or_above(3s, 10s, 12);
  EXPECT_TRUE(s.has_data);
  EXPECT_DOUBLE_EQ(s.share, 1.0 / 11);
}

TEST(Depth, SlowBlocksOutsideTheRaiseWindowDoNotCount) {
  Settings quiet;
  quiet.threshold = 2;  // nothing raises while the history fills
  DepthController probe{quiet};
  probe.observe(1s, Buckets{});
  probe.observe(2s, counts(0, 5));
  probe.observe(20s, counts(100, 5));
  EXPECT_DOUBLE_EQ(probe.share_at_or_above(20s, 10s, 12).share, 0.0);
  EXPECT_DOUBLE_EQ(probe.share_at_or_above(20s, 300s, 12).share, 5.0 / 105);
}

}  // namespace
}  // namespace qor_bridge::depth
