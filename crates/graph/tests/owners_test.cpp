/*
 * Checks the hand-over of a graph from owner 0 to owner 1, and the edits that insert nodes and
 * edges into one part of a graph. The hand-over runs against a fake control that records what it
 * is sent. Beginning a hand-over sends the first parameters and stops clocks, and later ticks
 * decide when it completes. Block counts and times are set by hand, so no test sleeps or needs a
 * device. The edit tests build small graphs and compare part starts, edges and measured nodes.
 */
#include "fixture.hpp"
#include "qor_graph/owners.hpp"

namespace qor_graph::test {
namespace {

using owners::Handoff;
using owners::Refused;

// The graph control as the hand-over sees it: parameters, clocks and the block counter.
struct FakeControl : owners::GraphControl {
  // Kept in call order, so a test can check the sequence as well as the values.
  std::vector<std::pair<ParamKey, double>> params;
  std::array<bool, 3> running{true, true, true};
  std::array<int, 3> changes{};
  std::uint64_t blocks = 100;
  bool stopped = false;
  int flushes = 0;
  /// The parameters set when each clock last changed.
  std::array<std::size_t, 3> params_at_change{};
  bool set_param_at(const ParamKey& k, double v) override {
    params.emplace_back(k, v);
    return true;
  }
  void flush() override { ++flushes; }
  bool clock_running(std::uint32_t c) const override { return running[c]; }
  void clock_run(std::uint32_t c, bool run) override {
    running[c] = run;
    // Counts calls, not changes of state, so starting a clock that already runs would still show.
    ++changes[c];
    params_at_change[c] = params.size();
  }
  std::uint64_t processed_blocks() const override { return blocks; }
  bool device_stopped() const override { return stopped; }
};

// Owner 0 has gate node 1, key node 4 and clocks 0 and 1; owner 1 has gate node 2, key node 3 and
// clock 2.
owners::OwnerKeys keys() {
  owners::OwnerKeys k;
  k.gate0 = ParamKey{N(1), 0};
  k.gate1 = ParamKey{N(2), 0};
  k.keys1 = {ParamKey{N(3), 0}};
  k.keys0 = {ParamKey{N(4), 0}};
  k.clocks0 = {0, 1};
  k.clock1 = 2;
  return k;
}

const auto t0 = Handoff::Clock::time_point{} + std::chrono::hours(1);

TEST(Handoff, RefusalsInOrderAndWithoutEffect) {
  FakeControl gc;
  Handoff h;
  // A fresh hand-over starts with owner 0, so asking for 0 is refused.
  EXPECT_EQ(h.begin(gc, keys(), 0, {}, false, t0), Refused::AlreadyOwner);
  auto no_gate = keys();
  no_gate.gate1.reset();
  EXPECT_EQ(h.begin(gc, no_gate, 1, {}, false, t0), Refused::NoGate);
  EXPECT_TRUE(gc.params.empty());
  EXPECT_EQ(h.begin(gc, keys(), 1, {2}, false, t0), std::nullopt);
  EXPECT_EQ(h.begin(gc, keys(), 0, {}, false, t0), Refused::Busy);  // even when it names the current owner
  // The new owner is named from the begin on, while the hand-over is still open.
  EXPECT_EQ(h.owner(), 1);
}

TEST(Handoff, ClosesTheOldGateAtOnceAndOpensTheNewOneAfterTwoBlocks) {
  FakeControl gc;
  Handoff h;
  ASSERT_EQ(h.begin(gc, keys(), 1, {2, 2}, false, t0), std::nullopt);
  EXPECT_FALSE(gc.running[0]);
  EXPECT_FALSE(gc.running[1]);
  // Old gate to 0, the new owner's keys to 1, the old owner's to 0. Gate node 2 is absent: it
  // opens only at completion.
  EXPECT_EQ(gc.params, (std::vector<std::pair<ParamKey, double>>{{{N(1), 0}, 0.0}, {{N(3), 0}, 1.0}, {{N(4), 0}, 0.0}}));
  EXPECT_EQ(gc.flushes, 1);
  // The gate is closed before the clocks stop: a control that sends a stop
  // at once sends the gate with it.
  EXPECT_EQ(gc.params_at_change[0], 1u);
  EXPECT_EQ(gc.params_at_change[1], 1u);
  // The fake starts with every clock running, so clock 2 is stopped here to make its start
  // visible.
  gc.running[2] = false;
  // The begin saw block 100. At 102 two blocks have passed and it still waits; at 103 the
  // difference is 3 and it completes.
  gc.blocks = 102;
  EXPECT_FALSE(h.tick(gc, keys(), t0));
  gc.blocks = 103;
  auto done = h.tick(gc, keys(), t0);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->blocks, 3u);
  EXPECT_EQ(done->owner, 1);
  EXPECT_FALSE(done->timed_out);
  EXPECT_TRUE(gc.running[2]);
  EXPECT_EQ(gc.changes[2], 1);  // listed twice, started once
  EXPECT_EQ(gc.params.back(), (std::pair<ParamKey, double>{{N(2), 0}, 1.0}));
  EXPECT_EQ(h.completed, 1u);
  // A completion is reported once.
  EXPECT_FALSE(h.tick(gc, keys(), t0));
}

TEST(Handoff, AStoppedDeviceCompletesAtOnceAndAMissingReceiptTimesOut) {
  FakeControl gc;
  gc.stopped = true;
  Handoff h;
  ASSERT_EQ(h.begin(gc, keys(), 1, {}, false, t0), std::nullopt);
  EXPECT_TRUE(h.tick(gc, keys(), t0));

  Handoff w;
  w.limit = std::chrono::milliseconds(500);
  // The fifth argument makes completion wait for a receipt. The device is still stopped, so blocks
  // do not hold it up and only the receipt is missing.
  ASSERT_EQ(w.begin(gc, keys(), 1, {}, true, t0), std::nullopt);
  EXPECT_FALSE(w.tick(gc, keys(), t0 + std::chrono::milliseconds(100)));
  auto late = w.tick(gc, keys(), t0 + std::chrono::milliseconds(600));
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->timed_out);
  EXPECT_EQ(w.timed_out, 1u);
  w.receipt(t0 + std::chrono::seconds(1));  // after the timeout: ignored
  // A zero duration means no receipt was taken.
  EXPECT_EQ(w.took, Handoff::Clock::duration{});

