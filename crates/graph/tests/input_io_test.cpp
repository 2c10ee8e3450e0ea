// The input IO callback driven block by block: the take handshake, stamped
// blocks in the capture rings, meters and overs, gain ramps, lost frames and
// the continuity flags; none of it allocates.

#include <cmath>

#include "input_fixture.hpp"

namespace qor_graph::test {
namespace input_io_test {

// Follows the request word through one take. Starting moves it from 0 to 1 and stopping from 1 to
// 2; the IO callback acknowledges each value during a block, and the next take would be 3.
TEST_F(InputIoTest, TakeHandshakeStampsBlocksAndFillsTheSlots) {
  open();
  block(0, 64);  // no take: metered, not captured
  EXPECT_EQ(consumer->available(), 0u);
  EXPECT_EQ(seen->last.flags, 5u);

  const auto s = dev->try_start_take();
  ASSERT_TRUE(s.started);
  EXPECT_EQ(s.epoch, 1u);
  EXPECT_FALSE(dev->try_start_take().started) << "a take runs already";
  block(64, 64);
  block(128, 64);
  EXPECT_EQ(ack(), 1u);
  EXPECT_EQ(seen->last.flags, 7u);
  const auto st = stamps();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].request, 1u);
  EXPECT_EQ(st[0].sample_time, 64u);
  // The fixture's clock: 1,000,000 plus 1000 for each of the 64 frames before this block.
  EXPECT_EQ(st[0].host_time, 1'000'000u + 64'000u);
  EXPECT_EQ(st[0].frames, 64u);
  EXPECT_EQ(st[1].sample_time, 128u);
  EXPECT_EQ(st[1].flags, 0u);
  EXPECT_EQ(consumer->available(), 128u);
  // 128 frames of two channels make 256 floats, so got[255] is the last frame's second channel.
  std::vector<float> got(2 * 128);
  ASSERT_EQ(consumer->read_interleaved(got.data(), 128), 128u);
  EXPECT_EQ(got[0], 0.25f);
  EXPECT_EQ(got[255], 0.25f);

  input::TakeStopper stopper(dev->capture()->control());
  // A stop names the epoch of the take it means. The first call moves the word from 1 to 2, the
  // repeat finds take 1 already past, and 2 is refused because it is the stop's own number, not a
  // take's.
  EXPECT_EQ(stopper.stop(1), cap::StopResult::Stopped);
  EXPECT_EQ(stopper.stop(1), cap::StopResult::AlreadyPast);
  EXPECT_EQ(stopper.stop(2), cap::StopResult::Refused);
  // Stores nothing but is still needed: the callback sees and acknowledges the stop only when a
  // block runs.
  block(192, 64);
  EXPECT_EQ(ack(), 2u);
  EXPECT_TRUE(dev->capture()->acked_at_least(2));
  const auto head = dev->capture()->take_head(1), end = dev->capture()->take_end(1);
  EXPECT_TRUE(head.holds && end.holds);
  EXPECT_EQ(head.stamp, 64u);
  // The end is exclusive: the last captured block starts at 128 and has 64 frames.
  EXPECT_EQ(end.stamp, 192u);
  EXPECT_EQ(consumer->available(), 0u) << "a block after the stop is not captured";
  EXPECT_EQ(seen->last.captured_frames, 128u);
}

// With the word still at 0, stopping take 1 moves it straight to 2. The following start therefore
// gets 3, and a stop that arrives early cannot be lost.
TEST_F(InputIoTest, AStopBeforeTheStartSkipsTheTake) {
  open();
  input::TakeStopper stopper(dev->capture()->control());
  EXPECT_EQ(stopper.stop(1), cap::StopResult::StoppedBeforeStart);
  EXPECT_EQ(stopper.epoch(), 2u);
  const auto s = dev->try_start_take();
  ASSERT_TRUE(s.started);
  EXPECT_EQ(s.epoch, 3u) << "the stopped take never runs; the next one does";
}

// The raw values are measured before the gain and the gained values after it. 6 dB is a factor of
// 10^0.3, about 1.995, so 0.6 becomes about 1.197 and goes over full scale, while 0.25 only
// reaches about 0.5.
TEST_F(InputIoTest, MetersPeaksRmsAndOversBeforeAndAfterTheGain) {
  open();
  auto view = dev->view();
  view.set_gain_db(6.0);  // ramps over the first block, then ×1.995
  for (std::uint64_t b = 0; b < 20; ++b)
    block(b * 64, 64, [](std::uint32_t, std::uint32_t c) { return c ? -0.25f : 0.6f; });
  const auto& r = seen->last;
  EXPECT_FLOAT_EQ(r.raw.peak[0], 0.6f);
  // The samples are -0.25, so the peak is taken from the magnitude.
  EXPECT_FLOAT_EQ(r.raw.peak[1], 0.25f);
  EXPECT_NEAR(r.gained.peak[0], 0.6f * std::pow(10.0f, 0.3f), 1e-5);
  EXPECT_EQ(r.raw_overs, 0u);
  // One over per block, although every frame of the later blocks exceeds full scale.
  EXPECT_EQ(r.gain_overs, 20u) << "the ramp reaches full gain at the first block's last frame";
  EXPECT_EQ(r.gained.clips, 20u);
  EXPECT_EQ(r.raw.clips, 0u);
  EXPECT_GT(r.raw.rms[0], 0.0f);
  EXPECT_LT(r.raw.rms[0], 0.6f) << "the RMS follows with its time constant";
  const auto lv = view.level();
  EXPECT_TRUE(lv.running);
  EXPECT_TRUE(lv.clipped);
  // About 1.56 dB; the level comes from the gained peak, not the raw one.
  EXPECT_NEAR(lv.db, 20 * std::log10(0.6 * std::pow(10.0, 0.3)), 1e-3);
  // Takes effect in the view at once, with no further block.
  view.clear_clip();
  EXPECT_FALSE(view.level().clipped);
  EXPECT_EQ(r.zero_cycles, 0u);
}

// The ramp over n frames moves by 1/n of the change per frame and has its first step on frame 0:
// from 1 to 3 over 4 frames gives 1.5, 2, 2.5, 3. At unity the samples must come through bit for
// bit, hence the exact comparison.
TEST_F(InputIoTest, GainRampsAcrossOneBlockAndUnityIsBitExact) {
  open();
  ASSERT_TRUE(dev->try_start_take().started);
  const float odd = 0.123456789f;
  block(0, 4, odd);
  dev->view().set_gain_db(20.0 * std::log10(3.0));  // 1 → 3 over the next block
  block(4, 4, 1.0f);
  block(8, 4, 1.0f);
  std::vector<float> got(2 * 12);
  ASSERT_EQ(consumer->read_interleaved(got.data(), 12), 12u);
  EXPECT_EQ(got[0], odd);
  EXPECT_EQ(got[7], odd);
  const float ramp[4] = {1.5f, 2.0f, 2.5f, 3.0f};
  // Two floats per frame, so the second block starts at index 8 and the third at 16.
  for (int f = 0; f < 4; ++f) EXPECT_NEAR(got[8 + 2 * f], ramp[f], 1e-5) << f;
  EXPECT_NEAR(got[16], 3.0f, 1e-5);
}

// The gain is capped at 16, where 30 dB would be about 31.6. Infinities and NaN fall back to
// unity, even negative infinity, which does not mute.
TEST_F(InputIoTest, GainInDbTable) {
  open();
  auto view = dev->view();
  struct Case {
    double db;
    float gain;
  } cases[] = {{0.0, 1.0f}, {30.0, 16.0f}, {INFINITY, 1.0f}, {NAN, 1.0f}, {-INFINITY, 1.0f}, {-20.0, 0.1f}};
  for (const auto& c : cases) {
    view.set_gain_db(c.db);
    // The gain is stored as the bit pattern of a float in an atomic integer, so it is cast back
    // before comparing.
    EXPECT_FLOAT_EQ(std::bit_cast<float>(dev->shared().gain_bits.load()), c.gain) << c.db;
  }
}

// Two channels are requested from a device that has one; its sample is copied to both, and the
// second meter follows the first.
TEST_F(InputIoTest, MonoDeviceFeedsBothChannels) {
  script->streams = {1};
  open(2);
  ASSERT_TRUE(dev->try_start_take().started);
  block(0, 8, [](std::uint32_t f, std::uint32_t) { return 0.01f * f; });
  std::vector<float> got(16);
  ASSERT_EQ(consumer->read_interleaved(got.data(), 8), 8u);
  for (int f = 0; f < 8; ++f) {
    EXPECT_EQ(got[2 * f], 0.01f * f);
    EXPECT_EQ(got[2 * f + 1], 0.01f * f);
  }
  EXPECT_EQ(seen->last.raw.peak[1], seen->last.raw.peak[0]);
}

// Channels are counted through the streams in order. Stream 0 has one, so the device's second
// channel is the first of stream 1 (0.1), and 0.2 is not captured.
TEST_F(InputIoTest, SecondChannelIsTheDevicesSecondAcrossStreams) {
  script->streams = {1, 2};
  open(2);
  ASSERT_TRUE(dev->try_start_take().started);
  // Stream 0 carries 0.5; stream 1's buffer (channels 0.1 / 0.2) lies after it.
  buf.clear();
  // Each stream's samples lie together: four floats for stream 0, then four pairs for stream 1.
  for (int f = 0; f < 4; ++f) buf.push_back(0.5f);
  for (int f = 0; f < 4; ++f) {
    buf.push_back(0.1f);
    buf.push_back(0.2f);
  }
  io({0.0, 1, 1.0, 7}, ca::Input::synthetic(buf, script->streams, 4));
  std::vector<float> got(8);
  ASSERT_EQ(consumer->read_interleaved(got.data(), 4), 4u);
  EXPECT_EQ(got[0], 0.5f);
  EXPECT_EQ(got[1], 0.1f);
}

// Lost frames are counted apart from gaps in time. The ring holds 128 frames, so the blocks at 128
// and 192 are dropped, and the next stored stamp reports 128 missing with no flag, because the
// device's clock ran on without a break.
TEST_F(InputIoTest, AFullRingLosesFramesThatTheNextStampReportsMissing) {
  script->frames = 64;
  open(2, 0.0);  // the smallest ring: two buffers
  ASSERT_TRUE(dev->try_start_take().started);
  block(0, 64);
  block(64, 64);
  block(128, 64);  // no room
  block(192, 64);  // no room
  EXPECT_EQ(seen->last.lost_frames, 128u);
  // Reading both stored blocks makes room for the one at 256.
  std::vector<float> drop(2 * 128);
  ASSERT_EQ(consumer->read_interleaved(drop.data(), 128), 128u);
  block(256, 64);
  const auto st = stamps();
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[2].sample_time, 256u);
  EXPECT_EQ(st[2].missing, 128u);
  EXPECT_EQ(st[2].flags, 0u);
}

