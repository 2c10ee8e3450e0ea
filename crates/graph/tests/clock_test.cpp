// The block's clocks driven through the graph control's clock commands:
// gating, loop wraps at exact frames, wraps at a plan adoption, the published
// counters and their sequence readers.

#include <thread>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

using control::kAtOnce;

/// The chain with a clock-0 node, clock 0 looping over [start, end).
desc::GraphDesc looped(std::uint64_t end, std::uint64_t start = 0) {
  desc::GraphDesc g = chain();
  g.add_on(U(9), R(), kind::Clock{ClockId{1}}, {}, ClockId{1});
  g.clocks[0].loop_frames = end;
  g.clocks[0].loop_start = start;
  return g;
}

struct ClockHarness : Harness {
  explicit ClockHarness(std::uint64_t end, std::uint64_t start = 0, std::uint64_t block = 512)
      : Harness(control::EngineOptions::make(block, 48000), looped(end, start)) {}
  void reposition(std::uint64_t frame) {
    EXPECT_TRUE(ctl->clock_reposition(0, frame));
    ctl->flush();
  }
  const rt::ClockCounters& published() { return counters().clocks[0]; }
};

TEST(RtClock, AdvanceWrapsAtTheLoopEndAndRecordsTheWrapFrame) {
  struct Case {
    std::uint64_t end, start, at, block, position, loops, wraps, last;
  };
  const Case cases[] = {
      // One wrap 100 frames into the block.
      {48000, 0, 47900, 512, 412, 1, 1, 100},
      // Four wraps of a 1,000-frame loop; the last 3 loops after the first.
      {1000, 0, 900, 4096, 996, 4, 4, 100 + 3 * 1000},
      // A ranged loop wraps back to its start.
      {2000, 1000, 1900, 512, 1412, 1, 1, 100},
  };
  for (const Case& c : cases) {
    ClockHarness h(c.end, c.start, c.block);
    h.block(c.block);  // adopts the plan; the clock runs from 0
    h.ctl->tick();
    const std::uint64_t before = h.published().wraps().value_or(rt::ClockCounters::Wraps{}).total;
    h.reposition(c.at);
    const std::uint64_t base = h.rt().cursor();
    h.block(c.block);
    const auto& k = h.rt().clocks()[0];
    EXPECT_EQ(k.position, c.position) << c.end << " " << c.start;
    EXPECT_EQ(k.loops, c.loops);
    EXPECT_EQ(k.origin, c.at);
    auto w = h.published().wraps();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->total - before, c.wraps);
    EXPECT_EQ(w->last_frame, base + c.last);
    EXPECT_EQ(w->loop_number, c.loops);
    const auto p = h.published().read_position();
    EXPECT_EQ(p, (rt::ClockCounters::Position{c.position, c.loops, c.at, c.end, c.start}));
  }
}

TEST(RtClock, RepositionPastTheLoopLandsInsideItAndStopHoldsThePosition) {
  ClockHarness h(48000);
  h.block(512);
  h.ctl->tick();
  h.reposition(100000);
  EXPECT_FALSE(h.ctl->clock_in_force(0));
  // The first frame of the block already plays the new position.
  h.block(512);
  EXPECT_TRUE(h.ctl->clock_in_force(0));
  EXPECT_EQ(h.rt().clocks()[0].origin, 4000u);
  EXPECT_EQ(h.rt().clocks()[0].loops, 0u);
  EXPECT_EQ(h.rt().clocks()[0].position, 4512u);
  EXPECT_EQ(h.published().next_boundary.get(), h.rt().cursor() + 48000 - 4512);

  EXPECT_TRUE(h.ctl->clock_run(0, false));
  h.ctl->flush();
  h.block(512);
  EXPECT_EQ(h.rt().clocks()[0].position, 4512u);
  EXPECT_EQ(h.published().running.get(), 0u);
  EXPECT_EQ(h.published().next_boundary.get(), ~0ull);
  EXPECT_TRUE(h.ctl->clock_in_force(0));

  // Stop and reset: at 0, stopped; a start then runs from 0.
  EXPECT_TRUE(h.ctl->clock_stop_and_reset(0));
  h.ctl->flush();
  h.block(512);
  EXPECT_EQ(h.rt().clocks()[0].position, 0u);
  EXPECT_TRUE(h.ctl->clock_run(0, true));
  h.ctl->flush();
  h.block(512);
  EXPECT_EQ(h.rt().clocks()[0].position, 512u);
  EXPECT_EQ(h.ctl->clock_record(0).run_count, 3u);
  EXPECT_EQ(h.ctl->clock_record(0).position_count, 2u);
}

