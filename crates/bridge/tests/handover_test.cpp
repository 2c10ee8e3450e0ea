/*
 * Drives the handover of a processor between a chain thread, which runs it block by block, and a
 * message thread, which takes it out and returns it. Both sides meet in a cell holding an atomic
 * state and an in_use mark, while the fade progress stays in the chain thread's SideEntry. A take
 * goes from TakeRequested through Acknowledged to Out, and a return from Returned to Normal. Small
 * checks of the clock and the delay line follow.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "qor_bridge/clock.hpp"
#include "qor_bridge/handover.hpp"
#include "qor_ffi/alloc_guard.hpp"

namespace handover_test {
namespace {

using namespace qor_bridge::handover;
using namespace std::chrono_literals;

struct Proc {
  int id = 0;
};

// One block of the chain thread over the cell.
Dispatch block(SideEntry& e, Cell<Proc>& c, std::uint32_t frames) {
  // The state is read once per block, and after_block gets the same decision, so a change made by
  // the other thread in between can't split a block.
  const auto d = dispatch(e, c, c.state.load(std::memory_order_acquire), true);
  after_block(e, c, d, frames);
  return d;
}

TEST(Fade, RaisedCosine) {
  const auto f = Fade::make();
  EXPECT_EQ(f.gain[0], 0.0f);
  EXPECT_EQ(f.gain[72], 0.5f);
  EXPECT_EQ(f.gain[144], 1.0f);
  for (int i = 1; i <= 144; ++i) EXPECT_GT(f.gain[i], f.gain[i - 1]);
}

TEST(Bounds, TakeBoundAndCycleBudget) {
  // These values fit the blocks a 144-frame fade needs plus one. At 128 frames that is 2 + 1
  // blocks, or 8 ms; at 32 it is 5 + 1, or 4 ms; at 512 it is 1 + 1.
  EXPECT_EQ(take_bound(128, 48000), 8ms);
  EXPECT_EQ(take_bound(32, 48000), 4ms);
  EXPECT_EQ(take_bound(512, 44100), std::chrono::nanoseconds(std::llround(2 * 512 / 44100.0 * 1e9)));
  // Without a known block size or rate there is nothing to divide by, so a fixed budget applies.
  // Otherwise it is four blocks.
  EXPECT_EQ(cycle_budget(0, 0), 4s);
  EXPECT_EQ(cycle_budget(128, 48000), std::chrono::nanoseconds(std::llround(512 / 48000.0 * 1e9)));
}

TEST(Handover, TakeAnsweredByTheChainThread) {
  struct Case {
    std::uint32_t frames;
    int blocks_to_out;  // after the acknowledging block
  };
  // The acknowledging block already counts towards the 144 frames: 256 covers them alone, 128
  // needs one more, and 32 needs four more to reach 160.
  for (const auto c : {Case{128, 1}, Case{256, 0}, Case{32, 4}}) {
    Cell<Proc> cell;
    SideEntry e;
    EXPECT_TRUE(block(e, cell, c.frames).run);
    cell.state.store(TakeRequested);
    const auto ack = block(e, cell, c.frames);
    EXPECT_TRUE(ack.run);
    // Direction +1 is the fade out, -1 the fade in.
    EXPECT_EQ(ack.direction, +1);
    int more = 0;
    while (cell.state.load() != Out) {
      ASSERT_EQ(cell.state.load(), Acknowledged);
      block(e, cell, c.frames);
      ++more;
    }
    EXPECT_EQ(more, c.blocks_to_out) << c.frames;
    EXPECT_EQ(cell.in_use.load(), 0u);
    // Out: never run again; the message thread may take it.
    EXPECT_FALSE(block(e, cell, c.frames).run);
    auto t = take_blocking(cell, 1s, 1ms, 2s);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->forced);
    EXPECT_FALSE(block(e, cell, c.frames).run);
    // Returned: faded in over 144 frames, then back to normal.
    cell.release();
    // Released before the state changes, since a chain thread that finds the cell still held skips
    // the block.
    cell.state.store(Returned);
    std::uint32_t heard = 0;
    while (cell.state.load() != Normal) {
      const auto d = block(e, cell, c.frames);
      ASSERT_TRUE(d.run);
      ASSERT_EQ(d.direction, -1);
      heard += c.frames;
      ASSERT_LE(heard, 144u + c.frames);
    }
    EXPECT_GE(heard, 144u);
    // Leftover fade progress would make the next take start partway through.
    EXPECT_EQ(e, SideEntry{});
  }
}

// With no blocks running, the take itself moves the state to Out and holds the cell, so the caller
// must still release it.
TEST(Handover, TakeWithoutAChainThreadIsForcedAfterTheBound) {
  Cell<Proc> cell;
  cell.state.store(TakeRequested);
  auto t = take_blocking(cell, 5ms, 1ms, 2s);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->forced);
  EXPECT_GE(t->waited, 5ms);
  EXPECT_EQ(cell.state.load(), Out);
  EXPECT_EQ(cell.in_use.load(), 1u);
}

// TakeRequested must be stored before the take. The error carries the state found instead.
TEST(Handover, TakeOfANormalCellIsRefusedAtOnce) {
  Cell<Proc> cell;
  auto t = take_blocking(cell, 1s, 1ms, 2s);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().state, Normal);
}

TEST(Handover, HeldCellIsSkippedNotWaitedOn) {
  Cell<Proc> cell;
  SideEntry e;
  ASSERT_TRUE(cell.try_acquire());  // the message thread holds it
  const auto d = dispatch(e, cell, Normal, true);
  EXPECT_FALSE(d.run);
  EXPECT_TRUE(d.dry_only);
}

TEST(Handover, RealtimeSideNeverAllocates) {
  Cell<Proc> cell;
  SideEntry e;
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  {
    auto s = qor_ffi::alloc_guard::RealtimeScope::enter();
    // The entry is kept across states, so each starts from whatever the one before left behind.
    for (std::uint32_t st : {0u, 1u, 2u, 3u, 4u, 9u}) {
      cell.state.store(st);
      for (int i = 0; i < 3; ++i) block(e, cell, 64);
    }
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
}

// A chain thread running blocks while the message thread takes the
// processor out and returns it, many times over.
TEST(Handover, ConcurrentTakesAndReturns) {
  Cell<Proc> cell;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> runs_while_held{0};
  std::thread rt([&] {
    SideEntry e;
    while (!stop.load()) {
      const auto d = dispatch(e, cell, cell.state.load(std::memory_order_acquire), true);
      // Sampled before after_block, which may itself move the state to Out at the end of a fade.
      if (d.run && cell.state.load() == Out) runs_while_held.fetch_add(1);
      after_block(e, cell, d, 64);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 50; ++i) {
    cell.state.store(TakeRequested);
    auto t = take_blocking(cell, 200ms, 100us, 5s);
    ASSERT_TRUE(t) << "state " << t.error().state;
    cell.processor.id = i;  // only the holder touches the processor
    cell.release();
    // The wait for Normal that follows keeps the next request from overwriting a fade in that is
    // still under way.
    cell.state.store(Returned);
    while (cell.state.load() != Normal) std::this_thread::sleep_for(100us);
  }
  stop.store(true);
  rt.join();
  EXPECT_EQ(runs_while_held.load(), 0u);
}

TEST(Clock, SystemClockStartsAtZeroAndMovesOn) {
  const qor_bridge::clock::SystemClock c;
  const auto a = c.now();
  std::this_thread::sleep_for(2ms);
  const auto b = c.now();
  EXPECT_LT(a.secs * 1'000'000'000ull + a.nanos, 1'000'000'000ull);
  // Seconds are added first so the unsigned sum can't drop below zero: from 0.999 s to 1.001 s
  // gives 1000 + 1 - 999 = 2 ms.
  EXPECT_GE((b.secs - a.secs) * 1'000'000'000ull + b.nanos - a.nanos, 2'000'000ull);
  EXPECT_EQ(c.debug().rfind("SystemClock(", 0), 0u);
}

TEST(DelayLine, CapacityAndAdvance) {
  DelayLine d(2, 100, 512);
  EXPECT_EQ(d.max_delay(), 16384u);
  EXPECT_EQ(d.capacity(), 16384u + 512u);
  d.advance(10000);  // at most one block a step
  EXPECT_EQ(d.write_pos(), 512u);
  for (int i = 0; i < 32; ++i) d.advance(512);
  // 33 steps of 512 equal the capacity of 16896, so the position has wrapped to 0.
  EXPECT_EQ(d.write_pos(), (33u * 512u) % d.capacity());
  EXPECT_EQ(d.channel(1) - d.channel(0), static_cast<std::ptrdiff_t>(d.capacity()));
  EXPECT_EQ(DelayLine(0, 0, 0).channels(), 1u);
}

}  // namespace
}  // namespace handover_test
