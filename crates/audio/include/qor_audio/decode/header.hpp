#pragma once
// Headers of WAV (RIFF, RF64, BW64) and AIFF / AIFF-C files: where the sample
// data lies and how it is encoded. No sample data is read here.
//
// Every size and offset taken from a file is checked in 64-bit arithmetic,
// without overflow, against the usable end of the file (the smaller of its
// real length and the container's declared size) before anything is read
// there. A format chunk that runs past that end is refused; a data chunk that
// does is clamped to the bytes present and flagged `truncated`, so a file cut
// short by a crash still plays what it holds. Nothing here logs or allocates
// beyond the error text it builds on request. Any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qor_audio/io_kind.hpp"
#include "qor_audio/units.hpp"

namespace qor_audio::decode {

/// How one sample is stored in the file.
enum class SampleFormat : std::uint8_t { U8, I8, I16, I24, I32, F32, F64 };

/// Bytes one sample takes in the file.
constexpr unsigned sample_bytes(SampleFormat f) noexcept {
  switch (f) {
    case SampleFormat::U8:
    case SampleFormat::I8: return 1;
    case SampleFormat::I16: return 2;
    case SampleFormat::I24: return 3;
    case SampleFormat::I32:
    case SampleFormat::F32: return 4;
    case SampleFormat::F64: return 8;
  }
  return 1;
}

/// Which container a file is: "RIFF"; "RF64" or "BW64"; "FORM" of type
/// "AIFF"; "FORM" of type "AIFC".
enum class Container : std::uint8_t { Wav, Rf64, Aiff, Aifc };

/// The most channels a file may have, and the largest rate.
inline constexpr ChannelCount kMaxChannels = 8;
inline constexpr SampleRate kMaxSampleRate = 1'536'000.0;
/// The most chunk headers one walk reads.
inline constexpr unsigned kMaxChunks = 4096;

/// The encoding, as the fmt and the COMM chunk give it.
struct FormatInfo {
  SampleRate sample_rate = 0;
  ChannelCount channels = 0;
  /// WAV: bits per sample (the valid bits for an extensible format); AIFF:
  /// the COMM sample size.
  std::uint16_t bits = 0;
  SampleFormat sample_format = SampleFormat::I16;
  Container container = Container::Wav;
  bool big_endian = false;

  /// Sample bytes × channels: at most 64.
  unsigned frame_bytes() const noexcept { return sample_bytes(sample_format) * channels; }
  bool operator==(const FormatInfo&) const = default;
};

/// Declared and kept bytes of sample data, for a file that holds less than
/// its chunks declare.
struct Truncation {
  ByteCount declared = 0;
  ByteCount kept = 0;
  bool operator==(const Truncation&) const = default;
};

/// One parsed file. A plain copyable value.
struct Header {
  std::optional<Truncation> truncated;
  /// The kept data bytes are not a whole number of frames.
  bool partial_frame = false;
  /// The container's declared size plus 8 differs from the file length.
  bool size_mismatch = false;
  /// WAV: block align differs from channels × sample bytes.
  bool block_align_mismatch = false;
  FormatInfo fmt;
  FrameCount frames = 0;
  /// File offset of the first sample byte.
  ByteCount data_offset = 0;
  /// frames × frame bytes: the bytes decoded.
  ByteCount data_bytes = 0;

  /// Bytes of a decoded copy of `channels` planes of 32-bit floats, the count
  /// raised to 1 and capped at the file's channels; none when frames × that
  /// count is 2^62 or more.
  std::optional<ByteCount> decoded_bytes(std::uint64_t channels) const noexcept;
  /// (kept, requested): the requested count raised to 1 and capped at the
  /// file's channels, with the count asked for.
  std::pair<ChannelCount, std::uint64_t> kept_channels(std::uint64_t requested) const noexcept;
  bool operator==(const Header&) const = default;
};

/// A four-byte chunk id.
using ChunkId = std::array<std::uint8_t, 4>;

/// The one error type of decoding. Its text is the debug form: the variant
/// name, then its fields by name in braces or its one value in parentheses.
struct DecodeError {
  enum class Code : std::uint8_t {
    NotAudio,
    UnexpectedEof,        ///< offset
    TooManyChunks,
    MissingFormat,
    MissingData,
    DuplicateChunk,       ///< id
    BadChunk,             ///< id, why
    UnsupportedEncoding,  ///< tag, bits
    UnsupportedChannels,  ///< value
    BadSampleRate,
    Overflow,
    Read,                 ///< kind
    Truncated,            ///< expected_frames, decoded_frames
    OutputSize,           ///< expected, got
    DatabaseFile,
  };
  Code code = Code::NotAudio;
  /// offset; tag; channels; expected frames; expected floats.
  std::uint64_t a = 0;
  /// bits; decoded frames; floats given.
  std::uint64_t b = 0;
  ChunkId id{};
  /// A fixed text (BadChunk only).
  const char* why = "";
  IoKind kind = IoKind::Other;

