// convert: rates through libsamplerate, formats through the writer, and the
// format the line reports being the one written.

#include <sndfile.h>

#include <gtest/gtest.h>

#include <cmath>

#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Interleaved sine at half of full scale. The channel index is added to the phase in radians, so
// channels differ and a swap or mix-up would change the data. Zero frames give an empty vector.
std::vector<double> tone(int frames, int channels, int rate, double hz = 440.0) {
  std::vector<double> v;
  for (int i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) v.push_back(0.5 * std::sin(2 * M_PI * hz * i / rate + c));
  return v;
}

TEST(Convert, BestQualityFrameCounts) {
  TempDir t;
  struct Case {
    int frames, from, to, want;
  };
  // Exact counts are expected here. Half a frame becomes 1 and 333.33 becomes 333, so neither
  // plain truncation nor rounding up would satisfy both rows. The empty file must convert
  // successfully to an empty file.
  for (const Case& c : std::vector<Case>{{44100, 44100, 48000, 48000}, {1, 44100, 22050, 1}, {0, 44100, 48000, 0},
                                         {1000, 48000, 16000, 333}}) {
    write_float(t.path("in.wav"), 2, c.from, tone(c.frames, 2, c.from));
    ToolRun r = run_tool({"convert", "-i", t.path("in.wav"), "-o", t.path("o.wav"), "--sample-rate",
                          std::to_string(c.to), "--quality", "best"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto o = sf_read(t.path("o.wav"));
    EXPECT_EQ(o.frames, c.want) << c.frames << " " << c.from << "->" << c.to;
    EXPECT_EQ(o.sample_rate, c.to);
    EXPECT_EQ(o.channels, 2);
  }
}

TEST(Convert, ResampledToneKeepsItsPitchAndLevel) {
  TempDir t;
  write_float(t.path("in.wav"), 1, 44100, tone(44100, 1, 44100, 1000.0));
  for (std::string q : {"best", "medium"}) {
    ToolRun r = run_tool({"convert", "-i", t.path("in.wav"), "-o", t.path("o.wav"), "--sample-rate", "48000",
                          "--quality", q});
    ASSERT_EQ(r.status, 0) << r.err;
    auto o = sf_read(t.path("o.wav"));
    // The length may differ by up to 16 frames here, as the loop also covers medium, while the
    // frame-count test above pins best exactly.
    EXPECT_NEAR(o.frames, 48000, 16) << q;
    // Away from the edges the output is the same tone sampled at 48 kHz.
    double worst = 0;
    // Comparing sample by sample checks timing as well as pitch and level. A shift of one output
    // frame moves a 1 kHz tone by 0.131 radians, an error of up to about 0.065, far over the 1e-3
    // limit.
    for (int i = 1000; i < 47000; ++i)
      worst = std::max(worst, std::fabs(o.samples[i] - 0.5 * std::sin(2 * M_PI * 1000.0 * i / 48000)));
    EXPECT_LT(worst, 1e-3) << q;
  }
}

TEST(Convert, SameRateCopiesAndReportsWhatWasWritten) {
  TempDir t;
  // The first two codes are the ends of the 24-bit range, where a scaling or rounding slip would
  // show in the byte comparison at the end of this test.
  write_pcm(t.path("p24.wav"), 1, 8000, 24, {-8388608, 8388607, 77});
  write_pcm(t.path("p8.wav"), 1, 8000, 8, {0, 128, 255});
  write_float(t.path("f.wav"), 1, 8000, {0.5, -1.5});
  // bit_depth and original are the names expected in the result line, while subtype is what
  // libsndfile must find in the file. Checking both keeps the report tied to what was really
  // written.
  struct Case {
    std::string file;
    std::vector<std::string> flags;
    std::string bit_depth, original;
    int subtype;
  };
  // Without a --bit-depth flag the source format is kept where the writer can produce it. A depth
  // of 32 means float, not 32-bit integer.
  const std::vector<Case> cases = {
      {"p24.wav", {}, "PCM_24", "PCM_24", SF_FORMAT_PCM_24},
      {"p24.wav", {"--bit-depth", "32"}, "FLOAT", "PCM_24", SF_FORMAT_FLOAT},
      {"p24.wav", {"--bit-depth", "16"}, "PCM_16", "PCM_24", SF_FORMAT_PCM_16},
      {"f.wav", {}, "FLOAT", "FLOAT", SF_FORMAT_FLOAT},
      {"f.wav", {"--bit-depth", "24"}, "PCM_24", "FLOAT", SF_FORMAT_PCM_24},
      // An 8-bit source cannot be written back as such: the writer makes float.
      {"p8.wav", {}, "FLOAT", "UNKNOWN", SF_FORMAT_FLOAT},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"convert", "-i", t.path(c.file), "-o", t.path("o.wav"), "--quality", "best"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ToolRun r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = r.line();
    EXPECT_EQ(j["bit_depth"], c.bit_depth) << c.file;
    EXPECT_EQ(j["original_bit_depth"], c.original) << c.file;
    // The quality is echoed even though equal rates leave nothing to resample.
    EXPECT_EQ(j["quality"], "best");
    EXPECT_EQ(j["sample_rate"], 8000);
    EXPECT_EQ(j["original_sample_rate"], 8000);
    // The mask drops the container and byte-order bits of the libsndfile format, leaving the
    // sample encoding.
    EXPECT_EQ(sf_read(t.path("o.wav")).format & SF_FORMAT_SUBMASK, c.subtype) << c.file;
  }
  // A rate of 0 is accepted and means keeping the source rate. The result must equal the source
  // file in every byte, header included.
  ASSERT_EQ(run_tool({"convert", "-i", t.path("p24.wav"), "-o", t.path("o.wav"), "--sample-rate", "0"}).status, 0);
  EXPECT_EQ(read_bytes(t.path("o.wav")), read_bytes(t.path("p24.wav")));
}

TEST(Convert, Refusals) {
  TempDir t;
  write_pcm(t.path("lo.wav"), 1, 1000, 16, std::vector<std::int32_t>(100, 5));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message;
  };
  const std::string in = t.path("lo.wav"), out = t.path("o.wav");
  // The order of checks is input, output, sample rate, bit depth, then quality, and rows with
  // several faults pin it. For instance, rate -1 with depth 8 reports the rate. Quality names are
  // case-sensitive. From 1000 Hz, a target of 384000 is a ratio of 384, past the limit of 256.
  const std::vector<Case> cases = {
      {{"-i", in, "-o"}, 1, "MISSING_VALUE", "Missing value for --output"},
      {{"-i"}, 1, "MISSING_VALUE", "Missing value for --input"},
      {{"--rate", "5"}, 1, "UNKNOWN_FLAG", "Unknown flag: --rate"},
      {{"--sample-rate", "4.5"}, 2, "INVALID_NUMBER", "--sample-rate expects an integer, got '4.5'"},
      {{"-o", out, "--sample-rate", "-1"}, 1, "MISSING_INPUT", "--input is required"},
      {{"-i", in, "--sample-rate", "-1"}, 1, "MISSING_OUTPUT", "--output is required"},
      {{"-i", in, "-o", out, "--sample-rate", "-1", "--bit-depth", "8"}, 1, "INVALID_SAMPLE_RATE",
       "sample-rate must be > 0"},
      {{"-i", in, "-o", out, "--bit-depth", "20", "--quality", "x"}, 1, "INVALID_BIT_DEPTH",
       "bit-depth must be 16, 24, or 32"},
      {{"-i", in, "-o", out, "--quality", "Best"}, 1, "INVALID_QUALITY", "quality must be best or medium, got 'Best'"},
      {{"-i", in, "-o", out, "--sample-rate", "384000", "--quality", "best"}, 1, "RESAMPLE_ERROR",
       "sample-rate ratio 384.000000 is outside libsamplerate's 1/256..256"},
      {{"-i", t.path("none.wav"), "-o", out}, 1, "AUDIO_FILE_ERROR", "Failed to open WAV: " + t.path("none.wav")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"convert"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  // With no --quality flag the same ratio is refused with libsamplerate's own error text, not the
  // tool's wording seen for best. rfind with position 0 is a starts-with test.
  ToolRun m = run_tool({"convert", "-i", in, "-o", out, "--sample-rate", "384000"});
  EXPECT_EQ(m.code(), "RESAMPLE_ERROR");
  EXPECT_EQ(m.message().rfind("libsamplerate error: ", 0), 0u) << m.message();
  // No run in this test succeeds, so any file at this path would be left over from a refusal.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Convert, RatiosOutsideTheLibrarysRangeAreRefusedBeforeTheOutputIsSized) {
  // 1 Hz to 384 kHz over 200,000 frames would need 77 billion output frames;
  // a source rate of 0 makes the ratio infinite.
  TempDir t;
  // This wording belongs to libsamplerate, and a library release that rewords it would fail the
  // medium rows.
  const std::string lib_text = "libsamplerate error: SRC ratio outside [1/256, 256] range.";
  struct Case {
    std::uint32_t source_rate;
    std::string quality, message;
  };
  // The two qualities refuse by different routes: medium passes on the library's message for both
  // rates, while best tells an excessive ratio from a zero rate.
  const std::vector<Case> cases = {
      {1, "medium", lib_text},
      {0, "medium", lib_text},
      {1, "best", "sample-rate ratio 384000.000000 is outside libsamplerate's 1/256..256"},
      {0, "best", "sample rates and channel count must be > 0"},
  };
  for (const auto& c : cases) {
    // Adds the source rate and quality to any failure below, since the assertions themselves don't
    // name the case.
    SCOPED_TRACE(std::to_string(c.source_rate) + " " + c.quality);
    write_pcm(t.path("in.wav"), 1, c.source_rate, 16, std::vector<std::int32_t>(200000, 7));
    const ToolRun r = run_tool(
        {"convert", "-i", t.path("in.wav"), "-o", t.path("o.wav"), "--sample-rate", "384000", "--quality", c.quality});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.code(), "RESAMPLE_ERROR");
    EXPECT_EQ(r.message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(t.path("o.wav")));
  }
}

}  // namespace
}  // namespace qor_audio_tool_test