// A stop the command ring cannot take while no plan can go out is kept,
// not dropped: it is not sent (so no one waits for a block to bring it),
// and the first flush after plans go out again sends it.
TEST(RtClock, AStopNoPlanCanCarryIsKeptAndSentOncePlansGoOut) {
  ClockHarness h(48000);
  h.block(512);
  h.ctl->tick();
  EXPECT_TRUE(h.ctl->clock_sent(0));
  bool fault = true;
  h.ctl->set_publish_fault([&] { return fault; });
  EXPECT_TRUE(h.ctl->clock_run(0, false));
  h.ctl->flush();
  EXPECT_FALSE(h.ctl->clock_sent(0));
  h.block(512);
  h.ctl->tick();
  EXPECT_FALSE(h.ctl->clock_in_force(0));
  EXPECT_TRUE(h.rt().clocks()[0].running);
  fault = false;
  h.ctl->tick();
  EXPECT_TRUE(h.ctl->clock_sent(0));
  h.block(512);
  EXPECT_TRUE(h.ctl->clock_in_force(0));
  EXPECT_FALSE(h.rt().clocks()[0].running);
}

TEST(RtClock, CommandsForAClockWithoutNodesQueueNothing) {
  ClockHarness h(48000);
  EXPECT_FALSE(h.ctl->clock_run(1, false));
  EXPECT_FALSE(h.ctl->clock_reposition(2, 10));
  // Nothing of clock 1 was sent: it keeps running.
  h.ctl->flush();
  h.block(512);
  EXPECT_TRUE(h.rt().clocks()[1].running);
  EXPECT_EQ(h.rt().clocks()[1].position, 512u);
}

TEST(RtClock, AdoptingAShorterLoopWrapsTheClock) {
  // At once: back to the loop start with one wrap. Due at a frame: modulo the loop.
  for (const bool at_once : {true, false}) {
    ClockHarness h(48000);
    h.block(512);
    h.ctl->tick();
    h.reposition(30000);
    h.block(512);
    h.ctl->tick();
    // The clock stands at 30,512; the new loop ends at 20,000.
    const std::uint64_t due = at_once ? kAtOnce : h.rt().cursor() + 100;
    ASSERT_TRUE(h.ctl->replace_model(looped(20000), due));
    h.block(512);
    const auto& k = h.rt().clocks()[0];
    const std::uint64_t at_adoption = at_once ? 0 : 30512 + 100 - 20000;
    EXPECT_EQ(k.position, at_adoption + (at_once ? 512 : 412)) << at_once;
    EXPECT_EQ(k.loops, 1u);
    auto w = h.published().wraps();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->total, 1u);
    EXPECT_EQ(w->last_frame, h.rt().cursor() - 512 + (at_once ? 0 : 100));
    // The ops read the move as a jump from the adoption on, once: what they
    // held at the old position has no note-off to come.
    ASSERT_EQ(g_probe.run_count, at_once ? 1u : 2u);
    EXPECT_TRUE(g_probe.jumped[g_probe.run_count - 1]) << at_once;
    if (!at_once) {
      EXPECT_FALSE(g_probe.jumped[0]);
    }
    h.block(512);
    EXPECT_FALSE(g_probe.jumped[0]) << at_once;
  }
}

