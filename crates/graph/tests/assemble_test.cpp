/*
 * Compiles small hand-built graphs and checks the indices and tables of the resulting schedule,
 * along with the render preroll, clock lags and compile options. A typical case describes nodes
 * and edges in a GraphDesc, passes it through compile_full, and finds an op by its id, where N(n)
 * is the node added as U(n) with R(). Many expected values are slots or positions that follow from
 * the order in which nodes and parts are described, so adding or moving a node in a case can shift
 * the numbers checked after it.
 */
#include "fixture.hpp"
#include "qor_graph/render.hpp"

namespace qor_graph::test {
namespace {

namespace tag = schedule::tag;

TEST(Assemble, PartsGetTheirOwnBuffersAndCrossPartReadsResolve) {
  GraphDesc g;
  // The last edge names node 5 before the next part adds it, so edges are resolved only once the
  // whole graph is described.
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Mute{}).connect(U(1), R(), U(2), R()).connect(U(2), R(), U(5), R());
  g.start_part().add(U(3), R(), kind::Silent{}).add(U(4), R(), kind::Compressor{}).add(U(5), R(), kind::Sum{});
  g.connect(U(3), R(), U(4), R()).connect(U(4), R(), U(5), R());
  const Structure st = must(compile_full(g));
  const auto& s = *st.schedule;
  EXPECT_EQ(op_of(s, N(1)).out, 0u);
  EXPECT_EQ(op_of(s, N(3)).out, 2u);  // part 1's local buffer 0 lies past part 0's two buffers
  const auto& sum = op_of(s, N(5));
  EXPECT_EQ(s.inputs[sum.in_start + 0], op_of(s, N(2)).out);  // inputs in description edge order
  EXPECT_EQ(s.inputs[sum.in_start + 1], op_of(s, N(4)).out);
  EXPECT_EQ(op_of(s, N(2)).out, 1u);
  EXPECT_EQ(op_of(s, N(5)).out, 2u);  // takes part 1's first buffer once its Silent was read
  // Two buffers for each part: 0 and 1 for part 0, 2 and 3 for part 1, where the Sum reuses 2.
  EXPECT_EQ(s.buffer_count, 4u);
  // Parameter slots are schedule-wide: Mute, then part 1's Compressor.
  EXPECT_EQ(op_of(s, N(2)).arg_a, 0u);
  EXPECT_EQ(op_of(s, N(4)).arg_a, 1u);
  // The Compressor's six parameters follow Mute's one, in slots 1 to 6: parameter 5 is at 1 + 5 =
  // 6, and parameter 6 does not exist. The pair from node() is the first slot and the count.
  EXPECT_EQ(st.params->get({N(4), 5}), 6u);
  EXPECT_EQ(st.params->get({N(4), 6}), std::nullopt);
  EXPECT_EQ(st.params->get({N(9), 0}), std::nullopt);
  EXPECT_EQ(st.params->node(N(4)), (std::pair<std::uint32_t, std::uint32_t>{1, 6}));
}

// Sample 7 is used by both Samplers but listed once, and the list runs by id, not by first use, so
// 3 comes before 7. Chases are not shared: two Samplers give two.
TEST(Assemble, SharedSamplesAreListedOncePerId) {
  auto a = SampleBuffer::make(7, {{0.f}}, 48000);
  auto b = SampleBuffer::make(3, {{0.f}}, 48000);
  auto sounds1 = std::make_shared<const std::vector<Sound>>(std::vector<Sound>{{a}, {b}});
  auto sounds2 = std::make_shared<const std::vector<Sound>>(std::vector<Sound>{{a}});
  GraphDesc g;
  g.add(U(1), R(), kind::Sampler{sounds1, nullptr}).add(U(2), R(), kind::Sampler{sounds2, nullptr});
  const Structure st = must(compile_full(g));
  ASSERT_EQ(st.schedule->samples.size(), 2u);
  EXPECT_EQ(st.schedule->samples[0]->id, 3u);
  EXPECT_EQ(st.schedule->samples[1]->id, 7u);
  EXPECT_EQ(op_of(*st.schedule, N(2)).arg_a, 1u);
  EXPECT_EQ(st.schedule->chases.size(), 2u);
}

// Each of the 65 parts has two Holds, 100 + p and 200 + p. The second Hold of a part gets no
// entry, and neither does the first one of part 64, since parts 0 to 63 have used up the 64
// entries.
TEST(Assemble, OnlyTheFirstHoldOfSixtyFourPiecesGetsAHoldEntry) {
  GraphDesc g;
  for (std::uint64_t p = 0; p < 65; ++p) {
    // A graph begins with part 0 already open, so the first turn starts none.
    if (p) g.start_part();
    g.add(U(100 + p), R(), kind::Hold{}).add(U(200 + p), R(), kind::Hold{});
  }
  const Structure st = must(compile_full(g));
  EXPECT_EQ(st.schedule->holds.size(), 64u);
  EXPECT_EQ(op_of(*st.schedule, N(100)).arg_a, 0u);
  EXPECT_EQ(op_of(*st.schedule, N(200)).arg_a, kNone);
  EXPECT_EQ(op_of(*st.schedule, N(163)).arg_a, 63u);
  EXPECT_EQ(op_of(*st.schedule, N(164)).arg_a, kNone);
  EXPECT_EQ(st.schedule->holds[1].op_start, 2u);
  EXPECT_EQ(op_of(*st.schedule, N(101)).arg_b, 4u);  // two Holds of two slots in part 0
}

TEST(Assemble, ClockOpsGiveTheClockSlotsAndRotorsTheirTable) {
  GraphDesc g;
  g.add(U(1), R(), kind::Clock{ClockId{3}}).add(U(2), R(), kind::Clock{ClockId{1}});
  g.add(U(3), R(), kind::Rotor{3, 5, 1}).add(U(4), R(), kind::RotorGate{1, 5}).add(U(5), R(), kind::Rotor{1, 6, 0});
  const Structure st = must(compile_full(g));
  // The clock table is indexed by ClockId less one, while slots follow the order of the nodes:
  // clock 3 comes first and takes slot 0, clock 1 starts at 4, and clock 2 has no Clock op and so
  // no slot.
  EXPECT_EQ(st.schedule->clocks[2].param_slot, 0u);
  EXPECT_EQ(st.schedule->clocks[0].param_slot, 4u);
  EXPECT_EQ(st.schedule->clocks[1].param_slot, kNone);
  ASSERT_EQ(st.schedule->rotors.size(), 1u);  // a rotor of one alternate is not scheduled
  EXPECT_EQ(st.schedule->rotors[0].count, 3u);
  // The gate joins the rotor that shares its second number, here 5.
  EXPECT_EQ(st.schedule->rotors[0].gates.size(), 1u);
}

// A page can be any shared object, as the pointer is untyped. What tells pages apart is the
// object, not its value: the ring test below gets separate rings from ints that are all 0.
std::shared_ptr<const bridge::ChainLink> link(std::shared_ptr<const void> page, std::uint8_t depth) {
  auto l = std::make_shared<bridge::ChainLink>();
  l->page = std::move(page);
  l->block_depth = depth;
  return l;
}

TEST(RingPlan, SharedPagesMergeAtTheCappedDepthAndOnlySixtyFourRingsAreKept) {
  auto page = std::make_shared<int>(1);
  GraphDesc g;
  g.add(U(1), R(), kind::Bridge{link(page, 5), nullptr, false});
  g.add(U(2), R(), kind::Silent{}).add(U(3), R(), kind::Bridge{link(page, 7), nullptr, false});
  g.connect(U(2), R(), U(3), R());
  const Structure st = must(compile_full(g));
  ASSERT_EQ(st.schedule->rings.size(), 1u);
  // Depths 5 and 7 are both above the cap of 3, so the merged ring has 3.
  EXPECT_EQ(st.schedule->rings[0].depth, 3);
  EXPECT_EQ(st.schedule->rings[0].until, 3u);  // the end of the second Bridge's level group
  EXPECT_EQ(op_of(*st.schedule, N(1)).arg_e, 0u);
  EXPECT_EQ(op_of(*st.schedule, N(3)).arg_e, 0u);

  GraphDesc many;
  // Each Bridge has a page of its own, so nothing merges; the first 64 get rings 0 to 63 and the
  // last gets none.
  for (std::uint64_t i = 0; i < 65; ++i)
    many.add(U(i + 1), R(), kind::Bridge{link(std::make_shared<int>(0), 1), nullptr, false});
  const Structure sm = must(compile_full(many));
  EXPECT_EQ(sm.schedule->rings.size(), 64u);
  EXPECT_EQ(op_of(*sm.schedule, N(64)).arg_e, 63u);
  EXPECT_EQ(op_of(*sm.schedule, N(65)).arg_e, kNone);
}

TEST(RenderPreroll, WithoutDuckersTheCopyIsEqualAndDuckersGetTheirLag) {
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{});
  auto same = render::with_render_preroll(g, {48000, 512});
  EXPECT_EQ(same.nodes.size(), 1u);
  auto d = std::make_shared<const ducker::DuckerDesc>(ducker::DuckerDesc{0.7, {}});
  g.add(U(2), R(), kind::Silent{300}).add(U(3), R(), kind::Ducker{d}).connect(U(2), R(), U(3), R());
  auto out = render::with_render_preroll(g, {48000, 512});
  const auto& pre = *std::get<kind::Ducker>(out.nodes[2].kind).desc;
  EXPECT_EQ(pre.preroll_lag, 300u);
  // 48,000 × 0.5 / 512 is 46.875; with the 1 added and the fraction dropped, 47.
  EXPECT_EQ(pre.preroll_blocks, 47u);  // 48000 × 0.5 / 512 + 1
  EXPECT_EQ(pre.amount, 0.7);
  // The descriptor is shared through a pointer, so the preroll has to go into a new one; writing
  // through the old would change the caller's graph too.
  EXPECT_EQ(std::get<kind::Ducker>(g.nodes[2].kind).desc, d);  // the input is untouched
}

