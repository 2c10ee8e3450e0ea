// Typed decoding of generic JSON values, with the contract's fixed decode
// messages ("missing field `{}`", "invalid type: {}, expected {}",
// "invalid length {}, expected {}").
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include "qor_json/value.hpp"

#include "qor_contract/omap.hpp"

namespace qor_contract::decode {

/// A decode failure: one message, no position; callers add their own words.
struct DecodeError {
  std::string message;
};

template <class T>
using Result = std::expected<T, DecodeError>;

/// The found value as decode messages describe it: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const qor_json::Value& v);

inline std::unexpected<DecodeError> invalid_type(const qor_json::Value& v, std::string_view expected) {
  return std::unexpected(DecodeError{fmt::format("invalid type: {}, expected {}", describe(v), expected)});
}
inline std::unexpected<DecodeError> fail(std::string message) { return std::unexpected(DecodeError{std::move(message)}); }

/// One field of a structure: its JSON key and whether it is required.
struct Field {
  std::string_view key;
  bool required;
};

/// A structure type: its name text ("struct X"), its missing-position text
/// ("struct X with N elements"; unused when no field is required) and fields
/// in declaration order.
struct Shape {
  std::string_view name;
  std::string_view with_elements;
  std::span<const Field> fields;
};

/// Decodes a structure from its object form (members in ascending key order,
/// unknown keys skipped, then the first missing required field reported) or
/// its array form (by position). `field(pos, value)` decodes one present
/// field; a failure there ends the decoding.
template <class F>
Result<void> decode_struct(const qor_json::Value& v, const Shape& shape, F&& field) {
  if (v.is_object()) {
    std::vector<bool> filled(shape.fields.size());
    for (const auto& m : v.as_object()) {  // ascending key bytes
      for (size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].key != m.key) continue;
        filled[i] = true;
        if (auto r = field(i, m.value); !r) return r;
        break;
      }
    }
    for (size_t i = 0; i < shape.fields.size(); ++i)
      if (shape.fields[i].required && !filled[i]) return fail(fmt::format("missing field `{}`", shape.fields[i].key));
    return {};
  }
  if (v.is_array()) {
    const qor_json::Array& a = v.as_array();
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      if (i < a.size()) {
        if (auto r = field(i, a[i]); !r) return r;
      } else if (shape.fields[i].required) {
        return fail(fmt::format("invalid length {}, expected {}", i, shape.with_elements));
      }
    }
    if (a.size() > shape.fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", a.size()));
    return {};
  }
  return invalid_type(v, shape.name);
}

template <class T>
struct Tag {};

inline Result<std::string> decode(Tag<std::string>, const qor_json::Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::string(v.as_string());
}
inline Result<double> decode(Tag<double>, const qor_json::Value& v) {
  if (auto d = v.get_double()) return *d;  // integers to the nearest float
  return invalid_type(v, "f64");
}
inline Result<bool> decode(Tag<bool>, const qor_json::Value& v) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.as_bool();
}
inline Result<qor_json::Value> decode(Tag<qor_json::Value>, const qor_json::Value& v) { return v; }

template <class T>
Result<std::optional<T>> decode(Tag<std::optional<T>>, const qor_json::Value& v) {
  if (v.is_null()) return std::optional<T>();
  auto r = decode(Tag<T>{}, v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

template <class T>
Result<std::vector<T>> decode(Tag<std::vector<T>>, const qor_json::Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.as_array().size());
  for (const auto& e : v.as_array()) {
    auto r = decode(Tag<T>{}, e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

/// A typed map: members inserted in the order the parsed object yields them
/// (ascending key bytes), so they mostly form the sorted run.
template <class T, class M>
Result<omap::OMap<T, M>> decode(Tag<omap::OMap<T, M>>, const qor_json::Value& v) {
  if (!v.is_object()) return invalid_type(v, "a JSON object");
  omap::OMap<T, M> out;
  for (const auto& m : v.as_object()) {
    auto r = decode(Tag<T>{}, m.value);
    if (!r) return std::unexpected(r.error());
    out.insert(m.key, std::move(*r));
  }
  return out;
}

/// Decodes `v` into `out`, for use inside field callbacks.
template <class T>
Result<void> into(T& out, const qor_json::Value& v) {
  auto r = decode(Tag<T>{}, v);
  if (!r) return std::unexpected(r.error());
  out = std::move(*r);
  return {};
}

}  // namespace qor_contract::decode
