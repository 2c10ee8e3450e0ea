// JSON text to J, building objects as JSON.parse does: members inserted in
// text order (JavaScript property order), a repeated key keeping its first
// place and taking its last value, numbers correctly rounded (out of range
// gives +-Infinity or +-0, as JSON.parse). Strings must be valid UTF-8 and
// may not hold a lone surrogate escape: J strings hold scalar values only.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "qor_contract/js.hpp"

namespace qor_contract::js {

struct ParseError {
  size_t offset = 0;    // byte offset of the fault
  std::string message;  // e.g. "unexpected character"
};

/// Parses one JSON text (surrounding white space allowed, nothing else).
std::expected<J, ParseError> parse(std::string_view text);

/// Parses one JSON value at the start of `text` (leading white space
/// skipped) and sets `end` to the offset just after it.
std::expected<J, ParseError> parse_prefix(std::string_view text, size_t& end);

}  // namespace qor_contract::js
