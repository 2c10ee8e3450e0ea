// filter, eq and filter-sweep: the cookbook sections checked against sox
// running the same filters, the sweep's blocks and clamp, and the refusals.

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Values are interleaved, one per channel per frame. The fixed default seed gives the same samples
// on each run, and the range of ±0.5 leaves headroom for the boosts and filter overshoot below.
std::vector<double> noise(int frames, int channels, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(-0.5, 0.5);
  std::vector<double> v(static_cast<std::size_t>(frames) * channels);
  for (auto& x : v) x = d(rng);
  return v;
}

// The command goes through a shell, so each argument is wrapped in single quotes to keep spaces
// whole; an argument must not itself hold a single quote. -D turns off dither, which would add
// random noise to the reference. If sox is not installed the shell exits non-zero and this returns
// false.
bool run_sox(const std::vector<std::string>& args) {
  std::string cmd = "sox -D -V1";
  for (const auto& a : args) cmd += " '" + a + "'";
  return std::system(cmd.c_str()) == 0;
}

// A size mismatch is recorded as a failure, but the loop still runs over the common length, so
// neither vector is read past its end. Two empty vectors give 0.
double max_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

TEST(Filter, SectionsMatchSoxsBiquads) {
  TempDir t;
  write_float(t.path("in.wav"), 2, 48000, noise(9600, 2));
  struct Case {
    std::vector<std::string> ours;
    std::vector<std::string> sox;
  };
  // The q suffix tells sox that the width is a Q. Our filter commands pass no --q, so matching
  // 0.7071 (1/sqrt 2) pins their default; likewise the last eq row pins a default Q of 1.
  const std::vector<Case> cases = {
      {{"filter", "--type", "lowpass", "--cutoff-hz", "1000"}, {"lowpass", "1000", "0.7071067811865475q"}},
      {{"filter", "--type", "highpass", "--cutoff-hz", "3000"}, {"highpass", "3000", "0.7071067811865475q"}},
      {{"eq", "--freq", "2500", "--gain-db", "-9", "--q", "2"}, {"equalizer", "2500", "2q", "-9"}},
      {{"eq", "--freq", "400", "--gain-db", "6"}, {"equalizer", "400", "1q", "6"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.ours;
    args.insert(args.end(), {"-i", t.path("in.wav"), "-o", t.path("ours.wav")});
    ToolRun r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // sox applies format options to the file name that follows them, so these make the output
    // 32-bit float instead of rounded PCM. Effects have to come after the output name, hence the
    // later insert.
    std::vector<std::string> sox{t.path("in.wav"), "-e", "floating-point", "-b", "32", t.path("sox.wav")};
    sox.insert(sox.end(), c.sox.begin(), c.sox.end());
    ASSERT_TRUE(run_sox(sox));
    // The two programs need not round alike, so the samples are compared within 1e-5 and not byte
    // by byte.
    EXPECT_LT(max_diff(sf_read(t.path("ours.wav")).samples, sf_read(t.path("sox.wav")).samples), 1e-5)
        << c.sox[0] << " " << c.sox[1];
  }
}

TEST(Filter, ResultLinesAndUnityEq) {
  TempDir t;
  auto in = noise(1000, 1);
  write_float(t.path("in.wav"), 1, 44100, in);
  ToolRun f = run_tool({"filter", "-i", t.path("in.wav"), "-o", t.path("o.wav"), "--type", "lowpass", "--cutoff-hz", "500"});
  // The whole line is compared, so key order, the 500.0 form of the number and the closing newline
  // are all part of the contract.
  EXPECT_EQ(f.out, "{\"cutoff_hz\":500.0,\"filter_type\":\"lowpass\",\"output\":\"" + t.path("o.wav") +
                       "\",\"success\":true,\"type\":\"filter\"}\n");
  ToolRun e = run_tool({"eq", "-i", t.path("in.wav"), "-o", t.path("o.wav"), "--freq", "500", "--gain-db", "0"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_EQ(e.line()["q"], 1.0);
  // At 0 dB a peaking section has equal numerator and denominator and passes its input through,
  // leaving only rounding error.
  EXPECT_LT(max_diff(sf_read(t.path("o.wav")).samples, sf_read(t.path("in.wav")).samples), 1e-6);
  // A header with no frames is valid input: each command must succeed and write back the same
  // bytes.
  write_pcm(t.path("empty.wav"), 2, 44100, 16, {});
  // The first element spells out its type because the loop's list type cannot be deduced from bare
  // nested braces. cmd is a copy, so the file arguments can be appended to it.
  for (std::vector<std::string> cmd : {std::vector<std::string>{"filter", "--type", "highpass", "--cutoff-hz", "100"},
                                       {"eq", "--freq", "100", "--gain-db", "3"},
                                       {"filter-sweep", "--type", "lowpass", "--start-hz", "100", "--end-hz", "200"}}) {
    cmd.insert(cmd.end(), {"-i", t.path("empty.wav"), "-o", t.path("e.wav")});
    ASSERT_EQ(run_tool(cmd).status, 0) << cmd[0];
    EXPECT_EQ(read_bytes(t.path("e.wav")), read_bytes(t.path("empty.wav"))) << cmd[0];
  }
}

TEST(FilterSweep, ConstantSweepEqualsTheFixedFilterAndTheTopIsClamped) {
  TempDir t;
  write_float(t.path("in.wav"), 2, 44100, noise(3000, 2));
  // Uses EXPECT because ASSERT returns void and cannot be used in a lambda that returns a value. A
  // failed run is therefore reported and the test goes on.
  auto run = [&](std::vector<std::string> args, const std::string& out) {
    args.insert(args.end(), {"-i", t.path("in.wav"), "-o", t.path(out)});
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  };
  run({"filter", "--type", "highpass", "--cutoff-hz", "800"}, "fixed.wav");
  // With equal ends both curves stay at 800 Hz, so the result must match the plain filter to the
  // byte. That holds only if the default Q agrees and the filter state carries over from block to
  // block.
  for (std::string curve : {"exp", "linear"}) {
    ToolRun r = run({"filter-sweep", "--type", "highpass", "--start-hz", "800", "--end-hz", "800", "--curve", curve},
                    "sweep.wav");
    EXPECT_EQ(r.line()["curve"], curve);
    EXPECT_EQ(read_bytes(t.path("sweep.wav")), read_bytes(t.path("fixed.wav"))) << curve;
  }
  // 40000 Hz is above half the sample rate, which the filter command refuses, but the sweep pulls
  // it down instead. The ceiling is 0.495 of the rate: 44100 * 0.495 = 21829.5, the value used for
  // the comparison run.
  run({"filter-sweep", "--type", "lowpass", "--start-hz", "40000", "--end-hz", "40000"}, "hi.wav");
  run({"filter-sweep", "--type", "lowpass", "--start-hz", "21829.5", "--end-hz", "21829.5"}, "clamped.wav");
  EXPECT_EQ(read_bytes(t.path("hi.wav")), read_bytes(t.path("clamped.wav")));
  for (double s : sf_read(t.path("hi.wav")).samples) ASSERT_TRUE(std::isfinite(s));
  // Out-of-range frames fall back to the whole file.
  run({"filter-sweep", "--type", "lowpass", "--start-hz", "200", "--end-hz", "5000"}, "whole.wav");
  // The input has 3000 frames, numbered 0 to 2999. The rows try a start past the end with a
  // reversed range, a negative start with a huge end, and an end on the last frame.
  for (std::vector<std::string> range : {std::vector<std::string>{"--start-frame", "10000", "--end-frame", "5000"},
                                         {"--start-frame", "-4", "--end-frame", "999999"},
                                         {"--end-frame", "2999"}}) {
    std::vector<std::string> args{"filter-sweep", "--type", "lowpass", "--start-hz", "200", "--end-hz", "5000"};
    args.insert(args.end(), range.begin(), range.end());
    run(args, "r.wav");
    EXPECT_EQ(read_bytes(t.path("r.wav")), read_bytes(t.path("whole.wav"))) << range[1];
  }
  // An end inside the file must change the output; otherwise the loop above would also pass if the
  // range flags were ignored.
  run({"filter-sweep", "--type", "lowpass", "--start-hz", "200", "--end-hz", "5000", "--end-frame", "1000"}, "r.wav");
  EXPECT_NE(read_bytes(t.path("r.wav")), read_bytes(t.path("whole.wav")));
}

TEST(Filter, Refusals) {
  TempDir t;
  write_float(t.path("in.wav"), 1, 44100, {0.1, 0.2});
  const std::string in = t.path("in.wav"), out = t.path("o.wav");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message;
  };
  // An unparsable number exits with 2, the other refusals with 1. A missing cutoff or frequency
  // gets the same message as one that is not positive. Flag errors appear even with no -i or -o
  // given, so they come before the check for those. The limit against half the sample rate is
  // strict: at 44100 Hz, 22050 itself is refused.
  const std::vector<Case> cases = {
      {{"filter", "-i", in, "-o", out, "--cutoff-hz", "100"}, 1, "INVALID_TYPE", "--type must be 'highpass' or 'lowpass'"},
      {{"filter", "-i", in, "-o", out, "--type", "Lowpass"}, 1, "INVALID_TYPE", "--type must be 'highpass' or 'lowpass'"},
      {{"filter", "-i", in, "-o", out, "--type", "lowpass"}, 1, "INVALID_CUTOFF", "--cutoff-hz must be > 0"},
      {{"filter", "--type"}, 1, "MISSING_VALUE", "--type requires a value"},
      {{"filter", "--cutoff-hz"}, 1, "MISSING_VALUE", "--cutoff-hz requires a value"},
      {{"filter", "--cutoff-hz", "1k"}, 2, "INVALID_NUMBER", "--cutoff-hz expects a finite number, got '1k'"},
      {{"filter", "-i", in, "-o", out, "--type", "lowpass", "--cutoff-hz", "22050"}, 1, "INVALID_CUTOFF",
       "--cutoff-hz must be below half the sample rate (22050 Hz)"},
      {{"eq", "-i", in, "-o", out}, 1, "INVALID_FREQ", "--freq must be > 0"},
      {{"eq", "-i", in, "-o", out, "--freq", "100"}, 1, "MISSING_GAIN", "--gain-db is required"},
      {{"eq", "-i", in, "-o", out, "--freq", "100", "--gain-db", "1", "--q", "0"}, 1, "INVALID_Q", "--q must be in (0, 100]"},
      {{"eq", "-i", in, "-o", out, "--freq", "100", "--gain-db", "1", "--q", "100.5"}, 1, "INVALID_Q",
       "--q must be in (0, 100]"},
      {{"eq", "-i", in, "-o", out, "--freq", "30000", "--gain-db", "1"}, 1, "INVALID_FREQ",
       "--freq must be below half the sample rate (22050 Hz)"},
      {{"eq", "--q"}, 1, "MISSING_VALUE", "--q requires a value"},
      {{"filter-sweep", "-i", in, "-o", out, "--type", "lowpass", "--end-hz", "5"}, 1, "INVALID_CUTOFF",
       "--start-hz must be > 0"},
      {{"filter-sweep", "-i", in, "-o", out, "--type", "lowpass", "--start-hz", "5"}, 1, "INVALID_CUTOFF",
       "--end-hz must be > 0"},
      {{"filter-sweep", "-i", in, "-o", out, "--type", "lowpass", "--start-hz", "5", "--end-hz", "6", "--q", "0"}, 1,
       "INVALID_Q", "--q must be > 0"},
      {{"filter-sweep", "-i", in, "-o", out, "--type", "lowpass", "--start-hz", "5", "--end-hz", "6", "--curve", "log"}, 1,
       "INVALID_CURVE", "--curve must be 'exp' or 'linear'"},
      {{"filter-sweep", "--end-hz"}, 1, "MISSING_VALUE", "Missing value for --end-hz"},
      {{"filter-sweep", "--end-frame", "1.5"}, 2, "INVALID_NUMBER", "--end-frame expects an integer, got '1.5'"},
  };
  // c.message labels the failures, since it tells most rows apart where the code alone does not.
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  // The upper bound of eq's Q is inclusive: 100 passes where 100.5 was refused above. The sweep
  // has no such cap and takes 500.
  EXPECT_EQ(run_tool({"eq", "-i", in, "-o", out, "--freq", "100", "--gain-db", "1", "--q", "100"}).status, 0);
  EXPECT_EQ(run_tool({"filter-sweep", "-i", in, "-o", out, "--type", "lowpass", "--start-hz", "5", "--end-hz", "6",
                      "--q", "500"})
                .status,
            0);
}

}  // namespace
}  // namespace qor_audio_tool_test
