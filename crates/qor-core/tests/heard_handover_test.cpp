// Hosted chains handed over while they sound, caught where the sound leaves
// the engine (the ALSA default device writes to a file): the old chain plays
// until the new one takes over, the two cross over once on the fade law, and
// nothing else moves. The clip is a ramp whose left channel counts its frames
// over a constant right channel, so every heard frame names the clip frame it
// played (left over right) and the gain it was played at (the right alone).
//
// A result the child owes may come late on a loaded machine: the breaker
// opens, or the exchange moves a block, and either plays its own silence,
// which no frame-for-frame account of a handover can hold. A try whose
// stretch the engine's records of those cover is played again, up to five
// times; the test fails when none could be judged.
#include <cmath>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_handover {

using namespace control_fixture;

#if defined(QOR_ALSA_HAL_LIBRARY) && defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr double kRampScale = 1 << 21;
constexpr float kMark = 0.25f;
constexpr std::size_t kFade = 144;  // 3 ms at 48 kHz
constexpr double kG = 1.5;          // the arranged deck's chain gain
constexpr double kDeckLoop = 48000;  // the arranged scene: one bar at 240 bpm

/// Frame i: left (i + 1) / 2^21, right `kMark`.
std::string handover_ramp(std::size_t frames) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(static_cast<double>(i + 1) / kRampScale);
    s[2 * i + 1] = kMark;
  }
  return float_wav(s, 2, 48000);
}

/// What one heard frame played: the gain (0 where silent) and the clip frame.
struct Played {
  double gain = 0, frame = -1;
};
Played played_at(const std::vector<float>& s, std::size_t f) {
  const float r = s[2 * f + 1];
  if (r == 0.0f) return {};
  return {r / kMark, static_cast<double>(s[2 * f]) / r * kMark * kRampScale - 1.0};
}

/// How far clip frame `got` is from `want` round the deck's loop: a deck
/// that crossed its loop's boundary meanwhile is still frame for frame.
double off_loop(double got, double want) {
  const double d = got - want;
  return d - kDeckLoop * std::round(d / kDeckLoop);
}

/// The crossover's share of the new chain `k` frames after it began.
double fade_law(std::size_t k) {
  return k >= kFade ? 1.0 : 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(k) / static_cast<double>(kFade));
}

class HeardHandover : public file_device::Song {
 protected:
  HeardHandover() : Song({"QorGain"}) {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    // The host's depth changes and latency reports are logged at debug.
    c.ok("system.setLog", R"({"levels":{"bridge":"debug"},"expiresInSec":3600})");
    open("Handover");
  }
  /// Plays `take`, a try of what the test hears, until a try plays with no
  /// record moving from before its start to its end, and `judge`s that one.
  /// Each try starts with the transport stopped where the one before left
  /// it, at the song's start (a stop keeps the position).
  template <class Take, class Judge>
  void uncovered(Take&& take, Judge&& judge) {
    judge_uncovered(
        [&] {
          c.ok("transport.setPosition", R"({"seconds":0})");
          take();
        },
        judge);
  }
  /// Waits until the device has written a tenth of a second of digital
  /// silence since it last sounded (a try before this one has played out);
  /// the frames written by then. The device writes nothing before the
  /// first play.
  std::size_t quiet() {
    std::size_t from = static_cast<std::size_t>(written());
    if (from == 0) return 0;
    EXPECT_TRUE(eventually(
        [&] {
          const auto s = file_device::samples(played);
          const std::size_t n = s.size() / 2;
          for (std::size_t f = from; f < n; ++f)
            if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) from = f + 1;
          return n >= from + 4800;
        },
        std::chrono::seconds(60)))
        << "the output never went silent";
    return static_cast<std::size_t>(written());
  }
  std::string slot(const std::string& on, std::size_t index, std::string_view more) {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":{},{}}})", on, index, more);
  }
  /// Appends the gain plugin to the track's chain and waits until the child
  /// hosts it (a parameter read answers from the plugin).
  void append_gain(const std::string& on, std::size_t index) {
    const Value r = c.call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"Qor Gain"}})", on));
    ASSERT_NE(r.find("result"), nullptr) << text_of(r);
    ASSERT_TRUE(eventually([&] {
      const Value v = c.call_text("plugin.getParameter", slot(on, index, R"("paramIndex":2)"));
      return v.find("result") != nullptr && at(*v.find("result"), "name") == Value("Gain");
    }));
  }
  /// Deck A's scene, one bar at 240 bpm, plays a clip on track "TA" through
  /// the gain plugin at `kG`; the track's render is registered as a stem and
  /// the arrangement "arr" plays the scene once.
  void arrange() {
    const std::string project(at(at(c.ok("project.snapshot"), "project"), "id").get_string().value_or(""));
    c.ok("transport.setBPM", R"({"bpm":240})");
    c.ok("intent.submit", R"({"command":"project.setTempo","params":{"bpm":240}})");
    c.ok("intent.submit",
         fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":1}}}})", scene));
    const std::string ta = track("TA");
    add_clip(ta, file("a.wav", handover_ramp(48000 + 4800)), 0.0);
    append_gain(ta, 0);
    set(ta, 0, 2, kG / 2);
    const Value done = c.ok(
        "scene.renderOnly",
        fmt::format(R"({{"sceneId":"{}","options":{{"trackIds":["{}"]}},"register":{{"kind":"stem","sceneId":"{}",)"
                    R"("trackId":"{}","recipe":"mix"}}}})",
                    scene, ta, scene, ta));
    ASSERT_TRUE(at(done, "registered").is_object()) << text_of(done);
    c.ok(
        "intent.submit",
        fmt::format(
            R"({{"command":"arrangement.insert","params":{{"arrangementId":"arr","doc":{{"schema":"qor-arrangement/1",)"
            R"("id":"arr","projectId":"{}","name":"Song","instances":{{"i1":{{"id":"i1","orderKey":"a0","variantId":"v1"}}}},)"
            R"("variants":{{"v1":{{"id":"v1","sceneId":"{}","lengthBars":1,"newLayers":"on","layers":{{}}}}}}}}}}}})",
            project, scene));
  }
  /// Sets a parameter (2 the gain, twice the value; 3 the latency, 64 frames
  /// times the value).
  void set(const std::string& on, std::size_t index, int param, double value) {
    c.ok("plugin.setParameter", slot(on, index, fmt::format(R"("paramIndex":{},"value":{})", param, value)));
  }
};

