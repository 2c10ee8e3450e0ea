/*
 * Checks the compile of a graph description into a Structure, and several functions of the compile
 * namespace on their own. The refusal and fallback tests run compile_full from end to end, so they
 * also fix which check wins when a description holds two faults. The remaining tests call one
 * function with small inputs and compare its exact result. No state passes from one test to
 * another.
 */
#include "fixture.hpp"

namespace qor_graph::test {
namespace {

using compile::CompileError;

// Descriptions the full compile refuses, with the exact error text.
struct Refusal {
  const char* name;
  // Fills a default GraphDesc, so a case sets only the clocks, nodes and edges that its fault
  // needs.
  std::function<void(GraphDesc&)> make;
  const char* text;
};

TEST(FullCompile, RefusesFaultyDescriptionsWithTheStepThatFoundThem) {
  const std::vector<Refusal> cases = {
      {"duplicate id before any edge is looked at",
       [](GraphDesc& g) { g.add(U(1), R(), kind::Silent{}).add(U(1), R(), kind::Meter{}).connect(U(9), R(), U(1), R()); },
       "DuplicateNode(NodeId { uuid: 1, role: Role(0) })"},
      {"edge to an unknown node",
       [](GraphDesc& g) { g.add(U(1), R(), kind::Silent{}).connect(U(1), R(), U(2), R()); },
       "UnknownNode(NodeId { uuid: 2, role: Role(0) })"},
      {"edge from an unknown node names the source",
       [](GraphDesc& g) { g.add(U(1), R(), kind::Silent{}).connect(U(3), R(), U(4), R()); },
       "UnknownNode(NodeId { uuid: 3, role: Role(0) })"},
      {"control edges are checked before Hold into Sum",
       [](GraphDesc& g) {
         // This description holds two faults: Hold 1 feeds Sum 2, and Vca 3 controls a Meter. The
         // expected text names edge 3 to 4, so it matches only while control edges are checked
         // first.
         g.add(U(1), R(), kind::Hold{}).add(U(2), R(), kind::Sum{}).add(U(3), R(), kind::Vca{}).add(U(4), R(), kind::Meter{});
         g.connect(U(1), R(), U(2), R()).control(U(3), R(), U(4), R());
       },
       "BadControlEdge(Edge { from: NodeId { uuid: 3, role: Role(0) }, to: NodeId { uuid: 4, role: Role(0) }, "
       "control: true })"},
      {"Hold into SumUnaligned",
       [](GraphDesc& g) { g.add(U(1), R(), kind::Hold{}).add(U(2), R(), kind::SumUnaligned{}).connect(U(1), R(), U(2), R()); },
       "HoldFeedsSum(Edge { from: NodeId { uuid: 1, role: Role(0) }, to: NodeId { uuid: 2, role: Role(0) }, "
       "control: false })"},
      {"a real cycle",
       [](GraphDesc& g) {
         g.add(U(1), R(), kind::Meter{}).add(U(2), R(), kind::Meter{}).connect(U(1), R(), U(2), R()).connect(U(2), R(), U(1), R());
       },
       "Cycle"},
      {"cycle between parts that also loops the nodes",
       [](GraphDesc& g) {
         // The edge names node 2 before the next part adds it, which is allowed because ends are
         // looked up in the whole description. Here nodes 1 and 2 loop as well as the parts, so
         // compiling as one part cannot remove the cycle.
         g.add(U(1), R(), kind::Meter{}).connect(U(1), R(), U(2), R());
         g.start_part().add(U(2), R(), kind::Meter{}).connect(U(2), R(), U(1), R());
       },
       "Cycle"},
      {"ranged loop that starts past its end",
       [](GraphDesc& g) {
         g.clocks[1].loop_start = 100;
         g.clocks[1].loop_frames = 50;
         // Node 1 stays on the default clock, whose record has no loop. Node 2 is on ClockId{2},
         // which selects clocks[1], where the start 100 lies past the end 50, so node 2 is the one
         // named.
         g.add(U(1), R(), kind::Sum{}).add_on(U(2), R(), kind::Sum{}, {}, ClockId{2});
       },
       "RangedLoopNode(NodeId { uuid: 2, role: Role(0) })"},
      {"loop player under a ranged loop",
       [](GraphDesc& g) {
         // This range, 10 to 50, is well formed. A LoopPlayer is refused because the loop does not
         // start at 0; the same kind compiles in RangedLoopFromTheOriginChecksNothing.
         g.clocks[0].loop_start = 10;
         g.clocks[0].loop_frames = 50;
         g.add(U(5), R(), kind::LoopPlayer{});
       },
       "RangedLoopNode(NodeId { uuid: 5, role: Role(0) })"},
      {"Mix whose first input is a Sum",
       [](GraphDesc& g) { g.add(U(1), R(), kind::Sum{}).add(U(2), R(), kind::Mix{}).connect(U(1), R(), U(2), R()); },
       "BadMix(NodeId { uuid: 2, role: Role(0) })"},
      {"Handover with one input",
       [](GraphDesc& g) { g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Handover{}).connect(U(1), R(), U(2), R()); },
       "BadHandover(NodeId { uuid: 2, role: Role(0) })"},
      {"SumUnaligned with two inputs on one clock",
       [](GraphDesc& g) {
         // Both inputs sit on ClockId{2}, so one clock would need two lanes of the SumUnaligned.
         // The number in the expected text is 1, the value clock_index gives for that id.
         g.add_on(U(1), R(), kind::Silent{}, {}, ClockId{2}).add_on(U(2), R(), kind::Silent{}, {}, ClockId{2});
         g.add(U(3), R(), kind::SumUnaligned{}).connect(U(1), R(), U(3), R()).connect(U(2), R(), U(3), R());
       },
       "ClockInTwoLanes(NodeId { uuid: 3, role: Role(0) }, ClockId(1))"},
      {"Sum fed by an unaligned output and a second input",
       [](GraphDesc& g) {
         // The two sources are on different clocks, so SumUnaligned 3 passes its own lane check.
         // The refusal comes from Sum 5, which would have to align that output with its second
         // input, node 4.
         g.add_on(U(1), R(), kind::Silent{}, {}, ClockId{1}).add_on(U(2), R(), kind::Silent{}, {}, ClockId{2});
         g.add(U(3), R(), kind::SumUnaligned{}).add(U(4), R(), kind::Silent{}).add(U(5), R(), kind::Sum{});
         g.connect(U(1), R(), U(3), R()).connect(U(2), R(), U(3), R());
         g.connect(U(3), R(), U(5), R()).connect(U(4), R(), U(5), R());
       },
       "UnalignedFeedsAlign(NodeId { uuid: 5, role: Role(0) })"},
      {"Vca controlling a Fader of another part",
       [](GraphDesc& g) {
         // This edge crosses into the next part and is valid. The expected text names only the
         // edge of Vca 3 to itself, which shows that control from Vca 1 to Fader 2 gets through.
         g.add(U(1), R(), kind::Vca{}).control(U(1), R(), U(2), R());
         g.start_part().add(U(2), R(), kind::Fader{});
         g.add(U(3), R(), kind::Vca{}).control(U(3), R(), U(3), R());
       },
       "BadControlEdge(Edge { from: NodeId { uuid: 3, role: Role(0) }, to: NodeId { uuid: 3, role: Role(0) }, "
       "control: true })"},
  };
  for (const auto& c : cases) {
    GraphDesc g;
    c.make(g);
    auto r = compile_full(g);
    // Stops the test at the first accepted description, because error() may not be read from a
    // result that holds a value. A wrong text below is only recorded, and the other cases still
    // run.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST(FullCompile, RangedLoopFromTheOriginChecksNothing) {
  GraphDesc g;
  // Only the end is set and the start keeps its default, so the loop does not count as ranged and
  // the LoopPlayer is accepted.
  g.clocks[1].loop_frames = 50;
  g.add_on(U(1), R(), kind::LoopPlayer{}, {}, ClockId{2});
  EXPECT_TRUE(compile_full(g));
}

TEST(FullCompile, EdgesOfRetiringNodesAreDroppedAndDuplicatesKeptOnce) {
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{}).add(U(2), R(), kind::Sum{});
  g.connect(U(1), R(), U(2), R()).connect(U(1), R(), U(2), R());
  // Neither 8, the source of this edge, nor 42, the target of the next one, exists. Among the
  // edges of the description this would be UnknownNode; on a retiring node the edge is dropped and
  // the node still gets its op.
  compile::RetireEntry gone{NodeDesc{kind::Meter{}, N(7), {}, nullptr, ClockId{1}}, {Edge{N(8), N(7), false}}};
  compile::RetireEntry dangling{NodeDesc{kind::Meter{}, N(9), {}, nullptr, ClockId{1}}, {Edge{N(9), N(42), false}}};
  const Structure st = must(compile_full(g, {}, {gone, dangling}));
  const auto& sum = op_of(*st.schedule, N(2));
  EXPECT_EQ(sum.in_end - sum.in_start, 1u);
  // A fade of 1 marks the op of a retiring node, which fades out.
  EXPECT_EQ(op_of(*st.schedule, N(7)).fade, 1);

