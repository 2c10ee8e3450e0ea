/*
 * Tests a ring of audio-like float frames, one slice per channel, shared by a producer and a
 * consumer handle. Positions are absolute frame numbers that keep growing; only the offset in
 * storage wraps. To seek, the consumer requests a new position, which opens a new epoch; the
 * producer must follow it before its frames count again and before another request is accepted.
 * The early tests drive both handles from one thread to pin down each step, and the stress test
 * runs them on two threads.
 */
#include "qor_ffi/stream_ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"

namespace h = qor_ffi::handoff;

namespace {

using Slices = std::vector<std::span<const float>>;

// Consecutive values make a misplaced frame visible, since each value tells its index in the
// source.
std::vector<float> ramp(std::size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(StreamRing, ClampsFramesAndChannels) {
  // Zero frames and zero channels both become 1, while the start position 10 is taken as it is by
  // both handles.
  auto e = h::stream_ring_at(0, 0, 10);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ring->frames(), 1u);
  EXPECT_EQ(e->ring->channels(), 1u);
  EXPECT_EQ(e->producer.position(), 10u);
  EXPECT_EQ(e->consumer.position(), 10u);
  EXPECT_FALSE(e->ring->kill_frame().has_value());
  EXPECT_FALSE(e->consumer.end_frame().has_value());
  EXPECT_EQ(e->ring->late_starts(), 0u);
}

TEST(StreamRing, StartBeyondFortyEightBitsIsCapped) {
  // 1 << 48 is the smallest number that needs 49 bits. Both handles and the ring's own words must
  // agree on the capped value.
  auto e = h::stream_ring_at(16, 2, std::uint64_t{1} << 48);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->producer.position(), h::kPosMax);
  EXPECT_EQ(e->consumer.position(), h::kPosMax);
  EXPECT_EQ(e->ring->read_frame(), h::kPosMax);
  EXPECT_EQ(e->ring->consumer_epoch(), (h::EpochPos{0, h::kPosMax}));
}

TEST(StreamRing, OversizedStorageFailsWithENOMEM) {
  for (auto [frames, channels] : {std::pair<std::uint64_t, std::uint32_t>{h::kStreamFramesMax, 0xffffffffu},
                                  {h::kStreamFramesMax, 1u << 16}}) {
    // The request is refused through the returned error, not by an exception, so a caller can test
    // for it like other failures.
    auto e = h::stream_ring_at(frames, channels, 0);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().errnum, ENOMEM);
  }
}

TEST(StreamRing, PushTakesTheShortestSliceAndTheRoom) {
  auto e = h::stream_ring_at(100, 2, 0);
  ASSERT_TRUE(e.has_value());
  auto a = ramp(100, 0), b = ramp(60, 1000);
  // The slices hold 100 and 60 frames, so 60 are written to both channels and 100 - 60 = 40 stay
  // free.
  EXPECT_EQ(e->producer.push(Slices{a, b}), 60u);
  EXPECT_EQ(e->producer.room(), 40u);
  auto c = ramp(50, 0);
  // 10 more leave room for 30.
  EXPECT_EQ(e->producer.push(Slices{std::span(c).first(10), std::span(c).first(10)}), 10u);
  // Each slice has 50 frames but only 30 fit: unlike an all-or-nothing batch, push writes a part
  // and returns its size.
  EXPECT_EQ(e->producer.push(Slices{c, c}), 30u);
  EXPECT_EQ(e->producer.push(Slices{c, c}), 0u) << "a full ring writes nothing";
  EXPECT_EQ(e->consumer.readable(), 100u);
  EXPECT_EQ(e->producer.push(Slices{}), 0u);
}

