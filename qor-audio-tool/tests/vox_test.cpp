// vox: the job file's checks, and rendering of generated syllables (pitch,
// length, placement, skipped inputs).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>

#include "commands/vox_render.hpp"
#include "qor_audio_tool/vocoder.hpp"
#include "spectral.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

constexpr int kVoxSr = 44100;

// A sung vowel at `f0` with a breathy onset, as a test recording.
std::vector<double> vowel(double f0, double seconds, double noise_lead = 0.05) {
  // The seed is fixed, so every call with the same arguments returns the same samples.
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0, 0.03);
  std::vector<double> x;
  // The noise comes in front of the vowel and adds to its length: 0.5 s with the default lead
  // gives 2205 + 22050 = 24255 samples.
  for (int i = 0; i < static_cast<int>(noise_lead * kVoxSr); ++i) x.push_back(g(rng));
  double ph = 0;
  for (int i = 0; i < static_cast<int>(seconds * kVoxSr); ++i) {
    ph += f0 / kVoxSr;
    double v = 0;
    // Harmonics stay strictly below 6000 Hz: at 200 Hz the last is the 29th, at 5800 Hz.
    for (int h = 1; h * f0 < 6000; ++h) v += 0.25 / h * std::sin(2 * kTestPi * h * ph);
    x.push_back(v);
  }
  return x;
}

// The temporary stream is closed at the end of the statement, so the file is complete before the
// tool is started.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Each call overwrites spec.json and writes to the same out.wav. A check that out.wav does not
// exist therefore means something only in a folder where no earlier run has succeeded.
ToolRun vox_run(const TempDir& t, const std::string& spec) {
  write_text(t.path("spec.json"), spec);
  return run_tool({"vox", "--spec", t.path("spec.json"), "-o", t.path("out.wav")});
}