// The Silent's 40 frames reach the Fader and, through it, the RotorGate. The Silent itself has no
// input to wait for and is not listed.
TEST(ClockLags, ListLaggingOpsInScheduleOrder) {
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{40}).add(U(2), R(), kind::Fader{}).add(U(3), R(), kind::RotorGate{});
  g.connect(U(1), R(), U(2), R()).connect(U(2), R(), U(3), R());
  auto lags = compile::clock_lags(g, opts());
  ASSERT_TRUE(lags);
  EXPECT_EQ(*lags, (std::vector<std::pair<NodeId, std::uint32_t>>{{N(2), 40}, {N(3), 40}}));
  // Node 9 is never added, so the edge leads nowhere and the whole call fails instead of leaving
  // the edge out.
  g.connect(U(3), R(), U(9), R());
  EXPECT_FALSE(compile::clock_lags(g, opts()));
}

// The memory shrinks with the time one block lasts: 512 frames at 48 kHz are about 10.7 ms and get
// 1 MiB, 32 frames are 0.67 ms and get 64 KiB, 16 frames get none. A sample rate of 0 gives no
// period and also gets none.
TEST(CompileOptions, RenderMemoryFollowsTheBlockPeriod) {
  EXPECT_EQ(compile::CompileOptions::for_render(48000, 512).rt_memory, 1u << 20);
  EXPECT_EQ(compile::CompileOptions::for_render(48000, 128).rt_memory, 512u << 10);
  EXPECT_EQ(compile::CompileOptions::for_render(48000, 64).rt_memory, 256u << 10);
  EXPECT_EQ(compile::CompileOptions::for_render(48000, 32).rt_memory, 64u << 10);
  EXPECT_EQ(compile::CompileOptions::for_render(48000, 16).rt_memory, 0u);
  EXPECT_EQ(compile::CompileOptions::for_render(0, 512).rt_memory, 0u);
  EXPECT_EQ(compile::CompileOptions::for_render(44100, 512).fade_frames, 132u);
}

