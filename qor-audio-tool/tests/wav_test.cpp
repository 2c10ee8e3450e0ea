// The float WAV reader and the atomic writers, checked against fixtures built
// byte by byte and read back by libsndfile.

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "qor_audio_tool/atomic_file.hpp"
#include "qor_audio_tool/wav.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

namespace wav = qor::wav;

// Returns the message of the exception f throws, or an empty string when it throws nothing, so
// comparing with a non-empty message also fails when no error was raised. Exceptions not derived
// from std::exception pass through and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(WavRead, ScalesEveryEncodingToFullScale) {
  TempDir t;
  struct Case {
    std::uint16_t bits;
    std::vector<std::int32_t> codes;
    std::vector<float> want;
  };
  // The divisor is 2^(bits-1), so the lowest code gives exactly -1 and the highest stays just
  // below 1. Eight-bit codes are unsigned with silence at 128: 255 gives (255-128)/128 = 127/128.
  const std::vector<Case> cases = {
      {8, {0, 128, 255}, {-1.0f, 0.0f, 127.0f / 128.0f}},
      {16, {-32768, 16384, 32767}, {-1.0f, 0.5f, 32767.0f / 32768.0f}},
      {24, {-8388608, 1, 8388607}, {-1.0f, 1.0f / 8388608.0f, static_cast<float>(8388607.0 / 8388608.0)}},
      {32, {INT32_MIN, 1 << 30, 0}, {-1.0f, 0.5f, 0.0f}},
  };
  for (const auto& c : cases) {
    write_pcm(t.path("a.wav"), 1, 22050, c.bits, c.codes);
    auto w = wav::read(t.path("a.wav"));
    EXPECT_EQ(w.samples, c.want) << c.bits;
    EXPECT_EQ(w.bits_per_sample, c.bits);
    EXPECT_FALSE(w.is_float);
    EXPECT_EQ(w.sample_rate, 22050u);
  }
  // Doubles are narrowed to float on reading, and values beyond full scale such as -3.0 must come
  // back unclipped.
  write_float(t.path("d.wav"), 2, 48000, {0.25, -3.0, 1e-3, 2.0}, 64);
  auto d = wav::read(t.path("d.wav"));
  EXPECT_TRUE(d.is_float);
  EXPECT_EQ(d.channels, 2);
  EXPECT_EQ(d.samples, (std::vector<float>{0.25f, -3.0f, 1e-3f, 2.0f}));
}

