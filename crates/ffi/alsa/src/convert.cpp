// Float to device-format conversion.

#include "convert.hpp"

#include <bit>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstring>

namespace qor_alsa {
namespace {

double clamped(float x) noexcept {
  double d = x;
  // NaN has to be caught first: both comparisons below are false for it, so it would reach the
  // integer conversion.
  if (std::isnan(d)) return 0.0;
  if (d > 1.0) return 1.0;
  if (d < -1.0) return -1.0;
  return d;
}

// Round to nearest, ties to even (the default rounding mode, which the IO
// thread never changes).
std::int32_t scaled(float x, double full_scale) noexcept {
  // The product stays in double because a float cannot hold 2147483647: it would round up to 2^31
  // and overflow at full-scale S32.
  double y = clamped(x) * full_scale;
#if defined(__SSE2__)
  // Uses the thread's current rounding mode, as lrint does: 0.5 in S16 gives 16383.5, which
  // becomes 16384.
  return _mm_cvtsd_si32(_mm_set_sd(y));
#else
  return std::int32_t(std::lrint(y));
#endif
}

void put_le(unsigned char* out, std::uint32_t v, std::size_t bytes) noexcept {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t get_le(const unsigned char* in, std::size_t bytes) noexcept {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= std::uint32_t(in[i]) << (8 * i);
  return v;
}

// Sign-extends the low `bits` of v.
std::int32_t sign_extend(std::uint32_t v, std::uint32_t bits) noexcept {
  std::uint32_t m = 1u << (bits - 1);
  // Shifting a 32-bit value by 32 is undefined, so the full-width mask is a case of its own.
  v &= bits == 32 ? ~0u : ((1u << bits) - 1);
  // Flipping the sign bit and subtracting it carries the sign upwards: for 24 bits, 0xFFFFFF
  // becomes 0x7FFFFF, and less 0x800000 that is -1.
  return std::int32_t((v ^ m) - m);
}

// The format must not be None, whose 0 bits would make the shift count wrap; both converters
// return before calling this. S16 gives 32767.
double full_scale(SampleFormat f) noexcept {
  return double((std::uint64_t(1) << (sample_bits(f) - 1)) - 1);
}

}  // namespace

std::size_t sample_bytes(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::Float32:
    case SampleFormat::S32:
    case SampleFormat::S24In32: return 4;
    case SampleFormat::S24Packed: return 3;
    case SampleFormat::S16: return 2;
    case SampleFormat::None: break;
  }
  return 0;
}

std::uint32_t sample_bits(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::Float32:
    case SampleFormat::S32: return 32;
    case SampleFormat::S24In32:
    case SampleFormat::S24Packed: return 24;
    case SampleFormat::S16: return 16;
    case SampleFormat::None: break;
  }
  return 0;
}

std::string_view format_name(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::Float32: return "FLOAT_LE";
    case SampleFormat::S32: return "S32_LE";
    case SampleFormat::S24In32: return "S24_LE";
    case SampleFormat::S24Packed: return "S24_3LE";
    case SampleFormat::S16: return "S16_LE";
    case SampleFormat::None: break;
  }
  return "none";
}

void from_float(const float* in, std::size_t count, SampleFormat f, unsigned char* out) noexcept {
  // Float samples skip the clamp, so NaN and values beyond full scale reach the output as they
  // are.
  if (f == SampleFormat::Float32) {
    std::memcpy(out, in, count * sizeof(float));
    return;
  }
  const std::size_t bytes = sample_bytes(f);
  if (bytes == 0) return;
  const double scale = full_scale(f);
  if constexpr (std::endian::native == std::endian::little) {
    // Whole native integers where the container is one.
    if (f == SampleFormat::S16) {
      for (std::size_t i = 0; i < count; ++i) {
        auto v = std::int16_t(scaled(in[i], scale));
        std::memcpy(out + 2 * i, &v, 2);
      }
      return;
    }
    // Takes S32 and S24In32 alike; for the latter the top byte is filled with copies of the sign.
    if (bytes == 4) {
      for (std::size_t i = 0; i < count; ++i) {
        std::int32_t v = scaled(in[i], scale);
        std::memcpy(out + 4 * i, &v, 4);
      }
      return;
    }
  }
  // On a little-endian host only S24Packed gets here; put_le drops the fourth byte, so -1 is
  // stored as three 0xFF bytes.
  for (std::size_t i = 0; i < count; ++i)
    put_le(out + i * bytes, std::uint32_t(scaled(in[i], scale)), bytes);
}

void to_float(const unsigned char* in, std::size_t count, SampleFormat f, float* out) noexcept {
  if (f == SampleFormat::Float32) {
    std::memcpy(out, in, count * sizeof(float));
    return;
  }
  const std::size_t bytes = sample_bytes(f);
  if (bytes == 0) return;
  const double scale = full_scale(f);
  if constexpr (std::endian::native == std::endian::little) {
    // Whole native integers where the container is one (the same division,
    // so the same floats).
    if (f == SampleFormat::S16) {
      for (std::size_t i = 0; i < count; ++i) {
        std::int16_t v;
        std::memcpy(&v, in + 2 * i, 2);
        // Dividing by the positive maximum puts the lowest code just below -1: -32768 / 32767 is
        // about -1.00003.
        out[i] = float(double(v) / scale);
      }
      return;
    }
    // S24In32 is left to the loop at the end, which ignores whatever the container's top byte
    // holds and takes the sign from bit 23.
    if (f == SampleFormat::S32) {
      for (std::size_t i = 0; i < count; ++i) {
        std::int32_t v;
        std::memcpy(&v, in + 4 * i, 4);
        out[i] = float(double(v) / scale);
      }
      return;
    }
  }
  const std::uint32_t bits = sample_bits(f);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = float(double(sign_extend(get_le(in + i * bytes, bytes), bits)) / scale);
}

}  // namespace qor_alsa