TEST_F(InputIoTest, ContinuityFlagsAtTheGapThreshold) {
  // 48 kHz: half a second is 24000 frames.
  struct Case {
    const char* what;
    // The first block ends at 100064, so -1 starts the second at 100063. Exactly 24000 frames
    // ahead is still a small gap; 24001 is a discontinuity, as is any step back.
    std::int64_t next;  ///< the second block's start relative to the first's end
    std::uint32_t flags;
  } cases[] = {{"contiguous", 0, 0},
               {"small gap", 100, input::kSmallGap},
               {"at the threshold", 24000, input::kSmallGap},
               {"one frame more", 24001, input::kDiscontinuity},
               {"backwards", -1, input::kDiscontinuity}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous device goes before open() replaces `hal`, and each case starts with fresh
    // counters.
    dev.reset();
    open();
    ASSERT_TRUE(dev->try_start_take().started);
    block(100000, 64);
    block(static_cast<std::uint64_t>(100064 + c.next), 64);
    const auto st = stamps();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[1].flags, c.flags);
    // Counts jumps ahead of either size, but no step back.
    EXPECT_EQ(seen->last.forward_jumps, c.next > 0 ? 1u : 0u);
  }
}

// A large jump breaks a take that already has a stamp; without one, the take simply begins at the
// block after the jump.
TEST_F(InputIoTest, ADiscontinuityBeforeTheFirstStampMovesTheHeadAfterItBreaksTheTake) {
  open(2, 0.0);
  ASSERT_TRUE(dev->try_start_take().started);
  block(0, 64);
  EXPECT_EQ(dev->capture()->take_head(1).stamp, 0u);
  block(64, 64);
  block(500000, 64);  // a jump of more than half a second
  EXPECT_EQ(dev->capture()->take_head(1).stamp, 0u) << "after the first stamp a jump breaks, never moves the head";
  // Holds the epoch of the broken take.
  EXPECT_EQ(dev->shared().broken_word.load(), 1u);
  // The end stays after the last contiguous block, 64 + 64 = 128, and does not move to 500064.
  EXPECT_EQ(dev->capture()->take_end(1).stamp, 128u) << "a broken take's end stays";
  // The callback only marks the break; it is this call that moves the request from 1 to 2 and so
  // lets the next take start as 3.
  ASSERT_TRUE(dev->check());  // the check ends the broken take
  EXPECT_EQ(dev->capture()->requested(), 2u);
  EXPECT_STREQ(dev->take_stop_reason(), "clockReset");

  // A take whose first block is a jump starts at it.
  ASSERT_TRUE(dev->try_start_take().started);
  (void)stamps();
  // The first two blocks still fill the smallest ring, so they are read out to make room for the
  // next one.
  std::vector<float> drain(2 * 128);
  (void)consumer->read_interleaved(drain.data(), 128);
  block(700000, 64);
  EXPECT_EQ(dev->capture()->take_head(3).stamp, 700000u);
}

