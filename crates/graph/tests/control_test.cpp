// Engine options and the graph control: device refusals, size classes,
// construction, parameter changes and the publication of plans across a
// realtime thread.

#include <cmath>
#include <thread>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

using control::EngineOptions;
using control::kAtOnce;
using device::DeviceConfigError;

// The period is frames over rate in whole nanoseconds: 32 at 48000 and 64 at 96000 both give
// 666666, the floor itself, while 31 at 48000 gives 645833. Rates of 0.4 and NaN are invalid and
// both print as 0 Hz.
TEST(EngineOptions, ForDeviceAcceptsTheFloorAndRefusesBelowIt) {
  struct Case {
    std::uint64_t frames;
    double rate;
    bool ok;
    const char* message;
  };
  const Case cases[] = {
      {32, 48000, true, ""},
      {64, 96000, true, ""},
      {31, 48000, false,
       "device block period 645833 ns is below the supported floor of 666666 ns (32 frames @ 48 kHz, 64 @ 96 kHz)"},
      {0, 48000, false, "invalid device configuration: 0 frames @ 48000 Hz"},
      {512, 0.4, false, "invalid device configuration: 512 frames @ 0 Hz"},
      {512, std::nan(""), false, "invalid device configuration: 512 frames @ 0 Hz"},
  };
  for (const auto& c : cases) {
    auto r = EngineOptions::for_device(c.frames, c.rate);
    EXPECT_EQ(r.has_value(), c.ok) << c.frames << " @ " << c.rate;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
  auto below = EngineOptions::for_device(31, 48000);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind, DeviceConfigError::Kind::BelowFloor);
  EXPECT_EQ(below.error().period_ns, 645833u);
}

// Bytes step down with the period, from about 10.7 ms for 512 frames to 0.67 ms for 32. Unlike
// for_device, make does not refuse 16 frames, which lie below the floor; it gives 0 bytes.
TEST(EngineOptions, RealtimeBytesFollowTheBlockPeriod) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {512, 1'048'576}, {128, 524'288}, {64, 262'144}, {32, 65'536}, {16, 0}};
  for (const auto& [frames, bytes] : cases) EXPECT_EQ(EngineOptions::make(frames, 48000).realtime_bytes, bytes) << frames;
  EXPECT_EQ(control::realtime_bytes_for(512, 0.2), 0u);
  const auto o = EngineOptions::make(512, 48000);
  EXPECT_EQ(o.state_slots, 8192u);
  EXPECT_EQ(o.ring_capacity, 4096u);
  EXPECT_EQ(o.parcel_room, 64u);
  EXPECT_EQ(o.output_pairs, 1u);
}

TEST(Control, FirstPlanHandsOutSlotZeroFirst) {
  Harness h;
  // The block has to run before tick: the realtime side adopts the plan in it, and only then can
  // the control see plan 1 as current.
  h.block(64);
  h.ctl->tick();
  EXPECT_EQ(h.ctl->current_plan(), 1u);
  EXPECT_NE(h.rt().state(0), nullptr);
  EXPECT_EQ(h.ctl->model().output_pairs, 1u);
}

TEST(Control, CompileErrorLeavesTheModel) {
  Harness h;
  desc::GraphDesc bad = chain();
  bad.connect(U(3), R(), U(1), R());  // a cycle
  auto r = h.ctl->replace_model(bad, kAtOnce);
  ASSERT_FALSE(r);
  // The model still has the two edges of the chain, not the three of the refused description.
  // Creating a control from that description fails as well.
  EXPECT_EQ(h.ctl->model().edges.size(), 2u);
  auto created = control::Control::create(EngineOptions::make(512, 48000), bad);
  EXPECT_FALSE(created);
}

