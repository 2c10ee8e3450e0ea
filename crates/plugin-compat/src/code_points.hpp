#pragma once
// The Unicode scalar value that starts at a byte of a UTF-8 text.
#include <string_view>
#include <utility>

#include "qor_ffi/utf8.hpp"

namespace qor_plugin_compat::detail {

/// The code point at s[i] and its length; an invalid sequence is U+FFFD over
/// its maximal invalid part.
inline std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  std::size_t bad = 1;
  const std::size_t n = qor_ffi::os::detail::utf8_seq(s, i, &bad);
  if (n == 0) return {0xFFFD, bad};
  auto b = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k])); };
  if (n == 1) return {b(0), 1};
  if (n == 2) return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (n == 3) return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
}

}  // namespace qor_plugin_compat::detail
