// master: the limiter's pieces, the gain search, the render pass's rounding
// and dither, and the command run as a process on generated music-like
// material.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "qor_audio_tool/master.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

namespace m = qor::master;

// ---- limiter ----------------------------------------------------------------

TEST(MasterLimiter, InterpolatorTaps) {
  const std::vector<float>& t = m::interpolator();
  // Four phases of 32 taps stored one after another, so phase 1, tap 15 is element 47.
  ASSERT_EQ(t.size(), 128u);
  auto tap = [&](int phase, int k) { return t[static_cast<std::size_t>(phase * 32 + k)]; };
  // Phase 1 estimates a point a quarter frame from tap 15 and three quarters from tap 16, hence
  // the larger weight on 15. Phase 2 lies midway, so its two centre taps are equal.
  EXPECT_NEAR(tap(1, 15), 0.8995182, 1e-6);
  EXPECT_NEAR(tap(1, 16), 0.2976554, 1e-6);
  EXPECT_NEAR(tap(1, 14), -0.1759974, 1e-6);
  EXPECT_NEAR(tap(1, 17), -0.1229755, 1e-6);
  EXPECT_NEAR(tap(2, 15), 0.6343196, 1e-6);
  EXPECT_NEAR(tap(2, 16), 0.6343196, 1e-6);
  EXPECT_NEAR(tap(2, 14), -0.2053361, 1e-6);
  for (int k = 0; k < 32; ++k) {
    // Phase 0 falls on the samples themselves and its row is zero, so this table alone yields
    // nothing there.
    EXPECT_EQ(tap(0, k), 0.0f);
    // Three quarters from one side is a quarter from the other, so phase 3 is phase 1 reversed,
    // bit for bit: tap 16 of phase 3 is tap 15 of phase 1.
    EXPECT_EQ(tap(3, k), tap(1, 31 - k)) << k;
  }
}

TEST(MasterLimiter, EnvelopeOfDcAndOfOneClick) {
  // DC of 0.5: the first estimator's taps are normalised, the second's phase
  // 2 (of four) sums to 1.0009044839413879.
  std::vector<float> dc(4800, 0.5f);
  const std::vector<float> env = m::peak_envelope(dc.data(), dc.size(), 1, 48000);
  // Frame 2400 is mid-buffer, far from the ringing that the step at either end causes. The
  // expected value is about 0.50045.
  EXPECT_NEAR(env[2400], 0.5 * 1.0009044839413879, 1e-6);

  // One full-scale sample in silence raises its neighbours by the ringing,
  // and at the file's edge the ringing outside the file counts too.
  std::vector<float> click(2000, 0.0f);
  click[1000] = 1.0f;
  const std::vector<float> e = m::peak_envelope(click.data(), click.size(), 1, 48000);
  EXPECT_GE(e[1000], 1.0f);
  EXPECT_GT(e[999], 0.85f) << "a quarter frame before the click";
  EXPECT_GT(e[1001], 0.1f);
  // The interpolation reaches a limited number of frames, so 500 frames away the envelope is
  // exactly zero and not just small.
  EXPECT_EQ(e[500], 0.0f);
  std::vector<float> edge(2000, 0.0f);
  edge[0] = 1.0f;
  const std::vector<float> ee = m::peak_envelope(edge.data(), edge.size(), 1, 48000);
  for (int i = 0; i < 16; ++i) EXPECT_GT(ee[static_cast<std::size_t>(i)], 0.1f) << i;

  // At 192 kHz only the first estimator runs: DC stays exactly at its level.
  const std::vector<float> hi = m::peak_envelope(dc.data(), dc.size(), 1, 192000);
  EXPECT_NEAR(hi[2400], 0.5, 1e-6);
}

