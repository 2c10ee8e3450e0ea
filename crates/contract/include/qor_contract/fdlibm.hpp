// Logarithm and power with the exact results of the front-end's Math.log,
// Math.log10 and Math.pow: fdlibm 5.3's algorithms with its constants, with a
// fixed set of multiply-add steps evaluated as fused multiply-adds (the
// front-end's build fuses them). Pure, no tables, no platform branches.
#pragma once

namespace qor_contract::fdlibm {

/// Natural logarithm.
double log(double x) noexcept;
/// Base-10 logarithm (exactly +0 for 1).
double log10(double x) noexcept;
/// x raised to y, with JavaScript's special values (y NaN gives NaN; y
/// infinite with x = +-1 gives NaN).
double pow(double x, double y) noexcept;
/// Sine and cosine, fdlibm's kernels and argument reduction (every step
/// rounded on its own). Arguments beyond 2^19 * pi/2 fall to the platform's.
double sin(double x) noexcept;
double cos(double x) noexcept;

/// The same algorithms with every multiply and add rounded on its own, as a
/// build without fused multiply-add computes them (JavaScript engines on
/// x86-64). For cross-checks against such an engine only.
namespace unfused {
double log(double x) noexcept;
double log10(double x) noexcept;
double pow(double x, double y) noexcept;
}  // namespace unfused

}  // namespace qor_contract::fdlibm
