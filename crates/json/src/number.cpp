#include "qor_json/number.hpp"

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

// Decimal notation from digits: integer part, and the fraction when there is
// one; `point_zero` writes ".0" after a whole value.
void append_decimal(std::string& out, const Digits& d, bool point_zero) {
  const int k = d.count;
  const int e = d.exponent;
  if (e >= 0) {
    if (k <= e + 1) {
      out.append(d.digits, static_cast<std::size_t>(k));
      out.append(static_cast<std::size_t>(e + 1 - k), '0');
      if (point_zero) out.append(".0");
    } else {
      out.append(d.digits, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(d.digits + e + 1, static_cast<std::size_t>(k - e - 1));
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(k));
  }
}

void append_exponent(std::string& out, const Digits& d) {
  out.push_back(d.digits[0]);
  if (d.count > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out.push_back('e');
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, d.exponent);
  out.append(buf, res.ptr);
}

const char* non_finite_text(double x) noexcept {
  if (std::isnan(x)) return "NaN";
  return x < 0 ? "-inf" : "inf";
}

}  // namespace

void append_wire(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out.append("null");
    return;
  }
  if (std::signbit(x)) out.push_back('-');
  if (x == 0.0) {
    out.append("0.0");
    return;
  }
  const Digits d = shortest_digits(x);
  if (d.exponent >= -5 && d.exponent < 16) {
    append_decimal(out, d, true);
  } else {
    append_exponent(out, d);
  }
}

std::string wire_text(double x) {
  std::string s;
  append_wire(s, x);
  return s;
}

std::expected<void, NotRepresentable> append_canon(std::string& out, double x) {
  if (!std::isfinite(x)) return std::unexpected(NotRepresentable{non_finite_text(x)});
  if (x == 0.0) {
    out.push_back('0');
    return {};
  }
  if (x < 0) out.push_back('-');
  const Digits d = shortest_digits(x);
  if (d.exponent >= 15 || d.exponent < -6) {
    append_exponent(out, d);
  } else {
    append_decimal(out, d, false);
  }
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
  if (std::signbit(x)) out.push_back('-');
  if (x == 0.0) {
    out.push_back('0');
    return;
  }
  append_decimal(out, shortest_digits(x), false);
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
