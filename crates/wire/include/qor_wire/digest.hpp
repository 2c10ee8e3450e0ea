#pragma once
// Request digests: "c1:" and the SHA-256 of a request's method and params in
// canonical form, leaving out who sent it and what it was based on, so that a
// retried request with a batch id can be told from a different one.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_ffi/digest.hpp"
#include "qor_json/value.hpp"

namespace qor_wire::digest {

/// A byte sink feeding a SHA-256 through a 64 KiB buffer; writes of 64 KiB
/// or more go to the hash directly.
class HashWriter {
 public:
  HashWriter() { buf_.reserve(kCap); }
  void write(std::string_view bytes);
  /// Lower-case hex of the SHA-256 of everything written.
  std::string finish_hex() &&;

  static constexpr std::size_t kCap = 65536;

 private:
  qor_ffi::digest::Sha256 sha_;
  std::string buf_;
};

/// Writes the canonical text of a value: compact, object keys sorted by bytes.
void write_canon(HashWriter& sink, const qor_json::Value& v);

/// The digest of a request, or nothing when params are not an object or lack "batchId".
std::optional<std::string> req_digest(std::string_view method, const qor_json::Value& params);

}  // namespace qor_wire::digest
