// The take file writer: header bytes, sample conversion, what independent
// readers make of finished files, size updates that never run ahead of the
// disk, RF64 promotion at the 32-bit limit (on sparse files), the failure
// state, flush fallbacks, resumable finalisation and free final names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture_fixture.hpp"
#include "qor_capture/sync.hpp"
#include "qor_capture/wav.hpp"

namespace qor_capture::wav {
// Stands for gigabytes of audio without writing them: the data grows by a
// hole, so the next write lands past it and the file stays sparse.
struct WavWriterProbe {
  // Only the writer's count moves; nothing reaches the disk here. The amount must be a whole
  // number of frames, or the audio appended next would start in the middle of one.
  static void hole(WavWriter& w, std::uint64_t bytes) { w.written_ += bytes; }
};
}  // namespace qor_capture::wav

namespace {

using namespace capture_test;
using namespace qor_capture::wav;
namespace sync = qor_capture::sync;

class Wav : public ::testing::Test {
 protected:
  // Planned flush failures live outside the fixture. Clearing them here, which also happens after
  // a failed ASSERT, keeps them from hitting the next test.
  void TearDown() override { sync::seam::reset(); }
  TempDir dir;
};

// The sine runs over the interleaved samples, not over frames, and every second sample is negated.
// Neighbouring channels therefore differ clearly, and swapped or shifted channels show up. The
// peak of 0.7 stays clear of clipping.
std::vector<float> tone(std::size_t frames, std::uint16_t channels) {
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = 0.7f * std::sin(0.01f * static_cast<float>(i)) * (i % 2 ? -1.f : 1.f);
  return v;
}

// One step of the format; sox carries float through 32-bit integers, so a
// float file reads back within a few parts in 10^8.
float lsb(SampleFormat f) {
  return f == SampleFormat::Pcm16 ? 1.f / 32768 : f == SampleFormat::Pcm24 ? 1.f / 8388608 : 1e-7f;
}

WavWriter make(const fs::path& p, WavFormat f) {
  auto w = WavWriter::create_logged(p, f);
  // EXPECT, since an ASSERT cannot return from a function that has a value to give back.
  EXPECT_TRUE(w) << (w ? "" : w.error().text());
  return std::move(*w);
}

TEST_F(Wav, HeaderLayoutPerChannelCountAndFormat) {
  struct Case {
    std::uint16_t channels;
    SampleFormat sample;
    std::uint32_t len, fmt_size;
    std::uint16_t tag, block, bits;
  };
  // 80 bytes are 12 for RIFF and WAVE, 36 for JUNK, 24 for fmt and 8 for the data header. More
  // than two channels need the extensible fmt chunk, whose body is 40 bytes and not 16, which
  // gives 104. The block is channels times bytes per sample: 3 channels of 16 bits make 6.
  const Case cases[] = {
      {1, SampleFormat::Pcm24, 80, 16, 1, 3, 24},          {2, SampleFormat::Pcm16, 80, 16, 1, 4, 16},
      {2, SampleFormat::Float32, 80, 16, 3, 8, 32},        {3, SampleFormat::Pcm16, 104, 40, 0xFFFE, 6, 16},
      {8, SampleFormat::Float32, 104, 40, 0xFFFE, 32, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " channels, " << c.bits << " bits");
    const WavFormat f{44100, c.channels, c.sample};
    const Bytes h = header(f);
    ASSERT_EQ(h.size(), c.len);
    EXPECT_EQ(tag(h, 0), "RIFF");
    EXPECT_EQ(le32(h, 4), 0u);
    EXPECT_EQ(tag(h, 8), "WAVE");
    EXPECT_EQ(tag(h, 12), "JUNK");
    EXPECT_EQ(le32(h, 16), 28u);
    // These 28 bytes are kept free for the ds64 body, so a file that outgrows 32-bit sizes can be
    // promoted in place without moving its audio.
    for (std::size_t i = 20; i < 48; ++i) EXPECT_EQ(h[i], 0) << i;
    EXPECT_EQ(tag(h, 48), "fmt ");
    EXPECT_EQ(le32(h, 52), c.fmt_size);
    EXPECT_EQ(le16(h, 56), c.tag);
    EXPECT_EQ(le16(h, 58), c.channels);
    EXPECT_EQ(le32(h, 60), 44100u);
    EXPECT_EQ(le32(h, 64), 44100u * c.block);
    EXPECT_EQ(le16(h, 68), c.block);
    EXPECT_EQ(le16(h, 70), c.bits);
    if (c.len == 104) {
      EXPECT_EQ(le16(h, 72), 22);
      EXPECT_EQ(le16(h, 74), c.bits);
      // The channel mask sets the lowest bits, one per channel: 7 for three channels, 255 for
      // eight.
      EXPECT_EQ(le32(h, 76), (1u << c.channels) - 1);
      // The subformat GUID starts with the plain format code. The 14 bytes after it are the same
      // for PCM and float.
      EXPECT_EQ(le16(h, 80), format_code(c.sample));
      const Bytes guid_tail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      EXPECT_EQ(Bytes(h.begin() + 82, h.begin() + 96), guid_tail);
    }
    // The data header always closes the header, so audio starts at byte 80 or 104.
    EXPECT_EQ(tag(h, c.len - 8), "data");
    EXPECT_EQ(le32(h, c.len - 4), 0u);
  }
}

TEST_F(Wav, BitDepthsMapToFormats) {
  // The pairs sit on both sides of each threshold: up to 20 bits become 16-bit, 21 to 28 become
  // 24-bit, and from 29 on the file holds floats.
  const std::pair<std::uint32_t, SampleFormat> cases[] = {
      {8, SampleFormat::Pcm16},  {16, SampleFormat::Pcm16},   {20, SampleFormat::Pcm16},   {21, SampleFormat::Pcm24},
      {28, SampleFormat::Pcm24}, {29, SampleFormat::Float32}, {32, SampleFormat::Float32}, {64, SampleFormat::Float32},
  };
  for (auto [bits, f] : cases) EXPECT_EQ(from_bit_depth(bits), f) << bits;
}

TEST_F(Wav, SamplesScaleRoundTiesToEvenClampAndZeroNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    SampleFormat f;
    float in;
    std::int32_t out;
  };
  // Scaling is by 32768 or 8388608, so 1.0 lands one step above the top and is clamped, while -1.0
  // fits exactly. The halves show ties going to the even neighbour: 2.5 becomes 2, 3.5 becomes 4.
  const Case cases[] = {
      {SampleFormat::Pcm16, 1.0f, 32767},
      {SampleFormat::Pcm16, -1.0f, -32768},
      {SampleFormat::Pcm16, nan, 0},
      {SampleFormat::Pcm16, 2.5f / 32768, 2},
      {SampleFormat::Pcm16, 3.5f / 32768, 4},
      {SampleFormat::Pcm16, -2.5f / 32768, -2},
      {SampleFormat::Pcm16, 7.0f, 32767},
      {SampleFormat::Pcm16, -0.5f, -16384},
      {SampleFormat::Pcm24, 1.0f, 8388607},
      {SampleFormat::Pcm24, -1.0f, -8388608},
      {SampleFormat::Pcm24, nan, 0},
      {SampleFormat::Pcm24, 2.5f / 8388608, 2},
      {SampleFormat::Pcm24, 3.5f / 8388608, 4},
      {SampleFormat::Pcm24, -3.0f, -8388608},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    encode(c.f, std::span(&c.in, 1), out);
    std::int32_t v = 0;
    if (c.f == SampleFormat::Pcm16) {
      ASSERT_EQ(out.size(), 2u);
      v = static_cast<std::int16_t>(out[0] | out[1] << 8);
    } else {
      ASSERT_EQ(out.size(), 3u);
      // Shifting up by 8 puts the sign bit of the 24-bit value at bit 31, and the arithmetic shift
      // back spreads it: 0x800000 becomes -8388608.
      v = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[0] | out[1] << 8 | out[2] << 16) << 8) >> 8;
    }
    EXPECT_EQ(v, c.out) << c.in;
  }
  // Float samples keep their bits, NaN and values past ±1 included.
  const float floats[] = {nan, 1.5f, -3.0f, 0.25f};
  std::vector<std::uint8_t> out;
  encode(SampleFormat::Float32, floats, out);
  ASSERT_EQ(out.size(), sizeof floats);
  // Bytes are compared because a NaN is not equal to itself.
  EXPECT_EQ(std::memcmp(out.data(), floats, sizeof floats), 0);
}

