// Mapping chunk-boundary host times onto a take's recorded samples.

#include <gtest/gtest.h>

#include "qor_capture/boundary.hpp"

namespace qor_capture::boundary {
namespace {

TEST(BoundaryMapper, HostTimesAtTheEdgesOfTheKeptBlocks) {
  // 48 kHz, blocks of 480 frames (10 ms) from host 1 s on, positions from 0.
  Mapper m(48000);
  EXPECT_EQ(m.map(1'000'000'000), (Mapped{Mapped::Kind::NotYet, 0})) << "no blocks yet";
  for (std::uint64_t b = 0; b < 3; ++b) m.push({1'000'000'000 + b * 10'000'000, b * 480, 480});
  using K = Mapped::Kind;
  // A frame lasts about 20,833.3 ns, so half a frame is about 10,416.7 ns: 10,417 rounds up to
  // frame 1 and 10,416 down to 0. The 2 s limit counts from the newest block's start at 1.020 s,
  // not from its end at 1.030 s.
  struct Case {
    const char* what;
    std::uint64_t t;
    Mapped want;
  } cases[] = {
      {"before the oldest block", 999'000'000, {K::Placed, 0}},
      {"the first frame", 1'000'000'000, {K::Placed, 0}},
      {"inside a block", 1'005'000'000, {K::Placed, 240}},
      {"a half frame rounds away from zero", 1'000'000'000 + 10'417, {K::Placed, 1}},
      {"just under a half frame", 1'000'000'000 + 10'416, {K::Placed, 0}},
      {"the next block's first frame", 1'010'000'000, {K::Placed, 480}},
      {"the newest block's end", 1'030'000'000, {K::Placed, 1440}},
      {"past the newest block's frames", 1'030'100'000, {K::NotYet, 0}},
      {"2 s after the newest block", 1'020'000'000ull + 2'000'000'000, {K::NotYet, 0}},
      {"more than 2 s after it", 1'020'000'000ull + 2'000'000'001, {K::Beyond, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(m.map(c.t), c.want) << c.what;
}

TEST(BoundaryMapper, AnOlderBlockIsCappedAtItsEnd) {
  // A gap between blocks: a time in it lands on the older block's end, never past it.
  Mapper m(48000);
  // The blocks cover 0 to 10 ms and 100 to 110 ms. Without the cap, 50 ms would map to frame 2400
  // instead of 480.
  m.push({0, 0, 480});
  m.push({100'000'000, 4800, 480});
  EXPECT_EQ(m.map(50'000'000), (Mapped{Mapped::Kind::Placed, 480}));
}

TEST(BoundaryMapper, KeepsTheNewestBlocksAndMarks) {
  Mapper m(1000);
  // Each block is one frame of 1 ms. The ten oldest are dropped, so the first one kept starts at
  // position 10, and time 0 lies before it.
  for (std::uint64_t b = 0; b < Mapper::kStamps + 10; ++b) m.push({b * 1'000'000, b, 1});
  EXPECT_EQ(m.stamps(), Mapper::kStamps);
  EXPECT_EQ(m.map(0), (Mapped{Mapped::Kind::Placed, 10})) << "placed at the oldest kept block";

  for (std::int64_t i = 0; i < 65; ++i) m.mark({static_cast<std::uint64_t>(i + 1), i});
  EXPECT_EQ(m.pending_marks(), Mapper::kMarks);
  ASSERT_TRUE(m.front_mark());
  EXPECT_EQ(m.front_mark()->value, 2u) << "the 65th mark dropped the oldest";
  m.pop_mark();
  EXPECT_EQ(m.front_mark()->value, 3u);
}

TEST(BoundaryMapper, TheBeyondLimitSaturates) {
  Mapper m(48000);
  // The block starts 1,000 ns below the largest 64-bit time. Adding 2 s would wrap to a small
  // number, and the time tested would wrongly count as beyond the limit.
  const std::uint64_t top = ~std::uint64_t{0};
  m.push({top - 1'000, 0, 480});
  EXPECT_EQ(m.map(top).kind, Mapped::Kind::Placed);
}

}  // namespace
}  // namespace qor_capture::boundary
