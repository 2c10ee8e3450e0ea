#pragma once
// Sample formats the ALSA library writes, and the conversion of the IO procs'
// float samples into them.
//
// A float sample is clamped to [-1, 1] (NaN plays as 0), multiplied in double
// precision by the format's full scale (2^(bits-1) - 1) and rounded to the
// nearest integer, ties to even. Float output is copied unchanged. All of it
// is realtime-safe: nothing allocates, locks or throws.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qor_alsa {

using FrameCount = std::uint32_t;
using ChannelCount = std::uint32_t;

enum class SampleFormat : std::uint8_t {
  None,      ///< none of the formats below
  Float32,   ///< FLOAT_LE
  S32,       ///< S32_LE
  S24In32,   ///< S24_LE: 24 bits in the low three bytes of 32
  S24Packed, ///< S24_3LE: three bytes
  S16,       ///< S16_LE
};

/// The formats in the order the library prefers them.
inline constexpr SampleFormat kFormatPreference[] = {SampleFormat::Float32, SampleFormat::S32,
                                                     SampleFormat::S24In32, SampleFormat::S24Packed,
                                                     SampleFormat::S16};

/// Bytes of one sample in the format (0 for None).
std::size_t sample_bytes(SampleFormat f) noexcept;
/// Significant bits of one sample in the format (0 for None).
std::uint32_t sample_bits(SampleFormat f) noexcept;
/// The ALSA name of the format ("FLOAT_LE", "S16_LE", ...; "none").
std::string_view format_name(SampleFormat f) noexcept;

/// Realtime: writes `count` samples of `in` to `out` in format `f`
/// (count × sample_bytes(f) bytes, little-endian).
void from_float(const float* in, std::size_t count, SampleFormat f, unsigned char* out) noexcept;
/// Realtime: the inverse for capture: integer samples divided by the full scale.
void to_float(const unsigned char* in, std::size_t count, SampleFormat f, float* out) noexcept;

}  // namespace qor_alsa
