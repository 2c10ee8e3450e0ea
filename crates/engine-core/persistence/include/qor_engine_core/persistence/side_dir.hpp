#pragma once
// One file-system-safe path component made from any string: the names of
// cache files under the package's .cache folder.
//
// Least form until the side-file handlers are built: bytes outside
// [A-Za-z0-9_.-] and "%" become "%XX" (upper-case hex), a leading "." becomes
// "%2E" and the empty string "%", so the mapping is one-to-one and never
// gives "", "." or ".."; a result longer than 200 bytes keeps its first 120
// bytes, "~" and the SHA-256 of the whole string.

#include <string>
#include <string_view>

namespace qor_engine_core::side {

/// Any thread: the safe component of `s`.
std::string side_dir(std::string_view s);

}  // namespace qor_engine_core::side
