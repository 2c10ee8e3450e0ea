#pragma once
// The quoted form of a text in messages.
#include <string>
#include <string_view>

namespace qor_log {

/// The text as a quoted string literal for messages: "verbose", with quotes,
/// backslashes, newlines, returns and tabs escaped by a backslash and other
/// control characters (DEL included) as \u{..}.
std::string quoted(std::string_view text);

}  // namespace qor_log
