// Loudness figures against the EBU Tech 3341 test signals, the shape of the
// loudness line and the meter's defaults for short and empty input.

#include <gtest/gtest.h>

#include <cmath>

#include "qor_audio_tool/commands.hpp"
#include "qor_audio_tool/loudness.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Checks loudness figures two ways: by running the loudness command and reading its JSON line, and
// by calling the meter and the gain helper directly. Most signals come from tone_sequence, whose
// stereo 1 kHz sine reads about the same number in LUFS as its peak in dBFS, so the expected value
// follows from the level put in. Command tests write the signal to a WAV in a TempDir before
// run_tool reads it. The sample rate here is shared by the generator, the WAV headers and the
// direct meter calls, and these must agree.
constexpr int kRate = 48000;

// Stereo 1 kHz tone segments: (seconds, dBFS peak), both channels alike.
std::vector<double> tone_sequence(const std::vector<std::pair<double, double>>& segments) {
  std::vector<double> v;
  long total = 0;
  // Rounds each segment just as the loop below does, so the buffer is exactly as long as what is
  // written through the raw pointer.
  for (const auto& segment : segments) total += std::lround(segment.first * kRate);
  v.resize(2 * static_cast<std::size_t>(total));
  double* at = v.data();
  // Runs on across segments, so the sine keeps its phase where the level changes and no click is
  // added to the peak figures.
  long n = 0;
  for (const auto& [secs, dbfs] : segments) {
    // Peak level to amplitude: -20 dBFS gives 0.1.
    const double amp = std::pow(10.0, dbfs / 20);
    const long frames = std::lround(secs * kRate);
    for (long i = 0; i < frames; ++i, ++n) {
      const double s = amp * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / kRate);
      *at++ = s;
      *at++ = s;
    }
  }
  return v;
}

TEST(Loudness, MatchesTheEbuTestSignals) {
  struct Case {
    const char* name;
    std::vector<std::pair<double, double>> segments;
    double lufs;
  };
  // Tech 3341 cases 1, 2, 3 and 5; tolerance ±0.1 LU.
  const std::vector<Case> cases = {
      {"case 1", {{20, -23}}, -23},
      {"case 2", {{20, -33}}, -33},
      {"case 3", {{10, -36}, {60, -23}, {10, -36}}, -23},
      {"case 5", {{20, -26}, {20.1, -20}, {20, -26}}, -23},
  };
  TempDir t;
  // Case 3 depends on the relative gate: the -36 parts lie more than 10 LU under the rest and drop
  // out, leaving -23. Case 5 passes the gate whole, and its energy mean over 60.1 s is (40 *
  // 0.00251 + 20.1 * 0.01) / 60.1 = 0.00502, again -23.
  for (const auto& c : cases) {
    write_float(t.path("t.wav"), 2, kRate, tone_sequence(c.segments));
    ToolRun r = run_tool({"loudness", "-i", t.path("t.wav"), "--json"});
    ASSERT_EQ(r.status, 0) << c.name << r.err;
    EXPECT_NEAR(r.line()["lufs"].get<double>(), c.lufs, 0.1) << c.name;
  }
}

