// App-data ("meta") of the project, scenes, tracks and audio clips, and the
// typed annotations of a scene: its musical key, its kind and its chord track.
//
// Meta keys are "app.<name>" or "plugin.<pluginId>.<name>"; values are any
// JSON but a top-level null, nested at most 8 levels, with numbers normalised
// so that a stored value writes back to the same canonical bytes. A value is
// at most 1024 bytes and a map at most 4096 bytes in compact canonical form;
// the map limit holds on decode as on every patch, so a stored map can always
// be patched again.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/cx.hpp"
#include "qor_model/base/de.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::app_data {

inline constexpr std::size_t kMetaValueMax = 1024;
inline constexpr std::size_t kMetaMapMax = 4096;
inline constexpr std::size_t kMetaKeyMax = 193;
inline constexpr std::size_t kMetaDepth = 8;

/// A shared immutable app-data map with its compact canonical byte size.
class Meta {
 public:
  /// The empty map (size 2, "{}").
  Meta() = default;
  /// A map with its size computed.
  static Meta from_map(qor_json::Object map);

  const qor_json::Value* get(std::string_view key) const noexcept;
  bool contains(std::string_view key) const noexcept { return get(key) != nullptr; }
  bool empty() const noexcept { return !map_ || map_->empty(); }
  std::size_t size_bytes() const noexcept { return size_; }
  const qor_json::Object& map() const noexcept;
  /// The map as a JSON object.
  qor_json::Value to_value() const;
  /// A new map: the listed keys removed, then the set entries written.
  Meta patched(const qor_json::Object& set, const std::vector<std::string>& remove) const;

  friend bool operator==(const Meta& a, const Meta& b) noexcept {
    return a.size_ == b.size_ && (a.map_ == b.map_ || a.map() == b.map());
  }

 private:
  std::shared_ptr<const qor_json::Object> map_;
  std::size_t size_ = 2;
};

/// None, or the sentence that refuses the key.
std::optional<std::string> check_meta_key(std::string_view key);
std::optional<std::string> plugin_id_ok(std::string_view id);

namespace normalise {
/// The number rule behind app-data and entity-data values, entered at `path`
/// (restored on success) at `depth`: integers within ±(2^53 − 1), other
/// numbers 0 or 1e-6 <= |x| < 1e15 and rewritten as their canonical shortest
/// text reads back, arrays and objects nested at most `limit` levels. Gives
/// the normalised copy, or the failure at the offending value's path.
de::Decoded<qor_json::Value> walk(const qor_json::Value& v, std::string& path, std::size_t depth, std::size_t limit);
}  // namespace normalise

/// One value, normalised by the number rule; null and limits refused.
de::Decoded<qor_json::Value> de_meta_value(const qor_json::Value& v, std::string_view path);
/// A whole map.
de::Decoded<Meta> de_meta(const qor_json::Value& v, std::string_view path);
/// The record's "meta" member in the given mode.
de::Decoded<Meta> take_meta(de::Obj& o, types::Mode mode);

/// The musical key of a scene.
struct Key {
  std::string tonic;
  std::string mode;
  friend bool operator==(const Key&, const Key&) = default;
};
/// null gives none.
de::De<std::optional<Key>> de_key(const qor_json::Value& v, std::string_view path);
qor_json::Value key_value(const Key& k);

/// A plain scene, or a transition that may name where it comes from and leads to.
struct SceneKind {
  bool transition = false;
  std::optional<uuid::Uuid> from;
  std::optional<uuid::Uuid> to;
  friend bool operator==(const SceneKind&, const SceneKind&) = default;
};
de::De<SceneKind> de_kind(const qor_json::Value& v, std::string_view path);
qor_json::Value kind_value(const SceneKind& k);

/// One chord segment, in ticks.
struct Segment {
  std::uint32_t start = 0;
  std::uint64_t end = 1;  // up to 2^32
  std::string root;
  std::string quality;
  friend bool operator==(const Segment&, const Segment&) = default;
};

/// The chord track of a scene.
struct Chords {
  bool locked = false;
  std::optional<std::int64_t> seed;
  std::shared_ptr<const std::vector<Segment>> segments;  // null: none

  std::size_t count() const noexcept { return segments ? segments->size() : 0; }
  bool is_empty_value() const noexcept { return !locked && !seed && count() == 0; }
  friend bool operator==(const Chords& a, const Chords& b) noexcept {
    if (a.locked != b.locked || a.seed != b.seed) return false;
    if (a.segments == b.segments) return true;
    if (a.count() != b.count()) return false;
    return a.count() == 0 || *a.segments == *b.segments;
  }
};
/// With `merge`, touching equal neighbours are merged instead of refused.
de::Decoded<Chords> de_chords(const qor_json::Value& v, std::string_view path, bool merge);
qor_json::Value chords_value(const Chords& c);
qor_json::Value segment_value(const Segment& s);
/// Segments on the scene's beat grid and inside its length; the path of the
/// error is relative to the chord track's value.
std::optional<de::DeErr> check_grid(const Chords& c, std::uint32_t num, std::uint32_t den, std::uint32_t length_bars);

/// The value with every occurrence of an old id text replaced by its new text,
/// in strings and object keys.
qor_json::Value remap_uuids(const qor_json::Value& v, const std::map<std::string, std::string>& map);

}  // namespace qor_model::app_data