TEST(Vox, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string code, message;
  };
  // None of these rows needs a real file. A missing value or output is reported before the spec is
  // opened, and only the last row gets as far as trying to open one.
  const std::vector<Case> cases = {
      {{}, "MISSING_SPEC", "--spec is required"},
      {{"-o", "x.wav"}, "MISSING_SPEC", "--spec is required"},
      {{"--spec", "s.json"}, "MISSING_OUTPUT", "--output is required"},
      {{"--spec"}, "MISSING_VALUE", "Missing value for --spec"},
      {{"--spec", "s", "-o"}, "MISSING_VALUE", "Missing value for -o"},
      {{"-i", "a.wav"}, "UNKNOWN_FLAG", "Unknown flag: -i"},
      {{"--spec", "/nonexistent/s.json", "-o", "x.wav", "--json"}, "SPEC_NOT_FOUND",
       "Cannot open spec file: /nonexistent/s.json"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"vox"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
}

// a.wav is never created, yet the rows expect INVALID_SPEC and not NO_AUDIO: the whole spec is
// checked before a missing input matters.
TEST(Vox, SpecRefusals) {
  TempDir t;
  const std::string ok = R"({"wav":"a.wav"})";
  // The syllable under test comes third, after two valid ones, so the messages must name index 2,
  // counted from zero.
  auto with = [&](const std::string& syllable) { return R"({"durationSec":1,"syllables":[)" + ok + "," + ok + "," + syllable + "]}"; };
  std::string many = R"({"durationSec":1,"syllables":[)";
  // One entry more than the limit of 4096.
  for (int i = 0; i < 4097; ++i) many += (i ? "," : "") + ok;
  many += "]}";
  struct Case {
    std::string spec, code, message;
  };
  // The version row has no duration and an empty syllable list, so the version must be checked
  // before either. A sampleRate of 7999.9 is truncated before its range check and therefore
  // reported as 7999. A missing durationSec fails the range check rather than the type check.
  // Messages for pitches name the step's index when the step is not an object, but only
  // "pitches[]" when a value is out of range.
  const std::vector<Case> cases = {
      {"{", "INVALID_SPEC", ""},
      {"[1]", "INVALID_SPEC", "Spec must be a JSON object"},
      {R"({"specVersion":4,"syllables":[]})", "INCOMPATIBLE_SPEC",
       "Spec version 4 is newer than this binary (3) \u2014 rebuild/stage qor-audio-tool"},
      {R"({"durationSec":1})", "INVALID_SPEC", "Spec requires a \"syllables\" array"},
      {R"({"durationSec":1,"syllables":[]})", "INVALID_SPEC", "\"syllables\" must not be empty"},
      {many, "INVALID_SPEC", "\"syllables\" exceeds the 4096 entry limit (got 4097)"},
      {R"({"durationSec":1,"sampleRate":7999.9,"syllables":[{"wav":"a"}]})", "INVALID_SPEC",
       "sampleRate must be in [8000, 192000], got 7999"},
      {R"({"durationSec":"1","syllables":[{"wav":"a"}]})", "INVALID_SPEC", "durationSec must be a number"},
      {R"({"syllables":[{"wav":"a"}]})", "INVALID_SPEC", "durationSec must be in (0, 900]"},
      {R"({"durationSec":900.5,"syllables":[{"wav":"a"}]})", "INVALID_SPEC", "durationSec must be in (0, 900]"},
      {R"({"durationSec":1,"humanize":3,"syllables":[{"wav":"a"}]})", "INVALID_SPEC", "humanize must be an object"},
      {R"({"durationSec":1,"humanize":{"pitchCents":75},"syllables":[{"wav":"a"}]})", "INVALID_SPEC",
       "humanize.pitchCents must be in [0.000000, 50.000000], got 75.000000"},
      {R"({"durationSec":1,"humanize":{"seed":"x"},"syllables":[{"wav":"a"}]})", "INVALID_SPEC",
       "humanize.seed must be a number"},
      {with("7"), "INVALID_SPEC", "syllables[2] must be an object"},
      {with(R"({"wav":3})"), "INVALID_SPEC", "syllables[2].wav is required"},
      {with(R"({"wav":"a","midi":130})"), "INVALID_SPEC",
       "syllables[2].midi must be in [0.000000, 127.000000], got 130.000000"},
      {with(R"({"wav":"a","durSec":"long"})"), "INVALID_SPEC", "syllables[2].durSec must be a number"},
      {with(R"({"wav":"a","pitchMode":"Lock"})"), "INVALID_SPEC",
       "syllables[2].pitchMode must be one of lock|natural|contour"},
      {with(R"({"wav":"a","pitchMode":1})"), "INVALID_SPEC", "syllables[2].pitchMode must be one of lock|natural|contour"},
      {with(R"({"wav":"a","timeMode":"slow"})"), "INVALID_SPEC", "syllables[2].timeMode must be one of fill|natural|vowel"},
      {with(R"({"wav":"a","vibrato":[]})"), "INVALID_SPEC", "syllables[2].vibrato must be an object"},
      {with(R"({"wav":"a","vibrato":{"rateHz":20}})"), "INVALID_SPEC",
       "syllables[2].vibrato.rateHz must be in [0.500000, 12.000000], got 20.000000"},
      {with(R"({"wav":"a","breathiness":[0.1]})"), "INVALID_SPEC", "syllables[2].breathiness must be [start, end] numbers"},
      {with(R"({"wav":"a","breathiness":[0.1,1.5]})"), "INVALID_SPEC", "syllables[2].breathiness values must be in [0, 1]"},
      {with(R"({"wav":"a","pitches":[]})"), "INVALID_SPEC", "syllables[2].pitches must be an array of 1..32 steps"},
      {with(R"({"wav":"a","pitches":[{"midi":60},5]})"), "INVALID_SPEC", "syllables[2].pitches[1] must be an object"},
      {with(R"({"wav":"a","pitches":[{"midi":-1}]})"), "INVALID_SPEC",
       "syllables[2].pitches[].midi must be in [0.000000, 127.000000], got -1.000000"},
      {with(R"({"wav":"a","wavSegment":{"count":2,"index":2}})"), "INVALID_SPEC",
       "syllables[2].wavSegment.index must be < count"},
      {with(R"({"wav":"a","wavSegment":{"count":17}})"), "INVALID_SPEC",
       "syllables[2].wavSegment.count must be in [1.000000, 16.000000], got 17.000000"},
      {with(R"({"wav":"a","tilt":-2})"), "INVALID_SPEC", "syllables[2].tilt must be in [-1.000000, 1.000000], got -2.000000"},
      // The first failing syllable is the one reported.
      {R"({"durationSec":1,"syllables":[{"wav":"a","gain":9},{"wav":"a","midi":200}]})", "INVALID_SPEC",
       "syllables[0].gain must be in [0.000000, 4.000000], got 9.000000"},
  };
  for (const auto& c : cases) {
    ToolRun r = vox_run(t, c.spec);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    // An empty message marks a row where only the code is compared, as for the JSON syntax error.
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(t.path("out.wav"))) << c.message;
  }
  // Accepted edges: a text specVersion is ignored, 192000.9 truncates to 192000, 4096 syllables,
  // count 2.9 / index 1.9; every input here is missing, so the run ends NO_AUDIO.
  std::string fits = R"({"durationSec":1,"specVersion":"9","syllables":[)";
  // 4095 plain entries plus the special one appended below make exactly 4096, the largest accepted
  // number.
  for (int i = 0; i < 4095; ++i) fits += (i ? "," : "") + ok;
  // The text given for "reverse" is tolerated too, unlike the wrong types refused in the table
  // above.
  fits += R"(,{"wav":"b","wavSegment":{"count":2.9,"index":1.9},"reverse":"yes","pitches":[{"midi":60}]}]})";
  ToolRun r = vox_run(t, fits);
  EXPECT_EQ(r.code(), "NO_AUDIO");
  EXPECT_EQ(r.message(), "No syllable produced audio (all inputs unreadable or too short)");
  EXPECT_FALSE(std::filesystem::exists(t.path("out.wav")));
  // These values sit on the limits: the highest rate, a version of 3.9 that does not count as
  // newer than 3, the longest duration and the lowest rate. Reaching NO_AUDIO proves that the spec
  // was accepted.
  for (const std::string edge : {R"("durationSec":1,"sampleRate":192000.9,"specVersion":3.9)",
                                 R"("durationSec":900,"sampleRate":8000)"}) {
    r = vox_run(t, "{" + edge + R"(,"syllables":[{"wav":"missing.wav"}]})");
    EXPECT_EQ(r.code(), "NO_AUDIO") << edge;
  }
}

