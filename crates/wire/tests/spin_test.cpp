// The bounded spin before a hand-off sleeps: when it spins, when it backs
// off, and that a hand-off through the queues still arrives while it spins.
#include <gtest/gtest.h>
#include <sched.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qor_wire/outbox.hpp"
#include "qor_wire/spin.hpp"

using namespace qor_wire;

namespace {

// Counts how often the spin looked at its condition: a spin that was not
// tried never looks.
struct Probe {
  int looks = 0;
  bool ready = false;
  bool operator()() {
    ++looks;
    return ready;
  }
};

bool tried(spin::Spinner& s, bool ready) {
  Probe p{0, ready};
  const auto now = spin::Clock::now();
  s.spin(std::ref(p), now, now + spin::kWindow);
  return p.looks > 0;
}

}  // namespace

// The back-off tests give their spinner a bound of its own: the process's
// bound has no permit on fewer than four cores (CI's two among them), where
// every spin would be refused before the back-off is reached.
TEST(Spin, WastedSpinsBackOffDoublingAndAPayingSpinResets) {
  spin::Permits one(1);
  spin::Spinner s(one);
  EXPECT_TRUE(tried(s, false)) << "the first spin is tried, and wasted: the next 8 waits sleep";
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(tried(s, false)) << "wait " << i;
  EXPECT_TRUE(tried(s, false)) << "the spin is tried again after the back-off";
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(tried(s, false)) << "the second back-off is twice as long";
  EXPECT_TRUE(tried(s, true)) << "this spin pays";
  EXPECT_TRUE(tried(s, true)) << "and the back-off is gone";
}

TEST(Spin, LongWaitsStopTheSpinAndQuickOnesBringItBack) {
  spin::Permits one(1);
  spin::Spinner s(one);
  for (int i = 0; i < 32; ++i) s.waited(std::chrono::milliseconds(50));
  EXPECT_FALSE(tried(s, true)) << "items came late: sleep at once";
  int quick = 0;
  while (!tried(s, true) && quick < 64) {
    s.waited(std::chrono::microseconds(5));
    ++quick;
  }
  EXPECT_GT(quick, 1);
  EXPECT_LT(quick, 64) << "quick items bring the spin back";
}

TEST(Spin, PermitsAreBoundedAndGivenBack) {
  // The process's bound (none on fewer than four cores) and one of two.
  spin::Permits two(2);
  for (spin::Permits* bound : {&spin::process_permits(), &two}) {
    SCOPED_TRACE(bound->allowed());
    std::vector<std::unique_ptr<spin::Permit>> held;
    for (int i = 0; i < bound->allowed() + 2; ++i) held.push_back(std::make_unique<spin::Permit>(*bound));
    int granted = 0;
    for (auto& p : held) granted += static_cast<bool>(*p) ? 1 : 0;
    EXPECT_EQ(granted, bound->allowed());
    held.clear();
    if (bound->allowed() > 0) {
      EXPECT_TRUE(static_cast<bool>(spin::Permit(*bound))) << "released permits can be drawn again";
    }
  }
}

TEST(Spin, ASpinnerWithoutAPermitSleepsAtOnce) {
  // Every permit of its bound held elsewhere: the spin is not tried, and
  // not counted as wasted either, so it spins once a permit is free.
  spin::Permits one(1);
  spin::Spinner s(one);
  {
    spin::Permit other(one);
    ASSERT_TRUE(static_cast<bool>(other));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(tried(s, true)) << "wait " << i;
  }
  EXPECT_TRUE(tried(s, true)) << "the permit is free again";
}

TEST(Spin, TheSpinnersFollowTheCoresTheProcessMayUse) {
  // A process pinned to a few cores of a large machine (taskset, a
  // container's cpuset) has only those for its spinners and the threads
  // they wait for. Each case runs on a thread pinned to the first `cores`
  // cores of this process's mask, so the test's own affinity is untouched.
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  const int have = CPU_COUNT(&mine);
  EXPECT_EQ(spin::usable_cores(), have);
  struct Case {
    int cores;
    int permits;
  };
  for (const Case c : {Case{1, 0}, Case{3, 0}, Case{4, 1}, Case{7, 1}, Case{8, 2}}) {
    EXPECT_EQ(spin::permits_for(c.cores), c.permits) << c.cores << " cores";
    if (c.cores > have) continue;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; taken < c.cores; ++cpu)
      if (CPU_ISSET(cpu, &mine)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    int seen = -1;
    std::thread pinned([&] {
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = spin::usable_cores();
    });
    pinned.join();
    EXPECT_EQ(seen, c.cores) << "a thread pinned to " << c.cores << " of the " << have << " cores";
  }
}

TEST(Spin, ItemsPushedWhileTheWriteThreadSpinsOrSleepsAllArrive) {
  // A ping-pong of many items between two threads: each item finds the
  // other side spinning or asleep, and none may be lost in the hand-off.
  outbox::Outbox there(1, std::make_shared<const std::string>("x\n"));
  outbox::Outbox back(2, std::make_shared<const std::string>("x\n"));
  constexpr int N = 2000;
  std::thread echo([&] {
    for (;;) {
      auto it = there.pop_item();
      if (!it) break;
      back.push_item(std::move(it->first), 65);
    }
    back.finish();
  });
  for (int i = 0; i < N; ++i) {
    auto l = std::make_shared<const std::string>(std::to_string(i));
    ASSERT_EQ(there.push_item(outbox::LineItem{l, nullptr}, 65), outbox::Push::Queued);
    auto got = back.pop_item();
    ASSERT_TRUE(got);
    EXPECT_EQ(*std::get<outbox::LineItem>(got->first).bytes, std::to_string(i));
  }
  there.finish();
  echo.join();
  EXPECT_FALSE(back.pop_item());
}