/// What a heard span shows of one handover, with no breaker opening or move
/// of the exchange in it: every frame plays the clip's next frame (the clip
/// loops every `loop` frames); the gain is `before` up to a block's start,
/// crosses to `after` on the fade law and stays there while the old chains
/// are let go. Gives the crossover's first frame.
std::size_t expect_crossover(const std::vector<float>& s, std::size_t from, std::size_t to, double before, double after,
                             std::uint64_t block, std::uint64_t loop) {
  EXPECT_LE(2 * to, s.size());
  EXPECT_LT(from, to);
  if (2 * to > s.size() || from >= to || from == 0) return to;
  const auto held = [&](std::size_t f) { return s[2 * f] == s[2 * f - 2] && s[2 * f + 1] == s[2 * f - 1]; };
  // The clip frame that `from` plays, told by the first frame the chain played.
  std::size_t base = from;
  while (base < to && (played_at(s, base).gain != before || held(base))) ++base;
  EXPECT_LT(base, to) << "the chain never played";
  if (base == to) return to;
  const double start = played_at(s, base).frame - static_cast<double>(base - from);
  std::size_t began = to;
  const auto want = [&](std::size_t f) { return f < began ? before : before + (after - before) * fade_law(f - began); };
  const auto follows = [&](std::size_t f) { return std::abs(played_at(s, f).gain - want(f)) <= 1e-5; };
  const auto kind = [&](std::size_t f) {
    if (held(f)) return file_device::Frame::off;
    if (began == to && played_at(s, f).gain != before) {
      // The fade's first frame still plays the old gain; a crossover then
      // follows the fade law to its end, where a breaker's fade does not.
      began = f - 1;
      std::size_t k = f;
      while (k < std::min(to, began + kFade + 1) && follows(k)) ++k;
      if (k < std::min(to, began + kFade + 1)) began = to;
    }
    return follows(f) ? file_device::Frame::chain : file_device::Frame::off;
  };
  // A crossover of two aligned paths still names the clip's frame; the
  // clip runs on through whole turns of its loop.
  const auto behind = [&](std::size_t f) {
    const double d = static_cast<double>(f - from) - (played_at(s, f).frame - start);
    return std::optional(static_cast<double>(block) + d -
                         static_cast<double>(loop) * std::round(d / static_cast<double>(loop)));
  };
  const std::uint64_t delays[] = {0, block, 2 * block};
  const file_device::ChainHeard h = file_device::chain_heard(from, to, block, delays, kind, behind, {}, 0.05);
  file_device::expect_chain_played(h, 0, to - from);
  EXPECT_LT(began, to - kFade) << "no crossover heard";
  return began;
}

