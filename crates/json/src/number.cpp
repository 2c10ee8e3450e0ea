#include "qor_json/number.hpp"

#include "bytes.hpp"
#include "number_text.hpp"
#include "pow10_wide.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace qor_json {

namespace {

// The shortest digits come from a search at one decimal scale. Write |x| as
// c 2^q (c the significand with its hidden bit). The doubles that read back
// as x are those in the rounding interval [x - a, x + b] (closed when c is
// even, open when odd), with a = b = 2^(q-1) except at a power of two, where
// the gap below is half that. At the scale 10^k with k = floor(log10 of the
// gap), the interval holds at most one multiple of 10^(k+1) and at least one
// multiple of 10^k; so the shortest decimal is that multiple of 10^(k+1) when
// there is one (its trailing zeros then go), or else one of s 10^k and
// (s+1) 10^k, s = floor(x / 10^k), the nearer one, the even one on a tie.
//
// The comparisons are made on 4 x / 10^k and the ends of the interval in
// the same units, computed from a 128-bit upper approximation of 10^-k and
// rounded to odd: an inexact result gets its lowest bit set, so that it
// compares with the (even) multiples of 4 exactly as the true value does.
// For doubles the approximation is close enough that no product lands on
// the wrong side of an integer (the search is checked against the library's
// own shortest form on every power of two, every power of ten and random
// samples of the whole range).

struct Wide {
  std::uint64_t high;
  std::uint64_t low;
};

// floor(q log10 2), floor(q log10 2 + log10 3/4) and floor(k log2 10), exact
// for |q|, |k| below 1100.
constexpr int floor_log10_pow2(int q) noexcept { return static_cast<int>((q * 661971961083LL) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) noexcept {
  return static_cast<int>((q * 661971961083LL - 274743187321LL) >> 41);
}
constexpr int floor_log2_pow10(int k) noexcept { return static_cast<int>((k * 913124641741LL) >> 38); }

// (g cp) / 2^128 rounded to odd. g exceeds the true power by less than one
// unit, so the product exceeds the true one by less than cp, below the
// 2^64 units of the sticky part: an exact quotient keeps a zero sticky part.
std::uint64_t round_to_odd(Wide g, std::uint64_t cp) noexcept {
  using U128 = unsigned __int128;
  const U128 low = static_cast<U128>(g.low) * cp;
  const U128 high = static_cast<U128>(g.high) * cp + static_cast<std::uint64_t>(low >> 64);
  const auto sticky = static_cast<std::uint64_t>(high);
  return static_cast<std::uint64_t>(high >> 64) | (sticky != 0 ? 1 : 0);
}

// The decimal f 10^k nearest to c 2^q among the shortest that read back.
struct Decimal {
  std::uint64_t f;
  int k;
};

Decimal shortest_decimal(std::uint64_t c, int q, bool irregular) noexcept {
  const std::uint64_t out = c & 1;
  const std::uint64_t cb = c << 2;
  const std::uint64_t cbr = cb + 2;
  const std::uint64_t cbl = irregular ? cb - 1 : cb - 2;
  const int k = irregular ? floor_log10_three_quarters_pow2(q) : floor_log10_pow2(q);
  const int h = q + floor_log2_pow10(-k) + 1;
  const auto& row = detail::kPow10Wide[-k - detail::kPow10WideMin];
  const Wide g{row[0], row[1]};
  const std::uint64_t vb = round_to_odd(g, cb << h);
  const std::uint64_t vbl = round_to_odd(g, cbl << h);
  const std::uint64_t vbr = round_to_odd(g, cbr << h);
  const std::uint64_t s = vb >> 2;
  // A single digit has no shorter form (and no multiple of ten below it).
  if (s >= 10) {
    const std::uint64_t sp10 = s / 10 * 10;
    const std::uint64_t tp10 = sp10 + 10;
    const bool upin = vbl + out <= sp10 << 2;
    const bool wpin = (tp10 << 2) + out <= vbr;
    if (upin != wpin) return {upin ? sp10 : tp10, k};
  }
  const std::uint64_t t = s + 1;
  const bool uin = vbl + out <= s << 2;
  const bool win = (t << 2) + out <= vbr;
  if (uin != win) return {uin ? s : t, k};
  const std::uint64_t mid = (s + t) << 1;
  const bool take_s = vb < mid || (vb == mid && (s & 1) == 0);
  return {take_s ? s : t, k};
}

Decimal shortest_decimal(double x) noexcept {
  constexpr int kFractionBits = 52;
  constexpr int kExpBias = 1075;  // the bias and the fraction's width
  constexpr int kQMin = 1 - kExpBias;
  const auto bits = std::bit_cast<std::uint64_t>(x);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << kFractionBits) - 1);
  const auto biased = static_cast<int>((bits >> kFractionBits) & 0x7FF);
  if (biased == 0) return shortest_decimal(fraction, kQMin, false);
  const std::uint64_t c = fraction | (std::uint64_t{1} << kFractionBits);
  const int q = biased - kExpBias;
  // A whole number below 2^53 is its own shortest form.
  if (q < 0 && q > -kFractionBits - 1) {
    const std::uint64_t f = c >> -q;
    if (f << -q == c) return {f, 0};
  }
  return shortest_decimal(c, q, fraction == 0 && biased > 1);
}