TEST(Loudness, SteadyToneLineIsSortedAndComplete) {
  TempDir t;
  write_float(t.path("t.wav"), 2, kRate, tone_sequence({{10, -20}}));
  ToolRun r = run_tool({"loudness", "--input", t.path("t.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = r.line();
  // Parsing and dumping again orders the keys, so equality with the raw text also fixes the
  // compact spacing and the single newline.
  EXPECT_EQ(r.out, j.dump() + "\n") << "keys come out sorted";
  EXPECT_NEAR(j["lufs"].get<double>(), -20.0, 0.1);
  EXPECT_NEAR(j["lra"].get<double>(), 0.0, 0.1);
  EXPECT_NEAR(j["peak_db"].get<double>(), -20.0, 0.01);
  EXPECT_NEAR(j["true_peak_dbtp"].get<double>(), -20.0, 0.1);
  // Peak and loudness both sit near -20 here, so the ratio between them is about 0.
  EXPECT_NEAR(j["plr_db"].get<double>(), 0.0, 0.2);
  EXPECT_EQ(j.size(), 9u);
}

TEST(Loudness, SilenceShortAndFullScaleFiles) {
  TempDir t;
  write_pcm(t.path("s.wav"), 2, kRate, 16, std::vector<std::int32_t>(2 * 5 * kRate, 0));
  auto s = run_tool({"loudness", "-i", t.path("s.wav")}).line();
  // Silence has no finite level in decibels, so these are null while the linear peaks below stay
  // numbers.
  for (const char* k : {"lufs", "peak_db", "true_peak_dbtp", "plr_db"}) EXPECT_TRUE(s[k].is_null()) << k;
  EXPECT_EQ(s["peak_linear"], 0.0);
  EXPECT_EQ(s["true_peak_linear"], 0.0);

  write_float(t.path("two.wav"), 2, kRate, tone_sequence({{2, -20}}));
  auto two = run_tool({"loudness", "-i", t.path("two.wav")}).line();
  // Loudness range is built from 3 s windows, which 2 s cannot fill; integrated loudness needs
  // just 400 ms blocks.
  EXPECT_TRUE(two["lra"].is_null());
  EXPECT_FALSE(two["lufs"].is_null());

  auto full = tone_sequence({{1, -6}});
  // One sample of one channel is enough to set the peak, and float storage keeps 1.0 exact, so the
  // checks can use equality.
  full[0] = 1.0;
  write_float(t.path("fs.wav"), 2, kRate, full);
  auto fs = run_tool({"loudness", "-i", t.path("fs.wav")}).line();
  EXPECT_EQ(fs["peak_db"], 0.0);
  EXPECT_EQ(fs["peak_linear"], 1.0);
}

TEST(Loudness, Refusals) {
  TempDir t;
  write_pcm(t.path("lowrate.wav"), 1, 5, 16, {1, 2, 3});
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{}, "MISSING_INPUT", "--input is required"},
      {{"--json"}, "MISSING_INPUT", "--input is required"},
      {{"-i"}, "MISSING_VALUE", "--input requires a path"},
      {{"-o", "x"}, "UNKNOWN_FLAG", "Unknown flag: -o"},
      {{"-i", t.path("none.wav")}, "AUDIO_FILE_ERROR", "Failed to open WAV: " + t.path("none.wav")},
      {{"-i", t.path("lowrate.wav")}, "LOUDNESS_ERROR", "ebur128_init failed"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"loudness"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.code(), c.code);
    EXPECT_EQ(r.message(), c.message);
  }
}

TEST(LoudnessMeter, ShortAndEmptyInput) {
  auto quarter = tone_sequence({{0.25, -20}});
  auto s = qor::loudness::measure(nullptr, 0, 2, kRate, true);
  EXPECT_TRUE(std::isinf(s.integrated_lufs));
  EXPECT_TRUE(std::isnan(s.lra));
  EXPECT_EQ(s.true_peak, 0.0);
  EXPECT_EQ(s.duration_seconds, 0.0);

  std::vector<float> f(quarter.begin(), quarter.end());
  qor::loudness::Meter m(2, kRate, false);
  m.add(f.data(), f.size() / 2);
  auto q = m.finish();
  // A quarter second is less than one 400 ms gating block, so there is no integrated figure, yet
  // window_lufs still gives the tone's level.
  EXPECT_TRUE(std::isinf(q.integrated_lufs) && q.integrated_lufs < 0);
  EXPECT_NEAR(q.window_lufs, -20.0, 0.3);
  EXPECT_DOUBLE_EQ(q.duration_seconds, 0.25);
  EXPECT_THROW(qor::loudness::Meter(2, 5, true), std::runtime_error);
}

TEST(LoudnessMeter, GainForTargetLeavesSilenceAlone) {
  qor::wav::WavData silent{std::vector<float>(2 * kRate, 0.0f), kRate, 2, 16, false};
  // Silence measures minus infinity, and no finite gain could bring it to -14; the helper answers
  // 0 dB.
  EXPECT_EQ(qor::cmd::lufs_gain_db_for_target(silent, -14.0), 0.0);
  auto tone = tone_sequence({{3, -20}});
  qor::wav::WavData w{std::vector<float>(tone.begin(), tone.end()), kRate, 2, 32, true};
  EXPECT_NEAR(qor::cmd::lufs_gain_db_for_target(w, -14.0), 6.0, 0.1);
}

}  // namespace
}  // namespace qor_audio_tool_test
