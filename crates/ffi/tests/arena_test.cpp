#include "qor_ffi/arena.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"

namespace a = qor_ffi::arena;
namespace ag = qor_ffi::alloc_guard;

namespace {

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

TEST(ArenaBudget, OneSixtyFourthWithinBounds) {
  struct Case {
    std::optional<std::uint64_t> mem;
    std::uint64_t budget;
  };
  for (Case c : {Case{16 * GiB, 128 * MiB}, {8 * GiB, 128 * MiB}, {4 * GiB, 64 * MiB}, {8 * MiB, 256 * KiB},
                 {0, 128 * MiB}, {std::nullopt, 128 * MiB}}) {
    EXPECT_EQ(a::budget_for(c.mem), c.budget) << (c.mem ? *c.mem : 0);
  }
}

// Skips a test that needs wiring when this machine refuses mlock outright.
#define REQUIRE_WIRING(arena)                                                       \
  do {                                                                              \
    if ((arena).stats().mlock_failures != 0) GTEST_SKIP() << "mlock refused here"; \
  } while (0)

TEST(Arena, SizeClasses) {
  struct Case {
    std::size_t size, align;
    bool align128;
    a::Kind kind;
    std::size_t block;
  };
  a::RtArena arena;
  arena.init();
  for (Case c : {Case{1, 1, false, a::Kind::Small, 16},
                 {16, 8, false, a::Kind::Small, 16},
                 {17, 1, false, a::Kind::Small, 32},
                 {8, 64, false, a::Kind::Small, 64},
                 {16, 1, true, a::Kind::Small, 128},
                 {65535, 1, false, a::Kind::Small, 65536},
                 {65536, 1, false, a::Kind::Large, 65536},
                 {70000, 1, false, a::Kind::Large, 73728}}) {
    a::BlockRef b = arena.alloc(a::Owner(arena, 0, c.align128), c.align, c.size);
    EXPECT_EQ(b.kind(), c.kind) << c.size;
    EXPECT_EQ(b.capacity(), c.block) << c.size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % std::max<std::size_t>(c.align, c.align128 ? 128 : 1), 0u);
    std::memset(b.data(), 0xab, c.size);
  }
  EXPECT_EQ(arena.stats().live_allocations, 0u);
  EXPECT_EQ(arena.stats().live_bytes, 0u);
}

TEST(ArenaDeath, AlignmentAboveAPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto twice = 2 * qor_ffi::os::page_size();
  auto ask = [twice] {
    a::RtArena arena;
    (void)arena.alloc(a::Owner(arena, 0), twice, 8);
  };
  EXPECT_DEATH(ask(), "RtArena serves alignments up to a page \\(" + std::to_string(twice) + " asked\\)");
}

TEST(Arena, CountersFollowAllocationsPerTier) {
  a::RtArena arena;
  arena.init();
  {
    auto small = arena.alloc(a::Owner(arena, 1), 8, 100);     // 128-byte class
    auto large = arena.alloc(a::Owner(arena, 2), 8, 100000);  // own mapping
    auto heap = arena.alloc(a::Owner(arena, 3), 64, 100);     // rounded to 128
    EXPECT_EQ(heap.kind(), a::Kind::Heap);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(heap.data()) % 64, 0u);
    auto s = arena.stats();
    EXPECT_EQ(s.live_allocations, 3u);
    EXPECT_EQ(s.live_bytes, 128u + large.capacity());
    EXPECT_EQ(s.heap_bytes, 128u);
    EXPECT_EQ(s.tier_bytes[1], 128u);
    EXPECT_EQ(s.tier_bytes[2], large.capacity());
    EXPECT_EQ(s.tier_bytes[3], 128u);
    EXPECT_EQ(s.large_count, 1u);
    EXPECT_EQ(s.chunk_count, 1u) << "the spare became the 128-byte chunk";
    EXPECT_FALSE(s.spare_ready);
    EXPECT_FALSE(arena.block_wired(a::Kind::Heap, heap.index()));
    EXPECT_FALSE(arena.block_wired(a::Kind::Small, 999));
  }
  auto s = arena.stats();
  EXPECT_EQ(s.live_allocations, 0u);
  EXPECT_EQ(s.live_bytes, 0u);
  EXPECT_EQ(s.heap_bytes, 0u);
  for (auto t : s.tier_bytes) EXPECT_EQ(t, 0u);
  EXPECT_EQ(s.large_count, 0u);
  EXPECT_EQ(s.mapped_bytes, a::kChunkBytes) << "the emptied chunk stays as the spare";
}