// A block with no frames or without a usable sample time is counted as unusable and neither
// metered nor captured. The last case starts 32 frames below 2^48 and ends 32 above it.
TEST_F(InputIoTest, UnusableBlocksMeterNothing) {
  open();
  ASSERT_TRUE(dev->try_start_take().started);
  struct Case {
    const char* what;
    std::uint32_t frames;
    std::uint32_t flags;
    double sample_time;
  } cases[] = {{"no frames", 0, 7, 0.0},
               {"no sample time", 64, QOR_CA_TIME_HOST_VALID, 0.0},
               {"fractional sample time", 64, 7, 10.5},
               {"negative sample time", 64, 7, -64.0},
               {"end past 2^48", 64, 7, 281474976710656.0 - 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counters add up over the cases, so each case compares with the values from just before
    // it.
    const auto metered = dev->shared().metered.load();
    const auto unusable = dev->shared().unusable.load();
    buf.assign(std::size_t{c.frames} * 2, 0.5f);
    // Calls io() directly because block() takes a whole, unsigned sample time.
    io({c.sample_time, 5, 1.0, c.flags}, ca::Input::synthetic(buf, script->streams, c.frames));
    EXPECT_EQ(dev->shared().metered.load(), metered);
    EXPECT_EQ(dev->shared().unusable.load(), unusable + 1);
    // A take request must not wait for a good block, so it is acknowledged even when the block is
    // rejected.
    EXPECT_EQ(ack(), 1u) << "acknowledged all the same";
  }
  EXPECT_EQ(consumer->available(), 0u);
  // Only the case past 2^48 counts here, and it is the one that the check reports.
  EXPECT_EQ(dev->shared().implausible_ends.load(), 1u);
  const auto r = dev->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "another client changed the device's implausible input sample time from 0 to 1");
}

