/*
 * Builds the JSON line of a journal entry. The entry's draft holds two payloads, params and
 * inverse; a payload that has bytes goes to a blob writer, and the resulting references are passed
 * to finish(), which yields the value. build_line() then makes compact text of it. The writer is a
 * callback, or a BlobStore wrapped as one, and errors come back as strings.
 */
#include "qor_engine_core/base/line.hpp"

#include <optional>

#include "qor_package/canon.hpp"
#include "qor_package/package.hpp"

namespace qor_engine_core::line {

namespace {

// Three outcomes: a payload without bytes gives an empty optional and no call to put, a stored one
// gives its path, and a failed put gives its error text.
std::expected<std::optional<std::string>, std::string> store(const qor_model::journal::Payload& p, const PutBlob& put) {
  const auto* bytes = p.bytes();
  if (!bytes) return std::optional<std::string>();
  auto path = put(*bytes);
  if (!path) return std::unexpected(std::move(path.error()));
  return std::optional<std::string>(std::move(*path));
}

// The callback holds the store by reference, so it must not outlive s.
PutBlob of(BlobStore& s) {
  return [&s](std::string_view bytes) { return s.put_blob(bytes); };
}

}  // namespace

std::expected<std::string, std::string> PackageBlobs::put_blob(std::string_view bytes) {
  auto path = p_.put_blob(qor_package::package::BlobDir::IntentData, bytes, qor_model::journal::kPayloadExt);
  if (!path) return std::unexpected(path.error().message());
  return std::move(*path);
}

std::expected<qor_json::Value, std::string> build_line_value(const qor_model::journal::Entry& entry, const PutBlob& put) {
  auto draft = entry.draft();
  if (!draft) return std::unexpected(draft.error().text());
  auto params_ref = store(draft->params, put);
  if (!params_ref) return std::unexpected(std::move(params_ref.error()));
  auto inverse_ref = store(draft->inverse, put);
  if (!inverse_ref) return std::unexpected(std::move(inverse_ref.error()));
  // Reached only after both payloads went through store(), so a line never refers to a blob whose
  // put reported an error.
  auto line = draft->finish(std::move(*params_ref), std::move(*inverse_ref));
  if (!line) return std::unexpected(line.error().text());
  return std::move(*line);
}

std::expected<qor_json::Value, std::string> build_line_value(const qor_model::journal::Entry& entry, BlobStore& s) {
  return build_line_value(entry, of(s));
}

std::expected<std::string, std::string> build_line(const qor_model::journal::Entry& entry, const PutBlob& put) {
  auto value = build_line_value(entry, put);
  if (!value) return std::unexpected(std::move(value.error()));
  auto text = qor_package::canon::compact(*value);
  if (!text) return std::unexpected(text.error().message());
  // The newline is part of the returned text, so a caller need not add one.
  text->push_back('\n');
  return std::move(*text);
}

std::expected<std::string, std::string> build_line(const qor_model::journal::Entry& entry, BlobStore& s) {
  return build_line(entry, of(s));
}

}  // namespace qor_engine_core::line