TEST(MasterLimiter, SlidingMaxMatchesBruteForce) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  // Each row is input length, output length, frames looked back and frames looked ahead. The
  // output may outrun the input: for {1, 5, 2, 0} the single value holds for j = 0 to 2, then 0
  // follows. The last row has a window wider than the whole input.
  for (const auto& [len, n, back, ahead] : std::vector<std::array<std::uint64_t, 4>>{
           {50, 50, 3, 2}, {50, 60, 0, 0}, {50, 70, 10, 4}, {1, 5, 2, 0}, {30, 30, 40, 40}}) {
    std::vector<float> v(len);
    for (auto& x : v) x = u(rng);
    const std::vector<float> got = m::sliding_max(v, n, back, ahead);
    for (std::uint64_t j = 0; j < n; ++j) {
      float want = 0;
      // The indices are unsigned, so j - back must not be formed while j is smaller than back.
      // Values are never negative, so a window past the end correctly gives 0.
      for (std::uint64_t i = j >= back ? j - back : 0; i <= j + ahead && i < len; ++i) want = std::max(want, v[i]);
      ASSERT_EQ(got[j], want) << "len " << len << " j " << j;
    }
  }
}

TEST(MasterLimiter, ReleaseCoefficients) {
  const m::Release fixed = m::fixed_release(1, 48000, 1000);
  // 1000 frames yield four coefficients, so one coefficient serves a run of frames.
  ASSERT_EQ(fixed.coefficients.size(), 4u);
  // 1 ms at 48000 Hz is 48 frames, which makes the factor per frame exp(-1/48), about 0.979.
  EXPECT_EQ(fixed.coefficients[0], static_cast<float>(std::exp(-1.0 / 48)));

  std::vector<float> sine(48000);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * i / 48000.0));
  // A steady sine, with its peak only 3 dB over its RMS, gets the slow 200 ms release.
  EXPECT_NEAR(m::auto_release(sine.data(), sine.size(), 1, 48000).mean_ms, 200, 1e-9);

  std::vector<float> clicks(48000, 0.0f);
  for (std::size_t i = 0; i < clicks.size(); i += 4800) clicks[i] = 1.0f;
  // Ten lone clicks a second have a peak some 37 dB over their RMS and get a release of 20 ms, a
  // tenth of the sine's.
  EXPECT_NEAR(m::auto_release(clicks.data(), clicks.size(), 1, 48000).mean_ms, 20, 1e-9);
}

// Builds the limiter's input from mono samples: envelope first, then the detector over it, plus a
// fixed 50 ms release. The detector and the smoothing must come from the same lengths. Since the
// frame count is x.size(), interleaved multichannel input would not fit here.
m::LimiterInput limiter_for(const std::vector<float>& x, std::uint32_t rate, double ceiling, int bits) {
  const m::Lengths len = m::lengths(5, rate);
  m::LimiterInput in;
  in.detector = m::detector(m::peak_envelope(x.data(), x.size(), 1, rate), len);
  in.release = m::fixed_release(50, rate, x.size());
  in.smoothing = len.smoothing;
  in.frames = x.size();
  in.ceiling_dbtp = ceiling;
  in.bit_depth = bits;
  return in;
}

TEST(MasterLimiter, CurveBelowTheCeilingIsUnity) {
  std::vector<float> x(4800, 0.1f);
  std::vector<float> curve, scratch;
  // The signal is at -20 dB and the ceiling at -1, so nothing needs reducing. The curve must then
  // be exactly 1, not nearly, or quiet audio would be altered.
  m::limiter_curve(1.0, limiter_for(x, 48000, -1, 24), curve, scratch);
  ASSERT_EQ(curve.size(), x.size());
  for (float g : curve) ASSERT_EQ(g, 1.0f);
}

TEST(MasterLimiter, OnePeakIsHeldFromFourFramesBeforeForTheHold) {
  const std::uint32_t rate = 48000;
  std::vector<float> x(9600, 0.0f);
  // Placed mid-buffer so that the indices before and after the peak, which are taken from the
  // lengths, stay inside the curve.
  const std::size_t t = 4800;
  x[t] = 1.0f;
  const m::LimiterInput in = limiter_for(x, rate, -6, 32);
  std::vector<float> curve, scratch;
  m::limiter_curve(1.0, in, curve, scratch);
  // Has to use the same 5 and rate as limiter_for, or the hold and smoothing checked below would
  // not be those that shaped the curve.
  const m::Lengths len = m::lengths(5, rate);
  const float full = *std::min_element(curve.begin(), curve.end());
  // The -6 dB ceiling is about 0.501 and the detected peak is at least 1, so the lowest gain must
  // come out near half.
  EXPECT_LT(full, 0.55f);
  // Exact equality over the whole stretch shows that the smoothing has finished its fall before
  // the peak arrives and that the release waits for the hold to end.
  for (std::size_t i = t - 4; i <= t + len.hold; ++i) EXPECT_EQ(curve[i], full) << i;
  EXPECT_GT(curve[t - 4 - 3 * len.smoothing], full) << "the fall starts about the lookahead before";
  EXPECT_EQ(curve[100], 1.0f);
  // The full reduction brings the detected peak to the ceiling (less its margin).
  const float peak = *std::max_element(in.detector.begin(), in.detector.end());
  EXPECT_NEAR(full * peak, std::pow(10.0, -6 / 20.0) * 0.999999, 1e-6);
}

