// The realtime exchange against a region served in-process: the test plays
// the child between device blocks, so every case is exact.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "qor_bridge/region.hpp"
#include "qor_bridge/rt/exchange.hpp"
#include "qor_ffi/alloc_guard.hpp"

namespace qor_bridge::rt {
namespace {

constexpr FrameCount kB = 64;

/// One chain's region with the child played by `serve`.
struct Rig {
  std::shared_ptr<region::Region> region;
  ChainLink link;
  AudioCounters ctr;
  std::unique_ptr<ChainState> st;
  std::vector<float> left = std::vector<float>(kB), right = std::vector<float>(kB);
  std::uint64_t block = 0;

  explicit Rig(std::uint8_t depth = 1, std::uint32_t params = 0,
               layout::Geometry g = {kB, 2, 2, 64, 64, layout::kNoTap}) {
    auto r = region::Region::create(g, 7, layout::kRegionFlagsLive, 48000);
    EXPECT_TRUE(r.has_value());
    region = std::make_shared<region::Region>(std::move(*r));
    link.region = region;
    link.depth = depth;
    auto t = std::make_shared<std::vector<std::uint32_t>>();
    for (std::uint32_t i = 0; i < params; ++i) t->push_back(i);
    link.targets = t;
    st = ChainState::create(1, depth, params, kB, 16);
  }

  BlockContext cx() const {
    BlockContext c;
    c.block_id = block;
    c.frames = c.block_frames = kB;
    c.timeline = c.sample_pos = block * kB;
    c.playing = true;
    return c;
  }

  /// One device block of constant input `in`; whether it was posted.
  bool visit(float in, std::span<const MidiEvent> ev = {}, std::span<const double> params = {},
             std::span<const ChaseSource> chase = {}) {
    std::fill(left.begin(), left.end(), in);
    std::fill(right.begin(), right.end(), -in);
    const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
    const bool posted = st->visit_chased(link, cx(), left, right, ev, params, ctr, chase);
    ++block;
    return posted;
  }

  /// The child: every posted block processed with `gain`.
  void serve(float gain = 0.5f, std::uint32_t word = layout::kResultProcessed, float poison = 0) {
    const auto& g = region->geometry();
    for (std::uint64_t n = region->completed().load() + 1; n <= region->posted().load(); ++n) {
      const auto h = region->half(n);
      for (std::uint32_t c = 0; c < g.chOut; ++c)
        for (std::uint32_t i = 0; i < kB; ++i) h.output(c)[i] = h.input(std::min(c, g.chIn - 1))[i] * gain;
      if (poison != 0) h.output(0)[3] = poison;
      h.write_result({n, word, 0});
      region->completed().store(n);
    }
  }