TEST(StreamRing, PushAcrossTheEndWrapsToOffsetZero) {
  auto e = h::stream_ring_at(8, 1, 0);
  ASSERT_TRUE(e.has_value());
  auto& p = e->producer;
  auto& c = e->consumer;
  auto first = ramp(6, 0);
  ASSERT_EQ(p.push(Slices{first}), 6u);
  std::vector<float> out(8);
  float* outs[] = {out.data()};
  // Reading the six frames frees their slots; without it only two of the next five would fit.
  ASSERT_EQ(c.read(outs, 6), 6u);
  auto second = ramp(5, 100);
  // These are frames 6 to 10. Modulo 8 they land at offsets 6, 7, 0, 1 and 2, so the slice is
  // split after two values.
  ASSERT_EQ(p.push(Slices{second}), 5u);
  const float* ch = e->ring->channel(0);
  EXPECT_EQ(ch[6], 100.0f);
  EXPECT_EQ(ch[7], 101.0f);
  EXPECT_EQ(ch[0], 102.0f) << "the tail of the slice lands at offset 0";
  EXPECT_EQ(ch[2], 104.0f);
  ASSERT_EQ(c.read(outs, 8), 5u);
  EXPECT_EQ(out[0], 100.0f);
  EXPECT_EQ(out[4], 104.0f);
}

TEST(StreamRing, SkipToMovesForwardOnly) {
  auto e = h::stream_ring_at(16, 1, 100);
  ASSERT_TRUE(e.has_value());
  e->producer.skip_to(100);
  // A target at or behind the current position is ignored, so neither this call nor the one before
  // moves the producer from 100.
  e->producer.skip_to(50);
  EXPECT_EQ(e->producer.position(), 100u);
  e->producer.skip_to(110);
  EXPECT_EQ(e->producer.position(), 110u);
  EXPECT_EQ(e->consumer.readable(), 0u) << "the consumer at 100 lies before the new start";
  e->producer.skip_to(~std::uint64_t{0});
  EXPECT_EQ(e->producer.position(), h::kPosMax);
}

TEST(StreamRing, EpochHandshake) {
  auto e = h::stream_ring_at(64, 1, 0);
  ASSERT_TRUE(e.has_value());
  auto& p = e->producer;
  auto& c = e->consumer;
  auto data = ramp(64, 0);
  p.push(Slices{data});
  p.set_end(500);
  EXPECT_EQ(c.end_frame(), 500u);

  EXPECT_FALSE(p.follow_epoch().has_value()) << "no request yet";
  // The request moves the consumer to frame 1000 in epoch 1 at once, while the 64 frames already
  // pushed still belong to epoch 0.
  ASSERT_TRUE(c.request(1000));
  EXPECT_EQ(c.epoch(), 1u);
  EXPECT_EQ(e->ring->read_frame(), 1000u);
  EXPECT_EQ(c.readable(), 0u) << "old epoch's frames do not count";
  EXPECT_FALSE(c.end_frame().has_value()) << "the end belongs to the old epoch";
  EXPECT_FALSE(c.request(2000)) << "the producer has not followed the last request";

  // Following moves the producer to the requested frame and epoch. Its room is then counted from
  // 1000, so the full 64 slots are free although the old frames were never read.
  auto f = p.follow_epoch();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (h::EpochPos{1, 1000}));
  EXPECT_FALSE(p.follow_epoch().has_value()) << "the second follow finds nothing new";
  EXPECT_EQ(p.room(), 64u);
  auto more = ramp(10, 1000);
  EXPECT_EQ(p.push(Slices{more}), 10u);
  EXPECT_EQ(c.readable(), 10u);
  std::vector<float> out(10);
  float* outs[] = {out.data()};
  // Asks for 100 with space for 10 in out; read stops at the 10 readable frames, so the buffer
  // isn't overrun.
  EXPECT_EQ(c.read(outs, 100), 10u);
  EXPECT_EQ(out[0], 1000.0f);
  EXPECT_TRUE(c.request(2000)) << "now the start word carries the consumer's epoch";
}

TEST(StreamRing, KillOnlyLowers) {
  auto e = h::stream_ring_at(8, 1, 0);
  ASSERT_TRUE(e.has_value());
  e->ring->kill(500);
  e->ring->kill(900);
  EXPECT_EQ(e->ring->kill_frame(), 500u);
  // Even the largest 64-bit value can't lift or clear a kill frame that is set: the lowest request
  // wins.
  e->ring->kill(~std::uint64_t{0});
  EXPECT_EQ(e->ring->kill_frame(), 500u);
  e->ring->kill(20);
  EXPECT_EQ(e->ring->kill_frame(), 20u);
}