TEST(Arena, EmptiedChunkBecomesTheSpareOrIsReleased) {
  a::RtArena arena;
  {
    auto first = arena.alloc(a::Owner(arena, 0), 1, 16);  // no spare: made on the spot
    auto s = arena.stats();
    EXPECT_EQ(s.chunk_count, 1u);
    EXPECT_FALSE(s.spare_ready);
  }
  auto s = arena.stats();
  EXPECT_TRUE(s.spare_ready) << "no spare existed: the empty chunk is kept";
  EXPECT_EQ(s.mapped_bytes, a::kChunkBytes);
  EXPECT_EQ(s.chunks_released, 0u);

  auto x = arena.alloc(a::Owner(arena, 0), 1, 16);   // takes the spare
  auto y = arena.alloc(a::Owner(arena, 0), 1, 100);  // another class: a new chunk
  EXPECT_TRUE(arena.grow_ahead());
  EXPECT_FALSE(arena.grow_ahead()) << "one spare at a time";
  EXPECT_EQ(arena.stats().chunk_count, 3u);
  const auto y_index = y.index();
  y.reset();
  s = arena.stats();
  EXPECT_EQ(s.chunks_released, 1u) << "a spare existed: the empty chunk is unmapped";
  EXPECT_EQ(s.chunk_count, 2u);
  EXPECT_EQ(s.mapped_bytes, 2 * a::kChunkBytes);
  // The next class takes the spare; the one after needs a new chunk, which
  // reuses the vacant entry.
  auto z = arena.alloc(a::Owner(arena, 0), 1, 1000);
  auto w = arena.alloc(a::Owner(arena, 0), 1, 2000);
  EXPECT_NE(z.index(), y_index);
  EXPECT_EQ(w.index(), y_index);
}

TEST(Arena, FullChunkUnlinksAndComesBackAfterAFree) {
  a::RtArena arena;
  std::vector<a::BlockRef> blocks;
  const std::size_t per_chunk = a::kChunkBytes / 32768;  // class 15: 8 slots
  for (std::size_t i = 0; i < per_chunk; ++i) blocks.push_back(arena.alloc(a::Owner(arena, 0), 1, 20000));
  const auto first_chunk = blocks[0].index();
  for (auto& b : blocks) EXPECT_EQ(b.index(), first_chunk);
  auto next = arena.alloc(a::Owner(arena, 0), 1, 20000);
  EXPECT_NE(next.index(), first_chunk) << "a full chunk leaves its list";
  blocks[3].reset();
  auto again = arena.alloc(a::Owner(arena, 0), 1, 20000);
  EXPECT_EQ(arena.stats().live_allocations, per_chunk + 1);
  EXPECT_TRUE(again.index() == first_chunk || again.index() == next.index());
}

TEST(Arena, RealtimeReleasesWaitForTheDrain) {
  a::RtArena arena;
  arena.init();
  std::vector<a::BlockRef> blocks;
  for (int i = 0; i < 1025; ++i) blocks.push_back(arena.alloc(a::Owner(arena, 0), 1, 16));
  const auto live = arena.stats().live_bytes;
  EXPECT_EQ(live, 1025u * 16);
  const auto a0 = ag::thread_rt_allocations();
  {
    auto scope = ag::RealtimeScope::enter();
    for (auto& b : blocks) b.reset();
  }
  EXPECT_EQ(ag::thread_rt_allocations(), a0) << "a realtime release allocates nothing";
  auto s = arena.stats();
  EXPECT_EQ(s.live_bytes, live) << "nothing is freed before the drain";
  EXPECT_EQ(s.orphan_backlog, 1024u);
  EXPECT_EQ(s.orphans_lost, 1u) << "the 1025th release finds the ring full";
  EXPECT_EQ(arena.drain_orphans(), 1024u);
  s = arena.stats();
  EXPECT_EQ(s.live_bytes, 16u) << "the lost block stays allocated";
  EXPECT_EQ(s.orphans_drained, 1024u);
  EXPECT_EQ(s.orphan_backlog, 0u);
  EXPECT_EQ(arena.drain_orphans(), 0u);
}

TEST(Arena, ReleaseAfterARealtimeFaultGoesToTheRing) {
  a::RtArena arena;
  arena.init();
  auto heap = arena.alloc(a::Owner(arena, 3), 16, 40);
  auto large = arena.alloc(a::Owner(arena, 4), 16, 100000);
  {
    auto scope = ag::RealtimeScope::enter();
    ASSERT_TRUE(ag::note_realtime_fault());
    EXPECT_FALSE(ag::in_realtime());
    heap.reset();  // the fault's clean-up
    large.reset();
  }
  auto s = arena.stats();
  EXPECT_EQ(s.orphan_backlog, 2u);
  EXPECT_EQ(s.live_allocations, 2u);
  EXPECT_EQ(arena.drain_orphans(), 2u);
  s = arena.stats();
  EXPECT_EQ(s.live_allocations, 0u);
  EXPECT_EQ(s.heap_bytes, 0u);
  EXPECT_EQ(s.tier_bytes[3], 0u);
  EXPECT_EQ(s.tier_bytes[4], 0u);
}

