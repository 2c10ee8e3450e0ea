// Playback through the whole block: a graph control publishes a clip that
// feeds a fader, a meter and the output, and the block runs the real
// interpreter on the test thread inside the allocation guard.

#include <cmath>

#include "qor_graph/exchange.hpp"
#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

constexpr std::size_t kFrames = 48000;

/// Frame i of the clip: 1e-5 × (i + 1) on the left, the negative on the right.
SampleRef clip_audio() {
  std::vector<float> l(kFrames), r(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    l[i] = 1e-5f * static_cast<float>(i + 1);
    r[i] = -l[i];
  }
  return SampleBuffer::make(7, {l, r}, 48000);
}

/// Clip → Fader (gain dB, pan) → Meter (track 0) → Output, with a clock-0 node.
desc::GraphDesc track(double db, double pan = 0.0, PanLaw law = PanLaw::Linear) {
  desc::GraphDesc g;
  g.add(U(1), R(), kind::Clip{source::Resident{clip_audio()}, {0, kFrames, true}, std::nullopt}, {})
      .add(U(2), R(), kind::Fader{nullptr, law, false}, {db, pan})
      .add(U(3), R(), kind::Meter{}, {65536.0})
      .add(U(4), R(), kind::Output{})
      .add(U(9), R(), kind::Clock{ClockId{1}})
      .connect(U(1), R(), U(2), R())
      .connect(U(2), R(), U(3), R())
      .connect(U(3), R(), U(4), R());
  g.meter_shape = {1, 1, 0, 0};
  return g;
}

struct Playback : Harness {
  explicit Playback(desc::GraphDesc g) : Harness(control::EngineOptions::make(512, 48000), std::move(g)) {
    rt().set_runner(&rt::interpret);
  }
  static float at(std::size_t frame) { return 1e-5f * static_cast<float>(frame + 1); }
};

TEST(Playback, AClipPlaysThroughFaderMeterAndOutput) {
  Playback h(track(0.0));
  h.block(512);
  for (std::size_t f : {0u, 1u, 100u, 511u}) {
    EXPECT_NEAR(h.left(f), Playback::at(f), 1e-9) << f;
    EXPECT_NEAR(h.right(f), -Playback::at(f), 1e-9) << f;
  }
  h.block(512);
  EXPECT_NEAR(h.left(0), Playback::at(512), 1e-9);
  const auto& m = h.rt().meter_table().tracks[0];
  EXPECT_NEAR(m.peak[0], Playback::at(1023), 1e-7);
  EXPECT_NEAR(m.held[1], Playback::at(1023), 1e-7);
}

/// An offline render's chain that triples its input, or fails every block;
/// it keeps where each run starts and the notes each run is handed.
class TripleChain final : public bridge::ChainRt {
 public:
  explicit TripleChain(bool fail) : fail_(fail) {
    starts.reserve(4);
    notes.reserve(4);
  }
  bool visit(const bridge::ChainLink&, const bridge::Piece& p, std::span<float> left, std::span<float> right,
             std::span<const desc::NoteEvent> events, std::span<const double>, const chase::ChaseIndex*,
             bridge::Tally&) noexcept override {
    if (starts.size() < starts.capacity()) starts.push_back(p.timeline);
    for (const auto& e : events)
      if (e.frame >= p.timeline && e.frame < p.timeline + p.frames && notes.size() < notes.capacity())
        notes.push_back(e.frame);
    if (fail_) {
      // What a failed chain leaves is not heard: its exchange silences it.
      std::fill(left.begin(), left.end(), 0.0f);
      std::fill(right.begin(), right.end(), 0.0f);
      return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
      left[i] *= 3.0f;
      right[i] *= 3.0f;
    }
    return false;
  }
  void suspend() noexcept override {}
  std::vector<std::uint64_t> starts, notes;

 private:
  bool fail_;
};

