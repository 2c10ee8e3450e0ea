// Hosted chains handed over while they sound, caught where the sound leaves
// the engine (the ALSA default device writes to a file): the old chain plays
// until the new one takes over, the two cross over once on the fade law, and
// nothing else moves. The clip is a ramp whose left channel counts its frames
// over a constant right channel, so every heard frame names the clip frame it
// played (left over right) and the gain it was played at (the right alone).
#include <cmath>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_handover {

using namespace control_fixture;

#if defined(QOR_ALSA_HAL_LIBRARY) && defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr double kRampScale = 1 << 21;
constexpr float kMark = 0.25f;
constexpr std::size_t kFade = 144;  // 3 ms at 48 kHz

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
    open("Handover");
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
  /// Sets a parameter (2 the gain, twice the value; 3 the latency, 64 frames
  /// times the value).
  void set(const std::string& on, std::size_t index, int param, double value) {
    c.ok("plugin.setParameter", slot(on, index, fmt::format(R"("paramIndex":{},"value":{})", param, value)));
  }
};

/// The frame at which a heard span's crossover from `before` began: every
/// frame up to it plays the clip's next frame at `before`.
std::size_t crossover_start(const std::vector<float>& s, std::size_t from, std::size_t to, double before) {
  for (std::size_t f = from; f < to; ++f) {
    const Played p = played_at(s, f);
    if (p.gain != before) return f == from ? to : f - 1;  // the fade's first frame still plays the old gain
  }
  return to;
}

/// What a heard span shows of one handover: every frame plays the clip's
/// next frame; the gain is `before` up to a block's start, crosses to
/// `after` on the fade law and stays there while the old chains are let go.
/// Gives the crossover's first frame.
std::size_t expect_crossover(const std::vector<float>& s, std::size_t from, std::size_t to, double before,
                             double after) {
  EXPECT_LE(2 * to, s.size());
  EXPECT_LT(from, to);
  if (2 * to > s.size() || from >= to) return to;
  const Played first = played_at(s, from);
  EXPECT_EQ(first.gain, before) << "at " << from;
  const std::size_t began = crossover_start(s, from, to, before);
  EXPECT_LT(began, to - kFade) << "no crossover heard";
  for (std::size_t f = from; f < to; ++f) {
    const Played p = played_at(s, f);
    // A crossover of two aligned paths still names the clip's frame.
    EXPECT_NEAR(p.frame, first.frame + static_cast<double>(f - from), 0.05) << "frame " << f - from;
    const double want = f < began ? before : before + (after - before) * fade_law(f - began);
    EXPECT_NEAR(p.gain, want, 1e-5) << (static_cast<double>(f) - static_cast<double>(began))
                                    << " frames into the crossover";
    if (std::abs(p.gain - want) > 1e-5 || std::abs(p.frame - first.frame - static_cast<double>(f - from)) > 0.05) break;
  }
  return began;
}

// A slot taken out of a playing chain: the shorter chain loads beside the old
// one, and the track crosses from the old chain's sound to the new one's once,
// over the fade, with the clip running on frame for frame; the plan that lets
// the old chain go afterwards changes nothing heard.
TEST_F(HeardHandover, ASlotRemovedFromAPlayingChainCrossesOverOnceOnTheFadeLaw) {
  const std::string fx = track("Fx");
  add_clip(fx, file("ramp.wav", handover_ramp(48000 * 12)), 0.0);
  append_gain(fx, 0);
  append_gain(fx, 1);
  // 1.5 then 0.5: the chain plays at 0.75; the second adds no latency.
  set(fx, 0, 2, 0.75);
  set(fx, 1, 2, 0.25);
  set(fx, 1, 3, 0.0);
  activate();
  c.ok("transport.play");
  hear(48000);
  const std::uint64_t from = written();
  c.ok("plugin.remove", slot(fx, 1, R"("x":0)"));
  hear(2 * 48000);
  const std::uint64_t to = written();
  c.ok("transport.stop");
  (void)expect_crossover(file_device::samples(played), from, to, 0.75, 1.5);
}

#endif

}  // namespace heard_handover
