#include "qor_contract/omap.hpp"

#include <bit>
#include <cstring>

namespace qor_contract::omap {

std::optional<uint32_t> array_index(std::string_view key) noexcept {
  if (key.empty() || key.size() > 10) return std::nullopt;
  if (key.size() > 1 && key[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > 4294967294ull) return std::nullopt;
  return static_cast<uint32_t>(v);
}

namespace {

// Decodes one UTF-8 character at s[i]; malformed bytes read as themselves.
char32_t decode(std::string_view s, size_t i) noexcept {
  auto b = [&](size_t k) -> unsigned { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  if (c < 0x80) return c;
  if ((c & 0xE0) == 0xC0) return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  if ((c & 0xF0) == 0xE0) return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  if ((c & 0xF8) == 0xF0)
    return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  return c;
}

// The first UTF-16 code unit of a code point, and the second (0 when none).
inline void units(char32_t cp, unsigned& u1, unsigned& u2) noexcept {
  if (cp < 0x10000) {
    u1 = cp;
    u2 = 0;
  } else {
    cp -= 0x10000;
    u1 = 0xD800 + (cp >> 10);
    u2 = 0xDC00 + (cp & 0x3FF);
  }
}

}  // namespace

std::strong_ordering utf16_cmp(std::string_view a, std::string_view b) noexcept {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  // First differing byte, eight at a time (keys often share long prefixes).
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little)
        i += size_t(std::countr_zero(x ^ y)) / 8;
      else
        i += size_t(std::countl_zero(x ^ y)) / 8;
      break;
    }
    i += 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() <=> b.size();
  // Step back to the lead byte of the character holding the difference; the
  // bytes before it are equal, so it starts a character in both strings.
  while (i > 0 && (static_cast<unsigned char>(a[i]) & 0xC0) == 0x80) --i;
  unsigned la = static_cast<unsigned char>(a[i]), lb = static_cast<unsigned char>(b[i]);
  if (la < 0xEE && lb < 0xEE) {
    // Both characters below U+E000: byte order is code-unit order. Compare
    // the first differing bytes.
    size_t j = i;
    while (a[j] == b[j]) ++j;
    return static_cast<unsigned char>(a[j]) <=> static_cast<unsigned char>(b[j]);
  }
  // The characters at i differ (the bytes before them are equal and each
  // character is decided by its bytes), so their code units decide.
  unsigned a1, a2, b1, b2;
  units(decode(a, i), a1, a2);
  units(decode(b, i), b1, b2);
  if (a1 != b1) return a1 <=> b1;
  return a2 <=> b2;
}

}  // namespace qor_contract::omap
