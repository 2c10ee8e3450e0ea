// The performance deck, deck A's scene switch, the file preview, the test
// tone and the level reads, caught where they leave the engine: the engine
// plays on an ALSA default device that writes to a file, and the file is read
// back sample by sample.
// The loop files are ramps whose left channel counts the file's frames over a
// constant right channel that tells the files apart, so that every heard frame
// names the file and the frame of it that played.
#include <cmath>
#include <thread>

#include "control_fixture.hpp"
#include "file_device.hpp"

namespace heard_deck {

using namespace control_fixture;
using namespace std::chrono_literals;

#if defined(QOR_ALSA_HAL_LIBRARY)

constexpr double kScale = 1 << 20;

/// Frame i: left (i + 1) / 2^20, right `mark`.
std::string ramp_wav(std::size_t frames, float mark) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    s[2 * i] = static_cast<float>(static_cast<double>(i + 1) / kScale);
    s[2 * i + 1] = mark;
  }
  return float_wav(s, 2, 48000);
}

/// What one heard frame played at unity gain: the file's mark (its right
/// channel) and the frame of the file; mark 0 where it is silent.
struct Heard {
  float mark = 0;
  double frame = -1;
};
Heard heard_at(const std::vector<float>& s, std::size_t f) {
  const float r = s[2 * f + 1];
  if (r == 0.0f) return {};
  return {r, static_cast<double>(s[2 * f]) * kScale - 1.0};
}

/// A run of heard frames that count up one by one in one file.
struct Run {
  std::size_t at = 0, frames = 0;
  float mark = 0;
  double first = 0;
};

/// The heard output from `from` cut into runs; silent frames end a run.
std::vector<Run> runs(const std::vector<float>& s, std::size_t from = 0) {
  std::vector<Run> out;
  for (std::size_t f = from; 2 * f + 1 < s.size(); ++f) {
    const Heard h = heard_at(s, f);
    if (h.mark == 0) continue;
    if (!out.empty()) {
      Run& r = out.back();
      if (r.at + r.frames == f && r.mark == h.mark &&
          std::abs(r.first + static_cast<double>(r.frames) - h.frame) < 0.01) {
        ++r.frames;
        continue;
      }
    }
    out.push_back(Run{f, 1, h.mark, h.frame});
  }
  return out;
}

std::string describe(const std::vector<Run>& rs) {
  std::string out;
  for (const auto& r : rs)
    if (r.frames >= 100) out += fmt::format("[at {} {} frames mark {} from {}] ", r.at, r.frames, r.mark, r.first);
  return out;
}

class HeardDeck : public file_device::Song {
 protected:
  void SetUp() override {
    if (!file_device::have_sox()) GTEST_SKIP() << "no sox";
    ASSERT_TRUE(core.started);
    open("Deck");
  }
  void load(const fs::path& p, std::string_view scene) {
    c.ok("performanceDeck.loadFile", fmt::format(R"({{"filePath":{},"sceneId":"{}"}})", quoted(p), scene));
  }
  void queue(const fs::path& p, std::string_view scene) {
    c.ok("performanceDeck.queueLoop", fmt::format(R"({{"filePath":{},"sceneId":"{}"}})", quoted(p), scene));
  }
  /// Loop A (two seconds) plays for `lead` frames, then loop B (half a second) is queued.
  void play_and_queue(std::uint64_t lead) {
    load(file("a.wav", ramp_wav(96000, 0.5f)), "A");
    c.ok("performanceDeck.play");
    hear(lead);
    queue(file("b.wav", ramp_wav(24000, 0.25f)), "B");
  }
};

/// The passes heard: each run of at least 100 frames (a loop seam's
/// crossfade cuts the runs).
std::vector<Run> passes(const std::vector<float>& s, std::size_t from = 0) {
  std::vector<Run> out;
  for (const auto& r : runs(s, from))
    if (r.frames >= 100) out.push_back(r);
  return out;
}

