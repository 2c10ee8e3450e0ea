#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "qor_json/json.hpp"

// The heap blocks of this program that are alive, for the leak check of
// the tree's freeing: every allocation through operator new counts one.
std::atomic<long> g_live_blocks{0};

void* operator new(std::size_t n) {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n != 0 ? n : 1);
  if (p != nullptr) g_live_blocks.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

using qor_json::Array;
using qor_json::NumberRep;
using qor_json::Object;
using qor_json::Type;
using qor_json::Value;

Value parsed(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().message());
  return v ? std::move(*v) : Value();
}

// The token alone chooses the representation.
TEST(NumberRepresentation, ChosenByTheToken) {
  struct Case {
    const char* text;
    NumberRep rep;
    std::uint64_t bits;  // u64 value, i64 value, or double bits
  };
  const Case cases[] = {
      {"0", NumberRep::U64, 0},
      {"7", NumberRep::U64, 7},
      {"18446744073709551615", NumberRep::U64, UINT64_MAX},
      {"-1", NumberRep::I64, static_cast<std::uint64_t>(std::int64_t{-1})},
      {"-9223372036854775808", NumberRep::I64, static_cast<std::uint64_t>(INT64_MIN)},
      // Integer tokens outside both ranges, fractions, exponents and -0 are doubles.
      {"18446744073709551616", NumberRep::F64, std::bit_cast<std::uint64_t>(18446744073709551616.0)},
      {"-9223372036854775809", NumberRep::F64, std::bit_cast<std::uint64_t>(-9223372036854775808.0)},
      {"-0", NumberRep::F64, std::bit_cast<std::uint64_t>(-0.0)},
      {"1.0", NumberRep::F64, std::bit_cast<std::uint64_t>(1.0)},
      {"1e2", NumberRep::F64, std::bit_cast<std::uint64_t>(100.0)},
      {"1E+2", NumberRep::F64, std::bit_cast<std::uint64_t>(100.0)},
      {"-0.0", NumberRep::F64, std::bit_cast<std::uint64_t>(-0.0)},
      {"0.1", NumberRep::F64, std::bit_cast<std::uint64_t>(0.1)},
      {"2.5e-3", NumberRep::F64, std::bit_cast<std::uint64_t>(2.5e-3)},
      // Closest double, correctly rounded.
      {"9007199254740993", NumberRep::U64, 9007199254740993ULL},
      {"9007199254740993.0", NumberRep::F64, std::bit_cast<std::uint64_t>(9007199254740992.0)},
      // Below the smallest subnormal: zero of the token's sign, not an error.
      {"1e-400", NumberRep::F64, std::bit_cast<std::uint64_t>(0.0)},
      {"-1e-400", NumberRep::F64, std::bit_cast<std::uint64_t>(-0.0)},
      {"4.9406564584124654e-324", NumberRep::F64, 1},
      // Around nineteen digits, where a u64 of digits can no longer overflow.
      {"9999999999999999999", NumberRep::U64, 9999999999999999999ULL},
      {"99999999999999999999", NumberRep::F64, std::bit_cast<std::uint64_t>(1e20)},
      {"-1844674407370955161", NumberRep::I64, static_cast<std::uint64_t>(std::int64_t{-1844674407370955161})},
      {"0.000000000000000000001", NumberRep::F64, std::bit_cast<std::uint64_t>(1e-21)},
      {"1844674407370955161.5", NumberRep::F64, std::bit_cast<std::uint64_t>(1844674407370955161.5)},
      {"123.450000000000000000000", NumberRep::F64, std::bit_cast<std::uint64_t>(123.45)},
      {"12345678901234567890.5", NumberRep::F64, std::bit_cast<std::uint64_t>(12345678901234567890.5)},
      {"-0.1234567890123456789e3", NumberRep::F64, std::bit_cast<std::uint64_t>(-0.1234567890123456789e3)},
  };
  for (const Case& c : cases) {
    const Value v = parsed(c.text);
    ASSERT_TRUE(v.is_number()) << c.text;
    const auto n = v.as_number();
    EXPECT_EQ(n.rep, c.rep) << c.text;
    EXPECT_EQ(n.u, c.bits) << c.text;
  }
}

