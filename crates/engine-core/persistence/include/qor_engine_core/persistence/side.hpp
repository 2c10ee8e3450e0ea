#pragma once
// The package's side files: the notes journal "notes.md" and plugin data, one
// JSON file per (plugin, arrangement, key) under "plugin-data/". They live
// beside the song document, outside the undo history, and reach the package
// with the next commit. Here: how a write request becomes an operation, how
// names become a path that never leaves its folder, what a plugin-data file
// holds, its limits and the name-collision check, and the control's record
// of the open document's side files.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::side {

using qor_wire::codes::RpcError;

/// Bytes of one side file, at most.
inline constexpr std::uint64_t kMaxFileBytes = 1048576;
/// Plugin-data files of a package, at most.
inline constexpr std::uint64_t kMaxDataFiles = 256;
/// Bytes of all plugin-data files of a package, at most.
inline constexpr std::uint64_t kMaxDataBytes = 33554432;
/// The notes journal's path.
inline constexpr std::string_view kNotes = "notes.md";
/// The folder of plugin data, with its separator.
inline constexpr std::string_view kDataPrefix = "plugin-data/";

/// One operation on a side file.
struct SideOp {
  /// The file's bytes as given (the notes body).
  struct Put {
    std::shared_ptr<const std::string> bytes;
  };
  /// A plugin-data value under its three names; the file records them.
  struct Data {
    std::string plugin_id;
    std::string scope_id;
    std::string key;
    std::shared_ptr<const qor_json::Value> value;
  };
  struct Delete {};
  std::variant<Put, Data, Delete> v;
};

/// The file's new bytes, or nothing for a deletion.
using NewContent = std::optional<std::string>;

/// A parsed side write: where, on what condition, and what.
struct Write {
  std::string path;
  /// Absent: no check; a null inner value: the file must not exist; a
  /// digest: the file must hold exactly that content.
  std::optional<std::optional<std::string>> if_sha;
  SideOp op;
};

/// Any thread: "Invalid params: {path}: {why}", the form every refusal here takes.
RpcError params(std::string_view path, std::string_view why);
/// Any thread: params[n] as a text of 1 to `max` bytes without a control character.
std::expected<std::string, RpcError> name(const qor_json::Value& params, std::string_view n, std::size_t max);
/// Any thread: the folder form of one name: itself when it is 1 to 64 bytes
/// of [0-9a-z_-] and no device name, else "h." and 32 hex digits of its SHA-256.
std::string folder_of(std::string_view name);
/// Any thread: "plugin-data/{plugin}/arrangement/{scope}/{key}.json" in folder forms.
std::string plugin_data_path(std::string_view plugin_id, std::string_view scope_id, std::string_view key);
/// Any thread: the write of the journal's notes the params ask for.
std::expected<Write, RpcError> journal_write(const qor_json::Value& params);
/// Any thread: the write (or the delete) of one plugin-data file the params ask for.
std::expected<Write, RpcError> plugin_data_write(const qor_json::Value& params);

/// What a plugin-data file records.
struct DataFile {
  std::string plugin_id;
  std::string scope_id;
  std::string key;
  qor_json::Value value;
};
/// Any thread: the file's record; nothing when it is not one.
std::optional<DataFile> parse_file(std::string_view bytes);

/// The new content of `name` after `op` against the staged side files, or a
/// typed request error (limits, a path another name triple owns). Writer thread.
std::expected<NewContent, RpcError> file_bytes(const SideOp& op, const std::string& name,
                                               const std::map<std::string, std::string>& files);

/// WRITE_ABANDONED "The document closed before this side write reached it", retryable.
RpcError side_abandoned();

/// One side file as the control knows it.
struct Head {
  std::string sha;
  std::shared_ptr<const std::string> bytes;
};

/// The open document's side files by path (bytewise order).
struct SideState {
  std::map<std::string, Head> heads;
  /// The record of the files an open read.
  static SideState opened(const std::map<std::string, std::shared_ptr<const std::string>>& files);
  const Head* head(const std::string& path) const;
};

}  // namespace qor_engine_core::side
