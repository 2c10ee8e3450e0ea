#pragma once
// The scene loop ranges: run-time windows of whole bars [start, end) inside a
// scene, kept in memory per document and scene for the engine's whole run.
// They are never stored, journaled or undone. Control thread only.

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/types.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::scene_loops {

/// The last path turned into a key, so that asking again for the same path
/// does not touch the file system.
struct KeyMemo {
  std::filesystem::path given;
  std::filesystem::path key;
  bool set = false;
};

/// The document a range belongs to: the canonical path of its package, or
/// the unsaved document (no path yet).
struct DocKey {
  std::optional<std::filesystem::path> path;

  static DocKey unsaved() { return DocKey{}; }
  /// The path made canonical by the file system, or rebuilt from its
  /// components when that fails; the memo answers a repeated path.
  static DocKey of_path(const std::filesystem::path& path, KeyMemo& memo);
  bool is_unsaved() const { return !path.has_value(); }
  friend bool operator==(const DocKey&, const DocKey&) = default;
  friend auto operator<=>(const DocKey& a, const DocKey& b) {
    if (a.path.has_value() != b.path.has_value()) return a.path.has_value() ? std::weak_ordering::greater : std::weak_ordering::less;
    if (!a.path) return std::weak_ordering::equivalent;
    const int c = a.path->compare(*b.path);
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
};

/// A stored range with the scene's bar count when it was stored or last re-fitted.
struct SceneLoop {
  std::uint16_t start = 0, end = 0, bars = 0;
  friend bool operator==(const SceneLoop&, const SceneLoop&) = default;
};

using Range = std::pair<std::uint16_t, std::uint16_t>;

/// One range a re-fit changed: the scene and its new range (none: removed).
struct Change {
  qor_model::uuid::Uuid scene;
  std::optional<Range> range;
};

/// Every range of every document the engine has seen this run. Invariant of
/// a stored range: start < end <= bars, and it is not the whole scene.
class SceneLoops {
 public:
  std::optional<Range> get(const DocKey& key, const qor_model::uuid::Uuid& scene) const;
  /// Stores the range (none removes it); the range must keep the invariant.
  void put(const DocKey& key, const qor_model::uuid::Uuid& scene, std::optional<SceneLoop> loop);
  /// The ranges of one document, by scene id.
  std::vector<std::pair<qor_model::uuid::Uuid, SceneLoop>> of(const DocKey& key) const;
  /// Replaces the target's ranges with a copy of the source's (nothing when
  /// the keys are the same document); the source keeps its own.
  void copy(const DocKey& from, const DocKey& to);
  /// `copy`, then the source's ranges go.
  void rekey(const DocKey& from, const DocKey& to);
  void drop_unsaved();
  /// Re-fits the document's ranges to the project: ranges of scenes that are
  /// gone, or that a new bar count empties or widens to the whole scene, are
  /// removed; others are clamped. The changes, in scene-id order.
  std::vector<Change> reconcile(const DocKey& key, const qor_model::types::Project& project);

  KeyMemo& memo() { return memo_; }

 private:
  std::map<std::pair<DocKey, qor_model::uuid::Uuid>, SceneLoop> ranges_;
  KeyMemo memo_;
};

/// The range rule: an error text, no range (the whole scene), or the range.
using Normalized = std::expected<std::optional<Range>, std::string>;
Normalized normalize(std::int64_t start, std::int64_t end, std::uint16_t bars);

/// An integer bar parameter: a JSON integer, or a whole finite float below
/// 2^53 in magnitude; anything else (an absent one too) is invalid params.
std::expected<std::int64_t, qor_wire::codes::RpcError> bound(const qor_json::Value& params, std::string_view name);

}  // namespace qor_engine_core::scene_loops
