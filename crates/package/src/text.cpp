/*
 * Decodes UTF-8 without failing, lower-cases the code points and encodes them again. The functions
 * are stacked: lower_utf8 works on the result of lower32, which works on that of decode_lossy, so
 * malformed input is dealt with once, at the bottom, and reaches the caller as encoded U+FFFD.
 */
#include "text.hpp"

#include <locale.h>
#include <wctype.h>

namespace qor_package::text {

// UTF-8 decoded leniently: a bad byte becomes U+FFFD.
std::u32string decode_lossy(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1f) : n == 3 ? (b & 0x0f) : (b & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      ok = (cb >> 6) == 2;
      c = (c << 6) | (cb & 0x3f);
    }
    // Smallest code point allowed for each sequence length, which rejects overlong forms: C0 80
    // has length 2 and decodes to 0, below 0x80, so it is bad.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && c >= kMin[n] && c <= 0x10ffff && !(c >= 0xd800 && c <= 0xdfff);
    out.push_back(ok ? c : U'\ufffd');
    // A bad sequence moves on by one byte only, so a good character right after it is kept: E2 82
    // 41 gives U+FFFD, U+FFFD, 'A'.
    i += ok ? n : 1;
  }
  return out;
}

// Full lower-casing through the C.UTF-8 locale's case table (ASCII when
// that locale is missing).
std::u32string lower32(std::string_view s) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string out = decode_lossy(s);
  for (auto& c : out) {
    if (loc != nullptr) c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
    else if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  return out;
}

std::string lower_utf8(std::string_view s) {
  std::string out;
  for (char32_t c : lower32(s)) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

}  // namespace qor_package::text
