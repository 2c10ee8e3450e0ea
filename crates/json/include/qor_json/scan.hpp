// Checks a line protocol makes before it parses: UTF-8 validity and the
// number of JSON values a line holds, both in one pass without parsing.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qor_json {

/// Where bytes stop being UTF-8.
struct Utf8Error {
  std::size_t index = 0;     // byte index of the first byte of the bad sequence
  std::string sequence;      // the offending bytes as "0xE2 0x28" (at most 4)
  bool incomplete = false;   // the text ends inside a sequence that was valid so far
  /// "invalid UTF-8 sequence 0xE2 0x28 at byte 5" or
  /// "incomplete UTF-8 sequence 0xE2 0x82 at byte 5".
  std::string message() const;
};

/// Checks that `bytes` are UTF-8 (no overlong forms, surrogates or code
/// points above U+10FFFF).
std::expected<void, Utf8Error> check_utf8(std::string_view bytes);

/// Counts the JSON values a line would hold without parsing it: 1, plus one
/// for every ',', '[' and '{' outside strings (a backslash inside a string
/// makes the next byte ordinary). Stops as soon as the count exceeds `stop_above`
/// and returns that count.
std::size_t count_values(std::string_view line, std::size_t stop_above);

}  // namespace qor_json
