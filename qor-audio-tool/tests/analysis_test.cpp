// analyze, onset, detect-key and rhythm on generated signals with a known
// tempo, onsets and key, with aubio's figures on the same files beside ours.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <sstream>

#include "qor_audio_tool/analysis.hpp"
#include "spectral.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

constexpr int kSr = 44100;

// A low drum hit (decaying 60 Hz) with a short bright click on top.
void add_kick(std::vector<double>& x, double at_seconds, double gain = 1.0) {
  // Samples are added to what x already holds, so hits can overlap. A hit lasts 3000 samples,
  // about 68 ms, and is cut off at the end of x. The click's 1.3 radians per sample is roughly 9.1
  // kHz at 44100 Hz.
  const auto s = static_cast<std::size_t>(at_seconds * kSr);
  for (std::size_t i = 0; i < 3000 && s + i < x.size(); ++i) {
    const double t = static_cast<double>(i);
    x[s + i] += gain * (0.6 * std::exp(-t / 900) * std::sin(2 * kTestPi * 60 * t / kSr) +
                        0.3 * std::exp(-t / 40) * std::sin(t * 1.3));
  }
}

// A short noise burst.
void add_hat(std::vector<double>& x, double at_seconds, std::mt19937& rng) {
  // The generator belongs to the caller, so successive bursts differ while a fixed seed keeps the
  // whole signal repeatable. Each burst lasts 1500 samples, about 34 ms.
  std::uniform_real_distribution<double> d(-1, 1);
  const auto s = static_cast<std::size_t>(at_seconds * kSr);
  for (std::size_t i = 0; i < 1500 && s + i < x.size(); ++i) x[s + i] += 0.2 * std::exp(-static_cast<double>(i) / 200) * d(rng);
}

// No kick starts in the last 0.1 s, which leaves room for each 68 ms hit to finish. At 120 BPM, 4
// seconds hold 8 kicks, from 0.0 to 3.5.
std::vector<double> beat_track(double bpm, double seconds, double first = 0.0) {
  std::vector<double> x(static_cast<std::size_t>(seconds * kSr), 0.0);
  for (double t = first; t < seconds - 0.1; t += 60.0 / bpm) add_kick(x, t);
  return x;
}

