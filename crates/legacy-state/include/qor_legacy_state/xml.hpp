#pragma once
// A small, strict XML reader for the value trees of older plugin states: one
// document into a tree of elements and attributes. Declarations (DOCTYPE
// included) are refused, so no entity is ever defined and nothing outside the
// input is read; every dimension is bounded by the caller's limits. Text,
// CDATA, comments and processing instructions are checked and dropped. Pure
// functions, any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qor_legacy_state::xml {

struct XmlLimits {
  std::size_t max_bytes = 0;
  std::size_t max_depth = 0;       ///< open elements at once
  std::size_t max_attributes = 0;  ///< on one element
  std::size_t max_elements = 0;    ///< in the document
  std::size_t max_name_bytes = 0;
};

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;  ///< document order, values decoded
  std::vector<Element> children;

  /// The value of the attribute `key`, or nullptr.
  const std::string* attribute(std::string_view key) const;
};

/// The first problem of a read. Positions are byte offsets into the input.
struct XmlError {
  enum class Kind : std::uint8_t {
    TooLarge,
    NotUtf8,
    Syntax,
    Doctype,
    BadEntity,
    DuplicateAttribute,
    MismatchedClose,
    TooDeep,
    TooManyElements,
    TooManyAttributes,
    NameTooLong,
    NeverClosed,
    NoRoot,
    AfterRoot,
  };
  Kind kind = Kind::Syntax;
  std::size_t pos = 0;    ///< the offset; for TooLarge the size
  std::size_t limit = 0;  ///< TooLarge only
  std::string message;    ///< Syntax: the message; the names of the other kinds
  std::string other;      ///< MismatchedClose: the open element's name

  std::string text() const;
  bool operator==(const XmlError&) const = default;
};

/// Cursor over the input: the byte position and the two reads every
/// construct needs.
class Cursor {
 public:
  Cursor(std::string_view in, std::size_t pos) : in_(in), pos_(pos) {}
  std::size_t pos() const { return pos_; }
  void to(std::size_t p) { pos_ = p; }
  bool at_end() const { return pos_ >= in_.size(); }
  bool starts(std::string_view s) const { return in_.substr(std::min(pos_, in_.size())).starts_with(s); }
  /// Skips space, tab, line feed and carriage return; true when any was skipped.
  bool skip_space();
  /// A name at the position (its bytes), or "expected a name" / name too long.
  std::expected<std::string_view, XmlError> name(std::size_t max_bytes);
  /// Moves past the next `end` at or after the position; `unterminated` at
  /// `at` when there is none.
  std::expected<void, XmlError> skip_past(std::string_view end, std::string_view unterminated, std::size_t at);

 private:
  std::string_view in_;
  std::size_t pos_;
};

[[nodiscard]] std::expected<Element, XmlError> parse(std::span<const std::byte> bytes, const XmlLimits& limits);
[[nodiscard]] std::expected<Element, XmlError> parse(std::string_view text, const XmlLimits& limits);

/// The text with its references replaced; `base` is the text's offset in the
/// document, for the error's position.
[[nodiscard]] std::expected<std::string, XmlError> decode_entities(std::string_view text, std::size_t base);

}  // namespace qor_legacy_state::xml
