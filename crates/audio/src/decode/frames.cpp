/*
 * Turns interleaved PCM bytes of seven sample formats, in either byte order, into separate planes
 * of 32-bit floats and counts the float samples that were not finite. Byte order, format and
 * channel count are resolved once per call, each picking a template instantiation, so the sample
 * loops carry none of these tests. The stateless `decode_frames` handles one run of whole frames;
 * `DataDecoder` sits on top for data arriving in pieces of any size, carrying a split frame over
 * to the next push. Its pushes must come in file order and with the same output, since its
 * position is kept between them.
 */
#include "qor_audio/decode/frames.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qor_audio::decode {

namespace {

// Integer samples are first moved to the top of a 32-bit word, so this one factor serves every
// integer width.
constexpr float kScale = 1.0f / 2147483648.0f;  // 2^-31, exact

/// One sample of each format and byte order, converted to float; `bad` is set
/// to 1 for a float sample that was not finite. Inlined into the loops below,
/// which are instantiated per format, so no loop branches on the format.
template <SampleFormat F, bool Big>
inline float convert(const std::uint8_t* p, std::uint32_t& bad) noexcept {
  if constexpr (F == SampleFormat::U8) {
    // The midpoint 128 becomes zero: byte 192 gives 64 × 2^24 = 2^30, which scales to 0.5, and
    // byte 0 gives exactly -1.0.
    return static_cast<float>((std::int32_t(p[0]) - 128) * 16777216) * kScale;
  } else if constexpr (F == SampleFormat::I8) {
    return static_cast<float>(std::int32_t(static_cast<std::int8_t>(p[0])) * 16777216) * kScale;
  } else if constexpr (F == SampleFormat::I16) {
    // Placing the bytes at the top puts the sample's sign in bit 31, so the signed cast needs no
    // separate sign extension: 0x4000 becomes 0x40000000, or 0.5.
    const std::uint32_t v = Big ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16)
                                : (std::uint32_t(p[1]) << 24) | (std::uint32_t(p[0]) << 16);
    return static_cast<float>(static_cast<std::int32_t>(v)) * kScale;
  } else if constexpr (F == SampleFormat::I24) {
    const std::uint32_t v = Big ? (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8)
                                : (std::uint32_t(p[2]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[0]) << 8);
    return static_cast<float>(static_cast<std::int32_t>(v)) * kScale;
  } else if constexpr (F == SampleFormat::I32) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (Big) v = __builtin_bswap32(v);
    // A float holds 24 significant bits, so this cast rounds: 0x7FFFFFFF becomes 2^31 and comes
    // out as exactly 1.0, which the narrower formats never reach.
    return static_cast<float>(static_cast<std::int32_t>(v)) * kScale;
  } else if constexpr (F == SampleFormat::F32) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (Big) v = __builtin_bswap32(v);
    // An exponent of all ones means infinity or NaN. Such samples become silence; finite ones pass
    // unclamped, even beyond ±1.
    const bool nonfinite = (v & 0x7F800000u) == 0x7F800000u;
    bad = nonfinite;
    return nonfinite ? 0.0f : std::bit_cast<float>(v);
  } else {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (Big) v = __builtin_bswap64(v);
    // Narrowing comes before the test, so a finite double too large for a float, such as 1e300, is
    // also zeroed and counted.
    const float f = static_cast<float>(std::bit_cast<double>(v));
    const bool nonfinite = (std::bit_cast<std::uint32_t>(f) & 0x7F800000u) == 0x7F800000u;
    bad = nonfinite;
    return nonfinite ? 0.0f : f;
  }
}

/// Planes of `kept` channels of an interleaved buffer. With the channel
/// count known at compile time (C > 0) one pass takes every plane of a frame,
/// which the compiler unrolls and vectorises; C == 0 walks plane by plane.
template <SampleFormat F, bool Big, unsigned C>
  requires(C <= 2)
std::uint64_t decode_as(std::span<const std::uint8_t> bytes, unsigned channels,
                        std::span<const std::span<float>> planes) noexcept {
  constexpr std::size_t sb = sample_bytes(F);
  const unsigned ch = C ? C : channels;
  const std::size_t fb = sb * ch;
  // A trailing partial frame is dropped by the division.
  const std::size_t frames = bytes.size() / fb;
  const std::size_t kept = std::min<std::size_t>(planes.size(), ch);
  std::uint64_t bad_total = 0;
  if constexpr (C > 0) {
    // A stereo file with only one plane asked for fails this test and takes the plane-by-plane
    // loop below.
    if (kept == C) {
      std::size_t n = frames;
      for (std::size_t k = 0; k < C; ++k) n = std::min(n, planes[k].size());
      // `__restrict` promises the compiler that the planes overlap neither each other nor the
      // input; callers must keep to that.
      const std::uint8_t* __restrict p = bytes.data();
      float* __restrict o0 = planes[0].data();
      float* __restrict o1 = C > 1 ? planes[C > 1 ? 1 : 0].data() : nullptr;
      std::uint32_t bad_sum = 0;
      for (std::size_t f = 0; f < n; ++f) {
        // Reset per sample, because the integer conversions never write the flag.
        std::uint32_t b0 = 0;
        o0[f] = convert<F, Big>(p + f * fb, b0);
        bad_sum += b0;
        if constexpr (C > 1) {
          std::uint32_t b1 = 0;
          o1[f] = convert<F, Big>(p + f * fb + sb, b1);
          bad_sum += b1;
        }
      }
      bad_total = bad_sum;
      // Planes longer than the shortest get the rest one by one.
      for (std::size_t k = 0; k < C; ++k)
        for (std::size_t f = n; f < std::min(planes[k].size(), frames); ++f) {
          std::uint32_t bad = 0;
          planes[k][f] = convert<F, Big>(p + f * fb + k * sb, bad);
          bad_total += bad;
        }
      return bad_total;
    }
  }
  // Channels beyond the planes given are skipped, and their non-finite samples are not counted.
  for (std::size_t k = 0; k < kept; ++k) {
    float* out = planes[k].data();
    const std::size_t n = std::min(planes[k].size(), frames);
    const std::uint8_t* p = bytes.data() + k * sb;
    std::uint32_t bad_sum = 0;
    for (std::size_t f = 0; f < n; ++f) {
      std::uint32_t bad = 0;
      out[f] = convert<F, Big>(p + f * fb, bad);
      bad_sum += bad;
    }
    bad_total += bad_sum;
  }
  return bad_total;
}

