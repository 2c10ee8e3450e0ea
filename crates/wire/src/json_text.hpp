#pragma once
// The wire's one way to turn a JSON value into compact text.

#include <string>

#include "qor_json/value.hpp"

namespace qor_wire::detail {

/// Compact JSON text of a value (keys in byte order, no white space).
std::string compact(const qor_json::Value& v);
void append_compact(std::string& out, const qor_json::Value& v);

}  // namespace qor_wire::detail
