#pragma once
// Small text helpers shared by the log's modules.
#include <string>
#include <string_view>

namespace qor_log::detail {

/// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text) noexcept;

/// The text as a quoted string literal for messages: "verbose", with quotes,
/// backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace qor_log::detail