/// Hands out one `TripleChain` and keeps it for the test to read.
class TripleExchange final : public bridge::Exchange {
 public:
  explicit TripleExchange(bool fail) : fail_(fail) {}
  std::unique_ptr<bridge::ChainRt> state(std::uint32_t, std::uint8_t, std::uint32_t, std::uint32_t) const override {
    auto rt = std::make_unique<TripleChain>(fail_);
    made = rt.get();
    return rt;
  }
  void wake(std::uint64_t, bridge::Tally&) const noexcept override {}
  mutable TripleChain* made = nullptr;

 private:
  bool fail_;
};

TEST(Playback, AnOfflineChainProcessesWhatReachesItWithItsNotesAndAFailedBlockIsSilent) {
  for (const bool fail : {false, true}) {
    auto fx = std::make_shared<TripleExchange>(fail);
    auto link = std::make_shared<bridge::ChainLink>();
    link->render_handle = true;
    link->exchange = fx;
    desc::GraphDesc g = track(0.0);
    // The chain sits between the clip and the fader, at the instrument's
    // place with the clips as its input, and plays two notes, one in each block.
    auto notes = std::make_shared<std::vector<desc::NoteEvent>>(
        std::vector<desc::NoteEvent>{{100, 60, 90, true}, {700, 60, 0, false}});
    g.edges.erase(g.edges.begin());
    g.add(U(5), R(), kind::Bridge{link, notes, true}).connect(U(1), R(), U(5), R()).connect(U(5), R(), U(2), R());
    Playback h(std::move(g));
    h.block(512);
    h.block(512);
    ASSERT_NE(fx->made, nullptr);
    EXPECT_EQ(fx->made->starts, (std::vector<std::uint64_t>{0, 512})) << fail;
    EXPECT_EQ(fx->made->notes, (std::vector<std::uint64_t>{100, 700})) << fail;
    for (std::size_t f : {0u, 1u, 511u}) {
      EXPECT_EQ(h.left(f), fail ? 0.0f : 3.0f * Playback::at(512 + f)) << f << " " << fail;
      EXPECT_EQ(h.right(f), fail ? 0.0f : -3.0f * Playback::at(512 + f)) << f << " " << fail;
    }
  }
}

// A plan that brings a gate in open and closes it before its first block
// (an arrangement's play handing the decks' output over): the gate fades
// what passed it ungated out over that block instead of cutting it.
TEST(Playback, AGateBroughtInOpenAndClosedAtOnceFadesOutOverItsFirstBlock) {
  Playback h(track(0.0));
  h.block(512);
  desc::GraphDesc gated = track(0.0);
  gated.add(U(5), R(), kind::Mute{}, {1.0});
  std::erase_if(gated.edges, [](const desc::Edge& e) { return e.from.uuid == U(3); });
  gated.connect(U(3), R(), U(5), R()).connect(U(5), R(), U(4), R());
  ASSERT_TRUE(h.ctl->replace_model(std::move(gated), control::kAtOnce));
  ASSERT_TRUE(h.ctl->set_param(desc::ParamKey{N(5), 0}, 0.0));
  h.ctl->flush();
  h.block(512);
  for (std::size_t f : {0u, 1u, 256u, 511u})
    EXPECT_NEAR(h.left(f), Playback::at(512 + f) * (1.0f - static_cast<float>(f) / 512.0f), 1e-9) << f;
  h.block(512);
  EXPECT_EQ(h.left(0), 0.0f);
}

/// `track` with a gate (5) between the meter and the output, open at `open`.
desc::GraphDesc gated_track(double open) {
  desc::GraphDesc g = track(0.0);
  g.add(U(5), R(), kind::Mute{}, {open});
  std::erase_if(g.edges, [](const desc::Edge& e) { return e.from.uuid == U(3); });
  g.connect(U(3), R(), U(5), R()).connect(U(5), R(), U(4), R());
  return g;
}

