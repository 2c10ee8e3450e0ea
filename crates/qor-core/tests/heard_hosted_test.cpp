// Hosted plugins caught where the sound leaves the engine: qor-core runs its
// plugin host over the test plugins and plays on an ALSA default device that
// writes to a file. A reference track without plugins clicks at a known
// frame, so every hosted sound is measured from that click: the chain's
// latency (its own and the blocks it runs behind) is compensated on the
// reference path, so the distance stays what the timeline says.
#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_hosted {

using namespace control_fixture;

#if defined(QOR_ALSA_HAL_LIBRARY) && defined(QOR_HOST_CHILD_BIN) && defined(QOR_VST3_BUNDLES)

constexpr std::size_t kClick = 24000;  // the reference click's frame
constexpr float kRef = 0.5f;

/// A stereo float file of `frames`, silent but for `at` = level pairs; from
/// `from` on (when not 0) it holds `level` to its end.
std::string clicks(std::size_t frames, std::vector<std::pair<std::size_t, float>> at, std::size_t from = 0,
                   float level = 0) {
  std::vector<float> s(2 * frames, 0.0f);
  for (auto [f, v] : at) s[2 * f] = s[2 * f + 1] = v;
  for (std::size_t f = from; from != 0 && f < frames; ++f) s[2 * f] = s[2 * f + 1] = level;
  return float_wav(s, 2, 48000);
}

class HeardHosted : public file_device::Song {
 protected:
  HeardHosted() : Song({"QorGain", "QorSine"}) {}
  void SetUp() override {
    ASSERT_TRUE(core.started);
    ASSERT_EQ(at(scan_plugins(c), "phase").get_string(), "done");
    open("Hosted");
    const std::string ref = track("Ref");
    add_clip(ref, file("ref.wav", clicks(48000, {{kClick, kRef}})), 0.0);
  }
  std::string load(const std::string& on, std::string_view plugin) {
    const Value r = c.call_text("plugin.load", fmt::format(R"({{"trackId":"{}","pluginId":"{}"}})", on, plugin));
    EXPECT_NE(r.find("result"), nullptr) << text_of(r);
    return on;
  }
  std::string at0(const std::string& on, std::string_view more) {
    return fmt::format(R"({{"trackId":"{}","pluginIndex":0,{}}})", on, more);
  }
  /// Waits until the child hosts the chain (a parameter read answers from
  /// the plugin) and the graph that plays it is ready.
  void hosted(const std::string& on) {
    const Value v = c.call_text("plugin.getParameter", at0(on, R"("paramIndex":2)"));
    ASSERT_NE(v.find("result"), nullptr) << text_of(v);
    activate();
  }
  /// The reference click's frame in what was heard.
  static std::size_t ref_click(const std::vector<float>& s) {
    const std::size_t f = first_sound(s);
    EXPECT_LT(2 * f + 1, s.size()) << "nothing heard";
    if (2 * f + 1 < s.size()) {
      EXPECT_EQ(s[2 * f], kRef);
    }
    return f;
  }
  static bool silent(const std::vector<float>& s, std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to && 2 * f + 1 < s.size(); ++f)
      if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) return false;
    return true;
  }
};