template <SampleFormat F, bool Big>
std::uint64_t by_channels(std::span<const std::uint8_t> bytes, unsigned channels,
                          std::span<const std::span<float>> planes) noexcept {
  if (channels == 1) return decode_as<F, Big, 1>(bytes, channels, planes);
  if (channels == 2) return decode_as<F, Big, 2>(bytes, channels, planes);
  return decode_as<F, Big, 0>(bytes, channels, planes);
}

template <bool Big>
std::uint64_t dispatch(const FormatInfo& fmt, std::span<const std::uint8_t> bytes,
                       std::span<const std::span<float>> planes) noexcept {
  const unsigned c = fmt.channels;
  switch (fmt.sample_format) {
    case SampleFormat::U8: return by_channels<SampleFormat::U8, Big>(bytes, c, planes);
    case SampleFormat::I8: return by_channels<SampleFormat::I8, Big>(bytes, c, planes);
    case SampleFormat::I16: return by_channels<SampleFormat::I16, Big>(bytes, c, planes);
    case SampleFormat::I24: return by_channels<SampleFormat::I24, Big>(bytes, c, planes);
    case SampleFormat::I32: return by_channels<SampleFormat::I32, Big>(bytes, c, planes);
    case SampleFormat::F32: return by_channels<SampleFormat::F32, Big>(bytes, c, planes);
    case SampleFormat::F64: return by_channels<SampleFormat::F64, Big>(bytes, c, planes);
  }
  return 0;
}

}  // namespace

std::uint64_t decode_frames(const FormatInfo& fmt, std::span<const std::uint8_t> bytes,
                            std::span<const std::span<float>> planes) noexcept {
  // Without this, the frame size would be zero and the frame count a division by zero.
  if (fmt.channels == 0) return 0;
  return fmt.big_endian ? dispatch<true>(fmt, bytes, planes) : dispatch<false>(fmt, bytes, planes);
}

// `expected_` is raised to at least the capped planes × frames, so an output that passes the size
// check in `push` holds every plane. It reads the member `planes_`, which must therefore be
// initialised first.
DataDecoder::DataDecoder(const FormatInfo& fmt, std::size_t planes, std::size_t frames, std::size_t expected) noexcept
    : fmt_(fmt),
      frame_bytes_(std::max<std::size_t>(fmt.frame_bytes(), 1)),
      planes_(std::min<std::size_t>(planes, fmt.channels)),
      frames_(frames),
      expected_(std::max(expected, planes_ * frames)) {}

void DataDecoder::frames_into(std::span<const std::uint8_t> bytes, std::span<float> out) noexcept {
  const std::size_t n = std::min(bytes.size() / frame_bytes_, frames_ - written_);
  if (n == 0) return;
  std::array<std::span<float>, kMaxChannels> planes;
  // Plane k starts at k × `frames_`: with 1000 frames, 256 written and n = 100, plane 1 receives
  // floats 1256 to 1355.
  for (std::size_t k = 0; k < planes_; ++k) planes[k] = out.subspan(k * frames_ + written_, n);
  nonfinite_ += decode_frames(fmt_, bytes.first(n * frame_bytes_), std::span(planes.data(), planes_));
  written_ += n;
}

std::expected<void, DecodeError> DataDecoder::push(std::span<const std::uint8_t> piece,
                                                   std::span<float> out) noexcept {
  if (out.size() != expected_) return std::unexpected(DecodeError::output_size(expected_, out.size()));
  // Bytes after the last expected frame are accepted and ignored.
  if (written_ == frames_) return {};
  // Completes the split frame first. With 6-byte frames, a 4096-byte piece yields 682 frames and
  // carries 4 bytes; the next piece supplies the missing 2. A piece too short to finish the frame
  // only lengthens the carry.
  if (carry_len_ > 0) {
    const std::size_t m = std::min(piece.size(), frame_bytes_ - carry_len_);
    if (m > 0) std::memcpy(carry_.data() + carry_len_, piece.data(), m);
    carry_len_ += m;
    piece = piece.subspan(m);
    if (carry_len_ < frame_bytes_) return {};
    frames_into(std::span(carry_.data(), frame_bytes_), out);
    carry_len_ = 0;
  }
  const std::size_t whole = std::min(piece.size() / frame_bytes_, frames_ - written_);
  frames_into(piece.first(whole * frame_bytes_), out);
  // If frames are still missing, `whole` was limited by the piece and not by the space left, so
  // the rest is shorter than one frame.
  if (written_ < frames_) {
    const std::size_t rest = piece.size() - whole * frame_bytes_;
    if (rest > 0) std::memcpy(carry_.data(), piece.data() + whole * frame_bytes_, rest);
    carry_len_ = rest;
  }
  return {};
}

}  // namespace qor_audio::decode
