// Built with -ffp-contract=off: the only fused steps are the explicit ones.
#include "qor_contract/fdlibm.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qor_contract::fdlibm {

namespace {

constexpr double words(uint32_t hi, uint32_t lo) noexcept {
  return std::bit_cast<double>((uint64_t(hi) << 32) | lo);
}
inline int32_t hi(double x) noexcept { return static_cast<int32_t>(std::bit_cast<uint64_t>(x) >> 32); }
inline uint32_t lo(double x) noexcept { return static_cast<uint32_t>(std::bit_cast<uint64_t>(x)); }
// Replaces the sign, exponent and top 20 fraction bits and keeps the low word, so a number can be
// rescaled without rounding.
inline double set_hi(double x, int32_t h) noexcept {
  return std::bit_cast<double>((uint64_t(uint32_t(h)) << 32) | lo(x));
}
// Leaves at most 21 significant bits. The product of two such values fits in 53 bits and is
// therefore exact, which the head-and-tail arithmetic in pow_impl relies on.
inline double clear_lo(double x) noexcept { return std::bit_cast<double>(std::bit_cast<uint64_t>(x) & ~0xFFFFFFFFull); }

// a*b + c, rounded once when Fused, else twice.
template <bool Fused>
inline double mad(double a, double b, double c) noexcept {
  if constexpr (Fused)
    return std::fma(a, b, c);
  else
    return a * b + c;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// fdlibm's constants, bit for bit (the decimal forms of its source are
// checked against the words below).
constexpr double kTwo53 = words(0x43400000, 0x00000000);
constexpr double kTwo54 = words(0x43500000, 0x00000000);
// ln 2 in two parts. The high part ends in 21 zero bits, so multiplying it by a binary exponent is
// exact; the low part supplies the digits cut off.
constexpr double kLn2Hi = words(0x3fe62e42, 0xfee00000);
constexpr double kLn2Lo = words(0x3dea39ef, 0x35793c76);
constexpr double kLg1 = words(0x3FE55555, 0x55555593);
constexpr double kLg2 = words(0x3FD99999, 0x9997FA04);
constexpr double kLg3 = words(0x3FD24924, 0x94229359);
constexpr double kLg4 = words(0x3FCC71C5, 0x1D8E78AF);
constexpr double kLg5 = words(0x3FC74664, 0x96CB03DE);
constexpr double kLg6 = words(0x3FC39A09, 0xD078C69F);
constexpr double kLg7 = words(0x3FC2F112, 0xDF3E5244);
constexpr double kIvln10 = words(0x3FDBCB7B, 0x1526E50E);
constexpr double kLog10Of2Hi = words(0x3FD34413, 0x509F6000);
constexpr double kLog10Of2Lo = words(0x3D59FEF3, 0x11F12B36);
constexpr double kThird = words(0x3FD55555, 0x55555555);  // 0.3333333333333333333333

constexpr double kBp[] = {1.0, 1.5};
// log2 of the matching kBp entry, as head and tail: 0 for 1.0 and about 0.58496 for 1.5.
constexpr double kDpH[] = {0.0, words(0x3FE2B803, 0x40000000)};
constexpr double kDpL[] = {0.0, words(0x3E4CFDEB, 0x43CFD006)};
constexpr double kL1 = words(0x3FE33333, 0x33333303);
constexpr double kL2 = words(0x3FDB6DB6, 0xDB6FABFF);
constexpr double kL3 = words(0x3FD55555, 0x518F264D);
constexpr double kL4 = words(0x3FD17460, 0xA91D4101);
constexpr double kL5 = words(0x3FCD864A, 0x93C9DB65);
constexpr double kL6 = words(0x3FCA7E28, 0x4A454EEF);
constexpr double kP1 = words(0x3FC55555, 0x5555553E);
constexpr double kP2 = words(0xBF66C16C, 0x16BEBD93);
constexpr double kP3 = words(0x3F11566A, 0xAF25DE2C);
constexpr double kP4 = words(0xBEBBBD41, 0xC5D26BF1);
constexpr double kP5 = words(0x3E663769, 0x72BEA4D0);
constexpr double kPowLn2 = words(0x3FE62E42, 0xFEFA39EF);
constexpr double kPowLn2Hi = words(0x3FE62E43, 0x00000000);
constexpr double kPowLn2Lo = words(0xBE205C61, 0x0CA86C39);
constexpr double kOvt = 8.0085662595372944372e-17;  // -(1024 - log2(max + .5 ulp))
// 2/(3 ln 2), followed by its head and tail. It turns the scaled logarithm series in pow_impl into
// a base-2 logarithm.
constexpr double kCp = words(0x3FEEC709, 0xDC3A03FD);
constexpr double kCpH = words(0x3FEEC709, 0xE0000000);
constexpr double kCpL = words(0xBE3E2FE0, 0x145B01F5);
constexpr double kIvln2 = words(0x3FF71547, 0x652B82FE);
constexpr double kIvln2H = words(0x3FF71547, 0x60000000);
constexpr double kIvln2L = words(0x3E54AE0B, 0xF85DDF44);
constexpr double kHuge = 1.0e300;
constexpr double kTiny = 1.0e-300;

static_assert(kLn2Hi == 6.93147180369123816490e-01 && kLn2Lo == 1.90821492927058770002e-10);
static_assert(kLg1 == 6.666666666666735130e-01 && kLg2 == 3.999999999940941908e-01 &&
              kLg3 == 2.857142874366239149e-01 && kLg4 == 2.222219843214978396e-01 &&
              kLg5 == 1.818357216161805012e-01 && kLg6 == 1.531383769920937332e-01 &&
              kLg7 == 1.479819860511658591e-01);
static_assert(kIvln10 == 4.34294481903251816668e-01 && kLog10Of2Hi == 3.01029995663611771306e-01 &&
              kLog10Of2Lo == 3.69423907715893078616e-13);
static_assert(kThird == 0.3333333333333333333333);
static_assert(kDpH[1] == 5.84962487220764160156e-01 && kDpL[1] == 1.35003920212974897128e-08);
static_assert(kL1 == 5.99999999999994648725e-01 && kL2 == 4.28571428578550184252e-01 &&
              kL3 == 3.33333329818377432918e-01 && kL4 == 2.72728123808534006489e-01 &&
              kL5 == 2.30660745775561754067e-01 && kL6 == 2.06975017800338417784e-01);
static_assert(kP1 == 1.66666666666666019037e-01 && kP2 == -2.77777777770155933842e-03 &&
              kP3 == 6.61375632143793436117e-05 && kP4 == -1.65339022054652515390e-06 &&
              kP5 == 4.13813679705723846039e-08);
static_assert(kPowLn2 == 6.93147180559945286227e-01 && kPowLn2Hi == 6.93147182464599609375e-01 &&
              kPowLn2Lo == -1.90465429995776804525e-09);
static_assert(kCp == 9.61796693925975554329e-01 && kCpH == 9.61796700954437255859e-01 &&
              kCpL == -7.02846165095275826516e-09);
static_assert(kIvln2 == 1.44269504088896338700e+00 && kIvln2H == 1.44269502162933349609e+00 &&
              kIvln2L == 1.92596299112661746887e-08);

// Writes x as 2^k * (1 + f), with 1 + f roughly between sqrt(2)/2 and sqrt(2), and returns k * ln
// 2 + log(1 + f). The second term comes from a series in s = f / (2 + f), which converges fast
// because f is small.
template <bool F>
double log_impl(double x) noexcept {
  int32_t hx = hi(x);
  uint32_t lx = lo(x);
  int32_t k = 0;
  if (hx < 0x00100000) {  // x < 2^-1022
    // Both zeros must be caught before the sign test, since -0 also has a negative high word and
    // would otherwise give NaN.
    if (((hx & 0x7fffffff) | int32_t(lx)) == 0) return -kInf;
    if (hx < 0) return kNaN;
    k -= 54;  // subnormal: scale up
    x *= kTwo54;
    hx = hi(x);
  }
  if (hx >= 0x7ff00000) return x + x;
  k += (hx >> 20) - 1023;
  hx &= 0x000fffff;
  // i becomes 0x100000 when the fraction reaches about sqrt(2), which halves x and raises k by
  // one. For x = 1.5, hx is 0x80000, the new high word is 0x3fe80000, so x becomes 0.75 and k
  // becomes 1.
  int32_t i = (hx + 0x95f64) & 0x100000;
  x = set_hi(x, hx | (i ^ 0x3ff00000));  // normalise x or x/2
  k += (i >> 20);
  double f = x - 1.0;
  // Adding 2 wraps the fractions 0xffffe and 0xfffff to 0 and 1, so values just below a power of
  // two are caught along with those just above it.
  if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
    if (f == 0) {
      if (k == 0) return 0;
      double dk = k;
      return mad<F>(dk, kLn2Hi, dk * kLn2Lo);
    }
    // With so small an f, log(1 + f) is f - f^2/2 + f^3/3 to working precision; R holds the part
    // subtracted from f.
    double R = (f * f) * mad<F>(f, -kThird, 0.5);
    if (k == 0) return f - R;
    double dk = k;
    return mad<F>(dk, kLn2Hi, -(mad<F>(dk, -kLn2Lo, R) - f));
  }
  double s = f / (2.0 + f);
  double dk = k;
  double z = s * s;
  int32_t ii = hx - 0x6147a;
  double w = z * z;
  int32_t j = 0x6b851 - hx;
  // The polynomial is split into even and odd coefficients, both evaluated in w = z * z. The
  // grouping and order fix the rounding, so rearranging them can change the last bit of the
  // result.
  double t1 = w * mad<F>(w, mad<F>(w, kLg6, kLg4), kLg2);
  double t2 = z * mad<F>(w, mad<F>(w, mad<F>(w, kLg7, kLg5), kLg3), kLg1);
  // The or is positive only if neither operand is negative, that is for fractions of x between
  // about 1.38 and 1.42. There f is at its largest, and f^2/2 is handled as a separate term to
  // keep its rounding error small.
  ii |= j;
  double R = t1 + t2;
  if (ii > 0) {
    double hfsq = (f * 0.5) * f;
    if (k == 0) return f - mad<F>(-s, hfsq + R, hfsq);
    // The small terms are combined first and the exact product dk * kLn2Hi joins last, so their
    // low digits are not lost early.
    return mad<F>(dk, kLn2Hi, -((hfsq - mad<F>(s, hfsq + R, dk * kLn2Lo)) - f));
  }
  if (k == 0) return mad<F>(-s, f - R, f);
  return mad<F>(dk, kLn2Hi, -(mad<F>(s, f - R, dk * (-kLn2Lo)) - f));
}

template <bool F>
double log10_impl(double x) noexcept {
  int32_t hx = hi(x);
  uint32_t lx = lo(x);
  int32_t k = 0;
  if (hx < 0x00100000) {
    if (((hx & 0x7fffffff) | int32_t(lx)) == 0) return -kInf;
    if (hx < 0) return kNaN;
    k -= 54;
    x *= kTwo54;
    hx = hi(x);
  }
  if (hx >= 0x7ff00000) return x + x;
  if (hx == 0x3ff00000 && lo(x) == 0) return 0;  // log10(1) = +0
  k += (hx >> 20) - 1023;
  // i is 1 for a negative k. x is then scaled into [0.5, 1) instead of [1, 2), so both summands
  // have the same sign and cannot cancel. For 0.25, k = -2 gives y = -1 and x = 0.5, hence -0.301
  // - 0.301 = -0.602.
  int32_t i = int32_t((uint32_t(k) & 0x80000000u) >> 31);
  hx = (hx & 0x000fffff) | ((0x3ff - i) << 20);
  double y = double(k + i);
  x = set_hi(x, hx);
  double z = mad<F>(y, kLog10Of2Lo, kIvln10 * log_impl<F>(x));
  return mad<F>(y, kLog10Of2Hi, z);
}

// 2^m for m in [-1022, 1023], exact.
inline double pow2(int32_t m) noexcept { return std::bit_cast<double>(uint64_t(m + 1023) << 52); }

// Computes |x|**y as 2^(y * log2|x|) once the special cases have returned. log2|x| is kept as t1 +
// t2 and the product as p_h + p_l, because an error in the exponent is magnified in the result.
// The sign is carried apart in s and applied at the end.
template <bool F>
double pow_impl(double x, double y) noexcept {
  // JavaScript's rules, which differ from C's pow.
  if (std::isnan(y)) return kNaN;
  // C's pow returns 1 here. The test has to come before the infinity branch and before anything
  // reaches the general path.
  if (std::isinf(y) && (x == 1 || x == -1)) return kNaN;

  int32_t hx = hi(x), hy = hi(y);
  uint32_t lx = lo(x), ly = lo(y);
  int32_t ix = hx & 0x7fffffff, iy = hy & 0x7fffffff;

  if ((uint32_t(iy) | ly) == 0) return 1.0;  // x**0 = 1, also for NaN x
  if (ix > 0x7ff00000 || (ix == 0x7ff00000 && lx != 0) || iy > 0x7ff00000 || (iy == 0x7ff00000 && ly != 0))
    return x + y;

  // yisint: 0 not an integer, 1 odd integer, 2 even integer (for x < 0).
  int32_t yisint = 0;
  if (hx < 0) {
    // From 2^53 on, every double is an even integer.
    if (iy >= 0x43400000) {
      yisint = 2;
    } else if (iy >= 0x3ff00000) {
      // k is the exponent of y, so 20 - k low bits of the high word are fraction bits. Shifting
      // them out and back changes y unless they are zero; the last bit kept gives the parity. For
      // y = 3, k = 1 and j = 0x801, which is odd, so yisint = 1. Above k = 20 the fraction lies in
      // the low word.
      int32_t k = (iy >> 20) - 0x3ff;
      if (k > 20) {
        uint32_t j = ly >> (52 - k);
        if ((j << (52 - k)) == ly) yisint = 2 - int32_t(j & 1);
      } else if (ly == 0) {
        int32_t j = iy >> (20 - k);
        if ((j << (20 - k)) == iy) yisint = 2 - (j & 1);
      }
    }
  }

  if (ly == 0) {
    if (iy == 0x7ff00000) {  // y is +-inf
      if ((uint32_t(ix - 0x3ff00000) | lx) == 0) return y - y;
      if (ix >= 0x3ff00000) return hy >= 0 ? y : 0.0;
      return hy < 0 ? -y : 0.0;
    }
    if (iy == 0x3ff00000) return hy < 0 ? 1.0 / x : x;
    if (hy == 0x40000000) return x * x;
    // Negative x is kept out, -0 and -inf included: sqrt would give -0 and NaN for those two,
    // where the power is +0 and +inf.
    if (hy == 0x3fe00000 && hx >= 0) return std::sqrt(x);
  }

  double ax = std::fabs(x);
  if (lx == 0 && (ix == 0x7ff00000 || ix == 0 || ix == 0x3ff00000)) {  // +-0, +-inf, +-1
    double z = ax;
    if (hy < 0) z = 1.0 / z;
    if (hx < 0) {
      // The or is zero only for x = -1 with a non-integer y; the 0/0 that follows makes NaN. An
      // odd integer y carries the minus sign of x over to zeros, infinities and one.
      if (((ix - 0x3ff00000) | yisint) == 0)
        z = (z - z) / (z - z);  // (-1)**non-int
      else if (yisint == 1)
        z = -z;
    }
    return z;
  }

  // 1 for non-negative x and 0 for negative x, so the two tests below can fold the sign and yisint
  // into one comparison with zero.
  int32_t n = (hx >> 31) + 1;
  if ((n | yisint) == 0) return (x - x) / (x - x);  // (x<0)**(non-int)

  double s = 1.0;
  if ((n | (yisint - 1)) == 0) s = -1.0;  // (-ve)**(odd int)

  double t1, t2;
  if (iy > 0x41e00000) {  // |y| > 2^31
    if (iy > 0x43f00000) {  // |y| > 2^64: must over- or underflow
      // s is not needed, because a y this large is an even integer and s is 1.
      if (ix <= 0x3fefffff) return hy < 0 ? kHuge * kHuge : kTiny * kTiny;
      if (ix >= 0x3ff00000) return hy > 0 ? kHuge * kHuge : kTiny * kTiny;
    }
    // |x| differs from 1 by about 2^-20 or more here, and |y| exceeds 2^31, so y * log2|x| is
    // beyond 2^11 in size and certainly out of range. The product of the two constants overflows
    // to infinity or underflows to zero, with the sign of s.
    if (ix < 0x3fefffff) return hy < 0 ? s * kHuge * kHuge : s * kTiny * kTiny;
    if (ix > 0x3ff00000) return hy > 0 ? s * kHuge * kHuge : s * kTiny * kTiny;
    // |1 - x| <= 2^-20: log(x) by x - x^2/2 + x^3/3 - x^4/4.
    double t = ax - 1.0;
    double w = (t * t) * mad<F>(-t, mad<F>(t, -0.25, kThird), 0.5);
    double u = kIvln2H * t;
    double v = mad<F>(t, kIvln2L, w * (-kIvln2));
    // t1 is the short head of log2|x| and t2 what the cut removed. Both branches must leave this
    // pair behind, with the low word of t1 zero, for the multiplication by y.
    t1 = clear_lo(u + v);
    t2 = v - (t1 - u);
  } else {
    n = 0;
    if (ix < 0x00100000) {  // subnormal |x|
      // Scaling by 2^53 makes the number normal, so its exponent field can be read; n takes the
      // factor back.
      ax *= kTwo53;
      n -= 53;
      ix = hi(ax);
    }
    n += (ix >> 20) - 0x3ff;
    int32_t j = ix & 0x000fffff;
    ix = j | 0x3ff00000;
    int k;
    // Picks the centre, 1 or 1.5, nearest to the reduced ax, so that ss stays small. A fraction
    // from about sqrt(3) up is halved and compared with 1 instead: 1.8 becomes 0.9 with n raised
    // by one.
    if (j <= 0x3988E)
      k = 0;  // |x| < sqrt(3/2)
    else if (j < 0xBB67A)
      k = 1;  // |x| < sqrt(3)
    else {
      k = 0;
      n += 1;
      ix -= 0x00100000;
    }
    ax = set_hi(ax, ix);

    // ss = s_h + s_l = (x - 1)/(x + 1) or (x - 1.5)/(x + 1.5)
    double u = ax - kBp[k];
    double v = 1.0 / (ax + kBp[k]);
    double ss = u * v;
    double s_h = clear_lo(ss);
    // Builds the head of ax + kBp[k] straight from the high word. For ax = 1 and k = 0 this is
    // 0x40000000, or 2.0; for ax = 1.5 and k = 1 it is 0x40080000, or 3.0. t_l is the remainder.
    double t_h = words(uint32_t(((ix >> 1) | 0x20000000) + 0x00080000 + (k << 18)), 0);
    double t_l = ax - (t_h - kBp[k]);
    // Recovers the error of s_h by taking s_h * (t_h + t_l) away from u and multiplying by the
    // reciprocal v. s_h and t_h are both short, so their product is exact.
    double s_l = v * mad<F>(-s_h, t_l, mad<F>(-s_h, t_h, u));
    double s2 = ss * ss;
    double r = (s2 * s2) * mad<F>(s2, mad<F>(s2, mad<F>(s2, mad<F>(s2, mad<F>(s2, kL6, kL5), kL4), kL3), kL2), kL1);
    r = mad<F>(s_l, s_h + ss, r);
    s2 = s_h * s_h;
    // Head and tail of 3 + s_h^2 + r. Times ss this is 3/2 of the natural logarithm of ax /
    // kBp[k], and the factor kCp below turns it into base 2.
    t_h = clear_lo(3.0 + s2 + r);
    t_l = r - ((t_h - 3.0) - s2);
    u = s_h * t_h;
    v = mad<F>(s_l, t_h, t_l * ss);
    double p_h = clear_lo(u + v);
    double p_l = v - (p_h - u);
    double z_h = kCpH * p_h;
    double z_l = mad<F>(p_h, kCpL, p_l * kCp) + kDpL[k];
    double t = double(n);
    // Adds log2 of the centre and the exponent n, then cuts to a short head. t2 undoes the
    // additions in reverse order to find what the head lacks; reordering either line would spoil
    // the tail.
    t1 = clear_lo(((z_h + z_l) + kDpH[k]) + t);
    t2 = z_l - (((t1 - t) - kDpH[k]) - z_h);
  }

  // (y1 + y2) * (t1 + t2)
  double y1 = clear_lo(y);
  double p_l = mad<F>(y - y1, t1, y * t2);
  double p_h = y1 * t1;
  double z = p_l + p_h;
  int32_t j = hi(z);
  int32_t i = int32_t(lo(z));
  if (j >= 0x40900000) {  // z >= 1024
    // Anything above 1024 overflows. At exactly 1024 the sum may have been rounded up, so the next
    // line compares the tail with what z absorbed of it, leaving kOvt as the margin for results
    // that still round to infinity.
    if (((j - 0x40900000) | i) != 0) return s * kHuge * kHuge;
    if (p_l + kOvt > z - p_h) return s * kHuge * kHuge;
  } else if ((j & 0x7fffffff) >= 0x4090cc00) {  // z <= -1075
    // Positive z of this size has already returned, so z is at or below -1075. Below it the result
    // is zero; at exactly -1075 the tail decides.
    if ((int32_t(uint32_t(j) - 0xc090cc00u) | i) != 0) return s * kTiny * kTiny;
    if (p_l <= z - p_h) return s * kTiny * kTiny;
  }

  // 2^(p_h + p_l)
  i = j & 0x7fffffff;
  int32_t k = (i >> 20) - 0x3ff;
  n = 0;
  if (i > 0x3fe00000) {  // |z| > 0.5: n = [z + 0.5]
    // Rounds z to the nearest integer by adding a half at the right bit of the high word. For z =
    // 2.7, 0x40059999 becomes 0x40099999; clearing the fraction bits gives t = 3.0, n is 3, and
    // about -0.3 stays in p_h and p_l.
    n = j + (0x00100000 >> (k + 1));
    k = ((n & 0x7fffffff) >> 20) - 0x3ff;
    double t = words(uint32_t(n & ~(0x000fffff >> k)), 0);
    n = ((n & 0x000fffff) | 0x00100000) >> (20 - k);
    if (j < 0) n = -n;
    p_h -= t;
  }
  // The remainder times ln 2, again as a head z and a tail w. The cut t and the short kPowLn2Hi
  // make u exact.
  double t = clear_lo(p_l + p_h);
  double u = t * kPowLn2Hi;
  double v = mad<F>(p_l - (t - p_h), kPowLn2, t * kPowLn2Lo);
  z = u + v;
  double w = v - (z - u);
  t = z * z;
  t1 = mad<F>(-t, mad<F>(t, mad<F>(t, mad<F>(t, mad<F>(t, kP5, kP4), kP3), kP2), kP1), z);
  // Rational approximation of e^z, with w worked in as a correction; the line after it yields 2 to
  // the power of the remainder.
  double r = (z * t1) / (t1 - 2.0) - mad<F>(z, w, w);
  z = 1.0 - (r - z);
  // Adds n to the exponent field. Unsigned arithmetic keeps the shift and the sum well defined for
  // negative n. A field of zero or less means the result is not a normal number and cannot be
  // assembled this way.
  j = int32_t(uint32_t(hi(z)) + (uint32_t(n) << 20));
  if ((j >> 20) > 0) {
    z = set_hi(z, j);
  } else if (n >= -1022) {  // subnormal result: scale with one rounding
    z = z * pow2(n < 1023 ? n : 1023);
  } else {
    z = (z * pow2(-1022)) * pow2((n > -2044 ? n : -2044) + 1022);
  }
  return s * z;
}


// ---- sine and cosine (fdlibm 5.3 k_sin, k_cos, e_rem_pio2, s_sin, s_cos) ----

constexpr double kS1 = words(0xBFC55555, 0x55555549);
constexpr double kS2 = words(0x3F811111, 0x1110F8A6);
constexpr double kS3 = words(0xBF2A01A0, 0x19C161D5);
constexpr double kS4 = words(0x3EC71DE3, 0x57B1FE7D);
constexpr double kS5 = words(0xBE5AE5E6, 0x8A2B9CEB);
constexpr double kS6 = words(0x3DE5D93A, 0x5ACFD57C);
constexpr double kC1 = words(0x3FA55555, 0x5555554C);
constexpr double kC2 = words(0xBF56C16C, 0x16C15177);
constexpr double kC3 = words(0x3EFA01A0, 0x19CB1590);
constexpr double kC4 = words(0xBE927E4F, 0x809C52AD);
constexpr double kC5 = words(0x3E21EE9E, 0xBDB4B1C4);
constexpr double kC6 = words(0xBDA8FAE9, 0xBE8838D4);
constexpr double kInvpio2 = words(0x3FE45F30, 0x6DC9C883);
constexpr double kPio2Part1 = words(0x3FF921FB, 0x54400000);
constexpr double kPio2Tail1 = words(0x3DD0B461, 0x1A626331);
constexpr double kPio2Part2 = words(0x3DD0B461, 0x1A600000);
constexpr double kPio2Tail2 = words(0x3BA3198A, 0x2E037073);
constexpr double kPio2Part3 = words(0x3BA3198A, 0x2E000000);
constexpr double kPio2Tail3 = words(0x397B839A, 0x252049C1);
static_assert(kS1 == -1.66666666666666324348e-01 && kS6 == 1.58969099521155010221e-10);
static_assert(kC1 == 4.16666666666666019037e-02 && kC6 == -1.13596475577881948265e-11);
static_assert(kInvpio2 == 6.36619772367581382433e-01 && kPio2Part1 == 1.57079632673412561417e+00);

// sin(x + y) for |x| up to about pi/4, where y is the small tail left by rem_pio2. With tail
// false, y is ignored and the shorter formula is used.
double kernel_sin(double x, double y, bool tail) noexcept {
  int32_t ix = hi(x) & 0x7fffffff;
  // Below 2^-27 the cubic term is too small to change x, and returning x itself keeps the sign of
  // -0.
  if (ix < 0x3e400000 && static_cast<int>(x) == 0) return x;
  double z = x * x, v = z * x;
  double r = kS2 + z * (kS3 + z * (kS4 + z * (kS5 + z * kS6)));
  if (!tail) return x + v * (kS1 + z * r);
  return x - ((z * (0.5 * y - v * r) - y) - v * kS1);
}

double kernel_cos(double x, double y) noexcept {
  int32_t ix = hi(x) & 0x7fffffff;
  if (ix < 0x3e400000 && static_cast<int>(x) == 0) return 1.0;
  double z = x * x;
  double r = z * (kC1 + z * (kC2 + z * (kC3 + z * (kC4 + z * (kC5 + z * kC6)))));
  if (ix < 0x3FD33333) return 1.0 - (0.5 * z - (z * r - x * y));
  // qx is about |x|/4 with an empty low word, so 1 - qx is exact and the rounding error of 1 -
  // x^2/2 shrinks. For x = 0.5, qx is 0.125, hz is 0 and a is 0.875.
  double qx = ix > 0x3fe90000 ? 0.28125 : words(uint32_t(ix - 0x00200000), 0);
  double hz = 0.5 * z - qx, a = 1.0 - qx;
  return a - (hz - (z * r - x * y));
}

// x - n*pi/2 as y0 + y1 for |x| up to 2^19*pi/2. The quick path fdlibm takes
// for arguments away from a multiple of pi/2 is left out: the cancellation
// check below gives the same digits there.
int32_t rem_pio2(double x, double& y0, double& y1) noexcept {
  int32_t hx = hi(x), ix = hx & 0x7fffffff;
  if (ix <= 0x3fe921fb) {
    y0 = x;
    y1 = 0;
    return 0;
  }
  // Up to about 3*pi/4 the nearest multiple is one pi/2 of either sign, so a single addition or
  // subtraction is enough.
  if (ix < 0x4002d97c) {
    if (hx > 0) {
      double z = x - kPio2Part1;
      // A high word equal to that of pi/2 means the first subtraction cancels most of the digits,
      // so a second piece of pi/2 is taken off before the tail.
      if (ix != 0x3ff921fb) {
        y0 = z - kPio2Tail1;
        y1 = (z - y0) - kPio2Tail1;
      } else {
        z -= kPio2Part2;
        y0 = z - kPio2Tail2;
        y1 = (z - y0) - kPio2Tail2;
      }
      return 1;
    }
    double z = x + kPio2Part1;
    if (ix != 0x3ff921fb) {
      y0 = z + kPio2Tail1;
      y1 = (z - y0) + kPio2Tail1;
    } else {
      z += kPio2Part2;
      y0 = z + kPio2Tail2;
      y1 = (z - y0) + kPio2Tail2;
    }
    return -1;
  }
  double t = std::fabs(x);
  // Nearest multiple of pi/2. For x = 10, 6.366 + 0.5 truncates to n = 6 and leaves about 0.575; 6
  // & 3 is 2, so sin returns -sin(0.575), about -0.544.
  int32_t n = static_cast<int32_t>(t * kInvpio2 + 0.5);
  double fn = n;
  double r = t - fn * kPio2Part1, w = fn * kPio2Tail1;
  int32_t j = ix >> 20;
  y0 = r - w;
  // The drop in exponent from x to y0 tells how many leading bits cancelled. Above 16, and again
  // above 49, the reduction is redone with a further piece of pi/2 so that y0 + y1 keeps enough
  // correct digits.
  int32_t i = j - ((hi(y0) >> 20) & 0x7ff);
  if (i > 16) {
    t = r;
    w = fn * kPio2Part2;
    r = t - w;
    w = fn * kPio2Tail2 - ((t - r) - w);
    y0 = r - w;
    i = j - ((hi(y0) >> 20) & 0x7ff);
    if (i > 49) {
      t = r;
      w = fn * kPio2Part3;
      r = t - w;
      w = fn * kPio2Tail3 - ((t - r) - w);
      y0 = r - w;
    }
  }
  // What y0 lost to rounding; the kernels need it as their second argument.
  y1 = (r - y0) - w;
  if (hx < 0) {
    y0 = -y0;
    y1 = -y1;
    return -n;
  }
  return n;
}

// High word of about 1.647 million. Larger finite arguments go to the standard library, because
// the three pieces of pi/2 serve only a bounded n.
constexpr int32_t kReduceLimit = 0x413921fb;

}  // namespace

