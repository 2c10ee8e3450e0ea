// The real program with small seeded models of the network, made by
// qor-stem-model-make: what the stems owe the mixture and the models, and
// damaged model files.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>

#include "splitter.hpp"

namespace qor_stem_splitter_test {
namespace {

namespace fs = std::filesystem;

// Each name is the base name of the WAV read back and the suffix of a fine-tuned model file, so
// index i ties stem i to htdemucs_ft_ plus that name.
const std::vector<std::string> kStemFiles = {"drums", "bass", "other", "vocals"};

// The arguments go into the command unquoted, so path and name must hold no spaces or shell
// characters. A failed run marks the test failed inside shell but does not stop the caller.
void make_model(const std::string& path, int seed, const std::string& name = "htdemucs", bool zero = false) {
  std::string command = std::string(QOR_STEM_MODEL_MAKE_PATH) + " --config tiny --seed " + std::to_string(seed) +
                        " --name " + name + " --out " + path;
  if (zero) command += " --zero";
  shell(command);
}

/// Stereo with distinct channels and a mean away from zero.
std::vector<float> song(int frames, float scale = 1.0f) {
  // Returns two interleaved samples per frame, left first. The scale multiplies the constant
  // offsets too, so song(n, 2.0f) is song(n) doubled sample by sample.
  std::vector<float> out;
  for (int t = 0; t < frames; ++t) {
    out.push_back(scale * (0.5f * std::sin(0.031f * t) + 0.2f * std::sin(0.0017f * t * t / 100.0f) + 0.05f));
    out.push_back(scale * (0.4f * std::cos(0.011f * t) - 0.1f));
  }
  return out;
}

// The paths are built from dir, so dir has to stay the first member. Only the models directory is
// created here; out is just a name.
struct Job {
  TempDir dir;
  std::string input = dir.path("in.wav");
  std::string models = dir.path("models");
  std::string out = dir.path("out");
  Job() { fs::create_directory(models); }
  // The output directory is a parameter so that one job can run several times and compare the
  // results.
  Outcome split(const std::string& model, const std::string& output) const {
    return run(Program::Real,
               {"split", "--input", input, "--output-dir", output, "--model-path", models, "--model", model});
  }
};

// Builds the lines in the form Outcome::progress() returns: the fixed stages around one separating
// line per expected percentage.
std::vector<std::string> progress_of(const std::vector<int>& percents) {
  std::vector<std::string> lines = {"loading_model 5", "loading_audio 15"};
  for (int p : percents) lines.push_back("separating " + std::to_string(p));
  lines.push_back("writing_stems 85");
  lines.push_back("complete 100");
  return lines;
}

// Zero output layers leave only the mixture's means; an anti-phase mixture
// has none, so its stems are silent. Frame counts are kept.
TEST(StemSeparation, ZeroOutputLayersGiveSilence) {
  Job j;
  std::vector<float> input;
  // The offset gives each channel a mean of its own, near 0.3 and -0.3, yet left and right cancel
  // at every frame.
  for (int t = 0; t < 10001; ++t) {
    const float v = 0.5f * std::sin(0.05f * t) + 0.3f;
    input.push_back(v);
    input.push_back(-v);
  }
  write_float_wav(j.input, 2, 44100, input);
  make_model(j.models + "/htdemucs.qstw", 3, "htdemucs", true);
  const Outcome r = j.split("htdemucs", j.out);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& stem : kStemFiles) {
    const Sound s = read_sound(j.out + "/" + stem + ".wav");
    // Fatal on purpose: with no samples read, the loop below would pass without checking anything.
    ASSERT_EQ(s.frames, 10001);
    for (float v : s.samples) ASSERT_LE(std::abs(v), 1e-9f) << stem;
  }
}

// Scaling the mixture scales the stems (the normalisation divides the scale
// out and puts it back); two runs write the same bytes.
TEST(StemSeparation, StemsScaleWithTheMixtureAndRepeat) {
  Job j;
  write_float_wav(j.input, 2, 44100, song(9000));
  make_model(j.models + "/htdemucs.qstw", 5);
  ASSERT_EQ(j.split("htdemucs", j.out).status, 0);
  ASSERT_EQ(j.split("htdemucs", j.dir.path("again")).status, 0);
  // The same input path is overwritten with the doubled song, so both runs on the first song have
  // to come before this.
  write_float_wav(j.input, 2, 44100, song(9000, 2.0f));
  ASSERT_EQ(j.split("htdemucs", j.dir.path("double")).status, 0);
  for (const auto& stem : kStemFiles) {
    SCOPED_TRACE(stem);
    EXPECT_EQ(read_bytes(j.out + "/" + stem + ".wav"), read_bytes(j.dir.path("again/" + stem + ".wav")));
    const Sound one = read_sound(j.out + "/" + stem + ".wav");
    const Sound two = read_sound(j.dir.path("double/" + stem + ".wav"));
    // Equal frame counts keep the index into two.samples within range in the loop below.
    ASSERT_EQ(one.frames, 9000);
    ASSERT_EQ(two.frames, 9000);
    double peak = 0.0;
    double worst = 0.0;
    for (std::size_t i = 0; i < one.samples.size(); ++i) {
      peak = std::max(peak, std::abs(2.0 * one.samples[i]));
      worst = std::max(worst, std::abs(2.0 * one.samples[i] - two.samples[i]));
    }
    // Silent stems would make worst and peak both 0 and satisfy the next check, so the stems must
    // first be shown to hold sound.
    EXPECT_GT(peak, 1e-3);
    // The tolerance is relative: a doubled peak of 0.5 allows a difference of 0.0005.
    EXPECT_LE(worst, 1e-3 * peak);
  }
}

// Each fine-tuned model's stem is that model's own stem when it runs alone,
// byte for byte; the input takes two segments, so each run reports 0, 1/2
// and 1.
TEST(StemSeparation, FineTunedStemsAreEachModelAlone) {
  Job j;
  write_float_wav(j.input, 2, 44100, song(10000));
  for (int i = 0; i < 4; ++i)
    make_model(j.models + "/htdemucs_ft_" + kStemFiles[i] + ".qstw", 40 + i, "htdemucs_ft_" + kStemFiles[i]);
  const Outcome ft = j.split("htdemucs_ft", j.out);
  ASSERT_EQ(ft.status, 0) << ft.err;
  // The span from 25 to 85 is shared by four models, 15 points each. The first passes 25, 32.5 and
  // 40, seen as 25, 32 and 40; the 40 comes twice because the second model starts where the first
  // ended.
  EXPECT_EQ(ft.progress(), progress_of({25, 32, 40, 40, 47, 55, 55, 62, 70, 70, 77, 85}));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(kStemFiles[i]);
    Job alone;
    fs::copy_file(j.input, alone.input);
    // The seed is that of fine-tuned model i, but the file carries the plain name, so the program
    // runs it as a single model.
    make_model(alone.models + "/htdemucs.qstw", 40 + i);
    const Outcome r = alone.split("htdemucs", alone.out);
    ASSERT_EQ(r.status, 0) << r.err;
    // A single model has the whole span of 60 points, so its halfway mark is 25 + 30 = 55.
    EXPECT_EQ(r.progress(), progress_of({25, 55, 85}));
    const auto mine = read_bytes(j.out + "/" + kStemFiles[i] + ".wav");
    // 44 bytes of header, then 10000 frames of two 4-byte floats.
    EXPECT_EQ(mine.size(), 44u + 10000 * 8);
    EXPECT_EQ(mine, read_bytes(alone.out + "/" + kStemFiles[i] + ".wav"));
  }
}

