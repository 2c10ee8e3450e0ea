// Small audio files written byte by byte: 16-bit PCM WAV and AIFF headers
// with a chosen rate, channel count and frame count, for the import tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace audio_bytes {

inline void le(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void be(std::string& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

/// Frames of a quiet ramp, 16-bit, interleaved.
inline std::string samples(std::uint64_t frames, unsigned channels, bool big_endian) {
  std::string s;
  s.reserve(frames * channels * 2);
  for (std::uint64_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c) {
      const auto v = static_cast<std::uint16_t>((f * 7 + c * 13) & 0x0FFF);
      if (big_endian) be(s, v, 2);
      else le(s, v, 2);
    }
  return s;
}

inline std::string wav(std::uint32_t rate, unsigned channels, std::uint64_t frames) {
  const std::string data = samples(frames, channels, false);
  std::string out = "RIFF";
  le(out, 36 + data.size(), 4);
  out += "WAVEfmt ";
  le(out, 16, 4);
  le(out, 1, 2);
  le(out, channels, 2);
  le(out, rate, 4);
  le(out, std::uint64_t{rate} * channels * 2, 4);
  le(out, channels * 2, 2);
  le(out, 16, 2);
  out += "data";
  le(out, data.size(), 4);
  return out + data;
}

/// The 80-bit extended float of an AIFF rate.
inline std::string extended(double rate) {
  int exp = 0;
  const double m = std::frexp(rate, &exp);  // rate = m * 2^exp, m in [0.5, 1)
  const auto mant = static_cast<std::uint64_t>(std::ldexp(m, 64));
  std::string out;
  be(out, static_cast<std::uint64_t>(16383 + exp - 1), 2);
  be(out, mant, 8);
  return out;
}

inline std::string aiff(double rate, unsigned channels, std::uint64_t frames) {
  const std::string data = samples(frames, channels, true);
  std::string comm;
  be(comm, channels, 2);
  be(comm, frames, 4);
  be(comm, 16, 2);
  comm += extended(rate);
  std::string out = "FORM";
  be(out, 4 + 8 + comm.size() + 8 + 8 + data.size(), 4);
  out += "AIFFCOMM";
  be(out, comm.size(), 4);
  out += comm;
  out += "SSND";
  be(out, 8 + data.size(), 4);
  be(out, 0, 4);
  be(out, 0, 4);
  return out + data;
}

inline void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

}  // namespace audio_bytes
