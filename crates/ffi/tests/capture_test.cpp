/*
 * Checks the rings that carry audio from a callback to a capture thread: first rule by rule on one
 * thread, then with both ends running at once. capture_rings gives a producer, a consumer and a
 * block shared by both. A take is steered by one request word that counts upwards, odd while a
 * take is asked to run and even once it has been ended. The producer answers through an
 * acknowledgement word and through slots holding the head and end stamps of recent takes. Audio
 * and block stamps travel in separate rings, so each can run full or empty on its own.
 */
#include "qor_ffi/capture.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace cap = qor_ffi::handoff::capture;

namespace {

using Slices = std::vector<std::span<const float>>;

// Frames and channels are brought into range instead of being refused: 0 frames become 1, 100
// channels become 64 and 0 channels become 1.
TEST(Capture, ClampsAndNumbersGenerations) {
  auto a = cap::capture_rings(0, 100, 3);
  auto b = cap::capture_rings(48000, 0, 0);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->shared->frames(), 1u);
  EXPECT_EQ(a->shared->channels(), 64u);
  EXPECT_EQ(b->shared->channels(), 1u);
  // Compared relative to the first block because other tests in this process may already have used
  // up numbers. Creating another set of rings between the two calls would break the + 1.
  EXPECT_EQ(b->shared->control()->generation(), a->shared->control()->generation() + 1);
  EXPECT_GE(a->shared->control()->generation(), 1u);
  EXPECT_EQ(a->shared->requested(), 0u);
  // The request count of a new block is also 0, so an empty slot must not pass for one that holds
  // request 0.
  EXPECT_FALSE(a->shared->take_head(0).holds);
}

TEST(Capture, StartAndEndRequests) {
  auto e = cap::capture_rings(64, 1, 4);
  ASSERT_TRUE(e.has_value());
  auto& s = *e->shared;
  EXPECT_FALSE(s.request_start(1)) << "an odd current value means a take already runs";
  EXPECT_EQ(s.requested(), 0u);
  EXPECT_FALSE(s.request_start(2)) << "the word is not 2";
  EXPECT_TRUE(s.request_start(0));
  EXPECT_EQ(s.requested(), 1u);
  // The number returned is one above the word found: 1 gives 2, then 2 gives 3. The flag is true
  // only for the first call, which found a running take (odd word).
  EXPECT_EQ(s.request_end(), (std::pair<bool, std::uint32_t>{true, 2}));
  EXPECT_EQ(s.request_end(), (std::pair<bool, std::uint32_t>{false, 3}));
}

TEST(Capture, StopAnswers) {
  struct Case {
    std::uint32_t word, current;
    cap::StopResult result;
    std::uint32_t after;
  };
  using R = cap::StopResult;
  // Stopping take 5 leaves the word at 6, even from 4, where the start was not requested yet: 5 is
  // skipped so that take cannot start later. A word already beyond 5 stays as it is. A word
  // further behind, an even take number or the retired bit on either side is refused, and the word
  // keeps its value.
  for (Case c : {Case{5, 5, R::Stopped, 6},
                 {4, 5, R::StoppedBeforeStart, 6},
                 {6, 5, R::AlreadyPast, 6},
                 {9, 5, R::AlreadyPast, 9},
                 {2, 5, R::Refused, 2},
                 {5, 4, R::Refused, 5},
                 {5, 5 | cap::kRetired, R::Refused, 5},
                 {5 | cap::kRetired, 5, R::Refused, 5 | cap::kRetired}}) {
    cap::TakeControl t(1);
    t.request_word().store(c.word);
    EXPECT_EQ(t.stop(c.current), c.result) << c.word << " " << c.current;
    EXPECT_EQ(t.request_word().load(), c.after) << c.word << " " << c.current;
  }
}

