// peaks: bucket boundaries, folding, rounding and the peaks file.

#include <gtest/gtest.h>

#include <fstream>

#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Runs the peaks command on small generated WAV files and checks its JSON result, its defaults and
// its refusals. The tests that inspect a result load it through peaks_file, which also checks the
// raw text: no trailing newline, and identical to what the JSON library prints again. As that
// library keeps object keys sorted and dumps without spaces by default, the comparison fails on
// unsorted keys or extra whitespace. The inputs are chosen so that the scaled peaks can be worked
// out by hand.
nlohmann::json peaks_file(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(!text.empty() && text.back() != '\n');
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j.dump(), text) << "compact and sorted";
  return j;
}

TEST(Peaks, BucketsFollowTheFloorBoundaries) {
  TempDir t;
  std::vector<double> ramp;
  // Dividing by 127, the scale of the file, makes each stored peak equal its frame index, so min
  // and max show directly which frames a bucket covers.
  for (int i = 0; i < 100; ++i) ramp.push_back(i / 127.0);
  write_float(t.path("r.wav"), 1, 8000, ramp);
  // Nothing here creates out/deeper, so the tool has to make the missing folders itself. With 100
  // frames in 16 buckets, bucket b starts at floor(b * 100 / 16): 0, 6, 12, 18, 25, and 93 for the
  // last.
  ToolRun r = run_tool({"peaks", "-i", t.path("r.wav"), "-o", t.path("out/deeper/p.json"), "--buckets", "16"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"buckets\":16,\"channels\":1,\"frames\":100,\"output\":\"" + t.path("out/deeper/p.json") +
                       "\",\"sample_rate\":8000,\"success\":true,\"type\":\"peaks\"}\n");
  auto j = peaks_file(t.path("out/deeper/p.json"));
  EXPECT_EQ(j["scale"], 127);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["type"], "peaks");
  // Buckets 0..3 cover frames 0-5, 6-11, 12-17, 18-24.
  EXPECT_EQ(j["min"][0], 0);
  EXPECT_EQ(j["max"][0], 5);
  EXPECT_EQ(j["min"][1], 6);
  EXPECT_EQ(j["max"][2], 17);
  EXPECT_EQ(j["min"][3], 18);
  EXPECT_EQ(j["max"][3], 24);
  EXPECT_EQ(j["max"][15], 99);
}

TEST(Peaks, FoldingRoundingAndClamping) {
  TempDir t;
  // Stereo frames: a cancelling pair, halves, overs, silence.
  std::vector<double> s = {1.0, -1.0, 0.5, 0.5, 2.0, 2.0, 0.0, 0.0, -0.5, -0.5, -3.0, -3.0};
  write_float(t.path("s.wav"), 2, 8000, s);
  ASSERT_EQ(run_tool({"peaks", "-i", t.path("s.wav"), "-o", t.path("p.json")}).status, 0);
  auto j = peaks_file(t.path("p.json"));
  EXPECT_EQ(j["buckets"], 6) << "a short file gets one bucket per frame";
  // Channels are averaged before scaling: 1 and -1 give 0, 0.5 gives 63.5 and rounds to 64, -0.5
  // gives -63.5 and rounds to -64, and 2 and -3 are held to 127 and -127. With one frame per
  // bucket, min equals max.
  EXPECT_EQ(j["min"], (std::vector<int>{0, 64, 127, 0, -64, -127}));
  EXPECT_EQ(j["max"], (std::vector<int>{0, 64, 127, 0, -64, -127}));
  EXPECT_EQ(j["channels"], 2);
}

TEST(Peaks, DefaultBucketsHalveA4096FrameFile) {
  TempDir t;
  write_pcm(t.path("m.wav"), 1, 8000, 16, std::vector<std::int32_t>(4096, 16384));
  ToolRun r = run_tool({"peaks", "-i", t.path("m.wav"), "-o", t.path("p.json")});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = peaks_file(t.path("p.json"));
  EXPECT_EQ(j["buckets"], 2048);
  // 16384 / 32768 is 0.5, which scales to 63.5 and rounds to 64.
  EXPECT_EQ(j["max"][2047], 64);
}

TEST(Peaks, Refusals) {
  TempDir t;
  write_pcm(t.path("e.wav"), 1, 8000, 16, {});
  write_pcm(t.path("a.wav"), 1, 8000, 16, {1, 2});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message;
  };
  // The order of the checks is part of what is tested: 15 buckets is out of range, yet a missing
  // input and then a missing output are reported first. A malformed number exits with 2, the other
  // refusals with 1. The last case uses a regular file as the output's parent folder.
  const std::vector<Case> cases = {
      {{"--buckets"}, 1, "MISSING_VALUE", "Missing value for --buckets"},
      {{"--buckets", "1x"}, 2, "INVALID_NUMBER", "--buckets expects an integer, got '1x'"},
      {{"--x"}, 1, "UNKNOWN_FLAG", "Unknown flag: --x"},
      {{"--buckets", "15"}, 1, "MISSING_INPUT", "--input is required"},
      {{"-i", "a", "--buckets", "15"}, 1, "MISSING_OUTPUT", "--output is required"},
      {{"-i", "a", "-o", "b", "--buckets", "15"}, 1, "INVALID_BUCKETS", "--buckets must be in [16, 65536]"},
      {{"-i", "a", "-o", "b", "--buckets", "65537"}, 1, "INVALID_BUCKETS", "--buckets must be in [16, 65536]"},
      {{"-i", t.path("e.wav"), "-o", t.path("p.json")}, 1, "EMPTY_AUDIO", "Input has zero frames: " + t.path("e.wav")},
      {{"-i", t.path("a.wav"), "-o", t.path("a.wav/p.json")}, 1, "WRITE_ERROR", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"peaks"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    // An empty message marks a case whose text is left unchecked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.message(), c.message);
    }
  }
  // The upper bound is inclusive, and a request far above the two frames of the file is still
  // accepted.
  EXPECT_EQ(run_tool({"peaks", "-i", t.path("a.wav"), "-o", t.path("p.json"), "--buckets", "65536"}).status, 0);
}

}  // namespace
}  // namespace qor_audio_tool_test
