// What a song sounds like, caught where it leaves the engine: a song built
// over JSON-RPC plays on an ALSA default device that writes to a file, and
// the file is read back sample by sample and through sox against what the
// clips, the mix controls, the volume lane and the loop range should give.
// The clip files hold signals that tell what was heard: a ramp whose left
// channel counts the file's frames over a constant right channel (the right
// then reads the gain applied, the ratio the frame played), or a constant.
#include <cmath>
#include <thread>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard {

using namespace control_fixture;

#if defined(QOR_ALSA_HAL_LIBRARY)

using file_device::kScale;
using file_device::ramp_frame;
using file_device::ramp_wav;

std::string constant_wav(std::size_t frames, float level) {
  return float_wav(std::vector<float>(2 * frames, level), 2, 48000);
}

double db(double amplitude) { return 20.0 * std::log10(amplitude); }

/// A song on the file device: deck A's scene "A" at `bpm`, tracks and clips
/// added over the wire.
class Heard : public file_device::Song {
 protected:
  void SetUp() override {
    if (!file_device::have_sox()) GTEST_SKIP() << "no sox";
    ASSERT_TRUE(core.started);
    open("Heard");
  }
};

/// The output frame k of a clip resampled by `ratio` with the 5-point
/// Lagrange reader: primed so that output frame 0 lines up with source frame 0.
std::vector<float> lagrange(const std::vector<float>& src, double ratio, std::size_t frames) {
  std::vector<float> out;
  double phase = 1.0;
  std::array<float, 5> ring{};
  std::size_t oldest = 0, next = 0;
  const auto step = [&](bool emit) {
    for (; phase >= 1.0; phase -= 1.0) {
      ring[oldest] = next < src.size() ? src[next] : 0.0f;
      ++next;
      oldest = (oldest + 1) % 5;
    }
    const float f = static_cast<float>(phase);
    float x[5];
    for (std::size_t i = 0; i < 5; ++i) x[i] = ring[(oldest + i) % 5];
    const float v = x[0] * (f + 1) * f * (f - 1) * (f - 2) / 24 - x[1] * (f + 2) * f * (f - 1) * (f - 2) / 6 +
                    x[2] * (f + 2) * (f + 1) * (f - 1) * (f - 2) / 4 - x[3] * (f + 2) * (f + 1) * f * (f - 2) / 6 +
                    x[4] * (f + 2) * (f + 1) * f * (f - 1) / 24;
    phase += ratio;
    if (emit) out.push_back(v);
  };
  for (long p = std::lround(2.0 / ratio); p > 0; --p) step(false);
  while (out.size() < frames) step(true);
  return out;
}