// A slot taken out of a playing chain: the shorter chain loads beside the old
// one, and the track crosses from the old chain's sound to the new one's once,
// over the fade, with the clip running on frame for frame; the plan that lets
// the old chain go afterwards changes nothing heard.
TEST_F(HeardHandover, ASlotRemovedFromAPlayingChainCrossesOverOnceOnTheFadeLaw) {
  const std::string fx = track("Fx");
  add_clip(fx, file("ramp.wav", handover_ramp(48000 * 12)), 0.0);  // the scene's loop
  append_gain(fx, 0);
  set(fx, 0, 2, 0.75);
  std::uint64_t block = 0, from = 0, to = 0;
  uncovered(
      [&] {
        // 1.5 then 0.5: the chain plays at 0.75; the second adds no latency.
        append_gain(fx, 1);
        if (HasFatalFailure()) return;
        set(fx, 1, 2, 0.25);
        // The host reports the second slot's new latency when the child gets
        // to it, which a loaded machine may put off past the removal: the
        // chain then moves by those frames inside the span measured. The play
        // waits for the report.
        const std::uint64_t reported = logged("bridge.latencyChanged");
        set(fx, 1, 3, 0.0);
        ASSERT_TRUE(eventually([&] { return logged("bridge.latencyChanged") > reported; }, std::chrono::seconds(60)))
            << "the second slot's latency was never reported";
        activate();
        c.ok("transport.play");
        hear(48000);
        block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
        from = written();
        c.ok("plugin.remove", slot(fx, 1, R"("x":0)"));
        hear(2 * 48000);
        to = written();
        c.ok("transport.stop");
      },
      [&] { (void)expect_crossover(file_device::samples(played), from, to, 0.75, 1.5, block, 48000 * 12); });
}

// Deck A switches scenes whose tracks play through their own gain chains: A
// alone at its chain's gain until the loop's boundary, then B from its clip's
// first frame at its chain's gain at once, while A's removal fades it out
// within the fade; every frame of the timeline plays once. A's chain plays
// out its latency (a block and the plugin's own frames) past the switch, and
// B's, started inside the switch's block, is heard exactly its latency later.
TEST_F(HeardHandover, ADeckSwitchHandsOverFromOneScenesChainToTheNextsOnTheBoundary) {
  constexpr double kA = 1.5, kB = 0.5;    // the chains' gains
  constexpr std::size_t kLength = 48000;  // one bar at 240 bpm
  const std::string b(c.ok("scene.create", R"({"name":"B","deckId":"loop-a"})").get_string().value_or(""));
  c.ok("transport.setBPM", R"({"bpm":240})");
  for (const auto& sc : {scene, b})
    c.ok("intent.submit", fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":1}}}})", sc));
  const std::string ta = track("TA"), tb = track("TB", b);
  add_clip(ta, file("a.wav", handover_ramp(kLength + 4800)), 0.0);
  add_clip(tb, file("b.wav", handover_ramp(kLength + 4800)), 0.0);
  append_gain(ta, 0);
  append_gain(tb, 0);
  set(ta, 0, 2, kA / 2);
  set(tb, 0, 2, kB / 2);
  std::size_t from = 0;
  std::uint64_t asked = 0, stopped = 0;
  uncovered(
      [&] {
        // A try after a switch starts once B has played out, with A active.
        from = quiet();
        activate();
        c.ok("transport.play");
        hear(kLength / 4);
        asked = written();
        c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", b));
        hear(3 * kLength);
        stopped = written();
        c.ok("transport.stop");
      },
      [&] {
        const auto s = file_device::samples(played);
        ASSERT_GE(s.size(), 2 * stopped);
        const std::size_t first = first_sound(s, from);
        ASSERT_LT(first, asked);
        // Past the play's fade-in A is heard at its gain; its frame names the play's start.
        std::size_t steady = first;
        while (steady < asked && played_at(s, steady).gain != kA) ++steady;
        ASSERT_LT(steady, asked) << "A never at its gain";
        const auto start = steady - static_cast<std::size_t>(std::lround(played_at(s, steady).frame));
        const auto position = [&](std::size_t f) { return static_cast<double>((f - start) % kLength); };
        std::size_t boundary = steady;
        while (boundary < stopped && played_at(s, boundary).gain == kA &&
               std::abs(played_at(s, boundary).frame - position(boundary)) < 0.05)
          ++boundary;
        ASSERT_LT(boundary, stopped) << "B never heard";
        EXPECT_EQ(position(boundary), 0.0) << "the switch came off the loop's boundary";
        EXPECT_GE(boundary, asked);
        // Left (t + 1) / 2^21 x (kA ga + kB gb) over right 0.25 (kA ga + kB gb)
        // would not tell the two apart; the clips run on the same frame t, so
        // left alone gives the sum and right the same sum: the gains come from
        // each frame's ratio to B alone.
        double ga_before = 1.0;
        for (std::size_t f = boundary; f < stopped; ++f) {
          const double t = position(f);
          const double left = static_cast<double>(s[2 * f]) * kRampScale / (t + 1), right = s[2 * f + 1] / kMark;
          ASSERT_NEAR(left, right, 1e-4) << "A and B apart " << f - boundary << " frames after the boundary";
          // kA ga + kB gb, with B at once at its gain.
          const double ga = (right - kB) / kA;
          if (f - boundary >= kFade) {
            ASSERT_NEAR(right, kB, 1e-6) << f - boundary << " frames after the boundary";
            continue;
          }
          ASSERT_GT(ga, -1e-4) << "B short of its gain " << f - boundary << " frames after the boundary";
          ASSERT_LT(ga, ga_before + 1e-4) << "A's fade rises " << f - boundary << " frames after the boundary";
          ga_before = ga;
        }
      });
}

