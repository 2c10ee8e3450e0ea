/*
 * Writes a double with a fixed number of decimals as JavaScript's toFixed does, and rounds numbers
 * by way of that text. The value is split into integer and fraction from its bits, and the digits
 * come from exact integer arithmetic, so no floating-point step can tip a rounding. round_fixed
 * parses what to_fixed wrote, which keeps rounded numbers and printed ones in agreement.
 */
#include "qor_compile/arrangement/plan/js.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <vector>

#include "qor_contract/canonical.hpp"

namespace qor_compile::arrangement::plan::js {

namespace {

/// A non-negative big integer, little-endian 32-bit words.
struct Big {
  // High words may be zero, so emptiness is judged by value and not by size.
  std::vector<std::uint32_t> w;
  bool zero() const {
    for (auto x : w)
      if (x) return false;
    return true;
  }
  /// this *= 10 + add; returns nothing.
  void mul_add(std::uint32_t m, std::uint32_t add) {
    std::uint64_t carry = add;
    for (auto& x : w) {
      // Cannot overflow: the largest 32-bit product plus a 32-bit carry still fits in 64 bits.
      const std::uint64_t v = std::uint64_t{x} * m + carry;
      x = static_cast<std::uint32_t>(v);
      carry = v >> 32;
    }
    if (carry) w.push_back(static_cast<std::uint32_t>(carry));
  }
  /// Decimal text (the value is small here: below 1e21).
  std::string decimal() const {
    // Divides a copy by ten until it is zero; the remainders are the digits from the lowest up,
    // hence the insertion at the front. 120 yields 0, 2, 1.
    Big t = *this;
    std::string out;
    while (!t.zero()) {
      std::uint64_t rem = 0;
      for (std::size_t i = t.w.size(); i-- > 0;) {
        const std::uint64_t v = (rem << 32) | t.w[i];
        t.w[i] = static_cast<std::uint32_t>(v / 10);
        rem = v % 10;
      }
      out.insert(out.begin(), static_cast<char>('0' + rem));
    }
    return out.empty() ? "0" : out;
  }
};

}  // namespace

std::string to_fixed(unsigned digits, double x) {
  if (std::isnan(x)) return "NaN";
  // The contract's number text writes the infinities as JSON's null; toFixed
  // gives JavaScript's own words for them.
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  if (std::fabs(x) >= 1e21) return qor_contract::canonical::js_number(x);
  const double a = std::fabs(x);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(a);
  // The sign is already gone, so the shift leaves the exponent field alone.
  const int exp_field = static_cast<int>(bits >> 52);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  // 1075 is the exponent bias 1023 plus the 52 mantissa bits. Subnormals have a fixed exponent and
  // no implied leading bit.
  int e = exp_field == 0 ? -1074 : exp_field - 1075;
  if (exp_field != 0) mant |= std::uint64_t{1} << 52;

  // a = mant × 2^e: the integer part, and the fraction as frac / 2^shift.
  Big integer{{static_cast<std::uint32_t>(mant), static_cast<std::uint32_t>(mant >> 32)}};
  std::string int_digits;
  std::vector<std::uint32_t> frac;  // little-endian, shift bits wide
  int shift = 0;
  if (e >= 0) {
    // Below 1e21 the exponent is at most 17, so this loop stays short.
    for (int i = 0; i < e; ++i) integer.mul_add(2, 0);
    int_digits = integer.decimal();
  } else {
    shift = -e;
    // Shifting a 64-bit value by 64 or more is undefined. The mantissa is below 2^53, so the
    // integer part is zero there anyway.
    const std::uint64_t ipart = shift >= 64 ? 0 : mant >> shift;
    int_digits = Big{{static_cast<std::uint32_t>(ipart), static_cast<std::uint32_t>(ipart >> 32)}}.decimal();
    const std::uint64_t fpart = shift >= 64 ? mant : mant & ((std::uint64_t{1} << shift) - 1);
    frac = {static_cast<std::uint32_t>(fpart), static_cast<std::uint32_t>(fpart >> 32)};
    frac.resize(static_cast<std::size_t>(shift / 32 + 2), 0);
  }

  // The fraction digits needed: `digits` and the one after them.
  std::string d = int_digits;
  char next = '0';
  // Each turn multiplies the fraction by ten and takes what rises above the shift as the next
  // digit: 0.25 becomes 2.5, giving 2 and leaving 0.5.
  for (unsigned i = 0; i <= digits; ++i) {
    char digit = '0';
    if (shift > 0) {
      Big f{frac};
      f.mul_add(10, 0);
      // digit = f >> shift; frac = f mod 2^shift
      const std::size_t word = static_cast<std::size_t>(shift / 32);
      const int bit = shift % 32;
      std::uint64_t hi = 0;
      for (std::size_t k = word; k < f.w.size(); ++k) {
        const std::uint64_t part = std::uint64_t{f.w[k]} >> bit;
        // The digit's bits can straddle two words, so the next word's share is moved up beside the
        // first's.
        hi |= (k == word ? part : std::uint64_t{f.w[k]} << (32 * (k - word) - bit));
      }
      digit = static_cast<char>('0' + hi);
      f.w.resize(word + 1);
      f.w[word] &= bit == 0 ? 0u : ((1u << bit) - 1);
      f.w.resize(frac.size(), 0);
      frac = std::move(f.w);
    }
    if (i < digits) d.push_back(digit);
    else next = digit;
  }
  // The magnitude is rounded with ties going up, on the exact binary value: 0.125 to two places
  // gives 0.13. Carries run through nines, so 9.996 turns 999 into 1000 and prints 10.00.
  if (next >= '5') {
    std::size_t i = d.size();
    while (i > 0 && d[i - 1] == '9') d[--i] = '0';
    if (i == 0) d.insert(d.begin(), '1');
    else ++d[i - 1];
  }
  // Negative zero gets no sign, but a negative that rounds to zero keeps it: -0.001 to two places
  // is -0.00.
  std::string out = x < 0 ? "-" : "";
  out += d.substr(0, d.size() - digits);
  if (digits > 0) {
    out += '.';
    out += d.substr(d.size() - digits);
  }
  return out;
}

std::optional<double> round_fixed(unsigned digits, double x) {
  const auto text = to_fixed(digits, x);
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The text must be consumed to its end; a partial parse counts as a failure.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace qor_compile::arrangement::plan::js
