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
  // e^y by its Taylor series to y^13 (the remainder is below 2^-56 here).
  V2d p = splat(1.0 / 6227020800.0);
  p = p * y + splat(1.0 / 479001600.0);
  p = p * y + splat(1.0 / 39916800.0);
  p = p * y + splat(1.0 / 3628800.0);
  p = p * y + splat(1.0 / 362880.0);
  p = p * y + splat(1.0 / 40320.0);
  p = p * y + splat(1.0 / 5040.0);
  p = p * y + splat(1.0 / 720.0);
  p = p * y + splat(1.0 / 120.0);
  p = p * y + splat(1.0 / 24.0);
  p = p * y + splat(1.0 / 6.0);
  p = p * y + splat(0.5);
  p = p * y + splat(1.0);
  p = p * y + splat(1.0);
  // The low bits of `shifted` hold k; 2^k is (k + 1023) in the exponent field.
  const V2l kbits = (V2l)shifted - (V2l)magic;
  const V2d scale = (V2d)((kbits + 1023) << 52);
  return p * scale;
}

/// sin(x) and cos(x) for |x| ≤ π/2, by their Taylor series (to x^23 and x^22).
inline V2d sin_near(V2d x) noexcept {
  const V2d z = x * x;
  V2d p = splat(1.0 / 25852016738884976640000.0);
  p = p * z - splat(1.0 / 51090942171709440000.0);
  p = p * z + splat(1.0 / 121645100408832000.0);
  p = p * z - splat(1.0 / 355687428096000.0);
  p = p * z + splat(1.0 / 1307674368000.0);
  p = p * z - splat(1.0 / 6227020800.0);
  p = p * z + splat(1.0 / 39916800.0);
  p = p * z - splat(1.0 / 362880.0);
  p = p * z + splat(1.0 / 5040.0);
  p = p * z - splat(1.0 / 120.0);
  p = p * z + splat(1.0 / 6.0);
  return x - x * z * p;
}
inline V2d cos_near(V2d x) noexcept {
  const V2d z = x * x;
  V2d p = splat(1.0 / 1124000727777607680000.0);
  p = p * z - splat(1.0 / 2432902008176640000.0);
  p = p * z + splat(1.0 / 6402373705728000.0);
  p = p * z - splat(1.0 / 20922789888000.0);
  p = p * z + splat(1.0 / 87178291200.0);
  p = p * z - splat(1.0 / 479001600.0);
  p = p * z + splat(1.0 / 3628800.0);
  p = p * z - splat(1.0 / 40320.0);
  p = p * z + splat(1.0 / 720.0);
  p = p * z - splat(1.0 / 24.0);
  p = p * z + splat(0.5);
  return splat(1.0) - z * p;
}

/// cos(2π·p).
inline V2d cos_turns(V2d p) noexcept {
  V2d r = p - round_near(p);      // [−0.5, 0.5]
  r = r < splat(0.0) ? -r : r;    // cos is even
  const V2d z = splat(0.25) - r;  // cos(2πr) = sin(2π(¼ − r)), |2π(¼ − r)| ≤ π/2
  return sin_near(z * splat(6.283185307179586));
}

}  // namespace qor_graph::rt::vmath
