// Decoding, conversion to 44.1 kHz and every decoder refusal, seen through
// the program: the fake network's drums stem is its input (gain 1), written
// at 44.1 kHz, so it shows the decoded audio. References come from sox and
// ffmpeg.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "splitter.hpp"

namespace qor_stem_splitter_test {
namespace {

namespace fs = std::filesystem;

struct Decode {
  TempDir dir;
  std::string models = dir.path("models");
  std::string out = dir.path("out");
  Decode() {
    fs::create_directory(models);
    write_gain_weights(models + "/htdemucs", {1, 0, 0, 0}, 4096);
  }
  Outcome split(const std::string& input) const {
    return run(Program::Fake,
               {"split", "--input", input, "--output-dir", out, "--model-path", models, "--model", "htdemucs"});
  }
  /// The decoded input: the drums stem, after a successful split.
  Sound decoded(const std::string& input) const {
    const Outcome r = split(input);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_sound(out + "/drums.wav");
  }
};

// A two-tone signal made by sox at the given rate and channel count.
void synth(const std::string& path, int rate, int channels, const std::string& extra = "") {
  shell("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " + extra + " " + path +
        " synth 0.5 sine 440 sine 1250 gain -3");
}

/// `text` with every {in} and {ref} replaced by the paths.
std::string with_paths(std::string text, const std::string& in, const std::string& ref = "") {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", in}, {"{ref}", ref}}) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, key.size(), value);
    }
  }
  return text;
}

Sound mono_to_stereo(const Sound& mono) {
  Sound out = mono;
  out.channels = 2;
  out.samples.clear();
  for (float v : mono.samples) out.samples.insert(out.samples.end(), {v, v});
  return out;
}

