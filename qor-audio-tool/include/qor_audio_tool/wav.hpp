#pragma once
// Float WAV reading and atomic WAV writing: every command that processes
// samples reads a file whole into 32-bit floats and writes a canonical
// 44-byte-header WAV beside the target, renamed into place when complete.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace qor::wav {

/// A decoded file: interleaved frame-major samples, nominal full scale ±1.0.
struct WavData {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_float = false;  ///< the source is IEEE float (extensible form resolved)
};

/// Reads PCM (8, 16, 24, 32 bits) and IEEE float (32, 64 bits) WAV files.
/// PCM full scale maps to ±1.0 (16-bit by 1/32768, 24-bit by 1/8388608).
/// Throws std::runtime_error with the reader's message.
WavData read(const std::filesystem::path& path);

/// Writes 16/24-bit PCM when `is_float` is false and `bits_per_sample` is 16
/// or 24, else 32-bit float; PCM clamps, scales and rounds half to even.
/// Throws std::runtime_error (std::filesystem::filesystem_error for the folder).
void write_atomic(const std::filesystem::path& path, const std::vector<float>& samples,
                  std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t bits_per_sample,
                  bool is_float);
/// The same for `count` samples at `samples`.
void write_atomic(const std::filesystem::path& path, const float* samples, std::size_t count,
                  std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t bits_per_sample,
                  bool is_float);

/// `read` block by block: the header is checked and the data's length
/// against the file's when constructed, with `read`'s messages; then the
/// frames are decoded in order into the caller's buffer.
class FrameReader {
 public:
  explicit FrameReader(const std::filesystem::path& path);
  ~FrameReader();
  FrameReader(FrameReader&&) noexcept;
  FrameReader& operator=(FrameReader&&) noexcept;

  std::uint32_t sample_rate() const;
  std::uint16_t channels() const;
  std::uint16_t bits_per_sample() const;
  bool is_float() const;
  /// Whole frames in the data chunk.
  std::uint64_t frames() const;

  /// Decodes the next frames, at most `max_frames`, into `out` (room for
  /// max_frames × channels floats); returns how many, 0 after the last.
  /// Throws "Short read on WAV: ..." when the file ends before the data.
  std::size_t read(float* out, std::size_t max_frames);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// `write_atomic` block by block: the same format choice, output bytes and
/// messages. Construct with the frame count, write exactly that many frames,
/// commit; destroyed without commit it removes its temporary.
class FrameWriter {
 public:
  FrameWriter(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
              std::uint16_t bits_per_sample, bool is_float, std::uint64_t frames);
  ~FrameWriter();
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  void write(const float* samples, std::size_t frames);
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// The float sample scaled, rounded and clamped to a `bits`-wide (16 or 24) PCM code.
std::int32_t float_to_pcm(float x, int bits) noexcept;

/// Streaming writer: construct, write_pcm or write_float any number of times,
/// commit. Destroyed without commit it removes its temporary.
class AtomicWavWriter {
 public:
  AtomicWavWriter(const std::filesystem::path& path, std::uint32_t sample_rate, std::uint16_t channels,
                  std::uint16_t bits_per_sample, bool is_float);
  ~AtomicWavWriter();
  AtomicWavWriter(const AtomicWavWriter&) = delete;
  AtomicWavWriter& operator=(const AtomicWavWriter&) = delete;

  /// Integers already in the target range, packed into their low 2 or 3 bytes.
  void write_pcm(const std::int32_t* samples, std::uint64_t frames);
  void write_float(const float* samples, std::uint64_t frames);
  void commit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::wav
