// Temporary compact writer until the JSON facility's writer lands; replace the
// body with a call to it then.
#include "json_text.hpp"

#include "qor_json/number.hpp"

namespace qor_wire::detail {

namespace {
// Appends the quoted, escaped string. The loop variable must be unsigned: as a signed char, UTF-8
// bytes from 0x80 up would be negative and fall into the control-character branch.
void append_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}
}  // namespace

// Appends to the caller's string and recurses into arrays and objects with that same string, so
// nested values need no temporary text. The recursion goes as deep as the value is nested.
void append_compact(std::string& out, const qor_json::Value& v) {
  switch (v.type()) {
    case qor_json::Type::null: out += "null"; return;
    case qor_json::Type::boolean: out += v.as_bool() ? "true" : "false"; return;
    case qor_json::Type::number: {
      const auto n = v.as_number();
      // Integers are written from their own 64-bit field, since a double cannot hold each of them
      // above 2^53.
      if (n.rep == qor_json::NumberRep::u64) qor_json::append_u64(out, n.u);
      else if (n.rep == qor_json::NumberRep::i64) qor_json::append_i64(out, n.i);
      else qor_json::append_wire(out, n.d);
      return;
    }
    case qor_json::Type::string: append_string(out, v.as_string()); return;
    case qor_json::Type::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, e);
      }
      out.push_back(']');
      return;
    }
    case qor_json::Type::object: {
      out.push_back('{');
      bool first = true;
      // Members come out in the order the object holds them; nothing is sorted here.
      for (const auto& m : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, m.key);
        out.push_back(':');
        append_compact(out, m.value);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string compact(const qor_json::Value& v) {
  std::string out;
  append_compact(out, v);
  return out;
}

}  // namespace qor_wire::detail
