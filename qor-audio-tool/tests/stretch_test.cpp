// The Fourier transform, the stretcher's contract and the time-stretch and
// pitch-shift commands, with rubberband on the same jobs as the reference.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <filesystem>
#include <random>

#include "qor_audio_tool/fft.hpp"
#include "qor_audio_tool/stretch.hpp"
#include "spectral.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

constexpr int kStretchRate = 44100;

// Fixes the scaling convention too: forward is the plain unscaled sum, and inverse returns the
// input multiplied by n, which callers must divide out. Seeding by n repeats the same input on
// each run.
TEST(RealFft, MatchesTheDefinitionAndInverts) {
  for (std::size_t n : {4u, 8u, 64u, 2048u}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> d(-1, 1);
    std::vector<double> x(n);
    for (auto& v : x) v = d(rng);
    qor::fft::RealFft fft(n);
    std::vector<std::complex<double>> spec(n / 2 + 1);
    fft.forward(x.data(), spec.data());
    // The direct sum is the reference. Reducing k * t modulo n keeps the angle within one turn, so
    // large products lose no precision: for n = 2048, k = 1024 and t = 2047 the remainder is 1024,
    // half a turn.
    for (std::size_t k = 0; k <= n / 2; ++k) {
      std::complex<double> want;
      for (std::size_t t = 0; t < n; ++t)
        want += x[t] * std::polar(1.0, -2 * kTestPi * static_cast<double>(k * t % n) / static_cast<double>(n));
      // The allowance grows with n because rounding errors add up over n terms: 4e-9 for 4 points,
      // about 2e-6 for 2048.
      EXPECT_NEAR(std::abs(spec[k] - want), 0.0, 1e-9 * static_cast<double>(n)) << n << " bin " << k;
    }
    std::vector<double> back(n);
    fft.inverse(spec.data(), back.data());
    for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(back[t] / static_cast<double>(n), x[t], 1e-12);
  }
  // 12 is not a power of two, and 2 is one but lies below the smallest accepted size tested above.
  EXPECT_THROW(qor::fft::RealFft(12), std::invalid_argument);
  EXPECT_THROW(qor::fft::RealFft(2), std::invalid_argument);
}

// The stretcher configured as the commands configure it at 44.1 kHz.
struct Mono {
  qor::stretch::Stretcher s;
  // 5292 and 1323 frames are 120 ms and 30 ms at 44100 Hz. The latency and minimum-length figures
  // in the tests below follow from the 5292.
  Mono() { s.configure(1, 5292, 1323, false); }
  // No rate is passed: the stretcher derives it from the two lengths, so 7000 frames into 3500
  // means rate 2. Audio goes in as an array of channel pointers, which for one channel is just the
  // address of a single pointer. The buffer starts at zero, so a call that writes nothing can be
  // recognised by its silence.
  std::vector<float> exact(const std::vector<float>& in, std::size_t out_frames, bool* ok = nullptr) {
    std::vector<float> out(out_frames, 0.0f);
    const float* ip = in.data();
    float* op = out.data();
    const bool r = s.exact(&ip, static_cast<std::int64_t>(in.size()), &op, static_cast<std::int64_t>(out_frames));
    if (ok) *ok = r;
    return out;
  }
};

std::vector<float> to_float(const std::vector<double>& v) { return {v.begin(), v.end()}; }
std::vector<double> to_double(const std::vector<float>& v) { return {v.begin(), v.end()}; }

