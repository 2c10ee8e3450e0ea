// The separation run with the fake network (source s = gain[s] x input):
// weight lookup and loading, segmenting and blending, progress, and the
// stems and result line.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

#include <unistd.h>

#include "splitter.hpp"

namespace qor_stem_splitter_test {
namespace {

namespace fs = std::filesystem;

// The position in this list is the source index: model i of a fine-tuned set is named after entry
// i, gains[i] belongs to it, and the tests read its stem from kStems[i] + ".wav". Reordering it
// breaks that link.
const std::vector<std::string> kStems = {"drums", "bass", "other", "vocals"};

// A stereo test signal with distinct channels and no two frames alike.
std::vector<float> mixture(int frames) {
  // Samples are interleaved, first channel then second, so the result holds 2 * frames values and
  // a test can compare it with a stem's samples index by index.
  std::vector<float> out;
  for (int t = 0; t < frames; ++t) {
    // The first channel sweeps upward in pitch. The product is evaluated from the left in double,
    // so t * t is not formed as an int, and frames + 1.0 keeps the divisor above zero.
    out.push_back(0.6f * static_cast<float>(std::sin(0.013 * t * t / (frames + 1.0) + 0.1 * t)));
    // The offset of -0.3 puts the second channel between -0.7 and 0.1, so a swap of the channels
    // or a lost offset shows. Frame 0, for example, is 0 and 0.1.
    out.push_back(0.4f * static_cast<float>(std::cos(0.07 * t)) - 0.3f);
  }
  return out;
}

// A folder tree for one run. Members are initialised in the order they are declared, so dir has to
// stay first: the three paths after it are made by calling dir.path().
struct Split {
  TempDir dir;
  std::string input = dir.path("in.wav");
  std::string models = dir.path("models");
  std::string out = dir.path("out");

