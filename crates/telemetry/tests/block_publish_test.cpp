// The block's publisher into the region: a graph's block runs and its meters
// and status appear in the meter section's records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_graph/control.hpp"
#include "qor_telemetry/block_publish.hpp"

namespace qor_telemetry {
namespace block_publish_test {

using namespace qor_graph;

template <class T>
T at(const std::byte* base, std::size_t off) {
  T v;
  std::memcpy(&v, base + off, sizeof v);
  return v;
}

// `words` must stay declared before `writers`, whose initializer already writes through base().
// 64-bit elements give the alignment the atomic stores need. The backing keeps nothing alive, as
// the vector owns the memory.
struct Region {
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(kBytesInUse / 8, 0);
  std::byte* base() { return reinterpret_cast<std::byte*>(words.data()); }
  writer::Writers writers = writer::writers_with_input(writer::Backing{base(), nullptr}, Identity{1, 2, 1, 1, 9});
};

desc::Uuid U(std::uint64_t n) { return {0, n}; }

/// A steady clip (0.5 left, 0.25 right) → Meter on track `track` → Output, clock 0 looping over a second.
desc::GraphDesc metered(std::uint16_t tracks, std::uint16_t track) {
  // Constant samples make the expected peaks exact: 0.5 and 0.25 in whichever block is metered.
  auto s = desc::SampleBuffer::make(1, {std::vector<float>(4800, 0.5f), std::vector<float>(4800, 0.25f)}, 48000);
  desc::GraphDesc g;
  g.add(U(1), {}, desc::kind::Clip{desc::source::Resident{s}, {0, 4800, true}, std::nullopt})
      .add(U(2), {}, desc::kind::Meter{}, {65536.0 + track})
      .add(U(3), {}, desc::kind::Output{})
      .connect(U(1), {}, U(2), {})
      .connect(U(2), {}, U(3), {});
  // The 5 returns as the layout stamp at 648 and `tracks` as the live track count at 896.
  g.meter_shape = {5, tracks, 0, 0};
  g.clocks[0].loop_frames = 48000;
  return g;
}

// Follows the whole path from a running graph through the publisher to the bytes of the region,
// then stops it.
TEST(BlockPublish, BlockMetersAndStatusReachTheMeterSection) {
  Region r;
  auto made = control::Control::create(control::EngineOptions::make(512, 48000), metered(4, 2));
  ASSERT_TRUE(made);
  auto& [ctl, cell] = *made;
  cell->value().attach_publisher(std::make_unique<BlockPublisher>(r.writers.audio));
  // 512 frames of two channels.
  std::vector<float> out(1024);
  // Setup has already moved the counter, so the test measures from here instead of from zero.
  const std::uint64_t seq = at<std::uint64_t>(r.base(), kMeterOffset);
  {
    // The inner block ends the hold on the realtime object before the control side uses the cell
    // again for the stop.
    auto hold = cell->try_realtime();
    ASSERT_TRUE(hold);
    // The allocation count is compared across both blocks, graph and publisher together, to show
    // that the realtime path allocates nothing.
    const auto allocs = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      hold->process_guarded(out);
      // A second block is needed to tell a position that moves from one that stays zero: its start
      // is frame 512.
      hold->process_guarded(out);
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocs);
  }
  const std::byte* b = r.base();
  EXPECT_EQ(at<std::uint64_t>(b, kMeterOffset), seq + 4);  // two publications, each odd then even
  EXPECT_EQ(at<std::uint64_t>(b, 648), 5u);                 // layout stamp
  EXPECT_EQ(at<std::uint32_t>(b, 672), 512u);
  EXPECT_EQ(at<std::uint32_t>(b, 684), 7u);                 // clock 0 running, always, running block
  EXPECT_EQ(at<std::uint64_t>(b, 688), 512u);               // clock 0 at the second block's start
  EXPECT_NEAR(at<double>(b, 704), 512.0 / 48000.0, 1e-12);  // its loop phase
  EXPECT_EQ(at<std::uint32_t>(b, 896), 4u);                 // live tracks
  // Track 2's record starts at 1536 + 32 * 2 = 1600; the peaks come first and the RMS pair at 16.
  const std::size_t rec = kTrackRecords + kMeterRecord * 2;
  EXPECT_EQ(at<float>(b, rec), 0.5f);
  EXPECT_EQ(at<float>(b, rec + 4), 0.25f);
  // After 1024 frames the smoothed level has left zero but not yet reached the signal's steady
  // 0.5, so only bounds are checked.
  EXPECT_GT(at<float>(b, rec + 16), 0.0f);  // RMS rising towards 0.5
  EXPECT_LT(at<float>(b, rec + 16), 0.5f);
  EXPECT_EQ(at<float>(b, kTrackRecords), 0.0f);  // track 0 untouched

  // The stop takes no meters, so the zero peak below shows that the record was cleared through the
  // stored count of four tracks.
  cell->value().publish_stopped();
  EXPECT_EQ(at<std::uint32_t>(b, 684) & 5u, 0u);
  EXPECT_EQ(at<float>(b, rec), 0.0f);
}

// Neighbouring fields get different values, so a swapped pair such as bar and beat would show.
// Setting the last element of each array proves that it is copied to its end.
TEST(BlockPublish, StatusRecordFieldsCarryOver) {
  meters::Fixed f;
  f.stamp = 3;
  f.clock1_position = 77;
  f.bar = 4;
  f.beat = 2;
  f.numerator = 7;
  f.denominator = 8;
  f.bridge[10] = 11;
  f.load_buckets[15] = 9;
  const auto s = status_of(f);
  EXPECT_EQ(s.layout_stamp, 3u);
  EXPECT_EQ(s.clock1_position, 77u);
  EXPECT_EQ(s.bar, 4u);
  EXPECT_EQ(s.beat, 2u);
  EXPECT_EQ(s.numerator, 7u);
  EXPECT_EQ(s.denominator, 8u);
  EXPECT_EQ(s.bridge[10], 11u);
  EXPECT_EQ(s.load_buckets[15], 9u);
}

}  // namespace block_publish_test
}  // namespace qor_telemetry
