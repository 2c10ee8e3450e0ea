// The realtime block loop driven from the test thread: sub-blocks, adoption
// at an exact frame, parameter commands, the output fade, silence counting,
// load accounting and poison.

#include <cmath>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

using control::kAtOnce;

/// Publishes the chain again (a new plan of the same structure) due at `due`.
std::uint64_t republish(Harness& h, std::uint64_t due, double db = 0.0) {
  auto r = h.ctl->replace_model(chain(db), due);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? r->plan : 0;
}

TEST(RtBlock, ShortSliceRendersNothingAndLongOnesSplitIntoSubBlocks) {
  Harness h;
  h.block(0);
  EXPECT_EQ(h.counters().cursor.get(), 0u);
  EXPECT_EQ(g_probe.run_count, 0u);
  // One sample is less than a stereo frame: left untouched.
  std::vector<float> one{7.0f};
  {
    auto hold = h.cell->try_realtime();
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    hold->process_guarded(one);
  }
  EXPECT_EQ(one[0], 7.0f);
  EXPECT_EQ(h.counters().cursor.get(), 0u);

  h.block(1000);
  EXPECT_EQ(h.counters().cursor.get(), 1000u);
  ASSERT_EQ(g_probe.run_count, 2u);
  EXPECT_EQ(g_probe.runs[0], (std::pair<std::uint64_t, std::uint64_t>{0, 512}));
  EXPECT_EQ(g_probe.runs[1], (std::pair<std::uint64_t, std::uint64_t>{0, 488}));
  EXPECT_EQ(h.counters().adopted_plan.get(), 1u);
}

TEST(RtBlock, TheStatusRecordCarriesTheHostedChainsNamedCounters) {
  Harness h;
  // The hosted chains' visits add into the block's counters (single writer).
  auto& tally = const_cast<rt::Counters&>(h.counters()).bridge;
  tally.add(0, 3);   // "bridgeLate"
  tally.add(10, 1);  // "bridgeSlotBypassed"
  tally.add(11, 9);  // the rings: not among the named ones
  const auto f = h.rt().fixed(512, true);
  EXPECT_EQ(f.bridge[0], 3u);
  EXPECT_EQ(f.bridge[10], 1u);
  for (std::size_t i = 1; i < 10; ++i) EXPECT_EQ(f.bridge[i], 0u) << i;
}

TEST(RtBlock, ParcelIsAdoptedAtItsExactFrame) {
  Harness h;
  h.block(512);
  h.ctl->tick();
  const std::uint64_t due = h.rt().cursor() + 100;
  const std::uint64_t plan = republish(h, due);
  h.block(512);
  for (std::size_t f : {0u, 99u}) EXPECT_EQ(h.left(f), 1.0f) << f;
  for (std::size_t f : {100u, 511u}) EXPECT_EQ(h.left(f), static_cast<float>(plan)) << f;
  EXPECT_EQ(h.counters().late_adoptions.get(), 0u);
  EXPECT_EQ(h.counters().adopted_plan.get(), plan);
}

TEST(RtBlock, ParcelDueLaterWaitsAndALateOneCountsItsLateness) {
  Harness h;
  h.block(512);
  h.ctl->tick();
  // Due in the next block: this one plays the old plan throughout.
  const std::uint64_t later = republish(h, h.rt().cursor() + 600);
  h.block(512);
  EXPECT_EQ(h.left(511), 1.0f);
  h.block(512);
  EXPECT_EQ(h.left(87), 1.0f);
  EXPECT_EQ(h.left(88), static_cast<float>(later));
  h.ctl->tick();

  const std::uint64_t late = republish(h, h.rt().cursor() - 40);
  h.block(512);
  EXPECT_EQ(h.left(0), static_cast<float>(late));
  EXPECT_EQ(h.counters().late_adoptions.get(), 1u);
  EXPECT_GE(h.counters().largest_lateness.get(), 40u);
}

TEST(RtBlock, SpentParcelsComeHomeBeforeEveryPublicationSoAOneSlotRingNeverDefersAdoption) {
  auto o = control::EngineOptions::make(512, 48000);
  o.ring_capacity = 1;
  Harness h(o);
  h.block(64);
  h.ctl->tick();
  (void)republish(h, kAtOnce);
  h.block(64);  // plan 1 fills the one-slot return ring
  // The next publication takes plan 1 home first, so the ring has room when
  // plan 3 is due.
  const std::uint64_t third = republish(h, kAtOnce);
  EXPECT_EQ(h.ctl->stats().returns, 1u);
  h.block(64);
  EXPECT_EQ(h.counters().deferred_parcels.get(), 0u);
  EXPECT_EQ(h.left(0), static_cast<float>(third));
  h.ctl->tick();
  EXPECT_EQ(h.ctl->stats().returns, 2u);
}

