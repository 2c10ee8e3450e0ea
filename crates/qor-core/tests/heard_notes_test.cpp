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
class HeardNotes : public file_device::Song {
 protected:
  void SetUp() override {
    if (!file_device::have_sox()) GTEST_SKIP() << "no sox";
    ASSERT_TRUE(core.started);
    open("Notes");
    c.ok("transport.setBPM", R"({"bpm":240})");
    keys = std::string(
        c.ok("track.create", fmt::format(R"({{"sceneId":"{}","name":"Keys"}})", scene)).get_string().value_or(""));
    ASSERT_FALSE(keys.empty());
    c.ok(
        "intent.submit",
        fmt::format(
            R"({{"command":"slot.insert","params":{{"owner":"{}","index":0,"slot":{{"type":"sampler","id":"{}","enabled":true,"zones":[]}}}}}})",
            keys, kSampler));
  }

  /// Writes `bytes` as a file to import; its path as JSON text.
  std::string file(std::string_view name, const std::string& bytes) {
    const fs::path p = out.path / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return text_of(Value(p.string()));
  }
  void single(const std::string& path, bool open_ended) {
    const Value r = c.ok("sampler.setSingleSound",
                         fmt::format(R"({{"trackId":"{}","pluginIndex":0,"samplePath":{},"openEnded":{}}})", keys, path,
                                     open_ended));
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
  /// The loop's frame 0 in what was heard: a note at frame 0 on a constant
  /// is first heard at frame 3.
  static std::size_t loop_zero(const std::vector<float>& s) { return first_sound(s) - 3; }
  static bool silent(const std::vector<float>& s, std::size_t from, std::size_t to) {
    for (std::size_t f = from; f < to; ++f)
      if (s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f) return false;
    return true;
  }

  std::string keys;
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

// Two zones of sines: each note takes the zone whose key range holds it, at
// its pitch against the zone's root key; the open-ended zone plays its
// sample out past the note-off, the closed one ends at it.
TEST_F(HeardNotes, ZonesPickTheirSoundPitchAndWhetherTheyPlayOut) {
  const std::string low = file("low.wav", sine_wav(1.0, 0.5, 440.0)),
                    high = file("high.wav", sine_wav(0.5, 0.5, 220.0));
  const Value r = c.ok(
      "sampler.setMultiZone",
      fmt::format(
          R"({{"trackId":"{}","pluginIndex":0,"zones":[{{"samplePath":{},"rootKey":57,"minKey":0,"maxKey":59}},{{"samplePath":{},"rootKey":72,"minKey":60,"maxKey":127,"openEnded":true}}]}})",
          keys, low, high));
  ASSERT_EQ(at(r, "zoneCount"), Value(2)) << text_of(r);
  struct Row {
    double qn, dur;
    int pitch;
    double hz;
    std::size_t heard;  // frames the note sounds at full level
  };
  const Row rows[] = {
      {0, 4, 45, 220.0, 47000},                                // low zone, an octave below its root
      {5, 0.25, 69, 220.0 * std::pow(2.0, -3.0 / 12), 28000},  // high zone, played out: 24,000 / ratio frames
      {8, 2, 59, 440.0 * std::pow(2.0, 2.0 / 12), 23000},      // the low zone's top key
      {11, 2, 60, 110.0, 47000},                               // the high zone's bottom key, played out
  };
  std::vector<std::array<double, 4>> list;
  for (const Row& w : rows) list.push_back({w.qn, w.dur, static_cast<double>(w.pitch), 127});
  notes(list);
  const std::vector<float> s = play_for(kLoop + 24000);
  // The first sine's frame 1 is heard 3 frames after the loop's first.
  const std::size_t zero = first_sound(s) - 3;
  ASSERT_LT(2 * (zero + kLoop), s.size()) << "nothing heard";
  for (const Row& w : rows) {
    const std::size_t on = zero + on_frame(w.qn);
    const std::string what = fmt::format("pitch {} at {} qn", w.pitch, w.qn);
    EXPECT_TRUE(silent(s, on - 100, on + 1)) << what;
    EXPECT_NEAR(crossing_hz(s, on + 1000, w.heard - 2000), w.hz, w.hz * 0.002) << what;
    auto stat = file_device::sox_stat(played, on + 1000, w.heard - 2000);
    EXPECT_NEAR(stat["Rough   frequency"], w.hz, w.hz * 0.02) << what;
    EXPECT_NEAR(stat["Maximum amplitude"], 0.5, 0.005) << what;
    const std::size_t end = w.pitch < 60 ? off_frame(w.qn + w.dur) : on_frame(w.qn) + w.heard;
    EXPECT_TRUE(silent(s, zero + end + 1200, zero + end + 2000)) << what << ": sounds past its end";
  }
  // The open-ended note sounds on long after its note-off.
  EXPECT_FALSE(silent(s, zero + on_frame(5) + 27000, zero + on_frame(5) + 27100));
}

// Constants of 0.25: notes of two pitches add up where they overlap; a note
// of the same pitch cuts the one still held; a note over the loop's end ends
// there, and the loop's next pass starts clean.
TEST_F(HeardNotes, OverlapsAndLoopSeamsSoundAsTheEventsSay) {
  single(file("flat.wav", constant_wav(192000, 0.25f)), false);
  notes({{0, 2, 60, 127}, {1, 2, 62, 127}, {4, 2, 64, 127}, {5, 0.5, 64, 127}, {15, 2, 67, 127}});
  activate();
  c.ok("transport.play");
  hear(kLoop + 24000);
  const std::vector<float> s = file_device::samples(played);
  const std::size_t zero = loop_zero(s);
  ASSERT_LT(2 * (zero + kLoop + 12000), s.size()) << "nothing heard";
  const auto level = [&](std::size_t frame) { return s[2 * (zero + frame)]; };
  EXPECT_EQ(level(6000), 0.25f);
  EXPECT_NEAR(level(18000), 0.5f, 1e-6) << "two pitches overlap";
  EXPECT_NEAR(level(30000), 0.25f, 1e-6);
  EXPECT_EQ(level(54000), 0.25f);
  EXPECT_EQ(level(61000), 0.25f) << "the held note of the same pitch was cut";
  EXPECT_TRUE(silent(s, zero + off_frame(5.5) + 100, zero + off_frame(5.5) + 1000)) << "the cut note sounds on";
  EXPECT_EQ(level(190000), 0.25f);
  EXPECT_TRUE(silent(s, zero + off_frame(16) + 100, zero + kLoop + 3)) << "the note over the loop's end goes on";
  EXPECT_EQ(level(kLoop + 6000), 0.25f) << "only the loop's first note after the seam";
}

// A loop range over bar 2 ([48,000, 96,000)), where the play starts: the
// note held at its start (12,000 to 60,000) is chased there and again at
// each wrap, 5 frames on, to its end; the one held over the range's end
// (84,000 on) stops at the wrap.
TEST_F(HeardNotes, ALoopRangeChasesTheNoteHeldAtItsStartAndEndsTheOneOverItsEnd) {
  single(file("flat.wav", constant_wav(192000, 0.25f)), false);
  notes({{0, 0.5, 70, 127}, {1, 4, 60, 127}, {7, 4, 62, 127}});
  activate();
  c.ok("scene.setLoopRange", fmt::format(R"({{"sceneId":"{}","startBar":1,"endBar":2}})", scene));
  c.ok("transport.play");
  hear(48000 * 5);
  c.ok("transport.stop");
  const std::vector<float> w = file_device::samples(played);
  // The range's first frame: the chased voice starts 5 frames on, heard 3 later.
  const std::size_t start = first_sound(w) - 8;
  ASSERT_LT(2 * (start + 48000 * 4), w.size());
  for (std::size_t pass = 0; pass < 4; ++pass) {
    const std::size_t wrap = start + pass * 48000;
    const std::string what = fmt::format("pass {}", pass);
    EXPECT_TRUE(silent(w, wrap + 12000 + 100, wrap + 36000)) << what << ": the chased note does not end";
    if (pass > 0) {
      EXPECT_EQ(w[2 * (wrap - 200)], 0.25f) << what;
    }
    EXPECT_EQ(w[2 * (wrap + 200)], 0.25f) << what << ": not one note after the wrap";
    EXPECT_EQ(w[2 * (wrap + 11000)], 0.25f) << what;
    EXPECT_EQ(w[2 * (wrap + 36200)], 0.25f) << what;
  }
}

// A transport loop range set while the song plays, ending behind the
// playhead, moves it into the range: the note held there (96,000 to 168,000)
// ends as at a jump, and the range plays only its own note (12,000 to
// 18,000) each pass.
TEST_F(HeardNotes, ARangeSetBehindThePlayheadEndsTheNoteHeldThere) {
  single(file("flat.wav", constant_wav(192000, 0.25f)), false);
  notes({{1, 0.5, 60, 127}, {8, 6, 62, 127}});
  activate();
  c.ok("transport.play");
  hear(120000);
  const std::uint64_t set = written();
  c.ok("transport.setLoopRange", R"({"startSeconds":0.25,"endSeconds":0.5})");
  hear(72000);
  c.ok("transport.stop");
  const std::vector<float> s = file_device::samples(played);
  ASSERT_LT(2 * (set + 72000), s.size());
  std::size_t longest = 0, run = 0, heard = 0;
  for (std::size_t f = set + 48000; f < set + 72000; ++f) {
    run = s[2 * f] != 0.0f || s[2 * f + 1] != 0.0f ? run + 1 : 0;
    longest = std::max(longest, run);
    heard += run > 0;
  }
  EXPECT_GT(heard, 10000u) << "the range's note is not heard";
  EXPECT_LT(longest, 6200u) << "a note the range does not hold sounds on";
}

// Edits while the song plays: a note added is heard from the next pass that
// reaches it, its undo takes it back, and a sound replaced plays the notes
// from then on; the track's level reads agree with what is heard.
TEST_F(HeardNotes, EditsUndoAndANewSoundWhilePlayingAreHeardAndMetered) {
  single(file("flat.wav", constant_wav(192000, 0.25f)), false);
  notes({{0, 6, 60, 127}});
  activate();
  c.ok("transport.play");
  hear(12000);
  (void)c.ok("audio.getAllMeterLevels");
  hear(24000);
  const Value levels = c.ok("audio.getAllMeterLevels");
  // Each edit waits only for the passes that show it: the first whose note
  // comes half a second after the edit, heard past that note (the added
  // note for a second pass too; the new sound to the pass's end).
  std::size_t zero = 0;
  ASSERT_TRUE(eventually([&] {
    const std::vector<float> s = file_device::samples(played);
    zero = loop_zero(s);
    return 2 * (zero + 3) < s.size();
  })) << "nothing heard";
  const auto pass_after = [&](std::uint64_t edit, std::size_t into) {
    std::size_t pass = zero;
    while (pass + into <= edit + 24000) pass += kLoop;
    return pass;
  };
  const std::uint64_t added = written();
  notes({{8, 1, 60, 127}});
  hear_to(pass_after(added, on_frame(8)) + kLoop + on_frame(8) + 12001);
  const std::uint64_t undone = written();
  c.ok("intent.undo");
  hear_to(pass_after(undone, on_frame(8)) + on_frame(8) + 12001);
  const std::uint64_t replaced = written();
  single(file("half.wav", constant_wav(192000, 0.125f)), false);
  const std::size_t last = pass_after(replaced, 0) + kLoop;
  hear_to(last + 1);
  c.ok("transport.stop");
  const std::vector<float> s = file_device::samples(played);
  ASSERT_LT(2 * last, s.size());

  // The first edit came while the first note sounded: it sounds on untouched.
  ASSERT_LT(added, zero + 60000);
  for (std::size_t f = zero + 100; f < zero + off_frame(6); ++f) ASSERT_EQ(s[2 * f], 0.25f) << f - zero;
  double peak = std::nan("");
  for (const auto& row : *at(levels, "tracks").get_array())
    if (at(row, "trackId") == Value(keys)) peak = num(at(row, "peakDb"));
  EXPECT_NEAR(peak, 20.0 * std::log10(0.25), 0.05) << text_of(levels);

  // Each pass of the loop after an edit had half a second to arrive.
  int with_note = 0, without = 0, new_sound = 0;
  for (std::size_t pass = zero; 2 * (pass + kLoop) < s.size(); pass += kLoop) {
    const std::size_t note = pass + on_frame(8);
    const std::string what = fmt::format("pass at {}", pass);
    for (std::size_t f = pass; f < pass + kLoop; ++f) ASSERT_TRUE(std::isfinite(s[2 * f])) << f;
    if (note > added + 24000 && note + 12000 < undone) {
      ++with_note;
      EXPECT_TRUE(silent(s, note - 1000, note + 3)) << what;
      EXPECT_EQ(s[2 * (note + 100)], 0.25f) << what << ": the added note is not heard";
      EXPECT_TRUE(silent(s, pass + off_frame(9) + 100, pass + kLoop)) << what;
    } else if (note > undone + 24000) {
      ++without;
      EXPECT_TRUE(silent(s, pass + off_frame(6) + 100, pass + kLoop)) << what << ": the undone note is heard";
    }
    const float want = pass > replaced + 24000 ? 0.125f : pass + 72000 < replaced ? 0.25f : -1.0f;
    if (want > 0) {
      EXPECT_EQ(s[2 * (pass + 6000)], want) << what;
      new_sound += want == 0.125f;
    }
  }
  EXPECT_GE(with_note, 1);
  EXPECT_GE(without, 1);
  EXPECT_GE(new_sound, 1);
}

// A note taken out of the clip while it sounds ends there, as a note-off
// would end it: it does not hold on to its sample's end.
TEST_F(HeardNotes, ANoteRemovedWhileItSoundsEnds) {
  single(file("flat.wav", constant_wav(192000, 0.25f)), false);
  notes({{0, 12, 60, 127}});
  activate();
  c.ok("transport.play");
  hear(24000);
  const std::uint64_t removed = written();
  c.ok("midi.clearClips", fmt::format(R"({{"trackId":"{}"}})", keys));
  hear(kLoop);
  c.ok("transport.stop");
  const std::vector<float> s = file_device::samples(played);
  const std::size_t zero = loop_zero(s);
  ASSERT_LT(removed, zero + 96000);
  ASSERT_LT(2 * (zero + kLoop), s.size());
  EXPECT_TRUE(silent(s, removed + 24000, zero + kLoop)) << "the removed note sounds on";
}

#endif

}  // namespace heard_notes
