// UTF-8 sequence checks shared by the reader and the line scan.
#pragma once

#include <cstddef>

namespace qor_json::utf8 {

/// The length (2 to 4) of the valid multi-byte sequence at p, or 0 when the
/// bytes from p are not one: a stray continuation byte, an overlong form, a
/// surrogate, a code point above U+10FFFF or a sequence cut short by `end`.
[[gnu::always_inline]] inline std::size_t sequence_length(const char* p, const char* end) noexcept {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const std::size_t left = static_cast<std::size_t>(end - p);
  const unsigned c = u[0];
  auto cont = [&](std::size_t i) { return i < left && (u[i] & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 2) return 0;
    const unsigned c1 = u[1];
    const bool ok1 = c == 0xE0 ? (c1 >= 0xA0 && c1 <= 0xBF) : c == 0xED ? (c1 >= 0x80 && c1 <= 0x9F) : (c1 & 0xC0) == 0x80;
    return ok1 && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 2) return 0;
    const unsigned c1 = u[1];
    const bool ok1 = c == 0xF0 ? (c1 >= 0x90 && c1 <= 0xBF) : c == 0xF4 ? (c1 >= 0x80 && c1 <= 0x8F) : (c1 & 0xC0) == 0x80;
    return ok1 && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace qor_json::utf8
