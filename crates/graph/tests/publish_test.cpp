// Plan publishing, spares and retirement, driven block by block: removed
// nodes retire at exact frames, a node back while its removal plays out
// waits until it has, a publication waits for the output fade, a
// large install goes out in staging plans, a node hand-over lingers until its
// due and the next plan retires its slot, and a stopped device completes the
// hand-overs at once. A stress run does the same across a realtime thread.

#include <chrono>
#include <thread>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

using control::EngineOptions;
using control::kAtOnce;
using control::Published;
using control::Spares;

/// Silent → Latency → Output.
desc::GraphDesc pt_latency(BlockFrames frames) {
  desc::GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Latency{frames}).add(U(3), R(), kind::Output{});
  g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(3), R());
  return g;
}

std::size_t pt_states(Harness& h) {
  std::size_t n = 0;
  for (std::uint32_t s = 0; s < 64; ++s) n += h.rt().state(s) != nullptr;
  return n;
}

TEST(Retiring, ARemovedNodeIsKeptUntilTheCursorPassesItsDueByABlockAndThreeMilliseconds) {
  Harness h(EngineOptions::make(512, 48000), strip_parts({.meter = true}));
  h.block(64);
  h.ctl->tick();
  auto r = h.ctl->replace_model(strip_parts(), kAtOnce);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Published::Kind::Published);
  EXPECT_EQ(h.ctl->stats().incremental_builds, 1u);
  EXPECT_EQ(h.ctl->stats().diff_reasons[static_cast<std::size_t>(control::DiffReason::Incremental)], 1u);
  ASSERT_EQ(h.ctl->retiring().size(), 1u);
  EXPECT_EQ(h.ctl->retiring()[0].node.id, N(11));
  EXPECT_FALSE(h.ctl->retiring()[0].due);

  h.block(64);
  h.ctl->tick();  // the plan that fades the meter out was adopted: due at the cursor
  ASSERT_EQ(h.ctl->retiring().size(), 1u);
  ASSERT_EQ(h.ctl->retiring()[0].due, std::optional<std::uint64_t>(128));
  const std::uint64_t published = h.ctl->stats().published;
  // 128 + 512 + 144: the record expires at frame 784 exactly.
  for (std::size_t frames : {512u, 143u}) {
    h.block(frames);
    h.ctl->tick();
    EXPECT_EQ(h.ctl->retiring().size(), 1u) << h.counters().cursor.get();
    EXPECT_EQ(h.ctl->stats().published, published);
  }
  h.block(1);
  h.ctl->tick();
  EXPECT_TRUE(h.ctl->retiring().empty());
  EXPECT_EQ(h.ctl->stats().published, published + 1);
  EXPECT_TRUE(h.ctl->pending());
}

// Behind a 64-frame latency the meter plays out what it already took in
// before its fade: its record lives 64 frames longer.
TEST(Retiring, ARemovedNodeBehindALatencyIsKeptThatMuchLonger) {
  Harness h(EngineOptions::make(512, 48000), strip_parts({.meter = true, .delay = 64}));
  h.block(64);
  h.ctl->tick();
  ASSERT_TRUE(h.ctl->replace_model(strip_parts({.delay = 64}), kAtOnce));
  ASSERT_EQ(h.ctl->retiring().size(), 1u);
  EXPECT_EQ(h.ctl->retiring()[0].lag, 64u);
  h.block(64);
  h.ctl->tick();
  ASSERT_EQ(h.ctl->retiring()[0].due, std::optional<std::uint64_t>(128));
  // 128 + 512 + 144 + 64: the record expires at frame 848 exactly.
  for (std::size_t frames : {512u, 207u}) {
    h.block(frames);
    h.ctl->tick();
    EXPECT_EQ(h.ctl->retiring().size(), 1u) << h.counters().cursor.get();
  }
  h.block(1);
  h.ctl->tick();
  EXPECT_TRUE(h.ctl->retiring().empty());
}

