// tape-stop and echo on ramps and impulses at a low sample rate, where every
// read position and repeat can be named.

#include <gtest/gtest.h>

#include <cmath>

#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// At this rate a frame lasts 10 ms, so times in the tests turn into small frame counts: 2 s is 200
// frames.
constexpr int kLowRate = 100;

// Each sample holds its own frame index, so an output sample tells directly which input position
// was read. Values go far beyond 1.0, which is why the tests store them as float.
std::vector<double> index_ramp(int frames) {
  std::vector<double> v;
  for (int i = 0; i < frames; ++i) v.push_back(i);
  return v;
}

// The command name must come first in args; the fixed paths are appended to the by-value copy.
// Tests choose the input by writing in.wav before the call, and each call overwrites o.wav.
ToolRun effect(const TempDir& t, std::vector<std::string> args) {
  args.insert(args.end(), {"-i", t.path("in.wav"), "-o", t.path("o.wav")});
  return run_tool(args);
}

// The ramp covers the last 200 output frames. With t running from 0 to 1 over them, the read
// position is 800 + 200 * (t - t * t / 2), so the speed falls evenly from 1 to 0. Frame 801 reads
// about 801.0025 and the last frame reads 900.
TEST(TapeStop, StopRampsReadTheExpectedPositions) {
  TempDir t;
  write_float(t.path("in.wav"), 1, kLowRate, index_ramp(1000));
  ToolRun r = effect(t, {"tape-stop"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"curve\":\"lin\",\"direction\":\"stop\",\"output\":\"" + t.path("o.wav") +
                       "\",\"span_seconds\":2.0,\"success\":true,\"type\":\"tape-stop\"}\n");
  auto o = sf_read(t.path("o.wav")).samples;
  ASSERT_EQ(o.size(), 1000u);
  EXPECT_EQ(o[799], 799);
  EXPECT_EQ(o[800], 800);
  EXPECT_EQ(o[999], 900) << "the ramp ends half its length into the input";
  const double t1 = 1.0 / 199;
  EXPECT_FLOAT_EQ(static_cast<float>(o[801]), static_cast<float>(800 + 200 * (t1 - t1 * t1 / 2)));

  // The exponential curve slows down sooner: its ramp covers a third of its length, ending at
  // about 866.67.
  ASSERT_EQ(effect(t, {"tape-stop", "--curve", "exp"}).status, 0);
  EXPECT_FLOAT_EQ(static_cast<float>(sf_read(t.path("o.wav")).samples[999]), static_cast<float>(800 + 200.0 / 3));
  // A span longer than the file is cut to the file's 10 s, and the shortened value is the one
  // reported.
  ToolRun whole = effect(t, {"tape-stop", "--span-seconds", "60"});
  EXPECT_EQ(whole.line()["span_seconds"], 10.0);
}

TEST(TapeStop, StartMirrorsTheRampAndSubFrameSpans) {
  TempDir t;
  // The right channel is the negated left, so swapped or mixed channels would show.
  write_float(t.path("in.wav"), 2, kLowRate, [] {
    std::vector<double> v;
    for (int i = 0; i < 1000; ++i) v.insert(v.end(), {static_cast<double>(i), -static_cast<double>(i)});
    return v;
  }());
  ASSERT_EQ(effect(t, {"tape-stop", "--direction", "start"}).status, 0);
  // The 200-frame start ramp consumes only 100 input frames, so from there on output frame n reads
  // n - 100: frame 200 gives 100, and frame 999 gives -899 on the right.
  auto o = sf_read(t.path("o.wav")).samples;
  EXPECT_EQ(o[0], 0.0);
  EXPECT_EQ(o[2 * 200], 100.0) << "normal speed from the ramp's end, late by L(1 - g)";
  EXPECT_EQ(o[2 * 999 + 1], -899.0);

  ASSERT_EQ(effect(t, {"tape-stop", "--span-seconds", "0.001"}).status, 0);
  EXPECT_EQ(read_bytes(t.path("o.wav")), read_bytes(t.path("in.wav"))) << "no whole ramp frame: a plain copy";
  // 0.001 s is a tenth of a frame. Half of that remains as delay, so frame 5 is interpolated at
  // 4.95.
  ASSERT_EQ(effect(t, {"tape-stop", "--span-seconds", "0.001", "--direction", "start"}).status, 0);
  auto late = sf_read(t.path("o.wav")).samples;
  EXPECT_EQ(late[0], 0.0);
  EXPECT_FLOAT_EQ(static_cast<float>(late[2 * 5]), 4.95f);
}

TEST(Echo, RepeatsFadeByTheFeedback) {
  TempDir t;
  std::vector<double> in(50, 0.0);
  in[0] = 1.0;
  write_float(t.path("in.wav"), 1, kLowRate, in);
  ToolRun r = effect(t, {"echo", "--delay-seconds", "0.1", "--feedback", "0.5", "--mix", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"delay_seconds\":0.1,\"feedback\":0.5,\"mix\":0.5,\"output\":\"" + t.path("o.wav") +
                       "\",\"success\":true,\"tail_seconds\":1.0,\"type\":\"echo\"}\n");
  // The delay is 10 frames, and repeat n lands at 10 * n with level mix * feedback^(n - 1); frame
  // 140 is therefore repeat 14. The dry impulse keeps its full level whatever the mix. The tail of
  // 1.0 s adds 100 frames to the 50 of input.
  auto o = sf_read(t.path("o.wav")).samples;
  ASSERT_EQ(o.size(), 150u);
  EXPECT_EQ(o[0], 1.0);
  EXPECT_EQ(o[10], 0.5);
  EXPECT_EQ(o[20], 0.25);
  EXPECT_EQ(o[140], 0.5 * std::pow(0.5, 13));
  EXPECT_EQ(o[15], 0.0);
}

TEST(Echo, TailLengths) {
  TempDir t;
  // 40 samples are 20 stereo frames, the base to which the tail is added below.
  write_float(t.path("in.wav"), 2, kLowRate, std::vector<double>(40, 0.25));
  struct Case {
    std::vector<std::string> flags;
    double tail_seconds;
  };
  const std::vector<Case> cases = {
      {{"--delay-seconds", "0.1"}, 0.9},
      {{"--delay-seconds", "0.1", "--feedback", "0"}, 0.1},
      {{"--delay-seconds", "0.1", "--feedback", "0.95"}, 8.0},
      {{"--delay-seconds", "0.1", "--tail-seconds", "0"}, 0.0},
      {{"--delay-seconds", "0.1", "--tail-seconds", "20"}, 20.0},
      {{"--delay-seconds", "0.001"}, 0.0},  // the tail follows the delay as given, not the whole frame
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"echo"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ToolRun r = effect(t, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.line()["tail_seconds"], c.tail_seconds) << c.flags.back();
    EXPECT_EQ(sf_read(t.path("o.wav")).frames, 20 + std::lround(c.tail_seconds * kLowRate)) << c.flags.back();
  }
  // The delay itself is raised to one whole frame, 0.01 s, and reported that way.
  EXPECT_EQ(effect(t, {"echo", "--delay-seconds", "0.001"}).line()["delay_seconds"], 0.01);
  // A mix of 0 silences the repeats but still appends the tail, so the dry samples are followed by
  // zeros.
  ASSERT_EQ(effect(t, {"echo", "--delay-seconds", "0.05", "--mix", "0"}).status, 0);
  auto dry = sf_read(t.path("o.wav")).samples;
  EXPECT_EQ(std::vector<double>(dry.begin(), dry.begin() + 40), std::vector<double>(40, 0.25));
  EXPECT_EQ(std::vector<double>(dry.begin() + 40, dry.end()), std::vector<double>(dry.size() - 40, 0.0));
}

TEST(TimeEffects, Refusals) {
  TempDir t;
  // A single frame is too short for either effect. Cases that expect an option error therefore
  // also show that options are checked before the length is.
  write_float(t.path("in.wav"), 1, kLowRate, {0.5});
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{"tape-stop", "--direction", "halt", "--curve", "x"}, "INVALID_DIRECTION", "--direction must be 'stop' or 'start'"},
      {{"tape-stop", "--curve", "Exp", "--span-seconds", "0"}, "INVALID_CURVE", "--curve must be 'lin' or 'exp'"},
      {{"tape-stop", "--span-seconds", "0"}, "INVALID_SPAN", "--span-seconds must be > 0"},
      {{"tape-stop"}, "TAPE_STOP_ERROR", "input too short"},
      {{"echo"}, "INVALID_DELAY", "--delay-seconds must be > 0"},
      {{"echo", "--delay-seconds", "1", "--feedback", "0.96"}, "INVALID_FEEDBACK", "--feedback must be in [0, 0.95]"},
      {{"echo", "--delay-seconds", "1", "--mix", "-0.1"}, "INVALID_MIX", "--mix must be in [0, 1]"},
      {{"echo", "--delay-seconds", "1"}, "ECHO_ERROR", "input too short"},
  };
  for (const auto& c : cases) {
    ToolRun r = effect(t, c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  // Two frames get past the length check, so the huge tail is what gets refused.
  write_float(t.path("in.wav"), 1, kLowRate, {0.5, 0.5});
  EXPECT_EQ(effect(t, {"echo", "--delay-seconds", "1", "--tail-seconds", "1e300"}).message(),
            "echo tail is too long to hold in memory");
  EXPECT_EQ(run_tool({"echo", "--mix"}).message(), "Missing value for --mix");
  EXPECT_EQ(run_tool({"tape-stop", "--curve"}).message(), "Missing value for --curve");
  EXPECT_EQ(run_tool({"tape-stop", "-i", "/nonexistent.wav", "-o", "x"}).code(), "TAPE_STOP_ERROR");
  EXPECT_EQ(run_tool({"echo", "--delay", "1"}).message(), "Unknown flag: --delay");
}

}  // namespace
}  // namespace qor_audio_tool_test
