// Content-addressed paths inside the package: "<folder>/<64 hex>.<ext>".
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace qor_model::types {

/// A store path: a folder (plugin-state, audio, freezes, intent-data, data,
/// stems), "/", the content's SHA-256 as 64 lower-case hex digits, "." and an
/// extension of 1 to 16 lower-case letters or digits. Compared by its text.
class BlobRef {
 public:
  /// The reference when `path` is a store path in `folder`.
  static std::optional<BlobRef> parse(std::string_view path, std::string_view folder);
  /// As parse, with exactly the extension `ext`.
  static std::optional<BlobRef> parse_ext(std::string_view path, std::string_view folder, std::string_view ext);

  const std::string& str() const noexcept { return text_; }
  /// The text after the last ".".
  std::string_view extension() const noexcept;

  friend auto operator<=>(const BlobRef&, const BlobRef&) = default;
  friend bool operator==(const BlobRef&, const BlobRef&) = default;

 private:
  explicit BlobRef(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace qor_model::types