// A gate closing in a block that a plan adopted inside it splits (a plan due
// at a loop boundary): the fade runs on across the split, one straight line
// over the block's frames, whatever the frame the plan comes in at.
TEST(Playback, AGateClosingInABlockAPlanSplitsFadesInOneLineAcrossTheSplit) {
  for (const std::uint64_t split : {0u, 1u, 16u, 511u}) {
    Playback h(gated_track(1.0));
    h.block(512);
    h.block(512);
    // The same track with one more node: a plan of its own that keeps the gate's state.
    desc::GraphDesc next = gated_track(1.0);
    next.add(U(6), R(), kind::Silent{}).connect(U(6), R(), U(4), R());
    ASSERT_TRUE(h.ctl->replace_model(std::move(next), 1024 + split)) << split;
    ASSERT_TRUE(h.ctl->set_param(desc::ParamKey{N(5), 0}, 0.0));
    h.ctl->flush();
    const std::uint64_t before = h.counters().adopted_plan.get();
    h.block(512);
    ASSERT_NE(h.counters().adopted_plan.get(), before) << "the plan came in another block, split " << split;
    for (std::size_t f = 0; f < 512; ++f)
      ASSERT_NEAR(h.left(f), Playback::at(1024 + f) * (1.0f - static_cast<float>(f) / 512.0f), 1e-9)
          << "split " << split << ", frame " << f;
    h.block(512);
    for (std::size_t f = 0; f < 512; ++f) ASSERT_EQ(h.left(f), 0.0f) << "split " << split << ", frame " << f;
  }
}

// A plan due at once brings a gate in, and before the realtime side takes it
// one batch closes the gate and stops the clock that feeds it (an
// arrangement's play: the decks' gate and clocks). The batch is heard in one
// block: behind a latency (a hosted chain's block and its plugin's frames)
// the clip runs on to the gate's block and fades out over it in one line;
// had the clock stopped a block before the gate, the clip's own stop fade
// would show inside the gate's, the plugin's frames into it. Rows: the plan
// taken back and published again at once, or, with the mailbox's list of
// taken-back plans full, left to the realtime side as it was and its
// missing values published after it.
TEST(Playback, ABatchThatClosesAGateAPlanDueAtOnceBringsStopsItsClockInTheSameBlock) {
  constexpr BlockFrames kLatency = 512 + 16;
  const auto behind = [](desc::GraphDesc g) {
    std::erase_if(g.edges, [](const desc::Edge& e) { return e.from.uuid == U(1); });
    g.add(U(7), R(), kind::Latency{kLatency}).connect(U(1), R(), U(7), R()).connect(U(7), R(), U(2), R());
    return g;
  };
  for (const std::uint64_t room : {64u, 1u}) {
    auto o = control::EngineOptions::make(512, 48000);
    o.parcel_room = room;
    Harness h(o, behind(track(0.0)));
    h.rt().set_runner(&rt::interpret);
    for (int i = 0; i < 3; ++i) h.block(512);
    // Two publications in a row: the second takes the first back.
    desc::GraphDesc first = behind(gated_track(1.0));
    first.add(U(6), R(), kind::Silent{}).connect(U(6), R(), U(4), R());
    ASSERT_TRUE(h.ctl->replace_model(std::move(first), control::kAtOnce));
    ASSERT_TRUE(h.ctl->replace_model(behind(gated_track(1.0)), control::kAtOnce));
    ASSERT_TRUE(h.ctl->clock_run(0, false));
    ASSERT_TRUE(h.ctl->set_param(desc::ParamKey{N(5), 0}, 0.0));
    h.ctl->flush();
    // Heard from cursor 1536 on; frame f plays clip frame f - the latency.
    std::vector<float> heard;
    for (int i = 0; i < 4; ++i) {
      h.block(512);
      h.ctl->tick();
      for (std::size_t f = 0; f < 512; ++f) heard.push_back(h.left(f));
    }
    const auto clip = [&](std::size_t f) { return Playback::at(1536 + f - kLatency); };
    std::size_t fade = 0;
    while (fade < heard.size() && std::abs(heard[fade] - clip(fade)) <= 1e-9) ++fade;
    ASSERT_LT(fade, 1536u) << "the gate never closed, room " << room;
    // The last frame at full level is the fade's first.
    --fade;
    EXPECT_EQ(fade % 512, 0u) << "room " << room;
    for (std::size_t k = 0; k < 512; ++k)
      ASSERT_NEAR(heard[fade + k], clip(fade + k) * (1.0f - static_cast<float>(k) / 512.0f), 1e-9)
          << "room " << room << ", " << k << " frames into the fade";
    for (std::size_t f = fade + 512; f < heard.size(); ++f) ASSERT_EQ(heard[f], 0.0f) << "room " << room << ", " << f;
  }
}