TEST(RtBlock, RemovedNodesStatesComeHomeInTheGraves) {
  Harness h;
  h.block(64);
  h.ctl->tick();
  const std::size_t free_before = h.ctl->free_slots();
  desc::GraphDesc bare;
  bare.add(U(1), R(), kind::Silent{}).add(U(3), R(), kind::Output{}).connect(U(1), R(), U(3), R());
  ASSERT_TRUE(h.ctl->replace_model(bare, kAtOnce));
  h.block(64);
  h.ctl->tick();
  h.block(64);
  h.ctl->tick();
  EXPECT_GE(h.ctl->stats().cells_freed, 1u);
  EXPECT_GT(h.ctl->free_slots(), free_before);
}

TEST(RtBlock, ParameterCommandsReachTheValueTableAtTheirFrame) {
  Harness h;
  h.block(512);
  h.ctl->tick();
  g_probe.slot = h.gain_slot();

  // Timed at 100: the run switches at frame 100 and the table holds it after.
  ASSERT_TRUE(h.ctl->set_param_at(kGain, -6.0, 100));
  h.ctl->flush();
  h.block(512);
  EXPECT_EQ(h.right(99), 0.0f);
  EXPECT_EQ(h.right(100), -6.0f);
  EXPECT_EQ(h.rt().values()[g_probe.slot], -6.0);

  // A timed change followed by an immediate one for the same slot: only the
  // immediate one stays.
  ASSERT_TRUE(h.ctl->set_param_at(kGain, -12.0, 100));
  ASSERT_TRUE(h.ctl->set_param(kGain, -3.0));
  h.ctl->flush();
  h.block(512);
  EXPECT_EQ(h.right(0), -3.0f);
  EXPECT_EQ(h.right(200), -3.0f);
  EXPECT_EQ(h.rt().values()[g_probe.slot], -3.0);
}

TEST(RtBlock, TimedListOverflowWritesTheValueAtOnce) {
  auto o = control::EngineOptions::make(512, 48000);
  o.ring_capacity = 2048;
  Harness h(o);
  h.block(512);
  h.ctl->tick();
  g_probe.slot = h.gain_slot();
  for (std::uint32_t i = 1; i <= rt::TimedList::kCapacity + 1; ++i)
    ASSERT_TRUE(h.ctl->set_param_at(kGain, -static_cast<double>(i), i));
  h.ctl->flush();
  h.block(512);
  EXPECT_EQ(h.counters().list_overflows.get(), 1u);
  EXPECT_EQ(h.rt().values()[g_probe.slot], -1025.0);
}

TEST(RtBlock, TakeCommandRefusesWhatItCannotApply) {
  rt::Payload p;
  p.plan = 7;
  p.values.assign(4, 0.0);
  rt::Parcel parcel(kAtOnce, std::move(p));
  rt::Counters counters;
  struct Case {
    const char* what;
    rt::ParamCommand c;
    bool taken;
  };
  const Case cases[] = {
      {"another plan", {6, 1, rt::kImmediate, 1.0, 0}, false},
      {"unknown kind", {7, 1, 2, 1.0, 0}, false},
      {"slot outside the table", {7, 4, rt::kImmediate, 1.0, 0}, false},
      {"immediate", {7, 1, rt::kImmediate, 2.0, 50}, true},
      {"timed at 0 is at once", {7, 2, rt::kTimed, 3.0, 0}, true},
  };
  for (const auto& c : cases) {
    rt::TimedList timed;
    EXPECT_EQ(rt::take_command(c.c, &parcel, timed, counters), c.taken) << c.what;
    EXPECT_EQ(timed.size(), 0u) << c.what;
  }
  rt::TimedList timed;
  EXPECT_FALSE(rt::take_command({7, 1, rt::kImmediate, 1.0, 0}, nullptr, timed, counters));
  EXPECT_EQ(parcel.payload().values[1], 2.0);
  EXPECT_EQ(parcel.payload().values[2], 3.0);
}