TEST(NumberRepresentation, AccessorsFollowTheRepresentation) {
  EXPECT_EQ(parsed("5").get_u64(), 5u);
  EXPECT_EQ(parsed("5").get_i64(), 5);
  EXPECT_EQ(parsed("5").get_double(), 5.0);
  EXPECT_FALSE(parsed("-5").get_u64());
  EXPECT_EQ(parsed("-5").get_i64(), -5);
  EXPECT_FALSE(parsed("1.0").get_u64());
  EXPECT_FALSE(parsed("1.0").get_i64());
  EXPECT_FALSE(parsed("-0").get_u64());
  EXPECT_FALSE(parsed("18446744073709551615").get_i64());
  EXPECT_EQ(parsed("18446744073709551615").get_double(), 18446744073709551616.0);
  EXPECT_FALSE(parsed("\"5\"").get_double());
  // Built values take the reader's representation for the same number.
  EXPECT_EQ(Value(5), parsed("5"));
  EXPECT_EQ(Value(-5), parsed("-5"));
  EXPECT_EQ(Value(5u), parsed("5"));
  EXPECT_EQ(Value(2.5), parsed("2.5"));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(0.0), Value(-0.0));
  EXPECT_EQ(Value::i64(5).as_number().rep, NumberRep::I64);
}

TEST(Objects, MembersSortedByKeyBytes) {
  const Value v = parsed(R"({"b":1,"a":2,"B":3,"é":4,"ab":5,"":6})");
  std::string keys;
  for (const auto& m : v.as_object()) keys += "[" + m.key + "]";
  EXPECT_EQ(keys, "[][B][a][ab][b][é]");
  ASSERT_NE(v.find("ab"), nullptr);
  EXPECT_EQ(*v.find("ab"), Value(5));
  EXPECT_EQ(v.find("A"), nullptr);
  EXPECT_EQ(parsed("[1]").find("a"), nullptr);
}

// Small objects are scanned and large ones bisected: every size around the
// switch finds each member, and misses a key that differs only in length or
// in its last byte, the empty key, and keys before the first and after the last.
TEST(Objects, FindAtEverySizeAroundTheScanLimit) {
  for (std::size_t n = 0; n <= 20; ++n) {
    Object o;
    for (std::size_t i = 0; i < n; ++i) o.insert_or_assign("k" + std::to_string(i * 2 + 10), Value(i));
    for (std::size_t i = 0; i < n; ++i) {
      const std::string key = "k" + std::to_string(i * 2 + 10);
      ASSERT_NE(o.find(key), nullptr) << n << " " << key;
      EXPECT_EQ(*o.find(key), Value(i));
      EXPECT_EQ(o.find(key + "0"), nullptr) << n;
      EXPECT_EQ(o.find(key.substr(0, key.size() - 1)), nullptr) << n;
      EXPECT_EQ(o.find("k" + std::to_string(i * 2 + 11)), nullptr) << n;
    }
    for (const char* absent : {"", "a", "k", "z", "k99"}) {
      EXPECT_EQ(o.find(absent), nullptr) << n << " " << absent;
    }
    Value v(std::move(o));
    if (n > 0) {
      EXPECT_EQ(*v.find("k10"), Value(0));
    }
  }
}

TEST(Objects, RepeatedKeyKeepsTheLastValue) {
  const Value v = parsed(R"({"a":1,"b":2,"a":3,"a":{"x":4}})");
  ASSERT_EQ(v.as_object().size(), 2u);
  EXPECT_EQ(*v.find("a"), parsed(R"({"x":4})"));
  EXPECT_EQ(*v.find("b"), Value(2));
}

TEST(Objects, RepeatedKeysReported) {
  auto r = qor_json::parse_reporting(R"({"x":[{"k~/":1,"z":0,"k~/":2}],"a":1,"a":2,"q":{"y":1}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->repeated_keys, (std::vector<std::string>{"/x/0/k~0~1", "/a"}));
  EXPECT_EQ(*r->value.find("a"), Value(2));
  EXPECT_EQ(*r->value.find("x")->as_array()[0].find("k~/"), Value(2));

  // Keys of one object in byte order; the empty key has the pointer "/".
  auto several = qor_json::parse_reporting(R"({"b":1,"":0,"a":1,"b":2,"a":2,"":1,"b":3})");
  ASSERT_TRUE(several.has_value());
  EXPECT_EQ(several->repeated_keys, (std::vector<std::string>{"/", "/a", "/b"}));
  EXPECT_EQ(qor_json::compact(several->value), R"({"":1,"a":2,"b":3})");

  auto clean = qor_json::parse_reporting(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})");
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->repeated_keys.empty());
}

TEST(Objects, RepeatedKeysRefusedAtTheSecondOccurrence) {
  qor_json::ReadOptions opt;
  opt.refuse_repeated_keys = true;
  auto r = qor_json::parse("{\"b\":1,\"a\":2,\n \"b\":3,\"a\":4}", opt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().what, "repeated key \"b\"");
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().column, 2u);
  EXPECT_TRUE(qor_json::parse(R"({"b":1,"a":{"b":2}})", opt).has_value());
}

