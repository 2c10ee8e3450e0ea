/*
 * Turns parsed JSON values into exact, repeatable text in two forms. The compact and pretty
 * functions hand the value to the qor_json writers with the Canon float form. The contract
 * functions walk the tree here, printing numbers the JavaScript way and ordering keys by UTF-16
 * code units. contract_parse runs that second path backwards as a check: it parses, refuses
 * numbers outside the exact integer range of a double, writes the value out again and accepts the
 * input only if the bytes match. Failures come back as error values that carry a message.
 */
#include "qor_package/canon.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qor_contract/canonical.hpp"
#include "qor_contract/omap.hpp"
#include "qor_json/number.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

namespace qor_package::canon {

namespace {

CanonError refused(const qor_json::NotRepresentable& n) { return CanonError{n.message()}; }

CanonError refused(double x) { return CanonError{qor_json::NotRepresentable{qor_json::plain_text(x)}.message()}; }


// Appends v to out, recursing through arrays and objects. A non-finite number doesn't stop the
// walk: it sets bad, writes nothing in its place and lets the rest be written, so out is not valid
// JSON once bad is set and the caller has to check the flag.
void contract_value(const qor_json::Value& v, std::string& out, bool& bad, double& bad_value) {
  using qor_json::Type;
  switch (v.type()) {
    case Type::Null: out += "null"; return;
    case Type::Boolean: out += v.as_bool() ? "true" : "false"; return;
    case Type::Number: {
      const qor_json::Number n = v.as_number();
      // Integers below 2^53 are printed digit for digit. Larger ones go through a double as
      // JavaScript would hold them, so 9007199254740993 comes out as 9007199254740992.
      if (n.rep == qor_json::NumberRep::U64 && n.u < (std::uint64_t{1} << 53)) {
        qor_json::append_u64(out, n.u);
        return;
      }
      if (n.rep == qor_json::NumberRep::I64 && n.i > -(std::int64_t{1} << 53)) {
        qor_json::append_i64(out, n.i);
        return;
      }
      const double d = n.to_double();
      if (!std::isfinite(d)) {
        // The first offending number is kept for the message; later ones don't replace it.
        if (!bad) { bad = true; bad_value = d; }
        return;
      }
      qor_contract::canonical::append_js_number(d, out);
      return;
    }
    case Type::String: qor_contract::canonical::js_string(v.as_string(), out); return;
    case Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        contract_value(e, out, bad, bad_value);
      }
      out += ']';
      return;
    }
    case Type::Object: {
      const auto& members = v.as_object().members();
      // Byte order already holds unless a key has a character above U+FFFF;
      // only then are references re-sorted.
      std::vector<const qor_json::Member*> order;
      order.reserve(members.size());
      for (const auto& m : members) order.push_back(&m);
      // UTF-16 order differs from byte order for a pair such as U+FF61 and U+10000: in UTF-8 the
      // first begins with EF and sorts before F0, while in UTF-16 the second begins with the
      // surrogate D800 and sorts before FF61.
      auto less = [](const qor_json::Member* a, const qor_json::Member* b) {
        return qor_contract::omap::utf16_cmp(a->key, b->key) < 0;
      };
      if (!std::is_sorted(order.begin(), order.end(), less)) std::sort(order.begin(), order.end(), less);
      out += '{';
      bool first = true;
      for (const auto* m : order) {
        if (!first) out += ',';
        first = false;
        qor_contract::canonical::js_string(m->key, out);
        out += ':';
        contract_value(m->value, out, bad, bad_value);
      }
      out += '}';
      return;
    }
  }
}

// The largest magnitude let through is 2^53 - 1 in each representation: 9007199254740991 passes
// and 9007199254740992 does not, whether it arrives as an integer or a double.
bool out_of_bound(const qor_json::Number& n) {
  switch (n.rep) {
    case qor_json::NumberRep::U64: return n.u >= (std::uint64_t{1} << 53);
    case qor_json::NumberRep::I64: return n.i <= -(std::int64_t{1} << 53);
    // Written as a negated comparison so that NaN, which compares false with everything, counts as
    // out of bound.
    case qor_json::NumberRep::F64: return !(std::fabs(n.d) <= 9007199254740991.0);
  }
  return false;
}

// Depth-first search that uses path as a shared stack. Each step is cut off again after a subtree
// without a hit, but left in place on a hit, so path then names the first offender:
// [1,[2,9007199254740992]] started from an empty path gives "/1/1".
bool find_out_of_bound(const qor_json::Value& v, std::string& path) {
  switch (v.type()) {
    case qor_json::Type::Number: return out_of_bound(v.as_number());
    case qor_json::Type::Array: {
      const auto& a = v.as_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t keep = path.size();
        path += '/';
        qor_json::append_u64(path, i);
        if (find_out_of_bound(a[i], path)) return true;
        path.resize(keep);
      }
      return false;
    }
    case qor_json::Type::Object: {
      for (const auto& m : v.as_object()) {
        const std::size_t keep = path.size();
        qor_json::append_pointer(path, m.key);
        if (find_out_of_bound(m.value, path)) return true;
        path.resize(keep);
      }
      return false;
    }
    default: return false;
  }
}

}  // namespace