// A queued loop waits for the loop heard now to end and starts on its
// boundary at its own first frame; a queue cleared, or replaced by a second
// one before the take-over, is never heard.
TEST_F(HeardDeck, AQueuedLoopTakesOverOnTheBoundaryAndAClearedOrReplacedOneIsNeverHeard) {
  const fs::path a = file("a.wav", ramp_wav(24000, 0.5f)), b = file("b.wav", ramp_wav(96000, 0.25f)),
                 cleared = file("c.wav", ramp_wav(24000, 0.125f)), replaced = file("d.wav", ramp_wav(24000, 0.0625f)),
                 last = file("e.wav", ramp_wav(24000, 0.375f));
  load(a, "A");
  c.ok("performanceDeck.play");
  hear(48000);
  queue(b, "B");
  Value t;
  ASSERT_TRUE(
      eventually([&] { return at(t = c.ok("performanceDeck.checkTransitionEvent"), "occurred") == Value(true); }));
  EXPECT_EQ(text_of(t), R"({"loopCount":1,"newSceneId":"B","occurred":true,"previousSceneId":"A"})");
  // B's loop is two seconds long: what follows happens inside its first pass.
  queue(cleared, "C");
  EXPECT_EQ(text_of(c.ok("performanceDeck.clearQueue")), R"({"clearedSceneId":"C","success":true})");
  queue(replaced, "D");
  queue(last, "E");
  ASSERT_TRUE(
      eventually([&] { return at(t = c.ok("performanceDeck.checkTransitionEvent"), "occurred") == Value(true); }, 10s));
  EXPECT_EQ(text_of(t), R"({"loopCount":1,"newSceneId":"E","occurred":true,"previousSceneId":"B"})");
  hear(48000);
  c.ok("performanceDeck.stopAndReset");
  const auto heard = passes(file_device::samples(played));
  ASSERT_GE(heard.size(), 5u) << describe(heard);
  // Every pass plays its file from its first frame; each starts where the last one's length ends.
  std::vector<float> marks;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_NEAR(heard[i].first, 0.0, 0.01) << describe(heard);
    if (marks.empty() || marks.back() != heard[i].mark) marks.push_back(heard[i].mark);
    if (i + 1 < heard.size() && heard[i + 1].mark != 0) {
      const std::size_t length = heard[i].mark == 0.25f ? 96000 : 24000;
      EXPECT_EQ(heard[i + 1].at - heard[i].at, length) << i << " " << describe(heard);
    }
  }
  EXPECT_EQ(marks, (std::vector<float>{0.5f, 0.25f, 0.375f})) << describe(heard);
}

// Queued while the deck stands, a loop waits until the deck is heard playing:
// the play starts the loop on the deck, and the queued one follows on its boundary.
TEST_F(HeardDeck, ALoopQueuedWhileTheDeckStandsFollowsTheLoadedOneAfterThePlay) {
  const fs::path a = file("a.wav", ramp_wav(24000, 0.5f)), b = file("b.wav", ramp_wav(24000, 0.25f));
  load(a, "A");
  queue(b, "B");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(at(c.ok("performanceDeck.checkTransitionEvent"), "occurred"), Value(false));
  EXPECT_EQ(at(c.ok("performanceDeck.getQueuedLoopInfo"), "hasQueuedLoop"), Value(true));
  c.ok("performanceDeck.play");
  hear(48000 * 2);
  c.ok("performanceDeck.stopAndReset");
  EXPECT_EQ(text_of(c.ok("performanceDeck.checkTransitionEvent")),
            R"({"loopCount":1,"newSceneId":"B","occurred":true,"previousSceneId":"A"})");
  const auto heard = passes(file_device::samples(played));
  ASSERT_GE(heard.size(), 3u) << describe(heard);
  EXPECT_EQ(heard[0].mark, 0.5f) << describe(heard);
  EXPECT_NEAR(heard[0].first, 0.0, 0.01);
  std::size_t switched = 1;
  while (switched < heard.size() && heard[switched].mark == 0.5f) ++switched;
  ASSERT_LT(switched, heard.size()) << describe(heard);
  EXPECT_EQ(heard[switched].mark, 0.25f);
  EXPECT_NEAR(heard[switched].first, 0.0, 0.01);
  EXPECT_EQ((heard[switched].at - heard[0].at) % 24000, 0u) << describe(heard);
}

