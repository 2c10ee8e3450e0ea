/*
 * Reads JavaScript-style numbers out of text and turns a time signature into quarter notes per
 * bar. js_number trims the text, settles the empty, hex and infinity forms, then checks the
 * decimal shape itself before std::from_chars converts it. qn_per_bar runs both sides of the slash
 * through js_number. Bad input raises no error: js_number gives NaN and qn_per_bar falls back to
 * 4.
 */
#include "qor_contract/time.hpp"

#include "js_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qor_contract::time {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();


double hex(std::string_view rest) noexcept {
  if (rest.empty() || rest == "+" || rest == "-") return kNaN;
  if (rest[0] == '+') rest.remove_prefix(1);
  uint64_t v = 0;
  for (char c : rest) {
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = unsigned(c - 'A' + 10);
    else return kNaN;
    if (v >> 60) return kNaN;  // would not fit 64 bits
    v = (v << 4) | d;
  }
  return static_cast<double>(v);
}

bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

double js_number(std::string_view text) noexcept {
  std::string_view s = js_text::trim(text);
  if (s.empty()) return 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) return hex(s.substr(2));
  if (s == "Infinity" || s == "+Infinity") return kInf;
  if (s == "-Infinity") return -kInf;
  for (char c : s)
    if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && c != 'e' && c != 'E') return kNaN;

  // Decimal literal: [+-] digits [. digits] [(e|E) [+-] digits].
  bool neg = false;
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
  size_t body = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++frac_digits;
  }
  // Digits on one side of the point are enough: 5. and .5 pass, a lone point does not.
  if (int_digits + frac_digits == 0) return kNaN;
  size_t mant_end = i;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return kNaN;
  }
  if (i != s.size()) return kNaN;

  // from_chars rounds correctly (ties to even) but takes no "+" sign.
  double v = 0;
  std::string_view num = s.substr(body);
  auto r = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Far outside the float range: decide between infinity and zero by the
    // decimal magnitude (leading digit's position plus the exponent).
    long long mag = 0;
    size_t j = body;
    bool seen = false;
    long long pos = static_cast<long long>(int_digits);
    // Finds where the first non-zero digit stands: 12 gives 2 and 0.001 gives -2.
    for (; j < mant_end; ++j) {
      if (s[j] == '.') continue;
      if (s[j] != '0') {
        seen = true;
        break;
      }
      --pos;
    }
    if (!seen) {
      v = 0;
    } else {
      long long e = 0;
      if (mant_end < s.size()) {
        size_t k = mant_end + 1;
        bool eneg = false;
        if (s[k] == '+' || s[k] == '-') eneg = s[k++] == '-';
        for (; k < s.size(); ++k) {
          // The value stops growing once it passes the limit, so a very long exponent cannot
          // overflow.
          if (e < 1000000000LL) e = e * 10 + (s[k] - '0');
        }
        if (eneg) e = -e;
      }
      mag = pos + e;
      // 1e400 gives 1 + 400, so infinity; 1e-400 gives 1 - 400, so zero.
      v = mag > 0 ? kInf : 0.0;
    }
  } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
    return kNaN;
  }
  // The sign goes on last, so -0 comes out as negative zero.
  return neg ? -v : v;
}

// 6/8 gives 6 * 4 / 8 = 3. A missing or second slash, or a side that is not a positive whole
// number, gives 4; an empty side reads as 0 and so falls back too.
double qn_per_bar(std::string_view sig) noexcept {
  size_t slash = sig.find('/');
  if (slash == std::string_view::npos || sig.find('/', slash + 1) != std::string_view::npos) return 4;
  double n = js_number(sig.substr(0, slash));
  double d = js_number(sig.substr(slash + 1));
  auto whole_positive = [](double x) { return std::isfinite(x) && x > 0 && std::floor(x) == x; };
  if (!whole_positive(n) || !whole_positive(d)) return 4;
  return (n * 4) / d;
}

}  // namespace qor_contract::time
