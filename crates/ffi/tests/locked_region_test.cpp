/*
 * Exercises page-granular memory mappings that can be locked into RAM, locks on memory owned
 * elsewhere, record arrays built inside such a mapping, and the helpers that touch pages ahead of
 * use. Most region tests snapshot the process-wide byte counters, let a region live in an inner
 * block, and expect the change to be zero once it closes. The counters are global, so other code
 * mapping or locking at the same time would upset these figures. Where the system refuses a lock,
 * the tests skip or leave out the locked checks instead of failing.
 */
#include "qor_ffi/locked_region.hpp"
#include "qor_ffi/os_error.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

namespace os = qor_ffi::os;

namespace {

// The member initializers take the baseline at construction, so declare this before the region
// under test. The unsigned subtraction may wrap, and the cast to signed turns that into a negative
// change.
struct Counters {
  std::uint64_t mapped = os::g_region_mapped_bytes.load();
  std::uint64_t wired = os::g_region_wired_bytes.load();
  std::uint64_t range = os::g_range_wired_bytes.load();
  std::int64_t mapped_delta() const { return std::int64_t(os::g_region_mapped_bytes.load() - mapped); }
  std::int64_t wired_delta() const { return std::int64_t(os::g_region_wired_bytes.load() - wired); }
  std::int64_t range_delta() const { return std::int64_t(os::g_range_wired_bytes.load() - range); }
};

TEST(LockedRegion, MapRoundsToPagesAndCountsOnce) {
  const auto page = static_cast<std::int64_t>(os::page_size());
  Counters c;
  {
    auto r = os::LockedRegion::map(1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->len(), 1u);
    EXPECT_EQ(std::int64_t(r->mapped_len()), page);
    EXPECT_EQ(c.mapped_delta(), page);
    r->data()[page - 1] = std::byte{1};  // the whole page is usable
    // Both the moved-from and the new region are destroyed at the end of this block, so a final
    // change of 0 shows that the page is subtracted once, not twice.
    auto moved = std::move(*r);
    EXPECT_EQ(c.mapped_delta(), page) << "a move changes no counter";
  }
  EXPECT_EQ(c.mapped_delta(), 0);

  // An empty region accepts a lock but never reports itself locked, so there is no unlock to
  // begin.
  auto empty = os::LockedRegion::map(0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(empty->lock().has_value());
  EXPECT_FALSE(empty->is_locked());
  EXPECT_FALSE(empty->begin_unlock());
  EXPECT_EQ(c.mapped_delta(), 0);
}

TEST(LockedRegion, OversizedMapFailsWithItsText) {
  // Rounding this up to a page would wrap: with 4096-byte pages, adding 4095 gives 4084, which
  // masks down to 0. The error reports the length asked for.
  auto r = os::LockedRegion::map(SIZE_MAX - 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().bytes, SIZE_MAX - 10);
  EXPECT_EQ(r.error().errnum, ENOMEM);
  EXPECT_EQ(r.error().text(), "mmap of " + std::to_string(SIZE_MAX - 10) + " B failed: " + os::errno_text(ENOMEM));
}

TEST(LockedRegion, LockCountsOnceAndEndingSubtractsBoth) {
  const auto page = static_cast<std::int64_t>(os::page_size());
  Counters c;
  {
    auto r = os::LockedRegion::map(2 * page);
    ASSERT_TRUE(r.has_value());
    if (auto l = r->lock(); !l) GTEST_SKIP() << l.error().text();
    EXPECT_TRUE(r->is_locked());
    EXPECT_TRUE(r->lock().has_value());
    EXPECT_EQ(c.wired_delta(), 2 * page) << "locking twice adds once";
    // The live total covers regions and ranges together, so both baselines are taken off.
    EXPECT_EQ(std::int64_t(os::LockedRegion::live_wired_bytes() - c.wired - c.range), 2 * page);
  }
  EXPECT_EQ(c.wired_delta(), 0);
  EXPECT_EQ(c.mapped_delta(), 0);
}

TEST(LockedRegion, TwoStepUnlock) {
  const auto page = static_cast<std::int64_t>(os::page_size());
  Counters c;
  auto r = os::LockedRegion::map(100);
  ASSERT_TRUE(r.has_value());
  if (auto l = r->lock(); !l) GTEST_SKIP() << l.error().text();

  // A successful begin claims the unlock, and the claim is ended by either abort or finish.
  ASSERT_TRUE(r->begin_unlock());
  EXPECT_FALSE(r->begin_unlock()) << "the second caller does not own the unlocking";
  r->abort_unlock();
  EXPECT_TRUE(r->is_locked());
  EXPECT_EQ(c.wired_delta(), page) << "abort makes no system call and changes no counter";

  ASSERT_TRUE(r->begin_unlock());
  r->finish_unlock();
  EXPECT_FALSE(r->is_locked());
  EXPECT_EQ(c.wired_delta(), 0);
  EXPECT_TRUE(r->lock().has_value());
  EXPECT_EQ(c.wired_delta(), page) << "a region can be locked again";
}

TEST(WiredRange, LocksMemoryOwnedElsewhere) {
  const auto page = os::page_size();
  Counters c;
  // Declared outside the block so that the storage outlives the range locked over it.
  std::vector<std::byte> owner(3 * page);
  {
    auto r = os::WiredRange::lock(owner.data(), 2 * page);
    if (!r) GTEST_SKIP() << r.error().text();
    EXPECT_EQ(c.range_delta(), std::int64_t(2 * page));
    auto moved = std::move(*r);
    EXPECT_EQ(c.range_delta(), std::int64_t(2 * page));
  }
  EXPECT_EQ(c.range_delta(), 0);
  auto none = os::WiredRange::lock(owner.data(), 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(c.range_delta(), 0);
}

TEST(Wired, BuildsRecordsInPlaceAndDestroysThem) {
  static int alive = 0;
  struct Rec {
    explicit Rec(std::size_t i) : index(i) { ++alive; }
    // Moves count as births too, because the destructor also runs for moved-from records;
    // otherwise the tally would drift.
    Rec(Rec&& o) noexcept : index(o.index) { ++alive; }
    ~Rec() { --alive; }
    std::size_t index;
    char pad[120];
  };
  Counters c;
  {
    auto w = os::Wired<Rec>::from_fn(100, true, [](std::size_t i) { return Rec(i); });
    EXPECT_EQ(w.size(), 100u);
    EXPECT_EQ(alive, 100);
    for (std::size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].index, i);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w.data()) % os::page_size(), 0u);
    if (w.is_locked()) {
      EXPECT_EQ(c.wired_delta(), std::int64_t(w.region().mapped_len()));
    }
  }
  EXPECT_EQ(alive, 0);
  EXPECT_EQ(c.mapped_delta(), 0);
  EXPECT_EQ(c.wired_delta(), 0);
  auto none = os::Wired<Rec>::from_fn(0, true, [](std::size_t i) { return Rec(i); });
  EXPECT_EQ(none.size(), 0u);
}

