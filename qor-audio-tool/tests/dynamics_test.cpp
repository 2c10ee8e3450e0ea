// compress and reverb: the detector and gain law, the reverb's delays and
// channel independence, and the refusals of both.

#include <gtest/gtest.h>

#include <cmath>

#include "qor_audio_tool/reverb.hpp"
#include "qor_audio_tool/wav.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Runs one command on in.wav, which the caller must have written to the same directory, and
// returns the interleaved output samples. Each call overwrites o.wav, but the returned vector is a
// copy that later calls don't touch. The status check is an EXPECT because googletest's ASSERT
// macros can't be used in a function that returns a value.
std::vector<double> run_effect(const TempDir& t, std::vector<std::string> args) {
  args.insert(args.end(), {"-i", t.path("in.wav"), "-o", t.path("o.wav")});
  ToolRun r = run_tool(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return sf_read(t.path("o.wav")).samples;
}

TEST(Compress, GainLawAndLinkedDetector) {
  TempDir t;
  // Stereo: a loud left channel, a silent right one, then quiet frames.
  std::vector<double> in;
  // The left channel alternates in sign at a constant magnitude, so the detector has to work on
  // absolute level to give both signs the same gain.
  for (int i = 0; i < 100; ++i) in.insert(in.end(), {i % 2 ? -0.5 : 0.5, 0.0});
  for (int i = 0; i < 20; ++i) in.insert(in.end(), {0.05, 0.05});
  write_float(t.path("in.wav"), 2, 48000, in);
  // Ratio 1 must give back the samples exactly, not just closely.
  auto unchanged = run_effect(t, {"compress", "--ratio", "1"});
  EXPECT_EQ(unchanged, sf_read(t.path("in.wav")).samples);

  // Zero attack and release make the envelope follow the input at once, so the gain law can be
  // checked from the very first frame.
  auto out = run_effect(t, {"compress", "--attack", "0", "--release", "0", "--threshold", "-20", "--ratio", "4"});
  const double peak_db = 20 * std::log10(0.5);
  // The level of 0.5 is -6.02 dB, 13.98 dB over the threshold. A ratio of 4 leaves a quarter of
  // that, 3.49 dB, so the output is -16.51 dB, or about 0.150.
  const double want = std::pow(10.0, (-20 + (peak_db + 20) / 4) / 20);
  EXPECT_FLOAT_EQ(static_cast<float>(out[0]), static_cast<float>(want));
  EXPECT_FLOAT_EQ(static_cast<float>(out[2]), static_cast<float>(-want));
  EXPECT_EQ(out[1], 0.0) << "the silent channel stays silent";
  // Index 200 is the left sample of frame 100, the first quiet one at -26 dB. With no release time
  // it must already be back at unity gain.
  EXPECT_FLOAT_EQ(static_cast<float>(out[200]), 0.05f) << "below the threshold nothing changes";

  ToolRun line = run_tool({"compress", "-i", t.path("in.wav"), "-o", t.path("o.wav")});
  EXPECT_EQ(line.out, "{\"attack_ms\":1.0,\"output\":\"" + t.path("o.wav") +
                          "\",\"ratio\":4.0,\"release_ms\":100.0,\"success\":true,\"threshold_db\":-20.0,\"type\":"
                          "\"compress\"}\n");
}

TEST(Compress, DefaultsSmoothTheEnvelope) {
  std::vector<float> s(4800, 0.9f);
  qor::cmd::compress_inplace(s, 1, 48000, -20, 4, 1, 100);
  // With attack 1 ms the envelope rises as 0.9 (1 - ca^(k+1)): the first
  // frames stay under the threshold, later ones are pulled down.
  const double ca = std::exp(-1.0 / 48);
  // The envelope after one sample is only about 0.0186, under the threshold of 0.1, so the gain is
  // exactly 1 and equality can be tested.
  EXPECT_EQ(s[0], 0.9f);
  const double e = 0.9 * (1 - std::pow(ca, 101));
  // The cut is the excess over -20 dB times 1 - 1/4 = 0.75. At sample 100 the envelope is about
  // 0.790, or -2.04 dB, so the cut is 13.47 dB and the output about 0.191.
  const double g = std::pow(10.0, -(20 * std::log10(e) + 20) * 0.75 / 20);
  EXPECT_NEAR(s[100], 0.9 * g, 1e-6);
  // The envelope is still rising at sample 100, so the settled end of the buffer is pulled down
  // further.
  EXPECT_LT(s[4799], s[100]);
  std::vector<float> silence(100, 0.0f);
  // Silence has no finite level in decibels. A NaN from that would fail the comparison, since NaN
  // equals nothing.
  qor::cmd::compress_inplace(silence, 2, 48000, -60, 20, 0, 0);
  EXPECT_EQ(silence, std::vector<float>(100, 0.0f));
}

// Longer than the blocks the command passes the file through: the envelope
// carries over every block boundary, as in one pass over the whole buffer.
TEST(Compress, LongFilesMatchOnePassOverTheWholeBuffer) {
  TempDir t;
  struct Case {
    std::uint16_t channels;
    bool is_float;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}, Case{3, false}}) {
    // An odd frame count, so no even block size divides it and the last block is a partial one.
    const int frames = 70001;
    std::vector<double> in;
    for (int i = 0; i < frames; ++i)
      for (int ch = 0; ch < c.channels; ++ch)
        in.push_back((0.2 + 0.7 * (i / 9000 % 2)) * std::sin(2 * M_PI * (200.0 + 50 * ch) * i / 48000));
    if (c.is_float) {
      write_float(t.path("in.wav"), c.channels, 48000, in);
    } else {
      std::vector<std::int32_t> codes;
      for (double x : in) codes.push_back(static_cast<std::int32_t>(std::lround(x * 32767)));
      write_pcm(t.path("in.wav"), c.channels, 48000, 16, codes);
    }
    run_effect(t, {"compress", "--threshold", "-12", "--ratio", "3", "--attack", "2", "--release", "30"});
    // The reference processes the same input file in a single call and goes through the library's
    // writer with the source's format. Byte equality then leaves no tolerance for a difference in
    // the envelope, the rounding or the header.
    qor::wav::WavData w = qor::wav::read(t.path("in.wav"));
    qor::cmd::compress_inplace(w.samples, w.channels, w.sample_rate, -12, 3, 2, 30);
    qor::wav::write_atomic(t.path("want.wav"), w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float);
    EXPECT_EQ(read_bytes(t.path("o.wav")), read_bytes(t.path("want.wav"))) << c.channels << " channels";
  }
}