// The time stamp is used although the samples are absent. The block at 64 moves the end to 128, so
// the one at 128 is on time and carries no flag, but its stamp reports 64 frames missing.
TEST_F(InputIoTest, ABlockWithoutDataKeepsTheClockAndCountsAsMissing) {
  open();
  ASSERT_TRUE(dev->try_start_take().started);
  block(0, 64);
  buf.assign(128, 0.5f);
  io({64.0, 5, 1.0, 7}, ca::Input::synthetic(buf, script->streams, 64, /*no_data=*/true));
  EXPECT_EQ(dev->capture()->take_end(1).stamp, 128u) << "its time still moves the take's end";
  block(128, 64);
  const auto st = stamps();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1].flags, 0u) << "no gap: the block without data was on time";
  EXPECT_EQ(st[1].missing, 64u);
  EXPECT_EQ(seen->last.forward_jumps, 0u);
}

TEST_F(InputIoTest, LayoutMismatchIsCountedAndRefusedByTheCheck) {
  open();
  // The device was opened on one stereo stream, and this block arrives as one mono stream.
  const std::vector<std::uint32_t> other{1};
  buf.assign(64, 0.5f);
  io({0.0, 5, 1.0, 7}, ca::Input::synthetic(buf, other, 64));
  EXPECT_EQ(dev->shared().layout_mismatches.load(), 1u);
  const auto r = dev->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "another client changed the device's input stream layout from 0 to 1");
  // The check remembers the count it last reported, so only a new mismatch fails again.
  EXPECT_TRUE(dev->check()) << "reported once";
}

