// Entity data: JSON values that a plugin or the front-end stores on the
// project, a scene or a track.
//
// A value never lives inside project.json: it is a content-addressed blob
// "data/<sha256>.json", and the entity's record holds one entry per data key
// naming that blob, the other store paths the value mentions and the entity
// ids it mentions. Maps, entries and their lists are immutable and shared by
// atomic reference count (documents built on the writer thread are handed to
// the control thread); every change builds a new map.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/document/blob_ref.hpp"
#include "qor_model/base/cx.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::entity_data {

/// Limits of one stored record and of one value.
inline constexpr std::size_t kMaxKeys = 128;
inline constexpr std::size_t kMaxBlobs = 4096;
inline constexpr std::size_t kMaxIds = 16384;
inline constexpr std::size_t kMaxValueBytes = 1048576;
inline constexpr std::size_t kMaxKeyBytes = 256;
inline constexpr std::size_t kMaxNesting = 32;

/// One stored value.
struct DataEntry {
  types::BlobRef ref;  // "data/<sha256>.json": the value's canonical text
  /// Store paths the value mentions, strictly ascending byte-wise.
  std::shared_ptr<const std::vector<types::BlobRef>> blobs;
  /// Entity ids the value mentions, strictly ascending.
  std::shared_ptr<const std::vector<uuid::Uuid>> ids;
  /// The key's undo flag, fixed by the set that created the key.
  bool undo = false;

  /// By contents, never by identity of the shared lists.
  friend bool operator==(const DataEntry& a, const DataEntry& b) noexcept;
};

/// The per-entity map from data key to entry, ordered by key bytes.
class EntityData {
 public:
  using Map = std::map<std::string, DataEntry, std::less<>>;

  /// The empty map (shares one empty node).
  EntityData();
  explicit EntityData(Map map);

  /// The entry under `key`, or nullptr.
  const DataEntry* get(std::string_view key) const noexcept;
  /// A new map with `key` set to `entry`, or removed when `entry` is empty.
  /// This map is unchanged.
  EntityData with(std::string_view key, std::optional<DataEntry> entry) const;

  /// {key: entry_value(entry), ...} in key order.
  qor_json::Value to_value() const;
  /// True when some entry's ids list holds an id of `ids`.
  bool names_any(const std::set<uuid::Uuid>& ids) const;
  /// Entry by entry in key order: its ref, then its blobs in order (paths may
  /// repeat across entries).
  std::vector<types::BlobRef> blob_refs() const;

  const Map& map() const noexcept { return *map_; }
  std::size_t size() const noexcept { return map_->size(); }
  bool empty() const noexcept { return map_->empty(); }
  /// Whether both share one map (what a holder checks for "unchanged").
  bool same(const EntityData& o) const noexcept { return map_ == o.map_; }
  friend bool operator==(const EntityData& a, const EntityData& b) noexcept {
    return a.map_ == b.map_ || *a.map_ == *b.map_;
  }

 private:
  std::shared_ptr<const Map> map_;
};

/// The entity a key belongs to.
struct DataTarget {
  enum class Kind : std::uint8_t { Project, Scene, Track };
  Kind kind = Kind::Project;
  /// Optional for the project (when given it names the project itself),
  /// required for a scene or a track.
  std::optional<uuid::Uuid> id;

  /// {"id": ..., "kind": ...}; a project target without an id has no "id".
  qor_json::Value to_value() const;
  friend bool operator==(const DataTarget&, const DataTarget&) = default;
};

/// What an "entity.setData" sets: the new entry, or nothing for a delete,
/// with the undo flag (a delete carries its flag alone).
struct SetRequest {
  std::optional<DataEntry> entry;
  bool undo = false;
  friend bool operator==(const SetRequest&, const SetRequest&) = default;
};