// Each latency is half of the 5292-frame block. The seek length is 2646 + rate * 2646, so rate 2
// gives 7938 and rate 0.5 gives 3969. The same figure is the least input that exact accepts, which
// is why the lengths on either side of 5292 are tried.
TEST(Stretcher, LatenciesAndTheShortestInput) {
  Mono m;
  EXPECT_EQ(m.s.input_latency(), 2646);
  EXPECT_EQ(m.s.output_latency(), 2646);
  EXPECT_EQ(m.s.output_seek_length(1.0f), 5292);
  EXPECT_EQ(m.s.output_seek_length(2.0f), 7938);
  EXPECT_EQ(m.s.output_seek_length(0.5f), 3969);
  bool ok = true;
  auto out = m.exact(std::vector<float>(5291, 0.5f), 5291, &ok);
  EXPECT_FALSE(ok);
  for (float v : out) ASSERT_EQ(v, 0.0f) << "a refused call leaves the output silent";
  m.exact(std::vector<float>(5292, 0.5f), 5292, &ok);
  EXPECT_TRUE(ok);
  // 7000 frames would be enough at rate 1, so this shows that the minimum depends on the rate and
  // not on the block alone.
  m.exact(std::vector<float>(7000, 0.5f), 3500, &ok);
  EXPECT_FALSE(ok) << "rate 2 needs 7938 frames";
  // Configurations are refused by exception, unlike short input, which exact reports through its
  // return value.
  EXPECT_THROW(m.s.configure(1, 100, 60, false), std::invalid_argument);
  EXPECT_THROW(m.s.configure(1, 3, 1, false), std::invalid_argument);
}

TEST(Stretcher, UnchangedRatePassesASignalThrough) {
  Mono m;
  const auto in = to_float(sines({{440, 0.3}, {1234.5, 0.2}}, 1.0, kStretchRate));
  const auto out = m.exact(in, in.size());
  double err = 0, ref = 0;
  // The first and last 2000 frames are left out, so edge effects do not count. What remains is a
  // residual energy ratio: -40 dB is one part in ten thousand. It is sensitive to alignment, since
  // a delay of a single frame on these two tones would already give about -19 dB.
  for (std::size_t i = 2000; i + 2000 < in.size(); ++i) {
    err += (out[i] - in[i]) * (out[i] - in[i]);
    ref += in[i] * in[i];
  }
  EXPECT_LT(10 * std::log10(err / ref), -40.0) << "aligned with the input and of the same level";
}

// Calling process without a prior seek or exact leaves the latency in the output. The impulse at
// 3000 must therefore surface at 3000 + 2646 + 2646 = 8292, give or take two frames.
TEST(Stretcher, StreamingWithoutSeekLagsByBothLatencies) {
  Mono m;
  std::vector<float> in(20000, 0.0f), out(20000, 0.0f);
  in[3000] = 1.0f;
  const float* ip = in.data();
  float* op = out.data();
  m.s.process(&ip, 20000, &op, 20000);
  std::size_t best = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::fabs(out[i]) > std::fabs(out[best])) best = i;
  EXPECT_NEAR(static_cast<double>(best), 3000.0 + 5292.0, 2.0);
}

// A new Mono for each setting keeps buffered audio and the transpose factor of one pass out of the
// next. Output length is input length divided by rate, so rate 0.5 turns 44100 frames into 88200
// while the tone must stay at 440 Hz.
TEST(Stretcher, StretchKeepsPitchAndTransposeMovesIt) {
  const auto in = to_float(sines({{440, 0.5}}, 1.0, kStretchRate));
  for (double rate : {0.5, 0.8, 1.25, 2.0}) {
    Mono m;
    const auto out = m.exact(in, static_cast<std::size_t>(std::lround(in.size() / rate)));
    EXPECT_NEAR(dominant_hz(to_double(out), kStretchRate), 440.0, 1.0) << rate;
  }
  for (double factor : {0.5, 0.75, 1.5, 2.0}) {
    Mono m;
    m.s.set_transpose_factor(static_cast<float>(factor));
    std::vector<float> out(in.size());
    const float* ip = in.data();
    float* op = out.data();
    // Transposing leaves the length alone, so seek is given a rate of 1.0 and process gets equal
    // input and output counts. Only the frequency is measured here; the alignment of shifted
    // output is covered by the pitch-shift command test further down.
    m.s.seek(&ip, static_cast<std::int64_t>(in.size()), 1.0);
    m.s.process(&ip, static_cast<std::int64_t>(in.size()), &op, static_cast<std::int64_t>(in.size()));
    EXPECT_NEAR(dominant_hz(to_double(out), kStretchRate), 440.0 * factor, 440.0 * factor * 0.003) << factor;
  }
}