TEST_F(InputIoTest, NonFiniteSamplesNeverReachTheMeter) {
  open();
  // One NaN on channel 0 in frame 3 and an infinity on both channels in frame 4: three bad
  // samples, yet the count rises by one for the block.
  block(0, 16, [](std::uint32_t f, std::uint32_t c) { return f == 3 && c == 0 ? NAN : (f == 4 ? INFINITY : 0.5f); });
  EXPECT_EQ(dev->shared().non_finite.load(), 1u);
  const auto& r = seen->last;
  EXPECT_TRUE(std::isfinite(r.raw.peak[0]));
  EXPECT_TRUE(std::isfinite(r.raw.rms[0]));
  // The peak shows the largest finite float in place of infinity, so the meter values stay finite.
  EXPECT_EQ(r.raw.peak[0], std::numeric_limits<float>::max());
}

// An all-zero block extends the silent run and a single sounding one resets it. -120 dB is the
// level shown both before the first block and after a stop, even though the last block was at 0.5.
TEST_F(InputIoTest, SilenceRunsAndStoppedLevels) {
  open();
  EXPECT_EQ(dev->view().level().db, -120.0) << "an empty history";
  for (std::uint64_t b = 0; b < 5; ++b) block(b * 64, 64, 0.0f);
  EXPECT_EQ(seen->last.zero_cycles, 5u);
  EXPECT_EQ(dev->shared().silent_run.load(), 5u);
  block(320, 64, 0.5f);
  EXPECT_EQ(seen->last.zero_cycles, 0u);
  ASSERT_TRUE(dev->stop());
  EXPECT_TRUE(dev->held());
  EXPECT_EQ(dev->view().level().db, -120.0) << "a stopped device";
  EXPECT_GE(seen->stops, 2u) << "at open and at the reclaim";
}

// The IO callback and the device thread share one cell. After stop() the device thread holds it,
// so a late callback leaves without metering, and the miss shows up in the status of the next
// cycle that runs.
TEST_F(InputIoTest, ABusyCellCountsAMissAndSkipsTheCycle) {
  open();
  ASSERT_TRUE(dev->stop());  // the device thread holds the cell now
  const auto metered = dev->shared().metered.load();
  block(0, 64);
  EXPECT_EQ(dev->shared().metered.load(), metered);
  ASSERT_TRUE(dev->start());
  block(64, 64);
  EXPECT_EQ(seen->last.skipped_cycles, 1u);
}