  region::BlockHead head(std::uint64_t seq) const { return region->half(seq).read_head(); }
  std::vector<region::MidiRecord> midi(std::uint64_t seq) const {
    const auto h = region->half(seq);
    const auto n = h.read_head().midiCount;
    return {h.midi().begin(), h.midi().begin() + n};
  }
};

/// A record as {frame, status, data 1, data 2}.
std::vector<int> rec(const region::MidiRecord& m) { return {int(m.frame), m.bytes[0], m.bytes[1], m.bytes[2]}; }

TEST(Exchange, AResultIsPlayedDepthBlocksAfterItsPostingWithoutAllocating) {
  for (const std::uint8_t depth : {1, 2}) {
    SCOPED_TRACE(int(depth));
    Rig r(depth);
    const auto before = qor_ffi::alloc_guard::thread_rt_allocations();
    for (int k = 0; k < 8; ++k) {
      EXPECT_TRUE(r.visit(float(k + 1)));
      // The first depth blocks are the silence before the first result.
      const float want = k < depth ? 0.0f : 0.5f * float(k + 1 - depth);
      EXPECT_FLOAT_EQ(r.left[0], want) << k;
      EXPECT_FLOAT_EQ(r.right[kB - 1], -want) << k;
      r.serve();
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), before);
    EXPECT_EQ(r.ctr.get(AudioCounters::Late), 0u);
  }
}

TEST(Exchange, ARaisedDepthInsertsOneBlockOfSilenceBetweenFades) {
  Rig r(1);
  for (int k = 0; k < 4; ++k) {
    r.visit(float(k + 1));
    r.serve();
  }
  r.link.depth = 2;  // a new link from the depth controller
  EXPECT_TRUE(r.visit(5));
  EXPECT_EQ(r.st->depth(), 2);
  // Block 3's result, fading out over the last 16 frames.
  EXPECT_FLOAT_EQ(r.left[kB - 17], 2.0f);
  EXPECT_GT(r.left[kB - 8], 0.0f);
  EXPECT_LT(r.left[kB - 8], 2.0f);
  EXPECT_EQ(r.left[kB - 1], 0.0f);
  r.serve();
  EXPECT_TRUE(r.visit(6));  // the inserted block: silence
  for (float v : r.left) EXPECT_EQ(v, 0.0f);
  r.serve();
  r.visit(7);  // block 4's result fades in
  EXPECT_EQ(r.left[0], 0.0f);
  EXPECT_FLOAT_EQ(r.left[kB - 1], 2.5f);
  for (int k = 8; k < 12; ++k) {
    r.serve();
    r.visit(float(k));
    EXPECT_FLOAT_EQ(r.left[0], 0.5f * float(k - 2)) << k;  // two blocks behind
  }
  EXPECT_EQ(r.ctr.get(AudioCounters::Late), 0u);
}

TEST(Exchange, AFreshStateOnAnOwedRegionWaitsThenPostsWithADiscontinuity) {
  Rig r;
  r.region->posted().store(5);
  r.region->completed().store(4);
  EXPECT_FALSE(r.visit(1));
  EXPECT_TRUE(r.st->breaker_open());
  EXPECT_FALSE(r.visit(1));
  EXPECT_EQ(r.ctr.get(AudioCounters::Late), 0u);  // not late: owed before this state
  r.region->half(5).write_result({5, 1, 0});
  r.region->completed().store(5);
  EXPECT_TRUE(r.visit(1));
  EXPECT_FALSE(r.st->breaker_open());
  EXPECT_EQ(r.region->posted().load(), 6u);
  EXPECT_NE(r.head(6).transport & layout::kTransportDiscontinuity, 0u);
  r.serve();
  EXPECT_TRUE(r.visit(1));
  EXPECT_EQ(r.head(7).transport & layout::kTransportDiscontinuity, 0u);
}

TEST(Exchange, ANonFiniteResultIsSilencedWhole) {
  Rig r;
  r.visit(1);
  r.serve(0.5f, layout::kResultProcessed | layout::kResultDry, std::numeric_limits<float>::quiet_NaN());
  r.visit(1);
  for (float v : r.left) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(r.ctr.get(AudioCounters::NonFinite), 1u);
  EXPECT_EQ(r.ctr.get(AudioCounters::Silenced), 1u);
  EXPECT_EQ(r.ctr.get(AudioCounters::SlotBypassed), 1u);
}

TEST(Exchange, ALateResultOpensTheBreakerUntilTheChildCatchesUp) {
  for (const std::uint8_t dry : {0, 1}) {
    SCOPED_TRACE(int(dry));
    Rig r;
    r.link.dry = dry;
    for (int k = 0; k < 3; ++k) {
      r.visit(2);
      r.serve();
    }
    EXPECT_FLOAT_EQ(r.left[0], 1.0f);
    r.visit(2);  // posted, never served in time
    EXPECT_FALSE(r.visit(2));
    EXPECT_TRUE(r.st->breaker_open());
    // It fades from the last output to the dry input or to silence.
    EXPECT_FLOAT_EQ(r.left[kB - 1], dry ? 2.0f : 0.0f);
    EXPECT_FALSE(r.visit(2));
    EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 1u);
    EXPECT_EQ(r.ctr.get(AudioCounters::Late), 2u);
    EXPECT_EQ(r.ctr.get(dry ? AudioCounters::DryPassed : AudioCounters::Silenced), 2u);
    r.serve();
    EXPECT_TRUE(r.visit(3));
    EXPECT_FALSE(r.st->breaker_open());
    EXPECT_FLOAT_EQ(r.left[0], 0.0f);  // the restart's silence, then a fade-in
    r.serve();
    r.visit(3);
    r.serve();
    r.visit(3);
    EXPECT_FLOAT_EQ(r.left[kB - 1], 1.5f);
  }
}