// A direct load while the deck plays starts the new loop at once from its
// first frame, at unity gain whatever gain the deck was set to.
// A scene loaded onto the deck is rendered, and the render is what the deck
// plays: every pass is the scene's clip from its first frame at unity gain.
TEST_F(HeardDeck, ALoadedSceneIsRenderedAndTheRenderPlaysOnTheDeck) {
  const std::string t = track("T");
  add_clip(t, file("a.wav", ramp_wav(96000, 0.5f)), 0);
  const Value loaded =
      c.ok("performanceDeck.loadScene",
           fmt::format(R"({{"sceneId":"{}","options":{{"loopBars":1,"bitDepth":32,"normaliseByRMS":false,)"
                       R"("peakLimitEnabled":false}}}})",
                       scene));
  ASSERT_EQ(at(loaded, "success"), Value(true)) << text_of(loaded);
  EXPECT_EQ(at(loaded, "durationSeconds"), Value(2.0));
  const std::string path(at(loaded, "outputPath").get_string().value_or(""));
  EXPECT_TRUE(fs::exists(path)) << path;
  const auto event = c.event("performanceDeckLoaded");
  ASSERT_TRUE(event);
  EXPECT_EQ(text_of(*event),
            fmt::format(R"({{"durationSeconds":2.0,"outputPath":{},"sceneId":"{}"}})", text_of(Value(path)), scene));
  c.ok("performanceDeck.play");
  hear(2 * 96000 + 24000);
  c.ok("performanceDeck.stopAndReset");
  const auto heard = passes(file_device::samples(played));
  ASSERT_GE(heard.size(), 2u) << describe(heard);
  for (const auto& r : heard) {
    EXPECT_EQ(r.mark, 0.5f) << describe(heard);
    EXPECT_NEAR(r.first, 0.0, 0.01) << describe(heard);
  }
  EXPECT_GE(heard[0].frames, 95000u) << describe(heard);
  // An empty id is the deck's own refusal, before any render.
  EXPECT_EQ(message_of(c.call_text("performanceDeck.loadScene", R"({"sceneId":""})")), "sceneId is required");
}

TEST_F(HeardDeck, ADirectLoadWhilePlayingStartsAtOnceFromItsFirstFrameAtUnityGain) {
  const fs::path a = file("a.wav", ramp_wav(96000, 0.5f)), b = file("b.wav", ramp_wav(96000, 0.375f));
  load(a, "A");
  c.ok("performanceDeck.play");
  hear(9600);
  EXPECT_EQ(text_of(c.ok("performanceDeck.setGain", R"({"gain":0.5})")), R"({"gain":0.5,"success":true})");
  hear(9600);
  const std::uint64_t asked = written();
  load(b, "B");
  hear(24000);
  c.ok("performanceDeck.stopAndReset");
  const auto s = file_device::samples(played);
  // The gain halves the heard level: A's right channel reads 0.25 before B comes.
  std::size_t halved = 0;
  for (std::size_t k = 0; k < asked && 2 * k + 1 < s.size(); ++k) halved += s[2 * k + 1] == 0.25f;
  EXPECT_GT(halved, 4800u);
  std::size_t f = asked;
  while (2 * f + 1 < s.size() && s[2 * f + 1] != 0.375f) ++f;
  ASSERT_LT(2 * f + 1, s.size()) << "B never heard at unity gain";
  EXPECT_LT(f - asked, 24000u) << "B waited for A's boundary";
  const auto b_runs = passes(s, f);
  ASSERT_FALSE(b_runs.empty());
  EXPECT_EQ(b_runs[0].mark, 0.375f);
  EXPECT_NEAR(b_runs[0].first, 0.0, 0.01);
}