TEST(Reverb, DelayLengthsFollowTheRate) {
  using L = std::array<std::size_t, 12>;
  EXPECT_EQ(qor::cmd::reverb_delay_lengths(44100), (L{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617, 556, 441, 341, 225}));
  // Lengths scale with the rate and round to nearest: 1116 x 48000 / 44100 = 1214.7 becomes 1215.
  EXPECT_EQ(qor::cmd::reverb_delay_lengths(48000), (L{1215, 1293, 1390, 1476, 1548, 1623, 1695, 1760, 605, 480, 371, 245}));
  // Exact halves go up, as 1277 / 2 = 638.5 becomes 639.
  EXPECT_EQ(qor::cmd::reverb_delay_lengths(22050), (L{558, 594, 639, 678, 711, 746, 779, 809, 278, 221, 171, 113}));
  // At 1 Hz the last length would round to 0, but it is held at 1 so that a delay line is never
  // empty.
  EXPECT_EQ(qor::cmd::reverb_delay_lengths(1)[11], 1u);
}

TEST(Reverb, ImpulseArrivesAfterTheShortestCombAndChannelsStayApart) {
  TempDir t;
  std::vector<double> in(2 * 3000, 0.0);
  // A single unit sample in the left channel, with the right silent throughout.
  in[0] = 1.0;
  write_float(t.path("in.wav"), 2, 44100, in);
  auto wet = run_effect(t, {"reverb", "--wet-level", "1"});
  // Fully wet output contains no direct signal, so nothing may appear before the shortest comb
  // delay of 1116 frames has passed. The sound must then arrive at exactly that frame.
  for (int f = 0; f < 1116; ++f) ASSERT_EQ(wet[2 * f], 0.0) << f;
  EXPECT_NE(wet[2 * 1116], 0.0);
  for (int f = 0; f < 3000; ++f) ASSERT_EQ(wet[2 * f + 1], 0.0) << "right channel, frame " << f;
  // The output keeps the input's length, and the reverb's tail is not appended.
  EXPECT_EQ(wet.size(), in.size());
  EXPECT_EQ(run_effect(t, {"reverb", "--wet-level", "0"}), sf_read(t.path("in.wav")).samples);

  // 1000 frames are shorter than that delay, so the fully wet result is all zeros even with
  // constant input. The extreme room size and damping also show that both ends of the range are
  // accepted.
  write_float(t.path("in.wav"), 1, 44100, std::vector<double>(1000, 0.5));
  auto short_wet = run_effect(t, {"reverb", "--wet-level", "1", "--room-size", "1", "--damping", "0"});
  EXPECT_EQ(short_wet, std::vector<double>(1000, 0.0));
  ToolRun line = run_tool({"reverb", "-i", t.path("in.wav"), "-o", t.path("o.wav")});
  EXPECT_EQ(line.out, "{\"damping\":0.5,\"output\":\"" + t.path("o.wav") +
                          "\",\"room_size\":0.5,\"success\":true,\"type\":\"reverb\",\"wet_level\":0.33}\n");
}