TEST(WavRead, ExtensibleFormResolvesToItsSubFormat) {
  TempDir t;
  auto fmt = fmt_payload(0xFFFE, 1, 44100, 32);
  std::vector<std::uint8_t> ext{22, 0, 32, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
  fmt.insert(fmt.end(), ext.begin(), ext.end());
  float f = 0.75f;
  std::vector<std::uint8_t> data(4);
  std::memcpy(data.data(), &f, 4);
  // The LIST chunk comes first and holds an odd three bytes, so the reader has to pass over a
  // chunk it does not use before it finds the format.
  write_riff(t.path("x.wav"), {chunk("LIST", {1, 2, 3}), chunk("fmt ", fmt), chunk("data", data)});
  auto w = wav::read(t.path("x.wav"));
  EXPECT_TRUE(w.is_float);
  EXPECT_EQ(w.samples, std::vector<float>{0.75f});
}

TEST(WavRead, Refusals) {
  TempDir t;
  const std::string p = t.path("bad.wav");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(p) << "not a wav at all";
  EXPECT_EQ(error_of([&] { wav::read(p); }), "Failed to open WAV: " + p);
  EXPECT_EQ(error_of([&] { wav::read(t.path("none.wav")); }), "Failed to open WAV: " + t.path("none.wav"));
  // A data chunk that promises 4 frames over 2 frames of bytes.
  auto data_head = chunk("data", {1, 0, 2, 0});
  // Byte 4 is the low byte of the chunk's size, after the four-byte id. It now says 8 bytes, which
  // is 4 mono 16-bit frames, while the payload still has 4 bytes.
  data_head[4] = 8;
  write_riff(p, {chunk("fmt ", fmt_payload(1, 1, 8000, 16)), data_head});
  EXPECT_EQ(error_of([&] { wav::read(p); }), "Short read on WAV: expected 4 frames, got 2");
  // The structure is well formed here and only the channel count of zero is wrong.
  write_riff(p, {chunk("fmt ", fmt_payload(1, 0, 8000, 16)), chunk("data", {})});
  EXPECT_EQ(error_of([&] { wav::read(p); }), "WAV header invalid or file too large: " + p);
}

TEST(WavWrite, PcmRoundTripsBitIdentical) {
  TempDir t;
  for (std::uint16_t bits : {16, 24}) {
    std::vector<std::int32_t> codes;
    const std::int32_t top = bits == 16 ? 32767 : 8388607;
    // Both ends of the range and their neighbours are included, where a wrong scale or clamp would
    // show first. A float holds 24 significant bits, so even the 24-bit codes survive the trip
    // exactly.
    for (std::int32_t v : {-top - 1, -top, -12345, -1, 0, 1, 777, top - 1, top}) codes.push_back(v);
    write_pcm(t.path("in.wav"), 1, 44100, bits, codes);
    auto w = wav::read(t.path("in.wav"));
    wav::write_atomic(t.path("out.wav"), w.samples, w.sample_rate, w.channels, w.bits_per_sample, w.is_float);
    // Whole files are compared, so the header must match too. Nine 24-bit mono codes make 27
    // bytes, which brings the pad byte into the comparison.
    EXPECT_EQ(read_bytes(t.path("out.wav")), read_bytes(t.path("in.wav"))) << bits;
    auto sf = sf_read(t.path("out.wav"));
    EXPECT_EQ(sf.frames, static_cast<int>(codes.size()));
  }
}

TEST(WavWrite, PcmConversionClampsAndRoundsHalfToEven) {
  // Positive full scale has no code of its own: 1.0 * 32768 is 32768, which is clamped to 32767.
  // Ties go to the even neighbour, so 2.5 becomes 2 but 3.5 becomes 4, and NaN becomes silence.
  const std::vector<std::pair<float, std::int32_t>> cases16 = {
      {1.5f, 32767}, {-1.5f, -32768}, {1.0f, 32767}, {-1.0f, -32768}, {2.5f / 32768, 2},
      {3.5f / 32768, 4}, {2.6f / 32768, 3}, {-2.5f / 32768, -2}, {std::nanf(""), 0}};
  for (const auto& [x, want] : cases16) EXPECT_EQ(wav::float_to_pcm(x, 16), want) << x;
  EXPECT_EQ(wav::float_to_pcm(1.0f, 24), 8388607);
  EXPECT_EQ(wav::float_to_pcm(0.5f / 8388608, 24), 0);
}

TEST(WavWrite, FormatChoiceAndFrameCount) {
  TempDir t;
  struct Case {
    std::uint16_t bits;
    bool is_float;
    int sf_subtype;
  };
  // 8-bit and 32-bit PCM sources cannot be written back as such: float instead.
  for (const Case& c : std::vector<Case>{{16, false, SF_FORMAT_PCM_16}, {24, false, SF_FORMAT_PCM_24},
                                         {8, false, SF_FORMAT_FLOAT}, {32, false, SF_FORMAT_FLOAT},
                                         {32, true, SF_FORMAT_FLOAT}, {64, true, SF_FORMAT_FLOAT}}) {
    // Five samples over two channels make two whole frames, so the final 0.125 must not be
    // written. The third sample, 1.5, opens the second frame and shows whether overs are kept.
    wav::write_atomic(t.path("o.wav"), {0.5f, -0.25f, 1.5f, 0.0f, 0.125f}, 32000, 2, c.bits, c.is_float);
    auto sf = sf_read(t.path("o.wav"));
    EXPECT_EQ(sf.format & SF_FORMAT_SUBMASK, c.sf_subtype) << c.bits;
    EXPECT_EQ(sf.frames, 2) << "a trailing partial frame is dropped";
    EXPECT_EQ(sf.sample_rate, 32000);
    if (c.sf_subtype == SF_FORMAT_FLOAT) {
      EXPECT_EQ(sf.samples[2], 1.5) << "float keeps overs";
    }
  }
  // No samples still gives a complete file: a 44-byte header whose RIFF size is 44 - 8 = 36 and
  // whose data size is 0.
  wav::write_atomic(t.path("e.wav"), {}, 8000, 1, 16, false);
  auto b = read_bytes(t.path("e.wav"));
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(b[4] | (b[5] << 8), 36);
  EXPECT_EQ(b[40] | b[41] | b[42] | b[43], 0);
  EXPECT_EQ(error_of([&] { wav::write_atomic(t.path("z.wav"), {1}, 8000, 0, 16, false); }),
            "write_atomic: channels must be > 0");
}

TEST(WavWrite, OddDataSizeIsPadded) {
  TempDir t;
  wav::write_atomic(t.path("o.wav"), {0.1f}, 8000, 1, 24, false);
  auto b = read_bytes(t.path("o.wav"));
  // The header takes 44 bytes, the one sample 3 and the pad 1. The RIFF size counts the pad, but
  // the data size at byte 40 stays 3.
  ASSERT_EQ(b.size(), 48u);
  EXPECT_EQ(b[4], 40);  // 36 + 3 + pad
  EXPECT_EQ(b[40], 3);
  EXPECT_EQ(b[47], 0);
  EXPECT_EQ(sf_read(t.path("o.wav")).frames, 1);
}

TEST(WavWrite, FoldersAreCreatedAndNoTemporaryIsLeft) {
  TempDir t;
  const std::string target = t.path("a/b/c/out.wav");
  wav::write_atomic(target, {0.0f, 0.5f}, 8000, 1, 16, false);
  EXPECT_TRUE(std::filesystem::exists(target));
  // The directory iterator lists dot files as well, so a leftover temporary would raise this count
  // to 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path("a/b/c")), {}), 1);
  // The temporary sits in the target's own folder, which keeps the final rename within one file
  // system. A bare file name gets no folder prefix.
  EXPECT_EQ(wav::make_tmp_path("out/take.wav"), "out/.take.wav.tmp." + std::to_string(::getpid()));
  EXPECT_EQ(wav::make_tmp_path("take.wav"), ".take.wav.tmp." + std::to_string(::getpid()));
}

TEST(WavWrite, FailedRenameRemovesTheTemporary) {
  TempDir t;
  // A file cannot be renamed over a directory, so the write gets as far as the rename and fails
  // there.
  std::filesystem::create_directories(t.path("target.wav/inside"));
  auto msg = error_of([&] { wav::write_atomic(t.path("target.wav"), {0.0f}, 8000, 1, 16, false); });
  EXPECT_EQ(msg.rfind("Atomic rename failed: ", 0), 0u) << msg;
  EXPECT_FALSE(std::filesystem::exists(wav::make_tmp_path(t.path("target.wav"))));
}

TEST(WavWrite, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  TempDir t;
  const std::string victim = t.path("victim.txt");
  std::ofstream(victim) << "keep";
  const std::string target = t.path("out.wav");
  // The temporary name depends only on the target and the process id, so the test can occupy it
  // beforehand. Writing through the link would overwrite victim.txt, and renaming the link would
  // leave a symlink at the target; the checks below cover both.
  std::filesystem::create_symlink(victim, wav::make_tmp_path(target));
  wav::write_atomic(target, {0.25f}, 8000, 1, 16, false);
  std::ifstream in(victim);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(sf_read(target).frames, 1);
  EXPECT_FALSE(std::filesystem::is_symlink(target));
}

TEST(AtomicWavWriter, StreamsCommitsAndCleansUp) {
  TempDir t;
  {
    wav::AtomicWavWriter w(t.path("p.wav"), 8000, 2, 24, false);
    std::int32_t s[] = {-8388608, 8388607, 1, -1, 5, 6};
    // Counts are in frames, not samples: two frames use s[0] to s[3], so the next call starts at s
    // + 4.
    w.write_pcm(s, 2);
    w.write_pcm(s + 4, 1);
    // The refusal depends on the writer's kind, even for zero frames, and leaves the writer
    // usable: the commit after it still yields all three frames.
    EXPECT_EQ(error_of([&] { w.write_float(nullptr, 0); }), "AtomicWavWriter: write_float on a PCM writer");
    w.commit();
  }
  auto sf = sf_read(t.path("p.wav"));
  EXPECT_EQ(sf.frames, 3);
  // libsndfile returns 24-bit samples as ints shifted to the top of 32 bits, hence the shift by 8.
  EXPECT_EQ(sf.ints, (std::vector<std::int32_t>{INT32_MIN, 8388607 << 8, 1 << 8, -(1 << 8), 5 << 8, 6 << 8}));
  {
    wav::AtomicWavWriter w(t.path("f.wav"), 8000, 1, 32, true);
    EXPECT_EQ(error_of([&] { w.write_pcm(nullptr, 0); }), "AtomicWavWriter: write_pcm on a float writer");
    float f[] = {0.5f};
    // The scope ends without a commit, so destroying the writer must discard both the target and
    // its temporary. Only p.wav may remain in the folder.
    w.write_float(f, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(t.path("f.wav")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.dir()), {}), 1);
  // Unlike write_atomic, which falls back to float for 8-bit PCM, the streaming writer refuses the
  // format.
  EXPECT_EQ(error_of([&] { wav::AtomicWavWriter(t.path("x.wav"), 8000, 1, 8, false); }),
            "AtomicWavWriter: unsupported format");
  EXPECT_EQ(error_of([&] { wav::AtomicWavWriter(t.path("x.wav"), 8000, 0, 16, false); }),
            "AtomicWavWriter: channels must be > 0");
}

}  // namespace
}  // namespace qor_audio_tool_test