TEST(Stretcher, AttacksKeepTheirShapeAndTheirPlaceOnTheNewGrid) {
  // Eight short decaying bursts, one every quarter second.
  std::vector<float> in(2 * kStretchRate, 0.0f);
  for (int k = 0; k < 8; ++k)
    for (int i = 0; i < 400; ++i)
      in[static_cast<std::size_t>(k * 11025 + 3000 + i)] = static_cast<float>(0.8 * std::exp(-i / 60.0) * std::sin(i * 0.3));
  float in_peak = 0;
  for (float v : in) in_peak = std::max(in_peak, std::fabs(v));
  for (double rate : {0.5, 0.8, 1.25}) {
    Mono m;
    const auto out = m.exact(in, static_cast<std::size_t>(std::lround(static_cast<double>(in.size()) / rate)));
    for (int k = 0; k < 8; ++k) {
      // Where the burst belongs after stretching: burst 1 starts at 14025, so at rate 0.5 it is
      // expected at 28050.
      const auto at = static_cast<long>((k * 11025 + 3000) / rate);
      float peak = 0, before = 0;
      // The window reaches 3000 frames back and 2000 ahead. Even at rate 1.25 the bursts are 8820
      // frames apart, so a neighbour cannot stand in for a lost one. Burst 0 then starts at 2400,
      // which makes the window begin below zero and the lower bound check necessary.
      for (long i = at - 3000; i < at + 2000; ++i)
        if (i >= 0 && i < static_cast<long>(out.size())) peak = std::max(peak, std::fabs(out[static_cast<std::size_t>(i)]));
      // Stops 300 frames short of the burst so that slight spreading of the attack is tolerated,
      // while an echo of it ahead of time is not.
      for (long i = at - 3000; i < at - 300; ++i)
        if (i >= 0) before = std::max(before, std::fabs(out[static_cast<std::size_t>(i)]));
      EXPECT_GT(peak, 0.9f * in_peak) << "burst " << k << " at rate " << rate << " keeps its peak";
      EXPECT_LT(before, 0.05f * in_peak) << "burst " << k << " at rate " << rate << " is neither early nor repeated";
    }
  }
}

// One refused command line with the exit status, error code and text it must produce. The
// pitch-shift test treats an empty message as text that is not compared.
struct StretchRefusal {
  std::vector<std::string> args;
  int status;
  std::string code;
  std::string message;
};