TEST(Arena, BudgetRefusalsAreServedUnwiredAndRetried) {
  a::RtArena arena(2 * a::kChunkBytes);
  arena.init();  // the spare takes the first half of the budget
  REQUIRE_WIRING(arena);
  auto c16 = arena.alloc(a::Owner(arena, 0), 1, 16);    // the spare
  auto c32 = arena.alloc(a::Owner(arena, 0), 1, 32);    // wired: the budget is now used up
  auto c64 = arena.alloc(a::Owner(arena, 0), 1, 64);    // refused: unwired
  auto big = arena.alloc(a::Owner(arena, 0), 1, 70000);  // refused: unwired
  auto s = arena.stats();
  EXPECT_EQ(s.budget, 2 * a::kChunkBytes);
  EXPECT_EQ(s.wired_bytes, 2 * a::kChunkBytes);
  EXPECT_EQ(s.budget_refusals, 2u);
  EXPECT_EQ(s.unwired_regions, 2u);
  EXPECT_EQ(s.unwired_live_bytes, 64u + big.capacity());
  EXPECT_TRUE(arena.block_wired(a::Kind::Small, c32.index()));
  EXPECT_FALSE(arena.block_wired(a::Kind::Small, c64.index()));
  EXPECT_FALSE(arena.block_wired(a::Kind::Large, big.index()));
  EXPECT_TRUE(arena.has_unwired());
  EXPECT_EQ(arena.retry_unwired(), 0u) << "no budget yet";

  arena.grow_ahead();  // a spare exists now, so emptying the 32-byte chunk unmaps it
  c32.reset();
  EXPECT_EQ(arena.stats().wired_bytes, a::kChunkBytes);
  EXPECT_EQ(arena.retry_unwired(), 1u) << "room for one chunk";
  s = arena.stats();
  EXPECT_TRUE(arena.block_wired(a::Kind::Small, c64.index()));
  EXPECT_EQ(s.unwired_live_bytes, big.capacity());
  EXPECT_TRUE(arena.has_unwired());

  c16.reset();
  c64.reset();  // the 64-byte chunk is retired: budget for the large block
  EXPECT_GE(arena.retry_unwired(), 1u);
  EXPECT_TRUE(arena.block_wired(a::Kind::Large, big.index()));
  big.reset();
  s = arena.stats();
  EXPECT_EQ(s.live_bytes, 0u);
  EXPECT_EQ(s.unwired_live_bytes, 0u);
}

TEST(Arena, InitWiresTheOrphanRingAndASpare) {
  a::RtArena arena;
  arena.init();
  REQUIRE_WIRING(arena);
  auto s = arena.stats();
  EXPECT_TRUE(s.orphan_ring_wired);
  EXPECT_TRUE(s.spare_ready);
  EXPECT_EQ(s.chunk_count, 1u);
  EXPECT_EQ(s.wired_bytes, a::kChunkBytes);
  EXPECT_FALSE(arena.has_unwired());
  EXPECT_EQ(arena.retry_unwired(), 0u);
}

TEST(ArenaSlice, DestroysInOrderThenReleases) {
  static std::vector<int> order;
  struct Item {
    explicit Item(int v) : v(v) {}
    Item(Item&& o) noexcept : v(o.v) { o.v = -1; }
    ~Item() {
      if (v >= 0) order.push_back(v);
    }
    int v;
  };
  a::RtArena arena;
  {
    auto s = a::ArenaSlice<Item>::make(a::Owner(arena, 0), 4, [](std::size_t i) { return Item(int(i)); });
    EXPECT_EQ(s.size(), 4u);
    EXPECT_EQ(s[2].v, 2);
    EXPECT_EQ(arena.stats().live_allocations, 1u);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(arena.stats().live_allocations, 0u);

  auto f = a::ArenaSlice<float>::filled(a::Owner(arena, 0), 1000, 0.5f);
  EXPECT_EQ(f[999], 0.5f);
  a::BlockRef out = f.take_block();
  EXPECT_EQ(f.size(), 0u);
  EXPECT_EQ(arena.stats().live_allocations, 1u) << "the slice gave its block away";
  out.reset();
  EXPECT_EQ(arena.stats().live_allocations, 0u);
}

// Two realtime threads release at once while the control thread drains: the
// multi-producer ring loses nothing it accepted and frees each block once.
TEST(ArenaStress, TwoRealtimeThreadsAndADrain) {
  a::RtArena arena;
  arena.init();
  constexpr int kPerThread = 3000;
  std::vector<a::BlockRef> left, right;
  for (int i = 0; i < kPerThread; ++i) {
    left.push_back(arena.alloc(a::Owner(arena, 0), 1, 16));
    right.push_back(arena.alloc(a::Owner(arena, 3), 16, 16));
  }
  std::atomic<int> done{0};
  auto releaser = [&](std::vector<a::BlockRef>& blocks) {
    auto scope = ag::RealtimeScope::enter();
    for (auto& b : blocks) {
      // Keep below the ring's size so that no release is lost.
      while (arena.stats().orphan_backlog > 900) {
      }
      b.reset();
    }
    done.fetch_add(1);
  };
  std::thread t1(releaser, std::ref(left));
  std::thread t2(releaser, std::ref(right));
  std::uint64_t drained = 0;
  while (done.load() < 2) drained += arena.drain_orphans();
  t1.join();
  t2.join();
  drained += arena.drain_orphans();
  auto s = arena.stats();
  EXPECT_EQ(drained + s.orphans_lost, 2u * kPerThread);
  EXPECT_EQ(s.orphans_lost, 0u);
  EXPECT_EQ(s.live_allocations, 0u);
  EXPECT_EQ(s.heap_bytes, 0u);
}

}  // namespace