// At 240 bpm a bar is 48,000 frames and the scene loops every 192,000: a
// ramp at bar 1, a 44.1 kHz sine at bar 2 and a mono 24-bit AIFF at bar 3,
// each on its own track, then silence to the loop's end.
TEST_F(Heard, ClipsStartAtTheirBarsFramesAtTheirOwnRatesAndChannels) {
  c.ok("transport.setBPM", R"({"bpm":240})");
  std::vector<float> sine(2 * 44100);
  for (std::size_t i = 0; i < 44100; ++i)
    sine[2 * i] = sine[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 1000.0 * i / 44100.0));
  const fs::path mono = out.path / "mono.aiff";
  file_device::sox(fmt::format("-n -r 48000 -c 1 -b 24 '{}' synth 0.5 sine 500 vol 0.5", mono.string()));
  ASSERT_TRUE(fs::exists(mono));
  add_clip(track("Ramp"), file("ramp.wav", ramp_wav(48000)), 0.0);
  add_clip(track("Sine"), file("sine.wav", float_wav(sine, 2, 44100)), 1.0);
  add_clip(track("Mono"), mono, 2.0);
  const std::vector<float> s = play_for(48000 * 5);
  const std::size_t first = first_sound(s);
  ASSERT_LT(2 * (first + 192000), s.size()) << "nothing heard";

  // The ramp sounds from its first frame, frame for frame, at unity gain.
  for (std::size_t k = 0; k < 48000; ++k) {
    ASSERT_NEAR(ramp_frame(s, first + k), static_cast<double>(k), 0.01) << k;
    ASSERT_EQ(s[2 * (first + k) + 1], 0.5f) << k;
  }
  // The 44.1 kHz clip starts on bar 2's frame (its 44,100th file frame is
  // the 48,000th output frame) and plays resampled.
  const std::vector<float> want = lagrange(
      [&] {
        std::vector<float> l(44100);
        for (std::size_t i = 0; i < l.size(); ++i) l[i] = sine[2 * i];
        return l;
      }(),
      44100.0 / 48000.0, 48000);
  for (std::size_t k = 0; k < 48000; ++k) {
    ASSERT_NEAR(s[2 * (first + 48000 + k)], want[k], 1e-5) << k;
    ASSERT_EQ(s[2 * (first + 48000 + k) + 1], s[2 * (first + 48000 + k)]) << k;
  }
  auto sine_stat = file_device::sox_stat(played, first + 48000 + 2400, 43200);
  EXPECT_NEAR(sine_stat["Rough   frequency"], 1000.0, 5.0);
  EXPECT_NEAR(sine_stat["Maximum amplitude"], 0.5, 0.002);
  // The mono file sounds on both channels at bar 3.
  for (std::size_t k = 0; k < 24000; ++k) ASSERT_EQ(s[2 * (first + 96000 + k)], s[2 * (first + 96000 + k) + 1]) << k;
  for (int ch : {1, 2}) {
    auto mono_stat = file_device::sox_stat(played, first + 96000, 24000, ch);
    EXPECT_NEAR(mono_stat["Rough   frequency"], 500.0, 5.0) << ch;
    EXPECT_NEAR(mono_stat["Maximum amplitude"], 0.5, 0.002) << ch;
  }
  // Nothing sounds from there to the loop's end, not even a denormal or an
  // offset; then the ramp again from the loop's first frame.
  for (std::size_t f = first + 120000; f < first + 192000; ++f)
    ASSERT_TRUE(s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f) << f;
  EXPECT_NEAR(ramp_frame(s, first + 192000), 0.0, 0.01);
}

// A constant 0.25 on one track, changed while it plays: each change is found
// where it first shows, and from there the level follows the fader's 50 ms
// linear ramp to the fader law's gains, the linear pan law, a mute's silence
// and a stop's 3 ms raised-cosine tail into exact silence. The level reads
// agree with what was heard.
TEST_F(Heard, TheMixControlsShapeTheLevelAsTheirLawsSay) {
  const std::string t = track("Level");
  add_clip(t, file("level.wav", constant_wav(384000, 0.25f)), 0.0);
  activate();
  c.ok("transport.play");
  hear(24000);
  const float g6 = static_cast<float>(0.25 * std::pow(10.0, -6.0 / 20.0));
  struct Row {
    const char* method;
    std::string params;
    float left, right;  // what is heard once the change is done
    bool ramps;         // the 2,400-frame fader ramp (else a step)
  };
  const Row rows[] = {
      {"track.setVolume", fmt::format(R"({{"trackId":"{}","volumeDb":-6}})", t), g6, g6, true},
      {"track.setPan", fmt::format(R"({{"trackId":"{}","pan":0.5}})", t), 0.5f * g6, 1.5f * g6, true},
      {"track.setMute", fmt::format(R"({{"trackId":"{}","muted":true}})", t), 0.0f, 0.0f, false},
      {"track.setMute", fmt::format(R"({{"trackId":"{}","muted":false}})", t), 0.5f * g6, 1.5f * g6, false},
  };
  std::vector<std::uint64_t> asked;
  for (const Row& r : rows) {
    asked.push_back(written());
    c.ok(r.method, r.params);
    hear(48000);
  }
  // The level reads over a window of the last row's sound.
  (void)c.ok("masterMonitor.getLevels");
  (void)c.ok("audio.getChannelLevels");
  hear(9600);
  const Value master = c.ok("masterMonitor.getLevels");
  const Value channels = c.ok("audio.getChannelLevels");
  const std::uint64_t stop_asked = written();
  c.ok("transport.stop");
  hear(24000);
  const std::vector<float> s = file_device::samples(played);
  float from_l = 0.25f, from_r = 0.25f;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    std::size_t at_frame = asked[i];
    while (2 * at_frame < s.size() && s[2 * at_frame] == from_l && s[2 * at_frame + 1] == from_r) ++at_frame;
    ASSERT_LT(2 * (at_frame + 2400), s.size()) << r.method << ": no change heard";
    const std::size_t ramp = r.ramps ? 2400 : 0;
    for (std::size_t k = 0; k < ramp; ++k) {
      const float w = static_cast<float>(k + 1) / 2400.0f;
      ASSERT_NEAR(s[2 * (at_frame + k)], from_l + (r.left - from_l) * w, 2e-5) << r.method << " " << k;
      ASSERT_NEAR(s[2 * (at_frame + k) + 1], from_r + (r.right - from_r) * w, 2e-5) << r.method << " " << k;
    }
    for (std::size_t k = ramp; k < ramp + 4800; ++k) {
      ASSERT_NEAR(s[2 * (at_frame + k)], r.left, 1e-6) << r.method << " " << k;
      ASSERT_NEAR(s[2 * (at_frame + k) + 1], r.right, 1e-6) << r.method << " " << k;
    }
    from_l = s[2 * (at_frame + ramp + 4800)];
    from_r = s[2 * (at_frame + ramp + 4800) + 1];
  }
  EXPECT_NEAR(num(at(master, "leftDb")), db(0.5 * g6), 0.05) << text_of(master);
  EXPECT_NEAR(num(at(master, "rightDb")), db(1.5 * g6), 0.05) << text_of(master);
  EXPECT_NEAR(num(at(channels, "channel1")), db(0.5 * g6), 0.05) << text_of(channels);
  EXPECT_NEAR(num(at(channels, "channel2")), db(1.5 * g6), 0.05) << text_of(channels);

  // The stop: the voice falls over the 144-frame fade, then exact silence.
  std::size_t stop = stop_asked;
  while (2 * stop < s.size() && s[2 * stop + 1] == from_r) ++stop;
  ASSERT_LT(2 * (stop + 144), s.size());
  for (std::size_t k = 0; k < 144; ++k) {
    const float g = 0.5f - 0.5f * std::cos(static_cast<float>(M_PI) * static_cast<float>(143 - k) / 144.0f);
    ASSERT_NEAR(s[2 * (stop + k) + 1], from_r * g, 1e-6) << k;
  }
  for (std::size_t f = stop + 144; 2 * f < s.size(); ++f) ASSERT_TRUE(s[2 * f] == 0.0f && s[2 * f + 1] == 0.0f) << f;
}

