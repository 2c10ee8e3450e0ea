#include "qor_json/number.hpp"

#include "number_text.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>

namespace qor_json {

Digits shortest_digits(double x) noexcept {
  assert(std::isfinite(x) && x != 0.0);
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

// Decimal notation from digits: integer part, and the fraction when there is
// one; `point_zero` writes ".0" after a whole value. Returns the end.
char* put_decimal(char* o, const Digits& d, bool point_zero) noexcept {
  const int k = d.count;
  const int e = d.exponent;
  if (e >= 0) {
    if (k <= e + 1) {
      o = std::copy_n(d.digits, k, o);
      o = std::fill_n(o, e + 1 - k, '0');
      if (point_zero) {
        *o++ = '.';
        *o++ = '0';
      }
    } else {
      o = std::copy_n(d.digits, e + 1, o);
      *o++ = '.';
      o = std::copy_n(d.digits + e + 1, k - e - 1, o);
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    o = std::fill_n(o, -e - 1, '0');
    o = std::copy_n(d.digits, k, o);
  }
  return o;
}

char* put_exponent(char* o, const Digits& d) noexcept {
  *o++ = d.digits[0];
  if (d.count > 1) {
    *o++ = '.';
    o = std::copy_n(d.digits + 1, d.count - 1, o);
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