TEST_F(Wav, FinishedFilesReadBackThroughLibsndfileAndSox) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    SampleFormat sample;
    std::size_t frames;
  };
  const Case cases[] = {
      {48000, 1, SampleFormat::Pcm24, 1001},  // odd data: a pad byte
      {44100, 2, SampleFormat::Pcm16, 4410}, {96000, 2, SampleFormat::Float32, 777},
      {48000, 3, SampleFormat::Pcm16, 501},  {48000, 3, SampleFormat::Float32, 300},
      {22050, 6, SampleFormat::Pcm24, 999},  {8000, 8, SampleFormat::Pcm16, 123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.channels << " ch, code " << int(c.sample) << ", " << c.frames << " frames");
    const WavFormat f{c.rate, c.channels, c.sample};
    const fs::path tmp = dir / "take-s-001.wav.tmp", fin = dir / "take-s-001.wav";
    WavWriter w = make(tmp, f);
    const auto audio = tone(c.frames, c.channels);
    // In three appends, one with a checkpoint between, as recording does.
    const std::size_t third = c.frames / 3 * c.channels;
    ASSERT_TRUE(w.append(std::span(audio).first(third)));
    ASSERT_TRUE(w.checkpoint());
    ASSERT_TRUE(w.append(std::span(audio).subspan(third, third)));
    ASSERT_TRUE(w.append(std::span(audio).subspan(2 * third)));
    auto done = w.finalize_with(fin, true);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, fin);
    EXPECT_FALSE(fs::exists(tmp));

    const Bytes b = read_file(fin);
    const std::uint64_t data = c.frames * f.block_align();
    // For the first case the data is 1001 * 3 = 3003 bytes, so the file has 80 + 3003 + 1 = 3084.
    ASSERT_EQ(b.size(), f.header_len() + data + data % 2) << "the preallocated tail is cut, the pad byte kept";
    EXPECT_EQ(le32(b, 4), f.header_len() + data + data % 2 - 8);
    // The data size leaves out the pad byte, while the RIFF size counts it.
    EXPECT_EQ(le32(b, f.data_size_at()), data);
    // The 64-bit sizes are filled in even for a file that stays RIFF and whose chunk is still
    // called JUNK.
    EXPECT_EQ(le64(b, 20), f.header_len() + data + data % 2 - 8);
    EXPECT_EQ(le64(b, 28), data);
    EXPECT_EQ(le64(b, 36), c.frames);
    if (data % 2) {
      EXPECT_EQ(b.back(), 0);
    }

    // One step of the format, with a little room for float arithmetic in the comparison.
    const float tol = lsb(c.sample) * 1.01f;