// A volume lane from −60 dB at 0 s to 0 dB at 2 s over a constant: the lane
// is read at the clock's time every 128 frames, interpolated as fader
// positions, and the fader's 50 ms ramp follows each reading.
TEST_F(Heard, AVolumeLaneShapesTheLevelAlongTheClock) {
  const std::string t = track("Lane");
  add_clip(t, file("level.wav", constant_wav(384000, 0.25f)), 0.0);
  c.ok("track.setVolumeAutomation",
       fmt::format(R"({{"trackId":"{}","points":[{{"time":0,"db":-60}},{{"time":2,"db":0}}]}})", t));
  const std::vector<float> s = play_for(48000 * 3);
  const std::size_t first = first_sound(s);
  ASSERT_LT(2 * (first + 96000), s.size());
  const auto position = [](double dbv) { return std::min(std::exp((dbv - 6) * 0.05), 1.0); };
  const auto lane_db = [&](double t) {
    if (t >= 2.0) return 0.0;
    const double p = position(-60) + (position(0) - position(-60)) * t / 2.0;
    return 20 * std::log(p) + 6;
  };
  double gain = std::pow(10.0, lane_db(0) / 20), step = 0, target = gain;
  int left = 0;
  for (std::size_t j = 0; j < 96000; ++j) {
    if (j % 128 == 0 && j > 0) {
      target = std::pow(10.0, lane_db(static_cast<double>(j) / 48000.0) / 20);
      step = (target - gain) / 2400;
      left = 2400;
    }
    if (left > 0) gain = --left == 0 ? target : gain + step;
    ASSERT_NEAR(s[2 * (first + j)], 0.25 * gain, 2e-5) << j;
  }
}