TEST(Playback, PanLawsShapeTheTrack) {
  struct Case {
    PanLaw law;
    double pan;
    float left, right;
  };
  const Case cases[] = {{PanLaw::Linear, 0.5, 0.5f, 1.5f}, {PanLaw::Db3, 0.0, 0.70710677f, 0.70710677f}};
  for (const Case& c : cases) {
    Playback h(track(0.0, c.pan, c.law));
    h.block(512);
    EXPECT_NEAR(h.left(300) / Playback::at(300), c.left, 1e-5) << int(c.law);
    EXPECT_NEAR(h.right(300) / -Playback::at(300), c.right, 1e-5) << int(c.law);
  }
}

TEST(Playback, TransportCommandsMoveStopAndRestartTheClip) {
  Playback h(track(0.0));
  h.block(512);
  h.ctl->tick();
  // A reposition drains the old voice; the new one starts once the drain is done.
  ASSERT_TRUE(h.ctl->clock_reposition(0, 10000));
  h.ctl->flush();
  h.block(512);
  const std::size_t fade = 144;  // 3 ms at 48 kHz
  EXPECT_GT(h.left(0), 0.9f * Playback::at(512));
  EXPECT_EQ(h.left(fade), 0.0f);
  EXPECT_NEAR(h.left(511), Playback::at(10000 + 511), 1e-9);

  ASSERT_TRUE(h.ctl->clock_run(0, false));
  h.ctl->flush();
  h.block(512);
  EXPECT_GT(h.left(0), 0.0f);
  for (std::size_t f = fade; f < 512; ++f) ASSERT_EQ(h.left(f), 0.0f) << f;
  h.block(512);
  EXPECT_EQ(h.left(0), 0.0f);
  EXPECT_EQ(h.rt().clocks()[0].position, 10512u);

  // Started again where it stood: it fades back in from the clock's position.
  ASSERT_TRUE(h.ctl->clock_run(0, true));
  h.ctl->flush();
  h.block(512);
  EXPECT_EQ(h.left(0), 0.0f);
  EXPECT_NEAR(h.left(300), Playback::at(10512 + 300), 1e-9);
}

/// Two copies of the clip into a sum and the output, one through a latency
/// of `delay` frames (none: the plain copy alone feeds the sum's other side).
desc::GraphDesc playback_compensated(BlockFrames delay) {
  desc::GraphDesc g;
  g.add(U(1), R(), kind::Clip{source::Resident{clip_audio()}, {0, kFrames, true}, std::nullopt}, {})
      .add(U(5), R(), kind::Clip{source::Resident{clip_audio()}, {0, kFrames, true}, std::nullopt}, {})
      .add(U(30), R(), kind::Sum{})
      .add(U(31), R(), kind::Output{})
      .add(U(9), R(), kind::Clock{ClockId{1}});
  g.connect(U(1), R(), U(30), R());
  if (delay != 0) {
    g.add(U(6), R(), kind::Latency{delay}).connect(U(5), R(), U(6), R()).connect(U(6), R(), U(30), R());
  } else {
    g.connect(U(5), R(), U(30), R());
  }
  g.connect(U(30), R(), U(31), R());
  return g;
}