// ---- loudness model and search -----------------------------------------------

TEST(MasterSolve, WeightedPowerWindowAndChannelWeights) {
  std::vector<float> x(12000, 0.1f);
  // 12000 frames are 0.25 s, shorter than a 400 ms gating block, so the window is the entire input
  // and the result is marked ungated.
  EXPECT_EQ(m::weighted_power(x.data(), x.size(), 1, 48000, 0.25).window_frames, 12000u);
  EXPECT_TRUE(m::weighted_power(x.data(), x.size(), 1, 48000, 0.25).ungated);

  // Six channels, noise in channel 3 only: it carries no weight.
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0, 0.1f);
  std::vector<float> six(6 * 4800, 0.0f);
  // Channel 3 is the low-frequency channel in the usual six-channel order, which loudness
  // measurement leaves out; channels 4 and 5 are the surrounds with the higher weight.
  for (std::size_t i = 0; i < 4800; ++i) six[i * 6 + 3] = n(rng);
  const m::WeightedPower p3 = m::weighted_power(six.data(), 4800, 6, 48000, 0.1);
  EXPECT_TRUE(std::all_of(p3.power.begin(), p3.power.end(), [](float v) { return v == 0.0f; }));
  // The same noise in channel 4 counts 1.41 times what it counts in channel 0.
  std::vector<float> c0(six.size(), 0.0f), c4(six.size(), 0.0f);
  // Both buffers get identical noise, so the filters see the same input and only the channel
  // weight can make the powers differ.
  for (std::size_t i = 0; i < 4800; ++i) c0[i * 6] = c4[i * 6 + 4] = six[i * 6 + 3];
  const m::WeightedPower p0 = m::weighted_power(c0.data(), 4800, 6, 48000, 0.1);
  const m::WeightedPower p4 = m::weighted_power(c4.data(), 4800, 6, 48000, 0.1);
  // The tolerance scales with the power being compared, with a tiny floor in case that power is
  // near zero.
  EXPECT_NEAR(p4.power[2000], 1.41f * p0.power[2000], 1e-6 * p0.power[2000] + 1e-12);
}

TEST(MasterSolve, SearchCases) {
  struct Case {
    const char* name;
    std::function<double(double)> model;
    double start, aim, lo, hi;
    double want_gain;
    double tolerance;
  };
  // Wanted gains follow from each model. Linear: 0.8g - 20 = -14 gives 7.5. The upper bound case
  // would need 26 dB and stops at 24. The saturating model approaches -8 and can never reach -5,
  // so a wide tolerance around 14 accepts a point on the flat part.
  const std::vector<Case> cases = {
      {"already at the aim", [](double g) { return g - 20; }, 6, -14, -6, 30, 6, 0},
      {"linear", [](double g) { return 0.8 * g - 20; }, 0, -14, -12, 24, 7.5, 0.01},
      {"start below the range", [](double g) { return g - 20; }, -40, -14, -12, 24, 6, 0.006},
      {"held at the upper bound", [](double g) { return g - 40; }, 0, -14, -12, 24, 24, 0},
      // Loudness flattens: never above hi, and it ends close to the loudest.
      {"saturating", [](double g) { return -8 - 6 * std::exp(-g / 2); }, 0, -5, -12, 24, 14, 2},
  };
  for (const auto& c : cases) {
    std::uint64_t evals = 0;
    double last = 0;
    // Remembers the latest gain tried, to compare it with the returned one.
    const m::Solved s = m::solve_gain(c.start, c.aim, c.lo, c.hi, evals, [&](double g) {
      last = g;
      return c.model(g);
    });
    EXPECT_NEAR(s.gain_db, c.want_gain, c.tolerance) << c.name;
    EXPECT_LE(s.gain_db, c.hi) << c.name;
    EXPECT_GE(s.gain_db, c.lo) << c.name;
    // Because the search ends on the gain it returns, whatever the callback left behind in its
    // last call belongs to that gain.
    EXPECT_EQ(last, s.gain_db) << c.name << ": the last evaluation is the returned gain";
    EXPECT_DOUBLE_EQ(s.predicted_lufs, c.model(s.gain_db)) << c.name;
    // Caps the cost of the search, whose callback may be expensive. A start already at the aim
    // must cost a single evaluation.
    EXPECT_LE(evals, 17u) << c.name;
    if (std::string(c.name) == "already at the aim") {
      EXPECT_EQ(evals, 1u);
    }
  }
}

