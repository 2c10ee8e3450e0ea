// concat: byte-exact joins, repeats, format checks and ragged clips.

#include <gtest/gtest.h>

#include "qor_audio_tool/pcmwav.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// Returns only the bytes of the data chunk, cut out of the file image with the parsed offset and
// size. Header fields and a trailing pad byte stay out of the comparison, so two files can be
// compared by their samples alone.
std::vector<std::uint8_t> payload(const std::string& path) {
  auto w = qor::pcmwav::read(path);
  return {w.bytes.begin() + static_cast<long>(w.data_offset),
          w.bytes.begin() + static_cast<long>(w.data_offset + w.data_size)};
}

TEST(Concat, JoinsAndRepeatsDataBytesExactly) {
  TempDir t;
  // An extensible first clip: its fmt chunk travels to the output as it is.
  auto ext = fmt_payload(0xFFFE, 2, 44100, 16);
  // These bytes make the first clip's fmt chunk longer than what fmt_payload gives, so the
  // format_chunk comparison below would notice a chunk that was rebuilt or cut short.
  std::vector<std::uint8_t> tail{22, 0, 16, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  ext.insert(ext.end(), tail.begin(), tail.end());
  write_riff(t.path("a.wav"), {chunk("fmt ", ext), chunk("data", {1, 2, 3, 4, 5, 6, 7, 8})});
  write_pcm(t.path("b.wav"), 2, 44100, 16, {-1, 1, 300, -300});
  // Both --repeat flags follow a.wav, and the later one replaces the earlier: three copies, not
  // two or six. b.wav has none and is written once.
  ToolRun r = run_tool({"concat", "-i", t.path("a.wav"), "--repeat", "2", "--repeat", "3", "--input", t.path("b.wav"),
                        "-o", t.path("o.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The figures follow from 8 bytes x 3 plus 8 bytes x 1 = 32, and 32 / 4 bytes per frame = 8
  // frames. "clips" counts inputs, not repeats.
  EXPECT_EQ(r.out, "{\"bit_depth\":16,\"channels\":2,\"clips\":2,\"data_bytes\":32,\"frames\":8,\"output\":\"" +
                       t.path("o.wav") + "\",\"sample_rate\":44100,\"success\":true,\"type\":\"concat\"}\n");
  auto a = payload(t.path("a.wav")), b = payload(t.path("b.wav"));
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 3; ++i) want.insert(want.end(), a.begin(), a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(payload(t.path("o.wav")), want);
  EXPECT_EQ(qor::pcmwav::read(t.path("o.wav")).format_chunk, qor::pcmwav::read(t.path("a.wav")).format_chunk);
  EXPECT_EQ(sf_read(t.path("o.wav")).frames, 8);
}

TEST(Concat, OddDataIsPaddedForReaders) {
  TempDir t;
  // One mono 24-bit sample is 3 bytes, so three repeats give 9, an odd size.
  write_pcm(t.path("m.wav"), 1, 8000, 24, {1});
  ToolRun r = run_tool({"concat", "-i", t.path("m.wav"), "--repeat", "3", "-o", t.path("o.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.line()["data_bytes"], 9);
  // 44 header bytes, 9 data bytes and the pad byte that RIFF requires after an odd chunk. The pad
  // is in the file but not in data_bytes.
  EXPECT_EQ(read_bytes(t.path("o.wav")).size(), 44u + 9 + 1);
  EXPECT_EQ(sf_read(t.path("o.wav")).frames, 3);
}

TEST(Concat, Refusals) {
  TempDir t;
  write_pcm(t.path("a.wav"), 2, 44100, 16, {1, 2});
  write_pcm(t.path("r.wav"), 2, 48000, 16, {1, 2});
  // Six data bytes at 4 bytes per frame make one and a half frames.
  write_riff(t.path("ragged.wav"), {chunk("fmt ", fmt_payload(1, 2, 44100, 16)), chunk("data", {1, 2, 3, 4, 5, 6})});
  const std::string a = t.path("a.wav"), o = t.path("o.wav");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string code, message;
  };
  // Rows with two faults fix which one is reported. A bad number fails while flags are parsed, but
  // the repeat range is checked only after both paths are known to be present. Clips are examined
  // in order and numbered from 0, so the mismatch at clip 1 hides the missing file after it.
  const std::vector<Case> cases = {
      {{"--repeat", "2"}, 1, "INVALID_REPEAT", "--repeat must follow an --input"},
      {{"--repeat", "x"}, 2, "INVALID_NUMBER", "--repeat expects an integer, got 'x'"},
      {{"-i", a, "--repeat"}, 1, "MISSING_VALUE", "Missing value for --repeat"},
      {{"-o"}, 1, "MISSING_VALUE", "Missing value for --output"},
      {{"--x"}, 1, "UNKNOWN_FLAG", "Unknown flag: --x"},
      {{"-o", o}, 1, "MISSING_INPUT", "At least one --input is required"},
      {{"-i", a, "--repeat", "0"}, 1, "MISSING_OUTPUT", "--output is required"},
      {{"-i", a, "--repeat", "0", "-o", o}, 1, "INVALID_REPEAT", "--repeat must be in [1, 10000]"},
      {{"-i", a, "--repeat", "10001", "-o", o}, 1, "INVALID_REPEAT", "--repeat must be in [1, 10000]"},
      {{"-i", a, "-i", t.path("none.wav"), "-o", o}, 1, "AUDIO_FILE_ERROR", "Failed to open WAV: " + t.path("none.wav")},
      {{"-i", a, "-i", t.path("r.wav"), "-i", t.path("none.wav"), "-o", o}, 1, "FORMAT_MISMATCH",
       "WAV format mismatch at clip 1 (" + t.path("r.wav") +
           "): all inputs must share the same sample rate, bit depth, and channel layout (got 2ch 48000Hz 16-bit, "
           "expected 2ch 44100Hz 16-bit)"},
      {{"-i", a, "-i", t.path("ragged.wav"), "-o", o}, 1, "AUDIO_FILE_ERROR",
       "Input data size (6) is not a multiple of frame size (4) in " + t.path("ragged.wav")},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"concat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
  }
  // Must stay ahead of the last run, which writes this same path to show that 10000, the upper
  // limit, is accepted.
  EXPECT_FALSE(std::filesystem::exists(o));
  EXPECT_EQ(run_tool({"concat", "-i", a, "--repeat", "10000", "-o", o}).status, 0);
}

}  // namespace
}  // namespace qor_audio_tool_test
