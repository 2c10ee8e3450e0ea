// The pure rules of arrangement playback: when a cue is planned again and
// what a re-cue keeps, beats to frames, bar and beat, the instance under the
// playhead, the roll-in word, stem paths and a track's files.
#include <gtest/gtest.h>

#include <limits>

#include "qor_engine_core/playback/arr_play.hpp"

namespace arr_play_rules_test {

namespace ap = qor_engine_core::arr_play;
namespace plan = qor_compile::arrangement::plan;

// Only the id and the loop's validity are set; the transport fields keep their defaults, so a test
// sees just what it sets itself or what `carry_over` brings.
ap::Cued cued(std::string id, bool loop_valid) {
  ap::Cued c;
  c.arrangement_id = std::move(id);
  c.loop_valid = loop_valid;
  return c;
}

TEST(ArrPlayCue, APlanIsMadeAgainOnlyWhenWhatItWasMadeFromChanged) {
  qor_model::types::Project a, b;
  ap::Cued c;
  c.arrangement_id = "a1";
  c.head_seq = 3;
  c.project_generation = 7;
  // The project lives on the stack, so the shared pointer gets a deleter that does nothing; a
  // default one would free a local variable.
  c.project = std::shared_ptr<const qor_model::types::Project>(&a, [](auto*) {});
  const ap::CueBasis same{"a1", 3, 7, &a, false};
  EXPECT_EQ(c.basis(), same);
  struct Row {
    const char* what;
    ap::CueBasis now;
  };
  // Each row differs from `same` in one field, so a comparison that skipped a field fails on that
  // field's own row. The project is compared by address: `b` has the same content as `a` and still
  // counts as a change.
  const Row rows[] = {
      {"another arrangement", {"a2", 3, 7, &a, false}},
      {"a new op-log batch", {"a1", 4, 7, &a, false}},
      {"a project edit", {"a1", 3, 8, &a, false}},
      {"an equal project that is another instance", {"a1", 3, 7, &b, false}},
      {"scene gains left out", {"a1", 3, 7, &a, true}},
  };
  for (const auto& r : rows) EXPECT_NE(c.basis(), r.now) << r.what;
}

TEST(ArrPlayCue, AReCueOfTheSameArrangementKeepsTheTransport) {
  ap::Cued before = cued("a1", true);
  before.playing = true;
  before.seek_pending = true;
  before.seek_frame = 4800;
  before.loop_disarmed = true;

  ap::Cued again = cued("a1", true);
  ap::carry_over(&before, again);
  EXPECT_TRUE(again.playing);
  EXPECT_TRUE(again.seek_pending);
  EXPECT_EQ(again.seek_frame, 4800u);
  EXPECT_TRUE(again.loop_disarmed);

  // A disarmed loop is kept only while the new range is still valid.
  ap::Cued shorter = cued("a1", false);
  ap::carry_over(&before, shorter);
  EXPECT_FALSE(shorter.loop_disarmed);
  EXPECT_TRUE(shorter.playing);

  // Another id carries nothing over, even though this loop is valid too: the seek frame is back at
  // 0, not 4800.
  ap::Cued other = cued("a2", true);
  ap::carry_over(&before, other);
  EXPECT_FALSE(other.playing);
  EXPECT_FALSE(other.seek_pending);
  EXPECT_EQ(other.seek_frame, 0u);
  EXPECT_FALSE(other.loop_disarmed);

  ap::Cued first = cued("a1", true);
  ap::carry_over(nullptr, first);
  EXPECT_FALSE(first.playing);
  EXPECT_FALSE(first.loop_disarmed);
}

TEST(ArrPlayCue, TheWindowIsTheRangeWhileItIsValidAndArmed) {
  ap::Cued c = cued("a1", true);
  c.loop_start = 48000;
  c.loop_end = 96000;
  EXPECT_EQ(c.window(), (ap::Window{48000, 96000}));
  // Disarming leaves `loop_start` and `loop_end` as they were; `window()` just stops offering
  // them.
  c.loop_disarmed = true;
  EXPECT_FALSE(c.window());
  c = cued("a1", false);
  EXPECT_FALSE(c.window());
  c.head_seq = 12;
  EXPECT_EQ(c.plan_id(), "arr:12");
}

TEST(ArrPlayPosition, BeatsAndFrames) {
  struct Row {
    double beats, tempo, rate;
    std::uint64_t frames;
  };
  // Frames are beats * 60 / tempo * rate: 1 beat at 90 bpm and 44,100 Hz is 29,400. A negative
  // beat gives frame 0, and a result too large for 64 bits stops at the maximum, since converting
  // such a double directly is undefined.
  const Row rows[] = {
      {4, 120, 48000, 96000},
      {8, 120, 48000, 192000},
      {1, 90, 44100, 29400},
      {-2, 120, 48000, 0},
      // A tempo of 0 counts as 1e-9 bpm: far past the end of any arrangement.
      {4, 0, 48000, 11520000000000000},
      {1e30, 120, 48000, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ap::beats_to_frames(r.beats, r.tempo, r.rate), r.frames) << r.beats << "@" << r.tempo;
  EXPECT_DOUBLE_EQ(ap::frames_to_beats(96000, 120, 48000), 4.0);
}

TEST(ArrPlayPosition, APlayStartIsClampedToTheArrangement) {
  struct Row {
    double seconds;
    std::uint64_t frame;
  };
  // Ten seconds at 48 kHz.
  const Row rows[] = {{2.5, 120000}, {-3, 0}, {99, 480000}, {std::nan(""), 0}, {0.00001, 0}, {0.00002, 1}};
  // The frame is rounded, not cut off: 0.00001 s is 0.48 of a frame and gives 0, 0.00002 s is 0.96
  // and gives 1. NaN counts as the start, and 99 s stops at the length, 480,000.
  for (const auto& r : rows) EXPECT_EQ(ap::frame_at(r.seconds, 480000, 48000), r.frame) << r.seconds;
  // The length goes in as frames and the answer comes out in seconds: 480,000 / 48,000 = 10.
  EXPECT_EQ(ap::clamp_seconds(12.5, 480000, 48000), 10.0);
  EXPECT_EQ(ap::clamp_seconds(-1, 480000, 48000), 0.0);
}

TEST(ArrPlayPosition, BarAndBeatFollowTheMeterList) {
  // 120 bpm at 48 kHz: 24,000 frames a quarter note; 4/4 from bar 1, then 3/4 from frame 384,000 (bar 5).
  const std::vector<qor_compile::arrangement::ArrMeter> meters{{0, 1.0, 4, 4}, {384000, 5.0, 3, 4}};
  struct Row {
    std::uint64_t frame;
    double bar, beat;
  };
  // Both answers count from 1 and change on the exact frame. 383,999 is still inside the 16th
  // quarter note, so bar 4 beat 4; 72,000 frames after the change to 3/4 are three quarter notes,
  // one whole bar, so bar 6.
  const Row rows[] = {
      {0, 1, 1},      {23999, 1, 1},  {24000, 1, 2},          {96000, 2, 1},
      {383999, 4, 4}, {384000, 5, 1}, {384000 + 72000, 6, 1}, {384000 + 48000, 5, 3},
  };
  for (const auto& r : rows) {
    const auto bb = ap::bar_beat(meters, 120, 48000, r.frame);
    EXPECT_EQ(bb.bar, r.bar) << r.frame;
    EXPECT_EQ(bb.beat, r.beat) << r.frame;
  }
  // A frame before the first entry counts from the first; eighth notes halve the beat.
  const std::vector<qor_compile::arrangement::ArrMeter> late{{48000, 3.0, 6, 8}};
  EXPECT_EQ(ap::bar_beat(late, 120, 48000, 0).bar, 3.0);
  EXPECT_EQ(ap::bar_beat(late, 120, 48000, 48000 + 12000).beat, 2.0);
  // With no meter entry the answer stays at bar 1, beat 1, however far in the frame is.
  const auto none = ap::bar_beat({}, 120, 48000, 100000);
  EXPECT_EQ(none.bar, 1.0);
  EXPECT_EQ(none.beat, 1.0);
}

TEST(ArrPlayPosition, TheInstanceUnderThePlayheadAndTheRollInWord) {
  plan::PlannedPlan p;
  // The two markers differ only in id and range, so the answer has to come from the frame. A range
  // includes its start and excludes its end: 96,000 belongs to the second, and 192,000 to none.
  p.markers = {{"i1", "s", "Verse", 0, 96000}, {"i2", "s", "Verse", 96000, 192000}};
  EXPECT_EQ(ap::instance_at(p, 0), "i1");
  EXPECT_EQ(ap::instance_at(p, 95999), "i1");
  EXPECT_EQ(ap::instance_at(p, 96000), "i2");
  EXPECT_EQ(ap::instance_at(p, 192000), std::nullopt);

  // Before the range the last argument picks between the two roll-in words. The range's start
  // already counts as inside, and its end as past it.
  EXPECT_EQ(ap::roll_word(10, 100, 200, false), "roll-in-on-play");
  EXPECT_EQ(ap::roll_word(10, 100, 200, true), "roll-in");
  EXPECT_EQ(ap::roll_word(100, 100, 200, true), "in-loop");
  EXPECT_EQ(ap::roll_word(200, 100, 200, false), "through");
}

TEST(ArrPlayStems, StemPathsAndTheFilesOfATrack) {
  // The name needs 64 lower-case hex digits, two to a byte. Ending in "0f" shows that the high
  // digit comes first and that a leading zero is kept.
  const std::string lower = "stems/" + std::string(62, 'a') + "0f.wav";
  const auto h = ap::stem_sha(lower);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0], 0xaa);
  EXPECT_EQ((*h)[31], 0x0f);
  EXPECT_FALSE(ap::stem_sha("stems/" + std::string(64, 'A') + ".wav")) << "upper-case digits";
  EXPECT_FALSE(ap::stem_sha("stems/" + std::string(63, 'a') + ".wav"));
  EXPECT_FALSE(ap::stem_sha("audio/" + std::string(64, 'a') + ".wav"));

  plan::ArrangementTrackPlan t;
  const std::string loop = "stems/" + std::string(64, '1') + ".wav", cold = "stems/" + std::string(64, '2') + ".wav";
  // Files come in order of first use, stems before clips, each listed once: `cold` fills two stems
  // and `loop` returns in a clip. A clip without a file adds nothing, and a path outside "stems/"
  // is still listed.
  t.stems = plan::TrackStems{loop, cold, cold};
  t.clips = {{std::nullopt, std::nullopt, std::nullopt, loop},
             {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
             {std::nullopt, std::nullopt, std::nullopt, "other.wav"}};
  EXPECT_EQ(ap::track_files(t), (std::vector<std::string>{loop, cold, "other.wav"}));
  EXPECT_TRUE(ap::track_files(plan::ArrangementTrackPlan{}).empty());
}

}  // namespace arr_play_rules_test
