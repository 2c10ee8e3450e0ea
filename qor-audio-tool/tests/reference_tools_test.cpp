// The tool run as the front-end runs it, on files that sox and ffmpeg write,
// with its figures and its outputs checked by those programs and libsndfile:
// headers they produce (extensible form, fact, LIST and bext chunks, odd
// rates and widths), loudness beside ffmpeg's meter, resampling beside sox's,
// and the failures that must leave no file behind.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>

#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace reftools {

using nlohmann::json;

// Builds fixtures with external programs, runs the tool on them and compares the results with what
// those programs and libsndfile report. shell() runs a command and collects its text, make() turns
// a command template into a file, and ffmpeg_headers and ffmpeg_loudness parse ffmpeg's printed
// output into values the tests can compare. Both sox and ffmpeg must be found by the shell. Each
// test works in its own temporary folder, and several compare that folder's listing to catch stray
// files.
struct Shell {
  int status = -1;
  std::string text;  // standard output and standard error together
};

// Reads the pipe to its end before closing it, so the child can't stall on a full pipe and the
// text is complete. The redirection is appended to the end of the string, so it covers one simple
// command, not a whole list of them.
Shell shell(const std::string& command) {
  Shell r;
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
  const int st = ::pclose(p);
  // A child ended by a signal has no exit status and gives -1, as does a failed popen; neither can
  // be mistaken for success.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Keeps the shell from splitting or expanding a path; the path itself must hold no single quote.
std::string quoted(const std::string& s) { return "'" + s + "'"; }

// Runs a generator command (sox or ffmpeg) with OUT standing for the path.
void make(const std::string& command, const std::string& out) {
  // Every OUT in the command is replaced, not just the first, so input paths already placed in it
  // must not contain those letters.
  const std::string cmd = std::regex_replace(command, std::regex("OUT"), quoted(out));
  const Shell r = shell(cmd);
  // A fatal assertion returns from this helper alone: the calling test is marked failed but runs
  // on.
  ASSERT_EQ(r.status, 0) << cmd << "\n" << r.text;
}

// ffmpeg's view of each file's audio stream, "codec, rate Hz, layout", from
// one run over all of them (its start-up is most of its time).
std::vector<std::string> ffmpeg_headers(const std::vector<std::string>& paths) {
  std::string cmd = "ffmpeg -hide_banner";
  for (const auto& p : paths) cmd += " -i " + quoted(p);
  // ffmpeg exits with an error when given inputs but no output, though it has printed the streams
  // by then, so the status is deliberately not checked.
  const std::string text = shell(cmd).text;
  // A file whose stream line doesn't match keeps an empty string in its slot, so the comparison
  // fails at that file's index instead of shifting the rest.
  std::vector<std::string> found(paths.size());
  // Captures the input number, codec, rate and layout and skips the codec's tag in between, giving
  // for instance "pcm_s24le, 44100 Hz, stereo".
  const std::regex stream(R"(Stream #(\d+):0: Audio: (\w+) [^,]*, (\d+ Hz), ([^,]+),)");
  for (std::sregex_iterator it(text.begin(), text.end(), stream), end; it != end; ++it) {
    const std::size_t i = std::stoul((*it)[1]);
    if (i < found.size()) found[i] = (*it)[2].str() + ", " + (*it)[3].str() + ", " + (*it)[4].str();
  }
  return found;
}

// Spells the channel count as ffmpeg prints it, so that expected headers can be compared as text.
std::string layout_of(int channels) {
  return channels == 1   ? "mono"
         : channels == 2 ? "stereo"
         : channels == 6 ? "5.1"
                         : std::to_string(channels) + " channels";
}

// Directory order is unspecified, so the names go into a set. Subfolders appear by name but are
// not entered.
std::set<std::string> listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The chunk ids of a file in order, by a walk of our own.
std::string chunk_ids(const std::string& path) {
  const auto b = read_bytes(path);
  std::string ids;
  // Starts behind the 12 bytes of RIFF, size and WAVE. A payload of 3 bytes moves the position by
  // 8 + 3 + 1 = 12, pad included; a size that runs past the end stops the walk after its id is
  // listed.
  for (std::size_t at = 12; at + 8 <= b.size();) {
    ids += std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4) + ",";
    // The top byte is widened to unsigned before the shift, because shifting it as an int could
    // reach the sign bit.
    const std::uint32_t size = b[at + 4] | (b[at + 5] << 8) | (b[at + 6] << 16) | (std::uint32_t{b[at + 7]} << 24);
    at += 8 + std::uint64_t{size} + (size & 1u);
  }
  return ids;
}

