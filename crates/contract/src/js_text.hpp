#pragma once
// ECMAScript's whitespace trim, for the number and string conversions that
// must read text as the front-end does.
#include <string_view>

namespace qor_contract::js_text {

/// Any thread: whether `c` is ECMAScript whitespace or a line terminator.
bool is_space(char32_t c) noexcept;

/// Any thread: `text` without the ECMAScript whitespace (and line
/// terminators) at either end; bytes that are not UTF-8 are kept.
std::string_view trim(std::string_view text) noexcept;

}  // namespace qor_contract::js_text