// A clip above the resident limit plays its resident head, then its stream:
// the sine goes on sample for sample where the head ends (2 s in), with no
// gap while the stream catches up.
TEST_F(Heard, AStreamedClipGoesOnFromItsHeadIntoItsStreamWithoutAGap) {
  const std::string bytes = sine_wav(200.0, 0.5);
  ASSERT_GT(bytes.size(), 33'554'432u);
  add_clip(track("Long"), file("long.wav", bytes), 0.0);
  const std::vector<float> s = play_for(48000 * 4);
  // The sine's first sample is 0: its start is the frame before the first that sounds.
  const std::size_t first = first_sound(s) - 1;
  ASSERT_LT(2 * (first + 48000 * 3), s.size()) << "nothing heard";
  for (std::size_t k = 0; k < 48000 * 3; ++k) {
    const auto v = static_cast<std::int16_t>(std::lround(0.5 * std::sin(2 * M_PI * 220.0 * k / 48000) * 32767));
    ASSERT_NEAR(s[2 * (first + k)], v / 32768.0f, 1e-4) << "frame " << k;
  }
}

// A scene loop range of bar 2 at 120 bpm over a ramp of two bars: every pass
// plays the bar frame for frame, and the wrap goes from its last frame to its
// first at full level, whether the wrap falls inside a device block or on
// its first frame. A tempo change while the playhead lies past the new
// window's end wraps the clock back into it; the voice that sounded fades
// out instead of stopping dead. The right channel reads the gain: nowhere
// does it step by more than a 144-frame raised-cosine fade does.
TEST_F(Heard, ALoopRangeWrapsSeamlesslyAndATempoChangeMovesIntoItWithoutAClick) {
  add_clip(track("Ramp"), file("ramp.wav", ramp_wav(192000)), 0.0);
  activate();
  c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","startBar":1,"endBar":2}})", scene));
  c.ok("transport.play");
  // Two wraps heard, then the tempo change.
  std::size_t first = 0;
  ASSERT_TRUE(eventually([&] {
    const std::vector<float> s = file_device::samples(played);
    first = first_sound(s);
    return 2 * first + 1 < s.size();
  })) << "nothing heard";
  hear_to(first + 96000 * 2 + 4800);
  const std::uint64_t tempo_asked = written();
  c.ok("transport.setBPM", R"({"bpm":240})");
  hear(48000 * 2 + 4800);
  c.ok("transport.stop");
  hear(4800);
  const std::vector<float> s = file_device::samples(played);
  ASSERT_EQ(first_sound(s), first);
  ASSERT_LT(2 * tempo_asked, s.size());
  // Before the tempo change: the window [96000, 192000), from its start.
  int wraps = 0;
  for (std::size_t f = first + 144; f < tempo_asked; ++f) {
    const double at_f = ramp_frame(s, f), before = ramp_frame(s, f - 1);
    if (std::abs(at_f - before - 1.0) < 0.01) continue;
    ++wraps;
    EXPECT_NEAR(before, 191999.0, 0.01) << f;
    EXPECT_NEAR(at_f, 96000.0, 0.01) << f;
    EXPECT_EQ(s[2 * f + 1], 0.5f) << "the wrap at " << f << " is heard at full level";
  }
  EXPECT_GE(wraps, 2) << "wraps before the tempo change";
  // The steepest frame of a 144-frame raised cosine at 0.5 (with room for rounding).
  const double most = 0.5 * std::sin(M_PI / 288.0) * 1.01;
  for (std::size_t f = first + 1; 2 * f + 1 < s.size(); ++f)
    ASSERT_LE(std::abs(s[2 * f + 1] - s[2 * f - 1]), most) << "a click at frame " << f;
  // After it the new window [48000, 96000) plays.
  const std::size_t late = static_cast<std::size_t>(tempo_asked) + 48000 * 2;
  EXPECT_GE(ramp_frame(s, late), 48000.0 - 0.01);
  EXPECT_LT(ramp_frame(s, late), 96000.0);
}

/// The events kept so far as "name payload", and forgets them: those kept
/// during a call arrived before its answer.
std::vector<std::string> told_before(Client& c) {
  std::vector<std::string> out;
  for (const auto& e : c.events) {
    std::string name(at(e, "method").get_string().value_or("?"));
    if (name.starts_with("event.")) name.erase(0, 6);
    if (name.ends_with("Levels") || name == "projectCommitted") continue;
    out.push_back(name + " " + text_of(at(e, "params")));
  }
  c.events.clear();
  return out;
}