TEST(RtBlock, OutputFadeRunsOutAndStaysSilent) {
  Harness h;
  h.block(512);
  h.ctl->tick();
  const std::uint32_t len = 144;  // 3 ms at 48 kHz
  h.ctl->counters()->fade_request.set(1);
  h.block(512);
  // Frame k is scaled by the falling raised cosine with len − k − 1 frames left.
  for (std::uint32_t k : {0u, 71u, 142u}) {
    const double left = len - k - 1;
    const float g = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * left / len));
    EXPECT_FLOAT_EQ(h.left(k), g) << k;
  }
  EXPECT_EQ(h.left(143), 0.0f);
  EXPECT_EQ(h.left(511), 0.0f);
  EXPECT_EQ(h.counters().fade_done.get(), 1u);
  h.block(512);
  EXPECT_EQ(h.left(0), 0.0f);
  // The faded output is what the silence count sees, not the graph's mix.
  EXPECT_EQ(h.counters().silent_frames.get(), 512u);
}

TEST(RtBlock, SilentFramesCountBelowTheFloor) {
  Harness h;
  g_probe.gain = 1e-5f;
  h.block(512);
  h.block(512);
  EXPECT_EQ(h.counters().silent_frames.get(), 1024u);
  g_probe.gain = 1e-3f;
  h.block(256);
  EXPECT_EQ(h.counters().silent_frames.get(), 0u);
  EXPECT_FLOAT_EQ(h.rt().block_peaks()[0], 1e-3f);
}

TEST(RtBlock, LoadLandsInItsHistogramBucket) {
  struct Case {
    double factor;
    std::size_t bucket;
    std::uint64_t overloads;
  };
  const Case cases[] = {{1.5, 14, 1}, {1.0, 13, 0}, {0.004, 0, 0}, {2.5, 15, 1}};
  for (const auto& c : cases) {
    Harness h;
    // 480 frames at 48 kHz last 10 ms.
    h.rt().account_load(static_cast<std::uint64_t>(10'000'000 * c.factor), 480);
    EXPECT_EQ(h.rt().load_buckets()[c.bucket], 1u) << c.factor;
    EXPECT_EQ(h.counters().overloads.get(), c.overloads) << c.factor;
  }
}

volatile float g_ftz_small = 1e-30f;
float g_ftz_seen = -1.0f;
void ftz_runner(rt::RunContext&) { g_ftz_seen = g_ftz_small * 1e-10f; }

TEST(RtBlock, BlocksRunWithDenormalsFlushedToZero) {
  Harness h;
  h.rt().set_runner(&ftz_runner);
  h.block(64);
  EXPECT_EQ(g_ftz_seen, 0.0f);
  // Outside the block the thread's mode is as it was.
  EXPECT_NE(g_ftz_small * 1e-10f, 0.0f);
}

TEST(RtBlock, AFaultPoisonsTheGraphUntilTheNextPublication) {
  Harness h;
  h.block(64);
  h.ctl->tick();
  g_probe.fault = true;
  h.block(64);
  EXPECT_EQ(h.left(0), 0.0f);
  EXPECT_EQ(h.counters().poisoned.get(), 1u);
  g_probe.fault = false;
  h.block(64);
  EXPECT_EQ(h.left(0), 0.0f);
  EXPECT_EQ(h.counters().silenced_blocks.get(), 1u);
  const std::uint64_t plan = republish(h, kAtOnce);
  h.block(64);
  EXPECT_EQ(h.counters().poisoned.get(), 0u);
  EXPECT_EQ(h.left(0), static_cast<float>(plan));
}

}  // namespace
}  // namespace qor_graph::test

namespace qor_graph::test {
namespace {

TEST(RtBlock, AHandOverPlanArmsTheProbeWhichEndsAFadeAfterItsDue) {
  // A 64-frame delay on the hand-over's new path: the plan settles over 64 frames and a fade.
  desc::GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Silent{64}).add(U(3), R(), kind::Sum{});
  g.add(U(4), R(), kind::Silent{}).add(U(5), R(), kind::Handover{}).add(U(6), R(), kind::Output{});
  g.connect(U(1), R(), U(3), R()).connect(U(2), R(), U(3), R());
  g.connect(U(3), R(), U(5), R()).connect(U(4), R(), U(5), R()).connect(U(5), R(), U(6), R());
  Harness h(control::EngineOptions::make(128, 48000));
  h.block(128);
  h.ctl->tick();
  const std::uint64_t at = h.rt().cursor() + 40;
  auto r = h.ctl->replace_model(g, at);
  ASSERT_TRUE(r) << r.error().message();
  h.block(128);
  const rt::HandoverProbe armed = h.rt().probe();
  ASSERT_NE(armed.due, 0u);
  EXPECT_EQ(armed.adopted, at);
  EXPECT_EQ(armed.plan, r->plan);
  const std::uint64_t settle = armed.due - at;
  EXPECT_GT(settle, 64u);
  // Passed at the first sub-block that starts at or after the due frame (the
  // cursor started at 0), ended once a fade of 144 frames has run from there.
  while (h.rt().probe().due != 0) {
    h.block(128);
    ASSERT_LT(h.rt().cursor(), at + 100000) << "the probe never ended";
  }
  const std::uint64_t passed = (armed.due + 127) / 128 * 128;
  EXPECT_EQ(h.counters().handover_plan.get(), r->plan);
  EXPECT_EQ(h.counters().handover_frames.get(), passed + 144 - at);
  // Overloads are wall-clock: a loaded machine may overrun a block during the
  // hand-over, but only blocks counted as overloads count against it.
  EXPECT_LE(h.counters().handover_overloads.get(), h.counters().overloads.get());
}

}  // namespace
}  // namespace qor_graph::test