double sin(double x) noexcept {
  int32_t ix = hi(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) return kernel_sin(x, 0, false);
  if (ix >= 0x7ff00000) return x - x;
  if (ix > kReduceLimit) return std::sin(x);
  double y0, y1;
  // The low two bits of n name the quadrant. They work for negative n too: -1 & 3 is 3, which
  // selects -cos.
  switch (rem_pio2(x, y0, y1) & 3) {
    case 0: return kernel_sin(y0, y1, true);
    case 1: return kernel_cos(y0, y1);
    case 2: return -kernel_sin(y0, y1, true);
    default: return -kernel_cos(y0, y1);
  }
}

double cos(double x) noexcept {
  int32_t ix = hi(x) & 0x7fffffff;
  if (ix <= 0x3fe921fb) return kernel_cos(x, 0);
  if (ix >= 0x7ff00000) return x - x;
  if (ix > kReduceLimit) return std::cos(x);
  double y0, y1;
  // The same quadrants, one step ahead of sin. For x = 3, n = 2 and the remainder is about -0.142,
  // giving -cos(-0.142), about -0.99.
  switch (rem_pio2(x, y0, y1) & 3) {
    case 0: return kernel_cos(y0, y1);
    case 1: return -kernel_sin(y0, y1, true);
    case 2: return -kernel_cos(y0, y1);
    default: return kernel_sin(y0, y1, true);
  }
}

double log(double x) noexcept { return log_impl<true>(x); }
double log10(double x) noexcept { return log10_impl<true>(x); }
double pow(double x, double y) noexcept { return pow_impl<true>(x, y); }

namespace unfused {
// The same algorithms with each multiply-add rounded twice, so results can differ from the fused
// ones in the last bits. Callers that need reproducible digits must keep to one set.
double log(double x) noexcept { return log_impl<false>(x); }
double log10(double x) noexcept { return log10_impl<false>(x); }
double pow(double x, double y) noexcept { return pow_impl<false>(x, y); }
}  // namespace unfused

}  // namespace qor_contract::fdlibm