// ---- rendering -------------------------------------------------------------

TEST(MasterRender, SplitMixDrawsFromSeedZero) {
  std::uint64_t state = 0;
  // The first two SplitMix64 outputs from state 0.
  const double u1 = static_cast<double>(0xe220a8397b1dcdafULL >> 11) * 0x1.0p-53;
  const double u2 = static_cast<double>(0x6e789e6aa1b965f4ULL >> 11) * 0x1.0p-53;
  // Each draw keeps the top 53 bits, giving a double in [0, 1); the difference of two has a
  // triangular spread within (-1, 1). Here it is about 0.883 - 0.432 = 0.452. Equality also fixes
  // the order, first draw minus second.
  EXPECT_EQ(m::tpdf(state), u1 - u2);
}

TEST(MasterRender, RoundingAndClampingWithoutDither) {
  TempDir t;
  qor::wav::WavData w;
  w.sample_rate = 48000;
  w.channels = 1;
  const double s = 32768.0;
  // Halves round upwards, as in floor(x + 0.5): 3.5 becomes 4 and -3.5 becomes -3. The next two
  // would round to 32768 and -32769 and are clamped to the 16-bit range. These inputs are exact in
  // a float, so the ties are real ties.
  w.samples = {static_cast<float>(3.5 / s), static_cast<float>(-3.5 / s), static_cast<float>(32767.5 / s),
               static_cast<float>(-32768.75 / s), 0.5f};
  const std::vector<float> curve(w.samples.size(), 1.0f);
  m::RenderSettings rs;
  rs.bit_depth = 16;
  rs.dither = false;
  m::Rendered r = m::render_pass(w, curve, rs, t.path("o.wav"));
  // The pass hands back an open writer, and the file is kept only once it is committed; the next
  // test drops the writer instead.
  r.writer->commit();
  const SfFile f = sf_read(t.path("o.wav"));
  ASSERT_EQ(f.frames, 5);
  const std::vector<std::int32_t> want = {4, -3, 32767, -32768, 16384};
  // The reader returns samples aligned to the top of 32 bits, so the shift recovers the 16-bit
  // code.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.ints[static_cast<std::size_t>(i)] >> 16, want[static_cast<std::size_t>(i)]) << i;
}

TEST(MasterRender, DroppedPassLeavesNoFile) {
  TempDir t;
  qor::wav::WavData w;
  w.sample_rate = 48000;
  w.channels = 1;
  w.samples.assign(1000, 0.25f);
  {
    // The inner scope destroys the result without a commit.
    m::Rendered r = m::render_pass(w, std::vector<float>(1000, 1.0f), {}, t.path("o.wav"));
  }
  // Looks at the whole directory, not just o.wav, so a leftover temporary file fails the test too.
  EXPECT_TRUE(std::filesystem::is_empty(t.dir()));
}

// ---- the command -------------------------------------------------------------