TEST(ReferenceFiles, OtherWritersFilesReadAndComeBackSampleForSample) {
  TempDir t;
  struct Case {
    std::string name;
    std::string make;
    std::string chunks;  // the input's layout, so the case shows what it covers
    std::string codec;   // what the tool writes back: its own width, else float
  };
  const std::string ff = "ffmpeg -v error -y -f lavfi -i ";
  // The codec column shows the rule for the output width: 16-bit and 24-bit integers keep theirs,
  // while 8-bit and 32-bit integers come back as 32-bit float. The -R option keeps sox's random
  // numbers repeatable between runs.
  const std::vector<Case> cases = {
      {"sox 16-bit mono", "sox -R -n -r 44100 -c 1 -b 16 OUT synth 0.2 sine 440 gain -3", "fmt ,data,", "pcm_s16le"},
      {"sox 24-bit stereo, extensible", "sox -R -n -r 48000 -c 2 -b 24 OUT synth 0.2 sine 440 gain -6",
       "fmt ,fact,data,", "pcm_s24le"},
      {"sox 8-bit at 11025", "sox -R -n -r 11025 -c 1 -b 8 OUT synth 0.2 sine 300", "fmt ,data,", "pcm_f32le"},
      {"sox 32-bit integer, extensible", "sox -R -n -r 48000 -c 2 -b 32 OUT synth 0.2 sine 300 gain -1",
       "fmt ,fact,data,", "pcm_f32le"},
      {"sox float with a fact chunk", "sox -R -n -r 22050 -c 2 -e floating-point -b 32 OUT synth 0.2 sine 300",
       "fmt ,fact,data,", "pcm_f32le"},
      {"sox 64-bit float", "sox -R -n -r 8000 -c 1 -e floating-point -b 64 OUT synth 0.2 sine 300 gain -1",
       "fmt ,fact,data,", "pcm_f64le"},
      {"sox six channels at 96000", "sox -R -n -r 96000 -c 6 -b 24 OUT synth 0.05 sine 300", "fmt ,fact,data,",
       "pcm_s24le"},
      {"ffmpeg 24-bit with LIST", ff + "sine=f=440:d=0.2:r=37800 -ac 2 -c:a pcm_s24le OUT", "fmt ,LIST,data,",
       "pcm_s24le"},
      {"ffmpeg float with fact and bext", ff + "sine=f=440:d=0.2:r=44100 -ac 1 -c:a pcm_f32le -write_bext 1 OUT",
       "fmt ,fact,bext,LIST,data,", "pcm_f32le"},
      {"ffmpeg 16-bit, odd LIST text", ff + "sine=f=440:d=0.2:r=32000 -metadata title=odd -c:a pcm_s16le OUT",
       "fmt ,LIST,data,", "pcm_s16le"},
  };
  std::vector<std::string> outputs, want_headers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is overwritten by each case, but every output needs its own name because ffmpeg
    // reads them all together after the loop.
    const std::string in = t.path("in.wav"), out = t.path("out" + std::to_string(outputs.size()) + ".wav");
    make(c.make, in);
    EXPECT_EQ(chunk_ids(in), c.chunks);
    // 0 dB is a factor of 1, so any change in the samples comes from reading, converting or
    // writing.
    const ToolRun r = run_tool({"gain", "-i", in, "-o", out, "--db", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    const SfFile a = sf_read(in), b = sf_read(out);
    // Frames and channels are fatal checks because the loop below indexes both sample arrays by
    // the size of the first.
    ASSERT_EQ(b.frames, a.frames);
    ASSERT_EQ(b.channels, a.channels);
    EXPECT_EQ(b.sample_rate, a.sample_rate);
    // The 64-bit float input is expected back as 32-bit float, so it joins the cases compared with
    // a tolerance.
    const std::string want_codec = c.codec == "pcm_f64le" ? "pcm_f32le" : c.codec;
    outputs.push_back(out);
    want_headers.push_back(want_codec + ", " + std::to_string(a.sample_rate) + " Hz, " + layout_of(a.channels));
    if (want_codec == "pcm_f32le") {
      // Widened or narrowed through a float: within one float step.
      double worst = 0;
      for (std::size_t i = 0; i < a.samples.size(); ++i)
        worst = std::max(worst, std::fabs(a.samples[i] - b.samples[i]));
      // 2^-24, about 5.96e-8, is the spacing of 32-bit floats between 0.5 and 1.
      EXPECT_LE(worst, 6e-8);
    } else {
      EXPECT_EQ(b.ints, a.ints);
    }
  }
  EXPECT_EQ(ffmpeg_headers(outputs), want_headers);
}

TEST(ReferenceFiles, GainMatchesSoxsVolumeToTheLastStep) {
  TempDir t;
  make("sox -R -n -r 44100 -c 2 -b 24 OUT synth 0.3 sine 440 sine 1250 gain -2", t.path("in.wav"));
  for (const char* db : {"-6", "-0.5", "1.5"}) {
    SCOPED_TRACE(db);
    ASSERT_EQ(run_tool({"gain", "-i", t.path("in.wav"), "-o", t.path("ours.wav"), "--db", db}).status, 0);
    // The -D option turns off sox's dither, whose noise would otherwise hide a difference of one
    // step.
    make("sox -D -V1 " + quoted(t.path("in.wav")) + " OUT vol " + db + "dB", t.path("sox.wav"));
    const SfFile ours = sf_read(t.path("ours.wav")), theirs = sf_read(t.path("sox.wav"));
    ASSERT_EQ(ours.ints.size(), theirs.ints.size());
    // Samples are held in the upper bits of 32-bit integers, so shifting right by 8 gives the
    // 24-bit codes. One code of difference is allowed, which leaves room for the two programs to
    // round differently.
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < ours.ints.size(); ++i)
      worst = std::max<std::int64_t>(worst, std::llabs(std::int64_t{ours.ints[i] >> 8} - (theirs.ints[i] >> 8)));
    EXPECT_LE(worst, 1) << "24-bit codes apart";
  }
}