// The line that lines the plain copy up with the delayed one starts at its
// delay when the device starts: nothing was heard while it was stopped, so
// a line laid then, or one still waiting for its history when the device
// stopped, has no dry start to bridge.
TEST(Playback, AfterAStopTheCompensatedPathIsInLineFromTheFirstFrame) {
  constexpr BlockFrames kDelay = 64;
  struct Case {
    const char* what;
    BlockFrames before;       // the latency the device played with
    std::size_t played;       // frames it played before it stopped
    bool laid_while_stopped;  // the latency comes in while stopped
  };
  const Case cases[] = {
      {"laid while stopped", 0, 512, true},
      {"stopped before the line had its history", kDelay, 32, false},
  };
  for (const Case& c : cases) {
    Playback h(playback_compensated(c.before));
    h.block(c.played);
    h.ctl->tick();
    h.ctl->device_stopped();
    ASSERT_TRUE(h.ctl->holds_realtime()) << c.what;
    if (c.laid_while_stopped) {
      ASSERT_TRUE(h.ctl->replace_model(playback_compensated(kDelay), control::kAtOnce)) << c.what;
    }
    ASSERT_TRUE(h.ctl->reset_stopped(false)) << c.what;
    h.ctl->device_starting();
    h.block(512);
    // Silence for the delay, then both copies of the ramp on top of each other.
    for (std::size_t f = 0; f < kDelay; ++f) ASSERT_EQ(h.left(f), 0.0f) << c.what << " frame " << f;
    const auto from = static_cast<std::size_t>(std::lround(h.left(kDelay) / 2e-5f)) - 1;
    EXPECT_GE(from, c.played) << c.what;
    for (std::size_t f = kDelay; f < 512; ++f)
      ASSERT_NEAR(h.left(f), 2 * Playback::at(from + f - kDelay), 1e-7) << c.what << " frame " << f;
  }
}

/// A live hosted chain that passes its input on and is warm once `warm` is
/// set; it counts its primings and the starts that went on without it.
class WarmingChain final : public bridge::ChainRt {
 public:
  explicit WarmingChain(const bool& warm) : warm_(warm) {}
  bool visit(const bridge::ChainLink&, const bridge::Piece&, std::span<float>, std::span<float>,
             std::span<const desc::NoteEvent>, std::span<const double>, const chase::ChaseIndex*,
             bridge::Tally&) noexcept override {
    return false;
  }
  void suspend() noexcept override {}
  void prime() noexcept override { ++primes; }
  bool primed() const noexcept override { return warm_; }
  void end_priming(bridge::Tally&) noexcept override { ++given_up; }
  int primes = 0, given_up = 0;

 private:
  const bool& warm_;
};

class WarmingExchange final : public bridge::Exchange {
 public:
  std::unique_ptr<bridge::ChainRt> state(std::uint32_t, std::uint8_t, std::uint32_t, std::uint32_t) const override {
    auto rt = std::make_unique<WarmingChain>(warm);
    made = rt.get();
    return rt;
  }
  void wake(std::uint64_t, bridge::Tally&) const noexcept override {}
  bool warm = false;
  mutable WarmingChain* made = nullptr;
};

