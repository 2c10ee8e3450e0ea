// Number text written straight into a caller's buffer, for the writers.
#pragma once

namespace qor_json::detail {

/// The powers of ten a double holds exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// "00" to "99", two bytes each.
constexpr char kTwoDigits[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

/// Longest text of put_wire and put_canon (24 bytes in fact).
constexpr int kShortTextMax = 32;

/// The wire's float form at o (null for a non-finite value); returns the end.
char* put_wire(char* o, double x) noexcept;
/// The canonical package form at o; x must be finite. Returns the end.
char* put_canon(char* o, double x) noexcept;

}  // namespace qor_json::detail