// Several cases break more than one rule, and the expected code shows which check comes first. A
// bad number is reported although no input is named, and a rate of 2.01 is reported although 100
// frames would also be too short.
TEST(TimeStretch, RefusalsInOrder) {
  TempDir t;
  // 100 frames is enough to be read but far below the 5292 needed at rate 1 and the 7938 needed at
  // rate 2, so this one file also serves the two too-short cases.
  write_float(t.path("in.wav"), 1, kStretchRate, std::vector<double>(100, 0.1));
  write_float(t.path("empty.wav"), 2, kStretchRate, {});
  const std::string in = t.path("in.wav"), out = t.path("o.wav");
  const std::vector<StretchRefusal> cases = {
      {{"-o"}, 1, "MISSING_VALUE", "Missing value for -o"},
      {{"--source-bpm"}, 1, "MISSING_VALUE", "Missing value for --source-bpm"},
      {{"--tempo", "1"}, 1, "UNKNOWN_FLAG", "Unknown flag: --tempo"},
      {{"--source-bpm", "fast"}, 2, "INVALID_NUMBER", "--source-bpm expects a finite number, got 'fast'"},
      {{"-o", out}, 1, "MISSING_INPUT", "--input is required"},
      {{"-i", in}, 1, "MISSING_OUTPUT", "--output is required"},
      {{"-i", in, "-o", out, "--target-bpm", "120"}, 1, "INVALID_SOURCE_BPM", "Invalid source BPM: 0.000000"},
      {{"-i", in, "-o", out, "--source-bpm", "-5", "--target-bpm", "120"}, 1, "INVALID_SOURCE_BPM",
       "Invalid source BPM: -5.000000"},
      {{"-i", in, "-o", out, "--source-bpm", "120", "--target-bpm", "999.5"}, 1, "INVALID_TARGET_BPM",
       "Invalid target BPM: 999.500000"},
      {{"-i", in, "-o", out, "--source-bpm", "100", "--target-bpm", "201"}, 1, "EXTREME_STRETCH",
       "Stretch rate 2.010000 is too extreme (must be 0.5-2.0)"},
      {{"-i", in, "-o", out, "--source-bpm", "100", "--target-bpm", "49.99"}, 1, "EXTREME_STRETCH",
       "Stretch rate 0.499900 is too extreme (must be 0.5-2.0)"},
      {{"-i", t.path("none.wav"), "-o", out, "--source-bpm", "100", "--target-bpm", "100"}, 1, "AUDIO_FILE_ERROR",
       "Failed to open WAV: " + t.path("none.wav")},
      {{"-i", t.path("empty.wav"), "-o", out, "--source-bpm", "100", "--target-bpm", "100"}, 1, "AUDIO_FILE_ERROR",
       "Input is empty"},
      {{"-i", in, "-o", out, "--source-bpm", "100", "--target-bpm", "100"}, 1, "INPUT_TOO_SHORT",
       "Input is too short to time-stretch: 100 frames, the stretcher needs at least 5292 frames (~120 ms) at this "
       "rate"},
      {{"-i", in, "-o", out, "--source-bpm", "100", "--target-bpm", "200"}, 1, "INPUT_TOO_SHORT",
       "Input is too short to time-stretch: 100 frames, the stretcher needs at least 7938 frames (~180 ms) at this "
       "rate"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"time-stretch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.out, "");
  }
  // The cases that get past the output check share this path, so a single look after the loop
  // covers them together.
  EXPECT_FALSE(std::filesystem::exists(out)) << "no refusal writes the output";
}

// The rate is target over source tempo and the length is frames divided by it: 120 to 100 gives
// 0.833333 and 44100 / 0.8333 = 52920 frames. The reported duration is rounded to four decimals,
// so 30000 frames at 44100 Hz read 0.6803.
TEST(TimeStretch, LengthsRoundingAndFormats) {
  TempDir t;
  const std::string out = t.path("o.wav");
  struct Case {
    int frames;
    double source, target;
    int want_frames;
    std::string rate, duration;
  };
  const std::vector<Case> cases = {
      {44101, 100, 200, 22051, "2.0", "0.5"},        // 22050.5 rounds away from zero
      {44100, 120, 100, 52920, "0.833333", "1.2"},   // rate reported to 6 decimals
      {30000, 100, 100, 30000, "1.0", "0.6803"},     // rate 1 still stretched, same length
      {30000, 100, 50, 60000, "0.5", "1.3605"},
      {30000, 999, 999, 30000, "1.0", "0.6803"},
  };
  for (const auto& c : cases) {
    write_float(t.path("in.wav"), 1, kStretchRate, sines({{300, 0.3}}, static_cast<double>(c.frames) / kStretchRate, kStretchRate));
    ToolRun r = run_tool({"time-stretch", "-i", t.path("in.wav"), "-o", out, "--source-bpm",
                          std::to_string(c.source), "--target-bpm", std::to_string(c.target), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The comparison is on the exact text: keys in alphabetical order, a closing newline, and
    // whole tempos printed as nlohmann::json prints doubles, such as 100.0.
    EXPECT_EQ(r.out, "{\"duration_seconds\":" + c.duration + ",\"output\":\"" + out + "\",\"rate\":" + c.rate +
                         ",\"source_bpm\":" + nlohmann::json(c.source).dump() + ",\"success\":true,\"target_bpm\":" +
                         nlohmann::json(c.target).dump() + ",\"type\":\"time-stretch\"}\n");
    EXPECT_EQ(sf_read(out).frames, c.want_frames) << c.frames << " at " << c.rate;
  }

  // The source's sample format is kept, and a trailing partial frame is dropped.
  std::vector<std::int32_t> codes;
  // 24003 codes make 12001 stereo frames and one leftover sample. The values run from -50000 to
  // 49999, beyond what 16 bits can hold.
  for (int i = 0; i < 2 * 12001 + 1; ++i) codes.push_back((i * 7919) % 100000 - 50000);
  write_pcm(t.path("pcm24.wav"), 2, kStretchRate, 24, codes);
  ASSERT_EQ(run_tool({"time-stretch", "-i", t.path("pcm24.wav"), "-o", out, "--source-bpm", "100",
                      "--target-bpm", "100"}).status, 0);
  SfFile o = sf_read(out);
  EXPECT_EQ(o.format, 0x010000 | 0x0003) << "24-bit PCM stays 24-bit PCM";
  EXPECT_EQ(o.frames, 12001);
  EXPECT_EQ(o.channels, 2);
  // A second sample rate shows that the output keeps the input's rate and is not moved to 44100
  // Hz.
  write_float(t.path("f.wav"), 1, 22050, sines({{300, 0.3}}, 0.5, 22050));
  ASSERT_EQ(run_tool({"time-stretch", "-i", t.path("f.wav"), "-o", out, "--source-bpm", "90",
                      "--target-bpm", "100"}).status, 0);
  o = sf_read(out);
  EXPECT_EQ(o.format, 0x010000 | 0x0006) << "float stays float";
  EXPECT_EQ(o.sample_rate, 22050);
}

// As with time-stretch, parse errors come before missing options, and only a value that is not a
// number exits with 2. The last case names a directory as output, so it fails at writing and is
// reported under the command's own error code.
TEST(PitchShift, RefusalsLengthsAndFormats) {
  TempDir t;
  const std::string in = t.path("in.wav"), out = t.path("o.wav");
  write_float(in, 1, kStretchRate, sines({{440, 0.3}}, 0.5, kStretchRate));
  const std::vector<StretchRefusal> cases = {
      {{"--semitones"}, 1, "MISSING_VALUE", "--semitones requires a value"},
      {{"--semitones", "x"}, 2, "INVALID_NUMBER", "--semitones expects a finite number, got 'x'"},
      {{"--cents", "3"}, 1, "UNKNOWN_FLAG", "Unknown flag: --cents"},
      {{"-i", in, "-o", out}, 1, "MISSING_SEMITONES", "--semitones is required"},
      {{"-i", in, "--semitones", "2"}, 1, "MISSING_OUTPUT", "--output is required"},
      {{"-i", t.path("none.wav"), "-o", out, "--semitones", "2"}, 1, "AUDIO_FILE_ERROR",
       "Failed to open WAV: " + t.path("none.wav")},
      {{"-i", in, "-o", t.dir().string(), "--semitones", "2"}, 1, "PITCH_SHIFT_ERROR", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"pitch-shift"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(r.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message);
    }
  }

  // Zero semitones is a valid request: the file is still written, at the input's 22050 frames, and
  // the value is reported as 0.0.
  ToolRun r = run_tool({"pitch-shift", "-i", in, "-o", out, "--semitones", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"output\":\"" + out + "\",\"semitones\":0.0,\"success\":true,\"type\":\"pitch-shift\"}\n");
  EXPECT_EQ(sf_read(out).frames, 22050);

  // Fewer frames than one analysis block, and none at all.
  std::vector<std::int32_t> codes(2 * 300 + 1, 1000);
  // 601 samples are 300 stereo frames plus a leftover that is dropped. Time-stretch refuses inputs
  // this short, whereas pitch-shift must accept them and keep the frame count, down to zero
  // frames.
  write_pcm(t.path("short24.wav"), 2, kStretchRate, 24, codes);
  ASSERT_EQ(run_tool({"pitch-shift", "-i", t.path("short24.wav"), "-o", out, "--semitones", "-3.5"}).status, 0);
  SfFile o = sf_read(out);
  EXPECT_EQ(o.frames, 300);
  EXPECT_EQ(o.format, 0x010000 | 0x0003);
  write_pcm(t.path("empty16.wav"), 1, kStretchRate, 16, {});
  ASSERT_EQ(run_tool({"pitch-shift", "-i", t.path("empty16.wav"), "-o", out, "--semitones", "5"}).status, 0);
  o = sf_read(out);
  EXPECT_EQ(o.frames, 0);
  EXPECT_EQ(o.format, 0x010000 | 0x0002);
  // The pitch factor is 2^(st / 12). For 400 that is about 1e10, still finite; for 1e6 it
  // overflows a double, and for -1e6 it underflows to zero. The command has to succeed for each.
  for (std::string st : {"1e6", "-1e6", "400"}) {
    ASSERT_EQ(run_tool({"pitch-shift", "-i", in, "-o", out, "--semitones", st}).status, 0) << st;
    double peak = 0;
    for (double v : sf_read(out).samples) peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, 1e-3) << st << " semitones move every partial out of the band: silence, not a failure";
  }
}

TEST(TimeStretch, LowAndMissingSampleRates) {
  TempDir t;
  // A 100 Hz file still has a 12-frame block; a header with rate 0 has none.
  write_float(t.path("low.wav"), 1, 100, sines({{7, 0.5}}, 4, 100));
  // The file holds 400 frames. Halving the tempo doubles them to 800, and the 12-frame block is
  // short enough for the length check to pass.
  ToolRun r = run_tool({"time-stretch", "-i", t.path("low.wav"), "-o", t.path("o.wav"), "--source-bpm", "100",
                        "--target-bpm", "50"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sf_read(t.path("o.wav")).frames, 800);
  // The header is assembled by hand to carry a rate of 0. The 20000 data bytes make sure the
  // refusal is about the rate and not about an empty file.
  write_riff(t.path("zero.wav"), {chunk("fmt ", fmt_payload(1, 1, 0, 16)), chunk("data", std::vector<std::uint8_t>(20000, 1))});
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"time-stretch", "--source-bpm", "100", "--target-bpm", "100"},
        std::vector<std::string>{"pitch-shift", "--semitones", "1"}}) {
    auto a = args;
    // The loop variable is const, so the paths are added to a copy. Both commands must give the
    // same code and text.
    a.insert(a.end(), {"-i", t.path("zero.wav"), "-o", t.path("z.wav")});
    r = run_tool(a);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.code(), "AUDIO_FILE_ERROR") << args[0];
    EXPECT_EQ(r.message(), "Sample rate 0 Hz is too low to stretch");
  }
}

