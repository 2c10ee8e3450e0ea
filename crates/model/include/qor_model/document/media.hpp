// The arrangement render-media index: arrangement/media.json.
//
// Records the offline renders that arrangements use: stems (a track of a scene
// rendered in up to three roles) and edge renders of the timeline, each a
// content-addressed WAV file "stems/<sha256>.wav" of the package. The file is
// read strictly (the first fault refuses the whole file as PROJECT_INVALID) and
// written in the package's canonical pretty form with "entries" one per line.
//
// A shared index is never changed: a holder puts into a copy of its own and
// shares that. Nothing here keeps state or takes a lock.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "qor_json/value.hpp"
#include "qor_model/base/error.hpp"

namespace qor_model::media {

/// The document's path inside the package, as PROJECT_INVALID names it.
inline constexpr std::string_view kPath = "arrangement/media.json";
inline constexpr std::string_view kSchema = "qor-arrangement-media/1";

/// What an entry renders. Ordered field by field, each byte for byte (a proper
/// prefix first), in the order kind, sceneId, trackId, recipe, key.
struct MediaKey {
  std::string kind;      // "stem" or "edge"
  std::string scene_id;  // not checked here
  std::string track_id;  // not checked here
  std::string recipe;    // not checked here
  std::string key;       // empty for a stem; an edge's edge key (never empty)

  friend auto operator<=>(const MediaKey&, const MediaKey&) = default;
  friend bool operator==(const MediaKey&, const MediaKey&) = default;
};

/// The three roles of a stem; each a stem path or absent. At least one is set.
struct Roles {
  std::optional<std::string> cyclic, cold, tail;
  friend bool operator==(const Roles&, const Roles&) = default;
};

/// A stem's "edgeRenders": true (0), false (1) or "exit-only" (2).
enum class EdgeRenders : std::uint8_t { Yes = 0, No = 1, ExitOnly = 2 };

struct StemProduct {
  Roles roles;
  double applied_trim_db = 0;  // finite
  EdgeRenders edge_renders = EdgeRenders::Yes;
  qor_json::Value render_options = qor_json::Value::object();  // kept as given
  std::uint64_t tail_frames = 0;
  friend bool operator==(const StemProduct&, const StemProduct&) = default;
};

struct EdgeProduct {
  std::string file;  // a stem path
  friend bool operator==(const EdgeProduct&, const EdgeProduct&) = default;
};

/// The product matches the key's kind: a stem product for "stem", an edge one for "edge".
using Product = std::variant<StemProduct, EdgeProduct>;

struct MediaEntry {
  std::string basis;           // 64 lower-case hexadecimal digits
  std::uint64_t rate = 1;      // at least 1
  std::uint64_t render_law = 0;
  Product product;
  friend bool operator==(const MediaEntry&, const MediaEntry&) = default;
};

class MediaIndex {
 public:
  using Map = std::map<MediaKey, MediaEntry>;

  /// Reads the file strictly. Every fault is PROJECT_INVALID with path
  /// "arrangement/media.json", the offending value's pointer and the reason.
  static std::expected<MediaIndex, error::ModelError> decode(std::string_view bytes);

  /// {"entries": [...], "schema": "qor-arrangement-media/1"}, entries in key order.
  qor_json::Value to_value() const;

  /// The file's bytes; nothing when there is no entry (nothing to write); or
  /// the canonical writer's refusal as text (a non-finite number put in).
  std::expected<std::optional<std::string>, std::string> to_bytes() const;

  /// Inserts the entry, replacing the entry of an equal key.
  void put(MediaKey key, MediaEntry entry);

  /// Every stem path the index names (present roles of stems, files of edges),
  /// without duplicates, in ascending byte order.
  std::set<std::string> paths() const;

  const Map& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }
  friend bool operator==(const MediaIndex&, const MediaIndex&) = default;

 private:
  Map entries_;
};

/// True exactly for "stems/" + 64 lower-case hexadecimal digits + ".wav".
bool is_stem_path(std::string_view text) noexcept;

}  // namespace qor_model::media
