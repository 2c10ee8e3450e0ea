// JSON text to J, building objects as JSON.parse does: members inserted in
// text order (JavaScript property order), a repeated key keeping its first
// place and taking its last value. The engine's strict reader does the
// reading: strings must be valid UTF-8 without lone surrogates (J strings
// hold scalar values only) and a number too large for a double is refused.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "qor_contract/js.hpp"

namespace qor_contract::js {

struct ParseError {
  size_t offset = 0;    // byte offset of the fault
  std::string message;  // the reader's description
};

/// Parses one JSON text (surrounding white space allowed, nothing else).
std::expected<J, ParseError> parse(std::string_view text);

}  // namespace qor_contract::js