TEST(PitchShift, TransposesAndStaysAligned) {
  TempDir t;
  const std::string in = t.path("in.wav"), out = t.path("o.wav");
  // A tone that starts late: the shifted output must start at the same place.
  auto x = sines({{330, 0.4}}, 1.5, kStretchRate);
  for (std::size_t i = 0; i < 22050; ++i) x[i] = 0;
  write_float(in, 1, kStretchRate, x);
  for (double st : {-12.0, -5.0, 7.0, 12.0}) {
    ASSERT_EQ(run_tool({"pitch-shift", "-i", in, "-o", out, "--semitones", std::to_string(st)}).status, 0);
    const auto y = sf_read(out).samples;
    // This has to stop the test on a mismatch, because the loops below index y by positions taken
    // from the input and subtract 3000 from its unsigned size.
    ASSERT_EQ(y.size(), x.size());
    EXPECT_NEAR(dominant_hz(y, kStretchRate), 330.0 * std::pow(2.0, st / 12), 330.0 * std::pow(2.0, st / 12) * 0.003) << st;
    double before = 0, after = 0;
    // A margin of 3000 frames on either side of the onset leaves room for smearing of about half a
    // block, 2646 frames. Before it the output must be nearly silent, and after it the 0.4 tone
    // must still reach 0.3.
    for (std::size_t i = 0; i < 22050 - 3000; ++i) before = std::max(before, std::fabs(y[i]));
    for (std::size_t i = 22050 + 3000; i < y.size() - 3000; ++i) after = std::max(after, std::fabs(y[i]));
    EXPECT_LT(before, 0.01) << st;
    EXPECT_GT(after, 0.3) << st;
  }
}