TEST(Capture, RetiringCarriesTheCountOver) {
  auto old_rings = cap::capture_rings(64, 1, 4);
  auto new_rings = cap::capture_rings(64, 1, 4);
  ASSERT_TRUE(old_rings && new_rings);
  auto& old_s = *old_rings->shared;
  ASSERT_TRUE(old_s.request_start(0));
  ASSERT_TRUE(old_s.request_end().first);
  ASSERT_TRUE(old_s.request_start(2));
  // The word has gone 0, 1, 2, 3, so take 3 is running when the block is retired. The count comes
  // back without the retired bit and can seed the new block directly.
  const auto count = old_s.control()->retire();
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(old_s.requested(), 3u) << "requested() hides the retired bit";
  // Without this the new block would still be at 0 and would refuse to stop take 3, since that is
  // more than one step ahead.
  new_rings->shared->request_epoch(count);
  EXPECT_EQ(new_rings->shared->requested(), 3u);
  EXPECT_EQ(old_s.control()->stop(3), cap::StopResult::Refused) << "a retired block refuses every stop";
  EXPECT_EQ(new_rings->shared->control()->stop(3), cap::StopResult::Stopped);
}

// Order is judged by distance modulo 2^32, not by plain size. From 2^32 - 2 to 5 is 7 steps
// forward, so 5 counts as the later one.
TEST(Capture, AcknowledgementSurvivesWrapAround) {
  auto e = cap::capture_rings(64, 1, 4);
  ASSERT_TRUE(e.has_value());
  auto& s = *e->shared;
  e->producer.acknowledge(5);
  EXPECT_TRUE(s.acked_at_least(5));
  EXPECT_TRUE(s.acked_at_least(4));
  EXPECT_FALSE(s.acked_at_least(6));
  EXPECT_TRUE(s.acked_at_least(0xfffffffeu)) << "5 comes after 2^32 - 2 once the word wrapped";
  // Acknowledging replaces the word even when that moves it backwards; if the highest value were
  // kept, 5 would still count as acknowledged.
  e->producer.acknowledge(0xfffffffeu);
  EXPECT_FALSE(s.acked_at_least(5));
}

// The slot follows from half the request number, modulo 2: 1 and 5 share slot 0, while 2 and 3
// share slot 1. Heads and ends have slots of their own, so end 2 does not disturb head 3.
TEST(Capture, TakeSlotsAlternateBetweenTakes) {
  auto e = cap::capture_rings(64, 1, 4);
  ASSERT_TRUE(e.has_value());
  auto& s = *e->shared;
  e->producer.mark_take_head(1, 4800);  // slot 0
  e->producer.mark_take_head(3, 9600);  // slot 1
  e->producer.mark_take_end(2, 7000);   // slot 1
  EXPECT_EQ(s.take_head(1).holds, true);
  EXPECT_EQ(s.take_head(1).stamp, 4800u);
  EXPECT_EQ(s.take_head(3).stamp, 9600u);
  EXPECT_FALSE(s.take_head(5).holds) << "slot 0 holds request 1, not 5";
  EXPECT_TRUE(s.take_end(2).holds);
  EXPECT_EQ(s.take_end(2).stamp, 7000u);
  EXPECT_FALSE(s.take_end(0).holds);
  // Request 131073 also lands in slot 0. Only the low 16 bits identify the holder, and they are 1
  // again, so the question about request 1 is still answered with yes.
  e->producer.mark_take_head(1 + 65536 * 2, 1);  // same low 16 bits as request 1
  EXPECT_TRUE(s.take_head(1).holds);
}

TEST(Capture, BlocksAreStoredWholeOrNotAtAll) {
  auto e = cap::capture_rings(100, 2, 4);
  ASSERT_TRUE(e.has_value());
  std::vector<float> l(64, 1.0f), r(64, 2.0f);
  EXPECT_TRUE(e->producer.push_block(Slices{l, r}));
  EXPECT_FALSE(e->producer.push_block(Slices{l, r})) << "36 frames of room for a 64-frame block";
  // Still 64, so the refused block did not leave a partial write behind.
  EXPECT_EQ(e->shared->written_pos(), 64u);
  std::vector<float> a(100), b(100);
  float* outs[] = {a.data(), b.data()};
  EXPECT_EQ(e->consumer.read(outs, 30), 30u);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_EQ(b[29], 2.0f);
  EXPECT_TRUE(e->producer.push_block(Slices{l, r})) << "the refreshed read position gives room";
  // 128 frames written less 30 read. The second block starts at frame 64 of 100, so it also wraps.
  EXPECT_EQ(e->consumer.available(), 98u);
  cap::BlockStamp st;
  st.words = {1, 2, 3, 4};
  EXPECT_TRUE(e->producer.push_stamp(st));
  auto got = e->consumer.pop_stamp();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->words[3], 4u);
}

