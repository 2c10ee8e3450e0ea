#pragma once
// Small hand-made WAV and AIFF files as byte arrays, for header cases.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor_audio::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_le(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void put_be(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(std::uint8_t(v >> (8 * i)));
}
inline void put_id(Bytes& b, std::string_view id) { b.insert(b.end(), id.begin(), id.end()); }
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// A chunk with a little-endian (WAV) or big-endian (AIFF) size, padded to
/// even length unless `declared` overrides the size written.
inline Bytes chunk(std::string_view id, const Bytes& payload, bool big = false, std::int64_t declared = -1) {
  Bytes b;
  put_id(b, id);
  const std::uint64_t size = declared < 0 ? payload.size() : std::uint64_t(declared);
  if (big) put_be(b, size, 4); else put_le(b, size, 4);
  b.insert(b.end(), payload.begin(), payload.end());
  if (payload.size() & 1) b.push_back(0);
  return b;
}

/// A 16-byte fmt payload.
inline Bytes fmt16(std::uint16_t code, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                   std::int32_t align = -1) {
  Bytes b;
  const std::uint16_t ba = align < 0 ? std::uint16_t(channels * ((bits + 7) / 8)) : std::uint16_t(align);
  put_le(b, code, 2);
  put_le(b, channels, 2);
  put_le(b, rate, 4);
  put_le(b, std::uint64_t(rate) * ba, 4);
  put_le(b, ba, 2);
  put_le(b, bits, 2);
  return b;
}

/// A 40-byte WAVE_FORMAT_EXTENSIBLE payload with a standard sub-format GUID.
inline Bytes fmt_ext(std::uint16_t sub, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                     std::uint16_t valid, std::uint16_t cb = 22, bool good_guid = true) {
  Bytes b = fmt16(0xFFFE, channels, rate, bits);
  put_le(b, cb, 2);
  put_le(b, valid, 2);
  put_le(b, 0, 4);  // channel mask
  put_le(b, sub, 2);
  const std::uint8_t tail[14] = {0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, std::uint8_t(good_guid ? 0x71 : 0x72)};
  b.insert(b.end(), tail, tail + 14);
  return b;
}

/// "RIFF" (or another magic), size = body + 4 unless given, "WAVE", chunks.
inline Bytes riff(const Bytes& chunks, std::string_view magic = "RIFF", std::int64_t size = -1) {
  Bytes b;
  put_id(b, magic);
  put_le(b, size < 0 ? chunks.size() + 4 : std::uint64_t(size), 4);
  put_id(b, "WAVE");
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

/// A ds64 payload.
inline Bytes ds64(std::uint64_t riff_size, std::uint64_t data_size, std::uint64_t samples = 0) {
  Bytes b;
  put_le(b, riff_size, 8);
  put_le(b, data_size, 8);
  put_le(b, samples, 8);
  put_le(b, 0, 4);  // table length
  return b;
}

/// The 80-bit extended form of a rate.
inline Bytes extended(double rate) {
  Bytes b;
  if (rate == 0) return Bytes(10, 0);
  int e = 0;
  const double m = std::frexp(rate, &e);  // rate = m × 2^e, 0.5 <= m < 1
  const auto mant = static_cast<std::uint64_t>(std::ldexp(m, 64));
  put_be(b, std::uint64_t(16383 + e - 1), 2);
  put_be(b, mant, 8);
  return b;
}

/// A COMM payload; a non-empty `compression` makes the AIFF-C form.
inline Bytes comm(std::int16_t channels, std::uint32_t frames, std::int16_t size, double rate,
                  std::string_view compression = {}) {
  Bytes b;
  put_be(b, std::uint16_t(channels), 2);
  put_be(b, frames, 4);
  put_be(b, std::uint16_t(size), 2);
  const Bytes r = extended(rate);
  b.insert(b.end(), r.begin(), r.end());
  if (!compression.empty()) {
    put_id(b, compression);
    b.push_back(0);  // empty pascal name, padded
    b.push_back(0);
  }
  return b;
}

/// An SSND payload: offset, block size 0, then `pre` bytes of padding and the data.
inline Bytes ssnd(const Bytes& data, std::uint32_t offset = 0) {
  Bytes b;
  put_be(b, offset, 4);
  put_be(b, 0, 4);
  b.insert(b.end(), offset, 0);
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

/// "FORM", size = body + 4 unless given, the type, chunks.
inline Bytes form(const Bytes& chunks, std::string_view type = "AIFF", std::int64_t size = -1) {
  Bytes b;
  put_id(b, "FORM");
  put_be(b, size < 0 ? chunks.size() + 4 : std::uint64_t(size), 4);
  put_id(b, type);
  b.insert(b.end(), chunks.begin(), chunks.end());
  return b;
}

}  // namespace qor_audio::testing
