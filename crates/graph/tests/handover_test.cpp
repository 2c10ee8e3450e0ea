// The device stop and start hand-over of the graph control: taking the
// realtime object over from a device thread, plans, values and clock
// commands while it is held, the reset of a stopped graph, handing it back,
// and the stream readers that clip states take, give back and wait for.

#include <atomic>
#include <thread>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

using control::kAtOnce;

/// A reader that plays nothing; its number tells readers apart.
struct TagReader final : desc::StreamRead {
  explicit TagReader(int n) : number(n) {}
  int number;
  std::string text() const override { return "tag"; }
  void render(std::span<float>, std::span<float>, desc::StreamMisses&) override {}
  void relocate(std::uint16_t) override {}
  std::uint64_t tag() const override { return 0; }
  std::shared_ptr<void> into_any(std::unique_ptr<desc::StreamRead>) override { return nullptr; }
  void seek(FrameCount) override {}
  FrameCount position() const override { return 0; }
};

int number_of(const std::unique_ptr<desc::StreamRead>& r) {
  return r ? static_cast<const TagReader&>(*r).number : -1;
}

/// The chain with a clock-0 node looping over [0, end), and, with `stream`,
/// a streamed clip whose reader key is `stream`.
desc::GraphDesc looped_stream(std::uint64_t end, std::uint64_t stream = 0) {
  desc::GraphDesc g = chain();
  g.add_on(U(9), R(), kind::Clock{desc::ClockId{1}}, {}, desc::ClockId{1});
  g.clocks[0].loop_frames = end;
  if (stream != 0) {
    desc::StreamWords w;
    w.audio = stream;
    w.sample_rate = 48000;
    w.frames = 480000;
    g.add(U(20), R(), kind::Clip{desc::source::Streamed{w}, {0, 480000, false}, std::nullopt});
  }
  return g;
}

/// A harness whose device has stopped and whose control holds the object.
struct Stopped : Harness {
  explicit Stopped(desc::GraphDesc g = looped_stream(48000)) : Harness(control::EngineOptions::make(512, 48000), std::move(g)) {
    block(512);  // the device ran and adopted the first plan
    ctl->device_stopped();
    EXPECT_TRUE(ctl->holds_realtime());
    EXPECT_EQ(cell->holder(), 2u);
  }
};

TEST(Handover, ATakeOverWaitsForTheDeviceThreadToLeaveItsBlock) {
  Harness h(control::EngineOptions::make(512, 48000), looped_stream(48000));
  h.block(512);
  ASSERT_TRUE(h.ctl->replace_model(looped_stream(96000), kAtOnce));
  {
    // The device thread is inside a block: the stop's tick loses the swap.
    std::vector<float> buffer(1024, 0.0f);
    auto inside = h.cell->try_realtime();
    ASSERT_TRUE(inside);
    inside->process_guarded(buffer);
    h.ctl->device_stopped();
    EXPECT_TRUE(h.ctl->device_is_stopped());
    EXPECT_FALSE(h.ctl->holds_realtime());
    EXPECT_EQ(h.ctl->stats().reclaims, 0u);
  }
  // The next tick takes the object over; the plan the block gave up is home and freed.
  h.ctl->tick();
  ASSERT_TRUE(h.ctl->holds_realtime());
  EXPECT_EQ(h.ctl->stats().reclaims, 1u);
  EXPECT_EQ(h.ctl->stats().returns, 1u);
  EXPECT_EQ(h.ctl->current_plan(), 2u);
  EXPECT_EQ(h.rt().current_plan(), 2u);
  // While held the device thread plays silence and counts a miss.
  EXPECT_FALSE(h.cell->try_realtime());
  EXPECT_EQ(h.cell->missed(), 1u);
}

TEST(Handover, PlansWhileStoppedTakeEffectAtOnceOrAtTheStart) {
  Stopped h;
  // At once: adopted on this side, its clocks in force right away.
  auto now = h.ctl->replace_model(looped_stream(24000), kAtOnce);
  ASSERT_TRUE(now);
  EXPECT_EQ(h.ctl->current_plan(), now->plan);
  EXPECT_EQ(h.rt().current_plan(), now->plan);
  EXPECT_FALSE(h.ctl->pending());
  EXPECT_EQ(h.ctl->clock_desc_in_force(0).loop_frames, 24000u);
  EXPECT_EQ(h.ctl->stats().stopped_adoptions, 1u);

  // At the next loop boundary: no block runs to reach one, so at once and unarmed; no edit joins.
  auto boundary = h.ctl->replace_model_at_boundary(looped_stream(36000), 0);
  ASSERT_TRUE(boundary);
  EXPECT_EQ(h.ctl->current_plan(), boundary->plan);
  EXPECT_FALSE(h.ctl->boundary_armed());
  EXPECT_FALSE(h.ctl->join_open(0));

  // At a frame: kept while stopped, published again at that frame by the start.
  auto later = h.ctl->replace_model(looped_stream(12000), 4096);
  ASSERT_TRUE(later);
  EXPECT_EQ(h.ctl->current_plan(), boundary->plan);
  EXPECT_TRUE(h.ctl->pending());
  EXPECT_EQ(h.rt().current_plan(), boundary->plan);
  ASSERT_TRUE(h.ctl->reset_stopped(false));
  h.ctl->device_starting();
  EXPECT_FALSE(h.ctl->holds_realtime());
  EXPECT_EQ(h.cell->holder(), 0u);
  EXPECT_EQ(h.ctl->stats().republished, 1u);
  while (h.rt().cursor() <= 4096) h.block(512);
  h.ctl->tick();
  EXPECT_GT(h.ctl->current_plan(), later->plan) << "republished under a new number";
  EXPECT_EQ(h.rt().current_plan(), h.ctl->current_plan());
  EXPECT_EQ(h.ctl->clock_desc_in_force(0).loop_frames, 12000u);
  EXPECT_EQ(h.counters().late_adoptions.get(), 0u);
}