TEST_F(InputIoTest, FreshRingsCarryTheEpochsOverAndCloseTheOldWord) {
  open();
  ASSERT_TRUE(dev->try_start_take().started);
  block(0, 64);
  // Two layers: the outer result carries an error, and an empty inner value means the rings cannot
  // be replaced now.
  auto busy = dev->fresh_rings();
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy) << "not while a take runs";
  const auto old = dev->capture()->control();
  ASSERT_TRUE(dev->request_end());
  // Ending the take only writes the request. This block lets the callback acknowledge 2, after
  // which the rings may be replaced.
  block(64, 64);  // acknowledges 2
  auto fresh = dev->fresh_rings();
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(*fresh);
  EXPECT_NE(old->request_word().load() & cap::kRetired, 0u);
  input::TakeStopper stale(old);
  EXPECT_EQ(stale.stop(3), cap::StopResult::Refused) << "a closed word";
  // The new control word goes on from 2, so epochs stay unique across the swap and the next take
  // is 3.
  EXPECT_EQ(dev->capture()->requested(), 2u);
  // The old consumer belongs to the replaced rings, so it gives way to the new one before anything
  // is read.
  consumer = std::move(**fresh);
  const auto s = dev->try_start_take();
  EXPECT_EQ(s.epoch, 3u);
  block(128, 64);
  const auto st = stamps();
  // The stamp of the block at 0 was never popped and stayed in the old rings.
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].request, 3u);
}

// Closing returns the publisher and the last request so that a new device can carry on the
// numbering. Without continue_epochs() the second device would begin again at 1.
TEST_F(InputIoTest, CloseHandsThePublisherBackAndEpochsContinue) {
  open();
  ASSERT_TRUE(dev->try_start_take().started);
  ASSERT_TRUE(dev->request_end());
  // No block follows the end request, so last_request is the value asked for, not one acknowledged
  // by the callback.
  auto rep = dev->close_reporting();
  EXPECT_TRUE(rep.held);
  EXPECT_TRUE(rep.destroyed);
  EXPECT_TRUE(rep.publisher);
  EXPECT_EQ(rep.last_request, 2u);
  EXPECT_FALSE(hal->proc);
  dev.reset();
  open();
  // The epochs are continued while the device is stopped, before its first take.
  ASSERT_TRUE(dev->stop());
  dev->continue_epochs(rep.last_request);
  EXPECT_EQ(dev->capture()->requested(), 2u);
  ASSERT_TRUE(dev->start());
  EXPECT_EQ(dev->try_start_take().epoch, 3u);
}

// Each case changes one property that makes the probe refuse the device. 31 frames at 48 kHz last
// 645,833 ns and are refused, while 32 frames, cut to 666,666 ns, are just accepted. The integer
// format differs from a good one only in lacking the float flag.
TEST_F(InputIoTest, ProbeRefusals) {
  struct Case {
    const char* what;
    std::function<void(ScriptedInputHal::Script&)> script;
    const char* message;
  } cases[] = {
      {"dead", [](auto& s) { s.alive = false; }, "the device is not alive"},
      {"hogged", [](auto& s) { s.hog = 42; }, "process 42 holds the device in hog mode"},
      {"no channels", [](auto& s) { s.streams = {}; }, "the device has 0 output channels; the graph needs 1"},
      {"period below the floor",
       [](auto& s) {
         s.rate = 48000;
         s.frames = 31;
       },
       "device block period 645833 ns is below the supported floor of 666666 ns (32 frames @ 48 kHz, 64 @ 96 kHz)"},
      {"integer format",
       [](auto& s) { s.formats = {{48000, ca::FORMAT_LINEAR_PCM, ca::FORMAT_FLAG_PACKED, 4, 1, 32}}; },
       "output stream 0 is not native 32-bit float linear PCM (StreamFormat { sample_rate: 48000, format_id: "
       "1819304813, "
       "flags: 8, bytes_per_frame: 4, channels_per_frame: 1, bits_per_channel: 32 })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh script per case keeps one case's change out of the next.
    auto s = std::make_shared<ScriptedInputHal::Script>();
    c.script(*s);
    ScriptedInputHal h(s);
    auto r = input::probe_input(h, 7);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // 666,666 ns exactly: 32 frames at 48 kHz.
  auto s = std::make_shared<ScriptedInputHal::Script>();
  s->frames = 32;
  ScriptedInputHal h(s);
  auto ok = input::probe_input(h, 7);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->uid, "scripted-in");
  // The latency values come back in the order in which the HAL gave them.
  EXPECT_EQ(ok->input_values, (std::array<std::uint32_t, 3>{3, 4, 5}));
}

}  // namespace input_io_test
}  // namespace qor_graph::test