#ifdef QOR_HAVE_SNDFILE
    const Read s = sndfile_read(fin);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.frames, static_cast<std::int64_t>(c.frames));
    EXPECT_EQ(s.channels, c.channels);
    EXPECT_EQ(s.rate, static_cast<int>(c.rate));
    ASSERT_EQ(s.samples.size(), audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) ASSERT_NEAR(s.samples[i], audio[i], tol) << i;
#endif
    // A second reader that shares no code with the writer. Unlike libsndfile it is not optional
    // here: without sox the test fails.
    const Read x = sox_read(fin, dir.path);
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(x.frames, static_cast<std::int64_t>(c.frames));
    EXPECT_EQ(x.channels, c.channels);
    EXPECT_EQ(x.rate, static_cast<int>(c.rate));
    ASSERT_EQ(x.samples.size(), audio.size());
    for (std::size_t i = 0; i < audio.size(); ++i) ASSERT_NEAR(x.samples[i], audio[i], tol) << i;
    // Every case finalises to the same name, which must be free again for the next one.
    fs::remove(fin);
  }
}

TEST_F(Wav, SizesNeverRunAheadOfWhatABarrierCovered) {
  const WavFormat f{48000, 2, SampleFormat::Pcm16};
  const fs::path tmp = dir / "take-s-001.wav.tmp";
  WavWriter w = make(tmp, f);
  // 7 samples of a stereo file: 3 frames.
  const float seven[7] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f};
  ASSERT_TRUE(w.append(seven));
  // Only whole frames are stored: three frames of 4 bytes. The seventh sample has no partner and
  // is dropped.
  EXPECT_EQ(w.data_bytes(), 12u);
  EXPECT_EQ(w.durable_bytes(), 0u);
  // Nothing was covered by a barrier yet: a size update writes 0.
  ASSERT_TRUE(w.write_sizes(w.data_bytes(), 0));
  Bytes b = read_file(tmp);
  EXPECT_EQ(le32(b, 76), 0u);
  EXPECT_EQ(le64(b, 28), 0u);
  // 80 bytes of header less the 8 that a RIFF size does not count: a valid file with no audio.
  EXPECT_EQ(le32(b, 4), 72u);
  // A checkpoint's first barrier covers all of it; the header then says so.
  ASSERT_TRUE(w.checkpoint());
  b = read_file(tmp);
  EXPECT_EQ(tag(b, 12), "JUNK") << "the ds64 body is kept under its JUNK name until promotion";
  EXPECT_EQ(le32(b, 4), 80u + 12 - 8);
  EXPECT_EQ(le32(b, 76), 12u);
  EXPECT_EQ(le64(b, 20), 80u + 12 - 8);
  EXPECT_EQ(le64(b, 28), 12u);
  EXPECT_EQ(le64(b, 36), 3u);
  // More audio after the checkpoint: the header still vouches for 12 bytes.
  ASSERT_TRUE(w.append(seven));
  // The new 12 bytes are in the file but no barrier covers them. If power failed now, a header
  // that already counted them could vouch for audio that never reached the disk.
  b = read_file(tmp);
  EXPECT_EQ(le32(b, 76), 12u);
  // At least, not exactly, since preallocated space may follow the audio.
  EXPECT_GE(b.size(), 80u + 24);
  // Cutting back rewrites sizes and length.
  ASSERT_TRUE(w.truncate_frames(2));
  b = read_file(tmp);
  // Two frames of 4 bytes after the header. The exact length shows that any preallocated space is
  // cut as well.
  EXPECT_EQ(b.size(), 80u + 8);
  EXPECT_EQ(le32(b, 76), 8u);
  EXPECT_EQ(le64(b, 36), 2u);
  EXPECT_EQ(w.frames(), 2u);
  EXPECT_GT(sync::write_max_ns(), 0u);
}

