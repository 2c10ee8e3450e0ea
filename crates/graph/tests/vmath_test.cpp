// The bus ops' two-lane exp2, sine and cosine against the library's, over the
// ranges the ducker and the motion filter give them: a few units in the last
// place (the tangent, a quotient near a pole, a few more), so that what the block computes with them is heard as
// before.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "rt/vmath.hpp"

namespace qor_graph::rt {
namespace {

namespace vm = vmath;

struct VmCase {
  const char* name;
  double from, to;
  double (*lib)(double);
  vm::V2d (*lanes)(vm::V2d);
  /// Error allowed: relative, or absolute where the function crosses 0.
  double tolerance;
  bool absolute;
};

double vm_tan(double x) { return std::tan(x); }
vm::V2d vm_tan_lanes(vm::V2d x) { return vm::sin_near(x) / vm::cos_near(x); }
double vm_cos_turn(double p) { return std::cos(2.0 * std::numbers::pi * (p - std::floor(p))); }

TEST(VectorMath, StaysWithinAFewUnitsInTheLastPlaceOfTheLibrary) {
  const VmCase cases[] = {
      {"exp2 of a cutoff", 4.3, 14.3, [](double x) { return std::exp2(x); }, &vm::exp2, 6e-16, false},
      {"exp2 of a duck", -60.0, 0.0, [](double x) { return std::exp2(x); }, &vm::exp2, 6e-16, false},
      {"exp2 far out", -1100.0, 1100.0, [](double x) { return std::exp2(std::clamp(x, -1022.0, 1023.0)); }, &vm::exp2,
       4e-16, false},
      {"tangent below 0.45 pi", 1e-4, 0.45 * std::numbers::pi, &vm_tan, &vm_tan_lanes, 2e-15, false},
      {"cosine of turns", -3.0, 3.0, &vm_cos_turn, &vm::cos_turns, 1e-15, true},
  };
  for (const VmCase& c : cases) {
    constexpr int kSteps = 20000;
    for (int i = 0; i < kSteps; i += 2) {
      const double a = c.from + (c.to - c.from) * i / kSteps, b = c.from + (c.to - c.from) * (i + 1) / kSteps;
      const vm::V2d got = c.lanes(vm::V2d{a, b});
      const double x[2] = {a, b};
      for (int k = 0; k < 2; ++k) {
        const double want = c.lib(x[k]);
        const double err = std::fabs(got[k] - want) / (c.absolute ? 1.0 : std::fabs(want));
        ASSERT_LE(err, c.tolerance) << c.name << " at " << x[k] << ": " << got[k] << " against " << want;
      }
    }
  }
  // floor on either side of whole numbers, and of numbers too large to have a fraction.
  const double floors[] = {-2.5, 2.999999, -0.0, 3.0, 0x1.8p52 + 1.0, -0x1p60 - 4096.0, 1e300, 0.49999999999999994};
  for (const double x : floors) {
    const vm::V2d f = vm::floor_of(vm::V2d{x, -x});
    EXPECT_EQ(f[0], std::floor(x)) << x;
    EXPECT_EQ(f[1], std::floor(-x)) << -x;
  }
}

}  // namespace
}  // namespace qor_graph::rt