namespace qor_graph::test {
namespace {

TEST(RtBlock, AdoptionsAndBlocksGoToTheRealtimeLogAtTheirLevels) {
  Harness h;
  auto [log, reader] = qor_log::rt::rt_pair("rt-block-test", 64);
  h.rt().attach_log(std::move(log));
  const std::uint64_t saved = qor_log::g_word.load();
  const auto trace = qor_log::parse_levels("audio=trace", saved);
  ASSERT_TRUE(trace);
  qor_log::g_word.store(*trace);
  h.block(512);  // takes the first plan at once
  qor_log::g_word.store(saved);
  std::vector<qor_log::rt::RtRecord> recs;
  reader.pull(recs);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].event, static_cast<std::uint16_t>(qor_log::vocab::Event::AudioAdopt));
  EXPECT_EQ(recs[0].values[0], h.counters().adopted_plan.get());
  EXPECT_EQ(recs[0].values[1], 0u);  // frame
  EXPECT_EQ(recs[0].values[2], 0u);  // offset
  EXPECT_EQ(recs[0].values[3], 0u);  // late frames
  EXPECT_EQ(recs[1].event, static_cast<std::uint16_t>(qor_log::vocab::Event::AudioBlock));
  EXPECT_EQ(recs[1].values[1], 512u);
  EXPECT_EQ(recs[1].values[2], 512u);
  EXPECT_EQ(recs[1].rt_seq, recs[0].rt_seq + 1);
  // Back at the default levels the block writes nothing.
  h.block(512);
  reader.pull(recs);
  EXPECT_TRUE(recs.empty());
}

TEST(RtBlock, ABlockOverItsTimeIsLoggedLateAtInfoWithoutAllocating) {
  struct Case {
    double factor;
    bool late;
  };
  const Case cases[] = {{1.5, true}, {1.0, false}, {0.5, false}, {2.5, true}};
  const std::uint64_t saved = qor_log::g_word.load();
  const auto info = qor_log::parse_levels("audio=info", saved);
  ASSERT_TRUE(info);
  for (const auto& c : cases) {
    Harness h;
    auto [log, reader] = qor_log::rt::rt_pair("rt-late-test", 64);
    h.rt().attach_log(std::move(log));
    h.block(512);  // at the default levels: nothing logged, the cursor at 512
    qor_log::g_word.store(*info);
    // 480 frames at 48 kHz last 10 ms.
    const std::uint64_t elapsed = static_cast<std::uint64_t>(10'000'000 * c.factor);
    const auto allocs = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      h.rt().account_load(elapsed, 480);
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocs) << "the late record allocated";
    qor_log::g_word.store(saved);
    std::vector<qor_log::rt::RtRecord> recs;
    reader.pull(recs);
    if (!c.late) {
      EXPECT_TRUE(recs.empty()) << c.factor;
      continue;
    }
    ASSERT_EQ(recs.size(), 1u) << c.factor;
    EXPECT_EQ(recs[0].event, static_cast<std::uint16_t>(qor_log::vocab::Event::AudioLate));
    EXPECT_EQ(recs[0].values[0], elapsed);      // ticks
    EXPECT_EQ(recs[0].values[1], 10'000'000u);  // periodTicks
    EXPECT_EQ(recs[0].values[2], 480u);         // frames
    EXPECT_EQ(recs[0].values[3], 512u);         // frame
  }
}

}  // namespace
}  // namespace qor_graph::test

