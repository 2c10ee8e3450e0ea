#pragma once
// Repair of an interrupted take file: a "take-….wav.tmp" whose header may be
// stale or damaged, whose data may end inside a frame or run past what the
// header vouches for, and which has no final name yet, is turned into a
// finished take in place. The frames kept come from the header, the sidecar
// and (when trusted) the file's length; a file that must be cut gets a
// copy-on-write backup first (".orig", ".orig-2", …), never removed.
//
// Capture thread, during recovery, outside any lock; a timed-out capture
// thread is kept away by its generation's busy count (the caller's concern).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor_capture/io.hpp"
#include "qor_capture/journal.hpp"
#include "qor_capture/wav.hpp"

namespace qor_capture::recover {

using Path = std::filesystem::path;

/// A repaired take.
struct Recovered {
  Path path;
  Path original;
  std::optional<Path> backup;
  std::uint64_t frames = 0;
  /// The sidecar's chunk index, 0 without a usable sidecar.
  std::uint64_t chunk_index = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  /// The file's length was trusted.
  bool trusted = false;
  /// The take was linked to its final name before the crash.
  bool already_final = false;
};

struct RecoverError {
  enum class Kind : std::uint8_t { Short, NotHeader, Unsupported, Disagree, Unusable, Io };
  Kind kind = Kind::Io;
  /// What the message names, or the whole text of an Io error.
  std::string what;
  /// The system error number of an Io error that had one, else 0.
  int code = 0;

  static RecoverError io(const IoError& e) { return RecoverError{Kind::Io, e.text(), e.code}; }
  std::string message() const;
  bool operator==(const RecoverError&) const = default;
};

template <class T>
using RecoverResult = std::expected<T, RecoverError>;

struct Spec {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  wav::SampleFormat sample = wav::SampleFormat::Pcm16;
  bool operator==(const Spec&) const = default;
};

struct ParsedHeader {
  Spec spec;
  std::uint64_t frames = 0;
  /// The size came from the 64-bit body.
  bool size64 = false;
};

struct Plan {
  std::uint64_t frames = 0;
  Spec spec;
  bool from_sidecar = false;
  bool truncate = false;
  bool rf64 = false;
  bool trusted = false;
};

/// Little-endian u32 at `at` (the caller checked the length).
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at);
/// The format of the fmt chunk of size `fmt_size` in the header bytes.
[[nodiscard]] RecoverResult<Spec> spec_of(std::span<const std::uint8_t> header, std::uint32_t fmt_size);
/// Reads a take header (the first bytes of the file, at most 128).
[[nodiscard]] RecoverResult<ParsedHeader> parse_take_header(std::span<const std::uint8_t> header);
/// How many frames to keep and whether to cut, promote or rebuild the header.
[[nodiscard]] RecoverResult<Plan> plan(std::span<const std::uint8_t> header, std::uint64_t file_len,
                                       const std::optional<journal::Sidecar>& sidecar, bool trusted);
/// Repairs the temporary file and links it to `final_path` exactly (or, with
/// none, to the name without ".tmp" or its first free numbered variant).
[[nodiscard]] RecoverResult<Recovered> recover_inner(const Path& tmp, std::string_view sidecar_bytes,
                                                     std::string_view boot_session,
                                                     const std::optional<Path>& final_path);

/// "boot" on the boot volume, else "dev:" and the folder's device number;
/// empty when the folder cannot be examined. Stored as the sidecar's volume.
std::string volume_identity(const Path& folder);
bool on_boot_volume(const Path& folder);

/// The take writer's barrier and full flush, as I/O errors.
[[nodiscard]] IoResult<void> barrier(int fd);
[[nodiscard]] IoResult<void> full_sync(int fd);

}  // namespace qor_capture::recover