TEST(Handover, ValuesWhileStoppedArriveWithTheStartAndClockCommandsAtOnce) {
  Stopped h;
  const std::uint32_t slot = h.gain_slot();
  const double before = h.rt().values()[slot];
  ASSERT_TRUE(h.ctl->set_param(kGain, -12.0));
  h.ctl->flush();
  EXPECT_EQ(h.rt().values()[slot], before) << "an ordinary value waits for the start";

  ASSERT_TRUE(h.ctl->clock_reposition(0, 1000));
  h.ctl->flush();
  EXPECT_EQ(h.rt().clocks()[0].position, 1000u);
  EXPECT_TRUE(h.ctl->clock_in_force(0));
  EXPECT_EQ(h.counters().clocks[0].read_position().position, 1000u);

  const std::uint64_t plan = h.ctl->current_plan();
  h.ctl->device_starting();
  h.block(512);
  h.ctl->tick();
  EXPECT_GT(h.ctl->current_plan(), plan);
  const auto s = h.ctl->slot_of(kGain);
  ASSERT_TRUE(s);
  EXPECT_EQ(h.rt().values()[*s], -12.0);
  EXPECT_GE(h.rt().clocks()[0].position, 1000u);
}

TEST(Handover, ResetStoppedRewindsTheCursorsOnlyWhenAsked) {
  Harness h(control::EngineOptions::make(512, 48000), looped_stream(48000));
  EXPECT_FALSE(h.ctl->reset_stopped(true)) << "not held";
  for (int i = 0; i < 4; ++i) h.block(512);
  h.ctl->device_stopped();
  // The fader's state goes back to its start: 50 ms ramps, not primed.
  auto* cell = const_cast<schedule::StateCell*>(h.rt().state(0));
  ASSERT_NE(cell, nullptr);
  auto* fader = std::get_if<schedule::state::Fader>(&cell->kind);
  ASSERT_NE(fader, nullptr);
  fader->primed = true;
  fader->gains = dsp::FaderState(7);
  ASSERT_TRUE(h.ctl->reset_stopped(false));
  EXPECT_FALSE(fader->primed);
  EXPECT_EQ(fader->gains.channel(0).ramp, 2400u);
  EXPECT_FALSE(fader->gains.initialised());
  EXPECT_EQ(h.rt().cursor(), 2048u);
  EXPECT_EQ(h.rt().clocks()[0].position, 2048u);
  ASSERT_TRUE(h.ctl->reset_stopped(true));
  EXPECT_EQ(h.rt().cursor(), 0u);
  EXPECT_EQ(h.counters().cursor.get(), 0u);
  EXPECT_EQ(h.rt().clocks()[0].position, 0u);
  EXPECT_EQ(h.counters().clocks[0].read_position().position, 0u);
  h.ctl->device_starting();
  h.block(512);
  EXPECT_EQ(h.rt().cursor(), 512u);
}

TEST(Handover, TelemetryIsInstalledOnlyInAHeldObject) {
  struct Count final : meters::AudioPublish {
    void publish(const meters::Fixed&, const meters::MeterTable&) noexcept override {}
    void publish_stopped(const meters::Fixed&) noexcept override {}
  };
  Harness h;
  auto back = h.ctl->attach_telemetry(std::make_unique<Count>());
  EXPECT_NE(back, nullptr) << "the device runs: the publisher comes back";
  h.ctl->device_stopped();
  EXPECT_EQ(h.ctl->attach_telemetry(std::move(back)), nullptr);
}

