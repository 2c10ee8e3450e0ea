/*
 * Stores JSON values as a small tagged record and JSON objects as arrays of members sorted by key.
 * Scalars and short strings sit inside the record itself, while long strings, arrays and objects
 * live in heap blocks that the value owns and frees by tag. An object's members lie either right
 * behind its header in one block or in a separate array, and inline_ tells which. Lookups find a
 * key's place by bisection or a short scan, and inserts go in at that place, so keys stay unique
 * and in order. Copies are deep, and moves hand over the heap part where they can.
 */
#include "qor_json/value.hpp"

#include <algorithm>
#include <cassert>
#include <new>
#include <stdexcept>
#include <utility>

#include "bytes.hpp"

namespace qor_json {

// The representation is kept as given, so a positive number held as I64 stays I64. A rep outside
// the three cases leaves a null value.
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
  // Members built in a block of their own are adopted; those in another
  // value's block are moved into one of this value's.
  Object* box = Object::new_block(o.inline_ ? o.size_ : 0);
  // For an inline source the box already has room for o.size_ members, so the reserve in
  // take_members allocates nothing; otherwise the room is 0 and o's array changes hands.
  box->take_members(o);
  r_.p.o = box;
  r_.p.tag = Tag::Object;
}

Value Value::array() { return Value(Array{}); }
Value Value::object() {
  // The empty block at once (a parse makes one for every "{}"), without an
  // object to adopt members from.
  Value v;
  v.r_.p.o = Object::new_block(0);
  v.r_.p.tag = Tag::Object;
  return v;
}

// Does not free what the value held before, so it may only be called on a value without a heap
// part. The tag becomes LongStr only after the pointer is stored: if the allocation throws, the
// value is null and not a string with no block behind it.
void Value::set_string(std::string_view s) {
  if (s.size() <= kShortMax) {
    r_.s.tag = Tag::ShortStr;
    r_.s.len = static_cast<std::uint8_t>(s.size());
    bytes::copy_short(r_.s.chars, s.data(), s.size());
    return;
  }
  r_.p.tag = Tag::Null;
  // The block holds the size field and exactly s.size() characters with no terminator, so readers
  // must go by the size.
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
    case Tag::Object: {
      r_.p.tag = Tag::Null;
      const Object& from = *o.r_.p.o;
      // The guard frees the block if copying a member throws. Because size_ rises only after each
      // member is built, exactly the finished ones are destroyed.
      std::unique_ptr<Object, decltype(&Object::free_block)> to(Object::new_block(from.size_), &Object::free_block);
      for (const Member& m : from) {
        new (to->data_ + to->size_) Member(m);
        ++to->size_;
      }
      // Copies of short keys and of values without a heap part own nothing either.
      to->plain_ = from.plain_;
      r_.p.o = to.release();
      r_.p.tag = Tag::Object;
      return;
    }
    default:
      r_ = o.r_;
      return;
  }
}