// Quality beside rubberband on the same jobs. The figures are printed for the
// README; the bounds hold ours to within a margin of the reference.
struct Quality {
  // Distance in dB between the original and the result after the round trip; smaller is better.
  double ours;
  double reference;  ///< negative when rubberband is not installed
};

// Stretches by the tempo factor and back again, then measures what is left against the original. A
// factor of 1.5 runs 100 to 150 and then 150 to 100. File names are fixed, so a later call with
// the same directory overwrites the earlier files. Failures use EXPECT because googletest's ASSERT
// macros need a function returning void.
Quality stretch_round_trip(const TempDir& t, const std::vector<double>& x, double there) {
  write_float(t.path("x.wav"), 1, kStretchRate, x);
  const std::string back_tempo = std::to_string(100.0 / there);
  EXPECT_EQ(run_tool({"time-stretch", "-i", t.path("x.wav"), "-o", t.path("a.wav"), "--source-bpm", "100",
                      "--target-bpm", std::to_string(100.0 * there)}).status, 0);
  EXPECT_EQ(run_tool({"time-stretch", "-i", t.path("a.wav"), "-o", t.path("b.wav"), "--source-bpm",
                      std::to_string(100.0 * there), "--target-bpm", "100"}).status, 0);
  Quality q{stft_distance_db(x, sf_read(t.path("b.wav")).samples, kStretchRate), -1};
  if (have_program("rubberband")) {
    const std::string rb = "rubberband -q --fine ";
    EXPECT_TRUE(run_command(rb + "-T " + std::to_string(there) + " '" + t.path("x.wav") + "' '" + t.path("ra.wav") + "' >/dev/null 2>&1"));
    // The way back asks rubberband for the original duration instead of the inverse tempo, so the
    // result is as long as x and frames paired by index cover the same moments.
    EXPECT_TRUE(run_command(rb + "-D " + std::to_string(static_cast<double>(x.size()) / kStretchRate) + " '" +
                            t.path("ra.wav") + "' '" + t.path("rb.wav") + "' >/dev/null 2>&1"));
    q.reference = stft_distance_db(x, sf_read(t.path("rb.wav")).samples, kStretchRate);
  }
  return q;
}

