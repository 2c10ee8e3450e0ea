#include "qor_bridge/codec/fields.hpp"

namespace qor_bridge::codec::detail {

namespace {

template <class T>
std::optional<std::string> read_unsigned(const qor_json::Value& v, T& out, std::string_view name) {
  auto n = v.get_number();
  if (!n) return fmt::format("invalid type: expected {}", name);
  if (n->rep != qor_json::NumberRep::U64 || n->u > std::numeric_limits<T>::max())
    return fmt::format("invalid value: expected {}", name);
  out = static_cast<T>(n->u);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_value(const qor_json::Value& v, std::uint64_t& out) {
  return read_unsigned(v, out, "u64");
}
std::optional<std::string> read_value(const qor_json::Value& v, std::uint32_t& out) {
  return read_unsigned(v, out, "u32");
}
std::optional<std::string> read_value(const qor_json::Value& v, std::int32_t& out) {
  auto n = v.get_number();
  if (!n) return "invalid type: expected i32";
  std::int64_t x = 0;
  if (n->rep == qor_json::NumberRep::U64 && n->u <= static_cast<std::uint64_t>(INT32_MAX)) x = static_cast<std::int64_t>(n->u);
  else if (n->rep == qor_json::NumberRep::I64 && n->i >= INT32_MIN) x = n->i;
  else return "invalid value: expected i32";
  out = static_cast<std::int32_t>(x);
  return std::nullopt;
}
std::optional<std::string> read_value(const qor_json::Value& v, float& out) {
  auto d = v.get_double();
  if (!d) return "invalid type: expected f32";
  if (std::isfinite(*d) && std::fabs(*d) > static_cast<double>(std::numeric_limits<float>::max()))
    return "invalid value: expected f32";
  out = static_cast<float>(*d);
  return std::nullopt;
}
std::optional<std::string> read_value(const qor_json::Value& v, double& out) {
  auto d = v.get_double();
  if (!d) return "invalid type: expected f64";
  out = *d;
  return std::nullopt;
}
std::optional<std::string> read_value(const qor_json::Value& v, bool& out) {
  auto b = v.get_bool();
  if (!b) return "invalid type: expected a boolean";
  out = *b;
  return std::nullopt;
}
std::optional<std::string> read_value(const qor_json::Value& v, std::string& out) {
  auto s = v.get_string();
  if (!s) return "invalid type: expected a string";
  out.assign(*s);
  return std::nullopt;
}
std::optional<std::string> read_value(const qor_json::Value& v, qor_json::Value& out) {
  out = v;
  return std::nullopt;
}

void write_value(std::string& out, std::uint64_t v) { qor_json::append_u64(out, v); }
void write_value(std::string& out, std::uint32_t v) { qor_json::append_u64(out, v); }
void write_value(std::string& out, std::int32_t v) { qor_json::append_i64(out, v); }
void write_value(std::string& out, float v) {
  // The shortest digits of the f32 itself, so 0.1f is written 0.1.
  if (!std::isfinite(v)) out += "null";
  else out += fmt::format("{}", v);
}
void write_value(std::string& out, double v) { qor_json::append_wire(out, v); }
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, const std::string& v) { qor_json::append_string(out, v); }
void write_value(std::string& out, const qor_json::Value& v) { qor_json::write_compact(out, v); }

}  // namespace qor_bridge::codec::detail