std::expected<void, CanonError> compact_into(const qor_json::Value& v, std::string& out) {
  auto r = qor_json::write_compact(out, v, qor_json::FloatForm::Canon);
  if (!r) return std::unexpected(refused(r.error()));
  return {};
}

std::expected<std::string, CanonError> compact(const qor_json::Value& v) {
  std::string out;
  if (auto r = compact_into(v, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, CanonError> to_bytes(const qor_json::Value& v) {
  // An empty list of names gives the plain pretty form.
  return to_bytes_with_line_arrays(v, std::span<const std::string_view>{});
}

std::expected<std::string, CanonError> to_bytes_with_line_arrays(const qor_json::Value& v,
                                                                 std::span<const std::string_view> names) {
  std::string out;
  auto r = qor_json::write_pretty(out, v, qor_json::FloatForm::Canon, names);
  if (!r) return std::unexpected(refused(r.error()));
  return out;
}

std::expected<std::string, CanonError> to_bytes_with_line_paths(const qor_json::Value& v,
                                                                std::span<const std::vector<std::string>> paths) {
  std::string out;
  auto r = qor_json::write_pretty_paths(out, v, qor_json::FloatForm::Canon, paths);
  if (!r) return std::unexpected(refused(r.error()));
  return out;
}

// Does no sorting of its own: the pairs follow the object's iteration order. The pointers reach
// into o, so they hold only while o lives and its members stay unchanged.
std::vector<std::pair<const std::string*, const qor_json::Value*>> sorted(const qor_json::Object& o) {
  std::vector<std::pair<const std::string*, const qor_json::Value*>> out;
  out.reserve(o.size());
  for (const auto& m : o) out.emplace_back(&m.key, &m.value);
  return out;
}

std::string string(std::string_view text) {
  std::string out;
  qor_json::append_string(out, text);
  return out;
}

std::expected<std::string, CanonError> format_float(double x) {
  auto r = qor_json::canon_text(x);
  if (!r) return std::unexpected(refused(r.error()));
  return *std::move(r);
}

std::expected<std::string, CanonError> ecma_number(double x) {
  // Infinity and NaN have no JSON spelling, so they are turned away before the JavaScript
  // formatter sees them.
  if (!std::isfinite(x)) return std::unexpected(refused(x));
  return qor_contract::canonical::js_number(x);
}

// Appends to out. On failure out keeps whatever the walk wrote, so a caller that reuses the buffer
// must drop that text.
std::expected<void, CanonError> contract_into(const qor_json::Value& v, std::string& out) {
  bool bad = false;
  double bad_value = 0;
  contract_value(v, out, bad, bad_value);
  if (bad) return std::unexpected(refused(bad_value));
  return {};
}

std::expected<std::string, CanonError> contract_json(const qor_json::Value& v) {
  std::string out;
  if (auto r = contract_into(v, out); !r) return std::unexpected(r.error());
  return out;
}

// pointer is the prefix the found path is built on. If v itself is the offending number the prefix
// comes back unchanged, possibly empty, so test the optional and not the string.
std::optional<std::string> first_out_of_bound(const qor_json::Value& v, std::string_view pointer) {
  std::string path(pointer);
  if (find_out_of_bound(v, path)) return path;
  return std::nullopt;
}

std::expected<qor_json::Value, ContractRefusal> contract_parse(std::string_view bytes) {
  auto parsed = qor_json::parse(bytes);
  if (!parsed) return std::unexpected(ContractRefusal{"", "not JSON: " + parsed.error().message()});
  // Has to come before the byte comparison: 9007199254740992 prints as itself, so the comparison
  // alone would accept it.
  if (auto p = first_out_of_bound(*parsed, "")) {
    return std::unexpected(ContractRefusal{
        *p, "a number beyond \xC2\xB1(2^53 \xE2\x88\x92 1), which a JavaScript number cannot hold exactly"});
  }
  std::string canonical;
  if (!contract_into(*parsed, canonical)) {
    // A parsed value holds only finite numbers; keep the refusal total anyway.
    return std::unexpected(ContractRefusal{"", "not in the contract's canonical form"});
  }
  // Byte equality also refuses spare whitespace, other key orders and other number spellings. For
  // `{ "a":1}` the canonical form is `{"a":1}`, so the report says byte 1, with 8 bytes against 7.
  // When one text is a prefix of the other, the reported position is the shorter length.
  if (canonical != bytes) {
    const std::size_t n = std::min(canonical.size(), bytes.size());
    std::size_t at = 0;
    while (at < n && canonical[at] == bytes[at]) ++at;
    return std::unexpected(ContractRefusal{
        "", fmt::format("not in the contract's canonical form (it differs from canonicalJson at byte {}; {} "
                        "bytes, the canonical form has {})",
                        at, bytes.size(), canonical.size())});
  }
  return *std::move(parsed);
}

}  // namespace qor_package::canon