// An arrangement taking the output from a deck that plays through a gain
// chain: the deck is heard at its chain's gain, frame for frame, up to the
// block in which the arrangement's play closes the decks' gate, and fades out
// linearly over that block (gain 1, 1 - 1/n, ...), then stays silent until
// the arrangement comes in, which it does without a step. The play publishes the graph that first holds
// the decks' gate and closes the gate at once: the gate still fades what
// passed it before.
TEST_F(HeardHandover, AnArrangementTakingTheOutputFadesTheDecksChainOutOverABlock) {
  arrange();
  ASSERT_FALSE(HasFatalFailure());
  std::uint64_t block = 0, asked = 0, stopped = 0;
  // A try after the first takes the chains back from the stopped
  // arrangement.
  uncovered(
      [&] {
        activate();
        c.ok("transport.play");
        hear(24000);
        block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
        ASSERT_GT(block, 0u);
        asked = written();
        const Value answer = c.ok("arrangement.play", R"({"arrangementId":"arr","fromSeconds":0})");
        EXPECT_EQ(at(answer, "playing"), Value(true)) << text_of(answer);
        hear(24000);
        stopped = written();
        c.ok("arrangement.stop");
        c.ok("transport.stop");
      },
      [&] {
        const auto s = file_device::samples(played);
        ASSERT_GE(s.size(), 2 * stopped);
        ASSERT_EQ(played_at(s, asked).gain, kG);
        // The last frame at full level is the fade's first.
        std::size_t fade = asked;
        while (fade + 1 < stopped && played_at(s, fade + 1).gain == kG) ++fade;
        const double frame = played_at(s, fade).frame;
        // The deck may cross its loop's boundary before the fade (a play
        // answered late), so its frames are judged round the loop.
        for (std::size_t f = asked; f < fade; ++f)
          ASSERT_NEAR(off_loop(played_at(s, f).frame, frame - static_cast<double>(fade - f)), 0.0, 0.05)
              << "deck at " << f - asked;
        for (std::size_t k = 0; k < block; ++k) {
          const Played p = played_at(s, fade + k);
          ASSERT_NEAR(p.gain, kG * (1.0 - static_cast<double>(k) / static_cast<double>(block)), 1e-5) << k;
          ASSERT_NEAR(off_loop(p.frame, frame + static_cast<double>(k)), 0.0, 0.05) << k;
        }
        EXPECT_EQ(played_at(s, fade + block).gain, 0.0);
        // The arrangement comes in on a fade, not a step: no frame moves by more
        // than a sixteenth of the level.
        std::size_t in = fade + block;
        while (in < stopped && played_at(s, in).gain == 0.0) ++in;
        ASSERT_LT(in, stopped) << "the arrangement never came in";
        const double step = kG / 16;
        for (std::size_t f = in; f < stopped && played_at(s, f - 1).gain < kG * 0.9; ++f)
          ASSERT_LE(std::abs(played_at(s, f).gain - played_at(s, f - 1).gain), step)
              << "a step " << f - in << " frames in";
      });
}

