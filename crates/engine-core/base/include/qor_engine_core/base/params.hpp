#pragma once
// The request readers every method family shares: a member of the params
// with its type rule, and the refusals the readers give. Any thread: they
// read only what they are given.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::facade {

using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;
template <class T>
using Or = std::expected<T, RpcError>;

/// The member `key` of params; nullptr when absent or params is not an object.
const Value* param(const Value& params, std::string_view key);
/// "null", "boolean", "number", "string", "array" or "object".
std::string_view type_name(const Value& v);
/// Invalid params "[json.exception.type_error.302] type must be {expected}, but is {found}".
RpcError type_mismatch(std::string_view expected, const Value& found);
/// The same with "array" expected.
RpcError type_err(const Value& found);
/// Invalid params "[json.exception.type_error.306] cannot use value() with {found}".
RpcError not_object(const Value& found);
/// INTERNAL_ERROR with the message and no details.
RpcError internal(std::string message);

Or<double> p_f64(const Value& params, std::string_view key, double def);
Or<std::int64_t> p_i64(const Value& params, std::string_view key, std::int64_t def);
Or<std::string> p_str(const Value& params, std::string_view key, std::string_view def);
Or<bool> p_bool(const Value& params, std::string_view key, bool def);
/// A non-empty string, or INTERNAL_ERROR "{key} is required".
Or<std::string> required(const Value& params, std::string_view key);
/// PATH_REFUSED "PATH_REFUSED: {} is not an absolute path" with {"path"} for a
/// path a request names that is relative (it would resolve against the
/// folder the engine was started from); nothing for an absolute one.
std::optional<RpcError> not_absolute(std::string_view path);

/// {"success": b}
Value success(bool b);
/// The error carries "errorCode": "UNCHANGED".
bool is_unchanged(const RpcError& err);

}  // namespace qor_engine_core::facade
