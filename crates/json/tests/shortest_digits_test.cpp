// The shortest digits of a double against the standard library's own
// shortest form (std::to_chars), over the places where a search at one scale
// goes wrong first: powers of two (the uneven gap below), powers of ten,
// subnormals, whole numbers, short decimals and random bit patterns across
// the whole range.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/json.hpp"

namespace {

// "<digits>e<exponent>" in a buffer of its own: the checks run millions of
// times in a test build without optimisation, where building std::strings
// took nine tenths of the time and the conversions under test the rest.
struct DigitsText {
  char text[48];
  std::size_t size = 0;
  // A double has at most 17 significant digits and an exponent of 4
  // characters, so a full buffer means a fault in the digits under test.
  void digit(char c) {
    if (size < sizeof text - 8) text[size++] = c;
  }
  void exponent(int e) {
    text[size++] = 'e';
    size = static_cast<std::size_t>(std::to_chars(text + size, text + sizeof text, e).ptr - text);
  }
  std::string_view view() const { return {text, size}; }
  bool operator==(const DigitsText& o) const { return view() == o.view(); }
};

// The digits and exponent of std::to_chars's shortest scientific form.
DigitsText library_digits(double x) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  DigitsText d;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digit(*p);
  }
  while (d.size > 1 && d.text[d.size - 1] == '0') --d.size;
  int e = 0;
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  d.exponent(e);
  return d;
}

DigitsText our_digits(double x) {
  const auto digits = qor_json::shortest_digits(x);
  DigitsText d;
  for (const char c : digits.view()) d.digit(c);
  d.exponent(digits.exponent);
  return d;
}

int decimal_length(std::uint64_t m) {
  int n = 1;
  for (; m >= 10; m /= 10) ++n;
  return n;
}

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }
std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Checks x and its `around` neighbours on each side; counts the mismatches
// (the first few are reported).
struct Checker {
  int failures = 0;
  void check(double x) {
    if (!std::isfinite(x) || x == 0) return;
    const DigitsText want = library_digits(x);
    const DigitsText got = our_digits(x);
    if (!(want == got) && ++failures <= 10) {
      ADD_FAILURE() << "bits " << std::hex << bits_of(x) << std::dec << ": " << got.view() << ", want " << want.view();
    }
  }
  void around(double x, int n) {
    const std::uint64_t b = bits_of(x);
    for (int i = -n; i <= n; ++i) check(from_bits(b + static_cast<std::uint64_t>(static_cast<std::int64_t>(i))));
  }
};

TEST(ShortestDigits, PowersOfTwoAndTenWithNeighbours) {
  Checker c;
  for (int e = -1074; e <= 1023; ++e) c.around(std::ldexp(1.0, e), 3);
  for (int e = -323; e <= 308; ++e) {
    const std::string text = "1e" + std::to_string(e);
    double x = 0;
    std::from_chars(text.data(), text.data() + text.size(), x);
    c.around(x, 3);
  }
  c.around(std::numeric_limits<double>::max(), 3);
  c.around(std::numeric_limits<double>::min(), 3);
  c.around(9007199254740992.0, 3);  // 2^53, where whole numbers stop being exact
  EXPECT_EQ(c.failures, 0);
}

TEST(ShortestDigits, Subnormals) {
  Checker c;
  for (std::uint64_t b = 1; b < 20000; ++b) c.check(from_bits(b));
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) c.check(from_bits(rng() & ((std::uint64_t{1} << 52) - 1)));
  EXPECT_EQ(c.failures, 0);
}

TEST(ShortestDigits, RandomBitPatternsAcrossTheRange) {
  Checker c;
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000000; ++i) c.check(from_bits(rng()));
  // Every exponent, with random significands and the significands next to
  // the ends of its binade.
  for (std::uint64_t e = 1; e < 2047; ++e) {
    for (int i = 0; i < 200; ++i) c.check(from_bits((e << 52) | (rng() >> 12)));
    c.around(from_bits((e << 52) | ((std::uint64_t{1} << 52) - 1)), 2);
  }
  EXPECT_EQ(c.failures, 0);
}

TEST(ShortestDigits, ShortDecimalsAndWholeNumbers) {
  Checker c;
  std::mt19937_64 rng(13);
  // Decimals of 1 to 17 digits at any scale, read to their nearest double.
  for (int i = 0; i < 1000000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 17);
    std::uint64_t m = rng() % 100000000000000000ULL;
    while (m >= 10 && decimal_length(m) > digits) m /= 10;
    const int e = static_cast<int>(rng() % 640) - 330;
    // The mantissa's conversion leaves room for the 'e' after it.
    char text[48];
    const auto mantissa = std::to_chars(text, text + sizeof text - 1, m);
    ASSERT_EQ(mantissa.ec, std::errc{});
    char* end = mantissa.ptr;
    *end++ = 'e';
    const auto exponent = std::to_chars(end, text + sizeof text, e);
    ASSERT_EQ(exponent.ec, std::errc{});
    double x = 0;
    std::from_chars(text, exponent.ptr, x);
    c.check(x);
  }
  for (int i = 0; i < 200000; ++i) {
    c.check(static_cast<double>(rng() >> (11 + rng() % 53)));
    c.check(static_cast<double>(rng()));
  }
  EXPECT_EQ(c.failures, 0);
}

}  // namespace