TEST(Vox, RendersSyllablesAtTheirPitchAndPlace) {
  TempDir t;
  write_float(t.path("a.wav"), 1, kVoxSr, vowel(180, 0.5));
  // 0.04 s without a lead is 1764 samples, too short to render, so the file is listed with the
  // unreadable inputs although it is a valid WAV.
  write_float(t.path("short.wav"), 1, kVoxSr, vowel(180, 0.04, 0.0));
  const std::string a = t.path("a.wav");
  ToolRun r = vox_run(t, R"({"durationSec":2,"syllables":[
      {"wav":")" + a + R"(","midi":60,"startSec":0.2,"durSec":0.6},
      {"wav":")" + t.path("missing.wav") + R"("},
      {"wav":")" + t.path("short.wav") + R"("},
      {"wav":")" + a + R"(","pitchMode":"natural","transposeSemitones":12,"startSec":1.2,"durSec":0.5}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = r.line();
  EXPECT_EQ(j["ok"], true);
  EXPECT_FALSE(j.contains("type"));
  // The spec asks for 2 s and the output has one second more: 3 × 44100 = 132300 frames.
  EXPECT_EQ(j["duration_sec"], 3.0);
  EXPECT_EQ(j["sample_rate"], kVoxSr);
  EXPECT_EQ(j["syllables"], 4);
  // The missing and the short input are skipped without failing the run, and both stay in the
  // count of 4 syllables.
  EXPECT_EQ(j["rendered"], 2);
  EXPECT_EQ(j["spec_version"], 3);
  EXPECT_EQ(j["unreadable_inputs"], nlohmann::json({t.path("missing.wav"), t.path("short.wav")}));
  EXPECT_EQ(j["unvoiced_indices"], nlohmann::json::array());
  EXPECT_EQ(j["segment_fallbacks"], nlohmann::json::array());
  const SfFile o = sf_read(t.path("out.wav"));
  ASSERT_EQ(o.frames, 132300);
  // libsndfile's codes for the WAV container (0x010000) and 32-bit float samples (0x0006).
  EXPECT_EQ(o.format, 0x010000 | 0x0006);
  double peak = 0;
  for (double v : o.samples) peak = std::max(peak, std::fabs(v));
  // The mix is normalised to a peak of 0.708, about 3 dB below full scale.
  EXPECT_NEAR(peak, 0.708, 1e-6);
  // Exact zeros are expected up to the first syllable's start, so even a faint spill ahead of it
  // fails.
  for (std::size_t i = 0; i < static_cast<std::size_t>(0.2 * kVoxSr); ++i) ASSERT_EQ(o.samples[i], 0.0) << i;
  // The syllables run from 0.2 to 0.8 s and from 1.2 to 1.7 s. Measuring further in leaves out
  // their onsets and ends.
  const std::vector<double> first(o.samples.begin() + 0.3 * kVoxSr, o.samples.begin() + 0.7 * kVoxSr);
  const std::vector<double> second(o.samples.begin() + 1.3 * kVoxSr, o.samples.begin() + 1.6 * kVoxSr);
  EXPECT_NEAR(dominant_hz(first, kVoxSr, 100, 1000), 261.63, 261.63 * 0.01) << "locked to MIDI 60";
  // Natural pitch keeps the recorded 180 Hz, and 12 semitones double it to 360 Hz.
  EXPECT_NEAR(dominant_hz(second, kVoxSr, 100, 1000), 360.0, 360.0 * 0.01) << "the recording an octave up";
  // The first syllable should end at 0.8 s, and the check starts 50 ms later to leave room for its
  // end.
  for (std::size_t i = static_cast<std::size_t>(0.85 * kVoxSr); i < static_cast<std::size_t>(1.2 * kVoxSr); ++i)
    ASSERT_EQ(o.samples[i], 0.0) << "nothing between the syllables, at " << i;
}

TEST(Vox, InhaleGainAndSilentMixes) {
  TempDir t;
  std::mt19937 rng(4);
  std::normal_distribution<double> g(0, 0.1);
  // A quarter of a second, longer than the 0.1 s the syllable asks for, so the cut is visible.
  std::vector<double> breath(kVoxSr / 4);
  for (double& v : breath) v = g(rng);
  write_float(t.path("breath.wav"), 1, kVoxSr, breath);
  write_float(t.path("a.wav"), 1, kVoxSr, vowel(200, 0.3));
  // An inhale is placed as recorded (no analysis), cut at its durSec.
  ToolRun r = vox_run(t, R"({"durationSec":1,"sampleRate":22050,"syllables":[{"wav":")" + t.path("breath.wav") +
                             R"(","kind":"inhale","durSec":0.1,"startSec":0.5}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.line()["rendered"], 1);
  SfFile o = sf_read(t.path("out.wav"));
  // One second asked plus the added second, at 22050 Hz. The input is at 44100 Hz, so this run
  // also covers a change of sample rate.
  EXPECT_EQ(o.frames, 44100);
  EXPECT_EQ(o.sample_rate, 22050);
  // Zero stands for "nothing found yet", which works because the sound starts long after sample 0.
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < o.samples.size(); ++i)
    if (o.samples[i] != 0) {
      if (!first) first = i;
      last = i;
    }
  // 0.5 s is sample 11025, where the fade-in gain is still 0, so the first non-zero sample is the
  // next one.
  EXPECT_EQ(first, 11026u) << "from 0.5 s, after the first sample of the fade-in";
  // 0.1 s at 22050 Hz is 2205 samples.
  EXPECT_LE(last, 11025u + 2205u);
  // Gain 0 renders but adds nothing, and a syllable past the end counts too: the file is silent.
  r = vox_run(t, R"({"durationSec":1,"syllables":[{"wav":")" + t.path("a.wav") + R"(","gain":0},{"wav":")" +
                     t.path("a.wav") + R"(","startSec":5}]})");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.line()["rendered"], 2);
  // With a peak of 0 there is nothing to scale by. The loop below also catches a division by that
  // peak, since a NaN is not equal to 0.
  EXPECT_EQ(r.line()["peak_before_normalize"], 0.0);
  o = sf_read(t.path("out.wav"));
  for (double v : o.samples) ASSERT_EQ(v, 0.0);
  // An unwritable output.
  write_text(t.path("spec.json"), R"({"durationSec":1,"syllables":[{"wav":")" + t.path("a.wav") + R"("}]})");
  // The output path is the folder itself, which cannot be opened as a file for writing.
  r = run_tool({"vox", "--spec", t.path("spec.json"), "-o", t.dir().string()});
  EXPECT_EQ(r.code(), "WRITE_FAILED");
}