  GraphDesc h;
  h.add(U(1), R(), kind::Vca{}).add(U(2), R(), kind::Fader{});
  // A signal edge and a control edge between the same two nodes are not duplicates. The first
  // lands in in_start to in_end, the second in arg_c to arg_d, so each range holds one entry.
  h.connect(U(1), R(), U(2), R()).control(U(1), R(), U(2), R());
  const Structure both = must(compile_full(h));
  const auto& fader = op_of(*both.schedule, N(2));
  EXPECT_EQ(fader.in_end - fader.in_start, 1u);
  EXPECT_EQ(fader.arg_d - fader.arg_c, 1u);
}

TEST(FullCompile, UnusablePartitionsFallBackToOnePart) {
  GraphDesc a;  // the second part's edge starts in the first part
  a.add(U(1), R(), kind::Silent{}).start_part().add(U(2), R(), kind::Meter{}).connect(U(1), R(), U(2), R());
  // Empty parts mean that the graph was compiled as one. The edge was added after start_part, so
  // it belongs to the second part although its source is in the first; graph c declares the same
  // edge before start_part and keeps its parts.
  EXPECT_TRUE(must(compile_full(a)).parts.empty());

  GraphDesc b;  // parts feed each other, the nodes form no cycle
  b.add(U(1), R(), kind::Silent{}).add(U(3), R(), kind::Meter{}).connect(U(1), R(), U(2), R());
  b.start_part().add(U(2), R(), kind::Meter{}).connect(U(2), R(), U(3), R());
  const Structure sb = must(compile_full(b));
  EXPECT_TRUE(sb.parts.empty());
  // Part 0 holds nodes 1 and 3, part 1 holds node 2. The parts loop through 1 to 2 to 3 but the
  // nodes do not, so the fallback succeeds with all three ops.
  EXPECT_EQ(sb.schedule->ops.size(), 3u);

  GraphDesc c;  // usable: two parts in order
  c.add(U(1), R(), kind::Silent{}).connect(U(1), R(), U(2), R());
  c.start_part().add(U(2), R(), kind::Meter{});
  const Structure sc = must(compile_full(c));
  ASSERT_EQ(sc.parts.size(), 2u);
  // The single edge 1 to 2 is seen from both sides: it comes into part 1 and leaves part 0.
  EXPECT_EQ(sc.parts[1].incoming.size(), 1u);
  EXPECT_EQ(sc.parts[0].leaving->size(), 1u);
}

TEST(PartOrder, LowestReadyPartFirstAndNothingOnACycle) {
  // Pairs read from, to. Parts 1 and 2 are ready at once and the lower goes first; part 0 waits
  // for both.
  EXPECT_EQ(compile::part_order(3, {{2, 0}, {1, 0}}), (std::vector<std::uint32_t>{1, 2, 0}));
  EXPECT_EQ(compile::part_order(2, {{0, 1}, {1, 0}}), std::nullopt);
  // A part that feeds itself is no cycle, and a repeated pair does not hold part 1 back for good:
  // 0 and 2 are ready, then 1 follows.
  EXPECT_EQ(compile::part_order(3, {{1, 1}, {2, 1}, {2, 1}}), (std::vector<std::uint32_t>{0, 2, 1}));
}

TEST(DescParts, StartsMustRiseAndStayWithinTheLists) {
  GraphDesc g;
  for (int i = 0; i < 5; ++i) g.add(U(static_cast<std::uint64_t>(i + 1)), R(), kind::Silent{});
  for (int i = 0; i < 3; ++i) g.connect(U(1), R(), U(2), R());
  // Each entry gives the node and edge index where a further part starts; the first part is
  // implied. One entry at 0, 0 therefore gives two parts, the first of them empty.
  g.parts = {{0, 0}};
  auto r = compile::desc_parts(g);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->nodes.size(), 2u);
  EXPECT_EQ(r->nodes[0], (compile::Range{0, 0}));
  // With five nodes and three edges, the node start falls from 5 to 4 here, and the 6 further down
  // lies past the list. An empty list is refused too.
  g.parts = {{5, 3}, {4, 3}};
  EXPECT_FALSE(compile::desc_parts(g));
  g.parts = {{6, 3}};
  EXPECT_FALSE(compile::desc_parts(g));
  g.parts = {};
  EXPECT_FALSE(compile::desc_parts(g));
}