TEST_F(Wav, PromotesToRf64WhenTheRiffSizeReachesTheLimit) {
  // Mono 16-bit: RIFF size = 72 + data. 0xFFFFFFFE stays RIFF.
  {
    const fs::path tmp = dir / "take-a-001.wav.tmp", fin = dir / "take-a-001.wav";
    WavWriter w = make(tmp, {48000, 1, SampleFormat::Pcm16});
    // Without preallocation the file holds just the few written bytes around the hole, so it takes
    // almost no disk space.
    w.set_prealloc_step(0);
    const float head[4] = {0.25f, -0.25f, 0.5f, -0.5f};
    ASSERT_TRUE(w.append(head));
    // Each append writes 4 samples, 8 bytes. Taking off 72 and both appends leaves a hole that
    // brings the RIFF size to exactly 0xFFFFFFFE, the last value that stays RIFF.
    WavWriterProbe::hole(w, 0xFFFFFFFEull - 72 - 16);
    ASSERT_TRUE(w.append(head));
    ASSERT_EQ(w.data_bytes(), 0xFFFFFFFEull - 72);
    ASSERT_TRUE(w.checkpoint());
    Bytes h = read_head(tmp, 80);  // a sparse 4 GiB file
    EXPECT_FALSE(w.promoted());
    EXPECT_EQ(tag(h, 0), "RIFF");
    EXPECT_EQ(le32(h, 4), 0xFFFFFFFEu);
    // One more frame crosses it.
    ASSERT_TRUE(w.append(std::span(head, 1)));
    ASSERT_TRUE(w.checkpoint());
    EXPECT_TRUE(w.promoted());
    h = read_head(tmp, 80);
    EXPECT_EQ(tag(h, 0), "RF64");
    EXPECT_EQ(tag(h, 12), "ds64");
    // In RF64 all ones in a 32-bit size field means that the real size is in the ds64 chunk.
    EXPECT_EQ(le32(h, 4), 0xFFFFFFFFu);
    EXPECT_EQ(le32(h, 76), 0xFFFFFFFFu);
    EXPECT_EQ(le64(h, 20), 0x100000000ull);
    EXPECT_EQ(le64(h, 28), 0xFFFFFFFEull - 70);
    // Cut back far below the limit, it stays RF64 for good.
    ASSERT_TRUE(w.truncate_frames(4));
    ASSERT_TRUE(w.finalize_with(fin, true));
    h = read_file(fin);
    // The header and the four frames of the first append; the hole and everything after it are cut
    // away.
    ASSERT_EQ(h.size(), 88u);
    EXPECT_EQ(tag(h, 0), "RF64");
    EXPECT_EQ(le64(h, 28), 8u);
#ifdef QOR_HAVE_SNDFILE
    const Read s = sndfile_read(fin);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.frames, 4);
    // These values are exact in 16 bits, so they can be compared without a tolerance.
    EXPECT_EQ(s.samples, std::vector<float>(head, head + 4));
#endif
  }
  // Mono 24-bit: exactly 0xFFFFFFFF is promoted; odd data gets its pad byte.
  {
    const fs::path tmp = dir / "take-b-001.wav.tmp", fin = dir / "take-b-001.wav";
    WavWriter w = make(tmp, {48000, 1, SampleFormat::Pcm24});
    w.set_prealloc_step(0);
    const float ends[2] = {0.5f, -0.5f};
    ASSERT_TRUE(w.append(ends));
    // Two samples of 3 bytes per append, 12 bytes in all. The data ends up as 0xFFFFFFFF - 72 =
    // 4294967223 bytes, an odd number and exactly 1431655741 frames.
    WavWriterProbe::hole(w, 0xFFFFFFFFull - 72 - 12);
    ASSERT_TRUE(w.append(ends));
    // 0xFFFFFFFF would fit the 32-bit field, but there it is the RF64 sign for "look in ds64", so
    // it cannot be used as a real RIFF size.
    ASSERT_EQ(80 + w.data_bytes() - 8, 0xFFFFFFFFull);
    ASSERT_TRUE(w.checkpoint());
    EXPECT_TRUE(w.promoted());
    auto done = w.finalize_with(fin, true);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(fs::file_size(fin), 80 + 0xFFFFFFFFull - 72 + 1);
    const Bytes h = read_head(fin, 80);
    EXPECT_EQ(tag(h, 0), "RF64");
    EXPECT_EQ(le64(h, 20), 0xFFFFFFFFull + 1) << "the pad byte counts in the RIFF size";
    EXPECT_EQ(le64(h, 28), 0xFFFFFFFFull - 72);
    EXPECT_EQ(le64(h, 36), (0xFFFFFFFFull - 72) / 3);
#ifdef QOR_HAVE_SNDFILE
    const std::int64_t frames = static_cast<std::int64_t>((0xFFFFFFFFull - 72) / 3);
    // Only the first and last two frames are read, so the 4 GiB in between are never loaded. The
    // last two also show that the audio after the hole is found at the right place.
    Read s = sndfile_read(fin, 0, 2);
    ASSERT_TRUE(s.ok) << s.error;
    EXPECT_EQ(s.frames, frames);
    EXPECT_EQ(s.channels, 1);
    EXPECT_EQ(s.samples, std::vector<float>(ends, ends + 2));
    s = sndfile_read(fin, frames - 2, 2);
    EXPECT_EQ(s.samples, std::vector<float>(ends, ends + 2));
#endif
    // soxi -s prints the number of samples per channel, which must match the frame count in ds64.
    const Ran soxi = run("soxi -s '" + fin.string() + "'", false);
    EXPECT_EQ(soxi.out, std::to_string((0xFFFFFFFFull - 72) / 3) + "\n");
  }
}

