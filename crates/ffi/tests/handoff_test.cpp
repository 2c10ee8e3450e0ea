#include "qor_ffi/handoff.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"

namespace h = qor_ffi::handoff;
namespace ag = qor_ffi::alloc_guard;

namespace {

// ------------------------------------------------------------ exclusive cell

TEST(Exclusive, RealtimeMissWhileControlHoldsTheGuard) {
  auto cell = h::Exclusive<int>::make(41);
  auto guard = h::ExclusiveGuard<int>::try_take(cell);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(cell->holder(), 2);
  **guard += 1;
  {
    auto hold = cell->try_realtime();
    EXPECT_FALSE(hold) << "the realtime side never waits: it misses";
  }
  EXPECT_EQ(cell->missed(), 1u);
  EXPECT_FALSE(h::ExclusiveGuard<int>::try_take(cell).has_value()) << "one holder at a time";
  guard->reset();
  EXPECT_EQ(cell->holder(), 0);
  {
    auto hold = cell->try_realtime();
    ASSERT_TRUE(hold);
    EXPECT_EQ(cell->holder(), 1);
    EXPECT_EQ(*hold, 42);
    EXPECT_FALSE(cell->try_lock(h::Side::Control));
  }
  EXPECT_EQ(cell->holder(), 0);
  EXPECT_EQ(cell->missed(), 1u) << "control-side misses are not counted";
}

TEST(Exclusive, GuardKeepsTheCellAlive) {
  std::weak_ptr<h::Exclusive<int>> weak;
  std::optional<h::ExclusiveGuard<int>> guard;
  {
    auto cell = h::Exclusive<int>::make(1);
    weak = cell;
    guard = h::ExclusiveGuard<int>::try_take(cell);
  }
  EXPECT_FALSE(weak.expired());
  guard.reset();
  EXPECT_TRUE(weak.expired());
}

// Both sides hammer one cell; the value is changed non-atomically by whoever
// holds it, so a broken lock shows up as a lost update (and a TSan race).
TEST(ExclusiveStress, TwoSidesNeverHoldAtOnce) {
  struct State {
    std::uint64_t a = 0, b = 0;
  };
  auto cell = h::Exclusive<State>::make();
  constexpr int kRounds = 100000;
  std::atomic<std::uint64_t> rt_done{0};
  std::thread rt([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto s = ag::RealtimeScope::enter();
      if (auto hold = cell->try_realtime()) {
        hold->a += 1;
        hold->b += 1;
        rt_done.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  std::uint64_t control_done = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (auto g = h::ExclusiveGuard<State>::try_take(cell)) {
      (*g)->a += 2;
      (*g)->b += 2;
      ++control_done;
    }
  }
  rt.join();
  auto g = h::ExclusiveGuard<State>::try_take(cell);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->a, rt_done.load() + 2 * control_done);
  EXPECT_EQ((*g)->a, (*g)->b);
  EXPECT_EQ(cell->missed() + rt_done.load(), std::uint64_t{kRounds});
}

// ----------------------------------------------------------------- mailbox

struct Plan {
  int id = 0;
  std::shared_ptr<int> life;  // counts live copies: nothing leaks, nothing doubles
};

TEST(Mailbox, DueDecidesTheOffset) {
  struct Case {
    std::uint64_t due;
    bool taken;
    std::uint32_t offset;
    std::uint64_t late;
  };
  // The step starts at frame 1000 and lasts 64 frames.
  for (Case c : {Case{h::kDueAtOnce, true, 0, 0},
                 {990, true, 0, 10},
                 {1000, true, 0, 0},
                 {1063, true, 63, 0},
                 {1064, false, 0, 0},
                 {5000, false, 0, 0}}) {
    auto [pub, rt] = h::mailbox<Plan>(4);
    pub.publish(c.due, Plan{1, {}});
    auto d = rt.poll(1000, 64, true);
    rt.end_step();
    ASSERT_EQ(d.has_value(), c.taken) << c.due;
    if (d) {
      EXPECT_EQ(d->offset, c.offset) << c.due;
      EXPECT_EQ(d->late, c.late) << c.due;
      EXPECT_EQ(rt.late_adoptions(), c.late ? 1u : 0u);
      EXPECT_EQ(rt.max_late(), c.late);
      EXPECT_TRUE(pub.check_taken());
      h::Taken<Plan> back(d->parcel);  // the control side frees it
    } else {
      EXPECT_FALSE(pub.check_taken()) << "a parcel due later stays published";
      EXPECT_TRUE(pub.pending());
    }
  }
}

TEST(Mailbox, DeferredWhileAdoptionIsBlocked) {
  auto [pub, rt] = h::mailbox<Plan>(4);
  pub.publish(h::kDueAtOnce, Plan{7, {}});
  EXPECT_FALSE(rt.poll(0, 64, false).has_value());
  rt.end_step();
  EXPECT_EQ(rt.deferrals(), 1u);
  EXPECT_FALSE(pub.check_taken());
  auto d = rt.poll(64, 64, true);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->parcel->payload().id, 7);
  h::Taken<Plan> back(d->parcel);
}

TEST(Mailbox, SettleAfterTheRealtimeSideTookItReturnsNone) {
  auto [pub, rt] = h::mailbox<Plan>(4);
  pub.publish(h::kDueAtOnce, Plan{1, {}});
  auto d = rt.poll(0, 64, true);
  ASSERT_TRUE(d.has_value());
  h::Taken<Plan> back(d->parcel);
  auto s = pub.settle();
  EXPECT_EQ(s.kind, h::Settled<Plan>::Kind::None);
  EXPECT_EQ(pub.retired(), 0u);
  EXPECT_FALSE(pub.pending());
}

TEST(Mailbox, SettleBusyUntilReclaimFreesRoom) {
  auto life = std::make_shared<int>(0);
  auto [pub, rt] = h::mailbox<Plan>(2);
  for (int i = 0; i < 2; ++i) {
    pub.publish(5000, Plan{i, life});
    auto s = pub.settle();
    ASSERT_EQ(s.kind, h::Settled<Plan>::Kind::Returned);
    EXPECT_EQ(s.payload->id, i);
    EXPECT_EQ(s.due, 5000u);
  }
  EXPECT_EQ(pub.retired(), 2u);
  pub.publish(5000, Plan{2, life});
  EXPECT_EQ(pub.settle().kind, h::Settled<Plan>::Kind::Busy);
  EXPECT_TRUE(pub.pending()) << "busy leaves the parcel published";
  // Both retired entries were recorded at epoch 0: acked 0 keeps them, 1 frees them.
  EXPECT_EQ(pub.reclaim(0), 0u);
  rt.end_step();
  EXPECT_EQ(pub.reclaim(), 2u);
  auto s = pub.settle();
  EXPECT_EQ(s.kind, h::Settled<Plan>::Kind::Returned);
  EXPECT_EQ(s.payload->id, 2);
  EXPECT_EQ(life.use_count(), 2) << "only the returned payload is still alive";
}

TEST(Mailbox, DestroyingThePublisherFreesEverything) {
  auto life = std::make_shared<int>(0);
  {
    auto [pub, rt] = h::mailbox<Plan>(4);
    pub.publish(9, Plan{1, life});
    (void)pub.settle();  // retired, its payload handed back and dropped here
    pub.publish(9, Plan{2, life});
    EXPECT_EQ(life.use_count(), 2);
  }
  EXPECT_EQ(life.use_count(), 1);
}

TEST(MailboxDeath, PublishWithoutSettling) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto twice = [] {
    auto mb = h::mailbox<int>(1);
    mb.first.publish(1, 1);
    mb.first.publish(2, 2);
  };
  EXPECT_DEATH(twice(), "handoff: publish without settling the previous parcel");
}

