#include "qor_json/number.hpp"

#include "bytes.hpp"
#include "number_text.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace qor_json {

namespace {

// The shortest digits of x (positive) when they are at most 15, or false.
//
// At a scale 10^q where x has at most 15 digits, the doubles next to x are
// less than 0.23 units of 10^q apart, so at most one integer D has D x 10^q
// read back as x, and it is the integer nearest x / 10^q (computed with one
// rounding, an error below 0.12 units). Whether it reads back is exact: D
// and 10^|q| are doubles, and one correctly rounded multiply or divide is
// the reading. A scale that holds such a D holds one at every finer scale
// (10 D), so the coarsest one is found by bisection; its D is the only
// string of that length that reads back, hence the shortest.
bool short_digits(double x, Digits& out) noexcept {
  if (!(x >= 1e-7 && x < 1e15)) return false;
  // The exponent of the first digit (one off at worst, near a power of ten).
  int top = 0;
  if (x >= 1) {
    while (x >= detail::kPow10[top + 1]) ++top;
  } else {
    while (top > -7 && x * detail::kPow10[-top] < 1) --top;
  }
  auto digits_at = [x](int q) -> std::uint64_t {
    const double t = q >= 0 ? x / detail::kPow10[q] : x * detail::kPow10[-q];
    if (!(t < 1e15)) return 0;
    const auto d = static_cast<std::uint64_t>(t + 0.5);
    if (d == 0) return 0;
    const auto dd = static_cast<double>(d);
    const double back = q >= 0 ? dd * detail::kPow10[q] : dd / detail::kPow10[-q];
    return back == x ? d : 0;
  };
  int lo = top - 14;
  int hi = top + 1;
  if (digits_at(lo) == 0) return false;
  while (lo < hi) {
    const int mid = lo + (hi - lo + 1) / 2;
    if (digits_at(mid) != 0) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  const std::uint64_t d = digits_at(lo);
  const auto end = std::to_chars(out.digits, out.digits + sizeof out.digits, d).ptr;
  out.count = static_cast<int>(end - out.digits);
  out.exponent = lo + out.count - 1;
  while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  return true;
}

}  // namespace

Digits shortest_digits(double x) noexcept {
  assert(std::isfinite(x) && x != 0.0);
  if (Digits fast; short_digits(std::fabs(x), fast)) return fast;
  // The shortest scientific form: "d.ddde[+-]xx" (or "de[+-]xx").
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  Digits d;
  const char* p = buf;
  const char* end = res.ptr;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.count++] = *p;
  }
  // Exponent after 'e': a sign, then digits.
  ++p;
  bool neg = false;
  if (p < end && (*p == '-' || *p == '+')) neg = (*p++ == '-');
  int e = 0;
  for (; p < end; ++p) e = e * 10 + (*p - '0');
  d.exponent = neg ? -e : e;
  while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
  return d;
}

namespace {

// The plain form is written into a stack buffer first and appended once: its
// longest text is the decimal of the smallest subnormal (about 330 bytes).
constexpr std::size_t kTextMax = 400;

// A run of digits (at most 17) at o; gives the end. Short runs, the usual
// ones, are fixed-size moves rather than a call.
char* put_digits(char* o, const char* digits, int n) noexcept {
  const auto k = static_cast<std::size_t>(n);
  if (k <= 16) {
    bytes::copy_short(o, digits, k);
  } else {
    std::memcpy(o, digits, k);
  }
  return o + k;
}

// Decimal notation from digits: integer part, and the fraction when there is
// one; `point_zero` writes ".0" after a whole value. Returns the end.
char* put_decimal(char* o, const Digits& d, bool point_zero) noexcept {
  const int k = d.count;
  const int e = d.exponent;
  if (e >= 0) {
    if (k <= e + 1) {
      o = put_digits(o, d.digits, k);
      o = std::fill_n(o, e + 1 - k, '0');
      if (point_zero) {
        *o++ = '.';
        *o++ = '0';
      }
    } else {
      o = put_digits(o, d.digits, e + 1);
      *o++ = '.';
      o = put_digits(o, d.digits + e + 1, k - e - 1);
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -e - 1, '0');
    o = put_digits(o, d.digits, k);
  }
  return o;
}

char* put_exponent(char* o, const Digits& d) noexcept {
  *o++ = d.digits[0];
  if (d.count > 1) {
    *o++ = '.';
    o = put_digits(o, d.digits + 1, d.count - 1);
  }
  *o++ = 'e';
  return std::to_chars(o, o + 8, d.exponent).ptr;
}

const char* non_finite_text(double x) noexcept {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

namespace detail {

char* put_wire(char* o, double x) noexcept {
  if (!std::isfinite(x)) return std::copy_n("null", 4, o);
  if (std::signbit(x)) *o++ = '-';
  if (x == 0.0) return std::copy_n("0.0", 3, o);
  const Digits d = shortest_digits(x);
  return (d.exponent >= -5 && d.exponent < 16) ? put_decimal(o, d, true) : put_exponent(o, d);
}

char* put_canon(char* o, double x) noexcept {
  if (x == 0.0) {
    *o++ = '0';
    return o;
  }
  if (x < 0) *o++ = '-';
  const Digits d = shortest_digits(x);
  return (d.exponent >= 15 || d.exponent < -6) ? put_exponent(o, d) : put_decimal(o, d, false);
}

}  // namespace detail

void append_wire(std::string& out, double x) {
  char buf[detail::kShortTextMax];
  out.append(buf, detail::put_wire(buf, x));
}

std::string wire_text(double x) {
  std::string s;
  append_wire(s, x);
  return s;
}

std::expected<void, NotRepresentable> append_canon(std::string& out, double x) {
  if (!std::isfinite(x)) return std::unexpected(NotRepresentable{non_finite_text(x)});
  char buf[detail::kShortTextMax];
  out.append(buf, detail::put_canon(buf, x));
  return {};
}

std::expected<std::string, NotRepresentable> canon_text(double x) {
  std::string s;
  if (auto r = append_canon(s, x); !r) return std::unexpected(std::move(r.error()));
  return s;
}

void append_plain(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.append(non_finite_text(x));
    return;
  }
  char buf[kTextMax];
  char* o = buf;
  if (std::signbit(x)) *o++ = '-';
  if (x == 0.0) {
    *o++ = '0';
  } else {
    o = put_decimal(o, shortest_digits(x), false);
  }
  out.append(buf, o);
}

std::string plain_text(double x) {
  std::string s;
  append_plain(s, x);
  return s;
}

void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void append_i64(std::string& out, std::int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

bool exact_f32(double x) noexcept {
  if (!std::isfinite(x)) return false;
  // A conversion of a value beyond the float range is undefined; no such value is exact.
  if (std::fabs(x) > static_cast<double>(std::numeric_limits<float>::max())) return false;
  return static_cast<double>(static_cast<float>(x)) == x;
}

}  // namespace qor_json