// With the device stopped nothing plays a removed node out: its record, and
// what it shares (a hosted chain's link among them), goes at the next tick,
// where the cursor standing still would keep it until the device ran again.
TEST(Retiring, ARemovedNodeWhileTheDeviceIsStoppedGoesAtTheNextTick) {
  Harness h(EngineOptions::make(512, 48000), strip_parts({.meter = true}));
  h.block(64);
  h.ctl->tick();
  h.ctl->device_stopped();
  ASSERT_TRUE(h.ctl->holds_realtime());
  ASSERT_TRUE(h.ctl->replace_model(strip_parts(), kAtOnce));
  ASSERT_EQ(h.ctl->retiring().size(), 1u);
  ASSERT_TRUE(h.ctl->retiring()[0].due);
  const std::uint64_t published = h.ctl->stats().published;
  h.ctl->tick();
  EXPECT_TRUE(h.ctl->retiring().empty());
  EXPECT_EQ(h.ctl->stats().published, published + 1);
  // Taken at once while stopped; the next tick has nothing more to do.
  EXPECT_FALSE(h.ctl->pending());
  h.ctl->tick();
  EXPECT_EQ(h.ctl->stats().published, published + 1);
}

// A removed node back in the model while its removal plays out: its plan
// waits until the removal has played out (at the frame the record would
// expire), then goes out with the record gone. Back before the removing
// plan is in force, the record goes at once and nothing waits.
TEST(Retiring, ANodeBackWhileItsRemovalPlaysOutWaitsUntilItHasPlayedOut) {
  Harness h(EngineOptions::make(512, 48000), strip_parts({.meter = true}));
  h.block(64);
  h.ctl->tick();
  ASSERT_TRUE(h.ctl->replace_model(strip_parts(), kAtOnce));
  h.block(64);
  h.ctl->tick();
  ASSERT_EQ(h.ctl->retiring().size(), 1u);
  ASSERT_EQ(h.ctl->retiring()[0].due, std::optional<std::uint64_t>(128));
  const std::uint64_t published = h.ctl->stats().published;
  auto r = h.ctl->replace_model(strip_parts({.meter = true}), kAtOnce);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Published::Kind::Deferred);
  EXPECT_TRUE(h.ctl->back_deferred());
  // 128 + 512 + 144: played out at frame 784 exactly.
  for (std::size_t frames : {512u, 143u}) {
    h.block(frames);
    h.ctl->tick();
    EXPECT_TRUE(h.ctl->back_deferred()) << h.counters().cursor.get();
    EXPECT_EQ(h.ctl->stats().published, published);
  }
  h.block(1);
  h.ctl->tick();
  EXPECT_FALSE(h.ctl->back_deferred());
  EXPECT_TRUE(h.ctl->retiring().empty());
  EXPECT_EQ(h.ctl->stats().published, published + 1);
  h.block(64);
  h.ctl->tick();
  EXPECT_EQ(h.ctl->current_plan(), 3u);

  Harness early(EngineOptions::make(512, 48000), strip_parts({.meter = true}));
  early.block(64);
  early.ctl->tick();
  ASSERT_TRUE(early.ctl->replace_model(strip_parts(), kAtOnce));
  ASSERT_EQ(early.ctl->retiring().size(), 1u);
  r = early.ctl->replace_model(strip_parts({.meter = true}), kAtOnce);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Published::Kind::Published);
  EXPECT_TRUE(early.ctl->retiring().empty());
}

// A day of songs swaps its tracks for new ones over and over: the record of
// a removed node's state, kept only while its slot may not be reused yet,
// goes once the cursor passed that, so the records do not pile up.
TEST(Retiring, TheRecordsOfRemovedStatesGoOnceTheirSlotsMayBeReused) {
  Harness h(EngineOptions::make(512, 48000), chain(0.0, 10));
  h.block(64);
  h.ctl->tick();
  for (std::uint64_t round = 1; round <= 24; ++round) {
    ASSERT_TRUE(h.ctl->replace_model(chain(0.0, 10 + round), kAtOnce));
    for (int b = 0; b < 16 && (h.ctl->pending() || !h.ctl->retiring().empty()); ++b) {
      h.block(512);
      h.ctl->tick();
    }
    ASSERT_FALSE(h.ctl->pending()) << round;
    ASSERT_TRUE(h.ctl->retiring().empty()) << round;
  }
  EXPECT_EQ(pt_states(h), 1u);
  EXPECT_LE(h.ctl->retired_states(), 1u);
}