TEST(RtClock, StoppedRewindPutsTheClocksAtZeroAndKeepsTheirSequences) {
  ClockHarness h(48000);
  h.block(512);
  h.ctl->tick();
  h.reposition(1000);
  h.block(512);
  {
    auto hold = h.cell->try_realtime();
    ASSERT_TRUE(hold);
    hold->rewind_clocks();
  }
  EXPECT_EQ(h.rt().clocks()[0].position, 0u);
  EXPECT_EQ(h.rt().clocks()[0].seek_sequence, 1u);
  EXPECT_EQ(h.published().read_position().position, 0u);
}

TEST(RtClock, APlanDueAtTheLoopBoundaryIsAdoptedOnTheWrapFrame) {
  ClockHarness h(1000);
  h.block(512);
  h.ctl->tick();
  // The next wrap (cursor 1,000) is less than two blocks ahead: the one after.
  EXPECT_EQ(h.ctl->boundary_due(0), std::optional<std::uint64_t>(2000));
  auto r = h.ctl->replace_model_at_boundary(looped(1000), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, control::Published::Kind::Published);
  EXPECT_EQ(h.ctl->boundary_armed(), std::optional<std::uint32_t>(0));
  h.block(512);
  h.block(512);
  h.block(512);  // frames 1,536 to 2,047: the plan takes over at 2,000
  EXPECT_EQ(h.left(463), 1.0f);
  EXPECT_EQ(h.left(464), static_cast<float>(r->plan));
  EXPECT_EQ(h.rt().clocks()[0].position, 48u);
  h.ctl->tick();
  EXPECT_FALSE(h.ctl->boundary_armed());

  // While a reposition is not applied yet the description waits for the tick.
  ASSERT_TRUE(h.ctl->clock_reposition(0, 100));
  h.ctl->flush();
  auto w = h.ctl->replace_model_at_boundary(looped(1000), 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, control::Published::Kind::Deferred);
  h.block(512);
  h.ctl->tick();
  EXPECT_TRUE(h.ctl->pending());
  EXPECT_EQ(h.ctl->boundary_armed(), std::optional<std::uint32_t>(0));
  // A stopped clock has no boundary: at once.
  ASSERT_TRUE(h.ctl->clock_run(0, false));
  EXPECT_EQ(h.ctl->boundary_due(0), std::optional<std::uint64_t>(control::kAtOnce));
}

TEST(RtClock, ReadersGiveUpOnATornRecordAfterFourAttempts) {
  rt::ClockCounters c;
  c.store_position({5, 1, 2, 10, 0});
  EXPECT_EQ(c.position_checked(), (rt::ClockCounters::Position{5, 1, 2, 10, 0}));
  c.position_sequence.set(c.position_sequence.get() + 1);  // a writer stuck halfway
  EXPECT_FALSE(c.position_checked());
  EXPECT_EQ(c.read_position().position, 5u);  // unchecked after four attempts
  c.wrap_sequence.set(1);
  EXPECT_FALSE(c.wraps());
}

TEST(RtClock, SequencedRecordsAreNeverSeenTornAcrossThreads) {
  rt::ClockCounters c;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t i = 1; i < 200000; ++i) {
      c.store_position({i, i, i, i, i});
      c.store_wraps({i, i, i});
    }
    stop = true;
  });
  while (!stop.load()) {
    if (auto p = c.position_checked()) {
      EXPECT_TRUE(p->loops == p->position && p->origin == p->position && p->loop_end == p->position &&
                  p->loop_start == p->position);
    }
    if (auto w = c.wraps()) {
      // Before the first store the record is the initial one (no wrap frame).
      EXPECT_TRUE(w->total == 0 || (w->last_frame == w->total && w->loop_number == w->total));
    }
  }
  writer.join();
  // Once the writer is done every read succeeds with its last record.
  ASSERT_TRUE(c.position_checked());
  EXPECT_EQ(c.position_checked()->position, 199999u);
}

