// The peak windows between the block and the control thread: the block's
// peaks land in the window the writer has acknowledged, the reader takes the
// other one, and a window holding two meter layouts is never folded.

#include <cmath>
#include <thread>

#include "rt_fixture.hpp"

namespace qor_graph::test {
namespace {

using control::kAtOnce;
using meters::kMixedStamp;
using meters::kNoStamp;

/// What the level runner plays: a constant on both channels, which it also
/// raises into track meter 0's window slot, as a Meter op would.
struct LevelSettings {
  float left = 0.0f, right = 0.0f;
};
inline LevelSettings g_level;

void level_runner(rt::RunContext& cx) {
  for (std::uint64_t f = cx.offset; f < cx.offset + cx.count; ++f) {
    cx.out[f * cx.channels] = g_level.left;
    cx.out[f * cx.channels + 1] = g_level.right;
  }
  if (cx.peaks) cx.peaks->raise(meters::kTrackPeaks, std::fabs(g_level.left), std::fabs(g_level.right));
}

desc::GraphDesc shaped(std::uint64_t stamp) {
  desc::GraphDesc g = chain();
  g.meter_shape = {stamp, 1, 0, 0};
  return g;
}

/// A harness whose block plays `level` and writes into a fresh pair of windows.
struct Windows {
  Harness h{control::EngineOptions::make(512, 48000), shaped(5)};
  meters::PeakReader reader;

  Windows() : reader(attach()) {
    g_level = LevelSettings{};
    reader.layout_id = 5;
  }
  meters::PeakReader attach() {
    auto [w, r] = meters::peak_windows();
    h.rt().attach_peaks(std::move(w));
    h.rt().set_runner(&level_runner);
    return std::move(r);
  }
  void play(float l, float r, std::size_t frames = 512) {
    g_level = {l, r};
    h.block(frames);
  }
  /// The hold of track meter 0 and of the device mix, left then right.
  std::array<float, 4> held() const {
    const auto& p = reader.peak_hold;
    return {p[2 * meters::kTrackPeaks], p[2 * meters::kTrackPeaks + 1], p[0], p[1]};
  }
  std::uint64_t acked() const { return reader.windows()->acked.load(); }
};

TEST(PeakWindows, TheReaderTakesEachWindowOnceTheWriterHasMovedOn) {
  Windows w;
  w.play(0.25f, -0.125f);
  // Nothing asked for yet: the first merge takes the empty window 1 and asks for the next.
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.reader.flips(), 1u);
  EXPECT_FALSE(w.reader.merge()) << "the writer has not acknowledged flip 1";
  EXPECT_EQ(w.held(), (std::array<float, 4>{0, 0, 0, 0}));

  // The next block moves the writer to window 1; window 0 holds the first block.
  w.play(0.5f, 0.5f);
  EXPECT_EQ(w.acked(), 1u);
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.held(), (std::array<float, 4>{0.25f, 0.125f, 0.25f, 0.125f}));
  EXPECT_EQ(w.reader.folded, 1u);

  // A reader that falls behind: the writer keeps raising the one window,
  // so the blocks in between fold into it at their maximum.
  w.play(0.75f, 0.0625f);
  w.play(0.3f, 0.2f);
  w.play(0.1f, 0.1f);
  ASSERT_TRUE(w.reader.merge());  // the 0.5 block's window
  EXPECT_EQ(w.held(), (std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f}));
  std::fill(w.reader.peak_hold.begin(), w.reader.peak_hold.end(), 0.0f);
  w.play(0.01f, 0.02f);  // moves the writer on
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.held(), (std::array<float, 4>{0.75f, 0.2f, 0.75f, 0.2f}));
  // The window taken was cleared: the writer's next window starts from silence.
  std::fill(w.reader.peak_hold.begin(), w.reader.peak_hold.end(), 0.0f);
  w.play(0, 0);
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.held(), (std::array<float, 4>{0.01f, 0.02f, 0.01f, 0.02f}));
  EXPECT_EQ(w.reader.skipped, 0u);
}

TEST(PeakWindows, TheBoundaryIsTheFirstBlockAfterTheFlip) {
  // Both sub-blocks of a 1,000-frame block land in one window, and a flip
  // asked for after it moves the writer only at the next block's start.
  Windows w;
  w.play(0.5f, 0.5f, 1000);
  ASSERT_TRUE(w.reader.merge());
  EXPECT_FALSE(w.reader.merge());
  w.play(0.2f, 0.2f, 1000);
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.held(), (std::array<float, 4>{0.5f, 0.5f, 0.5f, 0.5f}));
  std::fill(w.reader.peak_hold.begin(), w.reader.peak_hold.end(), 0.0f);
  w.play(0, 0, 1000);
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.held(), (std::array<float, 4>{0.2f, 0.2f, 0.2f, 0.2f}));
}

