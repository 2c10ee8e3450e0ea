#pragma once
// Small text helpers shared by the log's modules.
#include <string>
#include <string_view>

namespace qor_log::detail {

/// The lower-case hex digits, by value: the JSON writer's \u escapes and the
/// salt's text form.
inline constexpr char kHexDigits[] = "0123456789abcdef";

/// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text) noexcept;

/// Length of the valid UTF-8 sequence at text[i] (1..4), or 0 when the byte starts none.
std::size_t utf8_len(std::string_view text, std::size_t i) noexcept;
/// Whether the whole text is valid UTF-8.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace qor_log::detail
