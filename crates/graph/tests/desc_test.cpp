/*
 * Checks the description types that the compile starts from: clocks, parts, node lookup, ids and
 * their text, and the sample buffers that clips and samplers share. Most tests build a small value
 * and read it back directly; a few pass it on to desc_parts or compile_full to show what an
 * unusual description turns into. The realtime test reads a buffer inside a guarded scope that
 * counts allocations.
 */
#include <cmath>

#include "fixture.hpp"
#include "qor_ffi/alloc_guard.hpp"

namespace qor_graph::test {
namespace {

TEST(GraphDesc, DefaultHasThreeClocksAt120In44AndCompilesAsOnePart) {
  GraphDesc g;
  for (const auto& c : g.clocks) {
    EXPECT_EQ(c.tempo.bpm, 120.0);
    EXPECT_EQ(c.tempo.numerator, 4);
    EXPECT_EQ(c.tempo.denominator, 4);
    EXPECT_EQ(c.loop_frames, 0u);
  }
  EXPECT_TRUE(g.parts.empty());
  g.add(U(1), R(), kind::Silent{});
  const Structure st = must(compile_full(g));
  EXPECT_EQ(st.part_count, 1u);
  EXPECT_TRUE(st.parts.empty());
}

TEST(GraphDesc, ClockIdsSelectClockRecords) {
  GraphDesc g;
  g.add(U(1), R(), kind::Silent{});
  // A node added without a clock gets id 1, which selects record 0. Ids 1 to 3 map to records 0 to
  // 2; 0 and 7 fall back to record 0.
  EXPECT_EQ(g.nodes[0].clock.v, 1);
  for (auto [id, index] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 1}, {3, 2}, {7, 0}})
    EXPECT_EQ(clock_index(ClockId{static_cast<std::uint8_t>(id)}), static_cast<std::uint32_t>(index)) << id;
}

TEST(GraphDesc, PartStartsBeforeAnyNodeAndTwiceInARowMakeEmptyParts) {
  GraphDesc g;
  g.start_part();
  g.add(U(1), R(), kind::Silent{});
  // Three starts give four parts. The first start closes a part with no nodes, and the second of
  // this pair closes another at 1, 1.
  g.start_part().start_part();
  g.add(U(2), R(), kind::Silent{});
  const auto r = compile::desc_parts(g);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->nodes.size(), 4u);
  EXPECT_EQ(r->nodes[0], (compile::Range{0, 0}));
  EXPECT_EQ(r->nodes[1], (compile::Range{0, 1}));
  EXPECT_EQ(r->nodes[2], (compile::Range{1, 1}));
  EXPECT_EQ(r->nodes[3], (compile::Range{1, 2}));
}

TEST(GraphDesc, NodeLookupGivesTheFirstOfTwoEqualIds) {
  GraphDesc g;
  // The frame counts 1 and 2 tell the twins apart. Lookup accepts the duplicate and returns the
  // first; only the compile refuses it.
  g.add(U(1), R(), kind::Silent{1}).add(U(1), R(), kind::Silent{2});
  ASSERT_NE(g.node(U(1), R()), nullptr);
  EXPECT_EQ(std::get<kind::Silent>(g.node(U(1), R())->kind).frames, 1u);
  EXPECT_EQ(g.node(U(2), R()), nullptr);
  auto r = compile_full(g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "DuplicateNode(NodeId { uuid: 1, role: Role(0) })");
}