// The gain plugin at a gain of 1.5: a click on its track is heard at the
// timeline's distance from the reference, scaled exactly; while the song
// plays, a parameter set and a bypass are heard as steps from a block on.
TEST_F(HeardHosted, AGainPluginIsHeardAtItsGainWithItsLatencyCompensated) {
  const std::string fx = load(track("Fx"), "Qor Gain");
  add_clip(fx, file("fx.wav", clicks(48000 * 20, {{kClick + 12000, 0.25f}}, 2 * 48000, 0.25f)), 0.0);
  hosted(fx);
  c.ok("plugin.setParameter", at0(fx, R"("paramIndex":2,"value":0.75)"));
  activate();
  c.ok("transport.play");
  hear(3 * 48000);
  struct Row {
    const char* method;
    std::string params;
    float level;        // the constant's level once the edit is heard
    std::size_t blend;  // frames the host takes to cross over (0: a step)
  };
  // The host crosses a bypass over within a block; a parameter takes a block's start.
  const Row rows[] = {
      {"plugin.setParameter", at0(fx, R"("paramIndex":2,"value":0.25)"), 0.125f, 0},
      {"plugin.setEnabled", at0(fx, R"("enabled":false)"), 0.25f, 512},
      {"plugin.setEnabled", at0(fx, R"("enabled":true)"), 0.125f, 512},
      {"plugin.setParameter", at0(fx, R"("paramIndex":2,"value":0.75)"), 0.375f, 0},
  };
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  const std::uint64_t opened = exchange("bridgeBreakerOpens");
  for (const Row& r : rows) {
    const std::uint64_t from = written();
    const Value env = c.call_text(r.method, r.params);
    EXPECT_NE(env.find("result"), nullptr) << r.method << " " << text_of(env);
    hear(48000);
    spans.emplace_back(from, written());
  }
  const std::uint64_t opens = exchange("bridgeBreakerOpens") - opened;
  c.ok("transport.stop");
  const std::vector<float> s = file_device::samples(played);
  const std::size_t ref = ref_click(s);
  // The click: silence around it, the exact gain at the timeline's distance.
  EXPECT_TRUE(silent(s, ref + 1, ref + 12000));
  ASSERT_LT(2 * (ref + 12000), s.size());
  EXPECT_EQ(s[2 * (ref + 12000)], 0.375f);
  EXPECT_EQ(s[2 * (ref + 12000) + 1], 0.375f);
  EXPECT_TRUE(silent(s, ref + 12001, ref + 2 * 48000 - kClick));
  EXPECT_EQ(s[2 * (ref + 2 * 48000 - kClick)], 0.375f) << "the constant starts at its frame";
  float before = 0.375f;
  file_device::ChainHeard walked;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Up to the next edit's first frame, so that no stretch is walked twice.
    const std::uint64_t from = spans[i].first, to = i + 1 < spans.size() ? spans[i + 1].first : spans[i].second;
    ASSERT_LE(2 * (to + 1), s.size());
    const Row& r = rows[i];
    const float low = std::min(before, r.level), high = std::max(before, r.level);
    // Each frame the chain played is the old level until the edit is heard,
    // then (after the crossing over, between the two) the new one, on both
    // channels. A fade of the breaker passes through a level for one frame
    // at most, while a level the chain plays stays.
    std::size_t step = to;
    const auto levels = [&](std::size_t f) {
      const float v = s[2 * f];
      const bool stays = s[2 * f + 2] == v;
      if (v != s[2 * f + 1] || v < 0.0f || v > high) return file_device::Frame::wrong;
      if (step == to) {
        if (v == before) return file_device::Frame::chain;
        std::size_t g = f;
        while (g < f + r.blend && g + 1 < to && s[2 * g] >= low - 1e-6f && s[2 * g] <= high + 1e-6f &&
               s[2 * g] != r.level)
          ++g;
        if (s[2 * g] == r.level && s[2 * g + 2] == r.level) {
          step = f;
          return file_device::Frame::chain;
        }
        return file_device::Frame::off;
      }
      if (v == r.level || (f < step + r.blend && v >= low - 1e-6f && v <= high + 1e-6f))
        return file_device::Frame::chain;
      return v == before && stays ? file_device::Frame::wrong : file_device::Frame::off;
    };
    walked =
        file_device::chain_heard(from, to, 0, {}, levels, [](std::size_t) { return std::optional<double>(); }, walked);
    ASSERT_EQ(walked.fault, "") << r.method << " " << r.params;
    ASSERT_LT(step, to - 4800) << r.method << " " << r.params << " not heard";
    before = r.level;
  }
  file_device::expect_chain_played(walked, opens, spans.back().second - spans.front().first);
}

// The host mix while the song plays: the dry side waits for the plugin's
// latency (its own and the blocks it runs behind), so a click is heard once,
// as dry plus wet of the same frame, at the timeline's distance.
TEST_F(HeardHosted, TheHostMixHearsItsDrySideWithThePluginsOutput) {
  const std::string fx = load(track("Fx"), "Qor Gain");
  add_clip(fx, file("fx.wav", clicks(48000, {{kClick + 12000, 0.25f}})), 0.0);
  hosted(fx);
  for (const char* p : {R"("paramIndex":2,"value":0.75)", R"("paramIndex":0,"value":0.5)"})
    c.ok("plugin.setParameter", at0(fx, p));
  const std::vector<float> s = play_for(2 * 48000);
  const std::size_t ref = ref_click(s);
  ASSERT_LT(2 * (ref + 12000) + 1, s.size());
  EXPECT_TRUE(silent(s, ref + 1, ref + 12000)) << "nothing of the click comes early";
  // 0.5 × 0.25 dry and 1.5 × 0.25 wet.
  EXPECT_EQ(s[2 * (ref + 12000)], 0.5f);
  EXPECT_EQ(s[2 * (ref + 12000) + 1], 0.5f);
  EXPECT_TRUE(silent(s, ref + 12001, ref + 24000)) << "nothing of the click comes late";
}

// The instrument: a note at 1.5 quarter notes (36,000 frames at 120 bpm)
// starts its sine at that frame, measured from the reference click.
TEST_F(HeardHosted, AnInstrumentPluginSoundsAMidiClipAtItsFrames) {
  const std::string keys = load(track("Keys"), "Qor Sine");
  const Value r =
      c.ok("midi.createClip",
           fmt::format(R"({{"trackId":"{}","notes":[{{"startQn":1.5,"durationQn":0.5,"pitch":69,"velocity":100}}]}})",
                       keys));
  ASSERT_EQ(at(r, "inserted"), Value(std::uint64_t{1})) << text_of(r);
  hosted(keys);
  const std::vector<float> s = play_for(2 * 48000);
  const std::size_t ref = ref_click(s);
  const std::size_t on = ref + 36000 - kClick;
  ASSERT_LT(2 * (on + 12000), s.size());
  EXPECT_TRUE(silent(s, ref + 1, on + 1)) << "sounds before its note";
  for (std::size_t t = 1; t < 2000; ++t)
    ASSERT_NEAR(s[2 * (on + t)], 0.1 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(t) / 48000.0), 1e-6) << t;
  // The note-off ends it at 2 quarter notes.
  EXPECT_TRUE(silent(s, ref + 48000 - kClick, ref + 60000 - kClick));
}

#endif

}  // namespace heard_hosted