TEST_F(Wav, UnsupportedFlushesDegradeAndFailedOnesAreKept) {
  const WavFormat f{48000, 2, SampleFormat::Pcm24};
  const auto audio = tone(100, 2);
  // No barrier and no full flush on this file system: plain fsync records and finalises.
  for (int code : {EINVAL, ENOTTY, ENOTSUP}) {
    // A count of 1000 is more than one pass uses, so every barrier and full flush in it reports
    // the code and none gets through by chance.
    sync::seam::fail_next(sync::seam::Flush::Barrier, code, 1000);
    sync::seam::fail_next(sync::seam::Flush::Full, code, 1000);
    const fs::path tmp = dir / "take-u-001.wav.tmp", fin = dir / "take-u-001.wav";
    WavWriter w = make(tmp, f);
    ASSERT_TRUE(w.append(audio));
    ASSERT_TRUE(w.checkpoint());
    ASSERT_TRUE(w.finalize_with(fin, true)) << code;
    // 100 stereo frames of 24 bits are 600 bytes, an even number, so there is no pad byte.
    EXPECT_EQ(fs::file_size(fin), 80u + 600);
    fs::remove(fin);
    // The failures left over from this code must not reach the next pass or the part after the
    // loop.
    sync::seam::reset();
  }
  // A barrier that fails for real puts the writer in its failure state.
  const fs::path tmp = dir / "take-e-001.wav.tmp", fin = dir / "take-e-001.wav";
  WavWriter w = make(tmp, f);
  ASSERT_TRUE(w.append(audio));
  ASSERT_TRUE(w.checkpoint());
  // Taken after a good checkpoint, so this header vouches for the first 600 bytes only.
  const Bytes before = read_file(tmp);
  // Just one failure is planned. The errors of the later calls therefore come from the state the
  // writer remembers and not from another failing flush.
  sync::seam::fail_next(sync::seam::Flush::Barrier, EIO, 1);
  ASSERT_TRUE(w.append(audio));
  auto c = w.checkpoint();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(EIO));
  EXPECT_EQ(w.failed(), EIO);
  // Every later call fails with the same code and touches nothing.
  EXPECT_TRUE(w.append(audio).error().is(EIO));
  EXPECT_TRUE(w.barrier().error().is(EIO));
  EXPECT_TRUE(w.full_fsync().error().is(EIO));
  EXPECT_TRUE(w.truncate_frames(1).error().is(EIO));
  auto fz = w.finalize_with(fin, true);
  ASSERT_FALSE(fz);
  EXPECT_TRUE(fz.error().is(EIO));
  EXPECT_FALSE(fs::exists(fin));
  Bytes after = read_file(tmp);
  // The second append had already written audio when the barrier failed, so the files differ
  // beyond the header and only its 80 bytes can be compared.
  after.resize(80);
  EXPECT_EQ(after, Bytes(before.begin(), before.begin() + 80)) << "the header is left for recovery";
  // A failing full flush at finalisation enters it too.
  const fs::path tmp2 = dir / "take-f-001.wav.tmp";
  WavWriter w2 = make(tmp2, f);
  ASSERT_TRUE(w2.append(audio));
  sync::seam::fail_next(sync::seam::Flush::Full, EIO, 1);
  EXPECT_TRUE(w2.finalize_with(dir / "take-f-001.wav", true).error().is(EIO));
  EXPECT_EQ(w2.failed(), EIO);
  // The temporary is not given up until the full flush has succeeded, so the audio can still be
  // recovered from it.
  EXPECT_TRUE(fs::exists(tmp2));
}

