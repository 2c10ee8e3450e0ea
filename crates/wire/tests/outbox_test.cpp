// The outbound queue's bound and the in-flight counter's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "qor_wire/outbox.hpp"

using namespace qor_wire::outbox;

namespace {
Bytes line(std::size_t n, char c = 'x') { return std::make_shared<const std::string>(std::string(n, c)); }
// A ReplyItem has no text until it is rendered, so this runs its callback.
std::string text_of(const Item& i) {
  if (auto* l = std::get_if<LineItem>(&i)) return *l->bytes;
  if (auto* a = std::get_if<AckItem>(&i)) return *a->bytes;
  return std::get<ReplyItem>(i).render();
}
Outbox make() { return Outbox(9, std::make_shared<const std::string>("TOO SLOW\n")); }
/// Whether `n` threads came to block in `f` (a thread counts only while it
/// waits on the counter, so one that returned at once never does).
bool parked(const Flight& f, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.waiters() != n) {
    // A limit far above any normal delay, so that a thread that never blocks gives a failed check,
    // not an endless loop.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace

// The first push is charged 16777200 and leaves 16 of the 16777216 bound, so a charge of 164
// overflows. That throws out even the line already queued and puts the too-slow line in its place.
TEST(Outbox, OverflowKeepsOnlyTheTooSlowLineAndCloses) {
  auto q = make();
  ASSERT_EQ(q.push_item(LineItem{line(10), nullptr}, 16777200), Push::Queued);
  EXPECT_EQ(q.room(), 16u);
  EXPECT_EQ(q.push_item(LineItem{line(100), nullptr}, 164), Push::Overflowed);
  EXPECT_EQ(q.push_item(LineItem{line(1), nullptr}, 65), Push::Closed);
  auto only = q.pop_item();
  ASSERT_TRUE(only);
  EXPECT_EQ(text_of(only->first), "TOO SLOW\n");
  // The second member tells whether more items are waiting behind this one.
  EXPECT_FALSE(only->second);
  EXPECT_FALSE(q.pop_item());
}

// The charge is 20971520 + 64, above the whole bound, yet an empty queue takes it; otherwise such
// an item could never be sent. room() stops at 0 instead of wrapping round.
TEST(Outbox, OneItemOverTheBoundFitsAnEmptyQueue) {
  auto q = make();
  EXPECT_EQ(q.push_item(LineItem{line(20 << 20), nullptr}, (20 << 20) + 64), Push::Queued);
  EXPECT_EQ(q.room(), 0u);
  auto it = q.pop_item();
  ASSERT_TRUE(it);
  EXPECT_EQ(text_of(it->first).size(), std::size_t{20} << 20);
}

// Three charges of 69 come to 207, nowhere near the byte bound, so the overflow here can only come
// from the number of descriptors.
TEST(Outbox, AThirdDescriptorOverflows) {
  auto q = make();
  auto with_fd = [&] {
    auto f = std::make_shared<qor_ffi::Fd>(::dup(0));
    return LineItem{line(5), f};
  };
  EXPECT_EQ(q.push_item(with_fd(), 69), Push::Queued);
  EXPECT_EQ(q.push_item(with_fd(), 69), Push::Queued);
  EXPECT_EQ(q.push_item(with_fd(), 69), Push::Overflowed);
}

// Both calls end the queue. After finish() the items already in it still come out in order, with
// the reply rendered only once popped; after abort() nothing does.
TEST(Outbox, FinishWritesWhatIsQueuedAbortDropsIt) {
  auto q = make();
  q.push_item(LineItem{line(3, 'a'), nullptr}, 67);
  q.push_item(ReplyItem{[] { return std::string("late"); }}, 100);
  q.finish();
  EXPECT_EQ(q.push_item(LineItem{line(1), nullptr}, 65), Push::Closed);
  auto a = q.pop_item();
  ASSERT_TRUE(a);
  // True because the reply is still queued behind this line.
  EXPECT_TRUE(a->second);
  EXPECT_EQ(text_of(q.pop_item()->first), "late");
  EXPECT_FALSE(q.pop_item());

  auto r = make();
  r.push_item(LineItem{line(3), nullptr}, 67);
  r.abort();
  EXPECT_FALSE(r.pop_item());
}

// The storage passed to pop_item() goes back to the queue for a later push_copy(). Here "a" and
// "ccc" share one storage, "bb" gets its own, and once still_held keeps a reference to the first,
// "e" must be given another.
TEST(Outbox, CopiedLinesReuseTheStorageTheWriteThreadGivesBack) {
  auto q = make();
  auto lent = [](std::optional<std::pair<Item, bool>>& it) -> LineItem& {
    EXPECT_TRUE(it);
    auto& l = std::get<LineItem>(it->first);
    EXPECT_TRUE(l.lent);
    return l;
  };
  ASSERT_EQ(q.push_copy("a\n"), Push::Queued);
  auto first = q.pop_item();
  Bytes written = std::move(lent(first).bytes);
  const std::string* storage = written.get();
  ASSERT_EQ(q.push_copy("bb\n"), Push::Queued);  // nothing given back yet: new storage
  auto second = q.pop_item(std::move(written));  // the first line's storage comes back here
  EXPECT_NE(lent(second).bytes.get(), storage);
  ASSERT_EQ(q.push_copy("ccc\n"), Push::Queued);
  auto third = q.pop_item(std::move(lent(second).bytes));
  EXPECT_EQ(lent(third).bytes.get(), storage);
  EXPECT_EQ(*lent(third).bytes, "ccc\n");
  // Bytes someone else still holds are never written over.
  const Bytes still_held = lent(third).bytes;
  ASSERT_EQ(q.push_copy("dddd\n"), Push::Queued);
  auto fourth = q.pop_item(std::move(lent(third).bytes));
  ASSERT_EQ(q.push_copy("e\n"), Push::Queued);
  auto fifth = q.pop_item(std::move(lent(fourth).bytes));
  // The address comparison is sound because still_held keeps the old storage alive, so no new
  // allocation can land on it.
  EXPECT_NE(lent(fifth).bytes.get(), storage);
  EXPECT_EQ(*still_held, "ccc\n");
  EXPECT_EQ(*lent(fifth).bytes, "e\n");

  // A copy counts as its length plus 64 against the bound.
  auto full = make();
  ASSERT_EQ(full.push_item(LineItem{line(10), nullptr}, 16777200), Push::Queued);
  EXPECT_EQ(full.push_copy(std::string(99, 'x') + "\n"), Push::Overflowed);
  EXPECT_EQ(text_of(full.pop_item()->first), "TOO SLOW\n");
}

TEST(Outbox, PopWaitsForAnItem) {
  auto q = make();
  std::thread t([&] { q.push_item(LineItem{line(2, 'p'), nullptr}, 66); });
  auto it = q.pop_item();
  // Joined before the ASSERT: an early return with a joinable thread would terminate the whole
  // test program. The push may come before or after the pop starts; both orders must give the
  // item.
  t.join();
  ASSERT_TRUE(it);
  EXPECT_EQ(text_of(it->first), "pp");
}

TEST(Once, RunsItsCallbackOnce) {
  int runs = 0;
  Once once([&] { ++runs; });
  once.written();
  once.written();
  EXPECT_EQ(runs, 1);
}

TEST(Flight, FirstRequestOfAnIdleClientIsAlwaysAdmitted) {
  Flight f;
  // One more than the whole weight limit. It is let in only because nothing else is in flight;
  // otherwise a request this heavy would wait forever.
  ASSERT_TRUE(f.acquire(kFlightWeight + 1));
  std::atomic<bool> second{false};
  std::thread t([&] {
    EXPECT_TRUE(f.acquire(1));
    second = true;
  });
  // The second waits until the first is released.
  EXPECT_TRUE(parked(f, 1));
  EXPECT_FALSE(second.load());
  // Give back the same weight that was acquired, as the counter is told it rather than remembering
  // it.
  f.release(kFlightWeight + 1);
  t.join();
  EXPECT_TRUE(second.load());
  EXPECT_EQ(f.count(), 1u);
}

TEST(Flight, SixteenInFlightBlockTheSeventeenthUntilOneIsAnswered) {
  Flight f;
  // Weight 0 keeps the weight limit out of play, so only the count of 16 can block.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.acquire(0));
  std::atomic<bool> admitted{false};
  std::thread t([&] {
    admitted = f.acquire(0);
  });
  EXPECT_TRUE(parked(f, 1));
  EXPECT_FALSE(admitted.load());
  f.release(0);
  t.join();
  EXPECT_TRUE(admitted.load());
}

// A request set aside frees its place among the 16 but keeps its weight,
// and the client is not idle until it is released.
TEST(Flight, ARequestSetAsideFreesItsPlaceButNotItsWeight) {
  Flight f;
  // The first request takes the whole weight limit and the rest take none, so the two limits can
  // be watched apart.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(f.acquire(i == 0 ? kFlightWeight : 0));
  std::atomic<bool> admitted{false};
  std::thread seventeenth([&] { admitted = f.acquire(0); });
  // No need to wait for the thread to block first: whether it asks before or after this, a place
  // is free for it.
  f.set_aside();
  seventeenth.join();
  EXPECT_TRUE(admitted.load());
  EXPECT_EQ(f.count(), 16u);
  EXPECT_EQ(f.aside(), 1u);
  // Empties the 16 places one by one. Each request is set aside and then released with true, which
  // takes it off the aside count, so that count ends at 1 again.
  for (int i = 0; i < 16; ++i) {
    f.set_aside();
    f.release(0, true);
  }
  EXPECT_EQ(f.count(), 0u);
  EXPECT_EQ(f.aside(), 1u);
  // The weight set aside still fills the client: a light request waits.
  std::atomic<bool> light{false}, idle{false};
  std::thread waits([&] { light = f.acquire(1); });
  std::thread idles([&] {
    f.wait_idle();
    idle = true;
  });
  // Two waiters, since a thread in wait_idle() is counted like one in acquire(). Nothing is in
  // flight, but the request set aside keeps both blocked.
  EXPECT_TRUE(parked(f, 2));
  EXPECT_FALSE(light.load());
  EXPECT_FALSE(idle.load());
  f.release(kFlightWeight, true);
  waits.join();
  EXPECT_TRUE(light.load());
  // The light request was admitted with weight 1 and must go too before the client is idle.
  f.release(1);
  idles.join();
  EXPECT_TRUE(idle.load());
}

TEST(Flight, CloseWakesWaitersAndRefusesLaterAcquires) {
  Flight f;
  ASSERT_TRUE(f.acquire(kFlightWeight));
  std::atomic<int> result{-1};
  std::thread t([&] { result = f.acquire(10) ? 1 : 0; });
  std::thread idle([&] { f.wait_idle(); });
  // Neither thread needs to be blocked yet: close() also settles calls that come after it. The
  // weight is never released, so only close() can let the two joins return.
  f.close();
  t.join();
  idle.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(f.acquire(0));
}
