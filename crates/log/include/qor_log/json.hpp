#pragma once
// The log line: one JSON object and a line feed, built by hand into one reusable
// buffer with a fixed key order:
//   {"ts":..,"mono":..,"level":..,"area":..,"thread":..,"seq":..,"pid":..,
//    "comp":..,"corr":..,"msg":..,"fields":{..}}
// No white space between tokens. The drainer appends the closing "}" and "\n".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor_log/record.hpp"

namespace qor_log::json {

/// Appends a JSON string: quotes, with \" \\ \n \r \t, \u00XX (lower-case hex) for
/// other code points below U+0020 and for U+2028/U+2029; everything else as UTF-8.
/// Bytes that are not valid UTF-8 become U+FFFD so the line stays valid UTF-8.
void push_str(std::string& buf, std::string_view text);

/// Appends an unsigned decimal (at most 20 digits, one copy).
void push_u64(std::string& buf, std::uint64_t v);

/// Appends a field value: integers in decimal, finite floats as the shortest text that
/// reads back to the same double without an exponent (NaN and infinities: null),
/// flags as true/false, texts as JSON strings, null as null.
void push_value(std::string& buf, const Value& value);

/// Appends the fields object: {"name":value,...}; {} when empty. Names are written
/// as given, duplicates included.
void push_fields(std::string& buf, const Fields& fields);

/// Appends everything from "{" up to and including ,"fields":
void push_head(std::string& buf, std::uint64_t wall_ns, std::uint64_t mono_ns, std::string_view level,
               std::string_view area, std::optional<std::string_view> thread, std::uint64_t seq,
               std::uint64_t pid, std::string_view comp, std::optional<std::string_view> corr,
               std::string_view msg);

/// Appends the wall time as 2023-11-14T22:13:20.123456Z (microseconds truncated).
void push_ts(std::string& buf, std::uint64_t wall_ns);

/// The compact UTC stamp of a wall time, e.g. 20231114T221320Z (used in file names).
std::string utc_stamp(std::uint64_t wall_ns);

}  // namespace qor_log::json
