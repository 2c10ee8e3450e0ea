/*
 * Checks a bounded first-in, first-out queue between threads. try_send never waits and reports
 * Sent, Full or Closed, while recv_for waits up to a time limit and may come back empty, so
 * callers of both loop until they succeed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "queue.hpp"

using qor_log::detail::BoundedQueue;
using qor_log::detail::SendResult;

TEST(Queue, FullAtCapacityAndFreeAgainAfterOneReceive) {
  BoundedQueue<int> q(4096);
  for (int i = 0; i < 4096; ++i) {
    // try_send needs a variable and not a temporary, since a refused value has to remain with the
    // caller for another attempt.
    int v = i;
    ASSERT_EQ(q.try_send(v), SendResult::Sent) << i;
  }
  int extra = 4096;
  EXPECT_EQ(q.try_send(extra), SendResult::Full);
  EXPECT_EQ(extra, 4096);  // a refused value stays with the sender
  EXPECT_EQ(q.try_recv(), 0);
  EXPECT_EQ(q.try_send(extra), SendResult::Sent);
  // Value 0 is gone and 4096 joined at the back, so 1 to 4096 must follow in order.
  for (int i = 1; i <= 4096; ++i) EXPECT_EQ(q.try_recv(), i);
  EXPECT_EQ(q.try_recv(), std::nullopt);
  q.close();
  int late = 1;
  EXPECT_EQ(q.try_send(late), SendResult::Closed);
}

TEST(Queue, ManyProducersOneConsumerLoseAndReorderNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20'000;
  BoundedQueue<std::uint64_t> q(64);  // small, so that producers meet a full queue often
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int p = 0; p < kProducers; ++p) {
    ts.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // The producer goes in the upper 32 bits and the item number in the lower 32: producer 2,
        // item 5 is 0x200000005.
        std::uint64_t v = static_cast<std::uint64_t>(p) << 32 | static_cast<std::uint64_t>(i);
        while (q.try_send(v) != SendResult::Sent) std::this_thread::yield();
      }
      done.fetch_add(1);
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kEach) {
    auto v = q.recv_for(std::chrono::milliseconds(50));
    // An empty result is just a timeout; the loop ends by count, after 80,000 values.
    if (!v) continue;
    const auto p = static_cast<int>(*v >> 32);
    const auto i = static_cast<int>(*v & 0xFFFFFFFFu);
    ASSERT_EQ(i, next[p]) << "producer " << p;  // each producer's order is kept
    ++next[p];
    ++received;
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(done.load(), kProducers);
  EXPECT_EQ(q.try_recv(), std::nullopt);
}

TEST(Queue, AWaitingConsumerWakesForASend) {
  BoundedQueue<int> q(8);
  std::thread producer([&] {
    int v = 7;
    q.try_send(v);
  });
  std::optional<int> got;
  while (!got) got = q.recv_for(std::chrono::seconds(10));
  producer.join();
  EXPECT_EQ(got, 7);
}