// The deck's tempo, bar count and meter set the length of the loop heard.
TEST_F(HeardDeck, TheDecksTempoBarsAndMeterSetTheLengthOfTheLoopHeard) {
  const fs::path a = file("a.wav", ramp_wav(192000, 0.5f));
  c.ok("performanceDeck.setBPM", R"({"bpm":240})");
  c.ok("performanceDeck.setBarCount", R"({"barCount":1})");
  load(a, "A");
  c.ok("performanceDeck.play");
  hear(48000 * 3);
  const std::uint64_t asked = written();
  c.ok("performanceDeck.setTimeSignature", R"({"timeSigNumerator":3,"timeSigDenominator":4})");
  hear(48000 * 3);
  c.ok("performanceDeck.stopAndReset");
  const auto heard = passes(file_device::samples(played));
  ASSERT_GE(heard.size(), 5u) << describe(heard);
  // One bar of 4/4 at 240 bpm is 48,000 frames; of 3/4, 36,000.
  for (std::size_t i = 0; i + 1 < heard.size(); ++i) {
    EXPECT_NEAR(heard[i].first, 0.0, 0.01) << describe(heard);
    const std::size_t length = heard[i + 1].at - heard[i].at;
    if (heard[i + 1].at <= asked) {
      EXPECT_EQ(length, 48000u) << i << " " << describe(heard);
    } else if (heard[i].at > asked + 48000) {
      EXPECT_EQ(length, 36000u) << i << " " << describe(heard);
    }
  }
}

// The test tone is heard sample for sample as its phase steps, until the transport stops.
TEST_F(HeardDeck, TheTestToneIsHeardSampleForSampleUntilTheTransportStops) {
  const Value tone = c.ok("audio.testTone", R"({"frequency":1000,"level":0.25})");
  EXPECT_EQ(at(tone, "success"), Value(true));
  hear(48000);
  c.ok("transport.stop");
  hear(9600);
  const auto s = file_device::samples(played);
  std::size_t f = 0;
  while (2 * f + 1 < s.size() && s[2 * f] == 0.0f) ++f;
  ASSERT_GT(s.size(), 2 * (f + 48000)) << "no tone heard";
  // The first sound is the tone's second sample (its first is sin 0).
  const double step = 1000.0 / 48000.0;
  double phase = step;
  std::size_t heard = 0;
  for (std::size_t k = f; 2 * k + 1 < s.size() && s[2 * k] != 0.0f; ++k, ++heard) {
    const float want = static_cast<float>(0.25 * std::sin(2.0 * M_PI * phase));
    ASSERT_EQ(s[2 * k], want) << k - f;
    ASSERT_EQ(s[2 * k + 1], want) << k - f;
    phase = (phase + step) - std::floor(phase + step);
  }
  EXPECT_GE(heard, 40000u);
  // After the stop the output stays silent.
  for (std::size_t k = s.size() / 2 - 4800; k < s.size() / 2; ++k) ASSERT_EQ(s[2 * k], 0.0f) << k;
}

// A preview stopped and played again goes on from the frame where it stopped;
// a stop and reset plays it again from its first frame.
// The stop takes the frame the player had reported when it was asked; blocks
// that run before the stop reaches the player are heard again on the resume,
// so the resume is judged against the stopped frame the state tells, and only
// bounded by the frames heard before the stop.
TEST_F(HeardDeck, APreviewResumesWhereItStoppedAndAResetStartsItAgain) {
  const fs::path a = file("a.wav", ramp_wav(240000, 0.5f));
  c.ok("preview.loadFile", fmt::format(R"({{"filePath":{}}})", quoted(a)));
  c.ok("preview.play");
  hear(24000);
  c.ok("preview.stop");
  const Value stopped = c.ok("preview.getState");
  EXPECT_EQ(at(stopped, "isPlaying"), Value(false)) << text_of(stopped);
  const std::uint64_t stopped_at = at(stopped, "playPositionSamples").get_u64().value_or(0);
  hear(9600);
  EXPECT_EQ(at(c.ok("preview.getState"), "playPositionSamples").get_u64().value_or(0), stopped_at);
  c.ok("preview.play");
  hear(24000);
  c.ok("preview.stopAndReset");
  hear(9600);
  c.ok("preview.play");
  hear(9600);
  c.ok("preview.stop");
  const auto heard = passes(file_device::samples(played));
  ASSERT_EQ(heard.size(), 3u) << describe(heard);
  EXPECT_NEAR(heard[0].first, 0.0, 0.01);
  EXPECT_GT(stopped_at, 0u);
  EXPECT_NEAR(heard[1].first, static_cast<double>(stopped_at), 0.01) << describe(heard);
  EXPECT_LE(heard[1].first, heard[0].first + static_cast<double>(heard[0].frames)) << describe(heard);
  EXPECT_NEAR(heard[2].first, 0.0, 0.01) << describe(heard);
}