  // Creates only the model folder, which must exist before weight files are written into it. The
  // output folder is left to the program under test.
  Split() { fs::create_directory(models); }
  // Runs the split command on this fixture's own paths. Tests that need another output or model
  // folder, or the environment variable, call run() directly instead.
  Outcome run_split(const std::string& model, std::vector<std::string> more = {},
                    Program program = Program::Fake) const {
    std::vector<std::string> args = {"split",        "--input", input,     "--output-dir", out,
                                     "--model-path", models,    "--model", model};
    // The extra flags follow the fixed ones, for example {"--output-sample-rate", "48000"}; with
    // an empty list the command line stays as built above.
    args.insert(args.end(), more.begin(), more.end());
    return run(program, args);
  }
  /// Four fine-tuned files; model i keeps `own` of its own source, 9 elsewhere.
  void fine_tuned(float segment, const std::vector<float>& own = {0.5f, 0.25f, -1.0f, 2.0f}) const {
    for (int i = 0; i < 4; ++i) {
      std::vector<float> gains(4, 9.0f);
      // With the default gains, model 1 gets {9, 0.25, 9, 9}. A stem taken from the wrong model
      // would come out at 9 times the input, which no expected stem has.
      gains[i] = own[i];
      write_gain_weights(models + "/htdemucs_ft_" + kStems[i] + ".th", gains, segment);
    }
  }
};

// Builds the full list of progress lines of a successful run around the percentages of the
// separation. {25, 55, 85}, for example, gives seven lines, from "loading_model 5" to "complete
// 100".
std::vector<std::string> separating(const std::vector<int>& percents) {
  std::vector<std::string> lines = {"loading_model 5", "loading_audio 15"};
  for (int p : percents) lines.push_back("separating " + std::to_string(p));
  lines.push_back("writing_stems 85");
  lines.push_back("complete 100");
  return lines;
}

// Two segments give the fractions 0, 0.5 and 1 for each separation.
TEST(StemSplitterRun, ProgressOfBothSetUps) {
  Split s;
  // 150 frames do not fit into one segment of 100, so each model has to work through more than one
  // segment.
  write_float_wav(s.input, 2, 44100, mixture(150));
  s.fine_tuned(100);
  const Outcome ft = s.run_split("htdemucs_ft");
  ASSERT_EQ(ft.status, 0) << ft.err;
  // The separation covers 25 to 85, which gives each of the four models 15 points. The middle of
  // the first is 25 + 7.5 = 32.5, reported as 32, so fractions are cut off. 40, 55 and 70 come
  // twice because one model ends where the next begins.
  EXPECT_EQ(ft.progress(), separating({25, 32, 40, 40, 47, 55, 55, 62, 70, 70, 77, 85}));

  // "htdemucs" is in the fine-tuned names too: leave only the single file.
  for (const auto& name : kStems) fs::remove(s.models + "/htdemucs_ft_" + name + ".th");
  write_gain_weights(s.models + "/htdemucs.bin", {1, 0, 0, 0}, 100);
  const Outcome single = s.run_split("htdemucs");
  ASSERT_EQ(single.status, 0) << single.err;
  // One model takes the whole span of 60 points, so its halfway point is 25 + 30 = 55.
  EXPECT_EQ(single.progress(), separating({25, 55, 85}));
}

// Many short segments: each stem is its gain times the input, exactly, so
// the segments and their blends put the mixture back together; and model i
// gives stem i only.
TEST(StemSplitterRun, SegmentsBlendBackToTheInputExactly) {
  // The lengths cover an input far shorter than the segment of 64, one frame either side of it and
  // an exact fit, then long inputs that are not a multiple of it: 1000 is 15 segments and 40
  // frames, 1037 is 16 and 13.
  for (const int frames : {1, 63, 64, 65, 1000, 1037}) {
    SCOPED_TRACE(frames);
    // A new fixture for each length, so a stem left by the previous run cannot stand in for one
    // that was not written.
    Split s;
    const auto input = mixture(frames);
    write_float_wav(s.input, 2, 44100, input);
    // Each gain is a power of two, with or without a sign, so multiplying a float by it changes
    // only the exponent or sign and rounds nothing. That is what allows the exact comparison
    // below; a gain such as 0.3 would bring rounding into it.
    const std::vector<float> gains = {0.5f, 0.25f, -1.0f, 2.0f};
    s.fine_tuned(64, gains);
    const Outcome r = s.run_split("htdemucs_ft");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int i = 0; i < 4; ++i) {
      const Sound stem = read_sound(s.out + "/" + kStems[i] + ".wav");
      EXPECT_EQ(stem.rate, 44100);
      EXPECT_EQ(stem.channels, 2);
      // The frame count is asserted before the samples are indexed, because the loop runs over the
      // input's length and would read past the end of a shorter stem.
      ASSERT_EQ(stem.frames, frames);
      for (std::size_t k = 0; k < input.size(); ++k) {
        ASSERT_EQ(stem.samples[k], gains[i] * input[k]) << kStems[i] << " sample " << k;
      }
    }
  }
}

TEST(StemSplitterRun, ResultLine) {
  Split s;
  write_float_wav(s.input, 2, 44100, mixture(10));
  write_gain_weights(s.models + "/htdemucs", {1, 1, 1, 1}, 8);
  // A trailing slash on the output folder must not change the paths reported: both forms are
  // checked against the same text, with one slash before each file name.
  for (const std::string& folder : {s.out, s.out + "/"}) {
    const Outcome r = run(Program::Fake, {"split", "--input", s.input, "--output-dir", folder, "--model-path", s.models,
                                          "--model", "htdemucs"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Standard error must hold no JSON at all on success, and an opening brace is taken as its
    // sign.
    EXPECT_EQ(r.err.find('{'), std::string::npos) << r.err;
    const std::string o = s.out;
    // Compared as text, not as parsed JSON, so the order of the keys counts too. The object keys
    // are in alphabetical order, while stem_names keeps the order of the sources.
    const std::string expected =
        "{\"model\":\"htdemucs\",\"stem_names\":[\"drums\",\"bass\",\"other\",\"vocals\"],"
        "\"stems\":{\"bass\":\"" +
        o + "/bass.wav\",\"drums\":\"" + o + "/drums.wav\",\"other\":\"" + o + "/other.wav\",\"vocals\":\"" + o +
        "/vocals.wav\"},\"success\":true,\"type\":\"stem-split\"}\n";
    // The result closes standard output; free-text lines of the separation
    // come before it and are not JSON.
    ASSERT_GE(r.out.size(), expected.size());
    // The size check above has to come first: the subtraction is unsigned and would wrap on a
    // shorter output, making substr throw instead of giving a readable failure.
    EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
    EXPECT_NE(r.out.find("demucs: "), std::string::npos);
  }
}

TEST(StemSplitterRun, ModelFolderFromTheEnvironment) {
  Split s;
  write_float_wav(s.input, 2, 44100, mixture(10));
  write_gain_weights(s.models + "/htdemucs", {1, 1, 1, 1}, 8);
  // A missing flag and a flag with an empty value both count as no folder given, so in both cases
  // the folder handed to run() as its last argument must be used.
  for (const std::vector<std::string>& flag : {std::vector<std::string>{}, {"--model-path", ""}}) {
    std::vector<std::string> args = {"split", "--input", s.input, "--output-dir", s.out, "--model", "htdemucs"};
    args.insert(args.end(), flag.begin(), flag.end());
    const Outcome r = run(Program::Fake, args, s.models);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // A flag that names a folder wins over the variable.
  const Outcome r = run(Program::Fake,
                        {"split", "--input", s.input, "--output-dir", s.out, "--model", "htdemucs", "--model-path",
                         s.dir.path("absent")},
                        s.models);
  // The variable still points at a folder with good weights here, so a success would mean that the
  // flag had been ignored.
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.error()["message"].get<std::string>().starts_with("model directory does not exist: " + s.dir.path("absent")));
}

TEST(StemSplitterRun, RelativeOutputFolderGivesRelativePaths) {
  Split s;
  write_float_wav(s.input, 2, 44100, mixture(10));
  write_gain_weights(s.models + "/htdemucs", {1, 1, 1, 1}, 8);
  // The working directory belongs to the whole test process, so it is kept here to be put back
  // after the run.
  const fs::path here = fs::current_path();
  fs::current_path(s.dir.path(""));
  const Outcome r = run(Program::Fake, {"split", "--input", s.input, "--output-dir", "rel/", "--model-path", s.models,
                                        "--model", "htdemucs"});
  // Put back before the first assertion: a failing ASSERT leaves the test at once, and later tests
  // would then start inside this test's temporary folder.
  fs::current_path(here);
  ASSERT_EQ(r.status, 0) << r.err;
  const auto result = r.out_lines().back();
  // "rel/" gives "rel/vocals.wav", neither made absolute nor given a second slash. The check below
  // shows that the path was resolved from the working directory of the run.
  EXPECT_EQ(result["stems"]["vocals"], "rel/vocals.wav");
  EXPECT_TRUE(fs::exists(s.dir.path("rel/vocals.wav")));
}

TEST(StemSplitterRun, StemRates) {
  Split s;
  const auto input = mixture(4410);
  write_float_wav(s.input, 2, 44100, input);
  // Drums carry the input unchanged and the other three stems are silent, so the drums file can be
  // compared with the input itself.
  write_gain_weights(s.models + "/htdemucs", {1, 0, 0, 0}, 1000);

  // 48 kHz: converted, with the header of a 48 kHz float stem.
  const Outcome r48 = s.run_split("htdemucs", {"--output-sample-rate", "48000"});
  ASSERT_EQ(r48.status, 0) << r48.err;
  const auto bytes = read_bytes(s.out + "/drums.wav");
  ASSERT_GE(bytes.size(), 44u);
  // Reads a little-endian number. The top byte is made unsigned before the shift by 24, since a
  // byte of 128 or more would otherwise reach the sign bit of an int; it also makes the whole
  // result unsigned.
  auto u32 = [&](std::size_t at) {
    return bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (std::uint32_t(bytes[at + 3]) << 24);
  };
  auto u16 = [&](std::size_t at) { return bytes[at] | (bytes[at + 1] << 8); };
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
  // The RIFF size leaves out the first eight bytes, the tag and the size field itself.
  EXPECT_EQ(u32(4), bytes.size() - 8);
  // Format tag 3 is floating-point samples in the WAV format; the next field is the channel count.
  EXPECT_EQ(u16(20), 3);
  EXPECT_EQ(u16(22), 2);
  EXPECT_EQ(u32(24), 48000u);
  // Bytes per second: 48000 frames of 2 channels at 4 bytes each make 384000. The two fields that
  // follow are the 8 bytes of a frame and the 32 bits of a sample.
  EXPECT_EQ(u32(28), 384000u);
  EXPECT_EQ(u16(32), 8);
  EXPECT_EQ(u16(34), 32);
  EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
  // The samples start right after a header of 44 bytes and run to the end of the file, with no
  // chunk behind them.
  EXPECT_EQ(u32(40), bytes.size() - 44);
  const Sound stem = read_sound(s.out + "/drums.wav");
  EXPECT_EQ(stem.rate, 48000);
  // 4410 frames at 44.1 kHz last 0.1 s, which is 4800 frames at 48 kHz. The converter may differ
  // by up to two frames.
  EXPECT_NEAR(static_cast<double>(stem.frames), 4800.0, 2.0);
  // sox converts the same input; the two converters agree closely away from the ends.
  shell("sox " + s.input + " -r 48000 " + s.dir.path("sox48.wav"));
  const Sound ref = read_sound(s.dir.path("sox48.wav"));
  Sound inner = stem, inner_ref = ref;
  // The indices count interleaved samples, so this keeps frames 200 to 4499 of about 4800 and
  // drops both ends. Both sounds must be cut at the same places to stay aligned.
  inner.samples.assign(stem.samples.begin() + 400, stem.samples.begin() + 9000);
  inner_ref.samples.assign(ref.samples.begin() + 400, ref.samples.begin() + 9000);
  EXPECT_LT(max_difference(inner, inner_ref), 2e-3);

  // 0 keeps 44.1 kHz, sample for sample; an existing stem is replaced.
  write_bytes(s.out + "/bass.wav", std::vector<std::uint8_t>(100000, 7));
  const Outcome r0 = s.run_split("htdemucs", {"--output-sample-rate", "0"});
  ASSERT_EQ(r0.status, 0) << r0.err;
  const Sound same = read_sound(s.out + "/drums.wav");
  EXPECT_EQ(same.rate, 44100);
  EXPECT_EQ(same.samples, input);
  // The whole stem is 44 + 35280 = 35324 bytes, less than the 100000 written beforehand, so
  // leftovers of the old file would show in the size.
  EXPECT_EQ(read_bytes(s.out + "/bass.wav").size(), 44u + 4410 * 8);

  // 172 Hz is beyond the converter's range: the run fails at the first stem,
  // after the separation.
  const Outcome low = s.run_split("htdemucs", {"--output-sample-rate", "172"});
  EXPECT_EQ(low.status, 1);
  EXPECT_EQ(low.error()["code"], "RESAMPLE_FAILED");
  EXPECT_EQ(low.error()["message"], "SRC ratio outside [1/256, 256] range.");
  EXPECT_EQ(low.progress().back(), "writing_stems 85");
}

// A stem cut short by the file-size limit is a failure that counts the
// frames written; the part written stays on disk.
TEST(StemSplitterRun, ShortStemWriteIsAFailure) {
  // A full stem needs 44 + 10000 * 8 = 80044 bytes, so the limit of 40000 given to run() stops it
  // about halfway. The input is just as large, but the test writes it itself, before the limited
  // run.
  Split s;
  write_float_wav(s.input, 2, 44100, mixture(10000));
  write_gain_weights(s.models + "/htdemucs", {1, 1, 1, 1}, 4096);
  const Outcome r =
      run(Program::Fake,
          {"split", "--input", s.input, "--output-dir", s.out, "--model-path", s.models, "--model", "htdemucs"},
          RunOptions{std::nullopt, 40000});
  EXPECT_EQ(r.status, 1);
  const auto error = r.error();
  EXPECT_EQ(error["code"], "OUTPUT_WRITE_FAILED");
  const std::string message = error["message"];
  ASSERT_TRUE(message.starts_with("drwav wrote ") && message.ends_with(" of 10000 frames")) << message;
  // "drwav wrote " is 12 characters long, so the number starts at index 12, and stol stops at the
  // space after it. The assertion on the message's form above guarantees that the prefix is there.
  const long written = std::stol(message.substr(12));
  EXPECT_LT(written, 10000);
  EXPECT_EQ(r.progress().back(), "writing_stems 85");
  // The first failed stem ends the run, so the next one is not even created.
  EXPECT_FALSE(fs::exists(s.out + "/bass.wav"));
  // The header counts what was written.
  const Sound part = read_sound(s.out + "/drums.wav");
  EXPECT_EQ(part.frames, written);
}

TEST(StemSplitterRun, WeightLookupAndLoading) {
  const std::string em = "\u2014";
  struct Case {
    std::string what;
    std::string model;
    std::vector<std::string> files;  ///< gain weight files made in the model folder
    std::string message;             ///< "" for success; {m} stands for the model folder
    // Compared only when a message is expected; the cases that succeed leave it empty.
    std::vector<std::string> progress;
  };
  // The weights are looked up before the audio is loaded, so a failed lookup leaves this one
  // progress line.
  const std::vector<std::string> loading = {"loading_model 5"};
  const std::vector<Case> cases = {
      {"no vocals",
       "htdemucs_ft",
       {"htdemucs_ft_drums.th", "htdemucs_ft_bass.th", "htdemucs_ft_other.th"},
       "no fine-tuned weights for 'vocals' found in {m} (looked for *htdemucs_ft_vocals*)",
       loading},
      {"no single",
       "htdemucs_ft",
       {},
       "no fine-tuned weights for 'drums' found in {m} (looked for *htdemucs_ft_drums*)",
       loading},
      {"name anywhere",
       "htdemucs_ft",
       {"a-htdemucs_ft_drums", "b-htdemucs_ft_bass.x", "htdemucs_ft_other", "weights-htdemucs_ft_vocals.bin"},
       "",
       {}},
      {"case matters",
       "htdemucs_ft",
       {"htdemucs_ft_drums", "htdemucs_ft_bass", "htdemucs_ft_other", "HTDEMUCS_FT_VOCALS.bin"},
       "no fine-tuned weights for 'vocals' found in {m} (looked for *htdemucs_ft_vocals*)",
       loading},
      {"single missing", "htdemucs", {"HTDEMUCS.bin"}, "no 'htdemucs' weights found in {m}", loading},
      {"single found", "htdemucs", {"weights.htdemucs.bin"}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Split s;
    write_float_wav(s.input, 2, 44100, mixture(40));
    // A file that matches no search word lies in every folder, so the lookup has to pass over it
    // and the "no single" case is not an empty folder.
    std::ofstream(s.models + "/README") << "weights go here";
    for (const auto& f : c.files) write_gain_weights(s.models + "/" + f, {1, 1, 1, 1}, 16);
    const Outcome r = s.run_split(c.model);
    // A success has no message to check. It must also skip the lines below, because replacing at
    // the npos that find returns for an empty text would throw.
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      continue;
    }
    std::string message = c.message;
    message.replace(message.find("{m}"), 3, s.models);
    EXPECT_EQ(r.status, 1);
    // The whole object is compared, so an extra or missing field fails as well as a wrong message.
    EXPECT_EQ(
        r.error(),
        (nlohmann::json{{"code", "INFERENCE_FAILED"}, {"message", message}, {"severity", "fatal"}, {"type", "error"}}));
    EXPECT_EQ(r.progress(), c.progress);
  }
}

TEST(StemSplitterRun, ModelFolderThatIsNotAFolder) {
  Split s;
  write_float_wav(s.input, 2, 44100, mixture(40));
  std::ofstream(s.dir.path("plain")) << "x";
  // A path that does not exist and a path to a regular file get the same message, whichever model
  // is asked for.
  for (const std::string& folder : {s.dir.path("absent"), s.dir.path("plain")}) {
    for (const char* model : {"htdemucs", "htdemucs_ft"}) {
      const Outcome r = run(Program::Fake, {"split", "--input", s.input, "--output-dir", s.out, "--model-path", folder,
                                            "--model", model});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.error()["message"],
                "model directory does not exist: " + folder +
                    " \u2014 pass --model-path or set QOR_STEM_SPLITTER_MODEL_PATH to a directory containing the "
                    "ggml weights (htdemucs_ft_{drums,bass,other,vocals} or htdemucs). See "
                    "qor-stem-splitter/README.md for where to download them.");
      EXPECT_EQ(r.progress(), std::vector<std::string>{"loading_model 5"});
    }
  }
}

// Every damaged or foreign weight file is refused by the loader, before any
// separation, with the reason on standard error; so is a gain file in the
// real program, whose network needs its own settings and tensors.
TEST(StemSplitterRun, WeightFilesThatDoNotLoad) {
  // Four floats of gain and one of segment: 16 + 4 = 20 bytes of data. The cases below are
  // departures from this file.
  const std::vector<RawTensor> good = {{"gain", {4}, {1, 1, 1, 1}}, {"segment", {1}, {16}}};
  const auto good_bytes = weight_bytes("htdemucs", nlohmann::json::object(), good);
  std::vector<std::uint8_t> good_data;
  for (const auto& t : good) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(t.data.data());
    good_data.insert(good_data.end(), b, b + t.data.size() * 4);
  }
  // The file is a fixed part of 12 bytes, the JSON header and then the data, so the header's
  // length is what remains after taking off the 12 and the 20.
  const std::size_t header_size = good_bytes.size() - 12 - good_data.size();
  const auto good_header = nlohmann::json::parse(good_bytes.begin() + 12, good_bytes.begin() + 12 + header_size);
  // Edits a copy of the finished bytes and repairs nothing, so the header keeps the sizes and
  // digest of the undamaged data.
  auto with = [&](std::function<void(std::vector<std::uint8_t>&)> edit) {
    auto b = good_bytes;
    edit(b);
    return b;
  };
  // Edits the parsed header and puts a file together again around the good data, so the text is
  // still valid JSON and the loader gets as far as the field that was changed.
  auto header = [&](std::function<void(nlohmann::json&)> edit) {
    auto h = good_header;
    edit(h);
    return weight_bytes(h.dump(), good_data);
  };
  const float nan = std::nanf("");
  const auto no_config = nlohmann::json::object();
  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  };
  // Some values worked out: gain fills bytes 0 to 15, so segment at offset 20 leaves a gap of 4. A
  // shape of {4} needs 16 bytes, so 12 is wrong. The huge shape has 2^124 elements, which wraps to
  // 0 in 64 bits and would then agree with its empty data, so the loader has to catch the overflow
  // itself. The last two files are well formed and are refused because of the network they
  // describe.
  const std::vector<Case> cases = {
      {"empty", {}, "not a weight file"},
      {"bad magic", with([](auto& b) { b[0] = 'X'; }), "not a weight file"},
      {"other version", with([](auto& b) { b[4] = 1; }), "unknown weight file version"},
      {"header past the end", with([](auto& b) { b[10] = 0x7f; }), "header runs past the end"},
      {"truncated", with([](auto& b) { b.pop_back(); }), "data size does not match the file"},
      {"trailing byte", with([](auto& b) { b.push_back(0); }), "data size does not match the file"},
      {"bad digest", with([](auto& b) { b.back() ^= 1; }), "data digest does not match"},
      {"not json", weight_bytes("{\"model\":", good_data), "header is not a JSON object"},
      {"no model", header([](auto& h) { h.erase("model"); }), "header names no model"},
      {"model name breaks lines", header([](auto& h) { h["model"] = "htdemucs\n{}"; }), "header names no model"},
      {"no digest", header([](auto& h) { h.erase("sha256"); }), "header has no digest"},
      {"gap between tensors", header([](auto& h) { h["tensors"][1]["offset"] = 20; }), "bad offset of tensor segment"},
      {"size against shape", header([](auto& h) { h["tensors"][0]["bytes"] = 12; }), "bad size of tensor gain"},
      {"negative dimension", header([](auto& h) { h["tensors"][0]["shape"] = {-4}; }), "bad shape of tensor gain"},
      {"not finite", weight_bytes("htdemucs", no_config, {{"gain", {4}, {1, nan, 1, 1}}, {"segment", {1}, {16}}}),
       "tensor gain holds a value that is not finite"},
      {"zero dimension", weight_bytes("htdemucs", no_config, {{"gain", {0}, {}}, {"segment", {1}, {16}}}),
       "bad shape of tensor gain"},
      {"huge shape", weight_bytes("htdemucs", no_config, {{"gain", {1u << 31, 1u << 31, 1u << 31, 1u << 31}, {}}}),
       "tensor gain is too large"},
      {"rank five",
       weight_bytes("htdemucs", no_config, {{"gain", {1, 1, 1, 1, 4}, {1, 1, 1, 1}}, {"segment", {1}, {16}}}),
       "bad rank of tensor gain"},
      {"duplicate name",
       weight_bytes("htdemucs", no_config, {{"gain", {4}, {1, 1, 1, 1}}, {"gain", {4}, {1, 1, 1, 1}}}),
       "duplicate tensor gain"},
      {"wrong shape", weight_bytes("htdemucs", no_config, {{"gain", {2, 2}, {1, 1, 1, 1}}, {"segment", {1}, {16}}}),
       "not a gain network"},
      {"segment too short", weight_bytes("htdemucs", no_config, {{"gain", {4}, {1, 1, 1, 1}}, {"segment", {1}, {2}}}),
       "unusable network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Split s;
    write_float_wav(s.input, 2, 44100, mixture(40));
    const std::string file = s.models + "/htdemucs.bin";
    write_bytes(file, c.bytes);
    const Outcome r = s.run_split("htdemucs");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error()["code"], "INFERENCE_FAILED");
    EXPECT_EQ(r.error()["message"], "load_demucs_model failed: " + file);
    EXPECT_EQ(r.progress(), std::vector<std::string>{"loading_model 5"});
    // The message in the result names only the file; the reason goes to standard error. The
    // newline in the search text makes sure the reason ends the line.
    EXPECT_NE(r.err.find("demucs: " + file + ": " + c.reason + "\n"), std::string::npos) << r.err;
  }
  {
    // A file past 2 GiB is refused without being read (sparse here).
    Split s;
    write_float_wav(s.input, 2, 44100, mixture(40));
    const std::string file = s.models + "/htdemucs.bin";
    write_bytes(file, good_bytes);
    // This makes 2147483649 bytes, one more than 2 GiB. The good bytes stay at the front, so the
    // magic and version cannot be the reason for the refusal.
    fs::resize_file(file, (std::uintmax_t{1} << 31) + 1);
    const Outcome r = s.run_split("htdemucs");
    EXPECT_EQ(r.error()["message"], "load_demucs_model failed: " + file);
    EXPECT_NE(r.err.find("file larger than 2 GiB"), std::string::npos) << r.err;
  }
  Split s;
  write_float_wav(s.input, 2, 44100, mixture(40));
  write_bytes(s.models + "/htdemucs.bin", good_bytes);
  const Outcome real = s.run_split("htdemucs", {}, Program::Real);
  EXPECT_EQ(real.error()["message"], "load_demucs_model failed: " + s.models + "/htdemucs.bin");
  EXPECT_NE(real.err.find("configuration lacks"), std::string::npos) << real.err;
  // The fake program accepts the very same file, so the refusal above comes from the real
  // network's needs and not from a fault in good_bytes, on which the other cases rest.
  EXPECT_EQ(s.run_split("htdemucs").status, 0);
}

