// trim-range: beat rounding, cutting past the end, reverse, stutter, fades,
// volume and the order of refusals.

#include <sndfile.h>

#include <gtest/gtest.h>

#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Frame i holds i + 1, so each output value tells which input frame it came from, and 0 can only
// mean silence.
std::vector<double> ramp(int n) {
  std::vector<double> v;
  for (int i = 1; i <= n; ++i) v.push_back(i);
  return v;
}

// The caller must have written in.wav beforehand. Every run in a test uses the same o.wav, so the
// output has to be checked before the next call.
ToolRun trim(const TempDir& t, std::vector<std::string> flags) {
  std::vector<std::string> args{"trim-range", "-i", t.path("in.wav"), "-o", t.path("o.wav")};
  args.insert(args.end(), flags.begin(), flags.end());
  return run_tool(args);
}

// At 128 BPM and 48000 Hz a beat lasts 60 / 128 × 48000 = 22500 frames. 0.125 beats is 2812.5 and
// goes down to the even 2812, while 0.375 beats is 8437.5 and goes up to the even 8438. Rounding
// halves up would give 2813 for the first.
TEST(TrimRange, BeatsRoundHalvesToEven) {
  TempDir t;
  // A valid header with no frames, so the whole requested range lies past the end of the input.
  write_pcm(t.path("in.wav"), 2, 48000, 16, {});
  for (const auto& [beat, frame] :
       std::vector<std::pair<std::string, int>>{{"0.125", 2812}, {"0.375", 8438}, {"0.1", 2250}, {"1", 22500}}) {
    ToolRun r = trim(t, {"--bpm", "128", "--start-beat", beat, "--duration-beats", beat});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = r.line();
    EXPECT_EQ(j["start_sample"], frame) << beat;
    EXPECT_EQ(j["samples"], frame) << beat;
    EXPECT_EQ(sf_read(t.path("o.wav")).frames, frame) << "an empty input gives silence of the asked length";
  }
}

TEST(TrimRange, CutReverseAndStutter) {
  TempDir t;
  write_float(t.path("in.wav"), 1, 8000, ramp(20));
  struct Case {
    std::vector<std::string> flags;
    std::vector<double> want;
  };
  // Starting at frame 15 of 20 leaves five samples and three zeros. Reversing works on the padded
  // range, so the zeros come first, and a later --no-reverse cancels it. Three repeats of 10
  // frames use a slice of 10 / 3 = 3 frames and leave one zero at the end. Five repeats of 4
  // frames would need an empty slice, so the range stays as it was. With both options, reversal
  // comes before the stutter: 5, 4 is what repeats.
  const std::vector<Case> cases = {
      {{"--start-sample", "15", "--duration-samples", "8"}, {16, 17, 18, 19, 20, 0, 0, 0}},
      {{"--start-sample", "15", "--duration-samples", "8", "--reverse"}, {0, 0, 0, 20, 19, 18, 17, 16}},
      {{"--start-sample", "15", "--duration-samples", "8", "--reverse", "--no-reverse"}, {16, 17, 18, 19, 20, 0, 0, 0}},
      {{"--start-sample", "0", "--duration-samples", "10", "--stutter-repeats", "3"}, {1, 2, 3, 1, 2, 3, 1, 2, 3, 0}},
      {{"--start-sample", "0", "--duration-samples", "4", "--stutter-repeats", "5"}, {1, 2, 3, 4}},
      {{"--start-sample", "0", "--duration-samples", "5", "--reverse", "--stutter-repeats", "2"}, {5, 4, 5, 4, 0}},
      {{"--start-sample", "30", "--duration-samples", "3"}, {0, 0, 0}},
      {{"--start-sample", "2", "--duration-samples", "2", "--volume", "0.5"}, {1.5, 2}},
  };
  for (const auto& c : cases) {
    // A tempo is required even where every position is given in samples.
    std::vector<std::string> flags{"--bpm", "120"};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());
    ToolRun r = trim(t, flags);
    ASSERT_EQ(r.status, 0) << r.err;
    // Exact comparison works because small integers and halves have exact 32-bit float values.
    EXPECT_EQ(sf_read(t.path("o.wav")).samples, c.want) << c.flags.back();
  }
}

