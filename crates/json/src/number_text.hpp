// Number text written straight into a caller's buffer, for the writers.
#pragma once

namespace qor_json::detail {

/// Longest text of put_wire and put_canon (24 bytes in fact).
constexpr int kShortTextMax = 32;

/// The wire's float form at o (null for a non-finite value); returns the end.
char* put_wire(char* o, double x) noexcept;
/// The canonical package form at o; x must be finite. Returns the end.
char* put_canon(char* o, double x) noexcept;

}  // namespace qor_json::detail