TEST(Vox, HumanisingIsRepeatableAndSegmentsFallBack) {
  TempDir t;
  write_float(t.path("a.wav"), 1, kVoxSr, vowel(200, 0.4));
  const std::string spec = R"({"durationSec":1,"humanize":{"timingMs":40,"pitchCents":20,"seed":7},"syllables":[{"wav":")" +
                           t.path("a.wav") + R"(","startSec":0.3,"vibrato":{}}, {"wav":")" + t.path("a.wav") +
                           R"(","wavSegment":{"count":2,"index":1},"startSec":0.6}]})";
  ASSERT_EQ(vox_run(t, spec).status, 0);
  // The bytes are kept in memory because the second run overwrites the same out.wav.
  const auto once = read_bytes(t.path("out.wav"));
  ToolRun r = vox_run(t, spec);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(t.path("out.wav")), once) << "the same spec and seed give the same file";
  // The list holds syllable indices: the second syllable, index 1, is the one that asks for a
  // segment.
  EXPECT_EQ(r.line()["segment_fallbacks"], nlohmann::json({1})) << "one voiced stretch cannot make two exact segments";
}


// One syllable of a steady 200 Hz vowel (50 ms breathy lead) at 0.5 s with
// `extra` keys; the whole mix back.
std::vector<double> render_one(const TempDir& t, const std::string& extra) {
  // The recording is written anew on each call, so a test can compare several renders that differ
  // only in `extra`. That text goes straight after durSec inside the syllable object and must
  // therefore be empty or begin with a comma.
  write_float(t.path("v.wav"), 1, kVoxSr, vowel(200, 0.6));
  ToolRun r = vox_run(t, R"({"durationSec":1.5,"syllables":[{"wav":")" + t.path("v.wav") +
                             R"(","midi":60,"startSec":0.5,"durSec":0.6)" + extra + "}]}");
  // A failed run only marks the test as failed, since a function that returns a value cannot use
  // ASSERT.
  EXPECT_EQ(r.status, 0) << extra << r.err;
  return sf_read(t.path("out.wav")).samples;
}

