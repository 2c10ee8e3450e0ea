// Reading one take back from the capture rings: other takes' blocks are
// skipped, gaps become silence, a broken clock ends delivery, and the end is
// padded up to the stop when little is missing.

#include <gtest/gtest.h>

#include <vector>

#include "qor_graph/input.hpp"

namespace qor_graph::test {
namespace take_assembly_test {

namespace cap = qor_ffi::handoff::capture;
using input::Piece;

struct Rings {
  Rings() : ends(std::move(*cap::capture_rings(1 << 15, 2, 64))) {}
  /// A block of `frames` frames at `at`, every sample `v`.
  void block(std::uint32_t request, std::uint64_t at, std::uint32_t frames, float v = 0.5f, std::uint32_t flags = 0,
             std::uint32_t missing = 0) {
    std::vector<float> s(2 * std::size_t{frames}, v);
    ends.producer.write_interleaved(s.data(), frames);
    ends.producer.publish_written();
    input::Stamp st{request, flags, at, 1000 + at, frames, missing};
    ASSERT_TRUE(ends.producer.push_stamp(st.pack()));
  }
  cap::CaptureEnds ends;
};

/// What the handler saw: "g<frames>" for a gap, "s<frames>" for samples.
struct Seen {
  std::vector<std::string> pieces;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> observed;  ///< (sample time, position)
  std::vector<float> samples;
  auto on_piece() {
    return [this](const Piece& p) {
      if (p.kind == Piece::Kind::Gap) {
        pieces.push_back("g" + std::to_string(p.frames));
      } else {
        pieces.push_back("s" + std::to_string(p.frames));
        EXPECT_EQ(p.samples.size(), 2 * p.frames);
        samples.insert(samples.end(), p.samples.begin(), p.samples.end());
      }
    };
  }
};

TEST(TakeAssembly, SkipsOtherTakesFillsGapsAndSplitsLargeBlocks) {
  Rings r;
  r.block(1, 0, 64, 0.9f);  // an earlier take left in the rings
  r.block(3, 1000, 64, 0.1f);
  r.block(3, 1164, 10000, 0.2f);  // 100 frames after the last one ended
  input::TakeAssembler a(3, 2);
  Seen s;
  EXPECT_EQ(a.drain_observed(r.ends.consumer, s.on_piece(),
                             [&](const input::Stamp& st, std::uint64_t pos) {
                               s.observed.push_back({st.sample_time, pos});
                             }),
            3u);
  EXPECT_EQ(s.pieces, (std::vector<std::string>{"s64", "g100", "s4096", "s4096", "s1808"}));
  EXPECT_EQ(s.observed, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1000, 0}, {1164, 164}}));
  EXPECT_EQ(a.skipped(), 1u);
  EXPECT_EQ(a.head(), 1000u);
  EXPECT_EQ(a.position(), 10164u);
  EXPECT_EQ(s.samples.front(), 0.1f) << "the earlier take's samples were consumed, not delivered";
  EXPECT_EQ(s.samples.back(), 0.2f);
  EXPECT_EQ(r.ends.consumer.available(), 0u);
  EXPECT_FALSE(a.broken());
}

TEST(TakeAssembly, MissingFramesKeepTheTakesLength) {
  Rings r;
  r.block(1, 0, 64);
  r.block(1, 192, 64, 0.5f, input::kSmallGap, 128);  // two blocks did not fit the rings
  input::TakeAssembler a(1, 2);
  Seen s;
  a.drain(r.ends.consumer, s.on_piece());
  EXPECT_EQ(s.pieces, (std::vector<std::string>{"s64", "g128", "s64"}));
  EXPECT_EQ(a.missing_total(), 128u);
}

TEST(TakeAssembly, ABrokenClockEndsDelivery) {
  struct Case {
    const char* what;
    std::uint64_t at;
    std::uint32_t flags;
  } cases[] = {{"a discontinuity", 100000, input::kDiscontinuity},
               {"a block before the position", 32, 0},
               {"a block before the head", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rings r;
    r.block(1, 10, 64);
    r.block(1, c.at == 0 ? 5 : c.at, 64, 0.5f, c.flags);
    r.block(1, 200000, 64);  // after the break: consumed and counted
    input::TakeAssembler a(1, 2);
    Seen s;
    EXPECT_EQ(a.drain(r.ends.consumer, s.on_piece()), 3u);
    EXPECT_TRUE(a.broken());
    EXPECT_EQ(s.pieces, (std::vector<std::string>{"s64"}));
    EXPECT_EQ(a.skipped(), 2u);
    EXPECT_EQ(r.ends.consumer.available(), 0u);
  }
}

TEST(TakeAssembly, FinishPadsASmallShortfallOnly) {
  struct Case {
    std::uint64_t start, end, max_pad;
    std::vector<std::string> pieces;
    std::uint64_t fill, shortfall, head_offset;
  } cases[] = {
      {1000, 1064, 10, {}, 0, 0, 0},        // the end exactly at the reached position
      {1000, 1074, 10, {"g10"}, 10, 0, 0},  // 10 short, 10 allowed
      {1000, 1075, 10, {}, 0, 11, 0},       // 11 short: only recorded
      {990, 1064, 0, {}, 0, 0, 10},         // the audio begins 10 frames after the start
      {1010, 1000, 0, {}, 0, 0, 0},         // a head before the start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    Rings r;
    r.block(1, 1000, 64);
    input::TakeAssembler a(1, 2);
    Seen drained;
    a.drain(r.ends.consumer, drained.on_piece());
    Seen s;
    EXPECT_EQ(a.finish(c.start, c.end, c.max_pad, s.on_piece()), c.head_offset);
    EXPECT_EQ(s.pieces, c.pieces);
    EXPECT_EQ(a.tail_fill(), c.fill);
    EXPECT_EQ(a.tail_shortfall(), c.shortfall);
  }
  input::TakeAssembler none(1, 2);
  Seen s;
  EXPECT_EQ(none.finish(0, 1000, 1000, s.on_piece()), 0u);
  EXPECT_TRUE(s.pieces.empty()) << "no stamp, nothing to pad";
}

}  // namespace take_assembly_test
}  // namespace qor_graph::test