TEST(RtClock, LaggedPositionsWrapIntoTheLoopOnlyOnceTheClockHasWrapped) {
  struct Case {
    std::int64_t p;
    std::uint32_t lag;
    bool looping;
    std::uint64_t start, end;
    std::int64_t want;
  };
  const Case cases[] = {
      {100, 30, false, 0, 1000, 70},   // not wrapped yet
      {10, 30, false, 0, 1000, -20},   // before the timeline start
      {10, 30, true, 0, 1000, 980},    // wrapped: back into the loop end
      {10, 30, true, 0, 0, -20},       // no loop
      {510, 30, true, 500, 1000, 980}, // ranged loop
      {400, 30, true, 500, 1000, 370}, // before the ranged loop's start
      {10, 30, true, 2000, 1000, 980}, // start not below end: from 0
  };
  for (const Case& c : cases) EXPECT_EQ(rt::lagged(c.p, c.lag, c.looping, c.start, c.end), c.want) << c.p;
}

}  // namespace
}  // namespace qor_graph::test

namespace qor_graph::test {
namespace {

TEST(ClockInForce, DescriptionAndLatenciesFollowThePlanTheRealtimeSideRuns) {
  ClockHarness h(48000);
  // Published but not taken yet: the model's clock, no latency in force.
  EXPECT_EQ(h.ctl->clock_desc_in_force(0).loop_frames, 48000u);
  EXPECT_EQ(h.ctl->graph_latency(), 0u);
  EXPECT_EQ(h.ctl->preroll_lag_check().kind, control::Control::PrerollCheck::Kind::NoPlan);
  h.block(512);
  h.ctl->tick();
  // A new plan with another loop and 64 frames of latency, due later.
  desc::GraphDesc g = looped(24000);
  g.add(U(20), R(), kind::Silent{64}).add(U(21), R(), kind::Output{}).connect(U(20), R(), U(21), R());
  const std::uint64_t due = h.rt().cursor() + 600;
  ASSERT_TRUE(h.ctl->replace_model(g, due));
  EXPECT_EQ(h.ctl->clock_desc_in_force(0).loop_frames, 48000u) << "pending, not yet adopted";
  EXPECT_EQ(h.ctl->clock_latency(3), 0u);
  h.block(512);
  h.block(512);  // adopted within this block, before any tick notes it
  EXPECT_EQ(h.counters().adopted_plan.get(), h.ctl->current_plan() + 1);
  EXPECT_EQ(h.ctl->clock_desc_in_force(0).loop_frames, 24000u);
  EXPECT_EQ(h.ctl->graph_latency(), 64u);
  EXPECT_EQ(h.ctl->clock_latency(3), 64u) << "an index above 2 names the graph latency";
  h.ctl->tick();
  EXPECT_EQ(h.ctl->clock_desc_in_force(0).loop_frames, 24000u);
}

TEST(ClockInForce, PrerollLagCheckFindsADuckerPrerolledForAnotherLag) {
  const auto duck = [](std::optional<std::uint32_t> offset) {
    auto d = std::make_shared<ducker::DuckerDesc>(*ducker::DuckerDesc::make(0, {0.0}, {}));
    d->preroll_offset = offset;
    desc::GraphDesc g = chain();
    g.add(U(30), R(), kind::Ducker{d}, {1.0, 0.0, 0.0}).add(U(31), R(), kind::Output{});
    g.connect(U(30), R(), U(31), R());
    return g;
  };
  using Kind = control::Control::PrerollCheck::Kind;
  struct Case {
    std::optional<std::uint32_t> offset;
    Kind want;
  };
  for (const Case c : {Case{std::nullopt, Kind::Steady}, Case{0u, Kind::Steady}, Case{300u, Kind::Lagging}}) {
    Harness h(control::EngineOptions::make(512, 48000), duck(c.offset));
    h.block(512);
    h.ctl->tick();
    const auto r = h.ctl->preroll_lag_check();
    EXPECT_EQ(r.kind, c.want) << c.offset.value_or(99);
    if (c.want == Kind::Lagging) {
      EXPECT_EQ(r.node, N(30));
    }
  }
}

}  // namespace
}  // namespace qor_graph::test

