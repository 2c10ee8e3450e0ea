#pragma once
// The JSON sidecar beside every take file, with its exact text, its encoder
// and its strict decoder; and the capture component's crash-safe small
// writes: a size-capped read, an empty marker file and an atomic replace
// through a part file.
//
// Any thread; nothing here keeps state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qor_capture/io.hpp"

namespace qor_capture::journal {

using Path = std::filesystem::path;

inline constexpr std::size_t kSidecarMaxBytes = 4096;
/// Longest text value or key of a sidecar.
inline constexpr std::size_t kSidecarTextMax = 256;
/// Largest integer a sidecar holds: 2^63 − 1.
inline constexpr std::uint64_t kSidecarIntMax = 0x7FFFFFFFFFFFFFFFull;

/// Why a sidecar did not encode or decode; `message` gives the fixed wording.
struct SidecarError {
  enum class Kind : std::uint8_t { TooLong, Syntax, Unknown, Twice, Missing, Malformed, Version };
  Kind kind = Kind::Syntax;
  /// The byte offset of a syntax error.
  std::size_t at = 0;
  /// The key (or key name) the message names.
  std::string key;
  /// The value of v for an unknown version.
  std::uint64_t version = 0;

  std::string message() const;
  bool operator==(const SidecarError&) const = default;
};

/// What a take file is: which take and chunk, its format, which engine
/// process on which boot wrote it, on which volume.
struct Sidecar {
  std::string take_id;
  std::uint64_t chunk_index = 1;
  std::uint64_t rate = 48000;
  std::uint64_t channels = 2;
  /// 16, 24 or 32 (float).
  std::uint64_t bit_depth = 24;
  std::string created_at;
  std::uint64_t core_pid = 0;
  std::string boot_session;
  std::string volume;
  std::optional<std::uint64_t> first_frame_host_time_ns;

  /// One compact line in fixed key order, no line end; refuses values out of
  /// their rules before anything is written.
  [[nodiscard]] std::expected<std::string, SidecarError> encode() const;
  /// The strict reader of exactly what `encode` writes, keys in any order.
  [[nodiscard]] static std::expected<Sidecar, SidecarError> decode(std::string_view bytes);

  bool operator==(const Sidecar&) const = default;
};

/// Replaces whatever is at `path` with the encoded sidecar (new, 0600, not
/// through a link) behind a write barrier. The folder is not synced here.
[[nodiscard]] IoResult<void> write_sidecar(const Path& path, const Sidecar& sidecar);
/// The file's bytes when it is a regular file (not through a link, not
/// blocking on special files) of at most `limit` bytes; invalid-data "not a
/// regular file" or "too long" otherwise.
[[nodiscard]] IoResult<std::string> read_bounded(const Path& path, std::uint64_t limit);
/// Creates an empty file (new, 0600, not through a link) behind a barrier.
[[nodiscard]] IoResult<void> write_marker(const Path& path);
/// Replaces `path` by `bytes` through its part file (the extension replaced
/// by "part"): written, barrier, renamed over the target, folder synced. The
/// target is the old file or the complete new one, never a half; a part file
/// left by a failure is removed by the next call.
[[nodiscard]] IoResult<void> write_atomically(const Path& path, std::string_view bytes);

}  // namespace qor_capture::journal
