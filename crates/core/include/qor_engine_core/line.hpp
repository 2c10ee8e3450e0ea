// The journal line of a committed entry, as the package writer appends it to
// "intents.jsonl".
//
// Large params and inverse payloads go to content-addressed "intent-data"
// blobs through the writer's blob store; the line names them by store path.
// Any failure (of the model or of the store) comes back as its display text
// and fails the append. Called on the writer thread; keeps no state.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "qor_json/value.hpp"
#include "qor_model/log.hpp"

namespace qor_engine_core::line {

/// Where the writer keeps moved-out payloads: the package's blob store.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  /// Stores the bytes as an "intent-data" blob with the extension "json" and
  /// gives its store path ("intent-data/<sha256>.json"), or the failure's text.
  virtual std::expected<std::string, std::string> put_blob(std::string_view bytes) = 0;
};

/// The line object of the entry: drafted, blob payloads stored (params
/// first), and finished with their store paths.
std::expected<qor_json::Value, std::string> build_line_value(const qor_model::log::Entry& entry, BlobStore& store);

/// The line's compact canonical text followed by one newline byte.
std::expected<std::string, std::string> build_line(const qor_model::log::Entry& entry, BlobStore& store);

}  // namespace qor_engine_core::line
