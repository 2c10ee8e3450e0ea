#pragma once
// The tool's two output channels: one compact JSON result line on standard
// output, one JSON error line on standard error followed by the process's end.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qor::json_out {

/// Compact text of `j` with invalid UTF-8 replaced by U+FFFD, so a line is
/// never lost to an odd path or message.
std::string dump_line(const nlohmann::json& j);

/// Writes `j` and a line feed to standard output and flushes it.
void emit(const nlohmann::json& j);

/// Writes {"code","message","severity":"fatal","type":"error"} to standard
/// error and ends the process with `status`.
[[noreturn]] void emit_error_and_exit(std::string_view code, std::string_view message, int status);

/// A finite double from the whole of `value`, or INVALID_NUMBER with status 2.
double parse_double_arg(const std::string& value, std::string_view flag);
/// A base-10 signed 64-bit integer from the whole of `value`, or INVALID_NUMBER with status 2.
std::int64_t parse_ll_arg(const std::string& value, std::string_view flag);
/// As `parse_ll_arg`, then refused with "is out of range" when it does not fit 32 bits.
std::int32_t parse_int_arg(const std::string& value, std::string_view flag);

/// Rounds half away from zero to `decimals` places (the figures of result lines).
double round_to(double x, int decimals);

}  // namespace qor::json_out