TEST(Assemble, TheMasterMonitorsBridgeIsTheMasterChainAndTheMeterShapeIsKept) {
  const auto& mm = desc::kMasterMonitor;
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Output{}).connect(U(1), R(), U(2), R());
  g.meter_shape = {42, 3, 2, 1};
  const Structure plain = must(compile_full(g));
  EXPECT_EQ(plain.schedule->master_chain, kNone);
  EXPECT_EQ(plain.schedule->meters.generation, 42u);
  EXPECT_EQ(plain.schedule->meters.buses, 2u);
  // Another Bridge of entity 7, or the monitor's key on another kind, is not it.
  g.add(mm.uuid, Role{3}, kind::Bridge{link(std::make_shared<int>(0), 1), nullptr, false});
  EXPECT_EQ(must(compile_full(g)).schedule->master_chain, kNone);
  // The graph now holds two Bridges under the same uuid, so only the role tells the monitor's from
  // the other.
  g.add(mm.uuid, mm.role, kind::Bridge{link(std::make_shared<int>(0), 2), nullptr, false});
  const Structure st = must(compile_full(g));
  const auto& s = *st.schedule;
  ASSERT_LT(s.master_chain, s.ops.size());
  // Compares addresses, so the index must lead to the monitor's own op and not to one that merely
  // looks the same.
  EXPECT_EQ(&s.ops[s.master_chain], &op_of(s, mm));
  EXPECT_EQ(s.ops[s.master_chain].tag, tag::kBridge);
}

}  // namespace
}  // namespace qor_graph::test
