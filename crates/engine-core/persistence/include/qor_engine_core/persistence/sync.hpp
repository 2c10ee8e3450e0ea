#pragma once
// How far each arrangement has been exchanged with a remote copy: the
// cursor the other side acknowledged, the remote draft that made, free link
// fields the front-end sets, and one project-wide entity tag. Kept in the
// package's disposable cache as .cache/sync.json ("qor-sync/1"), read
// leniently: whatever cannot be read is dropped, never refused.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "qor_json/value.hpp"

namespace qor_engine_core::sync {

/// One arrangement's row.
struct Row {
  std::uint64_t cursor = 0;
  std::optional<std::string> synced_draft_id;
  /// Every other key of the row, the link fields among them.
  qor_json::Object other;
  bool operator==(const Row&) const = default;
};

/// The five link fields of a row (null for each the row lacks, all null without a row).
qor_json::Value link(const Row* row);

/// The state of the open project. Control thread only.
struct SyncState {
  std::map<std::string, Row> rows;
  /// Every other top-level key ("projectEtag" among them).
  qor_json::Object other;

  /// The state a file holds for this project; empty for anything else.
  static SyncState decode_lenient(const std::optional<std::string>& bytes, std::string_view project_id);
  /// The file's bytes for this project, or the canonical writer's error text.
  std::expected<std::string, std::string> to_bytes(std::string_view project_id) const;
  /// Removes the arrangement's row; true when there was one.
  bool forget(const std::string& id);
  /// The "projectEtag" value, or null.
  qor_json::Value project_etag() const;
  bool operator==(const SyncState&) const = default;
};

}  // namespace qor_engine_core::sync
