#pragma once
// Double-precision exp2, sine and cosine two lanes at a time, for the bus ops
// that need a transcendental per frame. Plain arithmetic on GCC/clang vector
// types, one SSE2 register on the x86-64 baseline, nothing called out of
// line. Within a few units in the last place of the library's results over
// the ranges the callers use; not bit for bit.

#include <cstddef>
#include <cstdint>

namespace qor_graph::rt::vmath {

using V2d = double __attribute__((vector_size(16)));
using V2l = std::int64_t __attribute__((vector_size(16)));
/// Four lanes, for the callers' wide paths (one AVX2 register; only in code
/// built for AVX2, where the vector does not live in memory).
using V4d = double __attribute__((vector_size(32)));
using V4l = std::int64_t __attribute__((vector_size(32)));

/// The whole-number lanes of a double vector.
template <class D>
struct LanesOf;
template <>
struct LanesOf<V2d> {
  using Type = V2l;
};
template <>
struct LanesOf<V4d> {
  using Type = V4l;
};
template <class D>
using LanesT = typename LanesOf<D>::Type;

/// Every lane v (−0 stays −0).
template <class D>
[[gnu::always_inline]] inline D splat_as(double v) noexcept {
  D r;
  for (std::size_t i = 0; i < sizeof(D) / sizeof(double); ++i) r[i] = v;
  return r;
}
[[gnu::always_inline]] inline V2d splat(double v) noexcept { return V2d{v, v}; }

template <class D>
[[gnu::always_inline]] inline D abs_of(D x) noexcept {
  using L = LanesT<D>;
  return (D)((L)x & ~(L)splat_as<D>(-0.0));  // the sign bit cleared
}

/// Round to the nearest whole number (ties to even); from 2^52 on every
/// double is whole already.
template <class D>
[[gnu::always_inline]] inline D round_near(D x) noexcept {
  const D magic = splat_as<D>(0x1.8p52);
  const D r = (x + magic) - magic;
  return abs_of(x) < splat_as<D>(0x1p52) ? r : x;
}

/// floor(x).
template <class D>
[[gnu::always_inline]] inline D floor_of(D x) noexcept {
  using L = LanesT<D>;
  const D r = round_near(x);
  const L over = r > x;  // all ones where rounding went up
  return r - (D)((L)splat_as<D>(1.0) & over);
}

/// 2^x; x below −1022 gives 0, above 1023 the largest power.
template <class D>
[[gnu::always_inline]] inline D exp2(D x) noexcept {
  using L = LanesT<D>;
  x = x < splat_as<D>(-1022.0) ? splat_as<D>(-1022.0) : x;
  x = x > splat_as<D>(1023.0) ? splat_as<D>(1023.0) : x;
  const D magic = splat_as<D>(0x1.8p52);
  const D shifted = x + magic;
  const D k = shifted - magic;
  const D y = (x - k) * splat_as<D>(0x1.62e42fefa39efp-1);  // (x − k) ln 2, |y| ≤ 0.35
  // e^y by its Taylor series to y^13 (the remainder is below 2^-56 here),
  // in Estrin's order: pairs, then powers of y², so that few steps wait on
  // the one before.
  const D y2 = y * y, y4 = y2 * y2, y8 = y4 * y4;
  const D a0 = splat_as<D>(1.0) + y, a1 = splat_as<D>(0.5) + y * splat_as<D>(1.0 / 6.0);
  const D a2 = splat_as<D>(1.0 / 24.0) + y * splat_as<D>(1.0 / 120.0),
          a3 = splat_as<D>(1.0 / 720.0) + y * splat_as<D>(1.0 / 5040.0);
  const D a4 = splat_as<D>(1.0 / 40320.0) + y * splat_as<D>(1.0 / 362880.0);
  const D a5 = splat_as<D>(1.0 / 3628800.0) + y * splat_as<D>(1.0 / 39916800.0);
  const D a6 = splat_as<D>(1.0 / 479001600.0) + y * splat_as<D>(1.0 / 6227020800.0);
  const D b0 = a0 + y2 * a1, b1 = a2 + y2 * a3, b2 = a4 + y2 * a5;
  const D p = (b0 + y4 * b1) + y8 * (b2 + y4 * a6);
  // The low bits of `shifted` hold k; 2^k is (k + 1023) in the exponent field.
  const L kbits = (L)shifted - (L)magic;
  const D scale = (D)((kbits + 1023) << 52);
  return p * scale;
}

/// The series c0 + c1·z + … + c10·z^10 in Estrin's order.
template <class D>
[[gnu::always_inline]] inline D series10(D z, const double (&c)[11]) noexcept {
  const D z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  const D a0 = splat_as<D>(c[0]) + z * splat_as<D>(c[1]), a1 = splat_as<D>(c[2]) + z * splat_as<D>(c[3]);
  const D a2 = splat_as<D>(c[4]) + z * splat_as<D>(c[5]), a3 = splat_as<D>(c[6]) + z * splat_as<D>(c[7]);
  const D a4 = splat_as<D>(c[8]) + z * splat_as<D>(c[9]);
  const D b0 = a0 + z2 * a1, b1 = a2 + z2 * a3, b2 = a4 + z2 * splat_as<D>(c[10]);
  return (b0 + z4 * b1) + z8 * b2;
}

inline constexpr double kSinSeries[11] = {1.0 / 6.0,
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
inline constexpr double kCosSeries[11] = {0.5,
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

/// sin(x) and cos(x) for |x| ≤ π/2, by their Taylor series (to x^23 and x^22).
template <class D>
[[gnu::always_inline]] inline D sin_near(D x) noexcept {
  const D z = x * x;
  return x - x * z * series10(z, kSinSeries);
}
template <class D>
[[gnu::always_inline]] inline D cos_near(D x) noexcept {
  const D z = x * x;
  return splat_as<D>(1.0) - z * series10(z, kCosSeries);
}

/// cos(2π·p).
template <class D>
[[gnu::always_inline]] inline D cos_turns(D p) noexcept {
  D r = p - round_near(p);            // [−0.5, 0.5]
  r = r < splat_as<D>(0.0) ? -r : r;  // cos is even
  const D z = splat_as<D>(0.25) - r;  // cos(2πr) = sin(2π(¼ − r)), |2π(¼ − r)| ≤ π/2
  return sin_near(z * splat_as<D>(6.283185307179586));
}

/// Whether the wide (AVX2) paths run: where the processor has AVX2, unless
/// `use_narrow` asked for the two-lane paths.
bool wide() noexcept;
/// Tests: the two-lane paths even where AVX2 is present (false: as detected).
void use_narrow(bool narrow) noexcept;

}  // namespace qor_graph::rt::vmath
