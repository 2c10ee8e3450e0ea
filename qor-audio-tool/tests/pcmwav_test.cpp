// The byte-level PCM WAV layer: chunk walking, refusals, format comparison,
// sample codecs and the atomic writer.

#include <gtest/gtest.h>

#include <fstream>

#include "qor_audio_tool/atomic_file.hpp"
#include "qor_audio_tool/pcmwav.hpp"
#include "tool_harness.hpp"

namespace qor_audio_tool_test {
namespace {

namespace pw = qor::pcmwav;

// Checks the PCM WAV layer against small files built byte by byte in a temporary folder. The read
// tests compare parsed fields and exact refusal texts, the codec test works on plain arrays, and
// the write test reads its own output back, both raw and through libsndfile. pcm_error ties the
// failure checks together: it runs a callable and returns the what() text of the exception, or an
// empty string when nothing is thrown, so a match with a non-empty text also proves that the call
// threw.
std::string pcm_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(PcmWavRead, WalksChunksAndPads) {
  TempDir t;
  // The 3-byte and 1-byte payloads are odd, so the next header starts one pad byte later; a walk
  // that skipped only the declared size would lose its place before "fmt ".
  write_riff(t.path("a.wav"), {chunk("LIST", {1, 2, 3}), chunk("fmt ", fmt_payload(1, 2, 44100, 16)),
                               chunk("odd ", {9}), chunk("data", {1, 2, 3, 4}), chunk("data", {7, 7, 7, 7})});
  auto w = pw::read(t.path("a.wav"));
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.sample_rate, 44100u);
  EXPECT_EQ(w.bits_per_sample, 16);
  EXPECT_EQ(w.format_tag, 1);
  // 8 header bytes plus the 16-byte payload: format_chunk keeps the whole chunk, in the same shape
  // that write_atomic takes.
  EXPECT_EQ(w.format_chunk.size(), 24u);
  EXPECT_EQ(w.data_size, 4u);
  EXPECT_EQ(w.bytes[w.data_offset], 1) << "the first data chunk wins";
}

TEST(PcmWavRead, Refusals) {
  TempDir t;
  const std::string p = t.path("x.wav");
  struct Case {
    std::function<void()> make;
    std::string prefix;
  };
  auto fmt = chunk("fmt ", fmt_payload(1, 1, 8000, 16));
  auto long_data = chunk("data", {1, 2});
  // Byte 4 is the low byte of the little-endian chunk size, so the chunk now declares 10 bytes but
  // holds 2.
  long_data[4] = 10;
  // Two bytes short of the 16 that a PCM fmt payload needs.
  std::vector<std::uint8_t> short_fmt_payload(14, 0);
  // The literals with NUL bytes pass their length, 12, since a plain C string would end at the
  // first NUL. Data placed before fmt counts as a missing fmt, so the order of chunks matters and
  // not just their presence.
  const std::vector<Case> cases = {
      {[&] { std::ofstream(p) << "RIFF"; }, "WAV file too small: "},
      {[&] { std::ofstream(p) << std::string("RIFX\4\0\0\0WAVE", 12); }, "Not a RIFF file: "},
      {[&] { std::ofstream(p) << std::string("RIFF\4\0\0\0AVI ", 12); }, "Not a WAVE file: "},
      {[&] { write_riff(p, {}); }, "Missing 'fmt ' chunk: "},
      {[&] { write_riff(p, {chunk("data", {1, 2}), fmt}); }, "Missing 'fmt ' chunk: "},
      {[&] { write_riff(p, {fmt}); }, "Missing 'data' chunk: "},
      {[&] { write_riff(p, {fmt, long_data}); }, "Truncated 'data' chunk: "},
      {[&] { write_riff(p, {chunk("fmt ", short_fmt_payload), chunk("data", {})}); }, "Truncated 'fmt ' chunk: "},
      {[&] { write_riff(p, {chunk("fmt ", fmt_payload(1, 0, 8000, 16)), chunk("data", {})}); },
       "WAV declares zero channels: "},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same path, which is why one p completes all the expected messages.
    c.make();
    EXPECT_EQ(pcm_error([&] { pw::read(p); }), c.prefix + p);
  }
  EXPECT_EQ(pcm_error([&] { pw::read(t.path("none")); }), "Failed to open WAV: " + t.path("none"));
  // A folder, whose end offset is no length to allocate.
  EXPECT_EQ(pcm_error([&] { pw::read(t.dir()); }), "Failed to open WAV: " + t.dir().string());
}

TEST(PcmWav, FormatCompatibilityAndSampleCodecs) {
  auto make = [](std::uint16_t tag, std::uint16_t bits, std::uint32_t rate = 44100) {
    pw::PcmWav w;
    w.format_tag = tag;
    w.channels = 2;
    w.sample_rate = rate;
    w.bits_per_sample = bits;
    return w;
  };
  // 0xFFFE is the extensible tag; it matches plain PCM at equal width, rate and channels. Below, a
  // differing width, a float tag against an integer tag, or a differing rate each break the match
  // alone.
  EXPECT_TRUE(pw::fmt_compatible(make(1, 16), make(0xFFFE, 16)));
  EXPECT_TRUE(pw::fmt_compatible(make(0xFFFE, 24), make(0xFFFE, 24)));
  EXPECT_FALSE(pw::fmt_compatible(make(1, 16), make(1, 24)));
  EXPECT_FALSE(pw::fmt_compatible(make(3, 32), make(1, 32)));
  EXPECT_FALSE(pw::fmt_compatible(make(1, 16), make(1, 16, 48000)));

  const std::uint8_t m1[] = {0xFF, 0xFF, 0xFF};
  // Little-endian 0x800000, the lowest 24-bit value: the sign must be extended from bit 23, or
  // this reads as +8388608.
  const std::uint8_t lo[] = {0x00, 0x00, 0x80};
  EXPECT_EQ(pw::read_signed_le(m1, 3), -1);
  EXPECT_EQ(pw::read_signed_le(lo, 3), -8388608);
  const std::uint8_t s16[] = {0x00, 0x80};
  EXPECT_EQ(pw::read_signed_le(s16, 2), -32768);
  // The 0xAA filler shows whether a 3-byte write spills into the fourth byte.
  std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  pw::write_signed_le(out, 3, -2);
  EXPECT_EQ(out[0], 0xFE);
  EXPECT_EQ(out[2], 0xFF);
  EXPECT_EQ(out[3], 0xAA);
  pw::write_signed_le(out, 4, INT32_MIN);
  EXPECT_EQ(pw::read_signed_le(out, 4), INT32_MIN);
}

TEST(PcmWavWrite, HeaderPaddingAndFailures) {
  TempDir t;
  const auto fmt = chunk("fmt ", fmt_payload(1, 1, 8000, 24));
  // 12 bytes of RIFF header, 24 of fmt chunk and 8 of data header make 44, with no payload.
  pw::write_atomic(t.path("e.wav"), fmt, 0, [](std::ostream&) {});
  EXPECT_EQ(read_bytes(t.path("e.wav")).size(), 44u);

  pw::write_atomic(t.path("o.wav"), fmt, 3, [](std::ostream& o) { o.write("\1\2\3", 3); });
  auto b = read_bytes(t.path("o.wav"));
  ASSERT_EQ(b.size(), 48u) << "an odd payload gets its pad byte";
  // The RIFF size is the file length less 8, so 48 gives 40 and the pad byte is counted. The data
  // size read back below stays 3, without the pad.
  EXPECT_EQ(b[4], 40);
  EXPECT_EQ(sf_read(t.path("o.wav")).frames, 1);
  EXPECT_EQ(pw::read(t.path("o.wav")).data_size, 3u);

  // The callback writes nothing, so the refusal must come from the declared size alone.
  EXPECT_EQ(pcm_error([&] { pw::write_atomic(t.path("big.wav"), fmt, 0xFFFFFFFFull, [](std::ostream&) {}); }),
            "Output WAV would exceed the 4 GiB RIFF size limit (4294967295 bytes)");
  EXPECT_EQ(pcm_error([&] { pw::write_atomic(t.path("f.wav"), {}, 0, [](std::ostream&) {}); }),
            "write_atomic: empty fmt chunk");
  EXPECT_EQ(pcm_error([&] {
              pw::write_atomic(t.path("bad.wav"), fmt, 3, [](std::ostream& o) { o.setstate(std::ios::badbit); });
            }),
            "Short write on WAV: " + t.path("bad.wav"));
  // After a failed write neither the temporary nor the target may exist.
  EXPECT_FALSE(std::filesystem::exists(qor::wav::make_tmp_path(t.path("bad.wav"))));
  EXPECT_FALSE(std::filesystem::exists(t.path("bad.wav")));
}

}  // namespace
}  // namespace qor_audio_tool_test
