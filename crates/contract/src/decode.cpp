/*
 * Words a JSON value as a short phrase naming its kind, with the value itself for booleans,
 * numbers and strings. describe picks the phrase by type, sending floating point through
 * plain_float and strings through debug_string; arrays and objects yield a bare word without their
 * contents.
 */
#include "qor_contract/decode.hpp"

#include <charconv>
#include <cmath>

namespace qor_contract::decode {

namespace {

// Shortest round-trip digits laid out without an exponent, with ".0" for a
// whole number.
std::string plain_float(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  std::string digits;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  int e = 0;
  // from_chars takes a minus sign but no plus, so a '+' after the 'e' is stepped over.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  std::string out = std::signbit(x) ? "-" : "";
  // n digits stand before the point and k are available. 1.5e-7 gives digits "15" and n = -6, so
  // six zeros follow "0."; 1e21 gives n = 22, k = 1 and 21 padding zeros.
  int n = e + 1, k = int(digits.size());
  if (x == 0) return out + "0.0";
  if (n >= k) {
    out += digits + std::string(size_t(n - k), '0') + ".0";
  } else if (n > 0) {
    out += digits.substr(0, size_t(n)) + "." + digits.substr(size_t(n));
  } else {
    out += "0." + std::string(size_t(-n), '0') + digits;
  }
  return out;
}

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned, so UTF-8 bytes from 0x80 up miss the control test and pass through
  // unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", unsigned(c));
        else
          out += char(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string describe(const qor_json::Value& v) {
  switch (v.type()) {
    case qor_json::Type::Null: return "null";
    case qor_json::Type::Boolean: return fmt::format("boolean `{}`", v.as_bool());
    case qor_json::Type::Number: {
      qor_json::Number n = v.as_number();
      if (n.rep == qor_json::NumberRep::U64) return fmt::format("integer `{}`", n.u);
      if (n.rep == qor_json::NumberRep::I64) return fmt::format("integer `{}`", n.i);
      return fmt::format("floating point `{}`", plain_float(n.d));
    }
    case qor_json::Type::String: return "string " + debug_string(std::string(v.as_string()));
    case qor_json::Type::Array: return "sequence";
    case qor_json::Type::Object: return "map";
  }
  return "null";
}

}  // namespace qor_contract::decode