// Objects out of key order are sorted on the reader's stack up to a size
// and by a library sort beyond it: on both sides of that size the last of
// equal keys wins, the repeat is reported, and a refusal names the first
// repeat in text order.
TEST(Objects, UnsortedKeysOnBothSidesOfTheSmallSort) {
  for (const std::size_t n : {2, 5, 15, 16, 17, 40}) {
    // Keys k(n-1) .. k0 in falling order, then k1 and k0 again.
    auto key = [](std::size_t i) { return "k" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    std::string text = "{";
    for (std::size_t i = n; i-- > 0;) text += "\"" + key(i) + "\":" + std::to_string(i) + ",";
    const std::size_t second = text.size();
    text += "\"" + key(1) + "\":\"again\",\"" + key(0) + "\":\"last\"}";
    std::string expected = "{\"" + key(0) + "\":\"last\",\"" + key(1) + "\":\"again\"";
    for (std::size_t i = 2; i < n; ++i) expected += ",\"" + key(i) + "\":" + std::to_string(i);
    expected += "}";

    auto r = qor_json::parse_reporting(text);
    ASSERT_TRUE(r.has_value()) << n;
    EXPECT_EQ(qor_json::compact(r->value), expected) << n;
    EXPECT_EQ(r->repeated_keys, (std::vector<std::string>{"/" + key(0), "/" + key(1)})) << n;

    qor_json::ReadOptions opt;
    opt.refuse_repeated_keys = true;
    auto refused = qor_json::parse(text, opt);
    ASSERT_FALSE(refused.has_value()) << n;
    EXPECT_EQ(refused.error().what, "repeated key \"" + key(1) + "\"") << n;
    EXPECT_EQ(refused.error().offset, second) << n;
  }
}

// An object read or copied whose members own no heap memory is freed
// without visiting them; every way of giving it one that does must be seen.
// The blocks alive after the tree is gone are those before it.
TEST(Objects, FreeingATreeGivesBackEveryBlock) {
  const std::string long_text(40, 'l');
  const std::string plain = R"({"a":1,"b":"short","c":true,"d":null})";
  struct Case {
    const char* name;
    std::string text;
    std::function<void(Value&)> change;
  };
  const std::vector<Case> cases = {
      {"plain", plain, [](Value&) {}},
      {"long string value", R"({"a":1,"b":")" + long_text + R"("})", [](Value&) {}},
      {"long key", R"({"a":1,")" + long_text + R"(":2})", [](Value&) {}},
      {"nested containers", R"({"a":{"b":[1,{"c":2}]},"d":[]})", [](Value&) {}},
      {"repeated keys", R"({"b":1,"a":")" + long_text + R"(","b":")" + long_text + R"("})", [](Value&) {}},
      {"set through operator[]", plain, [&](Value& v) { v.as_object()["b"] = Value(long_text); }},
      {"set through find", plain, [&](Value& v) { *v.find("a") = Value(long_text); }},
      {"set through an iterator", plain, [&](Value& v) { v.as_object().begin()->value = Value(Array{Value(1)}); }},
      {"inserted", plain, [&](Value& v) { v.as_object().insert_or_assign(long_text, Value(1)); }},
      {"copied, then set", plain,
       [&](Value& v) {
         Value copy = v;
         copy.as_object()["c"] = Value(long_text);
         v = std::move(copy);
       }},
      {"moved out, then set", plain,
       [&](Value& v) {
         Object o = std::move(v.as_object());
         o["d"] = Value(long_text);
         v = Value(std::move(o));
       }},
  };
  for (const Case& c : cases) {
    (void)qor_json::parse(c.text);  // the reader's own stacks, kept from here on
    const long before = g_live_blocks.load();
    {
      Value v = parsed(c.text);
      c.change(v);
      Value copy = v;
    }
    EXPECT_EQ(g_live_blocks.load(), before) << c.name;
  }
}

TEST(Objects, EditingKeepsTheOrder) {
  Object o{{"m", 1}, {"c", 2}, {"x", 3}, {"c", 4}};
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(*o.find("c"), Value(4));
  o["a"] = Value("new");
  o.insert_or_assign("m", Value(true));
  o.insert_or_assign("z", Value(nullptr));
  EXPECT_TRUE(o.erase("x"));
  EXPECT_FALSE(o.erase("x"));
  auto taken = o.take("c");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, Value(4));
  EXPECT_FALSE(o.take("c"));
  EXPECT_EQ(qor_json::compact(Value(std::move(o))), R"({"a":"new","m":true,"z":null})");
}

