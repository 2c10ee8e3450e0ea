/*
 * Turns a journal entry into its line by drafting it, moving bulky payloads into the blob store
 * and finishing the draft with the paths the store gave back. build_line wraps build_line_value
 * and adds the text form. Each step stops at the first failure and returns its text.
 */
#include "qor_engine_core/line.hpp"

#include <optional>

#include "qor_package/canon.hpp"

namespace qor_engine_core::line {

namespace {

// A payload without bytes to move gives an empty optional, which is success and distinct from the
// error of a failed store.
std::expected<std::optional<std::string>, std::string> store(const qor_model::log::Payload& p, BlobStore& blobs) {
  const auto* bytes = p.bytes();
  if (!bytes) return std::optional<std::string>();
  auto path = blobs.put_blob(*bytes);
  if (!path) return std::unexpected(std::move(path.error()));
  return std::optional<std::string>(std::move(*path));
}

}  // namespace

std::expected<qor_json::Value, std::string> build_line_value(const qor_model::log::Entry& entry, BlobStore& blobs) {
  auto draft = entry.draft();
  if (!draft) return std::unexpected(draft.error().text());
  auto params_ref = store(draft->params, blobs);
  if (!params_ref) return std::unexpected(std::move(params_ref.error()));
  // If this store fails, the params blob is already written and stays there; only the line is
  // withheld.
  auto inverse_ref = store(draft->inverse, blobs);
  if (!inverse_ref) return std::unexpected(std::move(inverse_ref.error()));
  auto line = draft->finish(std::move(*params_ref), std::move(*inverse_ref));
  if (!line) return std::unexpected(line.error().text());
  return std::move(*line);
}

std::expected<std::string, std::string> build_line(const qor_model::log::Entry& entry, BlobStore& blobs) {
  auto value = build_line_value(entry, blobs);
  if (!value) return std::unexpected(std::move(value.error()));
  auto text = qor_package::canon::compact(*value);
  if (!text) return std::unexpected(text.error().message());
  // The newline ends the record, so lines can be appended one after another.
  text->push_back('\n');
  return std::move(*text);
}

}  // namespace qor_engine_core::line