TEST(MailboxDeath, ParcelWithoutPayload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        h::Parcel<int> p(1, 1);
        (void)p.take_payload();
        (void)p.take_payload();
      },
      "a published parcel carries its payload");
}

// The realtime side's step, as the graph runs it: return a displaced parcel
// (kept aside when the return ring was full), adopt a due parcel when there is
// room to send the displaced one back, advance the epoch.
struct RtSide {
  h::MailboxRt<Plan> mb;
  h::RingProducer<h::Taken<Plan>> back;
  h::Taken<Plan> running;
  h::Taken<Plan> aside;
  std::uint64_t frame = 0;
  std::uint64_t adopted = 0;
  std::atomic<std::uint64_t> adopted_seen{0};  // for the control loop's end test

  // Returns whether a parcel was adopted.
  bool step() {
    bool adopted_one = false;
    if (aside && back.try_push(std::move(aside))) aside = h::Taken<Plan>();
    const bool room = !aside && (!running || back.free_slots() > 0);
    if (auto d = mb.poll(frame, 64, room)) {
      if (running) {
        [[maybe_unused]] bool ok = back.try_push(std::move(running));
      }
      running = h::Taken<Plan>(d->parcel);
      ++adopted;
      adopted_seen.store(adopted, std::memory_order_relaxed);
      adopted_one = true;
    }
    frame += 64;
    mb.end_step();
    return adopted_one;
  }
};