  static DecodeError not_audio() noexcept { return {Code::NotAudio}; }
  static DecodeError eof(std::uint64_t offset) noexcept { return {Code::UnexpectedEof, offset}; }
  static DecodeError too_many_chunks() noexcept { return {Code::TooManyChunks}; }
  static DecodeError missing_format() noexcept { return {Code::MissingFormat}; }
  static DecodeError missing_data() noexcept { return {Code::MissingData}; }
  static DecodeError duplicate(ChunkId id) noexcept { return {Code::DuplicateChunk, 0, 0, id}; }
  static DecodeError bad_chunk(ChunkId id, const char* why) noexcept { return {Code::BadChunk, 0, 0, id, why}; }
  static DecodeError unsupported(std::uint32_t tag, std::uint16_t bits) noexcept {
    return {Code::UnsupportedEncoding, tag, bits};
  }
  static DecodeError channels(std::uint16_t n) noexcept { return {Code::UnsupportedChannels, n}; }
  static DecodeError bad_rate() noexcept { return {Code::BadSampleRate}; }
  static DecodeError overflow() noexcept { return {Code::Overflow}; }
  static DecodeError read(IoKind k) noexcept { return {Code::Read, 0, 0, {}, "", k}; }
  static DecodeError truncated(std::uint64_t expected, std::uint64_t decoded) noexcept {
    return {Code::Truncated, expected, decoded};
  }
  static DecodeError output_size(std::size_t expected, std::size_t got) noexcept {
    return {Code::OutputSize, expected, got};
  }
  static DecodeError database_file() noexcept { return {Code::DatabaseFile}; }

  /// The variant's name ("NotAudio", "BadChunk", ...).
  std::string_view name() const noexcept;
  /// The debug form, e.g. `BadChunk { id: [102, 109, 116, 32], why: "shorter than 16 bytes" }`.
  std::string debug() const;
  bool operator==(const DecodeError& o) const noexcept;
};

/// A byte source: fills the whole buffer from an offset or fails.
class Source {
 public:
  virtual ~Source() = default;
  /// Any thread (the one that owns the source).
  virtual std::expected<void, DecodeError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
  /// The total length of the file.
  virtual std::uint64_t length() const noexcept = 0;
};

/// An open file with its first bytes already in memory. A read that ends
/// within the prefix is copied from it; any other read comes wholly from the
/// file with positioned reads. The descriptor is not owned.
class PrefixFileSource final : public Source {
 public:
  PrefixFileSource(int fd, std::span<const std::uint8_t> prefix, std::uint64_t file_len) noexcept
      : fd_(fd), prefix_(prefix), len_(file_len) {}
  std::expected<void, DecodeError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  std::uint64_t length() const noexcept override { return len_; }

 private:
  int fd_;
  std::span<const std::uint8_t> prefix_;
  std::uint64_t len_;
};

/// Bytes that are wholly in memory (an import's first buffer, a test).
/// `received` may be shorter than `total`: a read within the total length but
/// past the bytes received fails with `Read` of kind WouldBlock.
class MemorySource final : public Source {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes), total_(bytes.size()) {}
  MemorySource(std::span<const std::uint8_t> received, std::uint64_t total) noexcept
      : bytes_(received), total_(total) {}
  std::expected<void, DecodeError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
  std::uint64_t length() const noexcept override { return total_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::uint64_t total_;
};

/// Reads the first 12 bytes and walks the container.
std::expected<Header, DecodeError> parse_header(Source& src);

/// Little-endian 64-bit number at `off` of `b`; `off + 8` past the slice is a
/// programming fault.
std::uint64_t u64le(std::span<const std::uint8_t> b, std::size_t off) noexcept;

}  // namespace qor_audio::decode
