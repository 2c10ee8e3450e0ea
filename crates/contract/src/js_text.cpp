// ECMAScript's whitespace and the trim its Number() and String.prototype.trim
// apply, over UTF-8 text.
#include "js_text.hpp"

namespace qor_contract::js_text {

bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000 || c == 0xFEFF;
}

namespace {

// Length of the UTF-8 character starting at s[0] and its code point.
size_t lead(std::string_view s, char32_t& cp) noexcept {
  unsigned c = static_cast<unsigned char>(s[0]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  if (n > s.size()) n = 1;
  cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return n;
}

}  // namespace

std::string_view trim(std::string_view s) noexcept {
  for (;;) {
    if (s.empty()) return s;
    char32_t cp;
    size_t n = lead(s, cp);
    if (!is_space(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    if (s.empty()) return s;
    size_t i = s.size() - 1;  // step back to the last character's lead byte
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
    char32_t cp;
    size_t n = lead(s.substr(i), cp);
    if (i + n != s.size() || !is_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace qor_contract::js_text