TEST(PeakWindows, AWindowSpanningAPlanSwitchIsMixedAndANewLayoutReplacesTheHold) {
  Windows w;
  w.play(0.5f, 0.5f);
  ASSERT_TRUE(w.reader.merge());  // the writer's window after this is window 1
  w.play(0.5f, 0.5f);
  EXPECT_EQ(w.reader.windows()->stamps[1].load(), 5u);
  // A new layout adopted 100 frames into the next block: one window, two layouts.
  ASSERT_TRUE(w.h.ctl->replace_model(shaped(9), w.h.counters().cursor.get() + 100));
  w.play(0.9f, 0.9f);
  EXPECT_EQ(w.reader.windows()->stamps[1].load(), kMixedStamp);
  ASSERT_TRUE(w.reader.merge());  // takes window 0 (layout 5)
  const auto before = w.held();
  w.play(0.3f, 0.3f);
  ASSERT_TRUE(w.reader.merge());  // the mixed window: dropped
  EXPECT_EQ(w.reader.skipped, 1u);
  EXPECT_EQ(w.held(), before);

  // A window of the new layout alone: dropped while no reset is pending...
  w.play(0.4f, 0.4f);
  EXPECT_EQ(w.reader.windows()->stamps[0].load(), 9u);
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.reader.skipped, 2u);
  EXPECT_EQ(w.reader.layout_id, 5u);
  // ...and with one pending for it, it replaces what the hold had.
  w.reader.mismatch = true;
  w.reader.pending_layout = 9;
  w.reader.peak_hold[100] = 1.0f;
  w.play(0.35f, 0.25f);
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.reader.layout_id, 9u);
  EXPECT_TRUE(w.reader.awaiting);
  EXPECT_EQ(w.reader.awaited_layout, 9u);
  EXPECT_FALSE(w.reader.mismatch);
  EXPECT_EQ(w.reader.peak_hold[100], 0.0f);
  EXPECT_EQ(w.held(), (std::array<float, 4>{0.4f, 0.4f, 0.4f, 0.4f}));
}

TEST(PeakWindows, AClosedOrWaitingReaderDropsWindowsUntilItsMark) {
  Windows w;
  w.reader.sync_state = 0;
  for (int i = 0; i < 2; ++i) {
    w.play(0.5f, 0.5f);
    ASSERT_TRUE(w.reader.merge());
  }
  EXPECT_EQ(w.reader.skipped, 2u);
  EXPECT_EQ(w.reader.folded, 0u);
  // Waiting from flip 2: the window in use at the mark and the one answered
  // for it are dropped; the first written wholly after it is taken.
  w.reader.sync_state = 1;
  w.reader.sync_mark = w.reader.flips();
  for (std::uint64_t i = 3; i <= 4; ++i) {
    w.play(0.5f, 0.5f);
    ASSERT_TRUE(w.reader.merge());
    EXPECT_EQ(w.reader.skipped, i);
    EXPECT_EQ(w.reader.sync_state, 1u);
  }
  w.play(0.5f, 0.5f);
  ASSERT_TRUE(w.reader.merge());
  EXPECT_EQ(w.reader.sync_state, 2u);
  EXPECT_EQ(w.reader.folded, 1u);
  EXPECT_EQ(w.held()[0], 0.5f);
}

TEST(PeakWindows, ADrainWhileStoppedTakesBothWindowsWithoutAFlip) {
  for (const bool answered : {true, false}) {
    Windows w;
    w.play(0.25f, 0.25f);
    ASSERT_TRUE(w.reader.merge());
    if (answered) w.play(0.5f, 0.5f);  // window 0 complete, window 1 in use
    auto* writer = w.h.rt().peak_writer();
    ASSERT_NE(writer, nullptr);
    const auto flips = w.reader.flips();
    w.reader.drain(*writer);
    EXPECT_EQ(w.reader.flips(), flips);
    EXPECT_EQ(w.held()[0], answered ? 0.5f : 0.25f) << answered;
    EXPECT_EQ(writer->local_stamp(), kNoStamp);
    for (const auto& s : w.reader.windows()->stamps) EXPECT_EQ(s.load(), kNoStamp);
    // The writer tags its next window afresh.
    w.play(0.125f, 0.125f);
    EXPECT_EQ(w.reader.windows()->stamps[writer->window()].load(), 5u);
  }
}

TEST(PeakWindows, AReaderOnAnotherThreadTakesWhatTheBlocksWrote) {
  Windows w;
  g_level = {0.5f, 0.25f};
  std::atomic<bool> stop{false};
  std::thread device([&] {
    std::vector<float> out(2 * 64);
    while (!stop.load()) {
      auto hold = w.h.cell->try_realtime();
      if (hold) hold->process_guarded(out);
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (w.reader.folded < 50 && std::chrono::steady_clock::now() < until) {
    (void)w.reader.merge();
    std::this_thread::yield();
  }
  stop.store(true);
  device.join();
  EXPECT_GE(w.reader.folded, 50u);
  EXPECT_EQ(w.reader.skipped, 0u);
  EXPECT_EQ(w.held(), (std::array<float, 4>{0.5f, 0.25f, 0.5f, 0.25f}));
}

TEST(PeakWindows, MeterOpsRaiseTheSlotOfTheirSection) {
  struct Case {
    double id;
    std::optional<std::size_t> slot;
  };
  const Case cases[] = {
      {65536 + 3, 11},
      {65536 + 511, 519},
      {65536 + 512, std::nullopt},  // past the tracks: never a bus's slot
      {2 * 65536 + 127, 647},
      {3 * 65536, 648},
      {4 * 65536 + 3, 3},
      {4 * 65536 + 8, std::nullopt},
      {5 * 65536 + 1280, 2056},
      {5 * 65536 + 1281, std::nullopt},
      {6 * 65536, std::nullopt},
      {-1, std::nullopt},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(meters::peak_slot(c.id), c.slot) << c.id;
}

}  // namespace
}  // namespace qor_graph::test