// A model file edited after it was made: the header rebuilt around the
// edit, the digest recomputed unless the edit is to the data behind it.
struct ModelFile {
  nlohmann::json header;
  std::vector<std::uint8_t> data;
  explicit ModelFile(const std::string& path) {
    const auto bytes = read_bytes(path);
    // The header length is little-endian at byte 8, after the 4-byte mark and the 4-byte number
    // weight_bytes writes. The top byte is widened to unsigned first, since shifting a value of
    // 128 or more by 24 does not fit a signed int.
    const std::uint32_t size = bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) | (std::uint32_t(bytes[11]) << 24);
    header = nlohmann::json::parse(bytes.begin() + 12, bytes.begin() + 12 + size);
    data.assign(bytes.begin() + 12 + size, bytes.end());
  }
  // data_bytes always follows the current data, so an edit that changes the length is not refused
  // for a stale count. Passing false keeps the digest read from the file.
  std::vector<std::uint8_t> bytes(bool fresh_digest = true) {
    header["data_bytes"] = data.size();
    if (fresh_digest) header["sha256"] = sha256_hex(data);
    return weight_bytes(header.dump(), data);
  }
  /// Moves tensor `index` to the end of the table and of the data.
  void drop(std::size_t index) {
    auto& table = header["tensors"];
    // Offset and size are copied out as numbers because the table entry they come from is erased
    // below.
    const std::size_t offset = table[index]["offset"];
    const std::size_t size = table[index]["bytes"];
    data.erase(data.begin() + static_cast<std::ptrdiff_t>(offset),
               data.begin() + static_cast<std::ptrdiff_t>(offset + size));
    table.erase(index);
    // Entries after the erased one began past its bytes, so their offsets fall by its size: with
    // tensors of 100, 40 and 60 bytes, dropping the first turns offsets 100 and 140 into 0 and 40.
    // This relies on the table being in data order.
    for (std::size_t i = index; i < table.size(); ++i)
      table[i]["offset"] = table[i]["offset"].get<std::size_t>() - size;
  }
};

