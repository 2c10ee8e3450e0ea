/*
 * Tests which buffers hold locked memory when the budget has room for only one of them. Files are
 * first loaded until resident, then rewire is given the wanted clips, the wanted zones and the ids
 * of buffers in use. The loader thread does the locking and unlocking, and the test thread learns
 * of it by polling, so results are awaited and unchanged states are checked after a short run of
 * polls. Tests that depend on locked memory skip themselves where the system refuses it.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "store_fixture.hpp"

namespace s = qor_audio::store;
using namespace qor_audio::testing;

namespace {

/// A budget with room for one 24,000-byte file (3,000 stereo frames).
class RewireTest : public StoreTest {
 protected:
  // 30,000 bytes hold one buffer of 24,000 but neither two of them nor one with a 16,000-byte
  // buffer beside it. The hook, when given, runs inside an unwire.
  void start_small(std::function<void()> inside_unwire = {}) {
    auto c = config();
    c.wire_budget = 30000;
    c.inside_unwire = std::move(inside_unwire);
    start(std::move(c));
  }

  // The name's first letter seeds the samples, so files with different first letters have
  // different hashes. A Pinned load acquires twice, first as Clip and then as Pinned, so it leaves
  // two holds that need two releases.
  Hash load(const std::string& name, s::SampleKind kind, std::size_t frames = 3000) {
    const Hash h = put("audio/" + name, wav16(frames, 2, 48000, std::uint16_t(name[0])));
    EXPECT_TRUE(store_->acquire(h, dir_ / "audio" / name, kind == s::SampleKind::Pinned ? s::SampleKind::Clip : kind));
    if (kind == s::SampleKind::Pinned) {
      EXPECT_TRUE(store_->acquire(h, dir_ / "audio" / name, kind));
    }
    EXPECT_TRUE(until([&] { return is<s::StateResident>(h); }));
    return h;
  }

  // Needs h to be resident, as it is after load; std::get throws for any other state.
  const s::BufferRef& buffer(const Hash& h) { return std::get<s::StateResident>(*store_->state(h)).buffer; }
  bool wired(const Hash& h) { return buffer(h)->is_wired(); }
};

TEST_F(RewireTest, UnwiresPinnedClipsNoLongerWantedToWireTheWantedOnes) {
  start_small();
  const Hash a = load("a.wav", s::SampleKind::Pinned);
  if (!wired(a)) GTEST_SKIP() << "the system refuses to lock memory here";
  const Hash b = load("b.wav", s::SampleKind::Pinned);
  EXPECT_FALSE(wired(b));
  EXPECT_EQ(store_->entry(a)->kind, s::SampleKind::Pinned);

  // In use by the playing graph: never a victim, so there is no room for b.
  store_->rewire(std::vector{b}, {}, {buffer(a)->id()});
  // Forty milliseconds of polling give the loader time to act, so that the checks below would
  // catch a swap that should not happen.
  for (int i = 0; i < 20; ++i) store_->poll(), std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(wired(a));
  EXPECT_FALSE(wired(b));

  // The same request without a's id in the in-use list: a may now give up its room.
  store_->rewire(std::vector{b}, {}, {});
  // The loader flips the buffers' flags; the figures move when a later poll
  // takes its receipts, so the wait is for both.
  ASSERT_TRUE(until([&] { return wired(b) && !wired(a) && store_->wired_bytes() == 24000u; }))
      << "wired " << store_->wired_bytes() << ", unwired " << store_->unwired_bytes();
  EXPECT_LE(store_->wired_counter(), 30000u);
  // a lost its lock but not its samples; it stays resident and counts as unwired.
  EXPECT_EQ(store_->unwired_bytes(), 24000u);
}

// Covers a change of mind halfway: rewire has chosen a as the victim for b, and a is marked wanted
// while the loader is already inside the unwire. a must end wired and b must go without.
TEST_F(RewireTest, AVictimWantedAgainWhileItIsUnwiredStaysWired) {
  // The loader waits inside the unwire until the test has wanted a again.
  // The gate opens on every way out, so a failed wait leaves no loader held.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // Both flags are guarded by m. The loader sets inside and waits for open, and the test does
    // the reverse.
    bool inside = false, open = false;
    void let_go() {
      {
        std::lock_guard l(m);
        open = true;
      }
      cv.notify_all();
    }
  };
  auto gate = std::make_shared<Gate>();
  // Destroyed when the test body ends, before TearDown resets the store, so a failed ASSERT can't
  // leave the store waiting for a held loader.
  struct Opener {
    Gate& g;
    ~Opener() { g.let_go(); }
  } opener{*gate};
  // The hook holds its own share of the gate, so the gate lives as long as the store may call it.
  start_small([gate] {
    std::unique_lock l(gate->m);
    gate->inside = true;
    gate->cv.notify_all();
    gate->cv.wait(l, [&] { return gate->open; });
  });
  const Hash a = load("a.wav", s::SampleKind::Pinned);
  if (!wired(a)) GTEST_SKIP() << "the system refuses to lock memory here";
  const Hash b = load("b.wav", s::SampleKind::Pinned);
  // Clears the changes made by loading, so that a turning up later can only come from the rewire.
  store_->take_changed_hashes();
  store_->rewire(std::vector{b}, {}, {});
  {
    std::unique_lock l(gate->m);
    // a must not be marked wanted before the loader is inside the unwire, or the test would miss
    // the case it is for.
    ASSERT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(10), [&] { return gate->inside; }));
  }
  store_->mark_wanted(std::vector{a});
  gate->let_go();
  ASSERT_TRUE(until([&] {
    const auto changed = store_->take_changed_hashes();
    return std::find(changed.begin(), changed.end(), a) != changed.end();
  }));
  EXPECT_TRUE(wired(a));
  EXPECT_FALSE(wired(b));
  EXPECT_LE(store_->wired_counter(), 30000u);
}

TEST_F(RewireTest, NamedZonesAreWiredFirstAndNoneUnderPressure) {
  start_small();
  const Hash pin = load("p.wav", s::SampleKind::Pinned);
  if (!wired(pin)) GTEST_SKIP() << "the system refuses to lock memory here";
  // The pinned file holds 24,000 of the 30,000 bytes, so neither zone can be wired on loading.
  const Hash big = load("z.wav", s::SampleKind::Zone, 3000);    // 24,000 bytes
  const Hash small = load("y.wav", s::SampleKind::Zone, 2000);  // 16,000 bytes
  EXPECT_FALSE(wired(big));
  EXPECT_FALSE(wired(small));
  // One release for each of the two holds that load took.
  store_->release(pin);
  store_->release(pin);
  ASSERT_TRUE(until([&] { return store_->wired_counter() == 0; }));

  world_->pressure = 2;
  ASSERT_TRUE(until([&] { return store_->level() == s::PressureLevel::Warn; }));
  store_->rewire({}, std::vector{big}, {});
  // Under Warn the room is free and big is named, yet nothing may be wired.
  for (int i = 0; i < 20; ++i) store_->poll(), std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(wired(big));
  EXPECT_FALSE(wired(small));

  world_->pressure = 1;
  ASSERT_TRUE(until([&] { return store_->level() == s::PressureLevel::Normal; }));
  store_->rewire({}, std::vector{big}, {});
  ASSERT_TRUE(until([&] { return wired(big); }));
  EXPECT_FALSE(wired(small));  // the named zone took the room though it is larger
  EXPECT_EQ(store_->wired_counter(), 24000u);
}

// The clock is never advanced and the level stays at Warn, so the promotion can't come from a
// period of calm; the Pinned acquire alone causes it.
TEST_F(RewireTest, APinnedAcquirePromotesADemotedClipAtOnce) {
  auto c = config();
  start(std::move(c));
  store_->set_package_root(dir_);
  const Hash h = load("c.wav", s::SampleKind::Clip);
  world_->pressure = 4;
  ASSERT_TRUE(until([&] { return is<s::StateStreamed>(h); }));
  world_->pressure = 2;
  ASSERT_TRUE(until([&] { return store_->level() == s::PressureLevel::Warn; }));
  ASSERT_TRUE(store_->acquire(h, dir_ / "audio/c.wav", s::SampleKind::Pinned));
  // Checked before any poll: acquire itself starts the promotion.
  EXPECT_TRUE(store_->entry(h)->promoting);
  ASSERT_TRUE(until([&] { return is<s::StateResident>(h); }));
  EXPECT_EQ(store_->entry(h)->kind, s::SampleKind::Pinned);
  EXPECT_FALSE(store_->entry(h)->demoted);
  EXPECT_EQ(store_->demoted_count(), 0u);
}

}  // namespace
