// What MIDI notes on the built-in sampler sound like where they leave the
// engine: a song built over JSON-RPC plays on an ALSA default device that
// writes to a file, read back sample by sample and through sox. At 240 bpm a
// quarter note is 12,000 frames (4 ticks a frame) and the 4-bar scene loops
// every 192,000 frames. A voice reads its sample through a freshly reset
// 5-point reader, so the sample's frame 0 is heard 2 frames after the note's
// frame, and a sample that starts abruptly (a constant) fades in over its
// first 30 frames, silent at the first.
#include <cmath>
#include <thread>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_notes {

using namespace control_fixture;
using namespace std::chrono_literals;

#if defined(QOR_ALSA_HAL_LIBRARY)

constexpr std::string_view kSampler = "00000000-0000-4000-8000-00000000a5a1";
constexpr std::size_t kLoop = 192000;

std::string constant_wav(std::size_t frames, float level) {
  return float_wav(std::vector<float>(2 * frames, level), 2, 48000);
}

/// The amplitude of a note of velocity `vel` on a zone at 0 dB.
double velocity_gain(int vel) { return std::pow(10.0, -(1.0 - vel / 127.0)); }

/// The frame of a note's on event at `qn` quarter notes (or its off event
/// at the note's end) at 240 bpm.
std::size_t on_frame(double qn) { return static_cast<std::size_t>(std::round(qn * 48000.0)) / 4; }
std::size_t off_frame(double end_qn) {
  const double ticks = std::round(end_qn * 48000.0);
  return static_cast<std::size_t>(48000.0 * (ticks * 60.0 / (240.0 * 48000.0) - 0.0001));
}

/// Zero crossings (rising) per second of the left channel over [from, from + frames).
double crossing_hz(const std::vector<float>& s, std::size_t from, std::size_t frames) {
  std::size_t first = 0, last = 0, count = 0;
  for (std::size_t f = from + 1; f < from + frames; ++f)
    if (s[2 * (f - 1)] < 0.0f && s[2 * f] >= 0.0f) {
      if (count == 0) first = f;
      last = f;
      ++count;
    }
  return count < 2 ? 0.0 : static_cast<double>(count - 1) * 48000.0 / static_cast<double>(last - first);
}

/// A scene "A" on deck A at 240 bpm whose track "Keys" holds a sampler.
class HeardNotes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!file_device::have_sox()) GTEST_SKIP() << "no sox";
    ASSERT_TRUE(core.started);
    c.ok("project.new",
         fmt::format(R"({{"path":"{}","name":"Notes"}})", (core.dir.path / "notes.qorproject").string()));
    scene = std::string(c.ok("scene.create", R"({"name":"A","deckId":"loop-a"})").get_string().value_or(""));
    ASSERT_FALSE(scene.empty());
    c.ok("transport.setBPM", R"({"bpm":240})");
    keys = std::string(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene)).get_string().value_or(""));
    ASSERT_FALSE(keys.empty());
    c.ok("intent.submit",
         fmt::format(R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"sampler","id":"{}","enabled":true,"zones":[]}}}}}})",
                     keys, kSampler));
  }

  static std::vector<std::string> device(const fs::path& conf, const fs::path& played) {
    std::ofstream(conf) << file_device::asound_conf(played);
    return {"--audio-device", "default"};
  }
  /// Writes `bytes` as a file to import; its path as JSON text.
  std::string file(std::string_view name, const std::string& bytes) {
    const fs::path p = out.path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return text_of(Value(p.string()));
  }
  void single(const std::string& path, bool open_ended) {
    const Value r = c.ok("sampler.setSingleSound", fmt::format(R"({{"trackId":"{}","pluginIndex":0,"samplePath":{},"openEnded":{}}})",
                                                               keys, path, open_ended));
    ASSERT_EQ(at(r, "success"), Value(true)) << text_of(r);
  }
  /// Adds notes given as (startQn, durationQn, pitch, velocity).
  void notes(const std::vector<std::array<double, 4>>& list) {
    std::string items;
    for (const auto& n : list)
      items += fmt::format(R"({}{{"startQn":{},"durationQn":{},"pitch":{},"velocity":{}}})", items.empty() ? "" : ",",
                           n[0], n[1], n[2], n[3]);
    const Value r = c.ok("midi.createClip", fmt::format(R"({{"trackId":"{}","notes":[{}]}})", keys, items));
    ASSERT_EQ(at(r, "inserted"), Value(static_cast<std::uint64_t>(list.size()))) << text_of(r);
  }
  void activate() {
    c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", scene));
    ASSERT_TRUE(
        eventually([&] { return text_of(c.ok("transport.prepare")) == R"({"graphReady":true,"success":true})"; }));
  }
  std::uint64_t written() {
    std::error_code ec;
    const auto bytes = fs::file_size(played, ec);
    return ec ? 0 : bytes / 8;
  }
  void hear(std::uint64_t frames) {
    const std::uint64_t until = written() + frames;
    ASSERT_TRUE(eventually([&] { return written() >= until; }, 60s)) << "the device stopped";
  }
  std::vector<float> play_for(std::uint64_t frames) {
    activate();
    c.ok("transport.play");
    hear(frames);
    c.ok("transport.stop");
    return file_device::samples(played);
  }
  static std::size_t first_sound(const std::vector<float>& s, std::size_t from = 0) {
    std::size_t f = from;
    while (2 * f + 1 < s.size() && s[2 * f] == 0.0f) ++f;
    return f;
  }
  /// The loop's frame 0 in what was heard: a note at frame 0 on a constant
  /// is first heard at frame 3.
  static std::size_t loop_zero(const std::vector<float>& s) { return first_sound(s) - 3; }
  static bool silent(const std::vector<float>& s, std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to; ++f)
      if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) return false;
    return true;
  }

  TempDir out;
  fs::path played = out.path / "played.raw", conf = out.path / "asound.conf";
  Core core{device(conf, played),
            {{"QOR_VHAL_PATH", QOR_ALSA_HAL_LIBRARY}, {"ALSA_CONFIG_PATH", conf.string()}},
            false};
  Client c{core.port()};
  std::string scene, keys;
};

