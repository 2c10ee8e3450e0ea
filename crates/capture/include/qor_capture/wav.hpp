#pragma once
// The take file writer: interleaved float samples into one WAV file on disk
// such that a crash at any instant leaves a header that never claims more
// audio than has reached the disk; promotion to RF64 past 32-bit sizes;
// finalisation into a finished file under a free final name.
//
// A `WavWriter` has no locks: one thread at a time owns it (the capture
// thread while recording, then the finaliser thread after a move). The free
// functions may be called from any thread.
//
// On disk, while recording: data written; barrier; sizes rewritten to cover
// only what that barrier covered; barrier. The JUNK body carries the 64-bit
// sizes (ds64 form) from the first size update on, so promotion only renames
// two chunks and saturates two fields, after a barrier behind the 64-bit sizes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "qor_capture/io.hpp"
#include "qor_ffi/fd.hpp"

namespace qor_capture::wav {

using Path = std::filesystem::path;
using FrameCount = std::uint64_t;
using ByteCount = std::uint64_t;

/// Sample encodings; the value is the code that every derived field uses.
enum class SampleFormat : std::uint8_t { Pcm16 = 0, Pcm24 = 1, Float32 = 2 };

/// Below 21 bits 16-bit PCM, 21 to 28 24-bit PCM, 29 and up float.
SampleFormat from_bit_depth(std::uint32_t bits);
constexpr std::uint32_t bytes_per_sample(SampleFormat f) { return static_cast<std::uint32_t>(f) + 2; }
constexpr std::uint32_t bits_per_sample(SampleFormat f) { return 16 + 8 * static_cast<std::uint32_t>(f); }
/// 1 (PCM) or 3 (IEEE float).
constexpr std::uint16_t format_code(SampleFormat f) { return f == SampleFormat::Float32 ? 3 : 1; }

inline constexpr std::uint32_t kMaxRate = 1536000;
inline constexpr std::uint16_t kMaxChannels = 8;
/// The RIFF size from which a file is RF64.
inline constexpr std::uint64_t kPromoteAt = 0xFFFFFFFF;
inline constexpr ByteCount kDefaultPreallocStep = 64ull << 20;
inline constexpr std::uint32_t kJunkBody = 28;

struct WavFormat {
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
  SampleFormat sample = SampleFormat::Pcm24;

  std::uint32_t block_align() const { return channels * bytes_per_sample(sample); }
  /// 80 bytes for one or two channels, 104 (extensible) for more.
  std::uint32_t header_len() const { return channels <= 2 ? 80 : 104; }
  /// Offset of the 32-bit data size field.
  std::uint32_t data_size_at() const { return header_len() - 4; }
  bool valid() const { return channels >= 1 && channels <= kMaxChannels && rate >= 1 && rate <= kMaxRate; }
};

/// The header with every size 0 and a zeroed JUNK body.
std::vector<std::uint8_t> header(const WavFormat& f);

class WavWriter {
 public:
  /// Creates `path` (new, 0600, final component not followed) and writes the
  /// header. EINVAL for an invalid format, creating nothing; a failed header
  /// write leaves the created file behind.
  [[nodiscard]] static IoResult<WavWriter> create_logged(const Path& path, const WavFormat& format);

  /// Converts the whole frames of `samples` (a trailing partial frame is
  /// ignored) and writes them behind the data so far.
  [[nodiscard]] IoResult<void> append(std::span<const float> samples);
  /// Rewrites the sizes to cover at most the durable data (`data` asked for,
  /// `extra` pad bytes in the RIFF size); promotes to RF64 at `kPromoteAt`.
  [[nodiscard]] IoResult<void> write_sizes(ByteCount data, ByteCount extra);
  /// A write barrier; on failure the writer keeps the error for good.
  [[nodiscard]] IoResult<void> barrier();
  /// A full flush (plain fsync where unsupported, then a barrier); on failure
  /// the writer keeps the error for good.
  [[nodiscard]] IoResult<void> full_fsync();
  /// Barrier, sizes of the durable data, barrier: the header on disk then
  /// describes exactly what was durable before, durably.
  [[nodiscard]] IoResult<void> checkpoint();
  [[nodiscard]] IoResult<void> set_len(ByteCount length);
  /// Cuts the take back to at most `frames` frames, sizes and length included.
  [[nodiscard]] IoResult<void> truncate_frames(FrameCount frames);
  /// Completes the file (sizes, pad byte, length, full flush), links it to
  /// `final_path` (exactly, or to its first free numbered variant), removes
  /// the temporary name and syncs the folder. Resumable after a failure: the
  /// link is made once; after success it only answers the recorded path.
  [[nodiscard]] IoResult<Path> finalize_with(const Path& final_path, bool exact);

  const Path& path() const { return path_; }
  const WavFormat& format() const { return format_; }
  ByteCount data_bytes() const { return written_; }
  ByteCount durable_bytes() const { return durable_; }
  FrameCount frames() const { return written_ / format_.block_align(); }
  bool promoted() const { return promoted_; }
  /// The errno that put the writer in its failure state, if any.
  std::optional<int> failed() const { return failed_; }
  const std::optional<Path>& linked() const { return linked_; }
  const std::optional<Path>& finalized() const { return finalized_; }
  ByteCount prealloc_step() const { return prealloc_step_; }
  void set_prealloc_step(ByteCount step) { prealloc_step_ = step; }

 private:
  friend struct WavWriterProbe;  // tests: sparse holes in place of gigabytes of data
  WavWriter(qor_ffi::Fd fd, Path path, const WavFormat& format)
      : fd_(std::move(fd)), path_(std::move(path)), format_(format) {}
  IoResult<void> write_data(std::size_t n);
  IoResult<void> pw(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  IoResult<void> pw32(std::uint64_t offset, std::uint32_t v);
  IoResult<void> fail_with(int code);

  qor_ffi::Fd fd_;
  Path path_;
  WavFormat format_;
  ByteCount written_ = 0;
  ByteCount durable_ = 0;
  ByteCount prealloc_end_ = 0;
  ByteCount prealloc_step_ = kDefaultPreallocStep;
  bool promoted_ = false;
  std::optional<int> failed_;
  std::optional<Path> linked_;
  std::optional<Path> finalized_;
  std::vector<std::uint8_t> buf_;
};

/// Encodes whole frames of `samples` into `out` (resized to fit).
void encode(SampleFormat f, std::span<const float> samples, std::vector<std::uint8_t>& out);

/// The first free name among `first`, `want`, then `want` suffixed 2 … 999;
/// EEXIST when none is. A name is taken when its ".wav.tmp" sibling is another
/// file (another take's temporary will want it) or when it exists as another
/// file than `temporary`.
[[nodiscard]] IoResult<Path> free_name(const Path& first, const Path& want, const Path& temporary);
/// take-x-000.wav with 2 gives take-x-000-2.wav; a name without extension gets "-2".
Path suffixed(const Path& path, unsigned n);
/// Hard-links `temporary` at `final_path`; an existing name that already is
/// the same file counts as linked.
[[nodiscard]] IoResult<Path> link_exact(const Path& temporary, const Path& final_path);
/// Hard-links `temporary` at `final_path` or its first free numbered variant
/// (2 … 999), never replacing a file; EEXIST after 999.
[[nodiscard]] IoResult<Path> link_no_clobber(const Path& temporary, const Path& final_path);
/// The parent, or "." when there is none.
Path parent_dir(const Path& path);

}  // namespace qor_capture::wav