TEST(StemSplitterAudio, LosslessInputsAtTheSeparationRateDecodeExactly) {
  struct Case {
    std::string name;
    int channels;
    std::string encoding;
  };
  const std::vector<Case> cases = {
      {"pcm16.wav", 2, "-b 16"},          {"pcm8.wav", 2, "-b 8 -e unsigned"},
      {"pcm24.wav", 2, "-b 24"},          {"pcm32.wav", 2, "-b 32"},
      {"float.wav", 2, "-e float -b 32"}, {"double.wav", 2, "-e float -b 64"},
      {"mono.wav", 1, "-b 16"},           {"LOUD.WAV", 2, "-b 16"},
      {"s16.flac", 2, "-b 16"},           {"s24.flac", 2, "-b 24"},
      {"mono.flac", 1, "-b 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decode d;
    const std::string input = d.dir.path(c.name);
    synth(input, 44100, c.channels, c.encoding);
    const Sound got = d.decoded(input);
    Sound ref = read_sound(input);
    if (c.channels == 1) ref = mono_to_stereo(ref);
    EXPECT_EQ(got.channels, 2);
    EXPECT_EQ(got.rate, 44100);
    ASSERT_EQ(got.frames, ref.frames);
    EXPECT_EQ(max_difference(got, ref), 0.0);
  }
}

TEST(StemSplitterAudio, LossyInputsMatchAnIndependentDecoder) {
  struct Case {
    std::string name;
    std::string make;       ///< command writing {in}
    std::string reference;  ///< command decoding {in} to {ref}
    double tolerance;
  };
  const std::vector<Case> cases = {
      // sox reads Vorbis as floats, ours goes through 16-bit samples.
      {"a.ogg", "sox -n -r 44100 -c 2 {in} synth 0.5 sine 440 sine 1250 gain -3", "sox {in} -e float -b 32 {ref}",
       1.0 / 16384},
      // ffmpeg honours the encoder's delay and padding, as ours does.
      {"a.mp3",
       "ffmpeg -hide_banner -loglevel error -f lavfi -i sine=f=440:d=0.5:r=44100 -ac 2 -c:a libmp3lame -b:a 192k {in}",
       "ffmpeg -hide_banner -loglevel error -i {in} -c:a pcm_f32le {ref}", 1e-4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decode d;
    const std::string input = d.dir.path(c.name);
    const std::string ref_path = d.dir.path("ref.wav");
    shell(with_paths(c.make, input));
    shell(with_paths(c.reference, input, ref_path));
    const Sound got = d.decoded(input);
    const Sound ref = read_sound(ref_path);
    EXPECT_EQ(got.rate, 44100);
    EXPECT_EQ(got.frames, ref.frames);
    EXPECT_LT(max_difference(got, ref), c.tolerance);
  }
}

// Inputs at other rates are converted to 44.1 kHz; sox's own converter is
// the reference, away from the edges where the two filters' start-up differs.
TEST(StemSplitterAudio, OtherRatesAreConvertedTo44100) {
  for (const std::string name : {"a48k.wav", "a22k.flac", "a32k.ogg", "a96k.wav"}) {
    SCOPED_TRACE(name);
    const int rate = name[1] == '4' ? 48000 : name[1] == '2' ? 22050 : name[1] == '3' ? 32000 : 96000;
    Decode d;
    const std::string input = d.dir.path(name);
    synth(input, rate, 2);
    const std::string ref_path = d.dir.path("ref.wav");
    shell("sox " + input + " -e float -b 32 " + ref_path + " rate -v 44100");
    const Sound got = d.decoded(input);
    const Sound ref = read_sound(ref_path);
    EXPECT_EQ(got.rate, 44100);
    EXPECT_LE(got.frames, static_cast<std::int64_t>(std::floor(0.5 * 44100)) + 1);
    EXPECT_NEAR(static_cast<double>(got.frames), static_cast<double>(ref.frames), 2.0);
    Sound inner_got = got, inner_ref = ref;
    inner_got.samples.assign(got.samples.begin() + 2000, got.samples.end() - 2000);
    inner_ref.samples.assign(ref.samples.begin() + 2000, ref.samples.begin() + got.samples.size() - 2000);
    EXPECT_LT(max_difference(inner_got, inner_ref), 2e-3);
  }
}

TEST(StemSplitterAudio, DecodeRefusals) {
  struct Case {
    std::string name;  ///< made in the temp folder; {d} is the folder
    std::string make;  ///< shell command writing {in}, or "" for a file of `bytes`
    std::string bytes;
    std::string code;
    std::string message;  ///< {in} stands for the input path
  };
  const std::vector<Case> cases = {
      {"song.aiff", "", "x", "UNSUPPORTED_FORMAT", "unsupported extension '.aiff' for {in}"},
      {"noext", "", "x", "UNSUPPORTED_FORMAT", "unsupported extension '' for {in}"},
      {"dir.v2/noext", "", "x", "UNSUPPORTED_FORMAT", "unsupported extension '.v2/noext' for {in}"},
      {"SONG.M4A", "", "x", "UNSUPPORTED_FORMAT",
       ".m4a / AAC inputs are not supported by this build. Convert to .wav, .flac, .mp3, or .ogg first."},
      {"folder.wav", "mkdir {in}", "", "AUDIO_DECODE_FAILED", "drwav_init_file failed"},
      {"text.wav", "", "RIFF....WAVEjunk", "AUDIO_DECODE_FAILED", "drwav_init_file failed"},
      {"empty.wav", "sox -n -r 44100 -c 2 -b 16 {in} trim 0 0", "", "AUDIO_DECODE_FAILED",
       "drwav read 0 frames from {in}"},
      {"six.wav", "sox -n -r 44100 -c 6 -b 16 {in} synth 0.1 sine 440", "", "UNSUPPORTED_CHANNELS",
       "Only mono or stereo audio is supported (got 6 channels)"},
      {"alaw.wav", "sox -n -r 44100 -c 2 -e a-law {in} synth 0.1 sine 440", "", "AUDIO_DECODE_FAILED",
       "drwav_init_file failed"},
      {"low.wav", "sox -n -r 172 -c 2 -b 16 {in} synth 1 sine 40", "", "RESAMPLE_FAILED",
       "SRC ratio outside [1/256, 256] range."},
      {"text.flac", "", "not flac at all", "AUDIO_DECODE_FAILED", "drflac_open_file failed"},
      {"folder.flac", "mkdir {in}", "", "AUDIO_DECODE_FAILED", "drflac_open_file failed"},
      {"six.flac", "sox -n -r 44100 -c 6 -b 16 {in} synth 0.1 sine 440", "", "UNSUPPORTED_CHANNELS",
       "Only mono or stereo audio is supported (got 6 channels)"},
      {"empty.mp3", "", "", "AUDIO_DECODE_FAILED", "empty mp3 file: {in}"},
      {"text.mp3", "", std::string(3000, 'z'), "AUDIO_DECODE_FAILED", "no decodable mp3 frames in {in}"},
      {"folder.mp3", "mkdir {in}", "", "AUDIO_DECODE_FAILED", "fread failed: {in}"},
      {"text.ogg", "", "OggS but not really", "AUDIO_DECODE_FAILED", "stb_vorbis_decode_filename failed: {in}"},
      {"folder.ogg", "mkdir {in}", "", "AUDIO_DECODE_FAILED", "stb_vorbis_decode_filename failed: {in}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decode d;
    const std::string input = d.dir.path(c.name);
    fs::create_directories(fs::path(input).parent_path());
    if (c.make.empty()) {
      std::ofstream(input, std::ios::binary) << c.bytes;
    } else {
      shell(with_paths(c.make, input));
    }
    const Outcome r = d.split(input);
    const std::string message = with_paths(c.message, input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error(),
              (nlohmann::json{{"code", c.code}, {"message", message}, {"severity", "fatal"}, {"type", "error"}}));
    // Decoding comes before the model is looked at.
    EXPECT_TRUE(r.progress().empty()) << r.out;
  }
}

// A rate far below the converter's range is refused without first sizing
// an output for it (200,000 frames at 1 Hz would ask for 70 GB).
TEST(StemSplitterAudio, FarOffRateIsRefusedBeforeAnyOutputIsSized) {
  Decode d;
  const std::string input = d.dir.path("slow.wav");
  write_float_wav(input, 2, 1, std::vector<float>(400000, 0.1f));
  const Outcome r = d.split(input);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.error()["code"], "RESAMPLE_FAILED");
  EXPECT_EQ(r.error()["message"], "SRC ratio outside [1/256, 256] range.");
}

TEST(StemSplitterAudio, ShortWavDataReadsTheFramesPresent) {
  Decode d;
  const std::string input = d.dir.path("cut.wav");
  synth(input, 44100, 2, "-b 16");
  const Sound whole = read_sound(input);
  // Cut mid-frame: the header still claims the whole data chunk.
  auto bytes = read_bytes(input);
  bytes.resize(bytes.size() - 1001);
  write_bytes(input, bytes);
  const Sound got = d.decoded(input);
  ASSERT_EQ(got.frames, whole.frames - 1001 / 4 - 1);
  Sound head = whole;
  head.samples.resize(got.samples.size());
  EXPECT_EQ(max_difference(got, head), 0.0);
}

}  // namespace
}  // namespace qor_stem_splitter_test
