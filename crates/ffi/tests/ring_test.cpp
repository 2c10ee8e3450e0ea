#include "qor_ffi/ring.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/handoff.hpp"

namespace h = qor_ffi::handoff;

namespace {

TEST(Ring, CapacityIsTheNextPowerOfTwo) {
  struct Case {
    std::uint64_t requested, capacity;
  };
  for (Case c : {Case{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4096, 4096}, {4097, 8192}}) {
    auto [p, q] = h::ring<int>(c.requested);
    EXPECT_EQ(p.capacity(), c.capacity) << c.requested;
    EXPECT_EQ(q.capacity(), c.capacity) << c.requested;
  }
}

TEST(Ring, CapacityOneHoldsOneElement) {
  auto [p, q] = h::ring<int>(1);
  EXPECT_TRUE(p.try_push(7));
  EXPECT_FALSE(p.try_push(8));
  EXPECT_EQ(q.try_pop(), 7);
  EXPECT_FALSE(q.try_pop().has_value());
  EXPECT_TRUE(p.try_push(9));
  EXPECT_EQ(q.try_pop(), 9);
}

TEST(Ring, KeepsOrderAcrossManyWraps) {
  auto [p, q] = h::ring<std::uint64_t>(4);
  std::uint64_t next_in = 0, next_out = 0;
  for (int round = 0; round < 50; ++round) {
    while (p.try_push(std::uint64_t{next_in})) ++next_in;
    EXPECT_EQ(next_in - next_out, 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(q.try_pop(), next_out++);
  }
}

// A batch is written whole or not at all; one larger than the free space,
// or than the whole ring, never overwrites unread elements.
TEST(Ring, BatchPushIsAllOrNothing) {
  auto [p, q] = h::ring<int>(8);
  std::array<int, 5> five{1, 2, 3, 4, 5};
  std::array<int, 9> nine{};
  EXPECT_TRUE(p.try_push_batch(std::span<const int>(five)));
  EXPECT_FALSE(p.try_push_batch(std::span<const int>(five))) << "5 do not fit in the 3 free slots";
  EXPECT_FALSE(p.try_push_batch(std::span<const int>(nine))) << "larger than the ring";
  EXPECT_TRUE(p.try_push_batch(std::span<const int>())) << "an empty batch always fits";
  EXPECT_EQ(q.available(), 5u);
  std::vector<int> got;
  EXPECT_EQ(q.drain([&](int v) { got.push_back(v); }), 5u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  // Now the batch wraps around the end of the slots.
  EXPECT_TRUE(p.try_push_batch(std::span<const int>(five)));
  EXPECT_EQ(p.free_slots(), 3u);
  got.clear();
  q.drain([&](int v) { got.push_back(v); });
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q.drain([](int) {}), 0u);
}

TEST(Ring, FailedPushLeavesAMoveOnlyValueWithTheCaller) {
  auto [p, q] = h::ring<std::unique_ptr<int>>(1);
  EXPECT_TRUE(p.try_push(std::make_unique<int>(1)));
  auto keep = std::make_unique<int>(2);
  EXPECT_FALSE(p.try_push(std::move(keep)));
  ASSERT_NE(keep, nullptr);
  EXPECT_EQ(*keep, 2);
  auto first = q.try_pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, 1);
  EXPECT_TRUE(p.try_push(std::move(keep)));
  EXPECT_EQ(**q.try_pop(), 2);
}

TEST(Ring, PushAndPopDoNotAllocate) {
  auto [p, q] = h::ring<std::array<std::uint64_t, 4>>(64);
  std::array<std::array<std::uint64_t, 4>, 3> batch{};
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  const auto frees = qor_ffi::alloc_guard::thread_rt_frees();
  {
    auto s = qor_ffi::alloc_guard::RealtimeScope::enter();
    for (int i = 0; i < 200; ++i) {
      (void)p.try_push(std::array<std::uint64_t, 4>{1, 2, 3, 4});
      (void)p.try_push_batch(std::span<const std::array<std::uint64_t, 4>>(batch));
      (void)q.try_pop();
      q.drain([](auto&&) {});
    }
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_frees(), frees);
}

// Two threads, a small ring so that both full and empty are hit often: every
// value arrives once, in order. Run under TSan, this also checks the orderings.
TEST(RingStress, TwoThreadsSingleAndBatch) {
  constexpr std::uint64_t kCount = 200000;
  auto [p, q] = h::ring<std::uint64_t>(16);
  std::thread producer([&p = p] {
    std::uint64_t next = 0;
    std::array<std::uint64_t, 3> batch{};
    while (next < kCount) {
      if (next % 7 == 0 && next + 3 <= kCount) {
        for (std::uint64_t i = 0; i < 3; ++i) batch[i] = next + i;
        if (p.try_push_batch(std::span<const std::uint64_t>(batch))) {
          next += 3;
          continue;
        }
      } else if (p.try_push(std::uint64_t{next})) {
        ++next;
        continue;
      }
      // Full: let the consumer run, or a shared core moves only at time-slice ends.
      std::this_thread::yield();
    }
  });
  std::uint64_t expect = 0;
  bool in_order = true;
  while (expect < kCount) {
    if (expect % 5 == 0) {
      if (q.drain([&](std::uint64_t v) { in_order = in_order && v == expect++; }) > 0) continue;
    } else if (auto v = q.try_pop()) {
      in_order = in_order && *v == expect++;
      continue;
    }
    std::this_thread::yield();  // empty
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_FALSE(q.try_pop().has_value());
}

// Owning pointers through a ring: each one freed exactly once on the consumer
// side (ASan reports a double free or leak; TSan a race on the pointee).
TEST(RingStress, TakenParcelsTravelBack) {
  constexpr int kCount = 20000;
  auto [p, q] = h::ring<h::Taken<std::uint64_t>>(8);
  std::thread rt([&p = p] {
    for (int i = 0; i < kCount; ++i) {
      h::Taken<std::uint64_t> t(new h::Parcel<std::uint64_t>(i, static_cast<std::uint64_t>(i) * 3));
      while (!p.try_push(std::move(t))) std::this_thread::yield();
    }
  });
  std::uint64_t sum = 0;
  for (int got = 0; got < kCount;) {
    if (auto t = q.try_pop()) {
      ASSERT_TRUE(*t);
      EXPECT_EQ((*t).get()->payload(), (*t).get()->due() * 3);
      sum += (*t).get()->due();
      ++got;
    } else {
      std::this_thread::yield();
    }
  }
  rt.join();
  EXPECT_EQ(sum, std::uint64_t{kCount} * (kCount - 1) / 2);
}

}  // namespace
