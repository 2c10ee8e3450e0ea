#pragma once
// Chunk indexes of audio blobs and the part writer that stages new blobs.
//
// A blob is proven piece by piece: the SHA-256 of every 256 KiB chunk is
// kept in a disposable, checksummed cache file under ".cache/audio-index",
// so a reader verifies any chunk without hashing the whole blob again. New
// content is staged as ".cache/tmp/<32 hex>.part" and hashed whole and per
// chunk while it is written; the writer thread then adopts the part.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_package/error.hpp"
#include "qor_package/hash.hpp"

namespace qor_package::chunk_index {

namespace fs = std::filesystem;
using hash::Digest;

/// Bytes per chunk (2^18); the last chunk of a blob may be shorter.
inline constexpr std::uint64_t kChunk = 262144;
/// The index file's schema.
inline constexpr std::string_view kSchema = "qor-audio-index/1";

/// ceil(size / kChunk): no chunk for an empty blob, no empty trailing chunk.
constexpr std::uint64_t chunk_count(std::uint64_t size) { return (size + kChunk - 1) / kChunk; }

/// Why an index file was not taken (the caller rebuilds it from the blob).
struct IndexRefusal {
  std::string why;
};

/// The chunk digests of one blob. Immutable once built; share it by reference.
struct ChunkIndex {
  std::vector<Digest> chunks;  ///< one per chunk, in order
  Digest sha{};                ///< the whole blob's SHA-256
  std::uint64_t size = 0;      ///< bytes

  /// "{package}/.cache/audio-index/{sha}.idx".
  static fs::path path(const fs::path& package, std::string_view sha_hex);
  /// The header line, the raw digests and the SHA-256 trailer of both.
  std::string to_bytes() const;
  /// The index of a file's bytes, or why they are refused.
  static std::expected<ChunkIndex, IndexRefusal> from_bytes(std::string_view bytes);
  /// Reads and parses an index file, refusing one of another blob.
  static std::expected<ChunkIndex, IndexRefusal> load(const fs::path& file, const Digest& sha, std::uint64_t size);
  /// Writes the file through a temporary and a rename (never synced: a
  /// cache); gives its path. Folders on the way are created, links refused.
  Result<fs::path> store(const fs::path& package) const;
  /// True when `bytes` are exactly chunk `i` of the blob.
  bool check(std::uint64_t i, std::span<const std::uint8_t> bytes) const;
  bool check(std::uint64_t i, std::string_view bytes) const {
    return check(i, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
};

/// The whole-blob and per-chunk SHA-256 of bytes fed in pieces of any size.
class ChunkHasher {
 public:
  struct Done {
    Digest whole{};
    std::vector<Digest> chunks;
    std::uint64_t total = 0;
  };
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  /// Closes a partly filled chunk (when it holds a byte) and the whole digest.
  Done finish() &&;

 private:
  hash::Sha256 whole_;
  hash::Sha256 chunk_;
  std::uint64_t in_chunk_ = 0;
  std::vector<Digest> chunks_;
  std::uint64_t total_ = 0;
};

/// 32 bytes for exactly 64 characters of 0-9 and a-f; nothing otherwise
/// (upper-case digits included).
std::optional<Digest> sha_from_hex(std::string_view text);

/// Positional reads from `offset` until `buf` is full or the file ends
/// (retrying interrupted reads); the count read, smaller at the end of file.
std::expected<std::size_t, qor_ffi::os::Error> read_exact_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

/// A finished part, ready for adoption into the blob store.
struct BlobPart {
  fs::path path;
  std::string sha_hex;
  Digest sha{};
  std::vector<Digest> chunks;
  std::uint64_t size = 0;
  std::uint64_t inode = 0;  ///< after the sync; adoption checks it
};

/// Stages one new blob under ".cache/tmp". Runs on the loader, bounce and
/// import threads (never the writer thread); several may stage at once, as
/// names are random and created exclusively. Dropping an unfinished writer
/// (a failed write or finish included) removes its part file.
class PartWriter {
 public:
  /// Creates ".cache/tmp" (links refused), checks it with a fresh live path
  /// guard, and opens a new part file with a random name.
  static Result<PartWriter> create(const fs::path& package);
  /// Writes all the bytes, then hashes them (nothing is hashed on failure).
  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write(std::string_view bytes) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
  /// fsync, then the part's digests, size and inode; the part stays.
  Result<BlobPart> finish() &&;
  const fs::path& path() const { return path_; }

  PartWriter(PartWriter&& o) noexcept;
  PartWriter& operator=(PartWriter&&) = delete;
  PartWriter(const PartWriter&) = delete;
  ~PartWriter();

 private:
  PartWriter() = default;
  fs::path path_;
  std::string name_;
  ChunkHasher hasher_;
  qor_ffi::Fd dir_;   ///< ".cache/tmp", for the no-follow unlink on drop
  qor_ffi::Fd file_;
  bool kept_ = false;
};

}  // namespace qor_package::chunk_index