TEST_F(Wav, FinalisationResumesAfterAFailedFolderSync) {
  const fs::path tmp = dir / "take-r-001.wav.tmp", fin = dir / "take-r-001.wav";
  WavWriter w = make(tmp, {48000, 1, SampleFormat::Pcm16});
  ASSERT_TRUE(w.append(tone(10, 1)));
  // The folder sync comes after the file has been linked to its final name and the temporary
  // removed, so this failure leaves the work done but not yet known to be durable.
  sync::seam::fail_next(sync::seam::Flush::Folder, EIO, 1);
  auto first = w.finalize_with(fin, false);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().is(EIO));
  EXPECT_TRUE(fs::exists(fin));
  EXPECT_FALSE(fs::exists(tmp));
  // The writer remembers the name it linked, and that is what lets a second call carry on from the
  // sync.
  EXPECT_EQ(w.linked(), fin);
  EXPECT_FALSE(w.finalized());
  // Again: no second link (no "-2" name), no failure on the missing temporary.
  auto again = w.finalize_with(fin, false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, fin);
  EXPECT_FALSE(fs::exists(dir / "take-r-001-2.wav"));
  // The path asked for here is ignored, so repeating the call cannot make a second file.
  EXPECT_EQ(w.finalize_with(dir / "elsewhere.wav", true), fin) << "a finished writer answers its path";
}