TEST(Capture, InterleavedFramesWrapAndRoomCountsTheStampRing) {
  auto e = cap::capture_rings(10, 2, 2);
  ASSERT_TRUE(e.has_value());
  EXPECT_FALSE(e->producer.has_room(11)) << "larger than the whole ring";
  ASSERT_TRUE(e->producer.has_room(8));
  std::vector<float> in(16);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i);
  e->producer.write_interleaved(in.data(), 8);
  EXPECT_EQ(e->consumer.available(), 0u) << "not published yet";
  e->producer.publish_written();
  // Two of the 8 written frames stay unread, which leaves room for exactly 8 more in a ring of 10.
  EXPECT_EQ(e->consumer.skip(6), 6u);
  ASSERT_TRUE(e->producer.has_room(8)) << "the skipped frames gave room";
  e->producer.write_interleaved(in.data(), 8);  // wraps at frame 10
  e->producer.publish_written();
  std::vector<float> out(20, -1.0f);
  // Reading starts at frame 6: two frames remain from the first write, then all 8 of the second,
  // 20 samples in total.
  ASSERT_EQ(e->consumer.read_interleaved(out.data(), 10), 10u);
  EXPECT_EQ(out[0], 12.0f);  // frame 6 of the first write, left channel
  EXPECT_EQ(out[3], 15.0f);  // frame 7, right channel
  EXPECT_EQ(out[4], 0.0f);   // the second write starts
  EXPECT_EQ(out[19], 15.0f);
  cap::BlockStamp st;
  ASSERT_TRUE(e->producer.push_stamp(st));
  ASSERT_TRUE(e->producer.push_stamp(st));
  // Every frame has been read by now, so only the two unread stamps can cause this refusal.
  EXPECT_FALSE(e->producer.has_room(1)) << "a full stamp ring leaves no room for a block";
}

// The callback stores numbered blocks and stamps while the capture thread
// reads them back in order.
TEST(CaptureStress, CallbackAndCaptureThread) {
  // 512 frames hold 16 blocks of 32, and the stamp ring has 16 entries, so both rings can fill up
  // during the run.
  auto e = cap::capture_rings(512, 1, 16);
  ASSERT_TRUE(e.has_value());
  constexpr int kBlocks = 20000;
  // The producer moves into the thread and the consumer stays here, so each end is used by one
  // thread only.
  std::thread cb([p = std::move(e->producer)]() mutable {
    std::vector<float> block(32);
    // The number advances only once the block and its stamp are both stored; a refused block is
    // built again with the same number.
    for (int b = 0; b < kBlocks;) {
      for (int i = 0; i < 32; ++i) block[i] = static_cast<float>((b * 32 + i) % 1000000);
      // Full: let the capture thread run, or a shared core moves only at time-slice ends.
      if (!p.push_block(Slices{block})) {
        std::this_thread::yield();
        continue;
      }
      cap::BlockStamp st;
      st.words[0] = static_cast<std::uint64_t>(b);
      while (!p.push_stamp(st)) std::this_thread::yield();
      p.acknowledge(static_cast<std::uint32_t>(b));
      ++b;
    }
  });
  std::vector<float> out(64);
  float* outs[] = {out.data()};
  std::uint64_t frame = 0, next_stamp = 0, bad = 0;
  // Both counts are needed: a stamp is pushed after its block, so the last frame can be read
  // before the last stamp exists.
  while (frame < kBlocks * 32u || next_stamp < kBlocks) {
    const auto n = e->consumer.read(outs, 64);
    for (std::uint64_t i = 0; i < n; ++i)
      if (out[i] != static_cast<float>((frame + i) % 1000000)) ++bad;
    frame += n;
    bool stamped = false;
    while (auto st = e->consumer.pop_stamp()) {
      if (st->words[0] != next_stamp) ++bad;
      ++next_stamp;
      stamped = true;
    }
    if (n == 0 && !stamped) std::this_thread::yield();  // empty
  }
  cb.join();
  EXPECT_EQ(bad, 0u);
  // Checked after the join because the last acknowledgement follows the last stamp, and the loop
  // above may end between the two.
  EXPECT_TRUE(e->shared->acked_at_least(kBlocks - 1));
}

}  // namespace
