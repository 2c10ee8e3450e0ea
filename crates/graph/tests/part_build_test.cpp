// Golden schedules of small graphs: order, buffers, latency compensation and
// delay steps.
#include "fixture.hpp"

namespace qor_graph::test {
namespace {

namespace tag = schedule::tag;

// One expected op: node, tag, inputs (schedule buffers), out, and arg_a.
struct Golden {
  std::uint64_t node;
  std::uint8_t tag;
  std::vector<std::uint32_t> in;
  std::uint32_t out;
  std::uint32_t arg_a = 0;
};

void expect_schedule(const schedule::Schedule& s, const std::vector<Golden>& want) {
  ASSERT_EQ(s.ops.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& op = s.ops[i];
    std::vector<std::uint32_t> in(s.inputs.begin() + op.in_start, s.inputs.begin() + op.in_end);
    EXPECT_EQ(op.node, N(want[i].node)) << "op " << i;
    EXPECT_EQ(op.tag, want[i].tag) << "op " << i;
    EXPECT_EQ(in, want[i].in) << "op " << i;
    EXPECT_EQ(op.out, want[i].out) << "op " << i;
    EXPECT_EQ(op.arg_a, want[i].arg_a) << "op " << i;
  }
}

TEST(PartBuild, ChainReusesTheBufferOfAValueWhoseReaderRan) {
  GraphDesc g;  // a → b → c
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Compressor{}).add(U(3), R(), kind::Mute{});
  g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(3), R());
  const Structure st = must(compile_full(g));
  expect_schedule(*st.schedule, {{1, tag::kSilent, {}, 0}, {2, tag::kCompressor, {0}, 1, 0}, {3, tag::kMute, {1}, 0, 6}});
  EXPECT_EQ(st.schedule->buffer_count, 2u);
  EXPECT_EQ(st.schedule->param_count, 7u);
}

TEST(PartBuild, ReadyNodesInDescriptionOrderAndAnUnreadBufferIsReleasedAtTheNextLevel) {
  GraphDesc g;  // x and y feed the Sum; z is read by nobody; w reads the Sum
  g.add(U(4), R(), kind::Sum{}).add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Silent{});
  g.add(U(3), R(), kind::Silent{}).add(U(5), R(), kind::Compressor{});
  g.connect(U(1), R(), U(4), R()).connect(U(2), R(), U(4), R()).connect(U(4), R(), U(5), R());
  const Structure st = must(compile_full(g));
  expect_schedule(*st.schedule, {{1, tag::kSilent, {}, 0},
                                 {2, tag::kSilent, {}, 1},
                                 {3, tag::kSilent, {}, 2},
                                 {4, tag::kSum, {0, 1}, 2},
                                 {5, tag::kCompressor, {2}, 0}});
  EXPECT_EQ(st.schedule->buffer_count, 3u);
}

TEST(PartBuild, MeterReadsInPlaceAndOutputsWriteNoBuffer) {
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Meter{}).add(U(3), R(), kind::Mute{}).add(U(4), R(), kind::Output{1});
  g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(3), R()).connect(U(3), R(), U(4), R());
  const Structure st = must(compile_full(g));
  expect_schedule(*st.schedule, {{1, tag::kSilent, {}, 0},
                                 {2, tag::kMeter, {0}, 0},
                                 {3, tag::kMute, {0}, 1, 1},
                                 {4, tag::kOutput, {1}, kNone}});
  EXPECT_EQ(st.schedule->ops[3].small, 1);
}

