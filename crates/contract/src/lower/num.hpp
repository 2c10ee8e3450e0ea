// JavaScript number helpers shared by the lowering and the geometry.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace qor_contract::lower::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Math.min: NaN wins; -0 is below +0.
inline double jmin(double a, double b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a == b) return std::signbit(a) ? a : b;
  return a < b ? a : b;
}
/// Math.max: NaN wins; +0 is above -0.
inline double jmax(double a, double b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return kNaN;
  if (a == b) return std::signbit(a) ? b : a;
  return a > b ? a : b;
}
/// Math.round: halves up, [-0.5, 0) gives -0.
inline double js_round(double x) noexcept {
  if (!std::isfinite(x)) return x;
  double r = std::floor(x);
  if (x - r >= 0.5) r += 1;
  if (r == 0 && std::signbit(x)) return -0.0;
  return r;
}
/// floor(x + 0.5), as the geometry rounds positions to frames.
inline double rnd(double x) noexcept { return std::floor(x + 0.5); }
/// rnd, 0 when the result is not finite.
inline double rnd0(double x) noexcept {
  double r = std::floor(x + 0.5);
  return std::isfinite(r) ? r : 0;
}
/// A loop position in [0, L): snapped to 0 within 1e-9 of either end.
inline double norm(double x, double loop) noexcept {
  double r = std::fmod(x, loop);
  if (r < 0) r += loop;
  if (std::min(r, loop - r) < 1e-9) r = 0;
  return r;
}

/// UTF-16 code units of a UTF-8 text.
std::u16string utf16_units(std::string_view s);

}  // namespace qor_contract::lower::detail