constexpr std::uint64_t kPow10U64[] = {1ULL,
                                       10ULL,
                                       100ULL,
                                       1000ULL,
                                       10000ULL,
                                       100000ULL,
                                       1000000ULL,
                                       10000000ULL,
                                       100000000ULL,
                                       1000000000ULL,
                                       10000000000ULL,
                                       100000000000ULL,
                                       1000000000000ULL,
                                       10000000000000ULL,
                                       100000000000000ULL,
                                       1000000000000000ULL,
                                       10000000000000000ULL,
                                       100000000000000000ULL};

// The number of decimal digits of f (f from 1 to 10^17 - 1).
int digit_count(std::uint64_t f) noexcept {
  const int bits = 64 - std::countl_zero(f);
  const int guess = (bits * 1233) >> 12;  // floor(bits log10 2), one short at most
  return guess + (f >= kPow10U64[guess] ? 1 : 0);
}

// The 8 decimal digits of v (below 10^8) as the values 0 to 9 in the bytes
// of a word, the first digit in the lowest byte (the order of memory), all
// lanes at once: v splits into two halves of four digits, each into two
// pairs, each pair into two digits, by multiplications that divide exactly
// in that range. A trailing zero digit is a zero byte at the top of the word.
std::uint64_t digits_of_8(std::uint32_t v) noexcept {
  const std::uint64_t halves = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
  const std::uint64_t hundreds = ((halves * 10486) >> 20) & 0x0000007F0000007FULL;  // each half / 100
  const std::uint64_t pairs = ((halves - 100 * hundreds) << 16) + hundreds;
  const std::uint64_t tens = ((pairs * 103) >> 10) & 0x000F000F000F000FULL;  // each pair / 10
  return tens + ((pairs - 10 * tens) << 8);
}

constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ULL;
static_assert(std::endian::native == std::endian::little, "digits_of_8 orders its bytes for little-endian memory");

}  // namespace

Digits shortest_digits(double x) noexcept {
  assert(std::isfinite(x) && x != 0.0);
  const Decimal dec = shortest_decimal(x);
  const int n = digit_count(dec.f);
  // Scaled to exactly 17 digits, so that the fixed-width print starts with
  // the first digit; the scaling's zeros go with the trailing ones.
  const std::uint64_t f17 = dec.f * kPow10U64[17 - n];
  const std::uint64_t first = f17 / 10000000000000000ULL;
  const std::uint64_t rest = f17 - first * 10000000000000000ULL;
  const std::uint64_t high = digits_of_8(static_cast<std::uint32_t>(rest / 100000000));
  const std::uint64_t low = digits_of_8(static_cast<std::uint32_t>(rest % 100000000));
  Digits d;
  d.digits[0] = static_cast<char>('0' + first);
  const std::uint64_t high_text = high + kAsciiZeros;
  const std::uint64_t low_text = low + kAsciiZeros;
  std::memcpy(d.digits + 1, &high_text, 8);
  std::memcpy(d.digits + 9, &low_text, 8);
  d.count = low != 0 ? 17 - std::countl_zero(low) / 8 : high != 0 ? 9 - std::countl_zero(high) / 8 : 1;
  d.exponent = dec.k + n - 1;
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
  int e = d.exponent;
  if (e < 0) {
    *o++ = '-';
    e = -e;
  }
  // One to three digits (the exponents of doubles stay below 400).
  if (e >= 100) {
    *o++ = static_cast<char>('0' + e / 100);
    e %= 100;
    std::memcpy(o, detail::kTwoDigits + 2 * e, 2);
    return o + 2;
  }
  if (e >= 10) {
    std::memcpy(o, detail::kTwoDigits + 2 * e, 2);
    return o + 2;
  }
  *o++ = static_cast<char>('0' + e);
  return o;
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
