/*
 * Computes a digest of a request that carries a batchId, so that equal requests give equal text
 * whatever their sequence fields say now. req_digest picks and sorts the top-level params,
 * write_canon serialises each value recursively, and HashWriter gathers the small pieces before
 * they reach the hash. The bytes written here are the digest's input, so any change to the text
 * form changes every digest.
 */
#include "qor_wire/digest.hpp"

#include <algorithm>

#include "qor_json/number.hpp"

namespace qor_wire::digest {

using qor_json::Value;

// Hashes in call order. The buffer is flushed first when the new bytes do not fit, so it is always
// empty by the time a piece of kCap bytes or more goes straight to the hash.
void HashWriter::write(std::string_view bytes) {
  if (buf_.size() + bytes.size() > kCap) {
    sha_.update(buf_);
    buf_.clear();
  }
  if (bytes.size() >= kCap) {
    sha_.update(bytes);
    return;
  }
  buf_.append(bytes);
}

// Consumes the writer: the hash is finalised by move, so nothing may be written afterwards. Each
// byte gives two lowercase digits, high half first, e.g. 0xAF becomes "af".
std::string HashWriter::finish_hex() && {
  if (!buf_.empty()) sha_.update(buf_);
  const auto d = std::move(sha_).finalize();
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : d) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

namespace {

// Escapes into a local string first, so the writer receives the quoted text as one piece. Bytes
// from 0x20 up, other than the quote and backslash, pass unchanged, which keeps UTF-8 sequences
// whole.
void write_string(HashWriter& w, std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  static const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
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
  w.write(out);
}

// The text follows the representation the number is held in, so integers never pass through a
// double and keep all their digits.
void write_number(HashWriter& w, const qor_json::Number& n) {
  std::string t;
  switch (n.rep) {
    case qor_json::NumberRep::U64: qor_json::append_u64(t, n.u); break;
    case qor_json::NumberRep::I64: qor_json::append_i64(t, n.i); break;
    case qor_json::NumberRep::F64: qor_json::append_wire(t, n.d); break;
  }
  w.write(t);
}

}  // namespace

void write_canon(HashWriter& w, const Value& v) {
  switch (v.type()) {
    case qor_json::Type::Null: w.write("null"); return;
    case qor_json::Type::Boolean: w.write(v.as_bool() ? "true" : "false"); return;
    case qor_json::Type::Number: write_number(w, v.as_number()); return;
    case qor_json::Type::String: write_string(w, v.as_string()); return;
    case qor_json::Type::Array: {
      w.write("[");
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) w.write(",");
        first = false;
        write_canon(w, e);
      }
      w.write("]");
      return;
    }
    case qor_json::Type::Object: {
      // Members are already held in key-byte order.
      w.write("{");
      bool first = true;
      for (const auto& m : v.as_object()) {
        if (!first) w.write(",");
        first = false;
        write_string(w, m.key);
        w.write(":");
        write_canon(w, m.value);
      }
      w.write("}");
      return;
    }
  }
}

// Returns nothing unless params is an object with a batchId. Example: method "m" with
// {"batchId":"b","baseSeq":5,"x":1} hashes {"method":"m","params":{"firstBaseSeq":5,"x":1}};
// sending it again with baseSeq 7 and firstBaseSeq 5 hashes the same text.
std::optional<std::string> req_digest(std::string_view method, const Value& params) {
  const auto* obj = params.get_object();
  if (obj == nullptr || !obj->contains("batchId")) return std::nullopt;
  HashWriter w;
  w.write("{\"method\":");
  write_string(w, method);
  w.write(",\"params\":");
  // Views and pointers into params, not copies; params outlives them within this call.
  std::vector<std::pair<std::string_view, const Value*>> keys;
  const Value* first_base = obj->find("firstBaseSeq");
  const Value* base = obj->find("baseSeq");
  for (const auto& m : *obj) {
    if (m.key == "actor" || m.key == "baseSeq" || m.key == "batchId") continue;
    if (m.key == "firstBaseSeq" && m.value.is_null()) continue;
    keys.emplace_back(m.key, &m.value);
  }
  // baseSeq stands in only when firstBaseSeq is absent or null. A null one was skipped above, so
  // the key cannot appear twice.
  if ((first_base == nullptr || first_base->is_null()) && base != nullptr && !base->is_null())
    keys.emplace_back("firstBaseSeq", base);
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.write("{");
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) w.write(",");
    write_string(w, keys[i].first);
    w.write(":");
    write_canon(w, *keys[i].second);
  }
  w.write("}}");
  return "c1:" + std::move(w).finish_hex();
}

}  // namespace qor_wire::digest
