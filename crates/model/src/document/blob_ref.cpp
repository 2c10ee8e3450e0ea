/*
 * Parses store paths of the form folder/sha256.extension into a `BlobRef`, judging only the text
 * and not whether a file exists. `parse_ext` narrows `parse` to one extension.
 */
#include "qor_model/document/blob_ref.hpp"

namespace qor_model::types {

std::optional<BlobRef> BlobRef::parse(std::string_view path, std::string_view folder) {
  if (path.size() <= folder.size() || path.substr(0, folder.size()) != folder || path[folder.size()] != '/')
    return std::nullopt;
  const std::string_view rest = path.substr(folder.size() + 1);
  // 66 is the shortest possible rest: 64 hash digits, the dot and one extension character. This
  // test also makes the indexing below valid. Upper-case hex digits are refused.
  if (rest.size() < 66 || rest[64] != '.') return std::nullopt;
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  const std::string_view ext = rest.substr(65);
  if (ext.empty() || ext.size() > 16) return std::nullopt;
  for (char c : ext)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  return BlobRef(std::string(path));
}

std::optional<BlobRef> BlobRef::parse_ext(std::string_view path, std::string_view folder, std::string_view ext) {
  auto r = parse(path, folder);
  if (!r || r->extension() != ext) return std::nullopt;
  return r;
}

std::string_view BlobRef::extension() const noexcept {
  const auto dot = text_.rfind('.');
  return dot == std::string::npos ? std::string_view() : std::string_view(text_).substr(dot + 1);
}

}  // namespace qor_model::types
