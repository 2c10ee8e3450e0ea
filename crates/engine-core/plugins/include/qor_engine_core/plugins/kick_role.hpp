#pragma once
// Plugin role words: any role text of a track reduced to one of a fixed set
// of words. Pure: no state, no failure.

#include <optional>
#include <string>
#include <string_view>

namespace qor_engine_core::kick_role {

/// Whether a character is a separator: a Unicode White_Space character or U+FEFF.
bool is_js_space(char32_t c);
/// The text with the full lower-case mapping applied to every character
/// (bytes that are not UTF-8 stay as they are).
std::string to_lower_full(std::string_view text);
/// One of the 22 role words ("unclassified" when nothing fits).
std::string_view normalize_plugin_role(std::optional<std::string_view> role);

}  // namespace qor_engine_core::kick_role
