#pragma once
// Fixed-point number text identical to the front-end's Number.prototype.toFixed,
// without its limit of 100 digits. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace qor_compile::arrangement::plan::js {

/// x with `digits` fraction digits, rounded on the exact binary value (half
/// away from zero on the magnitude); "NaN", and the JavaScript number text
/// for magnitudes of at least 1e21.
std::string to_fixed(unsigned digits, double x);
/// x written with `digits` fraction digits and read back; none when the text
/// does not read back as a number.
std::optional<double> round_fixed(unsigned digits, double x);

}  // namespace qor_compile::arrangement::plan::js