// Returns everything the program prints, or an empty string when it cannot be started. The
// arguments pass through a shell, which is why callers put paths in single quotes.
std::string aubio_line(const std::string& args) {
  const std::string cmd = "aubio " + args + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// One command line that must be refused; args leaves out the command name, which expect_refusals
// puts in front.
struct AnalysisRefusal {
  std::vector<std::string> args;
  int status;
  std::string code;
  std::string message;
};

// Uses EXPECT throughout, so one wrong case does not hide the rest. A refusal must also leave
// standard output empty.
void expect_refusals(const std::string& command, const std::vector<AnalysisRefusal>& cases) {
  for (const auto& c : cases) {
    std::vector<std::string> args{command};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << command << ": " << c.message;
    EXPECT_EQ(r.code(), c.code) << command << ": " << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Analyze, RefusalsAndArgumentRules) {
  TempDir t;
  // A flag at the very end has no value, but any following word is taken as one: --input --json
  // tries to open a file called --json. An empty path counts as no input at all.
  expect_refusals("analyze", {
      {{}, 1, "MISSING_INPUT", "--input is required"},
      {{"-i"}, 1, "MISSING_VALUE", "--input requires a path"},
      {{"--bpm", "120"}, 1, "UNKNOWN_FLAG", "Unknown flag: --bpm"},
      {{"-i", ""}, 1, "MISSING_INPUT", "--input is required"},
      {{"--input", "--json"}, 1, "AUDIO_FILE_ERROR", "Failed to open WAV: --json"},
      {{"-i", t.path("none.wav"), "--json"}, 1, "AUDIO_FILE_ERROR", "Failed to open WAV: " + t.path("none.wav")},
  });
}

TEST(Analyze, ShortSilentAndCancellingInputs) {
  TempDir t;
  struct Case {
    std::string what;
    int channels, rate;
    std::vector<double> samples;
    std::string want;
  };
  // The second channel is the negative of the first, so their mix is silent although each channel
  // is not. The expected tempo is the same 60 as for plain silence.
  std::vector<double> opposite;
  for (int i = 0; i < 5000; ++i) opposite.insert(opposite.end(), {0.3 * std::sin(i * 0.1), -0.3 * std::sin(i * 0.1)});
  // The step from 0.0 to 60.0 BPM lies between 2047 and 2048 samples. Length is counted in frames:
  // 2000 values in two channels are 1000 frames and still give 0.0.
  const std::vector<Case> cases = {
      {"2047 samples", 1, kSr, std::vector<double>(2047, 0.1), "{\"bpm\":0.0,\"channels\":1,\"duration_seconds\":0.046,"},
      {"2048 samples", 1, kSr, std::vector<double>(2048, 0.1), "{\"bpm\":60.0,\"channels\":1,\"duration_seconds\":0.046,"},
      {"silence", 1, kSr, std::vector<double>(44100, 0.0), "{\"bpm\":60.0,\"channels\":1,\"duration_seconds\":1.0,"},
      {"opposite channels", 2, kSr, opposite, "{\"bpm\":60.0,\"channels\":2,\"duration_seconds\":0.113,"},
      {"1000 stereo frames", 2, kSr, std::vector<double>(2000, 0.0), "{\"bpm\":0.0,\"channels\":2,\"duration_seconds\":0.023,"},
      {"a rate below 1024 Hz", 1, 800, std::vector<double>(16000, 0.0),
       "{\"bpm\":60.0,\"channels\":1,\"duration_seconds\":20.0,"},
  };
  for (const auto& c : cases) {
    write_float(t.path("in.wav"), static_cast<std::uint16_t>(c.channels), static_cast<std::uint32_t>(c.rate), c.samples);
    ToolRun r = run_tool({"analyze", "-i", t.path("in.wav")});
    ASSERT_EQ(r.status, 0) << c.what << r.err;
    // This prefix and the remainder checked next cover the whole output line, so the order of the
    // keys and the number formatting are fixed too.
    EXPECT_EQ(r.out.substr(0, c.want.size()), c.want) << c.what;
    EXPECT_EQ(r.out.substr(c.want.size()), "\"sample_rate\":" + std::to_string(c.rate) +
                                               ",\"success\":true,\"type\":\"analyze\"}\n")
        << c.what;
  }
}

TEST(Analyze, FindsTheTempoOfBeatTracksBesideAubio) {
  TempDir t;
  const bool aubio = have_program("aubio");
  for (double bpm : {85.0, 100.0, 128.0, 174.0}) {
    // Kicks on every beat and a noise snare on beats two and four.
    auto x = beat_track(bpm, 12);
    // Seeding from the tempo gives every track its own noise, repeated from run to run.
    std::mt19937 rng(static_cast<unsigned>(bpm));
    // Starts one beat in and steps two beats: at 100 BPM the snares fall at 0.6, 1.8 and 3.0
    // seconds.
    for (double s = 60.0 / bpm; s < 11.9; s += 120.0 / bpm) add_hat(x, s, rng);
    write_float(t.path("beat.wav"), 1, kSr, x);
    ToolRun r = run_tool({"analyze", "-i", t.path("beat.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const double ours = r.line()["bpm"].get<double>();
    // Stays -1 in the printout when aubio is missing or reports fewer than two beats.
    double theirs = -1;
    if (aubio) {
      // aubio's beat tracker: the median interval between its beats.
      std::istringstream in(aubio_line("beat '" + t.path("beat.wav") + "'"));
      std::vector<double> beats, gaps;
      for (double v; in >> v;) beats.push_back(v);
      for (std::size_t i = 1; i < beats.size(); ++i) gaps.push_back(beats[i] - beats[i - 1]);
      if (!gaps.empty()) {
        // Only the middle element has to be in its sorted place. With an even number of gaps this
        // takes the upper of the two middle ones.
        std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
        // A median gap of 0.6 s gives 100 BPM.
        theirs = 60.0 / gaps[gaps.size() / 2];
      }
    }
    std::printf("tempo %.0f: ours %.1f, aubio %.2f\n", bpm, ours, theirs);
    // Only our own figure is tested; aubio's is printed for comparison, so the test also passes
    // without that program.
    EXPECT_NEAR(ours, bpm, 1.0) << bpm;
  }
}

TEST(Onset, RefusalsAndValueChecks) {
  TempDir t;
  // Flags are judged from left to right and the first fault wins: a bad threshold before --bogus
  // gives BAD_VALUE, the reverse order UNKNOWN_FLAG. The missing input is reported only after all
  // flags have passed. Text that is no number exits with 2, a number out of range with 1.
  expect_refusals("onset", {
      {{"--threshold", "0"}, 1, "BAD_VALUE", "--threshold must be > 0"},
      {{"--threshold", "-1", "--bogus"}, 1, "BAD_VALUE", "--threshold must be > 0"},
      {{"--min-interval-ms", "-0.5"}, 1, "BAD_VALUE", "--min-interval-ms must be >= 0"},
      {{"--threshold"}, 1, "MISSING_VALUE", "--threshold requires a value"},
      {{"--min-interval-ms"}, 1, "MISSING_VALUE", "--min-interval-ms requires a value"},
      {{"-i", "a.wav", "--input"}, 1, "MISSING_VALUE", "--input requires a path"},
      {{"--threshold", "high"}, 2, "INVALID_NUMBER", "--threshold expects a finite number, got 'high'"},
      {{"--bogus", "--threshold", "0"}, 1, "UNKNOWN_FLAG", "Unknown flag: --bogus"},
      {{"--threshold", "2"}, 1, "MISSING_INPUT", "--input is required"},
  });
}

TEST(Onset, FindsKnownOnsetsBesideAubio) {
  TempDir t;
  // Unevenly spaced times, so a detector that merely followed a steady beat would not match them.
  // The closest pair is 0.25 s apart, well beyond the default minimum interval.
  const std::vector<double> truth = {0.25, 0.7, 1.1, 1.35, 2.0, 2.6, 2.85, 3.3};
  std::vector<double> x(static_cast<std::size_t>(4 * kSr), 0.0);
  std::mt19937 rng(3);
  for (double at : truth) add_hat(x, at, rng);
  write_float(t.path("hits.wav"), 1, kSr, x);
  ToolRun r = run_tool({"onset", "-i", t.path("hits.wav"), "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = r.line();
  EXPECT_EQ(j["count"], truth.size());
  // No flags were given for these two, so the values are the command's defaults.
  EXPECT_EQ(j["threshold"], 1.5);
  EXPECT_EQ(j["min_interval_ms"], 30);
  const auto found = j["onsets"].get<std::vector<double>>();
  // Has to stop the test on a mismatch, because the loop below indexes both lists together.
  ASSERT_EQ(found.size(), truth.size()) << r.out;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    // An onset is reported at the start of the first frame that sees the hit.
    EXPECT_LE(found[i], truth[i] + 0.012) << i;
    // 2048 samples are about 46 ms, so the hit at 0.7 s may be reported from roughly 0.654 to
    // 0.712.
    EXPECT_GE(found[i], truth[i] - 2048.0 / kSr) << i;
  }
  if (have_program("aubio")) {
    std::istringstream in(aubio_line("onset '" + t.path("hits.wav") + "'"));
    std::vector<double> theirs;
    for (double v; in >> v;) theirs.push_back(v);
    std::printf("onsets: ours %zu, aubio %zu of %zu\n", found.size(), theirs.size(), truth.size());
  }

  // The gap is greedy in time order: a stronger hit 70 ms after an accepted one is dropped at 100 ms.
  std::vector<double> pair(static_cast<std::size_t>(2 * kSr), 0.0);
  // The two kicks are 70 ms apart, between the 12.5 ms and 100 ms intervals tried below, so only
  // the interval decides whether the second one counts.
  add_kick(pair, 0.5, 0.4);
  add_kick(pair, 0.57, 1.0);
  write_float(t.path("pair.wav"), 1, kSr, pair);
  const auto close = run_tool({"onset", "-i", t.path("pair.wav"), "--min-interval-ms", "100"}).line();
  EXPECT_EQ(close["count"], 1) << "the stronger later hit is dropped";
  EXPECT_EQ(close["min_interval_ms"], 100);
  const auto apart = run_tool({"onset", "-i", t.path("pair.wav"), "--min-interval-ms", "12.5"}).line();
  EXPECT_EQ(apart["count"], 2);
  // The interval is reported as a whole number, with 12.5 rounded up to 13.
  EXPECT_EQ(apart["min_interval_ms"], 13);
}

TEST(Onset, ShortAndSilentFilesHaveNone) {
  TempDir t;
  // Neither a short file nor a full second of silence is an error here: both succeed with an empty
  // list, whereas detect-key refuses silence.
  for (std::size_t n : {5119u, 44100u}) {
    write_float(t.path("in.wav"), 1, kSr, std::vector<double>(n, 0.0));
    ToolRun r = run_tool({"onset", "-i", t.path("in.wav"), "--threshold", "0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"count\":0,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"onsets\":[],"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"threshold\":0.25,"), std::string::npos) << r.out;
  }
}

TEST(DetectKey, PearsonEdges) {
  // A chroma with twelve equal values has no variance, so its correlation with anything is 0 / 0.
  // The NaN must appear whichever side the flat one is on, and best_key must answer false instead
  // of picking a key from it.
  qor::analysis::Chroma a{1, 5, 2, 8, 3, 3, 0, 9, 4, 4, 1, 2}, flat{};
  flat.fill(2.5);
  EXPECT_DOUBLE_EQ(qor::analysis::pearson(a, a), 1.0);
  EXPECT_TRUE(std::isnan(qor::analysis::pearson(a, flat)));
  EXPECT_TRUE(std::isnan(qor::analysis::pearson(flat, a)));
  qor::analysis::Key k;
  EXPECT_FALSE(qor::analysis::best_key(flat, k));
}

TEST(DetectKey, NamesKnownKeys) {
  TempDir t;
  struct Case {
    // C major and A minor below contain the same seven pitch classes, so only the louder triad
    // tells them apart. Reordering a list would change the key it stands for.
    std::vector<double> midi;  // notes, tonic triad first (weighted louder)
    std::string label;
  };
  const std::vector<Case> cases = {
      {{60, 64, 67, 62, 65, 69, 71}, "C major"},
      {{57, 60, 64, 62, 65, 67, 59}, "A minor"},
      {{66, 69, 73, 68, 71, 74, 76}, "F# minor"},
      {{62, 66, 69, 64, 67, 71, 73}, "D major"},
      {{58, 61, 65, 60, 63, 66, 68}, "A# minor"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<double, double>> partials;
    for (std::size_t i = 0; i < c.midi.size(); ++i) {
      // MIDI note 69 is 440 Hz and 12 notes make an octave, so note 60 comes to about 261.6 Hz.
      const double f = 440 * std::pow(2.0, (c.midi[i] - 69) / 12);
      const double a = i < 3 ? 0.2 : 0.06;
      partials.push_back({f, a});
      // The overtone is one octave up and therefore falls on the same pitch class as its note.
      partials.push_back({2 * f, a / 3});
    }
    write_float(t.path("k.wav"), 1, kSr, sines(partials, 3, kSr));
    ToolRun r = run_tool({"detect-key", "-i", t.path("k.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = r.line();
    EXPECT_EQ(j["key_label"], c.label);
    // The label must be the two separate fields joined by a space. Black keys are named as sharps,
    // so MIDI note 58 is A# and not B flat.
    EXPECT_EQ(j["key"].get<std::string>() + " " + j["mode"].get<std::string>(), c.label);
    EXPECT_GT(j["confidence"].get<double>(), 0.6) << c.label;
  }
}

TEST(DetectKey, Refusals) {
  TempDir t;
  // One sample short of the 4096 accepted at the end of this test, so this tone is refused for its
  // length alone.
  write_float(t.path("short.wav"), 1, kSr, sines({{440, 0.5}}, 4095.0 / kSr, kSr));
  // 20000 values in two channels are 10000 frames, which is long enough, so this file is refused
  // for its silence.
  write_float(t.path("silent.wav"), 2, kSr, std::vector<double>(20000, 0.0));
  expect_refusals("detect-key", {
      {{"-i"}, 1, "MISSING_VALUE", "--input requires a path"},
      {{"--key", "C"}, 1, "UNKNOWN_FLAG", "Unknown flag: --key"},
      {{"--json"}, 1, "MISSING_INPUT", "--input is required"},
      {{"-i", t.path("short.wav")}, 1, "INSUFFICIENT_SIGNAL", "audio has no tonal content to estimate a key from"},
      {{"-i", t.path("silent.wav")}, 1, "INSUFFICIENT_SIGNAL", "audio has no tonal content to estimate a key from"},
  });
  write_float(t.path("one.wav"), 1, kSr, sines({{440, 0.5}}, 4096.0 / kSr, kSr));
  EXPECT_EQ(run_tool({"detect-key", "-i", t.path("one.wav")}).status, 0) << "one frame from 4096 samples";
}

TEST(Rhythm, RefusalsInOrder) {
  TempDir t;
  write_float(t.path("silent.wav"), 1, kSr, std::vector<double>(1000, 0.0));
  // Each channel carries a loud sine but the two cancel, and the command must still call the input
  // silent.
  std::vector<double> cancel;
  for (int i = 0; i < 1000; ++i) cancel.insert(cancel.end(), {0.5 * std::sin(i * 0.2), -0.5 * std::sin(i * 0.2)});
  write_float(t.path("cancel.wav"), 2, kSr, cancel);
  std::vector<double> nan_file(1000, 0.1);
  // A single NaN among 1000 samples is enough for the file to be refused.
  nan_file[500] = std::numeric_limits<double>::quiet_NaN();
  write_float(t.path("nan.wav"), 1, kSr, nan_file);
  // 62 seconds at 999 BPM are about 1032 beats, which with one quarter note per bar exceeds the
  // limit of 1024 bars.
  write_float(t.path("long.wav"), 1, 1000, std::vector<double>(62000, 0.1));
  const std::string in = t.path("silent.wav");
  // The rows fix the order of the checks. Flag syntax comes before required flags, so a lone
  // --bars reports its missing value. A missing --bpm is reported before a bad --qn-per-bar, and
  // ranges are checked before silence, since the silent file still yields INVALID_BPM. A number
  // too large to parse exits with 2, while 65 parses and fails its range check with 1.
  expect_refusals("rhythm", {
      {{}, 1, "MISSING_INPUT", "--input is required"},
      {{"-i", in, "--qn-per-bar", "0"}, 1, "MISSING_BPM", "--bpm is required"},
      {{"-i"}, 1, "MISSING_VALUE", "Missing value for --input"},
      {{"--bars"}, 1, "MISSING_VALUE", "Missing value for --bars"},
      {{"--bpm", "fast"}, 2, "INVALID_NUMBER", "--bpm expects a finite number, got 'fast'"},
      {{"--bars", "2.5"}, 2, "INVALID_NUMBER", "--bars expects an integer, got '2.5'"},
      {{"--qn-per-bar", "99999999999"}, 2, "INVALID_NUMBER", "--qn-per-bar is out of range: 99999999999"},
      {{"-i", in, "--swing"}, 1, "UNKNOWN_FLAG", "Unknown flag: --swing"},
      {{"-i", in, "--bpm", "999.0001"}, 1, "INVALID_BPM", "--bpm must be in (0, 999], got 999.000100"},
      {{"-i", in, "--bpm", "0"}, 1, "INVALID_BPM", "--bpm must be in (0, 999], got 0.000000"},
      {{"-i", in, "--bpm", "120", "--qn-per-bar", "65"}, 1, "INVALID_QN_PER_BAR",
       "--qn-per-bar must be an integer in [1, 64], got 65"},
      {{"-i", in, "--bpm", "120", "--qn-per-bar", "-1"}, 1, "INVALID_QN_PER_BAR",
       "--qn-per-bar must be an integer in [1, 64], got -1"},
      {{"-i", in, "--bpm", "120", "--bars", "0"}, 1, "INVALID_BARS", "--bars must be an integer in [1, 1024], got 0"},
      {{"-i", in, "--bpm", "120", "--bars", "1025"}, 1, "INVALID_BARS",
       "--bars must be an integer in [1, 1024], got 1025"},
      {{"-i", t.path("none.wav"), "--bpm", "120"}, 1, "AUDIO_FILE_ERROR", "Failed to open WAV: " + t.path("none.wav")},
      {{"-i", t.path("nan.wav"), "--bpm", "120"}, 1, "AUDIO_FILE_ERROR", "Input has non-finite samples"},
      {{"-i", in, "--bpm", "120"}, 1, "INSUFFICIENT_SIGNAL", "silent input"},
      {{"-i", t.path("cancel.wav"), "--bpm", "120"}, 1, "INSUFFICIENT_SIGNAL", "silent input"},
      {{"-i", t.path("long.wav"), "--bpm", "999", "--qn-per-bar", "1"}, 1, "INVALID_BARS",
       "Input is longer than 1024 bars at this grid; pass --bars"},
  });
  // The same file passes once --bars is given, as the limit then no longer applies to a derived
  // count.
  EXPECT_EQ(run_tool({"rhythm", "-i", t.path("long.wav"), "--bpm", "999", "--qn-per-bar", "1", "--bars", "7"}).status, 0);
}

TEST(Rhythm, AFourOnTheFloorLoop) {
  TempDir t;
  // Two bars at 120 BPM: kicks on every beat, hats on the off-beat eighths.
  auto x = beat_track(120, 4.0);
  std::mt19937 rng(7);
  // Eight hats, from 0.25 to 3.75 s, fall halfway between the eight kicks.
  for (double s = 0.25; s < 4.0; s += 0.5) add_hat(x, s, rng);
  write_float(t.path("loop.wav"), 2, kSr, interleave_channels({x, x}));
  ToolRun r = run_tool({"rhythm", "-i", t.path("loop.wav"), "--bpm", "120", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = r.line();
  // Fixes the number of fields, so adding or removing one means changing this test as well.
  ASSERT_EQ(j.size(), 17u);
  EXPECT_EQ(j["v"], "rf-1");
  EXPECT_EQ(j["type"], "rhythm");
  // Every hit lies on an eighth, and each eighth is also a sixteenth, so both shares are full.
  // Only the kicks, half of the hits, lie on a beat.
  EXPECT_EQ(j["grid_8"], 1.0) << r.out;
  EXPECT_EQ(j["grid_16"], 1.0);
  EXPECT_LT(j["grid_beat"].get<double>(), 0.7) << "the hats sit between the beats";
  EXPECT_EQ(j["kick_beats"], 1.0);
  EXPECT_EQ(j["kick_downbeat"], 1.0);
  EXPECT_GT(j["regularity"].get<double>(), 0.95);
  EXPECT_GT(j["low_share"].get<double>(), 0.3);
  EXPECT_EQ(j["onset_density"], 2.0) << "16 hits over 8 beats";
  EXPECT_NEAR(j["downbeat_share"].get<double>(), 1.0 / 8, 0.01);
  EXPECT_LT(j["concentration"].get<double>(), 0.05) << "equal beats";
  for (const auto& [k, v] : j.items()) {
    if (v.is_number_float()) {
      // Rounding to three decimals again must change nothing, which shows that each value was
      // already rounded.
      EXPECT_EQ(v.get<double>(), std::round(v.get<double>() * 1000) / 1000) << k;
    }
  }
}

TEST(Rhythm, BarsFromTheLengthAndGivenBars) {
  TempDir t;
  struct Case {
    double seconds;
    std::vector<std::string> extra;
    double density;  // kicks on every beat (onsets) / beats of the grid
  };
  // At 120 BPM, 5 seconds are 10 beats with 10 kicks. Two bars of 4 give 10 / 8 = 1.25, four bars
  // give 10 / 16 = 0.625, and three bars of 3 give 10 / 9.
  const std::vector<Case> cases = {
      {4.0, {}, 1.0},                      // 2 bars derived
      {5.0, {}, 10.0 / 8},                 // 2.5 bars round to the even 2
      {5.0, {"--bars", "4"}, 10.0 / 16},   // a grid longer than the file
      {5.0, {"--qn-per-bar", "3"}, 10.0 / 9},  // 3.33 bars of 3/4 give 3
  };
  for (const auto& c : cases) {
    write_float(t.path("k.wav"), 1, kSr, beat_track(120, c.seconds));
    std::vector<std::string> args{"rhythm", "-i", t.path("k.wav"), "--bpm", "120"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ToolRun r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // The output has three decimals and can be off by up to 0.0005, so the tolerance lies just
    // above that.
    EXPECT_NEAR(r.line()["onset_density"].get<double>(), c.density, 0.0006) << c.seconds << " " << r.out;
  }
  // Very short files still have a grid of one bar and nine frames.
  write_float(t.path("one.wav"), 1, kSr, {0.5});
  ToolRun one = run_tool({"rhythm", "-i", t.path("one.wav"), "--bpm", "120"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.line()["v"], "rf-1");
}

TEST(RhythmFeatures, EdgesOfTheFeatureSet) {
  // No onsets: the grid shares and the density are 0; a single beat has no concentration.
  std::vector<double> tone = sines({{440, 0.3}}, 1.0, kSr);
  // The exact RMS and peak of a sine with amplitude 0.3. They are passed in, so the decibel
  // figures below follow from them: 20 * log10(sqrt(2)) is 3.01, and 20 * log10(0.2121) is
  // -13.468.
  qor::analysis::Levels lv{0.3 / std::sqrt(2.0), 0.3};
  // Calls the feature code directly, without the command line. One second at 60 BPM is a single
  // beat.
  auto j = qor::analysis::rhythm_features(tone, kSr, 60, 1, 1, lv);
  EXPECT_EQ(j["concentration"], 0.0);
  EXPECT_EQ(j["low_share"], 0.0);
  EXPECT_EQ(j["kick_beats"], 0.0);
  EXPECT_GT(j["tonal"].get<double>(), 0.9);
  EXPECT_EQ(j["crest_db"], 3.01);
  EXPECT_EQ(j["rms_dbfs"], -13.468);
  // A negative zero never reaches the line.
  for (const auto& [k, v] : j.items()) {
    if (v.is_number_float()) {
      // -0.0 == 0 is true, so the sign bit has to be tested as well. Rounding a tiny negative
      // value is one way such a zero arises.
      EXPECT_FALSE(std::signbit(v.get<double>()) && v.get<double>() == 0) << k;
    }
  }
}

}  // namespace
}  // namespace qor_audio_tool_test
