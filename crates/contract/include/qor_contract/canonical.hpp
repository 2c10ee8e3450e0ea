// JavaScript number and JSON string forms, and the canonical text of a
// generic JSON value. These agree byte for byte with the front-end.
#pragma once

#include <string>
#include <string_view>

#include "qor_json/value.hpp"

namespace qor_contract::canonical {

/// Number.prototype.toString(10) of x, with "null" for NaN and the
/// infinities (JSON's choice) and "0" for -0.
std::string js_number(double x);
/// Appends js_number(x) to out (no allocation beyond the growth of out).
void append_js_number(double x, std::string& out);

/// Appends JSON.stringify's form of a string (quotes included): \b \t \n \f
/// \r \" \\ escaped, other characters below U+0020 as \u00xx, everything else
/// (U+007F, U+2028, U+2029, "/") as itself.
void js_string(std::string_view text, std::string& out);

/// The canonical contract text of a generic JSON value: compact, keys in
/// UTF-16 order at every depth, JavaScript numbers.
std::string canonical_json(const qor_json::Value& v);

}  // namespace qor_contract::canonical