TEST(FadeWait, APublicationWaitsForTheOutputFadeAndForgottenStatesRestart) {
  Harness h;
  h.block(64);
  h.ctl->tick();
  ASSERT_NE(h.rt().state(0), nullptr);
  const std::uint64_t generation = h.ctl->forget_states();
  EXPECT_EQ(generation, 1u);
  auto r = h.ctl->replace_model(chain(-6.0), kAtOnce);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Published::Kind::Deferred);
  EXPECT_TRUE(h.ctl->fade_deferred());
  h.ctl->tick();
  EXPECT_TRUE(h.ctl->fade_deferred());
  h.block(64);  // 64 of the fade's 144 frames
  h.ctl->tick();
  EXPECT_FALSE(h.ctl->output_faded(generation));
  EXPECT_TRUE(h.ctl->fade_deferred());
  EXPECT_FALSE(h.ctl->pending());
  h.block(128);
  EXPECT_TRUE(h.ctl->output_faded(generation));
  h.ctl->tick();
  EXPECT_FALSE(h.ctl->fade_deferred());
  ASSERT_TRUE(h.ctl->pending());
  h.block(64);
  h.ctl->tick();
  EXPECT_EQ(h.ctl->current_plan(), 2u);
  // The fader's state restarts in a new slot; the forgotten one is gone.
  EXPECT_EQ(h.rt().state(0), nullptr);
  EXPECT_EQ(pt_states(h), 1u);
}

TEST(FadeWait, AStoppedDeviceCountsTheFadeDoneAtOnce) {
  Harness h;
  h.block(64);
  h.ctl->device_stopped();
  ASSERT_TRUE(h.ctl->holds_realtime());
  const std::uint64_t generation = h.ctl->forget_states();
  EXPECT_TRUE(h.ctl->output_faded(generation));
  auto r = h.ctl->replace_model(chain(-6.0), kAtOnce);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Published::Kind::Published);
  EXPECT_EQ(h.ctl->current_plan(), r->plan);
}

TEST(Staging, MoreNewStatesThanOnePlanMayInstallGoOutInStagingPlansFirst) {
  auto o = EngineOptions::make(512, 48000);
  o.max_new_states = 2;
  Harness h(o);
  h.block(64);
  h.ctl->tick();
  auto r = h.ctl->replace_model(wide_faders(5), kAtOnce);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, Published::Kind::Staged);
  EXPECT_EQ(r->plan, 2u);
  EXPECT_TRUE(h.ctl->staged());
  EXPECT_EQ(h.ctl->model().nodes.size(), wide_faders(5).nodes.size());
  h.block(64);
  EXPECT_EQ(h.left(0), 2.0f);  // the staging plan plays the graph in force
  EXPECT_EQ(pt_states(h), 3u);
  h.ctl->tick();  // taken: the next two go out the same way
  EXPECT_TRUE(h.ctl->staging_in_force());
  EXPECT_EQ(h.ctl->stats().staging_plans, 2u);
  h.block(64);
  h.ctl->tick();  // the last state comes with the real plan
  EXPECT_FALSE(h.ctl->staged());
  EXPECT_EQ(h.ctl->stats().staging_plans, 2u);
  EXPECT_EQ(h.ctl->stats().staged_installs, 4u);
  ASSERT_TRUE(h.ctl->pending());
  h.block(64);
  h.ctl->tick();
  EXPECT_EQ(h.ctl->current_plan(), 4u);
  EXPECT_FALSE(h.ctl->staging_in_force());
  EXPECT_EQ(pt_states(h), 5u);  // the five faders; chain()'s fader retired
  EXPECT_EQ(h.rt().state(0), nullptr);
}

/// A latency step grown beyond the plan's memory budget moves to a new line
/// and hands over from the old one, which lingers.
struct LingerRig {
  Harness h;
  LingerRig() : h(options(), pt_latency(100)) {
    h.block(64);
    h.ctl->tick();
    auto r = h.ctl->replace_model(pt_latency(200), kAtOnce);
    EXPECT_TRUE(r);
    h.block(64);
    h.ctl->tick();
  }
  static EngineOptions options() {
    auto o = EngineOptions::make(512, 48000);
    o.realtime_bytes = 1000;
    return o;
  }
};