TEST(StreamRing, RebaseUnusedReaims) {
  auto e = h::stream_ring_at(8, 1, 0);
  ASSERT_TRUE(e.has_value());
  e->ring->kill(77);
  e->consumer.note_late_start();
  // Both handles move together and the epoch stays 0, so no follow_epoch is needed before the push
  // below.
  h::rebase_unused(e->producer, e->consumer, 5000);
  EXPECT_EQ(e->producer.position(), 5000u);
  EXPECT_EQ(e->consumer.position(), 5000u);
  EXPECT_EQ(e->ring->read_frame(), 5000u);
  EXPECT_EQ(e->ring->consumer_epoch(), (h::EpochPos{0, 5000}));
  EXPECT_EQ(e->ring->kill_frame(), 77u) << "kill and late starts stay";
  EXPECT_EQ(e->ring->late_starts(), 1u);
  auto data = ramp(3, 0);
  e->producer.push(Slices{data});
  EXPECT_EQ(e->consumer.readable(), 3u);
}

TEST(StreamRingDeath, RebaseWithTwoRingsHandles) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The rings are built inside the lambda, so they exist only in the child process that is
  // expected to die.
  auto mix = [] {
    auto a = h::stream_ring_at(8, 1, 0);
    auto b = h::stream_ring_at(8, 1, 0);
    h::rebase_unused(a->producer, b->consumer, 0);
  };
  EXPECT_DEATH(mix(), "one ring's handles");
}

// The producer streams a ramp; the consumer reads it and now and then seeks.
// Every frame the consumer reads must be the ramp value at its position.
TEST(StreamRingStress, ProducerFollowsSeeks) {
  constexpr std::uint64_t kFrames = 256;
  auto e = h::stream_ring_at(kFrames, 2, 0);
  ASSERT_TRUE(e.has_value());
  std::atomic<bool> stop{false};
  // The largest value is 99999 * 2 + 1 = 199999, which a float holds exactly, so comparing with !=
  // is sound. Frame 12345 gives 24690 and 24691, so swapped channels show up as well.
  auto value = [](std::uint64_t frame, int ch) { return static_cast<float>((frame % 100000) * 2 + ch); };
  // The producer handle moves into the thread and the consumer handle stays here, so each is used
  // by one thread only.
  std::thread producer([&, p = std::move(e->producer)]() mutable {
    std::vector<float> a(64), b(64);
    while (!stop.load(std::memory_order_acquire)) {
      // Must come before the ramp is computed: following changes position(), and values made for
      // the old position would be pushed at the new one.
      p.follow_epoch();
      for (std::uint64_t i = 0; i < 64; ++i) {
        a[i] = value(p.position() + i, 0);
        b[i] = value(p.position() + i, 1);
      }
      // May write fewer than 64 frames, or none. The next pass starts from the position reached,
      // so the rest is computed again and no frame is skipped.
      p.push(Slices{a, b});
    }
  });
  auto& c = e->consumer;
  std::vector<float> a(48), b(48);
  float* outs[] = {a.data(), b.data()};
  std::uint64_t read_total = 0, seeks = 0, bad = 0;
  const auto allocs = qor_ffi::alloc_guard::thread_rt_allocations();
  // Runs until both goals are met: 200000 frames read and 20 seeks accepted.
  for (int step = 0; read_total < 200000 || seeks < 20; ++step) {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    // A request is refused while the producer hasn't followed the last one; it is then not
    // counted, and the next try comes 97 steps later.
    if (step % 97 == 0 && c.request(c.position() + 12345)) ++seeks;
    // Taken after a possible seek and before read moves it on, so at is the frame number of a[0].
    const std::uint64_t at = c.position();
    const std::uint64_t n = c.read(outs, 48);
    for (std::uint64_t i = 0; i < n; ++i)
      if (a[i] != value(at + i, 0) || b[i] != value(at + i, 1)) ++bad;
    read_total += n;
  }
  stop.store(true, std::memory_order_release);
  producer.join();
  EXPECT_EQ(bad, 0u);
  // The counter is per thread, so this covers the consumer's requests and reads, not the
  // producer's vectors.
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocs);
}

}  // namespace