// Music-like material: a kick-like thump, a bass line and noise, stereo.
void write_music(const std::string& path, double seconds, std::uint32_t rate = 44100, double level = 0.25) {
  // A fixed seed makes every call with the same arguments write the same samples.
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0, 1);
  const auto frames = static_cast<std::size_t>(seconds * rate);
  std::vector<std::int32_t> codes;
  codes.reserve(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Time since the last thump, which comes every half second. The decay of exp(-30t) takes it to
    // about 5% after 0.1 s, leaving peaks well above the average level.
    const double beat = std::fmod(t, 0.5);
    const double kick = std::exp(-beat * 30) * std::sin(2 * std::numbers::pi * 55 * beat);
    const double bass = 0.4 * std::sin(2 * std::numbers::pi * 110 * t);
    for (int ch = 0; ch < 2; ++ch) {
      // The noise is drawn anew for each channel, so left and right differ a little while sharing
      // thump and bass.
      const double v = level * (kick + bass + 0.15 * noise(rng));
      // Clamping first keeps the noise's rare large values inside the 24-bit range of the codes.
      codes.push_back(static_cast<std::int32_t>(std::clamp(v, -1.0, 1.0) * 8388607));
    }
  }
  write_pcm(path, 2, rate, 24, codes);
}

TEST(MasterCommand, Refusals) {
  TempDir t;
  write_music(t.path("in.wav"), 1);
  // 400 frames at 4000 Hz last 100 ms, so this file can be refused for its rate but not for its
  // length.
  write_pcm(t.path("rate.wav"), 1, 4000, 16, std::vector<std::int32_t>(400, 1000));
  // 440 frames at 44100 Hz last 9.98 ms, one frame short of the minimum.
  write_pcm(t.path("short.wav"), 1, 44100, 16, std::vector<std::int32_t>(440, 1000));
  write_pcm(t.path("zero.wav"), 1, 44100, 16, std::vector<std::int32_t>(44100, 0));
  std::vector<double> nan(4410, 0.1);
  nan[7] = std::nan("");
  write_float(t.path("nan.wav"), 1, 44100, nan);
  write_pcm(t.path("empty.wav"), 1, 44100, 16, {});
  const std::string in = t.path("in.wav"), out = t.path("o.wav");
  struct Case {
    std::vector<std::string> args;
    const char* code;
    std::string message;
    int status;
  };
  // The seed row has a bad target and no paths as well, so it also shows that the seed is refused
  // first. A value that is no number at all, like 'Auto', exits with status 2, and the word 'auto'
  // is case-sensitive. An empty message means that the text is not compared.
  const std::vector<Case> cases = {
      {{}, "MISSING_INPUT", "--in is required", 1},
      {{"--in"}, "MISSING_VALUE", "--in requires a value", 1},
      {{"--in", in}, "MISSING_OUTPUT", "--out is required", 1},
      {{"--seed", "-1", "--target-lufs", "0"}, "INVALID_SEED", "--seed must be >= 0", 1},
      {{"-i", in, "-o", out, "--target-lufs", "-0.5"}, "INVALID_TARGET", "--target-lufs must be in [-60, -1]", 1},
      {{"-i", in, "-o", out, "--ceiling-dbtp", "0.5"}, "INVALID_CEILING", "--ceiling-dbtp must be in [-20, 0]", 1},
      {{"-i", in, "-o", out, "--lookahead-ms", "21"}, "INVALID_LOOKAHEAD", "--lookahead-ms must be in [0.5, 20]", 1},
      {{"-i", in, "-o", out, "--release-ms", "0.5"}, "INVALID_RELEASE", "--release-ms must be 'auto' or in [1, 5000]", 1},
      {{"-i", in, "-o", out, "--release-ms", "Auto"}, "INVALID_NUMBER", "", 2},
      {{"-i", in, "-o", out, "--bit-depth", "32"}, "INVALID_BIT_DEPTH", "--bit-depth must be 24, 16 or 32f, got: 32", 1},
      {{"-i", in, "-o", out, "--dither", "rect"}, "INVALID_DITHER", "--dither must be tpdf or none, got: rect", 1},
      {{"-i", in, "-o", out, "--loud"}, "UNKNOWN_FLAG", "Unknown flag: --loud", 1},
      {{"-i", t.path("missing.wav"), "-o", out}, "AUDIO_FILE_ERROR", "", 1},
      {{"-i", t.path("rate.wav"), "-o", out}, "UNSUPPORTED_FORMAT", "sample rate out of range: 4000", 1},
      {{"-i", t.path("short.wav"), "-o", out}, "INPUT_TOO_SHORT", "input is shorter than 10 ms: nothing to master", 1},
      {{"-i", t.path("zero.wav"), "-o", out}, "SILENT_INPUT",
       "input is silent (integrated loudness below the -70 LUFS absolute gate)", 1},
      {{"-i", t.path("nan.wav"), "-o", out}, "INVALID_AUDIO", "input contains NaN or infinite samples", 1},
      {{"-i", t.path("empty.wav"), "-o", out}, "EMPTY_INPUT", "input has no audio frames: " + t.path("empty.wav"), 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"master"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(r.code(), c.code) << r.err;
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message) << c.code;
    }
    // Holds only while no run has succeeded, so the accepted runs, which do write this path, have
    // to come after the loop.
    EXPECT_FALSE(std::filesystem::exists(out)) << c.code << ": a refusal leaves the output as it was";
  }
  // The limits themselves are accepted.
  std::vector<std::int32_t> tone(441);
  // 441 frames are exactly 10 ms, the shortest accepted length. Alternating signs give the file
  // energy that the loudness filter does not remove, as it would a constant.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = i % 2 ? 1000 : -1000;
  write_pcm(t.path("ok.wav"), 1, 44100, 16, tone);
  EXPECT_EQ(run_tool({"master", "-i", t.path("ok.wav"), "-o", out, "--target-lufs", "-60"}).status, 0);
  EXPECT_EQ(run_tool({"master", "-i", in, "-o", out, "--target-lufs", "-1", "--dither", ""}).status, 0);
}