TEST(Handover, ReadersAreProvidedTakenReturnedAndAwaited) {
  Harness h;
  EXPECT_EQ(h.ctl->provide_stream(7, std::make_unique<TagReader>(1)), nullptr);
  EXPECT_EQ(number_of(h.ctl->provide_stream(7, std::make_unique<TagReader>(2))), 1) << "the first comes back";
  EXPECT_TRUE(h.ctl->stream_waiting(7));
  EXPECT_EQ(number_of(h.ctl->withdraw_stream(7)), 2);
  EXPECT_FALSE(h.ctl->stream_waiting(7));
  EXPECT_EQ(h.ctl->withdraw_stream(7), nullptr);

  // A clip installed without a reader is awaited; one with a reader takes it.
  ASSERT_TRUE(h.ctl->replace_model(looped_stream(48000, 8), kAtOnce));
  EXPECT_EQ(h.ctl->take_awaited_streams(), (std::vector<std::uint64_t>{8}));
  EXPECT_TRUE(h.ctl->take_awaited_streams().empty());
  h.ctl->provide_stream(9, std::make_unique<TagReader>(3));
  ASSERT_TRUE(h.ctl->replace_model(looped_stream(48000, 9), kAtOnce));
  EXPECT_FALSE(h.ctl->stream_waiting(9));
  EXPECT_TRUE(h.ctl->take_awaited_streams().empty());
  h.block(512);
  h.ctl->tick();

  // The clip leaves the graph: its state retires and the reader comes home.
  ASSERT_TRUE(h.ctl->replace_model(looped_stream(48000), kAtOnce));
  h.block(512);
  h.block(512);
  h.ctl->tick();
  auto returned = h.ctl->take_returned_streams();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].first, 9u);
  EXPECT_EQ(number_of(returned[0].second), 3);
}

TEST(Handover, AKeptPlanReplacedWhileStoppedGivesItsReaderBack) {
  Stopped h;
  h.ctl->provide_stream(5, std::make_unique<TagReader>(4));
  ASSERT_TRUE(h.ctl->replace_model(looped_stream(48000, 5), 8192));
  EXPECT_FALSE(h.ctl->stream_waiting(5)) << "the kept plan holds it";
  ASSERT_TRUE(h.ctl->replace_model(looped_stream(24000), kAtOnce));
  EXPECT_TRUE(h.ctl->stream_waiting(5)) << "never installed: back in the map";
  EXPECT_EQ(number_of(h.ctl->withdraw_stream(5)), 4);
  EXPECT_FALSE(h.ctl->pending());
}

TEST(Handover, StopsAndStartsAcrossADeviceThreadLoseNothing) {
  Harness h(control::EngineOptions::make(256, 48000), looped_stream(48000));
  // The device thread runs a block for each permit it is given, so that the
  // rounds are bounded by work: a thread that looped freely would take the
  // realtime back as soon as it let go, and a stop would wait for the one
  // moment the control side got in between.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> permits{0}, blocks{0}, tries{0};
  std::thread device([&] {
    std::vector<float> buffer(512, 0.0f);
    qor_ffi::alloc_guard::prime_thread();
    for (;;) {
      if (permits.load(std::memory_order_acquire) == 0) {
        permits.wait(0, std::memory_order_acquire);
        continue;
      }
      if (done.load(std::memory_order_acquire)) break;
      permits.fetch_sub(1, std::memory_order_acq_rel);
      {
        auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
        if (auto hold = h.cell->try_realtime()) {
          hold->process_guarded(buffer);
          blocks.fetch_add(1, std::memory_order_release);
        }
      }
      tries.fetch_add(1, std::memory_order_release);
      tries.notify_all();
    }
  });
  const auto give = [&](std::uint64_t n) {
    permits.store(n, std::memory_order_release);
    permits.notify_one();
  };
  std::uint64_t last = 0;
  for (int round = 0; round < 200; ++round) {
    // The second block of the last round may still be running.
    h.ctl->device_stopped();
    while (!h.ctl->holds_realtime()) {
      h.ctl->tick();
      std::this_thread::yield();
    }
    auto p = h.ctl->replace_model(looped_stream(48000 + 64 * (round % 7)), round % 3 == 0 ? kAtOnce : 1u << 30);
    ASSERT_TRUE(p);
    ASSERT_TRUE(h.ctl->set_param(kGain, -1.0 * (round % 5)));
    h.ctl->flush();
    ASSERT_TRUE(h.ctl->clock_reposition(0, 128 * round));
    h.ctl->flush();
    ASSERT_TRUE(h.ctl->reset_stopped(round % 4 == 0));
    const std::uint64_t before = blocks.load(std::memory_order_acquire);
    h.ctl->device_starting();
    // Two blocks: the control side ticks and stops while the second runs.
    give(2);
    while (blocks.load(std::memory_order_acquire) == before) {
      const std::uint64_t t = tries.load(std::memory_order_acquire);
      if (blocks.load(std::memory_order_acquire) != before) break;
      if (permits.load(std::memory_order_acquire) == 0) give(1);
      tries.wait(t, std::memory_order_acquire);
    }
    h.ctl->tick();
    last = p->plan;
  }
  h.ctl->device_stopped();
  while (!h.ctl->holds_realtime()) {
    h.ctl->tick();
    std::this_thread::yield();
  }
  done.store(true, std::memory_order_release);
  give(1);
  device.join();
  EXPECT_GE(blocks.load(), 200u);
  EXPECT_GE(h.ctl->current_plan() + (h.ctl->pending() ? 1 : 0), last);
  if (!h.ctl->pending()) {
    EXPECT_EQ(h.rt().current_plan(), h.ctl->current_plan());
  }
  EXPECT_EQ(h.counters().list_overflows.get(), 0u);
}

}  // namespace
}  // namespace qor_graph::test