TEST(Control, SetParamRefusesWhatIsNotSettable) {
  desc::GraphDesc g = chain();
  // This node stores four values and is still refused, so having values does not make a node
  // settable.
  g.add(U(4), R(), kind::Clock{}, {1, 0, 0, 0});
  g.add(U(5), R(), kind::Mute{});  // no stored values yet
  Harness h(EngineOptions::make(512, 48000), g);
  struct Case {
    const char* what;
    desc::ParamKey key;
    bool ok;
  };
  const Case cases[] = {
      {"clock node", {N(4), 0}, false},
      {"node the model lacks", {N(9), 0}, false},
      {"index at the kind's count", {N(2), 2}, false},
      {"kind without parameters", {N(3), 0}, false},
      {"fader pan", {N(2), 1}, true},
      {"short list grows", {N(5), 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(h.ctl->set_param(c.key, 0.5), c.ok) << c.what;
  // Index 0 was past the end of the empty list, which grew to hold it. The fader changed only at
  // index 1, so the refused write at index 2 left no trace.
  EXPECT_EQ(h.ctl->model().node(U(5), R())->params, (std::vector<double>{0.5}));
  EXPECT_EQ(h.ctl->model().node(U(2), R())->params, (std::vector<double>{0.0, 0.5}));
}

TEST(Control, FlushWhileTheFirstPlanIsPendingRepublishesWithTheValues) {
  Harness h;
  h.ctl->flush();  // nothing queued: nothing happens
  EXPECT_EQ(h.ctl->stats().published, 1u);
  ASSERT_TRUE(h.ctl->set_param(kGain, -9.0));
  // No block has run, so plan 1 is still pending. The value travels in a second plan instead of
  // the ring, and the first block then lands on plan 2 with the gain in place and no command
  // dropped.
  h.ctl->flush();
  EXPECT_EQ(h.ctl->stats().republished, 1u);
  h.block(64);
  h.ctl->tick();
  EXPECT_EQ(h.ctl->current_plan(), 2u);
  EXPECT_EQ(h.rt().values()[h.gain_slot()], -9.0);
  EXPECT_EQ(h.counters().dropped_commands.get(), 0u);
}

TEST(Control, MoreChangesThanTheRingHoldsRepublishTheStructure) {
  auto o = EngineOptions::make(512, 48000);
  o.ring_capacity = 4;
  Harness h(o);
  h.block(64);
  h.ctl->tick();
  // Five changes against a ring of four. The values run from -1 to -5, and the last one must win
  // in the republished plan.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.ctl->set_param(kGain, -1.0 - i));
  h.ctl->flush();
  EXPECT_EQ(h.ctl->stats().oversize_batches, 1u);
  EXPECT_EQ(h.ctl->stats().ring_fallbacks, 1u);
  h.block(64);
  h.ctl->tick();
  EXPECT_EQ(h.ctl->current_plan(), 2u);
  EXPECT_EQ(h.rt().values()[h.gain_slot()], -5.0);
}

// The realtime side on its own thread while the control publishes, sends
// and takes back; TSan checks the exchange, ASan what is freed where.
TEST(ControlStress, PublishingAndRetirementAcrossThreads) {
  auto o = EngineOptions::make(64, 48000);
  o.ring_capacity = 8;
  o.parcel_room = 4;
  Harness h(o);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> blocks{0}, guard_hits{0};
  std::thread device([&] {
    // Allocated before the loop, outside the realtime scope, so that the buffer itself never
    // counts as a realtime allocation.
    std::vector<float> buf(2 * 64);
    while (!stop.load(std::memory_order_acquire)) {
      auto hold = h.cell->try_realtime();
      // The cell can be refused at this moment; the device then tries again and counts no block.
      if (!hold) continue;
      const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
      {
        auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
        hold->process_guarded(buf);
      }
      // The allocation count belongs to this thread, so it is compared here, and the hit is passed
      // on through an atomic.
      if (qor_ffi::alloc_guard::thread_rt_allocations() != before) guard_hits.fetch_add(1);
      blocks.fetch_add(1, std::memory_order_relaxed);
    }
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 300; ++i) {
    // Alternate with and without the fader so that states retire and return.
    desc::GraphDesc g = chain(-i * 0.1);
    // Every third round leaves out node 2, so its state retires and is needed again in the next
    // round.
    if (i % 3 == 2) {
      g = desc::GraphDesc{};
      g.add(U(1), R(), kind::Silent{}).add(U(3), R(), kind::Output{}).connect(U(1), R(), U(3), R());
    }
    // Odd rounds take effect at once. Even rounds are due 32 frames after the cursor just read,
    // half a block of 64.
    const std::uint64_t due = i % 2 ? kAtOnce : h.counters().cursor.get() + 32;
    auto r = h.ctl->replace_model(g, due);
    ASSERT_TRUE(r);
    // Remembers the newest plan that was really published; the wait after the loop ends when the
    // device has adopted it.
    if (r->kind == control::Published::Kind::Published) last = r->plan;
    // In the rounds without the fader its gain has no node, and set_param would refuse the key.
    if (i % 3 != 2) {
      (void)h.ctl->set_param(kGain, -1.0);
      h.ctl->flush();
    }
    h.ctl->tick();
    // Interleave with the device: at least one block per round.
    const std::uint64_t seen = blocks.load(std::memory_order_relaxed);
    while (blocks.load(std::memory_order_relaxed) == seen) std::this_thread::yield();
  }
  // Let the last plan land and everything come home.
  while (h.counters().adopted_plan.get() < last) {
    h.ctl->tick();
    std::this_thread::yield();
  }
  // Stop only after the wait above, which needs running blocks to make progress. The tick after
  // the join then collects what the last blocks handed back.
  stop.store(true, std::memory_order_release);
  device.join();
  h.ctl->tick();
  EXPECT_EQ(guard_hits.load(), 0u);
  // Each of the 300 rounds waited for at least one new block, so a lower count is impossible
  // unless that wait broke.
  EXPECT_GE(blocks.load(), 300u);
  EXPECT_EQ(h.counters().poisoned.get(), 0u);
  EXPECT_GT(h.ctl->stats().returns, 0u);
}

}  // namespace
}  // namespace qor_graph::test