TEST(PartBuild, SumAlignsItsInputsWithDelaySteps) {
  GraphDesc g;  // a (0) and b (latency 64) into s
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Silent{64}).add(U(3), R(), kind::Sum{}).add(U(4), R(), kind::Output{});
  g.connect(U(1), R(), U(3), R()).connect(U(2), R(), U(3), R()).connect(U(3), R(), U(4), R());
  const Structure st = must(compile_full(g));
  expect_schedule(*st.schedule, {{1, tag::kSilent, {}, 0},
                                 {2, tag::kSilent, {}, 1},
                                 {3, tag::kDelay, {0}, 2, 64},
                                 {3, tag::kSum, {2, 1}, 0},
                                 {4, tag::kOutput, {0}, kNone}});
  const auto& d = st.schedule->ops[2];
  EXPECT_EQ(d.state_key, schedule::StateKey::pdc(N(3), 0));
  EXPECT_EQ(d.arg_b, kNone);
  EXPECT_EQ(st.needs[2].sig->kind, compile::SigKind::Delay);
  EXPECT_EQ(st.needs[2].sig->cap, 64u);
  EXPECT_EQ(st.schedule->latency, 64u);

  // Equal latencies: no delay step, unless a delay state of that input runs.
  GraphDesc h;
  h.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Silent{}).add(U(3), R(), kind::Sum{});
  h.connect(U(1), R(), U(3), R()).connect(U(2), R(), U(3), R());
  EXPECT_EQ(must(compile_full(h)).schedule->ops.size(), 3u);
  compile::StateKeys keys{schedule::StateKey::pdc(N(3), 1)};
  const Structure kept = must(compile_full(h, keys));
  ASSERT_EQ(kept.schedule->ops.size(), 4u);
  EXPECT_EQ(kept.schedule->ops[2].tag, tag::kDelay);
  EXPECT_EQ(kept.schedule->ops[2].arg_a, 0u);
  EXPECT_EQ(kept.schedule->ops[2].state_key.input, 1);
}

TEST(PartBuild, MixWaitsWithItsDrySideForTheHostedSide) {
  // src feeds a hosted node of some latency and, dry, the Mix itself.
  for (const std::uint32_t hosted : {0u, 1u, 32u, 4096u}) {
    GraphDesc g;
    g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Silent{hosted}).add(U(3), R(), kind::Mix{}, {0.5, 1.0});
    g.add(U(4), R(), kind::Output{});
    g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(3), R()).connect(U(1), R(), U(3), R());
    g.connect(U(3), R(), U(4), R());
    const Structure st = must(compile_full(g));
    std::vector<Golden> want{{1, tag::kSilent, {}, 0}, {2, tag::kSilent, {0}, 1}};
    if (hosted != 0) {
      want.push_back({3, tag::kDelay, {0}, 2, hosted});
      want.push_back({3, tag::kMix, {1, 2}, 0});
    } else {
      want.push_back({3, tag::kMix, {1, 0}, 2});
    }
    want.push_back({4, tag::kOutput, {hosted != 0 ? 0u : 2u}, kNone});
    SCOPED_TRACE(hosted);
    expect_schedule(*st.schedule, want);
    // The Mix adds no latency of its own: the path's latency is the hosted node's.
    EXPECT_EQ(st.schedule->latency, hosted);
    if (hosted != 0) {
      EXPECT_EQ(st.schedule->ops[2].state_key, schedule::StateKey::pdc(N(3), 1));
    }
  }
}

// A node removed from a path fades out beside what replaces it, fed from
// where it was: a chain (3) that ran behind a pass-through (2) which now
// holds a chain of its own. Its latency does not realign what stays: the
// track's sum (4) keeps the latency of its path that stays, and the other
// track (5) keeps its delay at the sum above (6); with the removed chain
// counted both would go a block later for as long as it fades.
TEST(PartBuild, ARemovedNodeFadingOutDoesNotRealignThePathsThatStay) {
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Latency{512}).add(U(4), R(), kind::Sum{});
  g.add(U(5), R(), kind::Silent{}).add(U(6), R(), kind::Sum{}).add(U(7), R(), kind::Output{});
  g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(4), R());
  g.connect(U(4), R(), U(6), R()).connect(U(5), R(), U(6), R()).connect(U(6), R(), U(7), R());
  GraphDesc removed;
  removed.add(U(3), R(), kind::Latency{512});
  const std::vector<compile::RetireEntry> leaving = {
      {removed.nodes[0], {{N(2), N(3)}, {N(3), N(4)}}},
  };
  const Structure st = must(compile_full(g, {}, leaving));
  EXPECT_EQ(op_of(*st.schedule, N(3)).fade, 1);
  EXPECT_EQ(st.schedule->latency, 512u);
  const auto delays = ops_of(*st.schedule, N(6));
  ASSERT_EQ(delays.size(), 2u);
  EXPECT_EQ(delays[0].tag, tag::kDelay);
  EXPECT_EQ(delays[0].state_key, schedule::StateKey::pdc(N(6), 1));
  EXPECT_EQ(delays[0].arg_a, 512u) << "the other path's delay at the sum above";
  // The track's own sum lines nothing up against the leaving chain either.
  for (const auto& op : ops_of(*st.schedule, N(4))) EXPECT_NE(op.tag, tag::kDelay);
}