TEST(ClipEntry, StreamSizingAndAnchors) {
  kind::Clip c;
  StreamWords w;
  w.audio = 77;
  w.sample_rate = 48000;
  w.frames = 1000;
  c.source = source::Streamed{w};
  // The plan runs to 5000 but the stream has 1000 frames, so the end is cut to 1000 while the
  // start stays at 100.
  c.plan = {100, 5000, true};
  auto e = compile::clip_entry(c, opts());
  EXPECT_EQ(e.scratch, 516u);
  EXPECT_TRUE(e.streamed);
  EXPECT_EQ(e.end, 1000u);
  EXPECT_EQ(e.start, 100u);
  // Without a place there is no anchor, which all bits set stands for. With one, the anchor pairs
  // the place's start 30 with the plan's start 100.
  EXPECT_EQ(e.anchor_start, ~0ull);
  c.place = ClipPlace{30, 90, ClipTime::Engine, 0x3F800000u};
  c.source = source::StreamedHead{w, SampleBuffer::make(5, {{0.f}}, 48000)};
  e = compile::clip_entry(c, opts());
  EXPECT_EQ(e.scratch, 516u);  // max(512, fade 144) + 2 lead frames + 2
  EXPECT_EQ(e.anchor_start, 30u);
  EXPECT_EQ(e.anchor_plan_start, 100u);
  // A resident buffer needs no scratch. Its rate of 96000 gives the ratio 2, and its two frames
  // cap both ends of the plan, so start 100 becomes 2 and the range is empty.
  c.source = source::Resident{SampleBuffer::make(6, {{0.f, 0.f}}, 96000)};
  e = compile::clip_entry(c, opts());
  EXPECT_EQ(e.scratch, 0u);
  EXPECT_EQ(e.ratio, 2.0);
  EXPECT_EQ(e.end, 2u);
  EXPECT_EQ(e.start, 2u);
}

