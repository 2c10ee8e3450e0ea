#pragma once
// The content-addressed blob store of a package: files named by the SHA-256
// of their own bytes, in six store folders. A blob is written once and never
// changed in place; its modification time is its mark of recent use, which
// garbage collection reads. The store operations are methods of `Package`
// (package.hpp); this header holds their free helpers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_package/io.hpp"

namespace qor_package::package {

/// The store folder of a put or an adoption.
enum class BlobDir : std::uint8_t {
  PluginState,  ///< "plugin-state": plugin states of slots ("bin")
  Audio,        ///< "audio": adopted audio (the request's extension)
  Freezes,      ///< "freezes": recognised only; nothing is put there
  IntentData,   ///< "intent-data": journal parameter blobs ("json"), arrangement journals
  Data,         ///< "data": stored entity data ("json")
  Stems,        ///< "stems": a bounce's stems ("wav")
};

/// The folder name of a store ("plugin-state", "audio", ...).
std::string_view blob_folder(BlobDir d);

/// True when the entry at `path`, examined without following a link, is a
/// regular file holding exactly `bytes` (read in 64 KiB pieces). Any failure
/// gives false.
bool same_bytes(const std::filesystem::path& path, std::string_view bytes);
/// The same beneath a package folder, every component looked up without
/// following a link.
bool same_bytes(const io::Root& root, std::string_view rel, std::string_view bytes);

/// The lower-case hex SHA-256 of a file's bytes, read in pieces of its size
/// bounded to 1 B .. 1 MiB (interrupted reads retried), and the byte count;
/// nothing when it cannot be opened or read. Streams: the file is never held
/// whole in memory.
struct Hashed {
  std::string sha;
  std::uint64_t size = 0;
};
std::optional<Hashed> hash_file(const io::Root& root, std::string_view rel);

/// A stored plug-in state is a plain file of at most this many bytes.
inline constexpr std::uint64_t kStateCap = std::uint64_t{64} << 20;

/// Why what stands at a plug-in state's path is not taken as the state.
struct StateFault {
  enum class Kind : std::uint8_t {
    Link,      ///< a symbolic link, never followed
    NotPlain,  ///< a folder, a fifo, a device: anything but a plain file
    OverCap,   ///< a plain file of more than `kStateCap` bytes
    Damaged,   ///< bytes other than the ones its name's digest names
    Os,        ///< the open or a read failed with `err` (ENOENT: nothing there)
  };
  Kind kind = Kind::Os;
  int err = 0;
};

/// Opens the state at `path` as every reader of a stored state does: a final
/// link is not followed, a fifo does not hold the caller, and what is not a
/// plain file within the cap is refused before a byte is read.
std::expected<qor_ffi::Fd, StateFault> open_state(const std::filesystem::path& path);
/// The whole state at `path`, opened by `open_state` and read no further
/// than one byte past the cap; when `ref` names a digest (`blob_sha`), the
/// bytes are the ones it names.
std::expected<std::vector<std::byte>, StateFault> read_state(const std::filesystem::path& path, std::string_view ref);

}  // namespace qor_package::package