TEST(PartBuild, BridgeLatencyCountsItsBlockDepthUnlessRendered) {
  auto link = std::make_shared<bridge::ChainLink>();
  link->latency = 10;
  link->block_depth = 2;
  link->param_count = 3;
  GraphDesc g;
  g.add(U(1), R(), kind::Bridge{link, nullptr, false}).add(U(2), R(), kind::Output{});
  g.connect(U(1), R(), U(2), R());
  EXPECT_EQ(must(compile_full(g)).schedule->latency, 10u + 2 * 512);
  auto rendered = std::make_shared<bridge::ChainLink>(*link);
  rendered->render_handle = true;
  std::get<kind::Bridge>(g.nodes[0].kind).link = rendered;
  const Structure st = must(compile_full(g));
  EXPECT_EQ(st.schedule->latency, 10u);
  const auto& b = op_of(*st.schedule, N(1));
  EXPECT_EQ(b.arg_c, 0u);
  EXPECT_EQ(b.arg_d, 3u);
  EXPECT_EQ(st.schedule->param_count, 3u);
}

TEST(PartBuild, LanesCarryThroughSingleInputNodesAndGiveClockLatencies) {
  GraphDesc g;  // two lanes on clocks 0 and 1 (latencies 0 and 100) into an unaligned sum, a Fader, an Output
  g.add_on(U(1), R(), kind::Silent{}, {}, ClockId{1}).add_on(U(2), R(), kind::Latency{100}, {}, ClockId{2});
  g.add_on(U(9), R(), kind::Silent{}, {}, ClockId{2});
  g.add(U(3), R(), kind::SumUnaligned{}).add(U(4), R(), kind::Fader{}).add(U(5), R(), kind::Latency{20});
  g.add(U(6), R(), kind::Output{});
  g.connect(U(9), R(), U(2), R()).connect(U(1), R(), U(3), R()).connect(U(2), R(), U(3), R());
  g.connect(U(3), R(), U(4), R()).connect(U(4), R(), U(5), R()).connect(U(5), R(), U(6), R());
  const Structure st = must(compile_full(g));
  EXPECT_EQ(op_of(*st.schedule, N(4)).arg_f, 0u);  // the Fader runs on clock 0, whose lane has latency 0
  EXPECT_EQ(st.schedule->clocks[0].latency, 20u);
  EXPECT_EQ(st.schedule->clocks[1].latency, 120u);
  EXPECT_EQ(st.schedule->clocks[2].latency, 0u);
  EXPECT_EQ(st.schedule->latency, 120u);

  // A Hold takes several inputs from lanes without complaint.
  GraphDesc h = g;
  h.add(U(7), R(), kind::Hold{}).connect(U(4), R(), U(7), R()).connect(U(1), R(), U(7), R());
  EXPECT_TRUE(compile_full(h));
}

TEST(PartBuild, EmptyPartAndExportsKeepTheirBuffers) {
  GraphDesc g;
  g.start_part();  // part 0 empty
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Mute{}).add(U(3), R(), kind::Compressor{});
  g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(3), R()).connect(U(1), R(), U(4), R());
  g.start_part().add(U(4), R(), kind::Sum{});
  const Structure st = must(compile_full(g));
  ASSERT_EQ(st.parts.size(), 3u);
  EXPECT_EQ(st.parts[0].build->buffers, 0u);
  // The exported Silent keeps buffer 0: the Compressor (level 2) cannot take it.
  const auto& comp = op_of(*st.schedule, N(3));
  EXPECT_NE(comp.out, op_of(*st.schedule, N(1)).out);
  const auto& sum = op_of(*st.schedule, N(4));
  EXPECT_EQ(st.schedule->inputs[sum.in_start], op_of(*st.schedule, N(1)).out);
  EXPECT_EQ(st.schedule->export_buffers, (std::vector<std::uint32_t>{op_of(*st.schedule, N(1)).out}));
}

}  // namespace
}  // namespace qor_graph::test
