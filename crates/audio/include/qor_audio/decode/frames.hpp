#pragma once
// Frame decoding: interleaved sample bytes into planes of 32-bit floats, full
// scale ±1.0, one plane per kept channel (channel k into plane k; channels
// beyond the planes are skipped, nothing is mixed). Integer formats map their
// most negative value to exactly −1.0 (× 2^-31, which is exact). Float samples
// that are not finite become 0 and are counted.
//
// Neither form allocates, locks or waits; both run on worker threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "qor_audio/decode/header.hpp"

namespace qor_audio::decode {

/// Any thread: decodes the whole frames of `bytes` (a trailing partial frame
/// is ignored). Plane k, for k below both the planes given and the file's
/// channels, gets min(its length, frames) samples of channel k from its
/// start. Returns how many samples were replaced by 0 for not being finite.
std::uint64_t decode_frames(const FormatInfo& fmt, std::span<const std::uint8_t> bytes,
                            std::span<const std::span<float>> planes) noexcept;

/// The largest frame in a file: 8 channels of 8 bytes.
inline constexpr std::size_t kMaxFrameBytes = 64;

/// An incremental decoder fed the data region in file order, in pieces of
/// any size; a frame split between pieces waits in the carry. One thread.
class DataDecoder {
 public:
  /// Decodes `frames` frames into `planes` planes (at most the file's
  /// channels) of an output of exactly `expected` floats (at least planes ×
  /// frames; plane k starts at k × frames).
  DataDecoder(const FormatInfo& fmt, std::size_t planes, std::size_t frames, std::size_t expected) noexcept;

  /// Worker thread: decodes what the piece completes into `out` at `written`.
  /// Fails with OutputSize when `out` is not `expected` floats long.
  std::expected<void, DecodeError> push(std::span<const std::uint8_t> piece, std::span<float> out) noexcept;

  std::size_t written() const noexcept { return written_; }
  std::size_t frames() const noexcept { return frames_; }
  std::size_t carry_len() const noexcept { return carry_len_; }
  std::uint64_t nonfinite() const noexcept { return nonfinite_; }

 private:
  void frames_into(std::span<const std::uint8_t> bytes, std::span<float> out) noexcept;

  FormatInfo fmt_;
  std::array<std::uint8_t, kMaxFrameBytes> carry_{};
  std::size_t carry_len_ = 0;
  std::size_t frame_bytes_;
  std::size_t planes_;
  std::size_t frames_;
  std::size_t expected_;
  std::size_t written_ = 0;
  std::uint64_t nonfinite_ = 0;
};

}  // namespace qor_audio::decode
