/*
 * Feeds small byte arrays to the sample decoder and compares the floats exactly, which works
 * because the expected values are fractions a float can hold. The one-shot decode_frames is pinned
 * down first, on single samples and then on several planes. Its output then serves as the
 * reference for DataDecoder, which gets the same bytes in pieces and must carry split frames
 * between calls. The last test counts allocations and frees while both run.
 */
#include "qor_audio/decode/frames.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qor_ffi/alloc_guard.hpp"

namespace d = qor_audio::decode;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Bits stay at 16 and the container at Wav for every sample format, so the tests expect the
// decoder to take sample width from the format alone.
d::FormatInfo format(d::SampleFormat f, bool big = false, qor_audio::ChannelCount ch = 1) {
  return d::FormatInfo{48000, ch, 16, f, d::Container::Wav, big};
}

float one(const d::FormatInfo& fmt, const Bytes& b, std::uint64_t* bad = nullptr) {
  // No case expects 99, so a sample the decoder failed to write shows up as a mismatch.
  float out = 99.0f;
  std::span<float> plane(&out, 1);
  const auto n = d::decode_frames(fmt, b, std::span(&plane, 1));
  if (bad) *bad = n;
  return out;
}

template <class T>
Bytes bytes_of(T v, bool big = false) {
  Bytes b(sizeof v);
  // The copy has the host's byte order, which the cases take to be little-endian; big-endian input
  // is made by reversing it.
  std::memcpy(b.data(), &v, sizeof v);
  if (big) std::reverse(b.begin(), b.end());
  return b;
}

struct Sample {
  const char* name;
  d::FormatInfo fmt;
  Bytes bytes;
  float value;
  std::uint64_t nonfinite;
};

TEST(Frames, ConvertsEachFormatToFullScale) {
  using F = d::SampleFormat;
  const double huge = 1e300, tiny = 1e-50;
  // Integers are divided by 2^(bits - 1), so the minimum gives exactly -1 and the maximum stays
  // just below 1. I32 is the exception: a float cannot hold 2147483647 / 2^31 and rounds it to 1.
  // NaN, infinity and a double too large for a float become 0 and are counted, while 1e-50 merely
  // underflows to 0 and is not.
  const std::vector<Sample> cases = {
      {"U8 0", format(F::U8), {0}, -1.0f, 0},
      {"U8 128", format(F::U8), {128}, 0.0f, 0},
      {"U8 255", format(F::U8), {255}, 127.0f / 128.0f, 0},
      {"I8 -128", format(F::I8, true), {0x80}, -1.0f, 0},
      {"I16 -32768", format(F::I16), {0x00, 0x80}, -1.0f, 0},
      {"I16 32767", format(F::I16), {0xFF, 0x7F}, 32767.0f / 32768.0f, 0},
      {"I16 big-endian", format(F::I16, true), {0x40, 0x00}, 0.5f, 0},
      {"I24 big-endian FF FF FF", format(F::I24, true), {0xFF, 0xFF, 0xFF}, -std::ldexp(1.0f, -23), 0},
      {"I24 little-endian FF FF 7F", format(F::I24), {0xFF, 0xFF, 0x7F}, 8388607.0f / 8388608.0f, 0},
      {"I32 min", format(F::I32), bytes_of(std::numeric_limits<std::int32_t>::min()), -1.0f, 0},
      {"I32 max rounds to 1", format(F::I32), bytes_of(std::numeric_limits<std::int32_t>::max()), 1.0f, 0},
      {"I32 big-endian", format(F::I32, true), bytes_of(std::int32_t{1} << 29, true), 0.25f, 0},
      {"F32 value", format(F::F32), bytes_of(0.75f), 0.75f, 0},
      {"F32 big-endian", format(F::F32, true), bytes_of(-0.5f, true), -0.5f, 0},
      {"F32 NaN", format(F::F32), bytes_of(std::numeric_limits<float>::quiet_NaN()), 0.0f, 1},
      {"F32 infinity", format(F::F32), bytes_of(-std::numeric_limits<float>::infinity()), 0.0f, 1},
      {"F64 value", format(F::F64), bytes_of(0.125), 0.125f, 0},
      {"F64 1e300", format(F::F64), bytes_of(huge), 0.0f, 1},
      {"F64 1e-50 underflows uncounted", format(F::F64, true), bytes_of(tiny, true), 0.0f, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t bad = 0;
    EXPECT_EQ(one(c.fmt, c.bytes, &bad), c.value) << c.name;
    EXPECT_EQ(bad, c.nonfinite) << c.name;
  }
}

TEST(Frames, PlanesTakeTheirOwnChannelAndIgnoreAPartialFrame) {
  // Stereo 16-bit: three frames and one stray byte.
  const Bytes b = {0x00, 0x40, 0x00, 0xC0, 0x00, 0x20, 0x00, 0xE0, 0x00, 0x10, 0x00, 0xF0, 0x55};
  const auto fmt = format(d::SampleFormat::I16, false, 2);
  // The fourth slot has no frame; its 9 must survive, showing that the stray byte produced
  // nothing. The first frame is 0x4000 and 0xC000, or 16384 / 32768 = 0.5 on the left and -0.5 on
  // the right.
  std::vector<float> left(4, 9.0f), right(4, 9.0f);
  std::span<float> both[] = {left, right};
  d::decode_frames(fmt, b, both);
  EXPECT_EQ(left, (std::vector<float>{0.5f, 0.25f, 0.125f, 9.0f}));
  EXPECT_EQ(right, (std::vector<float>{-0.5f, -0.25f, -0.125f, 9.0f}));

  std::vector<float> only(3);
  std::span<float> one_plane[] = {only};
  d::decode_frames(fmt, b, one_plane);
  EXPECT_EQ(only, (std::vector<float>{0.5f, 0.25f, 0.125f}));

  // A mono file given two planes writes the first only.
  std::vector<float> a(2), untouched(2, 7.0f);
  std::span<float> two[] = {a, untouched};
  d::decode_frames(format(d::SampleFormat::I16), Bytes{0, 0x40, 0, 0x20}, two);
  EXPECT_EQ(a, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(untouched, (std::vector<float>{7.0f, 7.0f}));
}

/// A region of `frames` stereo 24-bit frames with distinct samples.
Bytes ramp24(std::size_t frames) {
  Bytes b;
  for (std::size_t i = 0; i < frames * 2; ++i) {
    // The multiplier is odd, so the low 24 bits differ for each i here, and a swapped or shifted
    // sample cannot go unnoticed. Sample 1 is the bytes B1 79 37.
    const std::uint32_t v = static_cast<std::uint32_t>(i * 2654435761u);
    b.push_back(std::uint8_t(v));
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v >> 16));
  }
  return b;
}