// A take-over is told only once it is heard: other changes that reach the
// graph while the queued loop waits for its boundary do not bring the report
// forward, and the loop still starts on the boundary.
TEST_F(HeardDeck, ATakeOverIsToldOnlyOnceItIsHeardWhateverElseChangesMeanwhile) {
  play_and_queue(9600);
  // The transport's clock moves while the deck plays on its own.
  c.ok("transport.setPosition", R"({"seconds":1})");
  std::uint64_t told_at = 0;
  ASSERT_TRUE(eventually(
      [&] {
        told_at = written();
        return at(c.ok("performanceDeck.checkTransitionEvent"), "occurred") == Value(true);
      },
      10s));
  hear(96000 + 24000);
  c.ok("performanceDeck.stopAndReset");
  const auto s = file_device::samples(played);
  const auto heard = passes(s);
  std::size_t b_at = 0;
  for (const auto& r : heard)
    if (r.mark == 0.25f) {
      b_at = r.at;
      break;
    }
  ASSERT_NE(b_at, 0u) << describe(heard);
  EXPECT_EQ(b_at - heard[0].at, 96000u) << describe(heard);
  // The device writes a few periods behind what the graph ran.
  EXPECT_LE(b_at, told_at + 4096) << "told at frame " << told_at << ", heard at " << b_at;
}

// A deck stopped while a queued loop waits for its boundary takes the queued
// loop over at once: the next play starts it from its first frame, and the
// loop the stop ended is not heard again.
TEST_F(HeardDeck, AStopWhileALoopIsQueuedTakesItOverForTheNextPlay) {
  play_and_queue(24000);
  c.ok("performanceDeck.stopAndReset");
  Value t;
  ASSERT_TRUE(
      eventually([&] { return at(t = c.ok("performanceDeck.checkTransitionEvent"), "occurred") == Value(true); }));
  EXPECT_EQ(text_of(t), R"({"loopCount":1,"newSceneId":"B","occurred":true,"previousSceneId":"A"})");
  EXPECT_EQ(text_of(c.ok("performanceDeck.getQueuedLoopInfo")), R"({"hasQueuedLoop":false})");
  hear(9600);
  const std::uint64_t played_at = written();
  c.ok("performanceDeck.play");
  hear(48000 * 2);
  c.ok("performanceDeck.stopAndReset");
  const auto heard = passes(file_device::samples(played), played_at);
  ASSERT_GE(heard.size(), 3u) << describe(heard);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].mark, 0.25f) << describe(heard);
    EXPECT_NEAR(heard[i].first, 0.0, 0.01) << describe(heard);
    if (i > 0) {
      EXPECT_EQ(heard[i].at - heard[i - 1].at, 24000u) << describe(heard);
    }
  }
}

/// Edits made while the switch waits, none of which changes what is heard.
enum class Edit {
  None,
  /// B's track deleted, then brought back by an undo.
  NextTrackDeletedAndBack,
  /// A track with a clip added to B and deleted again: it never plays.
  NextTrackAddedAndDeleted,
  /// The first edit, then a clip added to A's track past A's end.
  NextThenPlaying,
};

/// One deck-A scene switch while the song plays: the tempo and scene length,
/// when in A's pass the switch is asked, whether a recompile that changes
/// nothing comes while it waits, the transport's loop window (seconds) and
/// the edits made while it waits.
struct Switch {
  const char* what;
  double bpm;
  int bars;
  double asked_in_pass;
  bool recompiled = false;
  std::optional<std::pair<double, double>> window = std::nullopt;
  Edit edit = Edit::None;
};
void PrintTo(const Switch& s, std::ostream* os) { *os << s.what; }

/// Scene A (the song's) and scene B on deck A, each with one track whose clip
/// is a ramp longer than the scene: A's right channel reads 0.5, B's 0.25.
class HeardSwitch : public HeardDeck, public ::testing::WithParamInterface<Switch> {};