TEST_F(Heard, TheTransportIsHeardWhereItsPositionsAndBoundariesSay) {
  // At 240 bpm the scene loops every 192,000 frames, all of them the ramp.
  c.ok("transport.setBPM", R"({"bpm":240})");
  add_clip(track("Ramp"), file("ramp.wav", ramp_wav(192000)), 0.0);
  activate();
  c.ok("system.ping");
  c.events.clear();
  EXPECT_EQ(text_of(c.ok("transport.setPosition", R"({"seconds":1})")), R"({"success":true})");
  EXPECT_EQ(told_before(c), std::vector<std::string>{R"(transportStateChanged {"property":"position","value":1.0})"});
  c.ok("transport.play");
  EXPECT_EQ(told_before(c),
            std::vector<std::string>{R"(transportStateChanged {"position":1.0,"property":"playing","value":true})"});
  const auto advancing = c.event("transportAdvancing", 5s);
  ASSERT_TRUE(advancing);
  const auto sample = at(*advancing, "atSample").get_u64();
  ASSERT_TRUE(sample) << text_of(*advancing);
  EXPECT_GT(*sample, 48000u) << text_of(*advancing);
  EXPECT_EQ(num(at(*advancing, "positionSeconds")), static_cast<double>(*sample) / 48000.0);
  EXPECT_EQ(at(*advancing, "owner"), Value("composition"));
  // The ALSA device's own latency, the periods it queues ahead of the one
  // written, comes on top of its block.
  EXPECT_GT(at(*advancing, "outputLatencySamples").get_u64().value_or(0),
            at(*advancing, "blockFrames").get_u64().value_or(UINT64_MAX))
      << text_of(*advancing);
  EXPECT_EQ(at(*advancing, "outputLatencySamples"), at(c.ok("engine.getPerformanceMetrics"), "outputLatencySamples"));
  // The first wrap of the loop, told with the scene's tempo and length.
  const auto boundary = c.event("deckBoundary", 10s);
  ASSERT_TRUE(boundary);
  Value rest = *boundary;
  ASSERT_TRUE(at(rest, "boundaryAudioSamplePosition").get_u64()) << text_of(rest);
  rest.get_object()->erase("boundaryAudioSamplePosition");
  EXPECT_EQ(
      text_of(rest),
      R"({"alts":[],"boundaryHostTimeNs":-1,"boundaryTime":4.0,"bpm":240.0,"deckId":"loop-a","loopBars":4.0,"loopCount":0,"nextBoundaryTime":8.0})");
  const std::uint64_t seek_asked = written();
  c.ok("transport.setPosition", R"({"seconds":0.5})");
  hear(48000);
  c.ok("system.ping");
  c.events.clear();
  c.ok("transport.stop");
  const auto first_stop = told_before(c);
  c.ok("transport.stop");
  ASSERT_EQ(first_stop.size(), 1u);
  EXPECT_EQ(told_before(c), first_stop) << "a second stop tells the same";
  EXPECT_TRUE(first_stop[0].ends_with(R"(,"property":"playing","value":false})")) << first_stop[0];
  hear(4800);

  const std::vector<float> s = file_device::samples(played);
  const std::size_t f0 = first_sound(s);
  ASSERT_LT(2 * seek_asked, s.size());
  // The sound starts at the frame sought (the fade-in's first frame is silent).
  EXPECT_GE(ramp_frame(s, f0), 48000.0 - 0.01);
  EXPECT_LE(ramp_frame(s, f0), 48001.0 + 0.01);
  // From there the ramp runs on unbroken to the loop's end and wraps to its start,
  // and the seek while playing lands on its frame, past the declick.
  std::vector<std::pair<double, double>> jumps;
  double last = ramp_frame(s, f0);
  for (std::size_t f = f0 + 1; 2 * f + 1 < s.size(); ++f) {
    const double at_f = ramp_frame(s, f);
    if (at_f < 0) continue;  // the declick's silent frames
    const double before = std::exchange(last, at_f);
    if (std::abs(at_f - before - 1.0) < 0.01) continue;
    jumps.emplace_back(before, at_f);
    if (jumps.size() == 1) {
      EXPECT_EQ(f - f0, static_cast<std::size_t>(std::lround(191999.0 - ramp_frame(s, f0)) + 1));
    }
  }
  ASSERT_GE(jumps.size(), 2u);
  EXPECT_NEAR(jumps[0].first, 191999.0, 0.01);
  EXPECT_NEAR(jumps[0].second, 0.0, 0.01);
  EXPECT_GE(jumps[1].second, 24000.0 - 0.01);
  EXPECT_LT(jumps[1].second, 24000.0 + 288.0);
}

#endif

}  // namespace heard