TEST_F(Wav, FreeNamesSkipOtherFilesAndOtherTakesTemporaries) {
  const fs::path tmp = dir / "take-a-000.wav.tmp";
  write_file(tmp, std::string("mine"));
  write_file(dir / "take-a-000.wav", std::string("other"));
  write_file(dir / "take-a-000-2.wav.tmp", std::string("another take"));
  // The plain name belongs to an unrelated file and -2 to the temporary of another take, which
  // will want that name when it finishes. That leaves -3.
  EXPECT_EQ(free_name(dir / "take-a-000.wav", dir / "take-a-000.wav", tmp), dir / "take-a-000-3.wav");
  // Our own temporary is no obstacle; a link to it (an earlier attempt) is free.
  fs::remove(dir / "take-a-000.wav");
  EXPECT_EQ(free_name(dir / "take-a-000.wav", dir / "take-a-000.wav", tmp), dir / "take-a-000.wav");
  // A hard link is the same file as the temporary, so this name is already ours and can be used
  // again after an interrupted finalisation.
  fs::create_hard_link(tmp, dir / "take-a-000.wav");
  EXPECT_EQ(free_name(dir / "take-a-000.wav", dir / "take-a-000.wav", tmp), dir / "take-a-000.wav");
  // `first` comes before `want`.
  EXPECT_EQ(free_name(dir / "take-z-009.wav", dir / "take-a-000.wav", tmp), dir / "take-z-009.wav");
  // All 999 taken.
  const fs::path tmp2 = dir / "take-b-000.wav.tmp";
  write_file(tmp2, std::string("b"));
  write_file(dir / "take-b-000.wav", std::string("x"));
  // With the plain name this makes 999 taken names, the full range that is tried. The search then
  // gives up with EEXIST and never overwrites.
  for (unsigned n = 2; n <= 999; ++n) write_file(suffixed(dir / "take-b-000.wav", n), std::string("x"));
  auto none = free_name(dir / "take-b-000.wav", dir / "take-b-000.wav", tmp2);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(EEXIST));
  auto nolink = link_no_clobber(tmp2, dir / "take-b-000.wav");
  ASSERT_FALSE(nolink);
  EXPECT_TRUE(nolink.error().is(EEXIST));
}