// After "arrangement.stop" the chains stay the arrangement's and nothing
// sounds: its clock's stop fades the stem out (the placed clips' raised
// cosine). A deck played again hands them back ("transport.play"): the
// arrangement's gate closes at once, and some blocks later the decks' gate
// opens and deck A's clock starts in one batch, so the gate fades in over a
// block of the chain's silence and the deck comes in its chain's latency
// later, where its clock stood, on the clip's own fade-in, then frame for
// frame at the chain's gain.
TEST_F(HeardHandover, AfterAnArrangementStopsADeckPlayedAgainTakesTheChainsBack) {
  constexpr std::size_t kGainLatency = 16;  // the gain plugin's own frames by default
  constexpr std::size_t kLength = 48000;    // deck A's loop
  arrange();
  ASSERT_FALSE(HasFatalFailure());
  std::uint64_t block = 0, taken = 0, ending = 0, asked = 0, stopped = 0;
  uncovered(
      [&] {
        activate();
        c.ok("transport.play");
        hear(24000);
        block = at(c.ok("engine.getPerformanceMetrics"), "bufferSizeSamples").get_u64().value_or(0);
        ASSERT_GT(block, 0u);
        taken = written();
        c.ok("arrangement.play", R"({"arrangementId":"arr","fromSeconds":0})");
        hear(24000);
        ending = written();
        EXPECT_EQ(at(c.ok("arrangement.stop"), "playing"), Value(false));
        hear(12000);
        asked = written();
        c.ok("transport.play");
        hear(24000);
        stopped = written();
        c.ok("transport.stop");
      },
      [&] {
        const auto s = file_device::samples(played);
        ASSERT_GE(s.size(), 2 * stopped);
        // Where deck A's clock stood: the gate's block began at the last frame at
        // full level, and the chain still held a block and the plugin's frames.
        std::size_t fade = taken;
        while (fade + 1 < ending && played_at(s, fade + 1).gain == kG) ++fade;
        const double stood = played_at(s, fade).frame + static_cast<double>(block + kGainLatency);
        // The arrangement sounds at its stop and fades out on the fade law.
        const double level = played_at(s, ending).gain;
        ASSERT_GT(level, 0.0) << "the arrangement was not heard at its stop";
        std::size_t out = ending;
        while (out < asked && played_at(s, out + 1).gain == level) ++out;
        for (std::size_t j = 1; j < kFade; ++j)
          ASSERT_NEAR(played_at(s, out + j).gain, level * fade_law(kFade - j), 1e-5) << j << " frames into the stop";
        // Then nothing, past the hand-back's request, until the deck comes in.
        std::size_t in = out + kFade;
        while (in < stopped && played_at(s, in).gain == 0.0) ++in;
        ASSERT_LT(in, stopped) << "the deck never came back";
        EXPECT_GT(in, asked);
        // The clip's fade-in: its first frame, at gain 0, is where the clock stood.
        const double first = played_at(s, in).frame - 1;
        EXPECT_NEAR(first, stood, 0.05);
        for (std::size_t j = 0; j + 1 < kFade; ++j) {
          const Played p = played_at(s, in + j);
          ASSERT_NEAR(p.gain, kG * fade_law(j + 1), 1e-5) << j + 1 << " frames into the deck's fade-in";
          ASSERT_NEAR(p.frame, first + static_cast<double>(j + 1), 0.05) << j + 1 << " frames into the deck's fade-in";
        }
        // Frame for frame at the chain's gain from there on, round the loop.
        for (std::size_t f = in + kFade - 1; f < stopped; ++f) {
          const Played p = played_at(s, f);
          ASSERT_EQ(p.gain, kG) << f - in << " frames after the deck came in";
          const auto want =
              static_cast<double>((static_cast<std::size_t>(std::lround(first)) + (f - in) + 1) % kLength);
          ASSERT_NEAR(p.frame, want, 0.05) << f - in << " frames after the deck came in";
        }
      });
}

#endif

}  // namespace heard_handover
