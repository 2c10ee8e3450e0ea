#pragma once
// The content-addressed blob store of a package: files named by the SHA-256
// of their own bytes, in six store folders. A blob is written once and never
// changed in place; its modification time is its mark of recent use, which
// garbage collection reads. The store operations are methods of `Package`
// (package.hpp); this header holds their free helpers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace qor_package::package