TEST(StemSeparation, DamagedModelsAreRefusedWithTheReason) {
  Job j;
  write_float_wav(j.input, 2, 44100, song(100));
  const std::string made = j.dir.path("made.qstw");
  make_model(made, 7);
  const std::string file = j.models + "/htdemucs.qstw";
  struct Case {
    std::string what;
    std::function<std::vector<std::uint8_t>(ModelFile&)> edit;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing tensor",
       [](ModelFile& m) {
         m.drop(0);
         return m.bytes();
       },
       "missing tensor encoder.0.conv.weight"},
      {"extra tensor",
       [](ModelFile& m) {
         // The end is taken before the data grows, so the new entry points at its own four bytes.
         // One float matches the shape [1], which leaves the name as the only thing wrong.
         const std::size_t end = m.data.size();
         m.data.insert(m.data.end(), 4, 0);
         m.header["tensors"].push_back(
             {{"name", "encoder.9.conv.bias"}, {"shape", {1}}, {"offset", end}, {"bytes", 4}});
         return m.bytes();
       },
       "unexpected tensor encoder.9.conv.bias"},
      {"shape",
       [](ModelFile& m) {
         // Both shapes hold 256 values, so the byte count still fits and only the order of
         // dimensions differs.
         m.header["tensors"][0]["shape"] = {4, 8, 8, 1};
         return m.bytes();
       },
       "tensor encoder.0.conv.weight has shape [4, 8, 8, 1], expected [8, 4, 8, 1]"},
      {"infinite weight",
       [](ModelFile& m) {
         // Little-endian 0x7f800000, which is positive infinity as a 32-bit float. The digest is
         // recomputed, so it cannot be the reason for refusal.
         m.data[0] = 0;
         m.data[1] = 0;
         m.data[2] = 0x80;
         m.data[3] = 0x7f;
         return m.bytes();
       },
       "holds a value that is not finite"},
      {"changed weight, old digest",
       [](ModelFile& m) {
         // Byte 5 lies in the fraction bits of the second float, so the flipped bit leaves the
         // exponent alone and a finite weight stays finite. Only the old digest gives the change
         // away.
         m.data[5] ^= 0x10;
         return m.bytes(false);
       },
       "data digest does not match"},
      {"unknown setting",
       [](ModelFile& m) {
         m.header["config"]["lstm"] = 1;
         return m.bytes();
       },
       "unknown configuration key lstm"},
      {"missing setting",
       [](ModelFile& m) {
         m.header["config"].erase("nfft");
         return m.bytes();
       },
       "configuration lacks nfft"},
      {"setting out of range",
       [](ModelFile& m) {
         m.header["config"]["depth"] = 40;
         return m.bytes();
       },
       "configuration value out of range: depth"},
      {"inconsistent settings",
       [](ModelFile& m) {
         // 6 is twice 3, and 3 is odd, so no even stride can match it.
         m.header["config"]["kernel_size"] = 6;
         return m.bytes();
       },
       "kernel_size must be twice an even stride"},
      {"other sources",
       [](ModelFile& m) {
         m.header["config"]["sources"][0] = "piano";
         return m.bytes();
       },
       "the model's sources are not drums, bass, other, vocals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from the untouched file, so edits do not pile up.
    ModelFile m(made);
    write_bytes(file, c.edit(m));
    const Outcome r = j.split("htdemucs", j.out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error()["code"], "INFERENCE_FAILED");
    EXPECT_EQ(r.error()["message"], "load_demucs_model failed: " + file);
    // The detailed reason is free text on stderr beside the JSON error line; error() skips it, so
    // it is searched for in the raw text.
    EXPECT_NE(r.err.find("demucs: " + file + ": "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  }
  // The control: the same rebuilding without an edit must be accepted, which shows that the
  // refusals above come from the edits and not from ModelFile.
  ModelFile m(made);
  write_bytes(file, m.bytes());
  EXPECT_EQ(j.split("htdemucs", j.out).status, 0);
}

}  // namespace
}  // namespace qor_stem_splitter_test