// Both times must lie inside the signal and `to` must come after `from`: the loop has no bounds
// check, and an empty span would divide by zero.
double rms_between(const std::vector<double>& x, double from, double to) {
  double e = 0;
  const auto a = static_cast<std::size_t>(from * kVoxSr), b = static_cast<std::size_t>(to * kVoxSr);
  for (std::size_t i = a; i < b; ++i) e += x[i] * x[i];
  return std::sqrt(e / static_cast<double>(b - a));
}

// Median F0 of the output's frames between two times.
double f0_between(const std::vector<double>& x, double from, double to) {
  // The whole signal is analysed and the frames are picked out afterwards, so the ends of the span
  // do not act as signal ends. Unvoiced frames are dropped, and a span without voiced frames gives
  // 0. The median keeps one stray octave error from moving the result, as it would a mean.
  const auto f0 = qor::vocoder::estimate_f0(x, kVoxSr);
  std::vector<double> v;
  for (std::size_t j = static_cast<std::size_t>(from / 0.005); j < static_cast<std::size_t>(to / 0.005); ++j)
    if (f0[j] > 0) v.push_back(f0[j]);
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values.
  return v[v.size() / 2];
}

TEST(VoxRender, GlidesEnvelopesFormantsAndAlignment) {
  TempDir t;
  const double c4 = 261.63;
  const auto plain = render_one(t, "");
  // The syllable starts at 0.5 s with 50 ms of breath, so measuring from 0.62 s stays within the
  // steady vowel.
  EXPECT_NEAR(f0_between(plain, 0.62, 1.0), c4, c4 * 0.01);

  // Legato from A3: the first voiced frames start near 220 Hz and reach the target.
  const auto legato = render_one(t, R"(,"legatoFromMidi":57)");
  // Only the first 15 ms after the breath are measured. MIDI 57 is 220 Hz, and the bound of 240 Hz
  // lies about midway to the 261.63 Hz target, so a glide that has already begun to rise still
  // passes.
  EXPECT_LT(f0_between(legato, 0.55, 0.565), 240.0);
  EXPECT_NEAR(f0_between(legato, 0.8, 1.0), c4, c4 * 0.01);
  // A scoop of a semitone starts low as well.
  const auto scoop = render_one(t, R"(,"scoopCents":100,"scoopMs":200)");
  // A full semitone down is a factor of 0.944, about 247 Hz. The bound of 0.985, about 257.7 Hz,
  // allows for the part of the scoop already covered.
  EXPECT_LT(f0_between(scoop, 0.55, 0.565), c4 * 0.985);
  EXPECT_NEAR(f0_between(scoop, 0.9, 1.05), c4, c4 * 0.01);
  // natural pitch keeps the recording's 200 Hz.
  EXPECT_NEAR(f0_between(render_one(t, R"(,"pitchMode":"natural")"), 0.62, 1.0), 200.0, 2.0);

  // An accent lifts the first 120 ms by 1.18 against the steady part.
  const auto accent = render_one(t, R"(,"envelope":"accent")");
  // The accent covers 0.5 to 0.62 s. The first span lies inside it and after the breath, the
  // second well after it.
  EXPECT_NEAR(rms_between(accent, 0.57, 0.61) / rms_between(accent, 0.75, 0.95), 1.18, 0.06);
  // Without the accent the same two spans are equally loud, so the lift is not part of the vowel
  // itself.
  EXPECT_NEAR(rms_between(plain, 0.57, 0.61) / rms_between(plain, 0.75, 0.95), 1.0, 0.06);

  // A formant warp of 2 moves the spectral weight up at the same pitch.
  auto centroid = [](const std::vector<double>& x) {
    const std::vector<double> part(x.begin() + 0.7 * kVoxSr, x.begin() + 0.9 * kVoxSr);
    double num = 0, den = 0;
    // The power-weighted mean of the first 30 harmonics of the target.
    for (int h = 1; h <= 30; ++h) {
      double re = 0, im = 0;
      for (std::size_t i = 0; i < part.size(); ++i) {
        // Correlates the span with a cosine and a sine at each harmonic. Adding the two squares
        // gives a power that does not depend on the phase.
        const double ph = 2 * kTestPi * h * 261.63 * static_cast<double>(i) / kVoxSr;
        re += part[i] * std::cos(ph);
        im += part[i] * std::sin(ph);
      }
      const double p = re * re + im * im;
      num += p * h;
      den += p;
    }
    // The result is a harmonic number, not a frequency, so it compares timbre between renders of
    // the same pitch.
    return num / den;
  };
  EXPECT_GT(centroid(render_one(t, R"(,"formantWarp":2)")), 1.4 * centroid(plain));

  // Nucleus alignment moves the start earlier by the breathy lead (50 ms), never more than 120 ms.
  auto first_sound = [](const std::vector<double>& x) {
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i] != 0) return static_cast<double>(i) / kVoxSr;
    // A silent render gives -1, which is far outside the tolerances below.
    return -1.0;
  };
  // The 1 ms tolerance leaves room for a start whose first faded sample is exactly 0.
  EXPECT_NEAR(first_sound(plain), 0.5, 0.001);
  // The start moves from 0.5 to 0.45 s. The tolerance of 12 ms is a little over two analysis
  // frames of 5 ms.
  EXPECT_NEAR(first_sound(render_one(t, R"(,"align":"nucleus")")), 0.45, 0.012);
}

