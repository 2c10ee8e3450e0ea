// The contract's JSON value, with JavaScript semantics.
//
// J models a JavaScript value as JSON.parse produces it: objects keep
// JavaScript property order (OMap), numbers are 64-bit floats (NaN, the
// infinities and -0 can occur), strings hold Unicode scalar values only.
// There is no undefined: an absent optional (`const J*` null) stands for it.
//
// Copying a J copies strings and arrays but shares object maps, so copying
// an object of any size is constant time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"

#include "qor_contract/omap.hpp"

namespace qor_contract::js {

class J;

/// Marker of J maps: an entry is marked when its key is an Object.prototype
/// member name, when an id key ("id" or "...Id") holds such a name as its
/// string, or when its value holds a marked entry anywhere inside.
struct JMark {
  static bool mark(std::string_view key, const J& value) noexcept;
};

using Object = omap::OMap<J, JMark>;
using Array = std::vector<J>;

class J {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  J() noexcept = default;  // null
  J(std::nullptr_t) noexcept {}
  J(bool b) noexcept : v_(b) {}
  J(double d) noexcept : v_(d) {}
  J(int i) noexcept : v_(static_cast<double>(i)) {}
  J(std::string s) noexcept : v_(std::move(s)) {}
  J(const char* s) : v_(std::string(s)) {}
  J(Array a) noexcept : v_(std::move(a)) {}
  J(Object o) noexcept : v_(std::move(o)) {}
  // Out of line: copying, moving and destroying the variant instantiate a
  // visitor over its kinds (arrays and objects of values among them),
  // compiled once in js.cpp instead of in every file that handles values.
  J(const J& o);
  J(J&& o) noexcept;
  J& operator=(const J& o);
  J& operator=(J&& o) noexcept;
  ~J();

  /// A string J holding a copy of `s`.
  static J str(std::string_view s) { return J(std::string(s)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::Number; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  bool as_bool() const noexcept { return std::get<bool>(v_); }
  double as_number() const noexcept { return std::get<double>(v_); }
  const std::string& as_string() const noexcept { return std::get<std::string>(v_); }
  const Array& as_array() const noexcept { return std::get<Array>(v_); }
  Array& as_array() noexcept { return std::get<Array>(v_); }
  const Object& as_object() const noexcept { return std::get<Object>(v_); }
  Object& as_object() noexcept { return std::get<Object>(v_); }

  /// The member `key` of an object, or null for a missing key and for every
  /// kind that is not an object (arrays and strings included).
  const J* get(std::string_view key) const noexcept {
    if (!is_object()) return nullptr;
    return as_object().get(key);
  }

  /// The cost model's view: an object's values in property order, nothing
  /// for every other kind (arrays included).
  std::vector<const J*> values() const;

  /// Structural equality: numbers as floats (NaN unequal to itself, 0 == -0),
  /// objects entry by entry in property order.
  friend bool operator==(const J& a, const J& b) noexcept;

  /// From the generic JSON value: integers to the nearest float, objects
  /// inserted in the order the generic object yields them (key bytes).
  static J from_json(const qor_json::Value& v);
  /// To the generic JSON value: whole numbers below 2^53 in magnitude become
  /// integers (-0 becomes 0), non-finite numbers null; object order is lost.
  qor_json::Value to_json() const;

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

/// JavaScript's ToBoolean of an optional value (null pointer = undefined).
bool truthy(const J* v) noexcept;
inline bool truthy(const J& v) noexcept { return truthy(&v); }

/// JavaScript's === for values without identity: arrays and objects are never
/// strictly equal, not even to themselves; undefined equals only undefined.
bool strict_eq(const J* a, const J* b) noexcept;

/// True for the twelve Object.prototype member names (byte for byte).
bool is_prototype_name(std::string_view s) noexcept;

/// "id" and every key ending in "Id".
bool is_id_key(std::string_view key) noexcept;

/// Whether a value holds a marked entry anywhere inside.
bool holds_mark(const J& v) noexcept;

/// The first Object.prototype member name, depth first in property order,
/// as (path, name); with `check_ids`, also id keys holding such a name.
/// Unmarked objects are passed over without looking inside.
std::optional<std::pair<std::string, std::string>> find_prototype_name(const J& v, bool check_ids);

/// Appends the JSON text of v: with `sort_keys`, objects in UTF-16 key order
/// (canonical text); else in property order (JSON.stringify's text).
void write_json(const J& v, std::string& out, bool sort_keys);
/// The canonical text of v.
std::string canonical(const J& v);
/// "null" for absent, else the canonical text.
std::string canonical_opt(const J* v);
/// JSON.stringify's text (property order).
std::string stringify(const J& v);

/// JavaScript's String(number).
std::string num_str(double x);
/// JavaScript's String(value); absent gives "undefined".
std::string js_str(const J* v);
/// A copy of v, or null when absent.
J or_null(const J* v);

/// Array.prototype.sort as one fixed bottom-up merge sort, stable, with a
/// comparison `less(a, b)` that says whether a belongs before b. Only "less"
/// counts, so an inconsistent comparison (NaN keys) still gives one defined
/// order. The comparison is asked (right element, left element) and never
/// about an element against itself.
template <class T, class Less>
void js_sort(std::vector<T>& list, Less&& less) {
  const size_t n = list.size();
  if (n <= 1) return;
  std::vector<T> work(list);
  for (size_t w = 1; w < n; w *= 2) {
    for (size_t s = 0; s < n; s += 2 * w) {
      size_t mid = s + w < n ? s + w : n;
      size_t end = s + 2 * w < n ? s + 2 * w : n;
      if (s + w >= end) {
        for (size_t k = s; k < end; ++k) work[k] = list[k];
        continue;
      }
      size_t i = s, j = mid, o = s;
      while (i < mid && j < end) {
        if (less(list[j], list[i]))
          work[o++] = list[j++];
        else
          work[o++] = list[i++];
      }
      while (i < mid) work[o++] = list[i++];
      while (j < end) work[o++] = list[j++];
    }
    list.swap(work);  // every position of work was written in this pass
  }
}

}  // namespace qor_contract::js
