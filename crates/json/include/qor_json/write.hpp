// The JSON writers: compact lines and the pretty file form.
//
// Both write object members in key byte order (the order the tree holds),
// strings with only the escapes JSON needs (quote, backslash, \b \t \n \f \r,
// other characters below U+0020 as \u00xx in lower-case hex; everything else,
// "/", U+007F and non-ASCII text included, as its UTF-8 bytes), integers in
// full, and doubles in the chosen float form (qor_json/number.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/number.hpp"
#include "qor_json/value.hpp"

namespace qor_json {

/// How doubles are written.
enum class FloatForm : std::uint8_t {
  Wire,   // append_wire: non-finite as null; cannot fail
  Canon,  // append_canon: non-finite refused
};

/// Appends the text as a JSON string literal, quotes included.
void append_string(std::string& out, std::string_view text);

/// The compact form with the wire's float form: no white space, no line feed.
void write_compact(std::string& out, const Value& v);
std::string compact(const Value& v);

/// The compact form with the chosen float form. On a refusal, what was
/// appended so far stays in `out` (callers drop it).
std::expected<void, NotRepresentable> write_compact(std::string& out, const Value& v, FloatForm form);

/// The pretty form: a non-empty object or array opens a line per member or
/// element, indented by two spaces a level, "key": value; empty ones are {}
/// and []. An array stored under one of `line_keys` (at any depth; never an
/// array by its position in another array) is a line array: each element is
/// written compact on its own line. The document ends with one line feed.
std::expected<void, NotRepresentable> write_pretty(std::string& out, const Value& v, FloatForm form,
                                                   std::span<const std::string> line_keys = {});
std::expected<void, NotRepresentable> write_pretty(std::string& out, const Value& v, FloatForm form,
                                                   std::span<const std::string_view> line_keys);

/// As write_pretty, but an array is a line array when its path from the
/// document root equals one of `line_paths`: a member adds its key as a
/// segment, an array element the segment "*"; the empty path is the document.
std::expected<void, NotRepresentable> write_pretty_paths(std::string& out, const Value& v, FloatForm form,
                                                         std::span<const std::vector<std::string>> line_paths);

}  // namespace qor_json
