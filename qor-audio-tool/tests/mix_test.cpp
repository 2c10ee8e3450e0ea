// mix: the rules of its JSON input file, placement, pan, envelopes, sum and average.

#include <gtest/gtest.h>

#include <fstream>

#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Drives the mix command with small WAV files of known sample codes and compares the JSON line,
// the output samples or the error with values worked out by hand. run_mix writes the spec to a
// fixed name and runs the tool into o.wav; mixed16 then reads that same file, so it shows the
// latest successful run in the TempDir. The spec stream is a temporary that closes at the end of
// its statement, which puts the text on disk before the tool opens it.
ToolRun run_mix(const TempDir& t, const nlohmann::json& spec) {
  std::ofstream(t.path("spec.json")) << spec.dump();
  return run_tool({"mix", "--spec", t.path("spec.json"), "-o", t.path("o.wav")});
}

std::vector<std::int32_t> mixed16(const TempDir& t) {
  std::vector<std::int32_t> v;
  // Samples arrive aligned to the top of 32 bits; the shift gives back the 16-bit codes, still
  // interleaved.
  for (auto x : sf_read(t.path("o.wav")).ints) v.push_back(x >> 16);
  return v;
}

TEST(Mix, AverageOfIdenticalInputsIsTheInput) {
  TempDir t;
  write_pcm(t.path("a.wav"), 2, 44100, 16, {32767, -32768, 5, -5, 0, 1});
  // No mode is given, so this also shows that average is the default. The full-scale pair would
  // overflow 16 bits if the sum were held there before halving.
  ToolRun r = run_mix(t, {{"inputs", {{{"path", t.path("a.wav")}}, {{"path", t.path("a.wav")}}}}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"bit_depth\":16,\"channels\":2,\"frames\":3,\"headroom_db\":0.0,\"inputs\":2,\"mode\":\"average\","
                   "\"output\":\"" + t.path("o.wav") +
                       "\",\"peak\":1.0,\"sample_rate\":44100,\"scale\":1.0,\"scaled\":false,\"success\":true,\"type\":"
                       "\"mix\"}\n");
  // Odd codes and both extremes return unchanged, so dividing by the number of inputs adds no
  // rounding drift.
  EXPECT_EQ(mixed16(t), (std::vector<std::int32_t>{32767, -32768, 5, -5, 0, 1}));
}

TEST(Mix, SumScalesDownWhenItWouldClip) {
  TempDir t;
  write_pcm(t.path("a.wav"), 1, 8000, 16, {32767, -100, 3});
  ToolRun r = run_mix(t, {{"mode", "sum"}, {"inputs", {{{"path", t.path("a.wav")}}, {{"path", t.path("a.wav")}}}}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = r.line();
  EXPECT_EQ(j["peak"], 2.0);
  EXPECT_EQ(j["scale"], 0.5);
  EXPECT_EQ(j["scaled"], true);
  // Two copies add up to 65534, about twice full scale, and the factor 0.5 takes each sample back
  // to its input code; 3 goes to 6 and back to 3.
  EXPECT_EQ(mixed16(t), (std::vector<std::int32_t>{32767, -100, 3}));

  ToolRun h = run_mix(t, {{"mode", "sum"}, {"headroom_db", -6}, {"inputs", {{{"path", t.path("a.wav")}}}}});
  ASSERT_EQ(h.status, 0) << h.err;
  // Headroom lowers the level but does not count as scaling, which reports only the reduction made
  // against clipping.
  EXPECT_EQ(h.line()["scaled"], false);
  // -6 dB is a factor of 0.501, so 32767 becomes 16422 after rounding.
  EXPECT_EQ(mixed16(t)[0], static_cast<std::int32_t>(std::floor(32767 * std::pow(10.0, -0.3) + 0.5)));
  ToolRun avg = run_mix(t, {{"headroom_db", -6}, {"inputs", {{{"path", t.path("a.wav")}}}}});
  // In average mode the value is still reported, though it has no effect on the samples.
  EXPECT_EQ(avg.line()["headroom_db"], -6.0);
  EXPECT_EQ(mixed16(t)[0], 32767) << "headroom only acts on sum";
}

TEST(Mix, PlacementPanAndEnvelope) {
  TempDir t;
  write_pcm(t.path("s.wav"), 2, 8000, 16, {1000, 1000, 1000, 1000});
  write_pcm(t.path("m.wav"), 1, 8000, 16, std::vector<std::int32_t>(300, 1000));
  struct Case {
    nlohmann::json spec;
    std::vector<std::int32_t> want;  // first samples of the output
    int frames;
  };
  const std::string s = t.path("s.wav"), m = t.path("m.wav");
  // Pan only turns down the opposite side: with pan 0.25 and gain 2, left is 1000 * 2 * 0.75 =
  // 1500 and right stays 2000. An offset puts silence in front and lengthens the output, while
  // length_frames cuts it, even down to pure silence when the input starts at the end. Mono input
  // ignores pan.
  const std::vector<Case> cases = {
      {{{"mode", "sum"}, {"inputs", {{{"path", s}, {"pan", -1}}}}}, {1000, 0, 1000, 0}, 2},
      {{{"mode", "sum"}, {"inputs", {{{"path", s}, {"pan", 0.25}, {"gain", 2}}}}}, {1500, 2000, 1500, 2000}, 2},
      {{{"mode", "sum"}, {"inputs", {{{"path", s}, {"offset_frames", 1}}}}}, {0, 0, 1000, 1000, 1000, 1000}, 3},
      {{{"mode", "sum"}, {"length_frames", 1}, {"inputs", {{{"path", s}}}}}, {1000, 1000}, 1},
      {{{"mode", "sum"}, {"length_frames", 2}, {"inputs", {{{"path", s}, {"offset_frames", 2}}}}}, {0, 0, 0, 0}, 2},
      {{{"mode", "sum"}, {"inputs", {{{"path", m}, {"pan", 1}}}}}, {1000, 1000}, 300},
      {{{"mode", "sum"},
        {"inputs", {{{"path", m}, {"envelope", {{{"frame", 0}, {"gain", 1}}, {{"frame", 100}, {"gain", 0}}}}}}}},
       {1000, 990, 980},
       300},
      {{{"mode", "sum"},
        {"inputs", {{{"path", m}, {"envelope", {{{"frame", 2}, {"gain", 0}}, {{"frame", 2}, {"gain", 1}}}}}}}},
       {0, 0, 0, 1000},
       300},
  };
  // In the envelope rows gain runs linearly between points, so a fall from 1 to 0 over 100 frames
  // gives 990 at frame 1. Before the first point its gain holds. Two points on frame 2 make a
  // step: frame 2 still takes the first gain, 0, and the new gain starts at frame 3.
  for (const auto& c : cases) {
    ToolRun r = run_mix(t, c.spec);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.line()["frames"], c.frames) << c.spec.dump();
    auto got = mixed16(t);
    // Must stop the test when the output is too short, since the next line steps an iterator that
    // far into it.
    ASSERT_GE(got.size(), c.want.size());
    EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.begin() + static_cast<long>(c.want.size())), c.want)
        << c.spec.dump();
  }
  ToolRun fade = run_mix(t, {{"mode", "sum"},
                             {"inputs", {{{"path", m}, {"envelope", {{{"frame", 0}, {"gain", 1}}, {{"frame", 100}, {"gain", 0}}}}}}}});
  auto got = mixed16(t);
  // Past the last point its gain holds, so the file stays silent from frame 100 to its end at 299.
  EXPECT_EQ(got[100], 0);
  EXPECT_EQ(got[299], 0);
  ToolRun late = run_mix(t, {{"mode", "sum"},
                             {"inputs", {{{"path", m}, {"offset_frames", 200},
                                          {"envelope", {{{"frame", 0}, {"gain", 1}}, {{"frame", 100}, {"gain", 0}}}}}}}});
  got = mixed16(t);
  // Envelope frames count from the start of the output, not of the input. The input enters at
  // frame 200, after the fade has ended at 100, so nothing is heard. The source samples are all
  // positive, so a maximum of 0 is enough to show this.
  EXPECT_EQ(*std::max_element(got.begin(), got.end()), 0);
}