TEST(Linger, AHandOverLingersUntilItsDueAndTheNextPlanRetiresItsSlot) {
  LingerRig rig;
  Harness& h = rig.h;
  ASSERT_EQ(h.ctl->lingers().size(), 1u);
  EXPECT_EQ(h.ctl->lingers()[0].id(), 0u);
  // Cursor 128, then three ms, two blocks, the delay and its crossfade.
  EXPECT_EQ(h.ctl->lingers()[0].due, std::optional<std::uint64_t>(128 + 144 + 1024 + 200 + 144));
  EXPECT_NE(h.rt().state(0), nullptr);
  const std::size_t free_before = h.ctl->free_slots();
  const std::uint64_t published = h.ctl->stats().published;
  for (std::size_t frames : {512u, 512u, 487u}) {
    h.block(frames);
    h.ctl->tick();
  }
  EXPECT_EQ(h.counters().cursor.get(), 1639u);
  EXPECT_EQ(h.ctl->lingers().size(), 1u);
  EXPECT_EQ(h.ctl->stats().published, published);
  h.block(1);
  h.ctl->tick();
  EXPECT_TRUE(h.ctl->lingers().empty());
  EXPECT_TRUE(h.ctl->released_handovers().empty());  // the new plan carries it
  EXPECT_EQ(h.ctl->stats().published, published + 1);
  EXPECT_NE(h.rt().state(0), nullptr);
  h.block(64);
  h.ctl->tick();
  EXPECT_EQ(h.rt().state(0), nullptr);
  EXPECT_EQ(h.ctl->free_slots(), free_before + 1);
  EXPECT_EQ(h.ctl->stats().diff_reasons[static_cast<std::size_t>(control::DiffReason::HandoversLinger)], 0u);
}

TEST(Linger, AStoppedDeviceCompletesEveryHandOverAtOnce) {
  LingerRig rig;
  Harness& h = rig.h;
  ASSERT_EQ(h.ctl->lingers().size(), 1u);
  const auto adoptions = h.ctl->stats().stopped_adoptions;
  h.ctl->device_stopped();
  ASSERT_TRUE(h.ctl->holds_realtime());
  EXPECT_TRUE(h.ctl->lingers().empty());
  EXPECT_TRUE(h.ctl->released_handovers().empty());
  EXPECT_FALSE(h.ctl->pending());
  EXPECT_EQ(h.ctl->stats().stopped_adoptions, adoptions + 1);
  EXPECT_EQ(h.rt().state(0), nullptr);
  EXPECT_NE(h.rt().state(1), nullptr);
  h.ctl->device_starting();
  h.block(64);
  h.ctl->tick();
  EXPECT_EQ(h.rt().state(0), nullptr);
}

TEST(Spares, TakeKeepAndMakeAheadByTheirSizeWindows) {
  Spares s;
  const auto sizes = [&] {
    std::vector<std::size_t> v;
    for (const auto& r : s.regions(Spares::Pool::Block)) v.push_back(r.size());
    return v;
  };
  auto a = s.take(Spares::Pool::Block, 100);  // a miss makes s + s / 8
  EXPECT_EQ(a.size(), 112u);
  EXPECT_EQ(s.stats().misses, 1u);
  a.data()[5] = 3.0f;
  s.keep(Spares::Pool::Block, std::move(a));
  auto b = s.take(Spares::Pool::Block, 100);  // within [s, 2 s]: a hit, zeroed
  EXPECT_EQ(b.size(), 112u);
  EXPECT_EQ(b.data()[5], 0.0f);
  EXPECT_EQ(s.stats().hits, 1u);
  (void)s.take(Spares::Pool::Block, 40);  // 112 would be above 2 × 40: a miss
  EXPECT_EQ(s.stats().misses, 2u);
  s.keep(Spares::Pool::Block, *schedule::Scratch::wired(300, 0.0f));
  s.keep(Spares::Pool::Block, std::move(b));
  s.keep(Spares::Pool::Block, *schedule::Scratch::wired(150, 0.0f));  // the third drops the smallest
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{300, 150}));
  s.want(Spares::Pool::Block, 100);
  s.ensure_ahead();  // 150 lies in [112, 200]
  EXPECT_EQ(s.stats().made_ahead, 0u);
  s.want(Spares::Pool::Block, 1000);
  s.ensure_ahead();  // none in [1125, 2000]: 1250 made, 150 dropped
  EXPECT_EQ(s.stats().made_ahead, 1u);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{300, 1250}));
  EXPECT_EQ(s.take(Spares::Pool::Block, 1000).size(), 1250u);
  EXPECT_EQ(s.stats().hits, 2u);
}