namespace qor_graph::test {
namespace {

/// The chain at `db` with clock 0 looping over 48,000 frames.
desc::GraphDesc scene(double db) {
  desc::GraphDesc g = chain(db);
  g.add_on(U(9), R(), kind::Clock{ClockId{1}}, {}, ClockId{1});
  g.clocks[0].loop_frames = 48000;
  return g;
}

/// A harness whose first plan runs, with a switch armed at clock 0's next boundary.
struct SwitchHarness : Harness {
  std::uint64_t due = 0, switch_plan = 0;
  SwitchHarness() : Harness(control::EngineOptions::make(512, 48000), scene(0.0)) {
    block(512);
    ctl->tick();
    auto r = ctl->replace_model_at_boundary(scene(-6.0), 0);
    EXPECT_TRUE(r && r->kind == control::Published::Kind::Published);
    switch_plan = r ? r->plan : 0;
    due = ctl->boundary_due(0).value_or(0);
  }
};

TEST(Join, AnEditJoinsAnArmedSwitchWhichIsReArmedAtItsFrame) {
  SwitchHarness h;
  ASSERT_EQ(h.ctl->boundary_armed(), 0u);
  EXPECT_EQ(h.due, 48000u);
  EXPECT_EQ(h.ctl->join_due(0, 24000), h.due);
  EXPECT_FALSE(h.ctl->join_due(0, 48000)) << "not far enough ahead";
  EXPECT_FALSE(h.ctl->join_due(1, 0)) << "nothing armed on clock 1";
  auto r = h.ctl->publish_joining(scene(-1.0), scene(-7.0), 0, h.due, 24000);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->kind, control::JoinOutcome::Kind::Joined);
  EXPECT_FALSE(h.ctl->boundary_armed()) << "the now-plan goes out at once";
  EXPECT_EQ(h.ctl->join_due(0, 24000), h.due) << "the re-arm record keeps the switch joinable";
  h.block(512);  // the now-plan is taken at once
  EXPECT_EQ(h.counters().adopted_plan.get(), r->published.plan);
  h.ctl->tick();  // and the switch goes out again at its frame
  const auto rearmed = h.ctl->take_rearmed_plan();
  ASSERT_TRUE(rearmed);
  EXPECT_EQ(h.ctl->boundary_armed(), 0u);
  EXPECT_FALSE(h.ctl->take_rearmed_plan()) << "told once";
  while (h.rt().cursor() < h.due) {
    EXPECT_NE(h.counters().adopted_plan.get(), *rearmed);
    h.block(512);
  }
  EXPECT_EQ(h.counters().adopted_plan.get(), *rearmed);
  EXPECT_EQ(h.ctl->stats().late_boundary, 0u);
}

TEST(Join, ASwitchTooCloseIsNotJoinedAndHandsTheThenDescriptionBack) {
  SwitchHarness h;
  auto r = h.ctl->publish_joining(scene(-1.0), scene(-7.0), 0, h.due, 48000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, control::JoinOutcome::Kind::NotJoined);
  ASSERT_TRUE(r->handed_back);
  EXPECT_EQ(r->handed_back->node(U(2), R())->params[0], -7.0);
  EXPECT_EQ(h.ctl->boundary_armed(), 0u) << "the switch stays armed as it was";
  // Another due than the armed one does not join either.
  auto other = h.ctl->publish_joining(scene(-1.0), scene(-7.0), 0, h.due + 48000, 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, control::JoinOutcome::Kind::NotJoined);
}

TEST(Join, ANowDescriptionThatFailsFallsBackToTheSwitch) {
  SwitchHarness h;
  desc::GraphDesc bad = scene(-1.0);
  bad.add(U(40), R(), kind::Silent{}).add(U(41), R(), kind::Handover{}).connect(U(40), R(), U(41), R());
  auto r = h.ctl->publish_joining(bad, scene(-7.0), 0, h.due, 24000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, control::JoinOutcome::Kind::FellBack);
  EXPECT_EQ(h.ctl->boundary_armed(), 0u);
  EXPECT_EQ(h.ctl->model().node(U(2), R())->params[0], -7.0);
}

TEST(Join, AStopBeforeTheReArmDisarmsTheSwitchAndPublishesItAtOnce) {
  SwitchHarness h;
  auto r = h.ctl->publish_joining(scene(-1.0), scene(-7.0), 0, h.due, 24000);
  ASSERT_TRUE(r && r->kind == control::JoinOutcome::Kind::Joined);
  h.block(512);
  ASSERT_TRUE(h.ctl->clock_run(0, false));
  h.ctl->flush();
  EXPECT_FALSE(h.ctl->join_open(0)) << "a stopped clock joins nothing";
  h.ctl->tick();
  EXPECT_EQ(h.ctl->take_disarmed_clock(), 0u);
  EXPECT_FALSE(h.ctl->boundary_armed()) << "published at once";
  const auto plan = h.ctl->take_rearmed_plan();
  ASSERT_TRUE(plan);
  h.block(512);
  EXPECT_EQ(h.counters().adopted_plan.get(), *plan);
}

// A seek while a switch waits at clock 0's boundary moves the switch to the
// boundary that follows the new position; the old boundary plays on.
TEST(Join, ASeekWhileTheSwitchWaitsMovesItToTheBoundaryOfTheNewPosition) {
  struct Row {
    const char* name;
    std::uint64_t to;
    std::uint64_t want;  // the frame the switch takes over at
  };
  // The seek is applied by the block at 512.
  const Row rows[] = {
      {"well before the old boundary", 40000, 512 + 8000},
      {"a wrap under two blocks away goes one loop on", 47800, 512 + 200 + 48000},
      {"back to the loop's start", 0, 512 + 48000},
  };
  for (const Row& c : rows) {
    SCOPED_TRACE(c.name);
    SwitchHarness h;
    ASSERT_EQ(h.due, 48000u);
    const std::uint64_t before = h.counters().adopted_plan.get();
    ASSERT_TRUE(h.ctl->clock_reposition(0, c.to));
    h.ctl->flush();
    EXPECT_TRUE(h.ctl->awaits(0)) << "still waits on clock 0";
    h.block(512);
    h.ctl->tick();
    ASSERT_TRUE(h.ctl->pending());
    EXPECT_EQ(h.ctl->boundary_armed(), 0u);
    EXPECT_EQ(h.ctl->join_due(0, 0), c.want);
    while (h.rt().cursor() + 512 <= c.want) {
      EXPECT_EQ(h.counters().adopted_plan.get(), before) << "at cursor " << h.rt().cursor();
      h.block(512);
      h.ctl->tick();
    }
    h.block(512);
    EXPECT_NE(h.counters().adopted_plan.get(), before);
    EXPECT_EQ(h.rt().clocks()[0].position, h.rt().cursor() - c.want);
  }
}

/// The strip in parts, with clock 0 looping over 48,000 frames; `meter`
/// adds the strip's meter (node 11), `delay` a latency step (node 9).
desc::GraphDesc looped_strip(bool meter, BlockFrames delay = 0) {
  desc::GraphDesc g = strip_parts({.meter = meter, .delay = delay});
  g.add_on(U(40), R(), kind::Clock{ClockId{1}}, {}, ClockId{1});
  g.clocks[0].loop_frames = 48000;
  return g;
}

// A node only the armed switch has never ran: the now-plan that takes the
// switch back does not fade it out, and it comes with the re-armed switch
// as any new node does.
TEST(Join, ANodeOnlyTheSwitchHasIsNotRetiredByTheNowPlan) {
  Harness h(control::EngineOptions::make(512, 48000), looped_strip(false));
  h.block(512);
  h.ctl->tick();
  auto armed = h.ctl->replace_model_at_boundary(looped_strip(true), 0);
  ASSERT_TRUE(armed && armed->kind == control::Published::Kind::Published);
  ASSERT_NE(h.ctl->pending_schedule(), nullptr);
  EXPECT_EQ(ops_of(*h.ctl->pending_schedule(), N(11)).size(), 1u);
  const std::uint64_t due = h.ctl->boundary_due(0).value_or(0);
  auto r = h.ctl->publish_joining(looped_strip(false), looped_strip(true), 0, due, 24000);
  ASSERT_TRUE(r && r->kind == control::JoinOutcome::Kind::Joined);
  ASSERT_NE(h.ctl->pending_schedule(), nullptr);
  EXPECT_TRUE(ops_of(*h.ctl->pending_schedule(), N(11)).empty()) << "the meter played nowhere";
  EXPECT_TRUE(std::none_of(h.ctl->retiring().begin(), h.ctl->retiring().end(),
                           [](const auto& x) { return x.node.id == N(11); }));
  h.block(512);
  h.ctl->tick();
  const auto rearmed = h.ctl->take_rearmed_plan();
  ASSERT_TRUE(rearmed);
  ASSERT_NE(h.ctl->pending_schedule(), nullptr);
  EXPECT_EQ(op_of(*h.ctl->pending_schedule(), N(11)).fade, 0);
  while (h.rt().cursor() <= due) h.block(512);
  EXPECT_EQ(h.counters().adopted_plan.get(), *rearmed);
}

/// A switch armed at clock 0's boundary and an edit of it while it waits:
/// whether the meter plays now, is in the switch, and is in the edit.
struct EditWhileArmed {
  const char* what;
  bool meter_now, meter_switched, meter_edited;
};

// An edit while the switch waits is compiled against the plan in force, as
// the switch was: the meter fades out at the boundary only when it plays
// now and the edit drops it, a meter that never ran is not faded out, and
// one added back comes with the switch as any new node does.
TEST(Join, AnEditWhileTheSwitchWaitsIsComparedWithThePlanInForce) {
  const EditWhileArmed cases[] = {
      {"the edit drops a meter only the switch had", false, true, false},
      {"the edit keeps the removal of the meter heard now", true, false, false},
      {"the edit brings back the meter the switch removed", true, false, true},
      {"the edit changes the strip, the meter stays", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(control::EngineOptions::make(512, 48000), looped_strip(c.meter_now));
    h.block(512);
    h.ctl->tick();
    auto armed = h.ctl->replace_model_at_boundary(looped_strip(c.meter_switched), 0);
    ASSERT_TRUE(armed && armed->kind == control::Published::Kind::Published);
    const std::uint64_t due = h.ctl->boundary_due(0).value_or(0);
    h.block(512);
    h.ctl->tick();
    auto edited = h.ctl->replace_model_at_boundary(looped_strip(c.meter_edited, 64), 0);
    ASSERT_TRUE(edited && edited->kind == control::Published::Kind::Published);
    ASSERT_NE(h.ctl->pending_schedule(), nullptr);
    const auto meter = ops_of(*h.ctl->pending_schedule(), N(11));
    const bool retired = std::any_of(h.ctl->retiring().begin(), h.ctl->retiring().end(),
                                     [](const auto& x) { return x.node.id == N(11); });
    EXPECT_EQ(retired, c.meter_now && !c.meter_edited);
    EXPECT_EQ(meter.size(), c.meter_now || c.meter_edited ? 1u : 0u);
    if (c.meter_edited && !c.meter_now) {
      EXPECT_EQ(meter.front().fade, 0) << "a new meter starts as any new node";
    }
    while (h.rt().cursor() <= due) h.block(512);
    EXPECT_EQ(h.counters().adopted_plan.get(), edited->plan);
  }
}

}  // namespace
}  // namespace qor_graph::test
