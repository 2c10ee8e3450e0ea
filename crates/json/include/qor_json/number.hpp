// Number text: every form in which the engine writes a number.
//
// All of them start from the shortest round-trip digits of a double (the
// fewest significant digits that read back to the same bits; of several such
// strings the one nearest the value). Integers held as u64 or i64 are always
// written in full, in decimal.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qor_json {

/// The shortest round-trip digits of a finite, non-zero |x|:
/// |x| = d[0].d[1]d[2]... x 10^exponent, with no trailing zero digit.
struct Digits {
  char digits[20];
  int count = 0;      // 1 to 17
  int exponent = 0;   // decimal exponent of the first digit
  std::string_view view() const noexcept { return {digits, static_cast<std::size_t>(count)}; }
};

/// The shortest digits of |x|; x must be finite and not zero.
Digits shortest_digits(double x) noexcept;

/// The wire's float form (answers, events, request ids): decimal notation for
/// 1e-5 <= |x| < 1e16, an integral value with ".0" (120.0, 0.0, -0.0,
/// 1000000000000000.0); otherwise the digits in exponent form with "e" and the
/// exponent, no plus sign (1e16, 1.5e-7, -2.5e300). A non-finite value is null.
void append_wire(std::string& out, double x);
std::string wire_text(double x);

/// Text of a double that the package form cannot hold.
struct NotRepresentable {
  std::string text;  // "inf", "-inf" or "NaN"
  /// "{} is not representable"
  std::string message() const { return text + " is not representable"; }
};

/// The canonical package form: zero of either sign is 0; exponent form when
/// |x| >= 1e15 or |x| < 1e-6 (1e15, 1.5e-7, 5e-324); otherwise plain decimal
/// without trailing zeros and without a point for whole values (2, 1234.5,
/// 0.000001). A non-finite value is refused.
std::expected<void, NotRepresentable> append_canon(std::string& out, double x);
std::expected<std::string, NotRepresentable> canon_text(double x);

/// The plain shortest decimal of messages: never an exponent (1e21 is a 1 and
/// 21 zeros), a whole number without a fraction (2, not 2.0), -0 for minus
/// zero; "inf", "-inf" and "NaN" for non-finite values.
void append_plain(std::string& out, double x);
std::string plain_text(double x);

/// Integers in full decimal.
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);

/// True when x is finite and equal to itself rounded to the nearest 32-bit
/// float (0.5 and 16777216 pass; 0.1 and 16777217 do not).
bool exact_f32(double x) noexcept;

}  // namespace qor_json