TEST(TimeStretchQuality, SweepThereAndBackBesideRubberband) {
  TempDir t;
  const auto x = sweep(50, 12000, 4.0, kStretchRate, 0.4);
  for (double there : {0.8, 1.5}) {
    const Quality q = stretch_round_trip(t, x, there);
    std::printf("sweep round trip at %.2f: ours %.2f dB, rubberband %.2f dB\n", there, q.ours, q.reference);
    // This bound applies even without rubberband. The relative one below is the stricter of the
    // two only while the reference is under 4.5 dB, since 2 * 4.5 + 1 = 10; its added 1 dB keeps
    // it attainable when the reference is close to zero.
    EXPECT_LT(q.ours, 10.0);
    if (q.reference >= 0) {
      EXPECT_LT(q.ours, q.reference * 2.0 + 1.0);
    }
  }
}

TEST(TimeStretchQuality, ChordKeepsItsSpectrumBesideRubberband) {
  TempDir t;
  // C major triad with a few harmonics each.
  std::vector<std::pair<double, double>> partials;
  // The amplitudes per note add up to 0.15 * (1 + 1/2 + 1/3 + 1/4) = 0.3125, so three notes reach
  // 0.9375 at most and stay below full scale.
  for (double f : {261.63, 329.63, 392.0})
    for (int h = 1; h <= 4; ++h) partials.push_back({f * h, 0.15 / h});
  const auto x = sines(partials, 3.0, kStretchRate);
  write_float(t.path("x.wav"), 1, kStretchRate, x);
  for (double target : {60.0, 150.0}) {
    ASSERT_EQ(run_tool({"time-stretch", "-i", t.path("x.wav"), "-o", t.path("a.wav"), "--source-bpm", "100",
                        "--target-bpm", std::to_string(target)}).status, 0);
    // The stretched file lasts 5 s at a target of 60 and 2 s at 150, against 3 s for the original,
    // so the time-independent measure is used.
    const double ours = average_spectrum_distance_db(x, sf_read(t.path("a.wav")).samples, kStretchRate);
    double reference = -1;
    if (have_program("rubberband")) {
      ASSERT_TRUE(run_command("rubberband -q --fine -T " + std::to_string(target / 100) + " '" + t.path("x.wav") +
                              "' '" + t.path("ra.wav") + "' >/dev/null 2>&1"));
      reference = average_spectrum_distance_db(x, sf_read(t.path("ra.wav")).samples, kStretchRate);
    }
    std::printf("chord at %.0f%%: ours %.2f dB, rubberband %.2f dB\n", target, ours, reference);
    EXPECT_LT(ours, 3.0);
    if (reference >= 0) {
      EXPECT_LT(ours, reference * 2.0 + 1.0);
    }
  }
}

}  // namespace
}  // namespace qor_audio_tool_test
