#pragma once
// Double-precision exp2, sine and cosine two lanes at a time, for the bus ops
// that need a transcendental per frame. Plain arithmetic on GCC/clang vector
// types, one SSE2 register on the x86-64 baseline, nothing called out of
// line. Within a few units in the last place of the library's results over
// the ranges the callers use; not bit for bit.

#include <cstdint>

namespace qor_graph::rt::vmath {

using V2d = double __attribute__((vector_size(16)));
using V2l = std::int64_t __attribute__((vector_size(16)));

inline V2d splat(double v) noexcept { return V2d{v, v}; }

inline V2d abs_of(V2d x) noexcept { return (V2d)((V2l)x & V2l{0x7fffffffffffffff, 0x7fffffffffffffff}); }

/// Round to the nearest whole number (ties to even); from 2^52 on every
/// double is whole already.
inline V2d round_near(V2d x) noexcept {
  const V2d magic = splat(0x1.8p52);
  const V2d r = (x + magic) - magic;
  return abs_of(x) < splat(0x1p52) ? r : x;
}

/// floor(x).
inline V2d floor_of(V2d x) noexcept {
  const V2d r = round_near(x);
  const V2l over = r > x;  // all ones where rounding went up
  return r - (V2d)((V2l)splat(1.0) & over);
}

/// 2^x; x below −1022 gives 0, above 1023 the largest power.
inline V2d exp2(V2d x) noexcept {
  x = x < splat(-1022.0) ? splat(-1022.0) : x;
  x = x > splat(1023.0) ? splat(1023.0) : x;
  const V2d magic = splat(0x1.8p52);
  const V2d shifted = x + magic;
  const V2d k = shifted - magic;
  const V2d y = (x - k) * splat(0x1.62e42fefa39efp-1);  // (x − k) ln 2, |y| ≤ 0.35
  // e^y by its Taylor series to y^13 (the remainder is below 2^-56 here),
  // in Estrin's order: pairs, then powers of y², so that few steps wait on
  // the one before.
  const V2d y2 = y * y, y4 = y2 * y2, y8 = y4 * y4;
  const V2d a0 = splat(1.0) + y, a1 = splat(0.5) + y * splat(1.0 / 6.0);
  const V2d a2 = splat(1.0 / 24.0) + y * splat(1.0 / 120.0), a3 = splat(1.0 / 720.0) + y * splat(1.0 / 5040.0);
  const V2d a4 = splat(1.0 / 40320.0) + y * splat(1.0 / 362880.0);
  const V2d a5 = splat(1.0 / 3628800.0) + y * splat(1.0 / 39916800.0);
  const V2d a6 = splat(1.0 / 479001600.0) + y * splat(1.0 / 6227020800.0);
  const V2d b0 = a0 + y2 * a1, b1 = a2 + y2 * a3, b2 = a4 + y2 * a5;
  const V2d p = (b0 + y4 * b1) + y8 * (b2 + y4 * a6);
  // The low bits of `shifted` hold k; 2^k is (k + 1023) in the exponent field.
  const V2l kbits = (V2l)shifted - (V2l)magic;
  const V2d scale = (V2d)((kbits + 1023) << 52);
  return p * scale;
}

/// The series c0 + c1·z + … + c10·z^10 in Estrin's order.
inline V2d series10(V2d z, const double (&c)[11]) noexcept {
  const V2d z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  const V2d a0 = splat(c[0]) + z * splat(c[1]), a1 = splat(c[2]) + z * splat(c[3]);
  const V2d a2 = splat(c[4]) + z * splat(c[5]), a3 = splat(c[6]) + z * splat(c[7]);
  const V2d a4 = splat(c[8]) + z * splat(c[9]);
  const V2d b0 = a0 + z2 * a1, b1 = a2 + z2 * a3, b2 = a4 + z2 * splat(c[10]);
  return (b0 + z4 * b1) + z8 * b2;
}

/// sin(x) and cos(x) for |x| ≤ π/2, by their Taylor series (to x^23 and x^22).
inline V2d sin_near(V2d x) noexcept {
  static constexpr double kSin[11] = {1.0 / 6.0,
                                      -1.0 / 120.0,
                                      1.0 / 5040.0,
                                      -1.0 / 362880.0,
                                      1.0 / 39916800.0,
                                      -1.0 / 6227020800.0,
                                      1.0 / 1307674368000.0,
                                      -1.0 / 355687428096000.0,
                                      1.0 / 121645100408832000.0,
                                      -1.0 / 51090942171709440000.0,
                                      1.0 / 25852016738884976640000.0};
  const V2d z = x * x;
  return x - x * z * series10(z, kSin);
}
inline V2d cos_near(V2d x) noexcept {
  static constexpr double kCos[11] = {0.5,
                                      -1.0 / 24.0,
                                      1.0 / 720.0,
                                      -1.0 / 40320.0,
                                      1.0 / 3628800.0,
                                      -1.0 / 479001600.0,
                                      1.0 / 87178291200.0,
                                      -1.0 / 20922789888000.0,
                                      1.0 / 6402373705728000.0,
                                      -1.0 / 2432902008176640000.0,
                                      1.0 / 1124000727777607680000.0};
  const V2d z = x * x;
  return splat(1.0) - z * series10(z, kCos);
}

/// cos(2π·p).
inline V2d cos_turns(V2d p) noexcept {
  V2d r = p - round_near(p);      // [−0.5, 0.5]
  r = r < splat(0.0) ? -r : r;    // cos is even
  const V2d z = splat(0.25) - r;  // cos(2πr) = sin(2π(¼ − r)), |2π(¼ − r)| ≤ π/2
  return sin_near(z * splat(6.283185307179586));
}

}  // namespace qor_graph::rt::vmath