// Candidates are regular files whose names hold the search word, in byte
// order; the header decides which one is the wanted model.
TEST(StemSplitterRun, HeaderChoosesTheFile) {
  Split s;
  write_float_wav(s.input, 2, 44100, mixture(40));
  // A folder whose name holds the search word and sorts first; it must be skipped as not being a
  // regular file.
  fs::create_directory(s.models + "/a-htdemucs.dir");
  write_gain_weights(s.models + "/b-htdemucs_ft_vocals.bin", {2, 2, 2, 2}, 16);
  write_bytes(s.models + "/c-htdemucs-damaged.bin", {'Q', 'S'});
  // The gains tell the files apart: 1 gives back the input, while the file before the damaged one
  // would double it and the file after this one would triple it.
  write_gain_weights(s.models + "/d-htdemucs.bin", {1, 1, 1, 1}, 16);
  write_gain_weights(s.models + "/e-htdemucs.bin", {3, 3, 3, 3}, 16);
  const Outcome r = s.run_split("htdemucs");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("from " + s.models + "/d-htdemucs.bin\n"), std::string::npos) << r.out;
  // Equal samples mean a gain of 1, so the file named in the output is also the one that was used.
  // The damaged file sorts earlier and did not stop the run.
  EXPECT_EQ(read_sound(s.out + "/drums.wav").samples, read_sound(s.input).samples);

  // Only files that name other models, and a damaged one: the damaged one is reported.
  fs::remove(s.models + "/d-htdemucs.bin");
  fs::remove(s.models + "/e-htdemucs.bin");
  const Outcome damaged = s.run_split("htdemucs");
  EXPECT_EQ(damaged.error()["message"], "load_demucs_model failed: " + s.models + "/c-htdemucs-damaged.bin");
  fs::remove(s.models + "/c-htdemucs-damaged.bin");
  const Outcome none = s.run_split("htdemucs");
  // With the damaged file gone, only the folder and the file for another model are left, and that
  // counts as nothing found, not as a failed load.
  EXPECT_EQ(none.error()["message"], "no 'htdemucs' weights found in " + s.models);
}

TEST(StemSplitterRun, UnreadableModelFolder) {
  // Root is not held back by permission bits, so the run would succeed and the checks would fail
  // for no fault of the program.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  Split s;
  write_float_wav(s.input, 2, 44100, mixture(40));
  fs::permissions(s.models, fs::perms::none);
  const Outcome r = s.run_split("htdemucs");
  // The rights are given back right after the run, before the checks, so the folder can be listed
  // and removed again when the fixture goes away.
  fs::permissions(s.models, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error()["code"], "INFERENCE_FAILED");
  EXPECT_NE(r.error()["message"].get<std::string>().find("Permission denied"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qor_stem_splitter_test