// The copy is complete before anything here changes, so a failed allocation leaves the old value
// intact, and o may be a part of this very value.
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Leaves the tag and pointer as they were, so the caller must overwrite them or be ending the
// value's life; a second call would free the same block twice.
void Value::release_heap() noexcept {
  switch (r_.p.tag) {
    case Tag::LongStr: ::operator delete(r_.p.ls); break;
    case Tag::Array: delete r_.p.a; break;
    case Tag::Object: Object::free_block(r_.p.o); break;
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

// A U64 is accepted up to INT64_MAX: 5 held as U64 gives 5, while 2^63 gives nullopt because it
// would not fit.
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

// The pointers returned here are borrowed; the value still owns the array or object.
const Array* Value::get_array() const noexcept { return r_.p.tag == Tag::Array ? r_.p.a : nullptr; }
Array* Value::get_array() noexcept { return r_.p.tag == Tag::Array ? r_.p.a : nullptr; }
const Object* Value::get_object() const noexcept { return r_.p.tag == Tag::Object ? r_.p.o : nullptr; }
Object* Value::get_object() noexcept { return r_.p.tag == Tag::Object ? r_.p.o : nullptr; }

// Null means either a missing key or a value that is not an object. A member whose value is JSON
// null gives a non-null pointer.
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

static_assert(alignof(Member) <= alignof(Object) && sizeof(Object) % alignof(Member) == 0,
              "members follow an object's header in its block");

namespace {
bool key_less(const Member& a, const Member& b) noexcept { return a.key < b.key; }

// Sorts by key keeping the text order of equal keys, then keeps the last of
// each run of equal keys.
void sort_unique_last(std::vector<Member>& m) {
  // With <= as the order, is_sorted holds only for strictly rising keys, so a list with two equal
  // neighbours does not leave early with its duplicate.
  if (std::is_sorted(m.begin(), m.end(), [](const Member& a, const Member& b) { return a.key <= b.key; })) return;
  std::stable_sort(m.begin(), m.end(), key_less);
  std::size_t out = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Sorted input a:2, b:1, b:3 keeps a in slot 0, skips b:1 as its successor has the same key,
    // moves b:3 into slot 1 and drops the third slot.
    if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.erase(m.begin() + static_cast<std::ptrdiff_t>(out), m.end());
}

// Counts are narrowed to 32 bits, so both allocating functions check this limit before the casts.
constexpr std::size_t kMaxMembers = UINT32_MAX;

Member* new_members(std::size_t n) {
  if (n > kMaxMembers) throw std::length_error("object of over 2^32-1 members");
  return static_cast<Member*>(::operator new(n * sizeof(Member)));
}
}  // namespace

// Header and members share one raw allocation, which must go back through free_block. With room 0
// the block is the header alone, and members added later go to an array of their own.
Object* Object::new_block(std::size_t room) {
  if (room > kMaxMembers) throw std::length_error("object of over 2^32-1 members");
  void* mem = ::operator new(sizeof(Object) + room * sizeof(Member));
  auto* o = new (mem) Object();
  if (room != 0) {
    o->data_ = o->inline_room();
    o->cap_ = static_cast<std::uint32_t>(room);
    o->inline_ = true;
  }
  return o;
}

void Object::free_block(Object* o) noexcept {
  // A tree is freed in the order it was built, and its blocks lie in that
  // order: asking now for the header of the block about eight of this size
  // ahead lets the frees to come find it in the cache. Only a hint.
  if (o->inline_) {
    // The block's size can be told from cap_ only while the members are inline; after a grow, cap_
    // counts the separate array.
    __builtin_prefetch(reinterpret_cast<const char*>(o) + 8 * (sizeof(Object) + o->cap_ * sizeof(Member)), 1);
  }
  o->~Object();
  ::operator delete(o);
}

Object::Object(std::initializer_list<Member> members) : Object(from_members(std::vector<Member>(members))) {}

Object Object::from_members(std::vector<Member> members) {
  sort_unique_last(members);
  Object o;
  o.reserve(members.size());
  for (Member& m : members) {
    new (o.data_ + o.size_) Member(std::move(m));
    ++o.size_;
  }
  return o;
}

// Delegating, so that a member that fails to copy leaves the others freed.
Object::Object(const Object& o) : Object() {
  reserve(o.size_);
  for (const Member& m : o) {
    new (data_ + size_) Member(m);
    ++size_;
  }
}

Object::Object(Object&& o) noexcept : Object() { take_members(o); }

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    Object copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    // Taken first: o may be held in one of this object's own members.
    Object taken(std::move(o));
    clear();
    take_members(taken);
  }
  return *this;
}

// plain_ may stay set only while no member owns heap memory, since their destructors are then
// skipped. Inline members are part of the header's block, so only a separate array is freed here.
Object::~Object() {
  if (!plain_) clear();
  if (!inline_) ::operator delete(data_);
}

