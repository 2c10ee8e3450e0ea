// The JSON value tree shared by the engine's readers and writers.
//
// A Value is null, a boolean, a number, a string, an array or an object. It is
// 16 bytes; moving one copies those bytes and leaves the source null. Copying is
// deep. Where records are shared between owners, share a `Shared` (a reference-
// counted immutable value) rather than copying.
//
// Numbers keep the representation their text chose: an integer token from 0 to
// 2^64-1 is an unsigned 64-bit integer, a negative integer token down to -2^63
// a signed one, and every other number (a fraction, an exponent, an integer out
// of both ranges, and -0) a double. Writers look at the representation: 1 and
// 1.0 are different values.
//
// Objects hold their members sorted by the bytes of their keys (unsigned byte
// order, a prefix first), each key at most once.
#pragma once

#include <cassert>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qor_json {

/// What kind of JSON value a Value holds.
enum class Type : std::uint8_t { Null, Boolean, Number, String, Array, Object };

/// How a number is held.
enum class NumberRep : std::uint8_t { U64, I64, F64 };

/// A JSON number in its representation. Equality compares representation and
/// bits, so 1 (u64) differs from 1.0 (f64) and -0.0 from 0.0.
struct Number {
  NumberRep rep = NumberRep::U64;
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double d;
  };

  static constexpr Number of_u64(std::uint64_t v) noexcept { Number n; n.rep = NumberRep::U64; n.u = v; return n; }
  static constexpr Number of_i64(std::int64_t v) noexcept { Number n; n.rep = NumberRep::I64; n.i = v; return n; }
  static constexpr Number of_f64(double v) noexcept { Number n; n.rep = NumberRep::F64; n.d = v; return n; }

  /// The nearest double (exact for doubles, rounded for large integers).
  double to_double() const noexcept {
    switch (rep) {
      case NumberRep::U64: return static_cast<double>(u);
      case NumberRep::I64: return static_cast<double>(i);
      case NumberRep::F64: break;
    }
    return d;
  }
  friend bool operator==(const Number& a, const Number& b) noexcept {
    return a.rep == b.rep && a.u == b.u;  // all three share the 64 bits
  }
};

class Value;
class Object;

/// An array: its elements in order.
using Array = std::vector<Value>;

class Value {
 public:
  /// null.
  Value() noexcept { r_.p.tag = Tag::Null; }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept { r_.p.tag = Tag::Boolean; r_.p.b = b; }
  /// Integers: non-negative ones are held as u64, negative ones as i64, the
  /// same representation the reader gives their text.
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T v) noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (v < 0) { r_.p.tag = Tag::I64; r_.p.i = static_cast<std::int64_t>(v); return; }
    }
    r_.p.tag = Tag::U64;
    r_.p.u = static_cast<std::uint64_t>(v);
  }
  Value(double d) noexcept { r_.p.tag = Tag::F64; r_.p.d = d; }
  Value(float f) noexcept : Value(static_cast<double>(f)) {}
  Value(Number n) noexcept;
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(Array a);
  Value(Object o);

  Value(const Value& o);
  Value(Value&& o) noexcept : r_(o.r_) { o.r_.p.tag = Tag::Null; }
  Value& operator=(const Value& o);
  // Takes `o` before releasing: `o` may live inside this value's own tree
  // (`v = std::move(*v.find("x"))`).
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      const Rep taken = o.r_;
      o.r_.p.tag = Tag::Null;
      release();
      r_ = taken;
    }
    return *this;
  }
  ~Value() { release(); }

  /// A number held as the given representation, whatever its value.
  static Value u64(std::uint64_t v) noexcept { return Value(Number::of_u64(v)); }
  static Value i64(std::int64_t v) noexcept { return Value(Number::of_i64(v)); }
  static Value f64(double v) noexcept { return Value(Number::of_f64(v)); }
  /// An empty array or object.
  static Value array();
  static Value object();

  Type type() const noexcept {
    // Indexed by Tag.
    constexpr Type kTypes[] = {Type::Null,   Type::Boolean, Type::Number, Type::Number, Type::Number,
                               Type::String, Type::String,  Type::Array,  Type::Object};
    return kTypes[static_cast<std::uint8_t>(r_.p.tag)];
  }
  bool is_null() const noexcept { return r_.p.tag == Tag::Null; }
  bool is_bool() const noexcept { return r_.p.tag == Tag::Boolean; }
  bool is_number() const noexcept { return r_.p.tag == Tag::U64 || r_.p.tag == Tag::I64 || r_.p.tag == Tag::F64; }
  bool is_string() const noexcept { return r_.p.tag == Tag::ShortStr || r_.p.tag == Tag::LongStr; }
  bool is_array() const noexcept { return r_.p.tag == Tag::Array; }
  bool is_object() const noexcept { return r_.p.tag == Tag::Object; }

  // Checked accessors: nothing (or nullptr) when the value is of another kind.

  std::optional<bool> get_bool() const noexcept;
  std::optional<Number> get_number() const noexcept;
  /// Only a number held as u64.
  std::optional<std::uint64_t> get_u64() const noexcept;
  /// A number held as i64, or as u64 up to 2^63-1.
  std::optional<std::int64_t> get_i64() const noexcept;
  /// Any number, as the nearest double.
  std::optional<double> get_double() const noexcept;
  /// The string's bytes; valid until the value changes.
  std::optional<std::string_view> get_string() const noexcept;
  const Array* get_array() const noexcept;
  Array* get_array() noexcept;
  const Object* get_object() const noexcept;
  Object* get_object() noexcept;
  /// The member `key` of an object; nullptr when absent or not an object.
  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;

  // Unchecked accessors: the value must be of that kind (asserted in debug builds).

  bool as_bool() const noexcept { assert(r_.p.tag == Tag::Boolean); return r_.p.b; }
  Number as_number() const noexcept {
    assert(is_number());
    return r_.p.tag == Tag::U64 ? Number::of_u64(r_.p.u)
         : r_.p.tag == Tag::I64 ? Number::of_i64(r_.p.i)
                                : Number::of_f64(r_.p.d);
  }
  std::string_view as_string() const noexcept {
    if (r_.s.tag == Tag::ShortStr) return {r_.s.chars, r_.s.len};
    assert(r_.p.tag == Tag::LongStr);
    return {r_.p.ls->data, r_.p.ls->size};
  }
  const Array& as_array() const noexcept { assert(r_.p.tag == Tag::Array); return *r_.p.a; }
  Array& as_array() noexcept { assert(r_.p.tag == Tag::Array); return *r_.p.a; }
  const Object& as_object() const noexcept { assert(r_.p.tag == Tag::Object); return *r_.p.o; }
  Object& as_object() noexcept { assert(r_.p.tag == Tag::Object); return *r_.p.o; }

  /// Structural equality: same kind; numbers in the same representation with
  /// the same bits; strings byte for byte; arrays element-wise; objects member-wise.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  enum class Tag : std::uint8_t { Null, Boolean, U64, I64, F64, ShortStr, LongStr, Array, Object };
  static constexpr std::size_t kShortMax = 14;
  struct LongStr {
    std::size_t size;
    char data[1];  // really `size` bytes
  };
  // Both views start with the tag (common initial sequence), so reading the
  // tag through either is defined.
  struct ShortView {
    Tag tag;
    std::uint8_t len;
    char chars[kShortMax];
  };
  struct PayloadView {
    Tag tag;
    union {
      bool b;
      std::uint64_t u;
      std::int64_t i;
      double d;
      LongStr* ls;
      Array* a;
      Object* o;
    };
  };
  union Rep {
    ShortView s;
    PayloadView p;
  };
  static_assert(sizeof(Rep) == 16);
  static_assert(std::is_trivially_copyable_v<Rep>);

  friend class Reader;
  // Scalars and short strings own nothing: only the rest leaves the header.
  void release() noexcept {
    if (r_.p.tag >= Tag::LongStr) release_heap();
    r_.p.tag = Tag::Null;
  }
  void release_heap() noexcept;
  void set_string(std::string_view s);

  Rep r_;
};