TEST(Exchange, ADeviceBlockLongerThanTheRegionIsALateBlockNotSilenceForGood) {
  // Whether the long block comes first (fresh) or while results flow.
  for (const int before : {0, 3}) {
    SCOPED_TRACE(before);
    Rig r;
    for (int k = 0; k < before; ++k) {
      r.visit(2);
      r.serve();
    }
    // Two pieces of one device block of twice the region's frames.
    BlockContext c = r.cx();
    c.block_frames = 2 * kB;
    for (FrameCount off : {FrameCount{0}, kB}) {
      c.offset = off;
      std::fill(r.left.begin(), r.left.end(), 2.0f);
      std::fill(r.right.begin(), r.right.end(), -2.0f);
      EXPECT_FALSE(r.st->visit_chased(r.link, c, r.left, r.right, {}, {}, r.ctr, {}));
    }
    ++r.block;
    EXPECT_TRUE(r.st->breaker_open());
    EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 1u);
    // The next block restarts: it posts, and the results come back after the
    // restart's silence and fade-in.
    EXPECT_TRUE(r.visit(2));
    EXPECT_FALSE(r.st->breaker_open());
    for (int k = 0; k < 3; ++k) {
      r.serve();
      EXPECT_TRUE(r.visit(2)) << k;
    }
    EXPECT_FLOAT_EQ(r.left[kB - 1], 1.0f);
  }
}

/// A plan adopted inside a device block starts its chains on the block's
/// later piece: the chain still plays every input frame depth blocks after
/// it came in, whatever the piece's offset, from a fresh start and from a
/// restart after a suspension alike (its fade-in aside).
TEST(Exchange, AChainFirstVisitedInsideABlockKeepsItsDepthToTheFrame) {
  struct Case {
    std::uint8_t depth;
    FrameCount offset;
    bool restart;
  };
  for (const Case c : {Case{1, 24, false}, Case{2, 40, false}, Case{1, 1, false}, Case{1, 24, true}}) {
    SCOPED_TRACE(::testing::Message() << int(c.depth) << " at " << c.offset << (c.restart ? " restarting" : ""));
    Rig r(c.depth);
    if (c.restart) {
      for (int k = 0; k < 3; ++k) {
        r.visit(0);
        r.serve();
      }
      r.st->suspend();
    }
    const std::uint64_t first = r.block * kB + c.offset;  // the first frame the chain hears
    std::vector<float> heard;                             // per frame from `first`
    const auto allocations = qor_ffi::alloc_guard::thread_rt_allocations();
    for (int k = 0; k < 6; ++k) {
      const FrameCount off = k == 0 ? c.offset : 0;
      BlockContext cx = r.cx();
      cx.offset = off;
      cx.frames = kB - off;
      std::vector<float> lt(kB - off), rt(kB - off);
      for (FrameCount i = 0; i < kB - off; ++i) lt[i] = rt[i] = float(r.block * kB + off + i - first + 1);
      {
        const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
        (void)r.st->visit_chased(r.link, cx, lt, rt, {}, {}, r.ctr, {});
      }
      heard.insert(heard.end(), lt.begin(), lt.end());
      ++r.block;
      r.serve();
    }
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocations);
    // Frame j plays the input of frame j - depth blocks at the child's gain.
    const std::size_t lag = std::size_t{c.depth} * kB, settled = lag + (c.restart ? 16 : 0);
    for (std::size_t j = 0; j < heard.size(); ++j) {
      const float want = j < lag ? 0.0f : 0.5f * float(j - lag + 1);
      if (j < lag || j >= settled) {
        ASSERT_FLOAT_EQ(heard[j], want) << j;
      }
    }
  }
}

TEST(Exchange, ASuspendedStateResumesOnceItsNewestBlockIsComplete) {
  Rig r;
  for (int k = 0; k < 4; ++k) {
    r.visit(1);
    r.serve();
  }
  r.st->suspend();
  EXPECT_TRUE(r.st->breaker_open());
  EXPECT_TRUE(r.visit(1));  // block 4 was complete: it resumes at once
  EXPECT_FALSE(r.st->breaker_open());
  r.serve();
  r.visit(1);
  r.st->suspend();
  EXPECT_FALSE(r.visit(1));  // block 6 is outstanding
  EXPECT_EQ(r.ctr.get(AudioCounters::Late), 0u);
  r.serve();
  EXPECT_TRUE(r.visit(1));
}