// Control publishes, settles, reclaims and drains returns while the realtime
// side adopts; every payload ends exactly once (the shared_ptr count) and
// nothing on the realtime side allocates or frees.
TEST(MailboxStress, TwoThreadsEveryParcelEndsOnce) {
  auto life = std::make_shared<int>(0);
  {
  auto [pub, rt_mb] = h::mailbox<Plan>(8);
  auto [back_p, back_c] = h::ring<h::Taken<Plan>>(4);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> rt_allocs{0};
  RtSide side{std::move(rt_mb), std::move(back_p), {}, {}, 0, 0, {}};
  std::thread rt([&] {
    const auto a0 = ag::thread_rt_allocations();
    const auto f0 = ag::thread_rt_frees();
    while (!stop.load(std::memory_order_acquire)) {
      bool adopted_one = false;
      {
        auto s = ag::RealtimeScope::enter();
        adopted_one = side.step();
      }
      // Nothing due: let control run, or a shared core moves only at time-slice ends.
      if (!adopted_one) std::this_thread::yield();
    }
    rt_allocs = (ag::thread_rt_allocations() - a0) + (ag::thread_rt_frees() - f0);
  });

  std::uint64_t published = 0, returned = 0, taken = 0, came_back = 0;
  // At least 20000 control ticks and 2000 adoptions, however the threads are scheduled.
  for (int i = 0; i < 20000 || side.adopted_seen.load(std::memory_order_relaxed) < 2000; ++i) {
    came_back += back_c.drain([](h::Taken<Plan>&&) {});
    if (pub.check_taken()) ++taken;
    if (!pub.pending()) {
      // Alternate parcels due at once and far ahead, so some are pulled back.
      pub.publish(i % 3 == 0 ? ~std::uint64_t{0} - 1 : h::kDueAtOnce, Plan{i, life});
      ++published;
    } else if (i % 4 == 0) {
      auto s = pub.settle();
      if (s.kind == h::Settled<Plan>::Kind::Returned) ++returned;
      if (s.kind == h::Settled<Plan>::Kind::None) ++taken;
    } else {
      std::this_thread::yield();  // still pending: the realtime side has not come round
    }
    pub.reclaim();
  }
  stop.store(true, std::memory_order_release);
  rt.join();
  if (pub.check_taken()) ++taken;
  came_back += back_c.drain([](h::Taken<Plan>&&) {});
  EXPECT_EQ(rt_allocs.load(), 0u);
  EXPECT_EQ(side.adopted, came_back + (side.running ? 1 : 0) + (side.aside ? 1 : 0));
  EXPECT_EQ(published, returned + taken + (pub.pending() ? 1 : 0));
  EXPECT_GT(side.adopted, 0u);
  side.running = h::Taken<Plan>();
  side.aside = h::Taken<Plan>();
  }
  EXPECT_EQ(life.use_count(), 1);
}

}  // namespace