namespace qor_graph::test {
namespace {

TEST(RtBlock, TheMasterChainHandsTheMixBackUntouchedWithoutAPluginHost) {
  for (const std::uint8_t pairs : {1, 2}) {
    auto o = control::EngineOptions::make(512, 48000);
    o.output_pairs = pairs;
    desc::GraphDesc g = chain();
    const auto& mm = desc::kMasterMonitor;
    g.add(mm.uuid, mm.role, kind::Bridge{std::make_shared<bridge::ChainLink>(), nullptr, false});
    Harness h(o, g);
    g_probe.gain = 0.5f;
    const std::size_t frames = 700;
    h.out.assign(frames * 2 * pairs, -1.0f);
    {
      auto hold = h.cell->try_realtime();
      auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      hold->process_guarded(h.out);
    }
    // The monitor's op holds a hosted-chain cell: the block takes the chain's path.
    bool chain_cell = false;
    for (std::uint32_t slot = 0; slot < 64; ++slot)
      if (const auto* c = h.rt().state(slot)) chain_cell |= std::holds_alternative<schedule::state::Bridge>(c->kind);
    EXPECT_TRUE(chain_cell);
    const float plan = static_cast<float>(h.rt().current_plan()) * 0.5f;
    for (std::size_t f = 0; f < frames; ++f) {
      ASSERT_EQ(h.out[f * 2 * pairs], plan) << f;
      ASSERT_EQ(h.out[f * 2 * pairs + 1], 0.0f) << f;
      for (std::size_t c = 2; c < 2u * pairs; ++c) ASSERT_EQ(h.out[f * 2 * pairs + c], 0.0f) << f;
    }
  }
}

}  // namespace
}  // namespace qor_graph::test

namespace qor_graph::test {
namespace {

/// A hosted chain that doubles what it is given and counts its visits and wake-ups.
struct DoublingChain {
  struct Rt final : bridge::ChainRt {
    DoublingChain* of;
    explicit Rt(DoublingChain* o) : of(o) {}
    bool visit(const bridge::ChainLink&, const bridge::Piece& p, std::span<float> left, std::span<float> right,
               std::span<const desc::NoteEvent>, std::span<const double>, const chase::ChaseIndex*,
               bridge::Tally&) noexcept override {
      if (of->visits < of->frames.size()) of->frames[of->visits] = p.frames;
      ++of->visits;
      for (auto& x : left) x *= 2.0f;
      for (auto& x : right) x *= 2.0f;
      return true;
    }
    void suspend() noexcept override {}
  };
  struct Exchange final : bridge::Exchange {
    DoublingChain* of;
    explicit Exchange(DoublingChain* o) : of(o) {}
    std::unique_ptr<bridge::ChainRt> state(std::uint32_t, std::uint8_t, std::uint32_t, std::uint32_t) const override {
      return std::make_unique<Rt>(of);
    }
    void wake(std::uint64_t value, bridge::Tally&) const noexcept override {
      if (of->wakes < of->values.size()) of->values[of->wakes] = value;
      ++of->wakes;
    }
  };
  std::size_t visits = 0, wakes = 0;
  std::array<std::uint32_t, 8> frames{};
  std::array<std::uint64_t, 8> values{};
};

TEST(RtBlock, TheMasterChainTakesTheFinishedMixOncePerSubBlockAndWakesItsOwnRing) {
  DoublingChain chain_of;
  auto link = std::make_shared<bridge::ChainLink>();
  link->exchange = std::make_shared<const DoublingChain::Exchange>(&chain_of);
  desc::GraphDesc g = chain();
  const auto& mm = desc::kMasterMonitor;
  g.add(mm.uuid, mm.role, kind::Bridge{link, nullptr, false});
  Harness h(control::EngineOptions::make(512, 48000), g);
  g_probe.gain = 0.5f;
  h.out.assign(700 * 2, -1.0f);
  {
    auto hold = h.cell->try_realtime();
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    hold->process_guarded(h.out);
  }
  // Once per sub-block, never by the walk as well.
  ASSERT_EQ(chain_of.visits, 2u);
  EXPECT_EQ(chain_of.frames[0], 512u);
  EXPECT_EQ(chain_of.frames[1], 188u);
  // Its ring's value differs from the cursor the walk rings with in the low
  // half a waiting thread compares.
  ASSERT_EQ(chain_of.wakes, 2u);
  EXPECT_EQ(chain_of.values[0], 512u + (std::uint64_t{1} << 31));
  EXPECT_EQ(chain_of.values[1], 700u + (std::uint64_t{1} << 31));
  const float plan = static_cast<float>(h.rt().current_plan()) * 0.5f;
  for (std::size_t f = 0; f < 700; ++f) {
    ASSERT_EQ(h.out[f * 2], 2.0f * plan) << f;
    ASSERT_EQ(h.out[f * 2 + 1], 0.0f) << f;
  }
}

}  // namespace
}  // namespace qor_graph::test