/// A start primes a chain that had been running: the first blocks posted
/// after it may come back late (a child slow to wake) without a late result
/// or a breaker opening; only answers in time to those blocks end the
/// priming, and from then on a missing result is late again. A start that
/// goes on without the chain makes the result it still waits for late.
TEST(Exchange, APrimedStartWaitsForItsChildWithoutALateResult) {
  for (const bool given_up : {false, true}) {
    SCOPED_TRACE(given_up ? "the start goes on without it" : "the child answers");
    Rig r;
    for (int k = 0; k < 3; ++k) {
      r.visit(0);
      r.serve();
    }
    const auto allocations = qor_ffi::alloc_guard::thread_rt_allocations();
    {
      const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
      r.st->prime();
    }
    EXPECT_FALSE(r.st->primed());
    EXPECT_TRUE(r.visit(0));   // collects block 3, answered before the start
    EXPECT_FALSE(r.visit(0));  // block 4 is not answered
    EXPECT_TRUE(r.st->breaker_open());
    EXPECT_FALSE(r.visit(0));
    EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 0u);
    EXPECT_EQ(r.ctr.get(AudioCounters::Late), 0u);
    if (given_up) {
      {
        const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
        r.st->end_priming(r.ctr);
      }
      EXPECT_TRUE(r.st->primed());
      EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 1u);
      EXPECT_EQ(r.ctr.get(AudioCounters::Late), 1u);
      EXPECT_FALSE(r.visit(0));
      EXPECT_EQ(r.ctr.get(AudioCounters::Late), 2u);  // still waiting: late
      r.serve();
      EXPECT_TRUE(r.visit(0));
      EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocations);
      continue;
    }
    r.serve();
    EXPECT_TRUE(r.visit(0));  // the restart
    int blocks = 0;
    while (!r.st->primed() && blocks < 8) {
      r.serve();
      EXPECT_TRUE(r.visit(0));
      ++blocks;
    }
    // Two answers in time, and the restart's silence and fade are over.
    EXPECT_TRUE(r.st->primed());
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 0u);
    EXPECT_EQ(r.ctr.get(AudioCounters::Late), 0u);
    r.serve();
    r.visit(1);
    r.serve();
    r.visit(1);
    EXPECT_FLOAT_EQ(r.left[0], 0.5f);
    r.visit(1);  // posted, not answered: late as ever
    EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 1u);
    EXPECT_EQ(r.ctr.get(AudioCounters::Late), 1u);
    EXPECT_EQ(qor_ffi::alloc_guard::thread_rt_allocations(), allocations);
  }
}

/// A device that stopped while its chain waited for a late result (the
/// child woke too slowly and then stopped, or was stopped, before it
/// answered): that result was counted late while the device ran; the next
/// start waits for it as for its own blocks, without a late result, and
/// only a start that goes on without it makes it late again, with the
/// breaker that never closed counted open once.
TEST(Exchange, AResultLateBeforeTheDeviceStoppedIsNotLateAgainWhileTheStartPrimes) {
  for (const bool given_up : {false, true}) {
    SCOPED_TRACE(given_up ? "the start goes on without it" : "the child answers");
    Rig r;
    for (int k = 0; k < 3; ++k) {
      r.visit(0);
      r.serve();
    }
    EXPECT_TRUE(r.visit(0));   // block 4, never answered before the stop
    EXPECT_FALSE(r.visit(0));  // late: the breaker opens
    EXPECT_FALSE(r.visit(0));
    EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 1u);
    EXPECT_EQ(r.ctr.get(AudioCounters::Late), 2u);
    // The device stopped here; it starts again.
    r.st->prime();
    for (int k = 0; k < 3; ++k) EXPECT_FALSE(r.visit(0)) << k;
    EXPECT_TRUE(r.st->breaker_open());
    EXPECT_EQ(r.ctr.get(AudioCounters::Late), 2u);
    EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 1u);
    if (given_up) {
      r.st->end_priming(r.ctr);
      EXPECT_EQ(r.ctr.get(AudioCounters::Late), 3u);
      EXPECT_FALSE(r.visit(0));
      EXPECT_EQ(r.ctr.get(AudioCounters::Late), 4u);  // still waiting: late
      EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 1u);
      continue;
    }
    r.serve();
    EXPECT_TRUE(r.visit(0));  // the restart
    int blocks = 0;
    while (!r.st->primed() && blocks < 8) {
      r.serve();
      EXPECT_TRUE(r.visit(0));
      ++blocks;
    }
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(r.ctr.get(AudioCounters::Late), 2u);
    EXPECT_EQ(r.ctr.get(AudioCounters::BreakerOpens), 1u);
  }
}

TEST(Exchange, ParametersBeyondTheRecordsGoOutWithTheNextBlock) {
  Rig r(1, 70);
  std::vector<double> values(70, 0.25);
  values[69] = 7;  // clamped to 1
  EXPECT_TRUE(r.visit(0, {}, values));
  EXPECT_EQ(r.head(1).paramCount, 64u);
  EXPECT_EQ(r.ctr.get(AudioCounters::ParamDeferred), 6u);
  r.serve();
  r.visit(0, {}, values);
  ASSERT_EQ(r.head(2).paramCount, 6u);
  EXPECT_EQ(r.region->half(2).params()[0].target, 64u);
  EXPECT_EQ(r.region->half(2).params()[5].value, 1.0f);
  r.serve();
  r.visit(0, {}, values);
  EXPECT_EQ(r.head(3).paramCount, 0u);
}