/// A value checked before it is stored.
struct Scanned {
  qor_json::Value value;  // normalised
  std::string bytes;      // its compact canonical text: the blob's content
  std::vector<std::string> blobs;           // distinct store paths, ascending
  std::vector<std::string> first_pointers;  // per store path, the pointer of its first occurrence
  std::vector<uuid::Uuid> ids;              // distinct ids, ascending
  std::vector<qor_json::Value> notices;     // {"kind":"absolutePath","pointer":...}, walk order
};

/// Nothing when the key is "<pluginId>/<name>" within its rules, else why.
std::optional<std::string> check_key(std::string_view key);

/// {"blobs":[...],"ids":[...],"ref":"data/<sha>.json","undo":b}.
qor_json::Value entry_value(const DataEntry& entry);

/// The value with every old id's text, in strings and member names, replaced
/// by the new id's text; numbers, booleans and null unchanged.
qor_json::Value remap_value(const qor_json::Value& v, const std::map<uuid::Uuid, uuid::Uuid>& ids);

/// "data/" + 64 lower-case hex digits + ".json", else nothing.
std::optional<types::BlobRef> parse_data_ref(std::string_view text);
/// A store path of "plugin-state", "audio", "freezes", "intent-data" or
/// "data", tried in that order; else nothing.
std::optional<types::BlobRef> parse_store_path(std::string_view text);

/// Adds to `out` every id whose 36-character text form is a window of `text`
/// (windows may overlap; both ends on character boundaries).
void uuids_in(std::string_view text, std::set<uuid::Uuid>& out);

/// The walk behind `check_value`: store paths with their first pointers, ids
/// and absolute-path notices of `value`, entered at `pointer`.
struct ScanState {
  std::map<std::string, std::string> blobs;  // store path -> first pointer
  std::set<uuid::Uuid> ids;
  std::vector<qor_json::Value> notices;
};
void scan(const qor_json::Value& value, std::string& pointer, ScanState& state);

/// Checks a normalised value (null refused) and scans it: its canonical
/// bytes, at most 1 MiB of them, at most 4096 store paths and 16384 ids.
/// Errors point at "/value". The caller normalises first (the app-data
/// normaliser with a nesting limit of `kMaxNesting`).
std::expected<Scanned, error::ModelError> check_normalised(qor_json::Value normalised);

/// The value of a set, checked before it is stored: null refused, normalised
/// by the app-data number rule with a nesting limit of `kMaxNesting` (its
/// failure as INVALID_PARAMS below "/value"), then `check_normalised`.
std::expected<Scanned, error::ModelError> check_value(const qor_json::Value& value);

// ---- decoding ----

/// A data target {"kind": "project"|"scene"|"track", "id"} at `pointer`; the
/// id is required for a scene or a track, read only when present for the project.
de::De<DataTarget> de_target(const qor_json::Value& v, std::string_view pointer);
/// `de_target` at the empty pointer, its failure as INVALID_PARAMS.
std::expected<DataTarget, error::ModelError> de_target_params(const qor_json::Value& v);

/// "ref", "blobs", "ids" and "undo" of a set's parameters, read from `o`
/// (the caller reads "target" and "key" first and finishes `o` afterwards).
de::De<SetRequest> de_set_entry(de::Obj& o);

/// An entry's lists at pointer `at`: at most 4096 store paths / 16384 ids,
/// strictly ascending.
de::De<std::shared_ptr<const std::vector<types::BlobRef>>> de_blobs(std::span<const qor_json::Value> items,
                                                                     std::string_view at);
de::De<std::shared_ptr<const std::vector<uuid::Uuid>>> de_ids(std::span<const qor_json::Value> items,
                                                              std::string_view at);

/// The record's stored "data" member. `mode`: required (a missing member is
/// "missing field"), optional (read when present) or absent (not read: the
/// record's own finish refuses a present one). More than 128 keys is the
/// limit excess of kind "data".
de::Decoded<EntityData> take_data(de::Obj& record, types::Mode mode);

}  // namespace qor_model::entity_data