// A device start holds the clocks while the plan's hosted chains warm up:
// the plan plays as stopped until every chain it visits is warm, or for a
// second at most, and then the clip goes on from where its clock stood just
// as it does without a chain, so nothing of it is lost to a chain that was
// not ready. A plan without hosted chains starts at once.
TEST(Playback, ADeviceStartHoldsTheClocksUntilTheHostedChainsAreWarm) {
  struct Case {
    const char* what;
    bool chain;
    int warm_after;  // held blocks after which the chain is warm (-1 never)
    int held;        // blocks the clock waits
  };
  const Case cases[] = {
      {"no hosted chain", false, -1, 0},
      {"a chain warm after three blocks", true, 3, 4},
      {"a chain that never warms", true, -1, 94},  // a second of 512-frame blocks at 48 kHz
  };
  std::vector<float> unheld;  // the first block the clock runs in, without a chain
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fx = std::make_shared<WarmingExchange>();
    desc::GraphDesc g = track(0.0);
    if (c.chain) {
      auto link = std::make_shared<bridge::ChainLink>();
      link->exchange = fx;
      g.edges.erase(g.edges.begin());
      g.add(U(5), R(), kind::Bridge{link, nullptr, true}).connect(U(1), R(), U(5), R()).connect(U(5), R(), U(2), R());
    }
    Playback h(std::move(g));
    h.block(512);
    h.block(512);
    // Stopped, the device stops too; a play while it is stopped starts it.
    ASSERT_TRUE(h.ctl->clock_run(0, false));
    h.ctl->flush();
    h.block(512);
    h.block(512);
    h.ctl->tick();
    h.ctl->device_stopped();
    ASSERT_TRUE(h.ctl->holds_realtime());
    ASSERT_TRUE(h.ctl->reset_stopped(false));
    ASSERT_TRUE(h.ctl->clock_run(0, true));
    h.ctl->flush();
    h.ctl->device_starting();
    const std::uint64_t stood = h.rt().clocks()[0].position;
    int held = 0;
    for (; held < 200; ++held) {
      if (held == c.warm_after) fx->warm = true;
      h.block(512);
      if (h.rt().clocks()[0].position != stood) break;
      for (std::size_t f = 0; f < 512; ++f) ASSERT_EQ(h.left(f), 0.0f) << "block " << held << " frame " << f;
    }
    EXPECT_EQ(held, c.held);
    if (c.chain) {
      ASSERT_NE(fx->made, nullptr);
      EXPECT_EQ(fx->made->primes, 1);
      EXPECT_EQ(fx->made->given_up, c.warm_after < 0 ? 1 : 0);
    }
    EXPECT_EQ(h.rt().clocks()[0].position, stood + 512);
    if (unheld.empty()) {
      unheld = h.out;
      EXPECT_GT(unheld[2 * 300], 0.0f);
    } else {
      for (std::size_t i = 0; i < unheld.size(); ++i) ASSERT_EQ(h.out[i], unheld[i]) << "sample " << i;
    }
  }
}

// A plan whose latency grows (a hosted chain that now runs a block further
// behind) lays the compensating line again, longer: the audio it still holds
// plays on from the old line, nothing of it is lost to silence, and after the
// crossfade the path is in line at its new delay.
TEST(Playback, ACompensatingLineThatGrowsKeepsWhatItHolds) {
  struct Case {
    BlockFrames before, after;
  };
  // Within the line's length, and past it (a longer line, the history carried).
  const Case cases[] = {{528, 700}, {528, 1040}, {1040, 2064}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before << " -> " << c.after);
    Playback h(playback_compensated(c.before));
    std::vector<float> heard;
    const auto play = [&](std::size_t blocks) {
      for (std::size_t b = 0; b < blocks; ++b) {
        h.block(512);
        h.ctl->tick();
        for (std::size_t f = 0; f < 512; ++f) heard.push_back(h.left(f));
      }
    };
    play(8);
    ASSERT_TRUE(h.ctl->replace_model(playback_compensated(c.after), control::kAtOnce));
    play(16);
    // Both copies of the ramp, on top of each other, in line before the
    // change; from then on never silent (a delay that grows plays part of
    // what it held again).
    for (std::size_t f = 3072; f < 4096; ++f) ASSERT_NEAR(heard[f], 2 * Playback::at(f - c.before), 1e-6) << f;
    for (std::size_t f = 3072; f < heard.size(); ++f) ASSERT_GT(heard[f], 0.0f) << "silent at " << f;
    // Settled: in line at the new delay.
    for (std::size_t f = heard.size() - 2048; f < heard.size(); ++f)
      ASSERT_NEAR(heard[f], 2 * Playback::at(f - c.after), 1e-6) << f;
  }
}

TEST(Playback, AFaultInABlockPlaysSilenceUntilTheNextPublication) {
  Playback h(track(0.0));
  h.block(512);
  h.ctl->counters()->poisoned.set(1);
  h.block(512);
  EXPECT_EQ(h.left(100), 0.0f);
  h.ctl->tick();
  ASSERT_TRUE(h.ctl->replace_model(track(0.0), control::kAtOnce));
  h.block(512);
  EXPECT_GT(h.left(100), 0.0f);
}

}  // namespace
}  // namespace qor_graph::test