TEST_F(Wav, LinksNeverReplaceAnotherFile) {
  const fs::path tmp = dir / "take-l-001.wav.tmp";
  write_file(tmp, std::string("take"));
  write_file(dir / "take-l-001.wav", std::string("unrelated"));
  // link_exact takes the given name or fails, while link_no_clobber moves on to the next suffix.
  // Neither touches the file already there.
  EXPECT_TRUE(link_exact(tmp, dir / "take-l-001.wav").error().is(EEXIST));
  EXPECT_EQ(link_no_clobber(tmp, dir / "take-l-001.wav"), dir / "take-l-001-2.wav");
  EXPECT_EQ(file_text(dir / "take-l-001.wav"), "unrelated");
  // Already a link to the temporary: that name, no new link.
  EXPECT_EQ(link_no_clobber(tmp, dir / "take-l-001-2.wav"), dir / "take-l-001-2.wav");
  EXPECT_EQ(link_exact(tmp, dir / "take-l-001-2.wav"), dir / "take-l-001-2.wav");
  // The temporary and the -2 name. The two repeated calls above recognised the existing link and
  // added nothing.
  EXPECT_EQ(fs::hard_link_count(tmp), 2u);
  EXPECT_FALSE(link_exact(dir / "take-missing.wav.tmp", dir / "x.wav"));
}

TEST_F(Wav, NamesAndFormatsRefused) {
  // The number goes between the stem and the last extension, or at the end when there is none.
  const std::pair<Path, Path> names[] = {{"/d/take-x-000.wav", "/d/take-x-000-2.wav"},
                                         {"/d/noext", "/d/noext-2"},
                                         {"rel.wav", "rel-2.wav"}};
  for (const auto& [in, out] : names) EXPECT_EQ(suffixed(in, 2), out);
  // A bare name has no folder part, and an empty path could not be opened to sync the folder, so
  // the current folder stands in.
  EXPECT_EQ(parent_dir("name.wav"), Path("."));
  EXPECT_EQ(parent_dir("/a/name.wav"), Path("/a"));

  // Each format misses a limit by one: the highest rate is 1536000, the lowest 1, and channels run
  // from 1 to 8.
  const WavFormat bad[] = {{1536001, 2, SampleFormat::Pcm16},
                           {0, 2, SampleFormat::Pcm16},
                           {48000, 9, SampleFormat::Pcm16},
                           {48000, 0, SampleFormat::Pcm16}};
  for (const auto& f : bad) {
    auto w = WavWriter::create_logged(dir / "take-bad.wav.tmp", f);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is(EINVAL));
    // The format is checked before the file is created, so a refusal leaves nothing to clean up.
    EXPECT_FALSE(fs::exists(dir / "take-bad.wav.tmp"));
  }
  // Both upper limits are allowed. The temporary stays in the folder and serves as the existing
  // file for the EEXIST check below.
  EXPECT_TRUE(WavWriter::create_logged(dir / "take-max.wav.tmp", {1536000, 8, SampleFormat::Float32}));
  // An existing temporary, or a link at its name, is never written through.
  write_file(dir / "target", std::string("keep"));
  fs::create_symlink(dir / "target", dir / "take-link.wav.tmp");
  EXPECT_TRUE(WavWriter::create_logged(dir / "take-max.wav.tmp", {48000, 2, SampleFormat::Pcm16}).error().is(EEXIST));
  EXPECT_FALSE(WavWriter::create_logged(dir / "take-link.wav.tmp", {48000, 2, SampleFormat::Pcm16}));
  // Following the link would have written a WAV header over this text.
  EXPECT_EQ(file_text(dir / "target"), "keep");
}

}  // namespace