// The target must hold no members, or they would be overwritten without being destroyed. A
// separate array passes over by pointer; inline members must be moved one by one, as their storage
// goes away with o's block.
void Object::take_members(Object& o) noexcept {
  assert(size_ == 0);
  forget_plain();
  if (!o.inline_) {
    if (!inline_) ::operator delete(data_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    cap_ = std::exchange(o.cap_, 0);
    inline_ = false;
    return;
  }
  reserve(o.size_);
  for (Member& m : o) {
    new (data_ + size_) Member(std::move(m));
    ++size_;
  }
  o.clear();
}

void Object::clear() noexcept {
  forget_plain();
  for (std::uint32_t i = 0; i < size_; ++i) data_[i].~Member();
  size_ = 0;
}

void Object::reserve(std::size_t n) {
  if (n > cap_) grow(n);
}

// The limit check and the allocation come before any move, so a throw leaves the object unchanged.
// The header stays where it is and only the members leave the block, so pointers to the object
// hold while pointers to members do not.
void Object::grow(std::size_t want) {
  forget_plain();
  Member* to = new_members(want);
  // Members move without throwing: a string's move and a value's bytes.
  for (std::uint32_t i = 0; i < size_; ++i) {
    new (to + i) Member(std::move(data_[i]));
    data_[i].~Member();
  }
  if (!inline_) ::operator delete(data_);
  data_ = to;
  cap_ = static_cast<std::uint32_t>(want);
  inline_ = false;
}

// The caller passes the slot found by lower, which keeps the keys sorted.
Member* Object::insert_at(Member* at, std::string_view key, Value v) {
  forget_plain();
  // An index is kept because grow may move the array and leave at dangling. The member is also
  // built before that, while a key that views one of this object's own strings is still valid.
  std::size_t i = static_cast<std::size_t>(at - data_);
  Member made{std::string(key), std::move(v)};
  // Room goes 0, 4, 8, 16; the product is taken in size_t so that it cannot wrap at 32 bits.
  if (size_ == cap_) grow(std::max<std::size_t>(4, std::size_t{size_} * 2));
  if (i == size_) {
    new (data_ + size_) Member(std::move(made));
  } else {
    // The slot past the end is raw memory and needs construction, while the others are assigned.
    // Inserting at 1 among 3 builds slot 3 from 2, assigns 2 from 1, then puts the new member in
    // 1.
    new (data_ + size_) Member(std::move(data_[size_ - 1]));
    for (std::size_t j = size_ - 1; j > i; --j) data_[j] = std::move(data_[j - 1]);
    data_[i] = std::move(made);
  }
  ++size_;
  return data_ + i;
}

// at must point to an existing member. Erasing slot 1 of 4 moves 2 to 1 and 3 to 2, then destroys
// slot 3; the capacity stays.
void Object::erase_at(Member* at) noexcept {
  forget_plain();
  for (Member* p = at; p + 1 != end(); ++p) *p = std::move(p[1]);
  data_[--size_].~Member();
}

// Sorted, unique keys make a pairwise comparison enough, whatever order the members were added in.
bool operator==(const Object& a, const Object& b) noexcept {
  return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
}

// Gives the first member whose key is not less than key, or end(); callers must still compare the
// key, as the result may be just the place to insert it.
Member* Object::lower(std::string_view key) noexcept {
  return std::lower_bound(begin(), end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
const Member* Object::lower(std::string_view key) const noexcept {
  return std::lower_bound(begin(), end(), key,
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
  auto it = find_member(begin(), end(), key);
  return it != end() ? &it->value : nullptr;
}
Value* Object::find(std::string_view key) noexcept {
  auto it = find_member(begin(), end(), key);
  return it != end() ? &it->value : nullptr;
}

// A missing key is added with a null value, so even a read can insert. The reference lasts until a
// later insert or erase moves the members.
Value& Object::operator[](std::string_view key) {
  Member* it = lower(key);
  if (it != end() && it->key == key) return it->value;
  return insert_at(it, key, Value())->value;
}

Value& Object::insert_or_assign(std::string_view key, Value v) {
  Member* it = lower(key);
  if (it != end() && it->key == key) {
    it->value = std::move(v);
    return it->value;
  }
  return insert_at(it, key, std::move(v))->value;
}

bool Object::erase(std::string_view key) {
  Member* it = lower(key);
  if (it == end() || it->key != key) return false;
  erase_at(it);
  return true;
}

std::optional<Value> Object::take(std::string_view key) {
  Member* it = lower(key);
  if (it == end() || it->key != key) return std::nullopt;
  // The value is moved out first, because erase_at overwrites or destroys its slot.
  Value v = std::move(it->value);
  erase_at(it);
  return v;
}

}  // namespace qor_json