// How deep the comparison goes differs by kind: sounds and ducker descriptions are compared by
// content behind their pointers, note lists by the pointer itself, and the numbers of a RotorGate
// not at all.
TEST(SameKind, ComparesShapeNeverValues) {
  auto notes = std::make_shared<const std::vector<NoteEvent>>();
  auto buf = SampleBuffer::make(1, {{0.f}}, 48000);
  auto sounds_a = std::make_shared<const std::vector<Sound>>(std::vector<Sound>{{buf, -3.f, 0.f, 60, 0, 127, false}});
  auto sounds_b = std::make_shared<const std::vector<Sound>>(*sounds_a);
  auto sounds_c = std::make_shared<const std::vector<Sound>>(std::vector<Sound>{{buf, -4.f, 0.f, 60, 0, 127, false}});
  EXPECT_TRUE(compile::same_kind(kind::Sampler{sounds_a, notes}, kind::Sampler{sounds_b, notes}));
  EXPECT_FALSE(compile::same_kind(kind::Sampler{sounds_a, notes}, kind::Sampler{sounds_c, notes}));
  // Both note lists are empty, so only their identity tells them apart.
  EXPECT_FALSE(compile::same_kind(kind::Sampler{sounds_a, notes},
                                  kind::Sampler{sounds_a, std::make_shared<const std::vector<NoteEvent>>()}));
  auto d1 = std::make_shared<const ducker::DuckerDesc>(ducker::DuckerDesc{0.5, {1, 2}});
  auto d2 = std::make_shared<const ducker::DuckerDesc>(ducker::DuckerDesc{0.5, {1, 2}});
  EXPECT_TRUE(compile::same_kind(kind::Ducker{d1}, kind::Ducker{d2}));
  EXPECT_FALSE(compile::same_kind(kind::Latency{3}, kind::Latency{4}));
  EXPECT_FALSE(compile::same_kind(kind::Sum{}, kind::SumUnaligned{}));
  EXPECT_TRUE(compile::same_kind(kind::RotorGate{1, 2}, kind::RotorGate{3, 4}));
}

TEST(NodeChase, CollectsAtTheRangedLoopStartOnly) {
  GraphDesc g;
  auto idx = std::make_shared<const chase::ChaseIndex>(
      std::vector<chase::NoteSpan>{{0, 500, 60, 100}, {200, 300, 62, 90}, {90, 120, 64, 80}});
  auto none = compile::node_chase(g, idx, ClockId{1}, true, 48000);
  EXPECT_TRUE(none.at_start.empty());
  g.clocks[0].loop_start = 100;
  g.clocks[0].loop_frames = 250;
  auto c = compile::node_chase(g, idx, ClockId{1}, true, 48000);
  EXPECT_EQ(c.at_start.size(), 2u);
  // The loop runs from 100 to 250. Notes 60 and 64 sound at 100, which makes two at the start;
  // notes 60 and 62 still sound at 250 and need a release. Passing false leaves the releases out.
  EXPECT_EQ(c.releases, (std::vector<std::uint8_t>{60, 62}));
  EXPECT_TRUE(compile::node_chase(g, idx, ClockId{1}, false, 48000).releases.empty());
}

}  // namespace
}  // namespace qor_graph::test
