/*
 * Converts, compares, searches and prints J values by JavaScript's rules, with each number held as
 * a double. from_json and to_json are the way in and out of the general JSON type. JMark flags
 * object properties that involve a JavaScript prototype name, and find_prototype_name uses those
 * flags to pass over objects that hold none. canonical and stringify share one recursive writer
 * and differ in key order, while js_str follows String() instead of JSON.
 */
#include "qor_contract/js.hpp"

#include <algorithm>
#include <cmath>

#include "qor_contract/canonical.hpp"

namespace qor_contract::js {

// Matches whole names, case included, against the property names that plain JavaScript objects
// inherit.
bool is_prototype_name(std::string_view s) noexcept {
  static constexpr std::string_view names[] = {
      "__proto__",      "__defineGetter__", "__defineSetter__",     "__lookupGetter__",
      "__lookupSetter__", "constructor",    "hasOwnProperty",       "isPrototypeOf",
      "propertyIsEnumerable", "toLocaleString", "toString",         "valueOf"};
  for (auto n : names)
    if (s == n) return true;
  return false;
}

// Accepts "id", "Id" and names such as "userId"; "ID" and "grid" do not match.
bool is_id_key(std::string_view key) noexcept {
  return key == "id" || (key.size() >= 2 && key.substr(key.size() - 2) == "Id");
}

// An object answers from the mark it already keeps, so the search does not go down into it. Arrays
// are scanned element by element.
bool holds_mark(const J& v) noexcept {
  switch (v.kind()) {
    case J::Kind::Object: return v.as_object().any_mark();
    case J::Kind::Array:
      for (const J& e : v.as_array())
        if (holds_mark(e)) return true;
      return false;
    default: return false;
  }
}

// Decides whether one property marks its object. This must cover everything walk can report,
// because walk skips objects without a mark; a new kind of finding there needs a matching case
// here.
bool JMark::mark(std::string_view key, const J& value) noexcept {
  if (is_prototype_name(key)) return true;
  if (is_id_key(key) && value.is_string()) return is_prototype_name(value.as_string());
  return holds_mark(value);
}

// Gives an empty list for anything but an object. The result holds pointers, not copies.
std::vector<const J*> J::values() const {
  if (!is_object()) return {};
  return as_object().values();
}

// The moves stay what the variant's own would be.
using Held = std::variant<std::monostate, bool, double, std::string, Array, Object>;
// The moves below are declared noexcept, so an alternative that threw while moving would end the
// program. This stops the build instead.
static_assert(std::is_nothrow_move_constructible_v<Held> && std::is_nothrow_move_assignable_v<Held>);
J::J(const J& o) = default;
J::J(J&& o) noexcept = default;
J& J::operator=(const J& o) = default;
J& J::operator=(J&& o) noexcept = default;
J::~J() = default;

// Compares by content, going down into arrays and objects, unlike strict_eq. Numbers follow double
// equality: NaN differs from itself, and 0 equals -0.
bool operator==(const J& a, const J& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case J::Kind::Null: return true;
    case J::Kind::Bool: return a.as_bool() == b.as_bool();
    case J::Kind::Number: return a.as_number() == b.as_number();
    case J::Kind::String: return a.as_string() == b.as_string();
    case J::Kind::Array: return a.as_array() == b.as_array();
    case J::Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

J J::from_json(const qor_json::Value& v) {
  switch (v.type()) {
    case qor_json::Type::Null: return J();
    case qor_json::Type::Boolean: return J(v.as_bool());
    case qor_json::Type::Number: {
      // Integers to the nearest float (ties to even); floats keep their bits.
      qor_json::Number n = v.as_number();
      switch (n.rep) {
        // Integers above 2^53 may lose their last digits: 9007199254740993 becomes
        // 9007199254740992.
        case qor_json::NumberRep::U64: return J(static_cast<double>(n.u));
        case qor_json::NumberRep::I64: return J(static_cast<double>(n.i));
        case qor_json::NumberRep::F64: return J(n.d);
      }
      return J();
    }
    case qor_json::Type::String: return J(std::string(v.as_string()));
    case qor_json::Type::Array: {
      Array a;
      a.reserve(v.as_array().size());
      for (const auto& e : v.as_array()) a.push_back(from_json(e));
      return J(std::move(a));
    }
    case qor_json::Type::Object: {
      Object o;
      for (const auto& m : v.as_object()) o.insert(m.key, from_json(m.value));
      return J(std::move(o));
    }
  }
  return J();
}

qor_json::Value J::to_json() const {
  switch (kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return as_bool();
    case Kind::Number: {
      double x = as_number();
      // JSON has no NaN or infinity, so these become null, as JSON.stringify does.
      if (!std::isfinite(x)) return nullptr;
      // Whole numbers below 2^53 in size leave as integers: 5.0 becomes unsigned 5 and -3.0 signed
      // -3. Larger ones stay floats, so the casts cannot overflow.
      if (std::trunc(x) == x && std::fabs(x) < 9007199254740992.0) {
        if (x < 0) return qor_json::Value::i64(static_cast<int64_t>(x));
        return qor_json::Value::u64(static_cast<uint64_t>(x));  // -0 becomes 0
      }
      return qor_json::Value::f64(x);
    }
    case Kind::String: return qor_json::Value(as_string());
    case Kind::Array: {
      qor_json::Array out;
      out.reserve(as_array().size());
      for (const J& e : as_array()) out.push_back(e.to_json());
      return qor_json::Value(std::move(out));
    }
    case Kind::Object: {
      // The generic object orders members by key bytes: property order is
      // not carried over.
      std::vector<qor_json::Member> ms;
      ms.reserve(as_object().len());
      for (auto it = as_object().iter(); !it.done(); it.next()) ms.push_back({it.key(), it.value().to_json()});
      return qor_json::Value(qor_json::Object::from_members(std::move(ms)));
    }
  }
  return nullptr;
}

// A null pointer stands for a missing value and is false. Empty arrays and objects are true, as is
// the string "0".
bool truthy(const J* v) noexcept {
  if (!v) return false;
  switch (v->kind()) {
    case J::Kind::Null: return false;
    case J::Kind::Bool: return v->as_bool();
    case J::Kind::Number: {
      double x = v->as_number();
      return !(x == 0 || std::isnan(x));
    }
    case J::Kind::String: return !v->as_string().empty();
    default: return true;
  }
}

// Two missing values are equal, but a missing value and a J null are not, like undefined and null
// under ===. Arrays and objects give false even when compared with themselves.
bool strict_eq(const J* a, const J* b) noexcept {
  if (!a || !b) return !a && !b;
  if (a->kind() != b->kind()) return false;
  switch (a->kind()) {
    case J::Kind::Null: return true;
    case J::Kind::Bool: return a->as_bool() == b->as_bool();
    case J::Kind::Number: return a->as_number() == b->as_number();
    case J::Kind::String: return a->as_string() == b->as_string();
    default: return false;  // no identity to compare
  }
}

namespace {

using Found = std::optional<std::pair<std::string, std::string>>;

// Searches depth first and stops at the first finding. One path buffer is shared by the whole
// recursion: each step appends its part and cuts it off again, except after a finding, when the
// callers return at once.
void walk(Found& out, const J& v, std::string& path, bool check_ids) {
  if (v.is_array()) {
    const Array& a = v.as_array();
    for (size_t i = 0; i < a.size(); ++i) {
      size_t keep = path.size();
      path += '/';
      path += std::to_string(i);
      walk(out, a[i], path, check_ids);
      if (out) return;
      path.resize(keep);
    }
  } else if (v.is_object()) {
    const Object& o = v.as_object();
    if (!o.any_mark()) return;  // nothing marked inside: skip without looking
    for (auto it = o.iter(); !it.done(); it.next()) {
      size_t keep = path.size();
      path += '/';
      path += it.key();
      // The key is tested before its value, so the outermost finding on a branch is the one
      // reported.
      if (is_prototype_name(it.key())) {
        out.emplace(path, it.key());
        return;
      }
      const J& val = it.value();
      // Here the path leads to the id property and the second part is its value:
      // {"id":"constructor"} gives "/id" and "constructor".
      if (check_ids && is_id_key(it.key()) && val.is_string() && is_prototype_name(val.as_string())) {
        out.emplace(path, val.as_string());
        return;
      }
      walk(out, val, path, check_ids);
      if (out) return;
      path.resize(keep);
    }
  }
}

}  // namespace

// Returns the path and the offending name, or nothing. With check_ids off, id values are ignored,
// though they still mark their object, so such an object is searched without a finding.
std::optional<std::pair<std::string, std::string>> find_prototype_name(const J& v, bool check_ids) {
  Found out;
  std::string path;
  walk(out, v, path, check_ids);
  return out;
}

// Appends to out without clearing it, which lets the recursion build one string.
void write_json(const J& v, std::string& out, bool sort_keys) {
  switch (v.kind()) {
    case J::Kind::Null: out += "null"; return;
    case J::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case J::Kind::Number: canonical::append_js_number(v.as_number(), out); return;
    case J::Kind::String: canonical::js_string(v.as_string(), out); return;
    case J::Kind::Array: {
      out += '[';
      bool first = true;
      for (const J& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        write_json(e, out, sort_keys);
      }
      out += ']';
      return;
    }
    case J::Kind::Object: {
      const Object& o = v.as_object();
      out += '{';
      if (sort_keys) {
        using Entry = std::pair<const std::string*, const J*>;
        // Sorts pointers to the keys and values, which avoids copying them; they are used before
        // the object can change.
        std::vector<Entry> es;
        es.reserve(o.len());
        for (auto it = o.iter(); !it.done(); it.next()) es.emplace_back(&it.key(), &it.value());
        // Keys are ordered by UTF-16 units, as JavaScript sorts strings. This differs from byte
        // order: U+1F600 starts with the unit D83D and so comes before U+FF5E, though its UTF-8
        // bytes sort after.
        auto less = [](const Entry& a, const Entry& b) { return omap::utf16_cmp(*a.first, *b.first) < 0; };
        if (!std::is_sorted(es.begin(), es.end(), less)) std::sort(es.begin(), es.end(), less);
        bool first = true;
        for (const auto& [k, val] : es) {
          if (!first) out += ',';
          first = false;
          canonical::js_string(*k, out);
          out += ':';
          write_json(*val, out, true);
        }
      } else {
        bool first = true;
        for (auto it = o.iter(); !it.done(); it.next()) {
          if (!first) out += ',';
          first = false;
          canonical::js_string(it.key(), out);
          out += ':';
          write_json(it.value(), out, false);
        }
      }
      out += '}';
      return;
    }
  }
}

// Objects that differ only in property order give the same text: {"b":1,"a":2} is written as
// {"a":2,"b":1}.
std::string canonical(const J& v) {
  std::string s;
  write_json(v, s, true);
  return s;
}

// A missing value and a J null both give "null", so the text cannot tell them apart.
std::string canonical_opt(const J* v) { return v ? canonical(*v) : std::string("null"); }

// Keeps the order in which the object iterates its properties, so equal content may give different
// text.
std::string stringify(const J& v) {
  std::string s;
  write_json(v, s, false);
  return s;
}

// NaN and the infinities are spelled out before js_number is called.
std::string num_str(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  return canonical::js_number(x);
}

namespace {
// Nested arrays run together without brackets: [1,[2,null],3] gives "1,2,,3". A null outside an
// array is still written as "null".
void join(const J& v, std::string& out) {
  switch (v.kind()) {
    case J::Kind::Null: out += "null"; return;
    case J::Kind::Bool: out += v.as_bool() ? "true" : "false"; return;
    case J::Kind::Number: out += num_str(v.as_number()); return;
    case J::Kind::String: out += v.as_string(); return;
    case J::Kind::Object: out += "[object Object]"; return;
    case J::Kind::Array: {
      bool first = true;
      for (const J& e : v.as_array()) {
        if (!first) out += ',';
        first = false;
        if (!e.is_null()) join(e, out);  // null elements join as ""
      }
      return;
    }
  }
}
}  // namespace

std::string js_str(const J* v) {
  if (!v) return "undefined";
  std::string s;
  join(*v, s);
  return s;
}

J or_null(const J* v) { return v ? *v : J(); }

}  // namespace qor_contract::js
