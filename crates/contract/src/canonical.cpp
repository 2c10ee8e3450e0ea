/*
 * Writes numbers and strings as JavaScript's JSON.stringify spells them, appending to a caller's
 * buffer. The number and string writers need no shared state, so callers can build a text piece by
 * piece. Whole values take another path: they are first turned into J, whose own canonical writer
 * produces the text.
 */
#include "qor_contract/canonical.hpp"

#include <charconv>
#include <cmath>

#include "qor_contract/js.hpp"

namespace qor_contract::canonical {

void append_js_number(double x, std::string& out) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  if (x == 0) {
    out += '0';
    return;
  }
  // std::to_chars without a precision gives the shortest digits that read
  // back as x, nearest to x among them (ties to an even digit); the
  // scientific form hands us the digits and the exponent.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  char digits[20];
  int k = 0;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits[k++] = *p;
  int e = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  // The value is 0.DIGITS times ten to the n: 1234.5 gives digits 12345, e = 3 and n = 4, so the
  // point goes after four digits.
  int n = e + 1;
  if (x < 0) out += '-';
  if (k <= n && n <= 21) {
    out.append(digits, k);
    out.append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, n);
    out += '.';
    out.append(digits + n, k - n);
  } else if (-6 < n && n <= 0) {
    // 0.000001 has n = -5 and prints five zeros before its 1; 1e-7 has n = -6 and falls through to
    // the exponent form.
    out += "0.";
    out.append(size_t(-n), '0');
    out.append(digits, k);
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits + 1, k - 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    char eb[8];
    auto er = std::to_chars(eb, eb + sizeof eb, n - 1 >= 0 ? n - 1 : 1 - n);
    out.append(eb, er.ptr);
  }
}

std::string js_number(double x) {
  std::string s;
  append_js_number(x, s);
  return s;
}

void js_string(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the pending stretch copied as it is
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass as they are, so UTF-8 text is copied unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string canonical_json(const qor_json::Value& v) { return js::canonical(js::J::from_json(v)); }

}  // namespace qor_contract::canonical