TEST(Mix, Refusals) {
  TempDir t;
  write_pcm(t.path("a.wav"), 1, 8000, 16, {1, 2});
  write_pcm(t.path("b24.wav"), 1, 8000, 24, {1, 2});
  write_pcm(t.path("b8.wav"), 1, 8000, 8, {1, 2});
  write_float(t.path("f.wav"), 1, 8000, {0.5});
  // Three data bytes do not divide into the 2-byte frames of 16-bit mono.
  write_riff(t.path("ragged.wav"), {chunk("fmt ", fmt_payload(1, 1, 8000, 16)), chunk("data", {1, 2, 3})});
  const std::string a = t.path("a.wav");
  // Adds a valid path to the given fields, leaving the field under test as the one reason for a
  // refusal.
  auto in = [&](nlohmann::json extra) {
    extra["path"] = a;
    return nlohmann::json{{"inputs", {extra}}};
  };
  struct Case {
    nlohmann::json spec;
    std::string code, message;
  };
  // The rows for mode, headroom and length have no inputs at all, so they also show that these are
  // checked before the inputs are.
  const std::vector<Case> cases = {
      {nlohmann::json::array(), "SPEC_ERROR", "Spec root must be an object"},
      {{{"mode", 1}}, "SPEC_ERROR", "mode must be a string"},
      {{{"mode", "max"}}, "SPEC_ERROR", "mode must be 'sum' or 'average', got 'max'"},
      {{{"headroom_db", 30}}, "SPEC_ERROR", "headroom_db must be in [-24.000000, 24.000000]"},
      {{{"length_frames", 0}}, "SPEC_ERROR", "length_frames must be > 0"},
      {{{"length_frames", 1.5}}, "SPEC_ERROR", "length_frames must be an integer"},
      {{{"inputs", nlohmann::json::array()}}, "SPEC_ERROR", "inputs must be a non-empty array"},
      {{{"inputs", {1}}}, "SPEC_ERROR", "each input must be an object"},
      {{{"inputs", {{{"path", ""}}}}}, "SPEC_ERROR", "input.path is required"},
      {in({{"offset_frames", -1}}), "SPEC_ERROR", "input.offset_frames must be >= 0"},
      {in({{"offset_frames", "1"}}), "SPEC_ERROR", "input.offset_frames must be an integer"},
      {in({{"gain", 17}}), "SPEC_ERROR", "input.gain must be in [0.000000, 16.000000]"},
      {in({{"gain", "1"}}), "SPEC_ERROR", "input.gain must be a number"},
      {in({{"pan", -1.5}}), "SPEC_ERROR", "input.pan must be in [-1.000000, 1.000000]"},
      {in({{"envelope", 1}}), "SPEC_ERROR", "input.envelope must be an array"},
      {in({{"envelope", {{{"frame", 1.5}, {"gain", 1}}}}}), "SPEC_ERROR",
       "envelope points must be objects with integer 'frame' and 'gain'"},
      {in({{"envelope", {{{"frame", -1}, {"gain", 1}}}}}), "SPEC_ERROR", "envelope.frame must be >= 0"},
      {in({{"envelope", {{{"frame", 5}, {"gain", 1}}, {{"frame", 3}, {"gain", 1}}, {{"frame", 9}, {"gain", 1}}}}}),
       "SPEC_ERROR", "envelope frames must be non-decreasing"},
      {in({{"envelope", {{{"frame", 5}, {"gain", 20}}}}}), "SPEC_ERROR",
       "envelope.gain must be in [0.000000, 16.000000]"},
      {{{"inputs", {{{"path", t.path("f.wav")}}}}}, "UNSUPPORTED_FORMAT",
       "mix only handles integer PCM (fmt 0x1/0xFFFE), got fmt 3 in " + t.path("f.wav")},
      {{{"inputs", {{{"path", t.path("b8.wav")}}}}}, "UNSUPPORTED_FORMAT",
       "Unsupported PCM bit depth 8 in " + t.path("b8.wav") + " \xE2\x80\x94 only 16/24/32-bit are supported"},
      {{{"inputs", {{{"path", a}}, {{"path", t.path("b24.wav")}}}}}, "FORMAT_MISMATCH",
       "WAV format mismatch at input 1 (" + t.path("b24.wav") +
           "): all inputs must share the same sample rate, bit depth, and channel layout"},
      {{{"inputs", {{{"path", t.path("ragged.wav")}}}}}, "AUDIO_FILE_ERROR",
       "Input data size (3) is not a multiple of frame size (2) in " + t.path("ragged.wav")},
      {{{"inputs", {{{"path", t.path("none.wav")}}}}}, "AUDIO_FILE_ERROR", "Failed to open WAV: " + t.path("none.wav")},
      {{{"length_frames", 2147483648LL}, {"inputs", {{{"path", a}}}}}, "RIFF_LIMIT",
       "Mixed WAV would exceed the 4 GiB RIFF size limit (4294967296 bytes)"},
      {in({{"offset_frames", 9223372036854775807LL}}), "RIFF_LIMIT",
       "Mixed WAV would exceed the 4 GiB RIFF size limit (18446744073709551614 bytes)"},
  };
  // The size rows use mono 16-bit, two bytes a frame: 2147483648 frames make 4294967296 bytes. For
  // the largest offset the expected size is exactly twice that offset, so adding the input's two
  // frames must stop at the 64-bit maximum and not wrap to a small or negative length.
  for (const auto& c : cases) {
    ToolRun r = run_mix(t, c.spec);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  std::ofstream(t.path("bad.json")) << "{";
  ToolRun bad = run_tool({"mix", "--spec", t.path("bad.json"), "-o", t.path("o.wav")});
  // Compares just the beginning, as the rest of the message is the JSON parser's own wording.
  EXPECT_EQ(bad.message().rfind("Invalid spec JSON: ", 0), 0u);
  EXPECT_EQ(run_tool({"mix", "--spec", t.path("no.json"), "-o", "x"}).message(),
            "Failed to open spec file: " + t.path("no.json"));
  EXPECT_EQ(run_tool({"mix", "-o", "x"}).code(), "MISSING_SPEC");
  // The spec named here does not exist, so the missing output is reported before the spec is
  // opened.
  EXPECT_EQ(run_tool({"mix", "--spec", "x"}).code(), "MISSING_OUTPUT");
  EXPECT_EQ(run_tool({"mix", "--spec"}).message(), "Missing value for --spec");
  EXPECT_EQ(run_tool({"mix", "-i", "x"}).message(), "Unknown flag: -i");
  // Valid for the whole test because every run above is refused; a run that succeeded would leave
  // this file behind.
  EXPECT_FALSE(std::filesystem::exists(t.path("o.wav")));
}

}  // namespace
}  // namespace qor_audio_tool_test