// The map holds one source frame index for each output frame. Onset and tail are copied one to one
// and the nucleus between them takes up the difference, as long as the target is long enough.
TEST(VoxFrames, MapsFitTheNucleusToTheTargetLength) {
  using qor::cmd::vox_job::Syllable;
  using qor::cmd::vox_job::TimeMode;
  Syllable s;
  // 40 frames, nucleus 10 … 29.
  s.dur_sec = 0.5;  // N = 100
  auto map = qor::cmd::vox_render::frame_map(s, 40, 10, 20);
  ASSERT_EQ(map.size(), 100u);
  for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(map[j], j);
  // The last ten output frames are the source's tail, frames 30 to 39, at their original speed.
  for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(map[90 + j], 30 + j);
  EXPECT_EQ(map[10], 10u);
  EXPECT_EQ(map[89], 29u);
  // The 20 nucleus frames fill output frames 10 to 89, so output frame 50, halfway through, lands
  // on source frame 20, halfway through the nucleus.
  EXPECT_EQ(map[50], 20u) << "the nucleus stretched over 80 frames";
  // Onset and tail alone would fill all 20 frames and leave none for the nucleus, so everything is
  // squeezed together.
  s.dur_sec = 0.1;  // N = 20: all 40 frames resampled evenly
  map = qor::cmd::vox_render::frame_map(s, 40, 10, 20);
  ASSERT_EQ(map.size(), 20u);
  EXPECT_EQ(map.front(), 0u);
  EXPECT_EQ(map.back(), 39u);
  // Both ends are kept, so the step is 39 / 19 and frame 10 lands on 20.53, rounded to 21.
  EXPECT_EQ(map[10], 21u);
  // The onset keeps its 10 frames and the other 10 cover source frames 10 to 29. Source frames 30
  // to 39 are not used.
  s.time_mode = TimeMode::Vowel;  // the onset, the squeezed nucleus, no tail
  map = qor::cmd::vox_render::frame_map(s, 40, 10, 20);
  ASSERT_EQ(map.size(), 20u);
  for (std::size_t j = 0; j < 10; ++j) EXPECT_EQ(map[j], j);
  EXPECT_EQ(map[10], 10u);
  EXPECT_EQ(map[19], 29u);
  s.time_mode = TimeMode::Natural;
  // Natural timing ignores dur_sec, which is still 0.1 here, and keeps all 40 source frames.
  EXPECT_EQ(qor::cmd::vox_render::frame_map(s, 40, 10, 20).size(), 40u);
  s.time_mode = TimeMode::Fill;
  // 0.01 s would be only 2 frames.
  s.dur_sec = 0.01;
  EXPECT_EQ(qor::cmd::vox_render::frame_map(s, 40, 10, 20).size(), 4u) << "never fewer than 4 frames";
}

TEST(VoxFrames, PitchStepsShareTheFramesByTheirLengths) {
  qor::cmd::vox_job::Syllable s;
  // Each step is a MIDI note and a relative length. Lengths 1 and 3 give the first step a quarter
  // of the 101 frames, 25.25, so frames 0 to 25 take the first note and frame 26 starts the
  // second.
  s.pitches = {{60, 1}, {72, 3}};
  const auto t = qor::cmd::vox_render::pitch_targets(s, 101);
  ASSERT_EQ(t.size(), 101u);
  // MIDI 60 is nine semitones below the A at 440 Hz, and MIDI 72 is one octave above it.
  const double c4 = 440 * std::pow(2.0, -9.0 / 12), c5 = 2 * c4;
  for (std::size_t j = 0; j <= 25; ++j) EXPECT_DOUBLE_EQ(t[j], c4) << j;
  for (std::size_t j = 26; j < 101; ++j) EXPECT_DOUBLE_EQ(t[j], c5) << j;
  s.pitches = {{64, 1}};
  EXPECT_TRUE(qor::cmd::vox_render::pitch_targets(s, 10).empty()) << "one step: the syllable's own midi";
}

}  // namespace
}  // namespace qor_audio_tool_test