TEST(ReferenceMix, SumAndAverageMatchSoxsMixerSampleForSample) {
  TempDir t;
  make("sox -R -n -r 48000 -c 2 -b 24 OUT synth 0.3 sine 440 gain -8", t.path("a.wav"));
  make("sox -R -n -r 48000 -c 2 -b 24 OUT synth 0.2 pinknoise gain -12", t.path("b.wav"));
  // In sox's syntax 1000s means 1000 samples, not seconds, which matches the offset_frames value
  // below.
  make("sox -D -V1 " + quoted(t.path("b.wav")) + " OUT pad 1000s", t.path("b_late.wav"));
  // Each inner pair of braces with a string key becomes one object field, so this is an array of
  // two objects; the second starts 1000 frames late.
  const json inputs = {{{"path", t.path("a.wav")}}, {{"path", t.path("b.wav")}, {"offset_frames", 1000}}};
  struct Case {
    std::string mode, sox_volumes;  // sox -m divides by the input count unless given -v 1
  };
  for (const Case& c : {Case{"sum", "-v 1 "}, Case{"average", ""}}) {
    SCOPED_TRACE(c.mode);
    std::ofstream(t.path("spec.json")) << json{{"mode", c.mode}, {"inputs", inputs}}.dump();
    const ToolRun r = run_tool({"mix", "--spec", t.path("spec.json"), "-o", t.path("ours.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    // 0.3 s at 48 kHz is 14400 frames. The late input ends at 1000 + 9600 = 10600, so the first
    // one sets the length.
    EXPECT_EQ(r.line()["frames"], 14400);
    make("sox -D -V1 -m " + c.sox_volumes + quoted(t.path("a.wav")) + " " + c.sox_volumes +
             quoted(t.path("b_late.wav")) + " OUT",
         t.path("sox.wav"));
    const SfFile ours = sf_read(t.path("ours.wav")), theirs = sf_read(t.path("sox.wav"));
    EXPECT_EQ(ours.frames, theirs.frames);
    // No tolerance here. The peaks are at most about 0.40 and 0.25 of full scale, so even the
    // plain sum stays below 1 and clipping can't affect the result.
    EXPECT_EQ(ours.ints, theirs.ints);
  }
}

// ffmpeg's ebur128 summary: integrated, range, sample peak, true peak.
struct FfLoudness {
  // NAN marks a figure that wasn't found. It fails every EXPECT_NEAR, so a change in ffmpeg's
  // wording can't pass unnoticed.
  double i = NAN, lra = NAN, sample_peak = NAN, true_peak = NAN;
};

FfLoudness ffmpeg_loudness(const std::string& path) {
  const Shell r = shell("ffmpeg -hide_banner -nostats -i " + quoted(path) +
                        " -af ebur128=peak=sample+true:framelog=verbose -f null -");
  EXPECT_EQ(r.status, 0) << r.text;
  // The per-frame log lines carry the same labels, so the search is limited to the text from the
  // last "Summary:" on. If there is none, rfind gives npos and min turns it into the text's
  // length, which yields an empty string instead of an exception from substr.
  const std::string summary = r.text.substr(std::min(r.text.size(), r.text.rfind("Summary:")));
  // Finds the number that follows a label, optionally starting behind a heading. The heading is
  // needed for "Peak:", which appears once under the sample peak and once under the true peak.
  // strtod skips the leading spaces and stops at the unit.
  auto figure = [&](const char* label, const char* after = nullptr) -> double {
    std::size_t from = after ? summary.find(after) : 0;
    if (from == std::string::npos) return NAN;
    const std::size_t at = summary.find(label, from);
    if (at == std::string::npos) return NAN;
    return std::strtod(summary.c_str() + at + std::strlen(label), nullptr);
  };
  return {figure("I:"), figure("LRA:"), figure("Peak:", "Sample peak:"), figure("Peak:", "True peak:")};
}

TEST(ReferenceLoudness, AgreesWithFfmpegsMeter) {
  TempDir t;
  struct Case {
    std::string name;
    std::string make;
  };
  const std::vector<Case> cases = {
      {"steady stereo sine at -20 dBFS, 24-bit 48 kHz", "sox -R -n -r 48000 -c 2 -b 24 OUT synth 4 sine 1000 gain -20"},
      {"three levels of pink noise, mono 16-bit 44.1 kHz",
       "sox -R -n -r 44100 -c 1 -b 16 OUT synth 4 pinknoise gain -25 : synth 4 pinknoise gain -9 : synth 4 pinknoise "
       "gain -17"},
      // A sudden fall to a far lower level is left out: there the meters'
      // ranges part by several LU (ffmpeg's own two meters among them).
      {"stereo float at 32 kHz, two levels of brown noise",
       "sox -R -n -r 32000 -c 2 -e floating-point -b 32 OUT synth 4 brownnoise gain -10 : synth 4 brownnoise gain -16"},
      {"near-Nyquist tone, where true and sample peak part",
       "sox -R -n -r 44100 -c 2 -b 16 OUT synth 3.5 sine 11025 gain -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.make, t.path("in.wav"));
    const ToolRun r = run_tool({"loudness", "-i", t.path("in.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const json ours = r.line();
    const FfLoudness ff = ffmpeg_loudness(t.path("in.wav"));
    // ffmpeg prints one decimal; the meters agree inside that, but for the
    // range, where ffmpeg's binned percentiles sit up to 0.2 LU above ours on
    // noise (the standard allows 1 LU).
    EXPECT_NEAR(ours["lufs"].get<double>(), ff.i, 0.1);
    // One printed decimal can be off by 0.05, which leaves 0.01 dB for the meters themselves. The
    // true peak below gets more room because it depends on each meter's interpolation.
    EXPECT_NEAR(ours["peak_db"].get<double>(), ff.sample_peak, 0.06);
    EXPECT_NEAR(ours["true_peak_dbtp"].get<double>(), ff.true_peak, 0.25);
    // A true peak can't lie below the sample peak; 0.005 is slack for rounding.
    EXPECT_GE(ours["true_peak_dbtp"].get<double>() + 0.005, ours["peak_db"].get<double>());
    // Reading null as a double would throw and end the test, so a missing range is reported as a
    // plain failure first. All the inputs last at least 3.5 s.
    if (ours["lra"].is_null()) {
      ADD_FAILURE() << "no range over 3 s or more";
    } else {
      EXPECT_NEAR(ours["lra"].get<double>(), ff.lra, 0.3);
    }
  }
}

TEST(ReferenceResample, ConvertLinesUpWithSoxsResampler) {
  TempDir t;
  make("sox -R -n -r 48000 -c 2 -b 24 OUT synth 0.5 sine 1000 sine 3000 gain -6", t.path("in.wav"));
  // Written as float so that the reference isn't rounded to an integer width. It doesn't depend on
  // the tool's quality setting, so one file serves both passes of the loop.
  make("sox -V1 " + quoted(t.path("in.wav")) + " -e floating-point -b 32 OUT rate -v 44100", t.path("sox.wav"));
  const SfFile theirs = sf_read(t.path("sox.wav"));
  for (const char* quality : {"best", "medium"}) {
    SCOPED_TRACE(quality);
    const ToolRun r = run_tool({"convert", "-i", t.path("in.wav"), "-o", t.path("ours.wav"), "--sample-rate", "44100",
                                "--bit-depth", "32", "--quality", quality});
    ASSERT_EQ(r.status, 0) << r.err;
    const SfFile ours = sf_read(t.path("ours.wav"));
    EXPECT_EQ(ours.sample_rate, 44100);
    // Fatal because the loop indexes both arrays by the same frame number. 24000 frames at 48 kHz
    // become 22050 at 44.1 kHz.
    ASSERT_EQ(ours.frames, theirs.frames);
    // Away from the ends, where the two filters' edges differ, the two agree to
    // far below a delay of one sample (which would differ by -30 dB here).
    double worst = 0;
    // Skips 441 frames, 10 ms, at each end. Samples are interleaved, so channel c of frame f is at
    // 2 * f + c.
    for (int f = 441; f < ours.frames - 441; ++f)
      for (int c = 0; c < 2; ++c)
        worst = std::max(worst, std::fabs(ours.samples[2 * f + c] - theirs.samples[2 * f + c]));
    // 1e-3 of full scale is -60 dB.
    EXPECT_LT(worst, 1e-3);
  }
}

TEST(ReferenceHeaders, EveryWavOutputKeepsItsInputsFormatForOtherReaders) {
  TempDir t;
  make("sox -R -n -r 44100 -c 2 -b 24 OUT synth 0.5 sine 440 gain -6", t.path("in.wav"));
  make("sox -R -n -r 44100 -c 2 -b 24 OUT synth 0.5 sine 110 gain -12", t.path("quiet.wav"));
  const std::string in = t.path("in.wav");
  struct Case {
    std::vector<std::string> args;
    std::string header;  // as ffmpeg names it
    int frames;          // -1: not fixed by the command
  };
  // 0.5 s at 44100 Hz.
  constexpr int kN = 22050;  // frames of the input
  const std::string s24 = "pcm_s24le, 44100 Hz, stereo";
  // Expected lengths follow from the arguments: the echo's 0.2 s tail adds 0.2 * 44100 = 8820
  // frames, half a beat at 120 BPM is 0.25 s or 11025 frames, halving the rate halves the count,
  // and concat joins two inputs of equal length. The first argument also names the output file, so
  // a command may appear once in this table.
  const std::vector<Case> cases = {
      {{"gain", "--db", "-1"}, s24, kN},
      {{"normalize", "--mode", "peak"}, s24, kN},
      {{"limit", "--threshold", "-9"}, s24, kN},
      {{"filter", "--type", "highpass", "--cutoff-hz", "200"}, s24, kN},
      {{"eq", "--freq", "1000", "--gain-db", "3"}, s24, kN},
      {{"filter-sweep", "--type", "lowpass", "--start-hz", "200", "--end-hz", "8000"}, s24, kN},
      {{"tape-stop", "--curve", "exp"}, s24, kN},
      {{"echo", "--delay-seconds", "0.1", "--tail-seconds", "0.2"}, s24, kN + 8820},
      {{"compress"}, s24, kN},
      {{"reverb"}, s24, -1},
      {{"pitch-shift", "--semitones", "-2"}, s24, kN},
      {{"time-stretch", "--source-bpm", "120", "--target-bpm", "100"}, s24, -1},
      {{"trim-range", "--bpm", "120", "--start-beat", "0.5", "--duration-beats", "0.5"}, s24, kN / 2},
      {{"convert", "--sample-rate", "22050", "--bit-depth", "16"}, "pcm_s16le, 22050 Hz, stereo", kN / 2},
      {{"concat", "-i", t.path("quiet.wav")}, s24, 2 * kN},
      {{"master", "--bit-depth", "16"}, "pcm_s16le, 44100 Hz, stereo", kN},
  };
  std::vector<std::string> outputs, want_headers;
  // Grows by one output per case and is compared with the folder each time, so a leftover
  // temporary is pinned to the command that made it.
  std::set<std::string> names = {"in.wav", "quiet.wav"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const std::string out = t.path(c.args.front() + ".wav");
    std::vector<std::string> args = {c.args.front(), "-i", in, "-o", out};
    // The shared input and output go right behind the command name and the case's own options
    // follow, so concat receives in.wav first and quiet.wav second.
    args.insert(args.end(), c.args.begin() + 1, c.args.end());
    const ToolRun r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.line()["success"], true);
    outputs.push_back(out);
    want_headers.push_back(c.header);
    // sox reads it without a warning and finds only finite samples.
    const Shell stats = shell("sox -V2 " + quoted(out) + " -n stats");
    EXPECT_EQ(stats.status, 0) << stats.text;
    EXPECT_EQ(stats.text.find("WARN"), std::string::npos) << stats.text;
    const SfFile f = sf_read(out);
    if (c.frames >= 0) {
      EXPECT_EQ(f.frames, c.frames);
    }
    names.insert(c.args.front() + ".wav");
    EXPECT_EQ(listing(t.dir()), names);
  }
  EXPECT_EQ(ffmpeg_headers(outputs), want_headers);
}

TEST(ReferenceFailures, ABrokenInputOrAnUnwritableTargetLeavesNoFileBehind) {
  TempDir t;
  make("sox -R -n -r 44100 -c 1 -b 16 OUT synth 0.25 sine 440", t.path("in.wav"));
  // The 44 header bytes leave 956 of the 1000 for data, and at two bytes per mono frame that is
  // 478 frames.
  const auto whole = read_bytes(t.path("in.wav"));
  // Cut inside the data: the header promises 11025 frames, 1000 bytes hold 478.
  std::ofstream(t.path("cut.wav"), std::ios::binary).write(reinterpret_cast<const char*>(whole.data()), 1000);
  std::ofstream(t.path("empty.wav"));
  // Stands in for a parent folder in the afile/out.wav case, where no file can be created beneath
  // it.
  std::ofstream(t.path("afile")) << "x";
  std::filesystem::create_directory(t.path("adir"));
  // An output that already exists: a command that fails on its input must not truncate or replace
  // it.
  std::ofstream(t.path("keep.wav")) << "old";
  // Taken after all fixtures exist, since every run below must leave exactly these names.
  const auto before = listing(t.dir());

  struct Command {
    std::vector<std::string> args;
    std::string read_code, write_code;
    // The default fits the commands that discover the cut while reading samples. concat replaces
    // it, as its error already comes from the chunk sizes.
    std::string cut_message = "Short read on WAV: expected 11025 frames, got 478";
  };
  // tape-stop and echo report one code for both kinds of failure, while the other commands tell a
  // bad input from an unwritable target.
  const std::vector<Command> commands = {
      {{"gain", "--db", "1"}, "AUDIO_FILE_ERROR", "GAIN_ERROR"},
      {{"normalize"}, "AUDIO_FILE_ERROR", "NORMALIZE_ERROR"},
      {{"limit"}, "AUDIO_FILE_ERROR", "LIMIT_ERROR"},
      {{"pitch-shift", "--semitones", "1"}, "AUDIO_FILE_ERROR", "PITCH_SHIFT_ERROR"},
      {{"filter", "--type", "lowpass", "--cutoff-hz", "500"}, "AUDIO_FILE_ERROR", "FILTER_ERROR"},
      {{"eq", "--freq", "500", "--gain-db", "2"}, "AUDIO_FILE_ERROR", "EQ_ERROR"},
      {{"filter-sweep", "--type", "lowpass", "--start-hz", "100", "--end-hz", "900"},
       "AUDIO_FILE_ERROR",
       "FILTER_SWEEP_ERROR"},
      {{"tape-stop"}, "TAPE_STOP_ERROR", "TAPE_STOP_ERROR"},
      {{"echo", "--delay-seconds", "0.05"}, "ECHO_ERROR", "ECHO_ERROR"},
      {{"compress"}, "AUDIO_FILE_ERROR", "WRITE_ERROR"},
      {{"reverb"}, "AUDIO_FILE_ERROR", "WRITE_ERROR"},
      {{"time-stretch", "--source-bpm", "120", "--target-bpm", "90"}, "AUDIO_FILE_ERROR", "STRETCH_ERROR"},
      {{"trim-range", "--bpm", "120", "--duration-beats", "1"}, "AUDIO_FILE_ERROR", "WRITE_ERROR"},
      {{"convert", "--sample-rate", "8000"}, "AUDIO_FILE_ERROR", "WRITE_ERROR"},
      {{"concat"}, "AUDIO_FILE_ERROR", "WRITE_ERROR", "Truncated 'data' chunk: "},
      {{"peaks"}, "AUDIO_FILE_ERROR", "WRITE_ERROR"},
      {{"master"}, "AUDIO_FILE_ERROR", "MASTER_ERROR"},
  };
  struct Failure {
    std::string input, output;
    bool cut;      // the message names the cut
    bool written;  // a write failure rather than a read failure
  };
  // The first four rows fail on the input while the target is writable; the last two have a good
  // input and a target that can't be created or replaced. Every command runs against every row.
  const std::vector<Failure> failures = {
      {"cut.wav", "keep.wav", true, false},     {"empty.wav", "keep.wav", false, false},
      {"none.wav", "keep.wav", false, false},   {"adir", "keep.wav", false, false},
      {"in.wav", "afile/out.wav", false, true}, {"in.wav", "adir", false, true},
  };
  for (const auto& c : commands) {
    for (const auto& f : failures) {
      SCOPED_TRACE(c.args.front() + " " + f.input + " -> " + f.output);
      std::vector<std::string> args = {c.args.front(), "-i", t.path(f.input), "-o", t.path(f.output)};
      args.insert(args.end(), c.args.begin() + 1, c.args.end());
      const ToolRun r = run_tool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const json line = r.line();
      // Fatal, since the field checks below make sense for an object alone.
      ASSERT_TRUE(line.is_object()) << r.err;
      EXPECT_EQ(line.size(), 4u) << r.err;
      EXPECT_EQ(line["code"], f.written ? c.write_code : c.read_code);
      if (f.cut) {
        // rfind with position 0 can match just at the start, so this is a prefix test; the rest of
        // the message may vary.
        EXPECT_EQ(line["message"].get<std::string>().rfind(c.cut_message, 0), 0u) << r.err;
      }
      EXPECT_EQ(listing(t.dir()), before);
      // The listing compares names alone, so the old content is checked separately, and so is the
      // inside of adir, which the listing doesn't enter.
      EXPECT_EQ(read_bytes(t.path("keep.wav")), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
      EXPECT_TRUE(std::filesystem::is_empty(t.path("adir")));
    }
  }
}

TEST(ReferenceFailures, KickProfileFileNeitherFollowsAPlantedLinkNorLeavesItsTemporary) {
  TempDir t;
  // A fading 0.5 s tone played four times, as repeat 3 adds three copies. That puts a hit on each
  // beat of the one-bar, 120 BPM scene described below.
  make("sox -R -n -r 48000 -c 2 -b 24 OUT synth 0.5 sine 60 fade 0 0.5 0.4 repeat 3", t.path("kick.wav"));
  // The extra braces around the scene and around the layer make each of them a one-element array.
  const json spec = {{"scenes",
                      {{{"scene_id", "s"},
                        {"bpm", 120},
                        {"bars", 1},
                        {"qn_per_bar", 4},
                        {"layers", {{{"track_id", "k"}, {"path", t.path("kick.wav")}}}}}}}};
  std::ofstream(t.path("spec.json")) << spec.dump();
  std::ofstream(t.path("victim")) << "keep";
  // The link sits at the output name plus ".tmp". Opening that path for writing would follow the
  // link and overwrite victim, which the content check after the run would show.
  std::filesystem::create_symlink(t.path("victim"), t.path("out.json.tmp"));
  const ToolRun ok = run_tool({"kick-profile", "--spec", t.path("spec.json"), "--output", t.path("out.json")});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(read_bytes(t.path("victim")), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  // Renaming the link itself onto the target would leave a symlink here, even with victim
  // untouched.
  EXPECT_FALSE(std::filesystem::is_symlink(t.path("out.json")));
  EXPECT_EQ(json::parse(read_bytes(t.path("out.json")))["scenes"].size(), 1u);

  // A target that is a folder: the rename fails and nothing is left beside it.
  std::filesystem::create_directory(t.path("adir"));
  // Taken after the successful run and the new folder, so the comparison covers what the failing
  // run alone leaves behind.
  const auto before = listing(t.dir());
  const ToolRun bad = run_tool({"kick-profile", "--spec", t.path("spec.json"), "--output", t.path("adir")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.code(), "AUDIO_FILE_ERROR");
  // The message names the requested target, not a temporary path.
  EXPECT_EQ(bad.message(), "cannot write " + t.path("adir"));
  EXPECT_EQ(listing(t.dir()), before);
}

}  // namespace reftools
}  // namespace qor_audio_tool_test
