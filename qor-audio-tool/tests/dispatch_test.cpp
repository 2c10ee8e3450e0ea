// The command frame: dispatch, the shared flag parser, the numeric parsers and
// the shape of result and error lines.

#include <gtest/gtest.h>

#include "qor_audio_tool/json_out.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

// With no arguments the usage text travels as the message of an ordinary error line, and stdout
// stays empty. The list of commands is compared whole, so adding, renaming or reordering a command
// means changing this string.
TEST(Dispatch, NoCommandWordGivesTheUsageText) {
  ToolRun r = run_tool({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.code(), "UNKNOWN_COMMAND");
  EXPECT_EQ(r.message(),
            "Usage: qor-audio-tool <command> [options]\nCommands: ping, time-stretch, trim-range, analyze, onset, "
            "gain, normalize, limit, pitch-shift, filter, filter-sweep, tape-stop, echo, eq, loudness, compress, "
            "reverb, detect-key, convert, mix, concat, peaks, vox, rhythm, master, kick-profile");
}

// Ping succeeds even with a flag that no command defines, whereas gain refuses unknown flags.
TEST(Dispatch, PingIgnoresItsArguments) {
  ToolRun r = run_tool({"ping", "--input", "x", "--whatever"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"status\":\"ok\",\"success\":true,\"type\":\"ping\",\"version\":\"2.0.0\"}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Dispatch, WordsAreMatchedExactly) {
  // Case, a missing letter and a trailing space each prevent a match, and --help has no special
  // meaning. An empty word still counts as a word: it gives "Unknown command: " with nothing after
  // it, not the usage text.
  for (std::string word : {"Gain", "--help", "gai", "gain ", ""}) {
    ToolRun r = run_tool({word});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.code(), "UNKNOWN_COMMAND") << word;
    EXPECT_EQ(r.message(), "Unknown command: " + word);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Dispatch, ErrorLineHasFourSortedKeys) {
  // --db is missing as well, but the input path is checked first. The whole line is compared,
  // which fixes the key order and the closing newline.
  ToolRun r = run_tool({"gain"});
  EXPECT_EQ(r.err,
            "{\"code\":\"MISSING_INPUT\",\"message\":\"--input is required\",\"severity\":\"fatal\",\"type\":"
            "\"error\"}\n");
  EXPECT_EQ(r.status, 1);
}

// The arguments leave out the command word, which the loop puts in front.
struct Refusal {
  std::vector<std::string> args;
  int status;
  std::string code;
  std::string message;
};

TEST(ParseIo, RefusalsInArgumentOrder) {
  // Flags are read left to right and the first fault ends the run, so "--db x" is reported before
  // the unknown --gain after it. Only then are input, output and --db checked for presence, in
  // that order, and the file is opened last. An empty path counts as missing.
  const std::vector<Refusal> cases = {
      {{"--input"}, 1, "MISSING_VALUE", "Missing value for --input"},
      {{"-i"}, 1, "MISSING_VALUE", "Missing value for --input"},
      {{"-i", "a.wav", "-o"}, 1, "MISSING_VALUE", "Missing value for --output"},
      {{"-i", "", "-o", "b.wav", "--db", "1"}, 1, "MISSING_INPUT", "--input is required"},
      {{"-i", "a.wav", "--db", "1"}, 1, "MISSING_OUTPUT", "--output is required"},
      {{"--gain", "3", "-i", "a.wav"}, 1, "UNKNOWN_FLAG", "Unknown flag: --gain"},
      {{"--db"}, 1, "MISSING_VALUE", "--db requires a value"},
      {{"--db", "x", "--gain"}, 2, "INVALID_NUMBER", "--db expects a finite number, got 'x'"},
      {{"-i", "a.wav", "-o", "b.wav"}, 1, "MISSING_DB", "--db is required"},
      {{"-i", "/nonexistent/a.wav", "-o", "b.wav", "--db", "0"}, 1, "AUDIO_FILE_ERROR",
       "Failed to open WAV: /nonexistent/a.wav"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"gain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ToolRun r = run_tool(args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_EQ(r.code(), c.code) << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ParseIo, LaterPathsWinAndValuesAreTakenAsTheyAre) {
  TempDir t;
  write_pcm(t.path("a.wav"), 1, 8000, 16, {1, 2, 3});
  // The first input doesn't exist, so success shows that only the last path is opened. After -o
  // the next word is taken as its value even when it looks like a flag, while --json in a flag's
  // place is accepted.
  ToolRun r = run_tool({"gain", "--json", "-i", t.path("missing.wav"), "--input", t.path("a.wav"), "-o",
                    t.path("x.wav"), "-o", "--json", "--db", "0", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.line()["output"], "--json");
  // The output name is relative, so the file landed in the working directory, outside the
  // temporary one, and has to be removed by hand.
  std::filesystem::remove("--json");
}

TEST(NumberParsing, DoublesFollowStrtodOnTheWholeText) {
  TempDir t;
  write_pcm(t.path("a.wav"), 1, 8000, 16, {0});
  // strtod skips leading blanks and reads exponents and hexadecimal, so these forms are part of
  // the accepted syntax.
  const std::vector<std::pair<std::string, double>> accepted = {{"1e3", 1000.0}, {" 5", 5.0}, {"0x10", 16.0},
                                                                 {"-0.5", -0.5}};
  for (const auto& [text, value] : accepted) {
    ToolRun r = run_tool({"gain", "-i", t.path("a.wav"), "-o", t.path("o.wav"), "--db", text});
    ASSERT_EQ(r.status, 0) << text << r.err;
    EXPECT_EQ(r.line()["gain_db"].get<double>(), value) << text;
  }
  // A trailing blank is refused though a leading one is not, because the whole text must be
  // consumed. strtod does parse nan and inf, and 1e999 overflows to infinity, so a separate
  // finiteness check has to reject them.
  for (std::string text : {"5 ", "5dB", "", "nan", "inf", "-inf", "1e999"}) {
    ToolRun r = run_tool({"gain", "-i", t.path("a.wav"), "-o", t.path("o.wav"), "--db", text});
    EXPECT_EQ(r.status, 2) << text;
    EXPECT_EQ(r.message(), "--db expects a finite number, got '" + text + "'");
  }
}

// The parsers end the process on bad input, so each refusal runs in a child process through
// EXPECT_EXIT, which checks the exit status and matches stderr against a pattern.
TEST(NumberParsingDeathTest, IntegersAreWholeAndInRange) {
  using qor::json_out::parse_int_arg;
  using qor::json_out::parse_ll_arg;
  EXPECT_EQ(parse_ll_arg("+7", "--n"), 7);
  EXPECT_EQ(parse_int_arg("-2147483648", "--n"), -2147483648LL);
  EXPECT_EXIT(parse_ll_arg("7.0", "--n"), ::testing::ExitedWithCode(2), "--n expects an integer, got '7.0'");
  EXPECT_EXIT(parse_ll_arg("12abc", "--n"), ::testing::ExitedWithCode(2), "expects an integer, got '12abc'");
  // One more than the largest 64-bit value is reported as not an integer, the same as malformed
  // text.
  EXPECT_EXIT(parse_ll_arg("9223372036854775808", "--n"), ::testing::ExitedWithCode(2),
              "expects an integer, got '9223372036854775808'");
  // 2147483648 fits in 64 bits but is one past the 32-bit maximum, so it gets the separate range
  // message.
  EXPECT_EXIT(parse_int_arg("2147483648", "--n"), ::testing::ExitedWithCode(2),
              "\"--n is out of range: 2147483648\"");
}

TEST(JsonLine, DoublesKeepTheirFormAndInvalidUtf8IsReplaced) {
  using qor::json_out::dump_line;
  // Keys come out sorted whatever the order given, a whole double keeps its ".0", and infinity
  // becomes null because JSON has no number for it.
  EXPECT_EQ(dump_line({{"b", 6.0}, {"a", 0.1}, {"c", std::numeric_limits<double>::infinity()}}),
            "{\"a\":0.1,\"b\":6.0,\"c\":null}");
  // A path that is not UTF-8 must not cost the error line.
  ToolRun r = run_tool({"gain", "-i", "bad\xff.wav", "-o", "o.wav", "--db", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.code(), "AUDIO_FILE_ERROR");
  // The byte 0xFF can't occur in UTF-8. It is replaced by U+FFFD, the three bytes seen here, and
  // the rest of the path is kept.
  EXPECT_EQ(r.message(), "Failed to open WAV: bad\xEF\xBF\xBD.wav");
}

}  // namespace
}  // namespace qor_audio_tool_test
