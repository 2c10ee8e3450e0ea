// gain, normalize and limit over small generated files.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>

#include "qor_audio_tool/wav.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Interleaved, with the same value in every channel of a frame. At the default 1 kHz and 48 kHz a
// cycle takes 48 frames.
std::vector<double> sine(int frames, int channels, double amp, double hz = 1000.0, int rate = 48000) {
  std::vector<double> v;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) v.push_back(amp * std::sin(2 * M_PI * hz * i / rate));
  return v;
}

TEST(Gain, ZeroDbIsBitIdenticalAndReportsTheValue) {
  TempDir t;
  for (std::uint16_t bits : {16, 24}) {
    // Both ends of the 16-bit range are included. -32768 has no positive twin, so a symmetric
    // clamp at 32767 would change it.
    write_pcm(t.path("in.wav"), 2, 44100, bits, {-32768, 32767, 5, -5, 1000, -1000});
    ToolRun r = run_tool({"gain", "-i", t.path("in.wav"), "-o", t.path("out.wav"), "--db", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"gain_db\":0.0,\"output\":\"" + t.path("out.wav") + "\",\"success\":true,\"type\":\"gain\"}\n");
    // Comparing whole files covers the header as well as the samples.
    EXPECT_EQ(read_bytes(t.path("out.wav")), read_bytes(t.path("in.wav")));
  }
}

// Longer than the blocks the command passes the file through, in both PCM
// widths: every sample is scaled in double precision, as in one pass.
TEST(Gain, LongFilesAreScaledSampleBySample) {
  TempDir t;
  for (std::uint16_t bits : {16, 24}) {
    std::vector<std::int32_t> codes;
    const std::int32_t full = bits == 16 ? 32767 : 8388607;
    // Odd entries, the right channel, run at twice the frequency, so swapped channels would show.
    // The peak of 0.9 times 1.68 (4.5 dB) passes full scale, so clipping is exercised too.
    for (int i = 0; i < 2 * 70001; ++i)
      codes.push_back(static_cast<std::int32_t>(full * 0.9 * std::sin(0.001 * i * (1 + i % 2))));
    write_pcm(t.path("in.wav"), 2, 48000, bits, codes);
    ToolRun r = run_tool({"gain", "-i", t.path("in.wav"), "-o", t.path("out.wav"), "--db", "4.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    qor::wav::WavData w = qor::wav::read(t.path("in.wav"));
    const double f = std::pow(10.0, 4.5 / 20.0);
    // The product is formed in double and narrowed to float once, at the end; a float
    // multiplication could round differently and break the byte comparison.
    for (float& x : w.samples) x = static_cast<float>(static_cast<double>(x) * f);
    // The expected file goes through the same writer with the input's own format, so a difference
    // points to the scaling and not to the header.
    qor::wav::write_atomic(t.path("want.wav"), w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float);
    EXPECT_EQ(read_bytes(t.path("out.wav")), read_bytes(t.path("want.wav"))) << bits << "-bit";
  }
}

TEST(Gain, PcmOutputClampsAndFloatOutputKeepsOvers) {
  TempDir t;
  // This is code 23198, or -3 dBFS. Raising it by 6 dB gives about 46286, well outside 16 bits in
  // both directions.
  const std::int32_t loud = static_cast<std::int32_t>(std::lround(32768 * std::pow(10.0, -3.0 / 20)));
  write_pcm(t.path("p.wav"), 1, 8000, 16, {loud, -loud, 1000});
  ASSERT_EQ(run_tool({"gain", "-i", t.path("p.wav"), "-o", t.path("po.wav"), "--db", "6"}).status, 0);
  auto p = sf_read(t.path("po.wav"));
  // The harness reads integers aligned to the top of 32 bits, so the shift by 16 recovers the
  // 16-bit code.
  EXPECT_EQ(p.ints[0] >> 16, 32767);
  EXPECT_EQ(p.ints[1] >> 16, -32768);
  EXPECT_EQ(p.ints[2] >> 16, std::lround(1000 * std::pow(10.0, 0.3)));

  write_float(t.path("f.wav"), 1, 8000, {0.75, -0.5});
  ASSERT_EQ(run_tool({"gain", "-i", t.path("f.wav"), "-o", t.path("fo.wav"), "--db", "6"}).status, 0);
  auto f = sf_read(t.path("fo.wav"));
  EXPECT_EQ(f.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  // 0.75 becomes about 1.496. Float files can hold values above 1.0, so it must not be clamped.
  EXPECT_FLOAT_EQ(static_cast<float>(f.samples[0]), static_cast<float>(0.75 * std::pow(10.0, 0.3)));
}

TEST(Normalize, PeakModeScalesToTheTarget) {
  TempDir t;
  write_float(t.path("in.wav"), 1, 8000, {0.5, -0.25, 0.1});
  ToolRun r = run_tool({"normalize", "-i", t.path("in.wav"), "-o", t.path("o.wav"), "--mode", "peak"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The default target is -1 dB and the peak of 0.5 is -6.02 dB, so the gain is 5.0206 dB,
  // reported with two decimals. The samples below are checked against the unrounded factor of
  // about 1.7825.
  EXPECT_EQ(r.line()["gain_db"], 5.02);
  EXPECT_EQ(r.line()["mode"], "peak");
  const double f = std::pow(10.0, -1.0 / 20) / 0.5;
  auto o = sf_read(t.path("o.wav"));
  EXPECT_FLOAT_EQ(static_cast<float>(o.samples[0]), static_cast<float>(0.5 * f));
  EXPECT_FLOAT_EQ(static_cast<float>(o.samples[1]), static_cast<float>(-0.25 * f));
}

TEST(Normalize, SilenceAndShortInputsAreLeftAlone) {
  TempDir t;
  write_pcm(t.path("s.wav"), 1, 48000, 16, std::vector<std::int32_t>(48000, 0));
  // Three frames are far shorter than the 400 ms block that integrated loudness is built from, so
  // there is no loudness to aim from.
  write_pcm(t.path("short.wav"), 1, 48000, 16, {1000, -1000, 2000});
  for (const auto& [file, mode] : std::vector<std::pair<std::string, std::string>>{
           {"s.wav", "peak"}, {"s.wav", "lufs"}, {"short.wav", "lufs"}}) {
    ToolRun r = run_tool({"normalize", "-i", t.path(file), "-o", t.path("o.wav"), "--mode", mode});
    ASSERT_EQ(r.status, 0) << r.err;
    // Position 1 is just after the opening brace, so gain_db is the first key and exactly 0.0.
    EXPECT_EQ(r.out.find("\"gain_db\":0.0,"), 1u) << r.out;
    EXPECT_EQ(read_bytes(t.path("o.wav")), read_bytes(t.path(file))) << file << mode;
  }
}

TEST(Normalize, LufsModeIsTheDefaultAndReachesTheTarget) {
  TempDir t;
  // Peaks at about -26 dBFS. Reaching -14 LUFS takes some 12 dB, which leaves the peaks near -14
  // dBFS, well below the peak target, so that target does not hold the gain back.
  write_float(t.path("in.wav"), 2, 48000, sine(48000 * 4, 2, 0.05));
  ToolRun r = run_tool({"normalize", "-i", t.path("in.wav"), "-o", t.path("o.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.line()["mode"], "lufs");
  ToolRun m = run_tool({"loudness", "-i", t.path("o.wav")});
  EXPECT_NEAR(m.line()["lufs"].get<double>(), -14.0, 0.02);
  ToolRun m2 = run_tool({"normalize", "-i", t.path("in.wav"), "-o", t.path("o2.wav"), "--target-lufs", "-20",
                         "--target-peak", "-3"});
  ASSERT_EQ(m2.status, 0);
  EXPECT_NEAR(run_tool({"loudness", "-i", t.path("o2.wav")}).line()["lufs"].get<double>(), -20.0, 0.02);
}

TEST(Normalize, ModeIsCheckedBeforeTheFileIsRead) {
  // Both the mode and the path are bad, and the error must name the mode. Upper case is refused,
  // so the match is exact.
  ToolRun r = run_tool({"normalize", "-i", "/nonexistent.wav", "-o", "x.wav", "--mode", "PEAK"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.code(), "INVALID_MODE");
  EXPECT_EQ(r.message(), "mode must be 'peak' or 'lufs', got: PEAK");
  for (std::string flag : {"--mode", "--target-lufs", "--target-peak"}) {
    ToolRun m = run_tool({"normalize", flag});
    EXPECT_EQ(m.code(), "MISSING_VALUE");
    EXPECT_EQ(m.message(), flag + " requires a value");
  }
}

TEST(Limit, LowersOnlyAboveTheThreshold) {
  TempDir t;
  struct Case {
    std::vector<double> in;
    std::vector<std::string> flags;
    // factor is the one gain expected on every sample; reported is the threshold echoed in the
    // result, even when nothing is lowered.
    double factor;
    double reported;
  };
  // The gain is the threshold divided by the absolute peak, applied to the whole file and not just
  // to the samples above it. In the third row the peak is 0.8 and -6 dB is 0.501, so the factor is
  // 0.626 and the quieter 0.4 falls to 0.251 as well. A threshold above 0 dB is allowed.
  const std::vector<Case> cases = {
      {{0.5, -0.25}, {}, 1.0, -1.0},
      {{1.0, -0.5}, {}, std::pow(10.0, -1.0 / 20), -1.0},
      {{-0.8, 0.4}, {"--threshold", "-6"}, std::pow(10.0, -6.0 / 20) / 0.8, -6.0},
      {{0.5, 0.1}, {"--threshold", "3"}, 1.0, 3.0},
  };
  for (const auto& c : cases) {
    write_float(t.path("in.wav"), 1, 8000, c.in);
    std::vector<std::string> args{"limit", "-i", t.path("in.wav"), "-o", t.path("o.wav")};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ToolRun r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.line()["threshold_db"], c.reported);
    auto o = sf_read(t.path("o.wav"));
    for (std::size_t i = 0; i < c.in.size(); ++i)
      EXPECT_FLOAT_EQ(static_cast<float>(o.samples[i]), static_cast<float>(c.in[i] * c.factor));
  }
  ToolRun m = run_tool({"limit", "--threshold"});
  EXPECT_EQ(m.message(), "--threshold requires a value");
}

}  // namespace
}  // namespace qor_audio_tool_test
