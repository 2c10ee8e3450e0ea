#pragma once
// A byte-level RIFF WAVE layer for joining and summing integer PCM files
// without converting their samples: untouched sample bytes stay as they were.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <vector>

namespace qor::pcmwav {

/// One file as read: its bytes unchanged, the raw "fmt " chunk and where the data lies.
struct PcmWav {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> format_chunk;  ///< 8-byte header and payload, no pad byte
  std::uint64_t data_offset = 0;
  std::uint32_t data_size = 0;
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

/// Throws std::runtime_error with the reader's message.
PcmWav read(const std::filesystem::path& path);

/// Equal channels, rate and bits; tags equal, PCM and extensible counting as one.
bool fmt_compatible(const PcmWav& a, const PcmWav& b);

/// n = 4: 32-bit; n = 2: 16-bit sign-extended; otherwise 24-bit sign-extended.
std::int32_t read_signed_le(const std::uint8_t* p, int n);
/// Low n bytes of v, little-endian (n other than 2 and 4 is 3). No clamping.
void write_signed_le(std::uint8_t* p, int n, std::int32_t v);

/// Writes the RIFF header, `fmt` as given, the data header, then lets `writer`
/// stream exactly `data_size` payload bytes; the pad byte of an odd size is
/// added here and counted in the RIFF size.
/// Throws std::runtime_error.
void write_atomic(const std::filesystem::path& path, const std::vector<std::uint8_t>& fmt,
                  std::uint64_t data_size, const std::function<void(std::ostream&)>& writer);

}  // namespace qor::pcmwav
