// Text-to-number conversion and bar length.
#pragma once

#include <string_view>

namespace qor_contract::time {

/// JavaScript's Number(text): surrounding white space stripped, empty gives
/// 0, "0x" hexadecimal (an optional "+" after the prefix; at most 64 bits),
/// "Infinity" with an optional sign, else a decimal literal correctly
/// rounded; anything else NaN.
double js_number(std::string_view text) noexcept;

/// Bar length in quarter notes of a signature "n/d": (n * 4) / d when both
/// parts are finite whole numbers above zero, else 4.
double qn_per_bar(std::string_view signature) noexcept;

}  // namespace qor_contract::time