// A read or copied object keeps its members in its value's own block: edits
// within and past that room, moves out of it and assignments over it keep
// every member (ASan sees any member lost, freed twice or left behind).
TEST(Objects, MembersBesideTheirValueSurviveEditsAndMoves) {
  const std::string text = R"({"b":"a string longer than fourteen bytes","d":[1,{"e":2}],"f":{"g":1}})";
  const std::string sorted_rest = R"("d":[1,{"e":2}],"f":{"g":1})";
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied" : "read");
    const Value read = parsed(text);
    Value v = copied ? Value(read) : parsed(text);

    // Within the room: take one, then insert in its place.
    Object& o = v.as_object();
    auto b = o.take("b");
    ASSERT_TRUE(b);
    o["c"] = std::move(*b);
    EXPECT_EQ(qor_json::compact(v), R"({"c":"a string longer than fourteen bytes",)" + sorted_rest + "}");
    // Past the room, at the front and the back.
    o["a"] = Value(1);
    o.insert_or_assign("z", Value("another string past the inline limit"));
    EXPECT_EQ(o.size(), 5u);
    EXPECT_EQ(qor_json::compact(v), R"({"a":1,"c":"a string longer than fourteen bytes",)" + sorted_rest +
                                        R"(,"z":"another string past the inline limit"})");

    // Moved out, the value keeps an empty object that can take members again.
    Value w = parsed(text);
    Object out = std::move(w.as_object());
    EXPECT_TRUE(w.as_object().empty());
    w.as_object()["k"] = Value(true);
    EXPECT_EQ(qor_json::compact(w), R"({"k":true})");
    EXPECT_EQ(qor_json::compact(Value(out)), text);

    // Assigned over a read object, by copy and by move, and put into a new value.
    Value x = parsed(R"({"only":null})");
    x.as_object() = out;
    EXPECT_EQ(x, read);
    Value y = parsed(R"({"p":1,"q":2,"r":3,"s":4})");
    y.as_object() = std::move(x.as_object());
    EXPECT_EQ(y, read);
    EXPECT_TRUE(x.as_object().empty());
    const Value z(std::move(y.as_object()));
    EXPECT_EQ(z, read);
    EXPECT_EQ(Value(out), read);

    // Assigned from an object it holds.
    Value n = parsed(R"({"a":{"b":1,"c":"a string longer than fourteen bytes"}})");
    n.as_object() = std::move(n.find("a")->as_object());
    EXPECT_EQ(qor_json::compact(n), R"({"b":1,"c":"a string longer than fourteen bytes"})");
  }
}

TEST(Values, MoveIsCheapAndCopyIsDeep) {
  static_assert(sizeof(Value) == 16);
  Value a = parsed(R"({"list":[1,2,{"s":"a string longer than fourteen bytes"}]})");
  Value b = a;
  EXPECT_EQ(a, b);
  b.find("list")->as_array().push_back(Value("more"));
  EXPECT_NE(a, b);
  Value c = std::move(a);
  EXPECT_TRUE(a.is_null());  // NOLINT: moved-from is null by contract
  EXPECT_EQ(c.find("list")->as_array().size(), 3u);
  a = c;
  EXPECT_EQ(a, c);
  a = a;  // self-assignment keeps the value
  EXPECT_EQ(a, c);
  // Moved from a value inside its own tree: taken before the tree is freed.
  Value d = parsed(R"({"a":{"b":[1,"a string longer than fourteen bytes"]},"z":2})");
  d = std::move(*d.find("a"));
  EXPECT_EQ(qor_json::compact(d), R"({"b":[1,"a string longer than fourteen bytes"]})");
  d = std::move(d.find("b")->as_array()[1]);
  EXPECT_EQ(d.as_string(), "a string longer than fourteen bytes");

  const qor_json::Shared shared = qor_json::share(std::move(c));
  const qor_json::Shared other = shared;
  EXPECT_EQ(other.get(), shared.get());
}

TEST(Values, StringsAroundTheInlineLimit) {
  for (std::size_t n : {0u, 1u, 13u, 14u, 15u, 100u}) {
    const std::string s(n, 'q');
    Value v(s);
    EXPECT_EQ(v.type(), Type::String);
    EXPECT_EQ(v.as_string(), s);
    Value copy = v;
    Value moved = std::move(v);
    EXPECT_EQ(copy.as_string(), s);
    EXPECT_EQ(moved.as_string(), s);
    EXPECT_EQ(copy, moved);
  }
  // Strings may hold NUL bytes.
  EXPECT_EQ(parsed(R"("a\u0000b")").as_string(), std::string_view("a\0b", 3));
}

TEST(Values, KindsAndCheckedAccessors) {
  const Value v = parsed(R"([null,true,1,"s",[],{}])");
  const Array& a = v.as_array();
  const Type kinds[] = {Type::Null, Type::Boolean, Type::Number, Type::String, Type::Array, Type::Object};
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].type(), kinds[i]);
  EXPECT_EQ(a[1].get_bool(), true);
  EXPECT_FALSE(a[2].get_bool());
  EXPECT_EQ(a[3].get_string(), "s");
  EXPECT_EQ(a[3].get_array(), nullptr);
  EXPECT_NE(a[4].get_array(), nullptr);
  EXPECT_NE(a[5].get_object(), nullptr);
  EXPECT_EQ(a[4].get_object(), nullptr);
}

}  // namespace
