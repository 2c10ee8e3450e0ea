// The journal line of a committed entry, as the package writer appends it to
// "intents.jsonl".
//
// Large params and inverse payloads go to content-addressed "intent-data"
// blobs through the caller's side-blob writer; the line names them by store
// path. Any failure (of the model or of the store) comes back as its display
// text and fails the append. Called on the writer thread; keeps no state.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "qor_json/value.hpp"
#include "qor_model/journal/entry.hpp"

namespace qor_package::package {
class Package;
}

namespace qor_engine_core::line {

/// Stores the bytes of one moved-out part and gives its store path
/// ("intent-data/<sha256>.json"), or the failure's text.
using PutBlob = std::function<std::expected<std::string, std::string>(std::string_view bytes)>;

/// Where the writer keeps moved-out payloads.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  /// Stores the bytes as an "intent-data" blob with the extension "json" and
  /// gives its store path, or the failure's text.
  virtual std::expected<std::string, std::string> put_blob(std::string_view bytes) = 0;
};

/// The package's content-addressed store as the line builder's blob store.
class PackageBlobs final : public BlobStore {
 public:
  explicit PackageBlobs(qor_package::package::Package& p) : p_(p) {}
  std::expected<std::string, std::string> put_blob(std::string_view bytes) override;

 private:
  qor_package::package::Package& p_;
};

/// The line object of the entry: drafted, blob payloads stored (params
/// first), and finished with their store paths.
std::expected<qor_json::Value, std::string> build_line_value(const qor_model::journal::Entry& entry, const PutBlob& put);
std::expected<qor_json::Value, std::string> build_line_value(const qor_model::journal::Entry& entry, BlobStore& store);

/// The line's compact canonical text followed by one newline byte.
std::expected<std::string, std::string> build_line(const qor_model::journal::Entry& entry, const PutBlob& put);
std::expected<std::string, std::string> build_line(const qor_model::journal::Entry& entry, BlobStore& store);

}  // namespace qor_engine_core::line