TEST(MasterCommand, ReachesTheTargetUnderTheCeilingAndReportsIt) {
  TempDir t;
  write_music(t.path("in.wav"), 6);
  const ToolRun r = run_tool({"master", "--in", t.path("in.wav"), "--out", t.path("o.wav"), "--target-lufs", "-9",
                              "--ceiling-dbtp", "-1", "--gain-envelope-out", t.path("env.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json j = r.line();
  EXPECT_EQ(j["type"], "master");
  // Fixes the number of reported settings, so adding or dropping one must be matched here.
  EXPECT_EQ(j["applied"].size(), 17u);
  EXPECT_NEAR(j["output"]["integrated_lufs"].get<double>(), -9, 0.06);
  // No tolerance: the ceiling is a limit, while the loudness above is a target that may be missed
  // slightly.
  EXPECT_LE(j["output"]["true_peak_dbtp"].get<double>(), -1.0);
  EXPECT_EQ(j["output"]["bit_depth"], 24);
  EXPECT_EQ(j["applied"]["oversampling"], 4);
  EXPECT_EQ(j["applied"]["dither"], "tpdf");
  EXPECT_GT(j["applied"]["max_gain_reduction_db"].get<double>(), 0.5) << "this target needs the limiter";
  // Searched in the raw text because a parsed number no longer shows whether it was written as 10
  // or 10.0.
  EXPECT_NE(r.out.find("\"hold_ms\":10.0"), std::string::npos);

  // What the report says of the output is what an independent meter reads.
  const ToolRun l = run_tool({"loudness", "-i", t.path("o.wav")});
  // Equal without tolerance, so both commands must measure the written file alike and round alike.
  EXPECT_EQ(l.line()["lufs"], j["output"]["integrated_lufs"]);
  const SfFile in = sf_read(t.path("in.wav"));
  const SfFile out = sf_read(t.path("o.wav"));
  EXPECT_EQ(out.frames, in.frames);
  EXPECT_EQ(out.channels, 2);

  const SfFile env = sf_read(t.path("env.wav"));
  EXPECT_EQ(env.frames, in.frames);
  EXPECT_EQ(env.channels, 1);
  // One gain per frame, shared by both channels. The limiter can only lower the level and never
  // mutes, so each gain lies above 0 and at most at 1.
  for (double g : env.samples) {
    ASSERT_GT(g, 0.0);
    ASSERT_LE(g, 1.0);
  }

  // The same run gives the same bytes; another seed changes only the noise.
  ASSERT_EQ(run_tool({"master", "-i", t.path("in.wav"), "-o", t.path("again.wav"), "--target-lufs", "-9"}).status, 0);
  // This run leaves out the ceiling and the envelope file, so equal bytes also show that -1 is the
  // default ceiling and that writing the envelope does not touch the audio.
  EXPECT_EQ(read_bytes(t.path("again.wav")), read_bytes(t.path("o.wav")));
  ASSERT_EQ(run_tool({"master", "-i", t.path("in.wav"), "-o", t.path("seed.wav"), "--target-lufs", "-9", "--seed",
                      "5"}).status, 0);
  const SfFile seeded = sf_read(t.path("seed.wav"));
  EXPECT_NE(read_bytes(t.path("seed.wav")), read_bytes(t.path("o.wav")));
  for (std::size_t i = 0; i < seeded.ints.size(); ++i) {
    // Shifted to 24-bit codes. Each dither value lies within one code of zero, so two seeds differ
    // by less than two before rounding and by at most two after it.
    ASSERT_LE(std::abs((seeded.ints[i] >> 8) - (out.ints[i] >> 8)), 2) << i;
  }
}

TEST(MasterCommand, QuietMaterialAtItsTargetTakesOnePass) {
  TempDir t;
  write_music(t.path("in.wav"), 4, 48000, 0.05);
  const double in_lufs = run_tool({"loudness", "-i", t.path("in.wav")}).line()["lufs"].get<double>();
  char target[32];
  // The input's own loudness becomes the target, so the gain needed is close to 0 dB. The low
  // level also keeps peaks far below the ceiling, and the first pass has nothing to correct.
  std::snprintf(target, sizeof target, "%.2f", in_lufs);
  const ToolRun r = run_tool({"master", "-i", t.path("in.wav"), "-o", t.path("o.wav"), "--target-lufs", target,
                              "--bit-depth", "32f"});
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json a = r.line()["applied"];
  EXPECT_EQ(a["iterations"], 1);
  EXPECT_EQ(a["true_peak_retries"], 0);
  EXPECT_EQ(a["trim_db"], 0.0);
  EXPECT_EQ(a["dither"], "none") << "32-bit float output is never dithered";
  EXPECT_EQ(r.line()["output"]["sample_format"], "float");
  EXPECT_EQ(r.line()["warnings"], nlohmann::json::array());
}

TEST(MasterCommand, ShortAndDenseInputsWarn) {
  TempDir t;
  write_music(t.path("short.wav"), 0.3);
  const ToolRun s = run_tool({"master", "-i", t.path("short.wav"), "-o", t.path("s.wav")});
  ASSERT_EQ(s.status, 0) << s.err;
  // 0.3 s is less than one 400 ms gating block, which brings a warning but no refusal; the default
  // target of -14 is still aimed at.
  EXPECT_EQ(s.line()["warnings"][0]["code"], "SHORT_INPUT");
  EXPECT_NEAR(s.line()["output"]["integrated_lufs"].get<double>(), -14, 0.3);

  write_music(t.path("dense.wav"), 4, 44100, 0.5);
  const ToolRun d = run_tool({"master", "-i", t.path("dense.wav"), "-o", t.path("d.wav"), "--target-lufs", "-2"});
  ASSERT_EQ(d.status, 0) << d.err;
  const nlohmann::json line = d.line();
  // Gathers the codes first, so the checks do not depend on the order of the warnings or on others
  // being present.
  std::vector<std::string> codes;
  for (const auto& w : line["warnings"]) codes.push_back(w["code"]);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "HEAVY_LIMITING"), codes.end()) << d.out;
  EXPECT_NE(std::find(codes.begin(), codes.end(), "TARGET_MISSED"), codes.end()) << d.out;
  // When target and ceiling cannot both be met, loudness gives way and the ceiling holds, and the
  // command still exits with 0.
  EXPECT_LE(d.line()["output"]["true_peak_dbtp"].get<double>(), -1.0);
}

}  // namespace
}  // namespace qor_audio_tool_test