TEST(TrimRange, FadesAreLinearAndOverlapByMultiplying) {
  TempDir t;
  write_float(t.path("in.wav"), 2, 4, std::vector<double>(16, 1.0));  // 60 BPM at 4 Hz: 4 frames a beat
  ToolRun r = trim(t, {"--bpm", "60", "--duration-samples", "8", "--fade-in-beats", "1", "--fade-out-beats", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.line()["fade_in_samples"], 4);
  EXPECT_EQ(r.line()["fade_out_samples"], 4);
  std::vector<double> want;
  // The fade-in gain is i / 4 and starts at 0. The fade-out goes 1, 0.75, 0.5, 0.25 and so does
  // not reach 0 within the range. Each gain appears twice, once per channel.
  for (double g : {0.0, 0.25, 0.5, 0.75, 1.0, 0.75, 0.5, 0.25}) want.insert(want.end(), {g, g});
  EXPECT_EQ(sf_read(t.path("o.wav")).samples, want);
  // One beat is 4 frames but the range has 2, so each fade is shortened to 2 frames: gains 0 and
  // 0.5 going in, 1 and 0.5 going out.
  ASSERT_EQ(trim(t, {"--bpm", "60", "--duration-samples", "2", "--fade-in-beats", "1", "--fade-out-beats", "1"}).status, 0);
  EXPECT_EQ(sf_read(t.path("o.wav")).samples, (std::vector<double>{0, 0, 0.25, 0.25})) << "0 x 1, then 0.5 x 0.5";
}

TEST(TrimRange, PcmInputStaysPcmAndUnitVolumeIsExact) {
  TempDir t;
  // Both ends of the 16-bit range are included because a conversion to float and back with unequal
  // scales would change them.
  write_pcm(t.path("in.wav"), 2, 44100, 16, {-32768, 32767, 123, -7, 9, 9});
  ToolRun r = trim(t, {"--bpm", "100", "--start-sample", "0", "--duration-samples", "3", "--meter", "7"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Comparing whole files covers the header as well as the samples.
  EXPECT_EQ(read_bytes(t.path("o.wav")), read_bytes(t.path("in.wav")));
  // The full text pins key order and number formatting too. 3 / 44100 s is about 0.000068 and is
  // printed rounded to four decimals.
  EXPECT_EQ(r.out, "{\"channels\":2,\"duration_s\":0.0001,\"fade_in_samples\":0,\"fade_out_samples\":0,\"output\":\"" +
                       t.path("o.wav") +
                       "\",\"reverse\":false,\"sample_rate\":44100,\"samples\":3,\"start_sample\":0,\"stutter_repeats\":"
                       "1,\"success\":true,\"type\":\"trim-range\",\"volume\":1.0}\n");
}

// Several rows break more than one rule on purpose, and the expected code shows which check comes
// first.
TEST(TrimRange, RefusalsInTheirOrder) {
  TempDir t;
  write_pcm(t.path("in.wav"), 1, 8000, 16, {1});
  struct Case {
    std::vector<std::string> flags;
    std::string code, message;
  };
  // Meter is checked in two places. A meter of 0 is refused before the missing duration is
  // noticed, while 65 is refused only after the stutter count and before the volume. A missing
  // --bpm reads as 0, and a missing duration is reported ahead of a negative start beat.
  const std::vector<Case> cases = {
      {{"--duration-beats", "1"}, "INVALID_BPM", "bpm must be > 0, got 0.000000"},
      {{"--bpm", "-2.5"}, "INVALID_BPM", "bpm must be > 0, got -2.500000"},
      {{"--bpm", "120", "--meter", "0", "--volume", "5"}, "INVALID_METER", "meter must be > 0, got 0"},
      {{"--bpm", "120", "--start-beat", "-1"}, "INVALID_DURATION",
       "Either --duration-beats or --duration-samples must be provided"},
      {{"--bpm", "120", "--duration-beats", "1", "--start-beat", "-1", "--fade-in-beats", "-1"}, "INVALID_START_BEAT",
       "start_beat must be >= 0"},
      {{"--bpm", "120", "--duration-samples", "5", "--start-beat", "-1"}, "INVALID_START_BEAT",
       "start_beat must be >= 0"},
      {{"--bpm", "120", "--duration-beats", "1", "--fade-out-beats", "-1"}, "INVALID_FADE", "fade beats must be >= 0"},
      {{"--bpm", "120", "--duration-beats", "1", "--fade-in-beats", "0.6", "--fade-out-beats", "0.5"}, "INVALID_FADE",
       "fade_in_beats + fade_out_beats must not exceed duration_beats"},
      {{"--bpm", "120", "--duration-beats", "1", "--stutter-repeats", "1001", "--meter", "65"}, "INVALID_STUTTER",
       "stutter_repeats must be in [1, 1000]"},
      {{"--bpm", "120", "--duration-beats", "1", "--meter", "65", "--volume", "2"}, "INVALID_METER",
       "meter must be in [1, 64]"},
      {{"--bpm", "120", "--duration-beats", "1", "--volume", "1.01"}, "INVALID_VOLUME", "volume must be in [0, 1]"},
      {{"--bpm", "120", "--duration-beats", "1", "--start-sample", "-1"}, "INVALID_START_SAMPLE",
       "start_sample must be >= 0"},
      {{"--bpm", "120", "--duration-samples", "0"}, "INVALID_DURATION_SAMPLES", "duration_samples must be > 0"},
      {{"--bpm", "120", "--duration-samples", "9000000000000000000"}, "RANGE_TOO_LARGE",
       "The requested range is too large to hold in memory"},
      {{"--bpm", "120", "--start-beat"}, "MISSING_VALUE", "Missing value for --start-beat"},
      {{"--bpm", "120", "--loop"}, "UNKNOWN_FLAG", "Unknown flag: --loop"},
  };
  for (const auto& c : cases) {
    ToolRun r = trim(t, c.flags);
    // EXPECT lets the remaining rows run after a failure, and the message text names the row.
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  // These runs bypass trim(), which always passes both paths.
  EXPECT_EQ(run_tool({"trim-range", "--bpm", "120"}).code(), "MISSING_INPUT");
  EXPECT_EQ(run_tool({"trim-range", "-i", "x", "--bpm", "120"}).code(), "MISSING_OUTPUT");
  // One more than the largest signed 32-bit integer: this ends with status 2, not the 1 of the
  // refusals above, although the input is missing as well.
  EXPECT_EQ(run_tool({"trim-range", "--meter", "2147483648"}).status, 2);
  // None of the refused runs may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(t.path("o.wav")));
}

}  // namespace
}  // namespace qor_audio_tool_test
