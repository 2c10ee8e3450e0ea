#pragma once
// The writer's single-file operations outside the commit of the document:
// plugin-state blobs in and out, stored entity data (put, read, confirm,
// remap), the plugin-data cache files under .cache/plugin-data, adoption of
// staged audio and render files, the pending media index, and collection
// runs with the writer's holds and line classifier.
//
// Each function takes what it needs of the writer (the open package, its
// "takes writes" test, the collection holds) and gives the outcome a receipt
// carries; where a write failed it also gives the cause with which the writer
// turns the package read-only (`Writer::fail` with the operation's name).
//
// Cache files are disposable: every write under .cache goes through the
// package's own I/O, which looks each component up without following a link,
// so a linked .cache, .cache/plugin-data or .cache/tmp never sends a write
// outside the package; a cache key that is absolute or has an empty, "." or
// ".." part is refused before any I/O.
//
// Writer thread only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_engine_core/persistence/writer/data_types.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_package/chunk_index.hpp"
#include "qor_package/gc.hpp"
#include "qor_package/manifest.hpp"
#include "qor_package/package.hpp"

namespace qor_engine_core::package_ops {

using Bytes = writer::Bytes;
using writer::DataDone;
using writer::DataFail;
using writer::DataResult;
using Ticket = std::uint64_t;

/// A plugin state is delivered up to this many bytes.
using qor_package::package::kStateCap;
/// A cache file is read up to this many bytes.
inline constexpr std::uint64_t kCacheFileCap = 1048576;
/// The cache folder, relative to the package root.
inline constexpr std::string_view kCacheDir = ".cache/plugin-data";
inline constexpr std::string_view kNoWrites = "the package takes no writes";

/// What the operations need of the writer.
struct Target {
  qor_package::package::Package* pkg = nullptr;  ///< none open
  bool takes_writes = false;                     ///< the writer's test: no failure, open as writer
};

/// Collection holds: hold id (a message's ticket) to the blob paths held under it.
using Holds = std::map<std::uint64_t, std::vector<std::string>>;

/// An outcome and, when a write failed, the cause for the switch to read-only.
template <class T>
struct Done {
  T result;
  std::optional<std::string> write_failure;
};

// ---- plugin states ----

struct StateBlob {
  Bytes bytes;
  std::string path;  ///< where the sender expects it: "plugin-state/<sha>.bin"
};
/// Stores the blobs in order and checks each lands where expected; a barrier
/// after them when asked. `fault` (a one-shot lab flag) fails the call and is
/// cleared. An empty list or a package that takes no writes does nothing.
std::expected<void, std::string> put_state_blobs(Target t, const std::vector<StateBlob>& blobs, bool barrier,
                                                 bool* fault = nullptr);
/// One answer per path: the state (base64 and count) or, in check mode, the
/// file's size; else the error text. Also for a reader or read-only package.
std::vector<std::variant<ext_plugins::StateItem, std::string>> plugin_states(const qor_package::package::Package* pkg,
                                                                             const std::vector<std::string>& paths,
                                                                             bool read);

// ---- entity data ----

/// Checks and stores a value as "data/<sha>.json", held under `ticket`.
Done<DataResult> put_data(Target t, Holds& holds, Ticket ticket, const qor_json::Value& value);
/// One value of `put_data_all`.
struct PutValue {
  Ticket ticket = 0;
  const qor_json::Value* value = nullptr;
};
/// `put_data` of each value in order, their files synced together: each
/// answer is the one `put_data` gives when the values are put one after the
/// other (a value after a failed write meets a package that takes no writes),
/// and a stored value's answer comes only once it is durable.
std::vector<Done<DataResult>> put_data_all(Target t, Holds& holds, std::span<const PutValue> values);
/// Per path its stored bytes, when they are exactly their canonical form.
std::vector<std::pair<std::string, Bytes>> read_data(const qor_package::package::Package* pkg,
                                                     const std::vector<std::string>& paths);
/// Confirms a stored data blob (brought back from the trash when collected)
/// and holds it under `ticket`.
DataResult confirm_data(Target t, Holds& holds, Ticket ticket, const std::string& path);
/// Rewrites each stored value with its id map and stores the result.
Done<std::expected<std::vector<DataDone>, DataFail>> remap_data(
    Target t, Holds& holds, Ticket ticket,
    const std::vector<std::pair<std::string, std::shared_ptr<const std::map<std::string, std::string>>>>& refs);
/// Every manifest file under "data/" with its listed size.
std::map<std::string, std::uint64_t> data_sizes(const qor_package::manifest::Manifest& m);
/// True when the path begins with a store folder and its slash.
bool is_store_path(std::string_view path);

// ---- cache files ----

/// Nothing, or why the key may not name a cache file.
std::expected<void, std::string> check_cache_key(std::string_view key);
/// The file's bytes when it is a regular file of at most 1 MiB holding
/// exactly its canonical form; else nothing.
Bytes cache_read(const qor_package::package::Package* pkg, std::string_view key);
/// Writes (through "<name>.json.tmp" and a rename) or, without bytes,
/// removes a cache file; only while the package takes writes. A failure is
/// one standard-error line; nothing is synced.
void cache_write(Target t, std::string_view key, const Bytes& bytes);

// ---- adoption and media ----

/// With a part: adopts it into "audio" (a failure asks for read-only).
/// Without: confirms the blob already there. The error text, or none.
Done<std::optional<std::string>> adopt_blob(Target t, std::string_view sha, std::string_view ext,
                                            const std::optional<qor_package::chunk_index::BlobPart>& part);
/// Adopts a rendered stems file; the adopted path when the message's index
/// (whose stem paths are `paths`) names it, and the caller then stages that
/// index as its pending media index, replacing any earlier one.
Done<std::expected<std::string, std::string>> register_media(Target t, const qor_package::chunk_index::BlobPart& part,
                                                             const std::set<std::string>& paths);

// ---- arrangements ----

/// Why a new arrangement could not be stored.
struct AddFail {
  enum class Kind : std::uint8_t { Invalid, FolderExists, WriteFailure };
  Kind kind = Kind::WriteFailure;
  std::string text;
};
/// Stores a newly added arrangement's document and adds its folder.
std::expected<qor_model::types::BlobRef, AddFail> put_add(qor_package::package::Package& pkg, std::string_view id,
                                                          const qor_json::Value& doc);

// ---- collection ----

struct GcRequest {
  std::vector<std::uint64_t> holds;
  std::optional<std::chrono::steady_clock::duration> budget;
  std::set<std::string> keep;
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::uint64_t journal_floor = 0;
};
struct GcDone {
  std::expected<qor_package::package::GcReport, std::string> result;
  double ms = 0;
};
/// Whether a journal line's forward and inverse references keep their blobs,
/// given the package's committed floor of its log and the message's journal floor.
std::pair<bool, bool> line_keeps(const qor_json::Value& line, std::uint64_t cut_seq, std::uint64_t journal_floor);
/// One collection run at `now` (the collection time the package ages files
/// against): adds the named holds and the pending media to the keep set,
/// releases every other hold, runs the package's collection within the budget.
/// `media_paths`: the stem paths of the pending media index, if one is staged.
GcDone gc(Target t, Holds& holds, const std::set<std::string>* media_paths, const GcRequest& req,
          std::chrono::system_clock::time_point now);

}  // namespace qor_engine_core::package_ops

