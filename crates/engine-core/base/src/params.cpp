// The request readers every method family shares.
#include "qor_engine_core/base/params.hpp"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace qor_engine_core::facade {

// Params that are not an object look the same as a missing key, so the readers below return their
// default for them. A key holding null counts as present and fails their type checks.
const Value* param(const Value& params, std::string_view key) {
  return params.is_object() ? params.find(key) : nullptr;
}

std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case qor_json::Type::Null: return "null";
    case qor_json::Type::Boolean: return "boolean";
    case qor_json::Type::Number: return "number";
    case qor_json::Type::String: return "string";
    case qor_json::Type::Array: return "array";
    case qor_json::Type::Object: break;
  }
  return "object";
}

RpcError type_mismatch(std::string_view expected, const Value& found) {
  return RpcError::invalid_params(
      fmt::format("[json.exception.type_error.302] type must be {}, but is {}", expected, type_name(found)));
}

RpcError type_err(const Value& found) { return type_mismatch("array", found); }

RpcError not_object(const Value& found) {
  return RpcError::invalid_params(
      fmt::format("[json.exception.type_error.306] cannot use value() with {}", type_name(found)));
}

RpcError internal(std::string message) { return RpcError::typed("INTERNAL_ERROR", std::move(message)); }

Or<double> p_f64(const Value& params, std::string_view key, double def) {
  const Value* v = param(params, key);
  if (v == nullptr) return def;
  if (!v->is_number()) return std::unexpected(type_mismatch("number", *v));
  return v->as_number().to_double();
}

// A number never fails here: a fraction is cut toward zero and a value out of range is clamped.
// 2.9 gives 2, -2.9 gives -2 and 1e30 gives the largest int64.
Or<std::int64_t> p_i64(const Value& params, std::string_view key, std::int64_t def) {
  const Value* v = param(params, key);
  if (v == nullptr) return def;
  if (!v->is_number()) return std::unexpected(type_mismatch("number", *v));
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const auto n = v->as_number();
  switch (n.rep) {
    case qor_json::NumberRep::U64:
      return n.u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(n.u);
    case qor_json::NumberRep::I64: return n.i;
    case qor_json::NumberRep::F64: break;
  }
  const double d = std::trunc(n.d);
  // NaN has to be caught first: it fails both comparisons below, and casting it to an integer is
  // undefined behaviour.
  if (std::isnan(d)) return 0;
  // As a double this literal rounds up to 2^63, one above kMax, so a d equal to it no longer fits
  // and the test must be >=. The lower bound is exactly kMin.
  if (d >= 9223372036854775807.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

Or<std::string> p_str(const Value& params, std::string_view key, std::string_view def) {
  const Value* v = param(params, key);
  if (v == nullptr) return std::string(def);
  if (!v->is_string()) return std::unexpected(type_mismatch("string", *v));
  return std::string(v->as_string());
}

// Returns the error, or nullopt when there is none. Only the first character is looked at: "a/b"
// and an empty path are refused, and nothing is looked up on disk.
std::optional<RpcError> not_absolute(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  return RpcError::typed("PATH_REFUSED", fmt::format("PATH_REFUSED: {} is not an absolute path", path),
                         Value(qor_json::Object{{"path", Value(path)}}));
}

Or<bool> p_bool(const Value& params, std::string_view key, bool def) {
  const Value* v = param(params, key);
  if (v == nullptr) return def;
  if (!v->is_bool()) return std::unexpected(type_mismatch("boolean", *v));
  return v->as_bool();
}

// A value of the wrong type keeps the type error of p_str(), while an empty result is reported as
// INTERNAL_ERROR and not as invalid params, so the two failures differ in kind.
Or<std::string> required(const Value& params, std::string_view key) {
  auto s = p_str(params, key, "");
  if (!s) return s;
  if (s->empty()) return std::unexpected(internal(fmt::format("{} is required", key)));
  return s;
}

Value success(bool b) { return Value(Object{{"success", Value(b)}}); }

// Decides by the errorCode in the data, not by the message, so an error without data never counts
// as unchanged.
bool is_unchanged(const RpcError& err) {
  if (!err.data) return false;
  const Value* code = err.data->find("errorCode");
  return code && code->get_string() == std::optional<std::string_view>("UNCHANGED");
}

}  // namespace qor_engine_core::facade
