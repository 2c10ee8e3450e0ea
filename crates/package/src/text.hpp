#pragma once
// Text helpers shared by the copy checks and the identity probe: lenient
// UTF-8 decoding and full lower-casing (through the C.UTF-8 case table).

#include <string>
#include <string_view>

namespace qor_package::text {

/// The code points of `s`; each byte that does not start a valid sequence is U+FFFD.
std::u32string decode_lossy(std::string_view s);
/// `decode_lossy`, lower-cased code point by code point.
std::u32string lower32(std::string_view s);
/// `lower32`, encoded back as UTF-8.
std::string lower_utf8(std::string_view s);

}  // namespace qor_package::text
