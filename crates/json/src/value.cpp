#include "qor_json/value.hpp"

#include <algorithm>
#include <cassert>
#include <new>

#include "bytes.hpp"

namespace qor_json {

Value::Value(Number n) noexcept {
  switch (n.rep) {
    case NumberRep::U64: r_.p.tag = Tag::U64; r_.p.u = n.u; return;
    case NumberRep::I64: r_.p.tag = Tag::I64; r_.p.i = n.i; return;
    case NumberRep::F64: r_.p.tag = Tag::F64; r_.p.d = n.d; return;
  }
  r_.p.tag = Tag::Null;
}

Value::Value(std::string_view s) { set_string(s); }

Value::Value(Array a) {
  r_.p.tag = Tag::Null;
  r_.p.a = new Array(std::move(a));
  r_.p.tag = Tag::Array;
}

Value::Value(Object o) {
  r_.p.tag = Tag::Null;
  r_.p.o = new Object(std::move(o));
  r_.p.tag = Tag::Object;
}

Value Value::array() { return Value(Array{}); }
Value Value::object() { return Value(Object{}); }

void Value::set_string(std::string_view s) {
  if (s.size() <= kShortMax) {
    r_.s.tag = Tag::ShortStr;
    r_.s.len = static_cast<std::uint8_t>(s.size());
    bytes::copy_short(r_.s.chars, s.data(), s.size());
    return;
  }
  r_.p.tag = Tag::Null;
  void* mem = ::operator new(offsetof(LongStr, data) + s.size());
  auto* ls = static_cast<LongStr*>(mem);
  ls->size = s.size();
  std::memcpy(ls->data, s.data(), s.size());
  r_.p.ls = ls;
  r_.p.tag = Tag::LongStr;
}

Value::Value(const Value& o) {
  switch (o.r_.p.tag) {
    case Tag::LongStr:
      r_.p.tag = Tag::Null;
      set_string(o.as_string());
      return;
    case Tag::Array:
      r_.p.tag = Tag::Null;
      r_.p.a = new Array(*o.r_.p.a);
      r_.p.tag = Tag::Array;
      return;
    case Tag::Object:
      r_.p.tag = Tag::Null;
      r_.p.o = new Object(*o.r_.p.o);
      r_.p.tag = Tag::Object;
      return;
    default:
      r_ = o.r_;
      return;
  }
}

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

void Value::release_heap() noexcept {
  switch (r_.p.tag) {
    case Tag::LongStr: ::operator delete(r_.p.ls); break;
    case Tag::Array: delete r_.p.a; break;
    case Tag::Object: delete r_.p.o; break;
    default: break;
  }
}

std::optional<bool> Value::get_bool() const noexcept {
  if (r_.p.tag != Tag::Boolean) return std::nullopt;
  return r_.p.b;
}

std::optional<Number> Value::get_number() const noexcept {
  if (!is_number()) return std::nullopt;
  return as_number();
}

std::optional<std::uint64_t> Value::get_u64() const noexcept {
  if (r_.p.tag != Tag::U64) return std::nullopt;
  return r_.p.u;
}

std::optional<std::int64_t> Value::get_i64() const noexcept {
  if (r_.p.tag == Tag::I64) return r_.p.i;
  if (r_.p.tag == Tag::U64 && r_.p.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(r_.p.u);
  return std::nullopt;
}

std::optional<double> Value::get_double() const noexcept {
  if (!is_number()) return std::nullopt;
  return as_number().to_double();
}

std::optional<std::string_view> Value::get_string() const noexcept {
  if (!is_string()) return std::nullopt;
  return as_string();
}

const Array* Value::get_array() const noexcept { return r_.p.tag == Tag::Array ? r_.p.a : nullptr; }
Array* Value::get_array() noexcept { return r_.p.tag == Tag::Array ? r_.p.a : nullptr; }
const Object* Value::get_object() const noexcept { return r_.p.tag == Tag::Object ? r_.p.o : nullptr; }
Object* Value::get_object() noexcept { return r_.p.tag == Tag::Object ? r_.p.o : nullptr; }

const Value* Value::find(std::string_view key) const noexcept {
  return r_.p.tag == Tag::Object ? r_.p.o->find(key) : nullptr;
}
Value* Value::find(std::string_view key) noexcept {
  return r_.p.tag == Tag::Object ? r_.p.o->find(key) : nullptr;
}

bool operator==(const Value& a, const Value& b) noexcept {
  using Tag = Value::Tag;
  if (a.type() != b.type()) return false;
  switch (a.r_.p.tag) {
    case Tag::Null: return true;
    case Tag::Boolean: return a.r_.p.b == b.r_.p.b;
    case Tag::U64:
    case Tag::I64:
    case Tag::F64: return a.as_number() == b.as_number();
    case Tag::ShortStr:
    case Tag::LongStr: return a.as_string() == b.as_string();
    case Tag::Array: return *a.r_.p.a == *b.r_.p.a;
    case Tag::Object: return *a.r_.p.o == *b.r_.p.o;
  }
  return false;
}

// ---- Object ----

namespace {
bool key_less(const Member& a, const Member& b) noexcept { return a.key < b.key; }

// Sorts by key keeping the text order of equal keys, then keeps the last of
// each run of equal keys.
void sort_unique_last(std::vector<Member>& m) {
  if (std::is_sorted(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.key <= b.key; })) return;
  std::stable_sort(m.begin(), m.end(), key_less);
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
}
}  // namespace

Object::Object(std::initializer_list<Member> members) : m_(members) { sort_unique_last(m_); }

Object Object::from_members(std::vector<Member> members) {
  sort_unique_last(members);
  return Object(Sorted{}, std::move(members));
}

std::vector<Member>::iterator Object::lower(std::string_view key) noexcept {
  return std::lower_bound(m_.begin(), m_.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
std::vector<Member>::const_iterator Object::lower(std::string_view key) const noexcept {
  return std::lower_bound(m_.begin(), m_.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}

namespace {
// Most objects the engine reads hold a handful of members whose keys differ in
// length, so a scan that compares sizes first touches no key bytes for most of
// them; a bisection compares bytes at every step.
constexpr std::size_t kScanMax = 12;

template <class It>
It find_member(It first, It last, std::string_view key) noexcept {
  if (static_cast<std::size_t>(last - first) <= kScanMax) {
    for (; first != last; ++first)
      if (std::string_view(first->key) == key) return first;  // sizes first, then bytes
    return last;
  }
  auto it = std::lower_bound(first, last, key, [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
  return (it != last && it->key == key) ? it : last;
}
}  // namespace

const Value* Object::find(std::string_view key) const noexcept {
  auto it = find_member(m_.begin(), m_.end(), key);
  return it != m_.end() ? &it->value : nullptr;
}
Value* Object::find(std::string_view key) noexcept {
  auto it = find_member(m_.begin(), m_.end(), key);
  return it != m_.end() ? &it->value : nullptr;
}

Value& Object::operator[](std::string_view key) {
  auto it = lower(key);
  if (it != m_.end() && it->key == key) return it->value;
  return m_.insert(it, Member{std::string(key), Value()})->value;
}

Value& Object::insert_or_assign(std::string_view key, Value v) {
  auto it = lower(key);
  if (it != m_.end() && it->key == key) {
    it->value = std::move(v);
    return it->value;
  }
  return m_.insert(it, Member{std::string(key), std::move(v)})->value;
}

bool Object::erase(std::string_view key) {
  auto it = lower(key);
  if (it == m_.end() || it->key != key) return false;
  m_.erase(it);
  return true;
}

std::optional<Value> Object::take(std::string_view key) {
  auto it = lower(key);
  if (it == m_.end() || it->key != key) return std::nullopt;
  Value v = std::move(it->value);
  m_.erase(it);
  return v;
}

}  // namespace qor_json