// At the boundary B starts from the loop's first frame, and every frame of the
// timeline plays once: A's whole passes until the boundary, then B's. What A
// still sounds after the boundary is its removal's fade, over the same frames
// as B.
TEST_P(HeardSwitch, TheNextSceneTakesOverOnTheBoundaryFromTheLoopsStart) {
  const Switch& row = GetParam();
  constexpr double kRate = 48000;
  const std::string b(c.ok("scene.create", R"({"name":"B","deckId":"loop-a"})").get_string().value_or(""));
  c.ok("transport.setBPM", fmt::format(R"({{"bpm":{}}})", row.bpm));
  for (const auto& s : {scene, b})
    c.ok("intent.submit",
         fmt::format(R"({{"command":"scene.setLength","params":{{"sceneId":"{}","bars":{}}}}})", s, row.bars));
  const double bar = 4 * 60.0 / row.bpm * kRate;
  const auto whole = static_cast<std::size_t>(std::lround(bar * row.bars));
  const std::string a_track = track("A"), b_track = track("B", b);
  add_clip(a_track, file("a.wav", ramp_wav(whole + 4800, 0.5f)), 0.0);
  add_clip(b_track, file("b.wav", ramp_wav(whole + 4800, 0.25f)), 0.0);
  std::size_t ws = 0, we = whole;
  if (row.window) {
    c.ok("transport.setLoopRange",
         fmt::format(R"({{"startSeconds":{},"endSeconds":{}}})", row.window->first, row.window->second));
    ws = static_cast<std::size_t>(std::lround(row.window->first * kRate));
    we = static_cast<std::size_t>(std::lround(row.window->second * kRate));
  }
  const std::size_t length = we - ws;
  activate();
  c.ok("transport.play");
  hear(we + static_cast<std::uint64_t>(row.asked_in_pass * static_cast<double>(length)));
  const std::uint64_t asked = written();
  c.ok("scene.activate", fmt::format(R"({{"sceneId":"{}"}})", b));
  if (row.recompiled) {
    hear(4800);
    const auto published = [&] { return at(at(c.ok("project.snapshot"), "schedule"), "published"); };
    const Value before = published();
    // With no deck-B scene the gain changes nothing the compile reads: the
    // playing scene is joined at once and the switch re-armed behind it.
    c.ok("performanceDeck.setGain", R"({"gain":1})");
    EXPECT_NE(published(), before) << "no join";
  }
  // Each edit is heard by the engine before the next one comes.
  const auto track_deleted = [&](const std::string& id) {
    c.ok("track.delete", fmt::format(R"({{"trackId":"{}"}})", id));
    hear(2400);
  };
  if (row.edit == Edit::NextTrackDeletedAndBack || row.edit == Edit::NextThenPlaying) {
    track_deleted(b_track);
    c.ok("intent.undo");
    hear(2400);
  }
  if (row.edit == Edit::NextTrackAddedAndDeleted) {
    const std::string unheard = track("C", b);
    add_clip(unheard, file("c.wav", ramp_wav(whole + 4800, 0.125f)), 0.0);
    hear(2400);
    track_deleted(unheard);
  }
  if (row.edit == Edit::NextThenPlaying) {
    add_clip(a_track, file("late.wav", ramp_wav(4800, 0.125f)), static_cast<double>(whole) / kRate + 1.0);
    hear(2400);
  }
  const std::uint64_t edited = written();
  hear(3 * length);
  const std::uint64_t stopped = written();
  c.ok("transport.stop");
  const auto s = file_device::samples(played);
  ASSERT_GE(s.size(), 2 * stopped);
  SCOPED_TRACE(describe(runs(s)));

  // The timeline position of a frame heard `t` frames after the play began.
  const auto position = [&](std::size_t t) { return t < we ? t : ws + (t - we) % length; };
  const auto frame_of = [&](std::size_t f, double gain) { return static_cast<double>(s[2 * f]) * kScale / gain - 1.0; };
  const std::size_t first = first_sound(s);
  ASSERT_LT(first, asked);
  // The play's first frame may be faded in: the ramp's left over right still names its frame.
  const std::size_t start = first - static_cast<std::size_t>(std::lround(frame_of(first, 2 * s[2 * first + 1])));
  // A alone, at its place in the timeline and, past the play's fade-in, at its level.
  const auto a_alone = [&](std::size_t f) {
    const float r = s[2 * f + 1];
    return r > 0 && (f < first + 1024 || r == 0.5f) &&
           std::abs(frame_of(f, 2 * r) - static_cast<double>(position(f - start))) < 0.01;
  };
  std::size_t other = first;
  while (other < stopped && a_alone(other)) ++other;
  ASSERT_LT(other, stopped) << "B never heard";
  // B comes on a wrap of the loop, the first or second after it was asked.
  std::size_t boundary = other;
  while (boundary > first && position(boundary - start) != ws) --boundary;
  EXPECT_LT(other - boundary, 2u) << "A alone until " << other - start << " frames into the play, " << other - boundary
                                  << " after a wrap";
  EXPECT_GE(boundary, asked);
  ASSERT_GT(boundary, edited) << "the edits came after the switch";
  EXPECT_LE(boundary, asked + 2 * length);
  // Both play the boundary's frames: A's removal fades it out while B comes
  // in, at once at its clip's first frame, else over the clip's fade-in.
  // Left (t + 1) / 2^20 × (ga + gb) over right 0.5 ga + 0.25 gb gives the gains.
  double ga_before = 1.0, gb_before = 0.0;
  for (std::size_t f = boundary; f < stopped; ++f) {
    const std::size_t t = position(f - start);
    const double l = static_cast<double>(s[2 * f]) * kScale, r = s[2 * f + 1];
    if (f - boundary >= 144) {
      ASSERT_EQ(r, 0.25) << f - boundary << " frames after the boundary";
      ASSERT_NEAR(l - 1.0, static_cast<double>(t), 0.01) << f - boundary << " frames after the boundary";
      continue;
    }
    const double sum = l / static_cast<double>(t + 1), ga = 4 * r - sum, gb = sum - ga;
    ASSERT_TRUE(ga > -1e-4 && ga < ga_before + 1e-4) << "A's fade at " << f - boundary << ": " << ga;
    ASSERT_TRUE(gb > gb_before - 1e-4 && gb < 1 + 1e-4) << "B's entry at " << f - boundary << ": " << gb;
    if (ws == 0) {
      ASSERT_GT(gb, 1 - 1e-4) << "B from its first frame at " << f - boundary;
    }
    if (f == boundary) {
      EXPECT_GT(ga, 0.9) << "A stops at the boundary without its fade";
    }
    ga_before = ga;
    gb_before = gb;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeardSwitch,
    ::testing::Values(Switch{"AtTheTopTempoEarlyInThePass", 300, 2, 0.1}, Switch{"LateInThePassLastBar", 240, 2, 0.85},
                      Switch{"BarsOfNoWholeFrameCount", 97, 1, 0.3},
                      Switch{"ARecompileThatChangesNothingWhileItWaits", 300, 2, 0.1, true},
                      Switch{"InTheTransportsLoopWindow", 240, 2, 0.1, false, std::pair{1.0, 2.0}},
                      Switch{"InTheLoopWindowWithARecompileWhileItWaits", 240, 2, 0.1, true, std::pair{1.0, 2.0}},
                      Switch{"ATrackOfTheNextSceneDeletedAndBroughtBackWhileItWaits", 300, 2, 0.1, false, std::nullopt,
                             Edit::NextTrackDeletedAndBack},
                      Switch{"ATrackAddedToTheNextSceneAndDeletedWhileItWaits", 300, 2, 0.1, false, std::nullopt,
                             Edit::NextTrackAddedAndDeleted},
                      Switch{"TheNextSceneThenThePlayingSceneEditedWhileItWaits", 300, 2, 0.1, false, std::nullopt,
                             Edit::NextThenPlaying},
                      Switch{"EditsInTheLoopWindowWhileItWaits", 240, 2, 0.1, false, std::pair{1.0, 2.0},
                             Edit::NextThenPlaying}),
    [](const auto& info) { return std::string(info.param.what); });

#endif

}  // namespace heard_deck