// A constant 0.5 on a closed sound: each note sounds from its tick's frame
// at its velocity's level, holds to its note-off and falls over 100 frames
// into exact silence; a note shorter than a device block ends as early as a
// long one; the second loop pass repeats the first.
TEST_F(HeardNotes, NotesStartAndEndAtTheirTicksFramesAtTheirVelocitysLevel) {
  single(file("flat.wav", constant_wav(48000, 0.5f)), false);
  struct Row {
    double qn, dur;
    int vel;
  };
  std::vector<Row> rows = {{0, 0.25, 127}, {1.37, 0.5, 64}, {2.5, 0.6, 1}, {3.2, 0.3, 100}};
  // Short notes of about 95 frames at offsets that land anywhere in a block.
  for (int i = 0; i < 12; ++i) rows.push_back({4.0 + i * 0.1 + i * 0.0013, 400.0 / 48000.0, 127});
  std::vector<std::array<double, 4>> list;
  for (const Row& r : rows) list.push_back({r.qn, r.dur, 60, static_cast<double>(r.vel)});
  notes(list);
  const std::vector<float> s = play_for(kLoop * 2 + 24000);
  const std::size_t zero = loop_zero(s);
  ASSERT_LT(2 * (zero + 2 * kLoop), s.size()) << "nothing heard";
  for (std::size_t pass = 0; pass < 2; ++pass)
    for (const Row& r : rows) {
      const std::size_t on = zero + pass * kLoop + on_frame(r.qn), off = zero + pass * kLoop + off_frame(r.qn + r.dur);
      const float level = static_cast<float>(0.5 * velocity_gain(r.vel));
      const std::string what = fmt::format("pass {} note at {} qn", pass, r.qn);
      EXPECT_TRUE(silent(s, on - 200, on + 3)) << what << ": sounds before its frame";
      // Frame k of the sample's fade-in window, 1 − cos(πk/60), heard at on + 2 + k.
      for (std::size_t k = 1; k < 30; ++k)
        ASSERT_NEAR(s[2 * (on + 2 + k)], level * (1.0 - std::cos(M_PI * k / 60.0)), 2e-6) << what << " " << k;
      for (std::size_t f = on + 32; f < std::min(off, on + 2000); ++f) {
        ASSERT_NEAR(s[2 * f], level, 1e-6) << what << " at " << f - on;
        ASSERT_EQ(s[2 * f], s[2 * f + 1]) << what;
      }
      EXPECT_GT(s[2 * (off + 50)], 0.0f) << what << ": no release";
      EXPECT_LT(s[2 * (off + 50)], level * 0.6f) << what << ": no release";
      EXPECT_TRUE(silent(s, off + 100, off + 300)) << what << ": still sounds after its release";
    }
  EXPECT_NEAR(file_device::sox_stat(played, zero + on_frame(1.37) + 100, 4000)["Maximum amplitude"],
              0.5 * velocity_gain(64), 1e-4);
}

#endif

}  // namespace heard_notes