TEST(Frames, IncrementalDecodeMatchesOneShotForAnyPieceSize) {
  const auto fmt = format(d::SampleFormat::I24, false, 2);
  const std::size_t frames = 97;
  const Bytes region = ramp24(frames);
  std::vector<float> want(2 * frames);
  std::span<float> planes[] = {std::span(want).first(frames), std::span(want).subspan(frames)};
  d::decode_frames(fmt, region, planes);

  // A frame is 6 bytes. Pieces of 1 and 5 never hold a whole one, 6 fits exactly, 7 and 64 move
  // the split along from push to push, and the last takes all 582 bytes at once.
  for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{6}, std::size_t{7}, std::size_t{64}, region.size()}) {
    d::DataDecoder dec(fmt, 2, frames, 2 * frames);
    std::vector<float> got(2 * frames);
    for (std::size_t at = 0; at < region.size(); at += piece) {
      const auto n = std::min(piece, region.size() - at);
      ASSERT_TRUE(dec.push(std::span(region).subspan(at, n), got)) << piece;
    }
    EXPECT_EQ(dec.written(), frames) << piece;
    EXPECT_EQ(dec.carry_len(), 0u) << piece;
    EXPECT_EQ(got, want) << piece;
  }
}

TEST(Frames, IncrementalDecodeStopsAtItsFramesAndChecksTheOutput) {
  const auto fmt = format(d::SampleFormat::I16);
  // One plane, two frames, and an output that must be exactly three floats long, one more than the
  // frames fill.
  d::DataDecoder dec(fmt, 1, 2, 3);
  std::vector<float> wrong(2), out(3, 5.0f);
  // The refused push must consume nothing: the carry is 1 byte after the next one-byte push, not 3
  // or 0.
  auto r = dec.push(Bytes{0, 0x40}, wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "OutputSize { expected: 3, got: 2 }");
  EXPECT_EQ(dec.written(), 0u);
  // One byte, then a piece that completes the frame and runs past the last one.
  ASSERT_TRUE(dec.push(Bytes{0}, out));
  EXPECT_EQ(dec.carry_len(), 1u);
  // 0x40 completes 0x4000 = 0.5 and the next pair is 0x2000 = 0.25. That is the second and last
  // frame, so the rest is neither written nor carried and the 5 stays.
  ASSERT_TRUE(dec.push(Bytes{0x40, 0, 0x20, 0, 0x10, 0x99}, out));
  EXPECT_EQ(dec.written(), 2u);
  EXPECT_EQ(dec.carry_len(), 0u);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.25f, 5.0f}));
}

TEST(Frames, NeitherFormAllocates) {
  const auto fmt = format(d::SampleFormat::I24, false, 2);
  const Bytes region = ramp24(33);
  std::vector<float> out(66);
  std::span<float> planes[] = {std::span(out).first(33), std::span(out).subspan(33)};
  // Everything that allocates is built before the scope opens, and the expectations come after it
  // closes. Pieces of 10 bytes split the 6-byte frames, so the carry path is measured as well.
  d::DataDecoder dec(fmt, 2, 33, 66);
  namespace g = qor_ffi::alloc_guard;
  const auto before = g::thread_rt_allocations() + g::thread_rt_frees();
  {
    auto scope = g::RealtimeScope::enter();
    d::decode_frames(fmt, region, planes);
    for (std::size_t at = 0; at < region.size(); at += 10)
      (void)dec.push(std::span(region).subspan(at, std::min<std::size_t>(10, region.size() - at)), out);
  }
  EXPECT_EQ(g::thread_rt_allocations() + g::thread_rt_frees(), before);
  EXPECT_EQ(dec.written(), 33u);
}

}  // namespace
