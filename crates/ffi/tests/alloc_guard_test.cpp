#include "qor_ffi/alloc_guard.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ag = qor_ffi::alloc_guard;

namespace {

// Keeps the optimiser from eliding a new/delete pair.
template <class T>
void keep(T* p) {
  asm volatile("" : : "g"(p) : "memory");
}

TEST(AllocGuard, ScopesNestAndRestore) {
  std::thread([] {
    EXPECT_FALSE(ag::in_realtime());
    {
      auto outer = ag::RealtimeScope::enter();
      EXPECT_TRUE(ag::in_realtime());
      {
        auto inner = ag::RealtimeScope::enter();
        EXPECT_TRUE(ag::in_realtime());
      }
      EXPECT_TRUE(ag::in_realtime());
    }
    EXPECT_FALSE(ag::in_realtime());
  }).join();
}

TEST(AllocGuard, FaultMarkLastsUntilOutermostScopeEnds) {
  std::thread([] {
    EXPECT_FALSE(ag::note_realtime_fault()) << "outside a scope nothing is marked";
    EXPECT_FALSE(ag::realtime_faulted());
    {
      auto outer = ag::RealtimeScope::enter();
      {
        auto inner = ag::RealtimeScope::enter();
        EXPECT_TRUE(ag::note_realtime_fault());
        EXPECT_FALSE(ag::in_realtime());
        EXPECT_TRUE(ag::realtime_faulted());
      }
      // The inner scope recorded "inside", so it restores that but keeps the fault.
      EXPECT_TRUE(ag::in_realtime());
      EXPECT_TRUE(ag::realtime_faulted());
    }
    EXPECT_FALSE(ag::in_realtime());
    EXPECT_FALSE(ag::realtime_faulted());
  }).join();
}

TEST(AllocGuard, PrimingIsPerThreadAndSticks) {
  std::thread([] {
    EXPECT_FALSE(ag::thread_primed());
    ag::prime_thread();
    EXPECT_TRUE(ag::thread_primed());
    std::thread([] { EXPECT_FALSE(ag::thread_primed()); }).join();
    { auto s = ag::RealtimeScope::enter(); }
    EXPECT_TRUE(ag::thread_primed());
  }).join();
}

// The audio-callback pattern: the first callback on a thread only primes and
// delivers silence; later ones process inside a scope.
TEST(AllocGuard, FirstCallbackPrimesAndIsSilent) {
  std::thread([] {
    int processed = 0, silent = 0;
    auto callback = [&] {
      if (!ag::thread_primed()) {
        ag::prime_thread();
        ++silent;
        return;
      }
      auto s = ag::RealtimeScope::enter();
      ++processed;
    };
    callback();
    EXPECT_EQ(silent, 1);
    EXPECT_EQ(processed, 0);
    callback();
    EXPECT_EQ(processed, 1);
  }).join();
}

TEST(AllocGuard, CatchesEveryFormOfAllocationInsideAScope) {
  std::thread([] {
    const auto a0 = ag::thread_rt_allocations();
    const auto f0 = ag::thread_rt_frees();
    const auto p0 = ag::process_rt_allocations();
    int* outside = new int(1);
    keep(outside);
    delete outside;
    EXPECT_EQ(ag::thread_rt_allocations(), a0) << "outside a scope nothing is caught";
    {
      auto s = ag::RealtimeScope::enter();
      int* one = new int(2);
      keep(one);
      int* many = new int[8];
      keep(many);
      struct alignas(256) Wide {
        char c[256];
      };
      Wide* wide = new Wide;
      keep(wide);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wide) % 256, 0u);
      int* soft = new (std::nothrow) int(3);
      keep(soft);
      EXPECT_EQ(ag::thread_rt_allocations(), a0 + 4);
      // Caught allocations are still served normally.
      EXPECT_EQ(*one, 2);
      EXPECT_EQ(*soft, 3);
      delete one;
      delete[] many;
      delete wide;
      delete soft;
      delete static_cast<int*>(nullptr);  // a null release is not a release
      EXPECT_EQ(ag::thread_rt_frees(), f0 + 4);
    }
    EXPECT_GE(ag::process_rt_allocations(), p0 + 4);
  }).join();
}

TEST(AllocGuard, CatchesLibraryAllocations) {
  std::thread([] {
    std::vector<int> v;
    const auto a0 = ag::thread_rt_allocations();
    {
      auto s = ag::RealtimeScope::enter();
      v.push_back(1);  // grows: allocates
      std::string long_text(100, 'x');
      keep(long_text.data());
    }
    EXPECT_EQ(ag::thread_rt_allocations(), a0 + 2);
  }).join();
}

TEST(AllocGuard, CountsOnlyTheScopedThread) {
  const auto before = ag::thread_rt_allocations();
  std::thread([] {
    auto s = ag::RealtimeScope::enter();
    auto p = std::make_unique<int>(5);
    keep(p.get());
    EXPECT_EQ(ag::thread_rt_allocations(), 1u);
  }).join();
  EXPECT_EQ(ag::thread_rt_allocations(), before);
  EXPECT_FALSE(ag::in_realtime());
}

}  // namespace