TEST(Dynamics, Refusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message;
  };
  // Here each row includes the command word. The paths "a" and "b" need not exist, because options
  // are validated before any file is opened. Missing paths are reported ahead of a bad ratio, and
  // an unknown flag stops parsing before the later --ratio 0 is judged. Limits are inclusive, so
  // 1.0000001 is already refused.
  const std::vector<Case> cases = {
      {{"compress"}, 1, "MISSING_INPUT", "--input is required"},
      {{"compress", "-i", "a", "--ratio", "0.5"}, 1, "MISSING_OUTPUT", "--output is required"},
      {{"compress", "-i", "a", "-o", "b", "--ratio", "0.5"}, 1, "INVALID_RATIO", "ratio must be >= 1.0"},
      {{"compress", "-i", "a", "-o", "b", "--attack", "-1"}, 1, "INVALID_ATTACK", "attack must be >= 0"},
      {{"compress", "-i", "a", "-o", "b", "--release", "-1"}, 1, "INVALID_RELEASE", "release must be >= 0"},
      {{"compress", "--knee", "1", "--ratio", "0"}, 1, "UNKNOWN_FLAG", "Unknown flag: --knee"},
      {{"compress", "--threshold"}, 1, "MISSING_VALUE", "Missing value for --threshold"},
      {{"compress", "--threshold", "x"}, 2, "INVALID_NUMBER", "--threshold expects a finite number, got 'x'"},
      {{"reverb", "-o", "b"}, 1, "MISSING_INPUT", "--input is required"},
      {{"reverb", "-i", "a", "-o", "b", "--room-size", "1.0000001"}, 1, "INVALID_ROOM_SIZE", "room_size in [0,1]"},
      {{"reverb", "-i", "a", "-o", "b", "--damping", "-0.1"}, 1, "INVALID_DAMPING", "damping in [0,1]"},
      {{"reverb", "-i", "a", "-o", "b", "--wet-level", "2"}, 1, "INVALID_WET_LEVEL", "wet_level in [0,1]"},
      {{"reverb", "--wet-level"}, 1, "MISSING_VALUE", "Missing value for --wet-level"},
      {{"reverb", "-i", "/nonexistent.wav", "-o", "b"}, 1, "AUDIO_FILE_ERROR", "Failed to open WAV: /nonexistent.wav"},
  };
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
}

}  // namespace
}  // namespace qor_audio_tool_test
