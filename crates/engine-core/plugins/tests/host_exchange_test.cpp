// The plugin host's side of the graph's exchange against a region served in
// process: the test plays the child between blocks, so every case is exact,
// and every realtime call runs under the allocation guard.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "qor_bridge/region.hpp"
#include "qor_engine_core/plugins/bridge_router/exchange.hpp"
#include "qor_ffi/alloc_guard.hpp"

namespace host_exchange_test {
namespace {

namespace gb = qor_graph::bridge;
namespace region = qor_bridge::region;
namespace layout = qor_bridge::layout;
using Counter = qor_bridge::rt::AudioCounters::Counter;

constexpr std::uint32_t kB = 64;

/// One hosted chain on an in-process region and child page.
struct HostRig {
  std::shared_ptr<region::Region> region;
  std::shared_ptr<region::ChildPage> page;
  std::shared_ptr<const gb::ChainLink> link;
  std::unique_ptr<gb::ChainRt> rt;
  gb::Tally tally;
  std::vector<float> left = std::vector<float>(kB), right = std::vector<float>(kB);
  std::uint64_t block = 0;
  std::uint64_t allocations = 0;

  explicit HostRig(std::uint8_t depth = 1) {
    auto r = region::Region::create({kB, 2, 2, 64, 64, layout::kNoTap}, 7, layout::kRegionFlagsLive, 48000);
    EXPECT_TRUE(r.has_value());
    region = std::make_shared<region::Region>(std::move(*r));
    auto p = region::ChildPage::create();
    EXPECT_TRUE(p.has_value());
    page = std::make_shared<region::ChildPage>(std::move(*p));
    auto l = std::make_shared<qor_bridge::rt::ChainLink>();
    l->region = region;
    l->page = page;
    l->depth = depth;
    l->latency = 16;
    l->ring_group = 2;
    l->targets = std::make_shared<const std::vector<std::uint32_t>>();
    link = qor_engine_core::bridge_router::graph_link(l, 5);
    rt = link->exchange->state(0, depth, kB, 16);
  }

  /// One block of constant input `in` from timeline `at`; whether it posted.
  bool visit(float in, std::span<const qor_graph::desc::NoteEvent> notes = {}, std::uint64_t loop_start = 0,
             std::uint64_t loop_end = 0, std::uint64_t at = ~std::uint64_t{0}) {
    std::fill(left.begin(), left.end(), in);
    std::fill(right.begin(), right.end(), -in);
    gb::Piece p;
    p.block_id = (block + 1) * kB;
    p.frames = p.block_frames = kB;
    p.timeline = p.sample_pos = at == ~std::uint64_t{0} ? block * kB : at;
    p.loop_start = loop_start;
    p.loop_end = loop_end;
    p.playing = true;
    const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
    bool posted = false;
    {
      const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      posted = rt->visit(*link, p, left, right, notes, {}, nullptr, tally);
      if (posted) link->exchange->wake(p.block_id, tally);
    }
    allocations += qor_ffi::alloc_guard::thread_rt_allocations() - before;
    ++block;
    return posted;
  }

  /// The child: every posted block times `gain`, one sample poisoned when asked.
  void serve(float gain = 0.5f, float poison = 0) {
    for (std::uint64_t n = region->completed().load() + 1; n <= region->posted().load(); ++n) {
      const auto h = region->half(n);
      for (std::uint32_t c = 0; c < 2; ++c)
        for (std::uint32_t i = 0; i < kB; ++i) h.output(c)[i] = h.input(c)[i] * gain;
      if (poison != 0) h.output(0)[5] = poison;
      h.write_result({n, layout::kResultProcessed, 0});
      region->completed().store(n);
    }
  }

