// The command line: subcommands, every refusal of the split flags with its
// exact error line, and the checks the split command makes before the
// separation run.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "splitter.hpp"

namespace qor_stem_splitter_test {
namespace {

// Checks the whole contract of a refused call: exit status 1, one fatal error line on stderr and
// nothing on stdout. The empty stdout also proves that no progress line was printed, so the
// refusal came before model loading began.
void expect_one_error(const Outcome& r, const std::string& code, const std::string& message) {
  EXPECT_EQ(r.status, 1);
  const auto error = r.error();
  // Comparing the whole object, not single fields, also catches a key that was added or lost.
  EXPECT_EQ(error, (nlohmann::json{{"code", code}, {"message", message}, {"severity", "fatal"}, {"type", "error"}}));
  // Exactly the compact, key-sorted line and nothing more on stderr.
  EXPECT_EQ(r.err, error.dump() + "\n");
  EXPECT_TRUE(r.out_lines().empty()) << r.out;
}

TEST(StemSplitterCli, PingAnswersWithTheVersionAndIgnoresTheRest) {
  for (const auto& args : {std::vector<std::string>{"ping"}, {"ping", "--input", "x", "junk"}}) {
    const Outcome r = run(Program::Real, args);
    EXPECT_EQ(r.status, 0);
    // Compared as raw text, so key order and spacing count too. The version is spelled out, so a
    // change to kVersion must be made here as well.
    EXPECT_EQ(r.out, "{\"status\":\"ok\",\"type\":\"ping\",\"version\":\"0.2.0\"}\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(StemSplitterCli, SubcommandRefusals) {
  expect_one_error(run(Program::Real, {}), "USAGE", "usage: qor-stem-splitter <ping|split> [args...]");
  // Subcommands are matched with their exact case, so "Ping" is not "ping".
  expect_one_error(run(Program::Real, {"Ping"}), "UNKNOWN_SUBCOMMAND",
                   "unknown subcommand 'Ping' (expected: ping, split)");
  // The arguments after an unknown subcommand are not parsed; the message names the subcommand
  // alone.
  expect_one_error(run(Program::Real, {"separate", "--input", "a.wav"}), "UNKNOWN_SUBCOMMAND",
                   "unknown subcommand 'separate' (expected: ping, split)");
}

TEST(StemSplitterCli, SplitFlagRefusals) {
  struct Case {
    std::vector<std::string> args;
    // Value of the model path variable for the run. The cases about a missing --model-path depend
    // on it: with nullopt the flag is absent and nothing stands in for it, with "" the variable is
    // there but empty, and both must be refused alike.
    std::optional<std::string> env;
    std::string message;
  };
  // A complete command line that the parser accepts, so that what `with` appends is the only thing
  // wrong in those cases.
  const std::vector<std::string> base = {"--input", "a.wav", "--output-dir", "out", "--model-path", "m"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // Expected messages follow the order of the checks. Flags are read left to right first, so
  // "--bogus" is reported although --output-dir is missing too. Only then are the input, the
  // output folder and the model path required, in that order. For the rate, 99999999999 fits 64
  // bits but not 32 and is refused as not an integer, while 384001 is one above the limit and gets
  // the limit's message.
  const std::vector<Case> cases = {
      {{}, "m", "--input is required"},
      {{"--output-dir", "out", "--model-path", "m"}, std::nullopt, "--input is required"},
      {{"--input", "", "--output-dir", "out", "--model-path", "m"}, std::nullopt, "--input is required"},
      {{"--input", "a.wav", "--model-path", "m"}, std::nullopt, "--output-dir is required"},
      {{"--input", "a.wav", "--output-dir", ""}, "m", "--output-dir is required"},
      {{"--input", "a.wav", "--output-dir", "out"},
       std::nullopt,
       "--model-path is required (or set QOR_STEM_SPLITTER_MODEL_PATH)"},
      {{"--input", "a.wav", "--output-dir", "out", "--model-path", ""},
       "",
       "--model-path is required (or set QOR_STEM_SPLITTER_MODEL_PATH)"},
      {{"--input"}, std::nullopt, "--input requires a value"},
      {with({"--output-sample-rate"}), std::nullopt, "--output-sample-rate requires a value"},
      {{"--input", "a.wav", "--bogus", "1"}, std::nullopt, "unknown flag: --bogus"},
      {{"--input=a.wav", "--output-dir", "out"}, std::nullopt, "unknown flag: --input=a.wav"},
      {{"song.wav"}, std::nullopt, "unknown flag: song.wav"},
      // The flag word is checked before its value is looked for.
      {with({"--Model"}), std::nullopt, "unknown flag: --Model"},
      {with({"--output-sample-rate", "abc"}), std::nullopt, "--output-sample-rate requires an integer (got 'abc')"},
      {with({"--output-sample-rate", ""}), std::nullopt, "--output-sample-rate requires an integer (got '')"},
      {with({"--output-sample-rate", "99999999999"}), std::nullopt,
       "--output-sample-rate requires an integer (got '99999999999')"},
      {with({"--output-sample-rate", "Hz48000"}), std::nullopt,
       "--output-sample-rate requires an integer (got 'Hz48000')"},
      {with({"--output-sample-rate", "-1"}), std::nullopt, "--output-sample-rate must be >= 0 (0 = passthrough)"},
      {with({"--output-sample-rate", "384001"}), std::nullopt, "--output-sample-rate must be <= 384000 Hz"},
      // Each occurrence is checked as it is read, even when a later one is good.
      {with({"--output-sample-rate", "-5", "--output-sample-rate", "0"}), std::nullopt,
       "--output-sample-rate must be >= 0 (0 = passthrough)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"split"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    // The files named in these cases need not exist, because parsing ends before the input is
    // looked at.
    expect_one_error(run(Program::Real, args, c.env), "BAD_ARGS", c.message);
  }
}

// Accepted command lines reach the input check, which names the input used.
TEST(StemSplitterCli, AcceptedFlagsReachTheInputCheck) {
  TempDir dir;
  const std::string out = dir.path("out");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    // The path the error must name, which shows which --input was used.
    std::string missing_input;
  };
  // The inputs must not exist, so the bare names rely on the working directory having no a.wav or
  // --odd.wav. The cases show that the last --input wins, that a value may start with dashes, that
  // an empty --model-path falls back to the environment, that 384000 is still allowed, that "
  // +48000Hz" is read as 48000, and that the parser lets an unknown model name through.
  const std::vector<Case> cases = {
      {{"--input", "first.wav", "--input", dir.path("second.wav"), "--output-dir", out, "--model-path", "m"},
       std::nullopt,
       dir.path("second.wav")},
      {{"--input", "--odd.wav", "--output-dir", out, "--model-path", "m"}, std::nullopt, "--odd.wav"},
      {{"--input", "a.wav", "--output-dir", out, "--model-path", ""}, "/models", "a.wav"},
      {{"--input", "a.wav", "--output-dir", out, "--model-path", "m", "--output-sample-rate", "384000"},
       std::nullopt,
       "a.wav"},
      {{"--input", "a.wav", "--output-dir", out, "--model-path", "m", "--output-sample-rate", " +48000Hz"},
       std::nullopt,
       "a.wav"},
      {{"--input", "a.wav", "--output-dir", out, "--model-path", "m", "--model", "nonsense"}, std::nullopt, "a.wav"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"split"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.missing_input);
    expect_one_error(run(Program::Real, args, c.env), "INPUT_NOT_FOUND", "input file not found: " + c.missing_input);
    // The input is checked before the output folder is made.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

TEST(StemSplitterCli, InputWhoseStatusCannotBeTaken) {
  TempDir dir;
  // With its extension the name is 304 bytes long, above the 255 that common Linux file systems
  // allow. Taking its status therefore fails with an error other than "not found", which has a
  // message of its own.
  const std::string input = dir.path(std::string(300, 'a') + ".wav");
  expect_one_error(run(Program::Real,
                       {"split", "--input", input, "--output-dir", dir.path("out"), "--model-path", "m"}),
                   "INPUT_NOT_FOUND", "cannot examine input file: " + input + " (File name too long)");
  EXPECT_FALSE(std::filesystem::exists(dir.path("out")));
}

TEST(StemSplitterCli, OutputFolderThatCannotBeCreated) {
  TempDir dir;
  // The input has to exist, or the earlier input check would end the run before the folder is
  // tried.
  write_float_wav(dir.path("in.wav"), 2, 44100, std::vector<float>(200, 0.25f));
  std::ofstream(dir.path("file")) << "x";
  // A regular file stands where the folder should be, first as the folder itself and then as its
  // parent.
  for (const std::string& out : {dir.path("file"), dir.path("file") + "/below"}) {
    const Outcome r =
        run(Program::Real, {"split", "--input", dir.path("in.wav"), "--output-dir", out, "--model-path", "m"});
    EXPECT_EQ(r.status, 1);
    const auto error = r.error();
    EXPECT_EQ(error["code"], "OUTPUT_WRITE_FAILED");
    // Only the start is compared, because the rest is the library's own error text.
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("create_directories failed: ")) << error;
    EXPECT_TRUE(r.progress().empty());
  }
}

// The model name is checked by the run, after decoding: a good input reaches
// it, a bad input fails first.
TEST(StemSplitterCli, ModelNameIsCheckedAfterDecoding) {
  TempDir dir;
  write_float_wav(dir.path("in.wav"), 2, 44100, std::vector<float>(200, 0.25f));
  std::ofstream(dir.path("bad.wav")) << "not a wav";
  // The weights folder is never created. The expected error still names the model, so the name is
  // checked before the folder is looked for. The capitals make it unsupported, as the comparison
  // is exact.
  const std::vector<std::string> rest = {"--output-dir",   dir.path("out"), "--model-path",
                                         dir.path("none"), "--model",       "HTDEMUCS"};
  auto split = [&](const std::string& input) {
    std::vector<std::string> args = {"split", "--input", input};
    args.insert(args.end(), rest.begin(), rest.end());
    return run(Program::Real, args);
  };
  const Outcome good = split(dir.path("in.wav"));
  expect_one_error(good, "INFERENCE_FAILED", "unsupported model 'HTDEMUCS' (supported: htdemucs, htdemucs_ft)");
  // The output folder is made before the run starts, so it is there even though the run failed.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path("out")));
  // This file exists and so passes the input check; it is the decoder that refuses it.
  expect_one_error(split(dir.path("bad.wav")), "AUDIO_DECODE_FAILED", "drwav_init_file failed");
}

// A sample that is not a number would spread through the network and come
// out as whole segments of every stem that are not numbers: the input is
// refused before the run, naming the first such sample.
TEST(StemSplitterCli, ANonFiniteSampleIsRefusedBeforeTheRun) {
  TempDir dir;
  struct Case {
    float bad;
    std::size_t at;
  };
  // One case for each kind of non-finite value, at the first sample, the last one and one between.
  // The index counts interleaved samples, not frames: sample 7 is the second channel of frame 3.
  for (const Case c : {Case{std::nanf(""), 7}, Case{INFINITY, 0}, Case{-INFINITY, 199}}) {
    std::vector<float> samples(200, 0.25f);
    samples[c.at] = c.bad;
    const std::string in = dir.path("in.wav");
    write_float_wav(in, 2, 44100, samples);
    // The model folder does not exist, so a run that got past decoding would print a progress line
    // and then fail with a different code.
    const Outcome r = run(Program::Real, {"split", "--input", in, "--output-dir", dir.path("out"), "--model-path",
                                          dir.path("none"), "--model", "htdemucs"});
    expect_one_error(r, "AUDIO_DECODE_FAILED", in + ": sample " + std::to_string(c.at) + " is not finite");
  }
}

TEST(StemSplitterCli, TextThatIsNotUtf8StillGivesOneLine) {
  // Neither byte can occur in UTF-8. The JSON writer would throw on them by default, and the
  // caller would see INTERNAL in place of the real error.
  const Outcome r = run(Program::Real, {"bad\xff\xfe"});
  EXPECT_EQ(r.status, 1);
  // Each bad byte becomes its own U+FFFD, written EF BF BD in UTF-8, so two bytes give two marks.
  EXPECT_EQ(r.error()["message"], "unknown subcommand 'bad\xEF\xBF\xBD\xEF\xBF\xBD' (expected: ping, split)");
}

TEST(StemSplitterCli, ControlCharactersAreEscapedLowerCase) {
  const Outcome r = run(Program::Real, {"a\x1f\n\"b"});
  // The raw text is compared because parsing would undo the escapes and hide how they were
  // spelled.
  EXPECT_EQ(r.err,
            "{\"code\":\"UNKNOWN_SUBCOMMAND\",\"message\":\"unknown subcommand 'a\\u001f\\n\\\"b' (expected: ping, "
            "split)\",\"severity\":\"fatal\",\"type\":\"error\"}\n");
}

}  // namespace
}  // namespace qor_stem_splitter_test