TEST(Exchange, NoteOffsHeldBackWhileNothingPostsTurnIntoAnAllNotesOff) {
  Rig r;
  r.visit(0);
  EXPECT_FALSE(r.visit(0));  // block 1 is late: the breaker opens
  std::vector<MidiEvent> ev;
  for (int i = 0; i < 40; ++i) ev.push_back({r.block * kB + std::uint64_t(i), {0x82, std::uint8_t(20 + i), 0}});
  ev.push_back({r.block * kB + 50, {0xB3, 64, 0}});   // pedal up is kept
  ev.push_back({r.block * kB + 51, {0x93, 60, 90}});  // a note-on cannot be kept
  EXPECT_FALSE(r.visit(0, ev));
  EXPECT_EQ(r.ctr.get(AudioCounters::MidiAllNotesOff), 1u);
  EXPECT_EQ(r.ctr.get(AudioCounters::MidiDropped), 1u);
  r.serve();
  ASSERT_TRUE(r.visit(0));
  const auto m = r.midi(r.region->posted().load());
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(rec(m[0]), (std::vector<int>{0, 0xB2, 123, 0}));
  EXPECT_EQ(rec(m[1]), (std::vector<int>{0, 0xB3, 64, 0}));
  EXPECT_EQ(r.ctr.get(AudioCounters::MidiCarried), 2u);
}

TEST(Exchange, ALoopWrapReleasesHeldNotesAndADuplicateNoteOnIsDropped) {
  Rig r;
  r.block = 1;  // the piece spans 64..128 of a loop 32..96
  BlockContext c = r.cx();
  c.loop_start = 32;
  c.loop_end = 96;
  const std::vector<MidiEvent> ev{{70, {0x91, 60, 100}}, {72, {0x91, 60, 90}}};
  std::fill(r.left.begin(), r.left.end(), 0.0f);
  ASSERT_TRUE(r.st->visit_chased(r.link, c, r.left, r.right, ev, {}, r.ctr));
  const auto m = r.midi(1);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(rec(m[0]), (std::vector<int>{6, 0x91, 60, 100}));
  EXPECT_EQ(rec(m[1]), (std::vector<int>{32, 0x81, 60, 0}));
  EXPECT_EQ(rec(m[2]), (std::vector<int>{32, 0xB1, 66, 0}));
  EXPECT_EQ(rec(m[3]), (std::vector<int>{32, 0xB1, 64, 0}));
  EXPECT_EQ(r.st->released_notes(), 1u);
}

TEST(Exchange, AtMostTwoChasesADeviceBlock) {
  Rig r;
  const std::vector<ChaseNote> notes{{60, 0}, {64, 80}};
  const std::vector<ChaseSource> chase{{nullptr, notes}};
  BlockContext c = r.cx();
  const FrameCount pieces[][2] = {{0, 32}, {32, 16}, {48, 16}};
  bool posted = false;
  for (const auto& [off, n] : pieces) {
    c.offset = off;
    c.frames = n;
    c.timeline = c.sample_pos = off;
    posted = r.st->visit_chased(r.link, c, std::span(r.left).subspan(off, n), std::span(r.right).subspan(off, n), {},
                                {}, r.ctr, chase);
  }
  ASSERT_TRUE(posted);
  EXPECT_EQ(r.ctr.get(AudioCounters::ChasesSkipped), 1u);
  const auto m = r.midi(1);
  // The first chase strikes both notes (velocity at least 1) 5 frames in;
  // the second finds them held.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(rec(m[0]), (std::vector<int>{5, 0x90, 60, 1}));
  EXPECT_EQ(m[1].bytes[1], 64);
}

TEST(Exchange, ADoorbellRingStoresTheValueAndCounts) {
  auto page = region::ChildPage::create();
  ASSERT_TRUE(page.has_value());
  AudioCounters ctr;
  ring_group(*page, 9, 41, ctr);
  EXPECT_EQ(page->doorbell(3).load(), 41u);
  EXPECT_NE(page->rung_at(3), 0u);
  EXPECT_EQ(ctr.get(AudioCounters::Rings), 1u);
  EXPECT_EQ(ctr.get(AudioCounters::DoorbellErrors), 0u);
  const auto named = ctr.named();
  EXPECT_EQ(named.front().first, "bridgeLate");
  EXPECT_EQ(named.back().first, "bridgeSlotBypassed");
}

}  // namespace
}  // namespace qor_bridge::rt