TEST(Spares, APublicationTakesItsRegionsFromThePoolsAndTheSpentPlanGivesThemBack) {
  Harness h;
  h.block(64);
  h.ctl->tick();  // quiet: the pools are filled ahead (the graph has no VCA table)
  EXPECT_EQ(h.ctl->spares().stats().made_ahead, 2u);
  const auto misses = h.ctl->spares().stats().misses;
  ASSERT_TRUE(h.ctl->replace_model(chain(-3.0), kAtOnce));
  EXPECT_EQ(h.ctl->spares().stats().hits, 2u);
  EXPECT_EQ(h.ctl->spares().stats().misses, misses);
  h.block(64);
  h.ctl->tick();  // plan 1 came home with its regions
  EXPECT_EQ(h.ctl->spares().regions(Spares::Pool::Block).size(), 1u);
  EXPECT_EQ(h.ctl->spares().regions(Spares::Pool::Stereo).size(), 1u);
  EXPECT_TRUE(h.ctl->spares().regions(Spares::Pool::Fixed).empty());
}

// The realtime side on its own thread while plans retire nodes, hand over
// delay lines, stage their installs and wait for spares; TSan checks the
// exchange, the guard that the block never allocates.
TEST(PublishStress, RetirementLingersAndStagingAcrossThreads) {
  auto o = EngineOptions::make(64, 48000);
  o.ring_capacity = 8;
  o.parcel_room = 4;
  o.realtime_bytes = 600;
  o.max_new_states = 1;
  Harness h(o, strip_parts({.meter = true, .delay = 40}));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> blocks{0}, guard_hits{0};
  std::thread device([&] {
    std::vector<float> buf(2 * 64);
    while (!stop.load(std::memory_order_acquire)) {
      auto hold = h.cell->try_realtime();
      if (!hold) continue;
      const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
      {
        auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
        hold->process_guarded(buf);
      }
      if (qor_ffi::alloc_guard::thread_rt_allocations() != before) guard_hits.fetch_add(1);
      blocks.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::uint64_t staged = 0;
  for (int i = 0; i < 200; ++i) {
    const BlockFrames delays[] = {40, 90, 200, 30};
    auto r = h.ctl->replace_model(strip_parts({.meter = i % 3 != 1, .delay = delays[i % 4]}),
                                  i % 2 ? kAtOnce : h.counters().cursor.get() + 32);
    ASSERT_TRUE(r);
    staged += r->kind == Published::Kind::Staged;
    h.ctl->tick();
    const std::uint64_t seen = blocks.load(std::memory_order_relaxed);
    while (blocks.load(std::memory_order_relaxed) == seen) std::this_thread::yield();
  }
  // Let every deferral, retirement and hand-over run out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((h.ctl->pending() || h.ctl->staged() || h.ctl->mailbox_deferred() || !h.ctl->lingers().empty() ||
          !h.ctl->retiring().empty() || !h.ctl->released_handovers().empty()) &&
         std::chrono::steady_clock::now() < until) {
    h.ctl->tick();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  stop.store(true, std::memory_order_release);
  device.join();
  h.ctl->tick();
  EXPECT_EQ(guard_hits.load(), 0u);
  EXPECT_EQ(h.counters().poisoned.get(), 0u);
  EXPECT_FALSE(h.ctl->pending());
  EXPECT_TRUE(h.ctl->lingers().empty());
  EXPECT_TRUE(h.ctl->retiring().empty());
  EXPECT_GT(staged + h.ctl->stats().staging_plans, 0u);
  // Every slot is back with the pool but those of the states in force.
  const std::size_t running = [&] {
    std::size_t n = 0;
    for (std::uint32_t s = 0; s < o.state_slots; ++s) n += h.rt().state(s) != nullptr;
    return n;
  }();
  EXPECT_EQ(h.ctl->free_slots() + running, o.state_slots);
}

}  // namespace
}  // namespace qor_graph::test