TEST(SampleBuffer, MonoAnswersChannelOneWithChannelZeroAndHotStartIsAboveOneHundredth) {
  auto mono = SampleBuffer::make(1, {{0.011f, 0.5f}}, 48000);
  EXPECT_EQ(mono->data->channels(), 1u);
  // Equal pointers show that channel 1 is the same memory, not a copy.
  EXPECT_EQ(mono->data->channel(1).data(), mono->data->channel(0).data());
  EXPECT_TRUE(mono->hot_start);
  // A first sample of exactly 0.01 is not hot. The next case shows that the sign is ignored and
  // that channel 1 alone is enough.
  EXPECT_FALSE(SampleBuffer::make(2, {{0.01f}, {-0.01f}}, 48000)->hot_start);
  EXPECT_TRUE(SampleBuffer::make(3, {{0.0f}, {-0.02f}}, 48000)->hot_start);
  EXPECT_EQ(mono->len(), 2u);
  EXPECT_FLOAT_EQ(mono->fade_in[0], 0.0f);
  EXPECT_NEAR(mono->fade_in[29], 1.0 - std::cos(M_PI * 29 / 60), 1e-6);
}

TEST(SampleBuffer, RealtimeReadsNeverAllocate) {
  auto stereo = SampleBuffer::make(4, {std::vector<float>(4096, 0.5f), std::vector<float>(4096, -0.5f)}, 48000);
  const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
  float sum = 0;
  {
    auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    // Asks for channel 2 as well, one past the end, to cover the clamped read.
    for (ChannelCount c = 0; c < 3; ++c)
      for (float v : stereo->data->channel(c)) sum += v;
    // The length is added only if the buffer is wired, so the expected sum also proves is_wired.
    sum += static_cast<float>(stereo->len()) * (stereo->is_wired() ? 1.f : 0.f);
  }
  EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
  EXPECT_EQ(sum, 2048.f - 2048.f - 2048.f + 4096.f);  // channels 0, 1, 1 again (clamped), then the length
}

TEST(SampleBufferDeathTest, ChannelCountsAndLengthsAreProgrammingFaults) {
  EXPECT_DEATH(SampleBuffer::make(1, {}, 48000), "1 or 2 channels");
  EXPECT_DEATH(SampleBuffer::make(1, {{0.f}, {0.f}, {0.f}}, 48000), "1 or 2 channels");
  EXPECT_DEATH(SampleBuffer::make(1, {{0.f}, {0.f, 0.f}}, 48000), "equal channel lengths");
}

TEST(ClipPlace, GainOfDb) {
  EXPECT_EQ(ClipPlace::gain_of_db(0), 1.0f);
  // Ten to the power of -6/20 is about 0.501.
  EXPECT_NEAR(ClipPlace::gain_of_db(-6), 0.501f, 0.001f);
}

TEST(GraphDesc, TextForms) {
  // The first word of a Uuid is the high one, so {1, 0} prints as 2 to the power of 64.
  EXPECT_EQ(to_text(NodeId{Uuid{1, 0}, Role{3}}), "NodeId { uuid: 18446744073709551616, role: Role(3) }");
  EXPECT_EQ(to_text(ClockId{2}), "ClockId(2)");
  EXPECT_EQ(to_text(Edge{N(1), N(2), true}),
            "Edge { from: NodeId { uuid: 1, role: Role(0) }, to: NodeId { uuid: 2, role: Role(0) }, control: true }");
  EXPECT_EQ(schedule::to_text(schedule::StateKey::pdc(N(4, 1), 2)), "Pdc(NodeId { uuid: 4, role: Role(1) }, 2)");
}

TEST(GraphDesc, NodeIdOrdersByUuidAsUnsigned128ThenRole) {
  // The left id is one below the right, and its larger role does not matter because roles decide
  // only between equal uuids.
  EXPECT_LT((NodeId{Uuid{0, ~0ull}, Role{9}}), (NodeId{Uuid{1, 0}, Role{0}}));
  EXPECT_LT(N(5, 1), N(5, 2));
}

TEST(StemMap, AnswersExactlyTheStoredHash) {
  StemMap m;
  std::array<std::uint8_t, 32> h{};
  h[31] = 7;
  auto b = SampleBuffer::make(9, {{0.f}}, 48000);
  m.put(h, b);
  EXPECT_EQ(m.get(h), b);
  // Changes one byte and keeps the last, so a match on part of the hash would be caught.
  h[0] = 1;
  EXPECT_EQ(m.get(h), nullptr);
}

}  // namespace
}  // namespace qor_graph::test