  /// The MIDI records of the half of sequence `seq` as {frame, status, note}.
  std::vector<std::array<int, 3>> midi(std::uint64_t seq) const {
    const auto h = region->half(seq);
    std::vector<std::array<int, 3>> out;
    for (std::uint32_t i = 0; i < h.read_head().midiCount; ++i)
      out.push_back({int(h.midi()[i].frame), h.midi()[i].bytes[0], h.midi()[i].bytes[1]});
    return out;
  }
};

TEST(HostExchange, TheGraphsLinkCarriesTheChainsLatencyDepthAndADoorbellOfItsOwn) {
  HostRig r(2);
  EXPECT_EQ(r.link->latency, 16u);
  EXPECT_EQ(r.link->block_depth, 2);
  EXPECT_EQ(r.link->instance, 5u);
  EXPECT_EQ(r.link->page.get(), static_cast<const void*>(&r.page->doorbell(2)));
  // The graph's link keeps the host's link (and its region) alive.
  std::weak_ptr<region::Region> held = r.region;
  r.region.reset();
  EXPECT_FALSE(held.expired());
}

TEST(HostExchange, ABlockGoesThroughTheChildAndComesBackDepthBlocksLaterWithoutAllocating) {
  for (const std::uint8_t depth : {1, 2}) {
    SCOPED_TRACE(int(depth));
    HostRig r(depth);
    for (int k = 0; k < 6; ++k) {
      ASSERT_TRUE(r.visit(float(k + 1)));
      const float want = k < depth ? 0.0f : 0.5f * float(k + 1 - depth);
      EXPECT_FLOAT_EQ(r.left[0], want) << k;
      EXPECT_FLOAT_EQ(r.right[kB - 1], -want) << k;
      r.serve();
    }
    EXPECT_EQ(r.allocations, 0u);
    // Each posted block rang the chain's doorbell with the block's end.
    EXPECT_EQ(r.page->doorbell(2).load(), 6u * kB);
    EXPECT_EQ(r.tally.get(Counter::Rings), 6u);
    EXPECT_EQ(r.tally.get(Counter::Late), 0u);
  }
}

TEST(HostExchange, FaultsOfTheChildReachTheGraphsCountersAndNeverItsOutput) {
  HostRig r(1);
  ASSERT_TRUE(r.visit(1.0f));
  r.serve(0.5f, std::numeric_limits<float>::quiet_NaN());
  ASSERT_TRUE(r.visit(1.0f));
  for (float v : r.left) EXPECT_EQ(v, 0.0f) << "a result with a NaN is silenced whole";
  EXPECT_EQ(r.tally.get(Counter::NonFinite), 1u);
  // A child that does not answer: no wait, the breaker opens and the
  // output fades from its last sample; once it answers the chain plays again.
  ASSERT_FALSE(r.visit(1.0f));
  EXPECT_EQ(r.tally.get(Counter::Late), 1u);
  EXPECT_EQ(r.tally.get(Counter::BreakerOpens), 1u);
  r.serve();
  bool again = false;
  for (int k = 0; k < 4 && !again; ++k) {
    again = r.visit(2.0f);
    r.serve();
  }
  EXPECT_TRUE(again) << "the chain posts again once the child caught up";
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(r.visit(2.0f));
    r.serve();
  }
  EXPECT_FLOAT_EQ(r.left[kB - 1], 1.0f);
  EXPECT_EQ(r.allocations, 0u);
}

TEST(HostExchange, NotesReachTheBlockAtTheirFramesAndALoopShorterThanTheBlockSendsEachOnce) {
  using qor_graph::desc::NoteEvent;
  const std::vector<NoteEvent> notes = {{10, 60, 90, true}, {20, 60, 0, false}, {70, 62, 0, true}, {80, 62, 0, false}};
  struct Case {
    const char* what;
    std::uint64_t at, loop_start, loop_end;
    std::vector<std::array<int, 3>> records;
  };
  const Case cases[] = {
      // A zero velocity note-on goes as a note-off; only the block's own events go.
      {"block 0", 0, 0, 0, {{10, 0x90, 60}, {20, 0x80, 60}}},
      {"block 1", 64, 0, 0, {{6, 0x80, 62}, {16, 0x80, 62}}},
      // A loop [8, 40) of 32 frames runs twice in the block: its two notes
      // come at their frames in the first pass and again in the second.
      {"a short loop", 8, 8, 40, {{2, 0x90, 60}, {12, 0x80, 60}, {34, 0x90, 60}, {44, 0x80, 60}}},
  };
  for (const Case& c : cases) {
    HostRig r(1);
    ASSERT_TRUE(r.visit(0.0f, notes, c.loop_start, c.loop_end, c.at));
    const auto got = r.midi(r.region->posted().load());
    // A loop wrap releases what is held: the records the events made come first at their frames.
    std::vector<std::array<int, 3>> events;
    for (const auto& m : got)
      if (m[1] == 0x90 || m[1] == 0x80) events.push_back(m);
    EXPECT_EQ(events, c.records) << c.what;
    EXPECT_EQ(r.allocations, 0u) << c.what;
  }
}

}  // namespace
}  // namespace host_exchange_test