/// One object member.
struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

/// An object: members sorted by key bytes, each key once.
///
/// The members are contiguous. An object a value holds as read or copied
/// keeps them in the same heap block as itself, so that it costs one
/// allocation; one that grows past that room moves them to a block of their
/// own.
class Object {
 public:
  using iterator = Member*;
  using const_iterator = const Member*;

  Object() noexcept = default;
  /// Members in any order; a repeated key keeps its last value.
  Object(std::initializer_list<Member> members);
  /// As above, from a list of members.
  static Object from_members(std::vector<Member> members);

  Object(const Object& o);
  /// Takes the members. Those held beside a value (`Value::as_object()` of a
  /// read or copied object) are moved one by one into a block of their own:
  /// running out of memory there ends the program, as in any other move that
  /// may not throw.
  Object(Object&& o) noexcept;
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object();

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void reserve(std::size_t n);
  void clear() noexcept;

  /// Members in key order. Change values through them, never keys.
  iterator begin() noexcept {
    forget_plain();
    return data_;
  }
  iterator end() noexcept {
    forget_plain();
    return data_ + size_;
  }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  std::span<const Member> members() const noexcept { return {data_, size_}; }

  const Value* find(std::string_view key) const noexcept;
  Value* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept { return find(key) != nullptr; }
  /// The member's value, inserting null when absent.
  Value& operator[](std::string_view key);
  /// Sets the member, replacing a value already there.
  Value& insert_or_assign(std::string_view key, Value v);
  /// Removes the member; false when it was absent.
  bool erase(std::string_view key);
  /// Removes the member and gives its value.
  std::optional<Value> take(std::string_view key);

  friend bool operator==(const Object& a, const Object& b) noexcept;

 private:
  friend class Reader;
  friend class Value;

  // An empty object on the heap with room for `room` members after it.
  static Object* new_block(std::size_t room);
  // Frees an object made by new_block and its members.
  static void free_block(Object* o) noexcept;
  Member* inline_room() noexcept { return reinterpret_cast<Member*>(this + 1); }
  // Stored only when set, so that the mutable access of an object that was
  // never plain (most built ones) stays a read.
  void forget_plain() noexcept {
    if (plain_) plain_ = false;
  }
  // Takes o's members into this empty object, moving them one by one when
  // they live in o's own block.
  void take_members(Object& o) noexcept;
  void grow(std::size_t want);
  Member* insert_at(Member* at, std::string_view key, Value v);
  void erase_at(Member* at) noexcept;
  Member* lower(std::string_view key) noexcept;
  const Member* lower(std::string_view key) const noexcept;

  Member* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = 0;
  bool inline_ = false;  // data_ is the room after this header
  // No member owns heap memory (each key within its string's own buffer,
  // each value without a heap part), so freeing needs no visit to them. Set
  // where an object is read or copied whole; every change clears it.
  bool plain_ = false;
};

/// A reference-counted immutable value, for records held by several owners.
using Shared = std::shared_ptr<const Value>;

/// Puts a value into a Shared.
inline Shared share(Value v) { return std::make_shared<const Value>(std::move(v)); }

/// Writes the value's compact form, so that a failed test comparing values
/// prints the JSON instead of its bytes (GoogleTest finds it by its name).
void PrintTo(const Value& v, std::ostream* os);

}  // namespace qor_json