TEST(WiredDeath, SizeOverflowStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Big {
    char b[1024];
  };
  // The count is 2^55 - 1, and times 1024 bytes that exceeds 64 bits, so the product must be
  // caught before any mapping is tried.
  EXPECT_DEATH((void)os::Wired<Big>::from_fn(SIZE_MAX / 512, false, [](std::size_t) { return Big{}; }),
               "Wired size overflow");
}

TEST(WiredDeath, MapFailureNamesTheRecordType) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Big {
    char b[1024];
  };
  // Fits in size_t but no mapping of that size can exist.
  EXPECT_DEATH((void)os::Wired<Big>::from_fn(SIZE_MAX / 2048, false, [](std::size_t) { return Big{}; }),
               "qor-ffi Wired<.*Big>: mmap of [0-9]+ B failed: ");
}

TEST(Prefault, PointsOnePerPagePlusTheLast) {
  using V = std::vector<std::size_t>;
  struct Case {
    std::size_t count, elem;
    V points;
  };
  // Points are element indexes, one per 4096 bytes: 1024-byte elements give a step of 4, so 0, 4,
  // 8, then the last index 9. Elements larger than a page still step by 1, size 0 counts as one
  // byte, and a last index already on a step is not repeated.
  for (const Case& c : {Case{10, 1024, {0, 4, 8, 9}},
                        Case{8, 4096, {0, 1, 2, 3, 4, 5, 6, 7}},
                        Case{1, 64, {0}},
                        Case{0, 64, {}},
                        Case{3, 8192, {0, 1, 2}},
                        Case{5000, 0, {0, 4096, 4999}},
                        Case{4097, 1, {0, 4096}}}) {
    EXPECT_EQ(os::prefault_points(c.count, c.elem), c.points) << c.count << " x " << c.elem;
  }
}

TEST(Prefault, PrefaultedArraysHoldTheValue) {
  EXPECT_TRUE(os::prefaulted(0, 1.5f).empty());
  for (float v : {0.0f, -0.0f, 0.25f}) {
    auto a = os::prefaulted(5000, v);
    ASSERT_EQ(a.size(), 5000u);
    // Compares bytes because -0.0f == 0.0f holds, which would hide a lost sign bit.
    for (float x : a) ASSERT_EQ(std::memcmp(&x, &v, sizeof v), 0);
  }
}

TEST(Prefault, RawTouchesEveryPage) {
  const auto page = os::page_size();
  auto r = os::LockedRegion::map(3 * page + 10);
  ASSERT_TRUE(r.has_value());
  // The non-zero fill makes the zeros written by the prefault visible. It overwrites what it
  // touches, so it belongs before real data is stored.
  std::memset(r->data(), 0x5a, r->len());
  os::prefault_raw(r->data(), r->len());
  auto* p = reinterpret_cast<unsigned char*>(r->data());
  for (std::size_t off = 0; off < r->len(); ++off) {
    const bool touched = off % 4096 == 0 || off == r->len() - 1;
    ASSERT_EQ(p[off], touched ? 0 : 0x5a) << off;
  }
  // Three pages and 10 bytes round up to four pages; mincore fills one byte for each, with
  // residency in the low bit.
  unsigned char resident[4] = {};
  ASSERT_EQ(::mincore(r->data(), r->mapped_len(), resident), 0);
  for (unsigned char b : resident) EXPECT_TRUE(b & 1);
  os::prefault_raw(r->data(), 0);  // nothing
}

}  // namespace