  Handoff r;
  ASSERT_EQ(r.begin(gc, keys(), 1, {}, true, t0), std::nullopt);
  r.receipt(t0 + std::chrono::milliseconds(40));
  EXPECT_EQ(r.took, std::chrono::milliseconds(40));
  auto ok = r.tick(gc, keys(), t0 + std::chrono::milliseconds(41));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->timed_out);
}

TEST(Handoff, StartsListEditsOnlyWhileOpen) {
  FakeControl gc;
  Handoff h;
  EXPECT_FALSE(h.add_start(1));
  ASSERT_EQ(h.begin(gc, keys(), 1, {2}, false, t0), std::nullopt);
  // Adding a clock already listed succeeds but leaves the list as it was.
  EXPECT_TRUE(h.add_start(2));
  EXPECT_EQ(*h.starts(), (std::vector<std::uint32_t>{2}));
  h.add_start(0);
  h.drop_start(1);
  EXPECT_EQ(*h.starts(), (std::vector<std::uint32_t>{2, 0}));
  h.drop_start(2);
  EXPECT_EQ(*h.starts(), (std::vector<std::uint32_t>{0}));
}

TEST(OwnerEdits, InsertIntoAPartMovesTheLaterStarts) {
  GraphDesc g;
  for (std::uint64_t i = 1; i <= 6; ++i) g.add(U(i), R(), kind::Silent{});
  for (int i = 0; i < 4; ++i) g.connect(U(1), R(), U(2), R());
  // Each entry holds the first node and first edge of a later part: part 0 has nodes 0 to 1 and
  // edge 0, part 1 nodes 2 to 4 and edges 1 to 2.
  g.parts = {{2, 1}, {5, 3}};
  owners::insert_node_in(g, 0, U(9), R(), kind::Mute{}, {}, ClockId{1});
  // The node goes in at the end of part 0, index 2, so both later node starts rise by one and the
  // edge starts stay.
  EXPECT_EQ(g.nodes[2].id, N(9));
  EXPECT_EQ(g.parts, (std::vector<PartStart>{{3, 1}, {6, 3}}));
  owners::insert_edge_in(g, 1, U(9), R(), U(3), R());
  EXPECT_EQ(g.edges[3], (Edge{N(9), N(3), false}));
  EXPECT_EQ(g.parts, (std::vector<PartStart>{{3, 1}, {6, 4}}));
  const auto b = owners::part_bounds(g, 2);
  EXPECT_EQ(b.node_start, 6u);
  EXPECT_EQ(b.node_end, 7u);
}

TEST(OwnerEdits, MeasuredAreThePartsOutputsAndTheHoldReadsThem) {
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Mute{}).add(U(3), R(), kind::Sum{});
  // Nodes 4 and 5 have no outgoing edge, yet neither the Vca nor the Output is measured below.
  g.add(U(4), R(), kind::Vca{}).add(U(5), R(), kind::Output{}).add(U(6), R(), kind::Compressor{});
  g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(3), R()).connect(U(3), R(), U(5), R());
  g.connect(U(6), R(), U(7), R());
  g.start_part().add(U(7), R(), kind::Meter{});
  // 1 and 2 feed only inside the part; 3 feeds the Output inside too; 6 leaves the part.
  EXPECT_EQ(owners::measured(g, 0, std::nullopt), (std::vector<NodeId>{N(6)}));
  g.add(U(8), R(), kind::Compressor{});  // part 1: no outgoing edge
  EXPECT_EQ(owners::measured(g, 1, std::nullopt), (std::vector<NodeId>{N(7), N(8)}));
  // The node passed last is left out of the result.
  EXPECT_EQ(owners::measured(g, 1, N(7)), (std::vector<NodeId>{N(8)}));
  owners::add_hold(g, 1, U(20), R(5), ClockId{1}, N(1), 0.75);
  const auto* hold = g.node(U(20), R(5));
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(hold->params, (std::vector<double>{0.75, 0.0}));
  std::vector<NodeId> fed;
  for (const auto& e : g.edges)
    if (e.to == N(20, 5)) fed.push_back(e.from);
  // Node 1, passed in from part 0, is read along with the measured nodes of part 1.
  EXPECT_EQ(fed, (std::vector<NodeId>{N(1), N(7), N(8)}));
  EXPECT_TRUE(compile_full(g));
}

}  // namespace
}  // namespace qor_graph::test
