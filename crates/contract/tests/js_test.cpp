/*
 * Pins the edge behaviour of the JavaScript-like value J, its text forms, the text-to-number and
 * bar-length readers, js_sort and the fdlibm functions, mostly through small tables of input and
 * expected result. A null J pointer stands for an absent value throughout, which is distinct from
 * a J holding null. Text cases enter through js::parse or the generic qor_json parser, and the two
 * give different member orders. Where the sign of a zero matters, the tests compare bit patterns
 * or the sign bit, since == cannot tell the zeros apart.
 */
#include <gtest/gtest.h>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qor_contract/canonical.hpp"
#include "qor_contract/fdlibm.hpp"
#include "qor_contract/js.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/parse.hpp"
#include "qor_contract/time.hpp"

namespace {

using namespace qor_contract;
using js::J;
using json = qor_json::Value;

// Only meant for values that hold a number; to_json turns NaN and the infinities into null, so
// those are tested with is_null instead.
qor_json::NumberRep rep(const qor_json::Value& v) { return v.as_number().rep; }

// A helper that returns a value cannot use ASSERT, so a parse failure is recorded with the text
// and the test goes on with a default value.
qor_json::Value js_value(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : qor_json::Value();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

J P(std::string_view text) {
  auto v = js::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : J();
}

// Keeps the object's own iteration order, which is what the callers compare.
std::vector<std::string> keys(const J& v) {
  std::vector<std::string> out;
  for (auto [k, _] : v.as_object()) out.push_back(k);
  return out;
}

TEST(JPredicates, TruthinessAndStrictEquality) {
  J zero(0.0), nzero(-0.0), nan(kNaN), empty(""), s0("0"), sf("false"), arr(js::Array{}), obj(js::Object{});
  J null;
  EXPECT_FALSE(js::truthy(nullptr));
  for (const J* v : {&null, &zero, &nzero, &nan, &empty}) EXPECT_FALSE(js::truthy(v)) << js::stringify(*v);
  // Non-empty strings are true whatever they spell, so "0" and "false" count as true, and so do an
  // empty array and an empty object.
  for (const J* v : {&s0, &sf, &arr, &obj}) EXPECT_TRUE(js::truthy(v)) << js::stringify(*v);

  J a("a"), a2("a");
  EXPECT_TRUE(js::strict_eq(nullptr, nullptr));
  // Absent and null differ here, although both are false to truthy().
  EXPECT_FALSE(js::strict_eq(nullptr, &null));
  EXPECT_TRUE(js::strict_eq(&zero, &nzero));
  EXPECT_FALSE(js::strict_eq(&nan, &nan));
  EXPECT_TRUE(js::strict_eq(&a, &a2));
  // Even the same pointer on both sides gives false for arrays and objects, so strict_eq cannot
  // serve as an identity check.
  EXPECT_FALSE(js::strict_eq(&arr, &arr));
  EXPECT_FALSE(js::strict_eq(&obj, &obj));
}

TEST(JEquality, StructuralWithFloatRules) {
  EXPECT_FALSE(P("[1]") == P("[1, 2]"));
  // A NaN makes any container holding it unequal, even to an identical one.
  EXPECT_FALSE(J(js::Array{J(kNaN)}) == J(js::Array{J(kNaN)}));
  // Member order is part of equality: the same members written in another order compare unequal.
  EXPECT_FALSE(P(R"({"a":1,"b":2})") == P(R"({"b":2,"a":1})"));
  EXPECT_TRUE(P(R"({"a":[1,{"x":null}]})") == P(R"({"a":[1,{"x":null}]})"));
  EXPECT_TRUE(J(0.0) == J(-0.0));
  EXPECT_FALSE(J(1.0) == J("1"));
}

TEST(JConversion, FromAndToTheGenericValue) {
  // Integer-like keys come first in numeric order, 9 before 10. The text names b before a, yet a
  // is listed first, so source order does not survive the generic value as it does through
  // js::parse.
  J o = J::from_json(js_value(R"({"b":1,"a":2,"10":3,"9":4})"));
  EXPECT_EQ(keys(o), (std::vector<std::string>{"9", "10", "a", "b"}));

  // Whole numbers become integers, unsigned when not negative and signed otherwise; 2.5 has a
  // fraction and stays a double.
  EXPECT_TRUE(rep(J(3.0).to_json()) == qor_json::NumberRep::U64);
  EXPECT_TRUE(rep(J(-3.0).to_json()) == qor_json::NumberRep::I64);
  EXPECT_TRUE(rep(J(2.5).to_json()) == qor_json::NumberRep::F64);
  EXPECT_EQ(qor_json::compact(J(-0.0).to_json()), "0");
  // The integer form ends at 2^53 - 1, the last value below which every whole number has its own
  // double. 2^53 itself stays a double.
  EXPECT_TRUE(rep(J(9007199254740992.0).to_json()) == qor_json::NumberRep::F64);
  EXPECT_TRUE(rep(J(9007199254740991.0).to_json()) == qor_json::NumberRep::U64);
  for (double x : {kNaN, kInf, -kInf}) EXPECT_TRUE(J(x).to_json().is_null());
  // The sign of zero survives from_json but not to_json, which writes -0.0 as 0 above.
  EXPECT_TRUE(std::signbit(J::from_json(json::f64(-0.0)).as_number()));
  // 2^64 - 1 has no exact double and rounds up to 2^64.
  EXPECT_EQ(J::from_json(json::u64(18446744073709551615ull)).as_number(), 18446744073709551616.0);
}

TEST(JGet, OnlyObjectsHaveMembers) {
  // Array indexes and string lengths are not members, so get() finds nothing on either, while an
  // object key spelled "0" is found below.
  EXPECT_EQ(P("[1]").get("0"), nullptr);
  EXPECT_EQ(J("abc").get("length"), nullptr);
  J o = P(R"({"0":1})");
  ASSERT_NE(o.get("0"), nullptr);
  EXPECT_EQ(o.get("0")->as_number(), 1);
  EXPECT_TRUE(P("[1,2]").values().empty());
  // js::parse keeps b before a, so values() yields 1 and then 2.
  J ba = P(R"({"b":1,"a":2})");
  auto vs = ba.values();
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[0]->as_number(), 1);
  EXPECT_EQ(vs[1]->as_number(), 2);
}

TEST(JMarks, PrototypeNamesAndIdValues) {
  EXPECT_TRUE(js::is_prototype_name("toString"));
  // The match is exact: another case, a trailing space, the empty string and the word "prototype"
  // itself all miss.
  for (const char* s : {"ToString", "prototype", "__proto__ ", ""}) EXPECT_FALSE(js::is_prototype_name(s)) << s;

  // Two things mark a document at any depth: a prototype name as a key, or as the string value of
  // a key that is "id" or ends in "Id". "ID" and "name" do not qualify, nor does a plain array
  // element.
  struct Case {
    const char* doc;
    bool marked;
  } cases[] = {
      {R"({"constructor":1})", true},       {R"({"sceneId":"__proto__"})", true},
      {R"({"Id":"valueOf"})", true},        {R"({"id":"toString"})", true},
      {R"({"name":"toString"})", false},    {R"({"ID":"toString"})", false},
      {R"({"id":{"x":{"valueOf":1}}})", true}, {R"([{"a":[{"hasOwnProperty":0}]}])", true},
      {R"({"a":[1,"toString"]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(js::holds_mark(P(c.doc)), c.marked) << c.doc;
}

// Inserting under an existing key replaces its value, so the mark must be worked out from what the
// object holds now. A flag that was only ever set would fail the second check.
TEST(JMarks, MarksFollowReplaceAndRemove) {
  J o = P(R"({"a":{"constructor":1},"b":2})");
  auto& m = o.as_object();
  EXPECT_TRUE(m.any_mark());
  m.insert("a", P(R"({"fine":1})"));
  EXPECT_FALSE(m.any_mark());
  m.insert("a", P(R"({"constructor":1})"));
  EXPECT_TRUE(m.any_mark());
  m.remove("a");
  EXPECT_FALSE(m.any_mark());
}

TEST(JMarks, FindsTheFirstPrototypeNameWithItsPath) {
  // The path joins keys and zero-based array indexes with slashes, so the second element of "a"
  // gives /a/1. The flag decides whether values of id keys are searched as well as keys.
  auto r = js::find_prototype_name(P(R"({"a":[{"b":1},{"constructor":2}]})"), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "/a/1/constructor");
  EXPECT_EQ(r->second, "constructor");

  J ids = P(R"({"layers":{"x":{"trackId":"hasOwnProperty"}}})");
  r = js::find_prototype_name(ids, true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "/layers/x/trackId");
  EXPECT_EQ(r->second, "hasOwnProperty");
  EXPECT_FALSE(js::find_prototype_name(ids, false));

  // "First" means document order: z is written before a, so its toString wins over valueOf.
  r = js::find_prototype_name(P(R"({"z":{"toString":1},"a":{"valueOf":1}})"), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "/z/toString");
  EXPECT_FALSE(js::find_prototype_name(P(R"({"a":[1,{"b":"c"}]})"), true));
}

TEST(JText, CanonicalAndPropertyOrder) {
  js::Object m;
  m.insert("b", J(1.0));
  m.insert("a", P(R"([true,null,"x"])"));
  m.insert("10", J(2.0));
  m.insert("9", J(3.0));
  J o(m);
  // Canonical text sorts keys as strings, so "10" precedes "9". stringify puts integer-like keys
  // first by number and then the rest in insertion order, which gives 9, 10, b, a.
  EXPECT_EQ(js::canonical(o), R"({"10":2,"9":3,"a":[true,null,"x"],"b":1})");
  EXPECT_EQ(js::stringify(o), R"({"9":3,"10":2,"b":1,"a":[true,null,"x"]})");
  EXPECT_EQ(js::canonical(P("{\"\u00e9\":1,\"z\":2}")), "{\"z\":2,\"\u00e9\":1}");
  // Keys sort by UTF-16 code unit. U+1F600 starts with the surrogate D83D, which is below FF61, so
  // it comes first; comparing UTF-8 bytes (F0 against EF) would reverse the two.
  EXPECT_EQ(js::canonical(P("{\"\uff61\":1,\"\U0001F600\":2}")), "{\"\U0001F600\":2,\"\uff61\":1}");
  EXPECT_EQ(js::canonical_opt(nullptr), "null");
  EXPECT_EQ(js::canonical(J(js::Array{J(kNaN), J(-kInf)})), "[null,null]");
  EXPECT_EQ(canonical::canonical_json(js_value(R"({"b":[1.5,-0.0],"a":{}})")), R"({"a":{},"b":[1.5,0]})");
}

TEST(JText, StringEscapes) {
  std::string out;
  canonical::js_string("\t\"\x1f", out);
  EXPECT_EQ(out, "\"\\t\\\"\\u001f\"");
  out.clear();
  // The slash, U+2028 and 0x7F are written raw. Control characters use the short escape where one
  // exists and otherwise four lower-case hex digits.
  canonical::js_string("a/b\u2028\x7f\\\b\f\n\r\x01", out);
  EXPECT_EQ(out, "\"a/b\u2028\x7f\\\\\\b\\f\\n\\r\\u0001\"");
}

// Digits are the shortest that read back to the same double. Plain notation runs from 1e-6 up to
// just below 1e21, with exponents outside that. 2^-24 is exactly 5.9604644775390625e-8, so
// 16-digit forms ending in 2 and 3 are equally near, and the table fixes the 3.
TEST(JText, NumberForms) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {100, "100"},
      {25.0, "25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345678901234568e20, "123456789012345680000"},
      {0.000001, "0.000001"},
      {0.0000125, "0.0000125"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1.23e-18, "1.23e-18"},
      {-1.5, "-1.5"},
      {-0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {9007199254740992.0, "9007199254740992"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::ldexp(1.0, -24), "5.960464477539063e-8"},
      {std::ldexp(1.0, -44), "5.684341886080802e-14"},
      {std::ldexp(1.0, 89), "6.189700196426902e+26"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical::js_number(c.x), c.text) << c.text;
  // num_str names the non-finite values, whereas js_number must yield valid JSON and writes null
  // for them.
  EXPECT_EQ(js::num_str(kNaN), "NaN");
  EXPECT_EQ(js::num_str(kInf), "Infinity");
  EXPECT_EQ(js::num_str(-kInf), "-Infinity");
  EXPECT_EQ(js::num_str(-0.0), "0");
}

TEST(JText, StringConversion) {
  EXPECT_EQ(js::js_str(nullptr), "undefined");
  // Nested arrays flatten into the same comma list and a null element becomes empty text, so
  // [2,null] gives "2," and the whole gives "1,2,,a". A null on its own still reads "null" below.
  J a = P(R"([1,[2,null],"a"])");
  EXPECT_EQ(js::js_str(&a), "1,2,,a");
  J e = P("[]"), o = P("{}"), big(1e21), nan(kNaN), nul;
  EXPECT_EQ(js::js_str(&e), "");
  EXPECT_EQ(js::js_str(&o), "[object Object]");
  EXPECT_EQ(js::js_str(&big), "1e+21");
  EXPECT_EQ(js::js_str(&nan), "NaN");
  EXPECT_EQ(js::js_str(&nul), "null");
  EXPECT_TRUE(js::or_null(nullptr).is_null());
}

TEST(TextToNumber, FollowsNumberConversion) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"  12  ", 12}, {"", 0}, {"   ", 0}, {"0x1F", 31}, {"0X1f", 31}, {"0x+1F", 31}, {"1e3", 1000},
      {".5", 0.5}, {"+.5", 0.5}, {"5.", 5}, {"Infinity", kInf}, {"+Infinity", kInf}, {"-Infinity", -kInf},
      {"\u0085" "7\u0085", 7}, {"\uFEFF" "8\uFEFF", 8}, {"1e400", kInf}, {"-1e-400", -0.0},
      {"9007199254740993", 9007199254740992.0}, {"0xffffffffffffffff", 18446744073709551616.0},
  };
  // Comparing bits makes -1e-400 count only if it underflows to -0.0. The table also shows U+0085
  // and U+FEFF being trimmed, and 2^53 + 1 rounding down to the even neighbour.
  for (const auto& c : cases) {
    double got = time::js_number(c.text);
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(c.want)) << c.text;
  }
  EXPECT_TRUE(std::signbit(time::js_number("-0")));
  // NaN has many bit patterns, so these inputs get their own check. Hex digits must fit in 64
  // bits: sixteen f digits round to 2^64, while one digit more is NaN. "0b11" is refused here,
  // although treatments::js_string_number reads binary.
  for (const char* t : {"0x", "0x+", "0x-", "-0x10", "0x10000000000000000", ".", "1e", "infinity", "1_000", "0b11",
                        "1 2", "--1", "e5", "0x1G"})
    EXPECT_TRUE(std::isnan(time::js_number(t))) << t;
}

// The length is numerator * 4 / denominator in quarter notes, so 7/8 gives 3.5. Zero, negative or
// fractional parts, a missing or extra part and non-numeric text all fall back to 4.
TEST(BarLength, FromTimeSignature) {
  struct Case {
    const char* sig;
    double qn;
  } cases[] = {{"4/4", 4},   {"3/4", 3},       {"6/8", 3},  {"7/8", 3.5}, {"5/16", 1.25}, {"12/8", 6},
               {"1/3", 4.0 / 3}, {" 6 / 8 ", 3}, {"0/4", 4},  {"4/0", 4},   {"-3/4", 4},    {"3.5/4", 4},
               {"4", 4},   {"4/4/4", 4},     {"x/4", 4},  {"", 4}};
  for (const auto& c : cases) EXPECT_EQ(time::qn_per_bar(c.sig), c.qn) << c.sig;
  EXPECT_EQ(time::qn_per_bar("1/3"), 1.3333333333333333);
}

TEST(JsSort, StableMergeWithDefinedOrderForNaN) {
  std::vector<double> a = {3, 1, 2};
  js::js_sort(a, [](double x, double y) { return x < y; });
  EXPECT_EQ(a, (std::vector<double>{1, 2, 3}));

  // Three entries share the key 1 and must keep their input order b, c, a; sorting on the whole
  // pair would put a first.
  std::vector<std::pair<int, char>> p = {{2, 'a'}, {1, 'b'}, {1, 'c'}, {0, 'x'}, {1, 'a'}};
  js::js_sort(p, [](auto& x, auto& y) { return x.first < y.first; });
  EXPECT_EQ(p, (std::vector<std::pair<int, char>>{{0, 'x'}, {1, 'b'}, {1, 'c'}, {1, 'a'}, {2, 'a'}}));

  // Every comparison with NaN is false, which breaks the strict weak ordering std::sort requires.
  // Here 1 stays behind NaN, then 0 is merged in: it does not pass NaN but does pass 1, giving
  // NaN, 0, 1.
  std::vector<double> n = {kNaN, 1, 0};
  js::js_sort(n, [](double x, double y) { return x - y < 0; });
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_EQ(n[1], 0);
  EXPECT_EQ(n[2], 1);

  // Zero or one element needs no comparison, so the comparator must not be called.
  int asked = 0;
  std::vector<int> one = {1}, none;
  js::js_sort(one, [&](int, int) { return ++asked, false; });
  js::js_sort(none, [&](int, int) { return ++asked, false; });
  EXPECT_EQ(asked, 0);

  // Clip order: by "bar", then "atBeats"; a clip without "bar" (NaN) never
  // passes the one before it.
  std::vector<J> clips = {P(R"({"bar":2})"), P(R"({"atBeats":0})"), P(R"({"bar":1})")};
  // A missing or non-number member becomes NaN, which makes both the < and > tests below false.
  auto num = [](const J& c, const char* k) {
    const J* v = c.get(k);
    return v && v->is_number() ? v->as_number() : kNaN;
  };
  // The later element is the first argument, and true moves it ahead. The result depends on which
  // pairs are compared: {"bar":1} meets {"bar":2} first and goes ahead of it. Were it compared
  // first with its neighbour without a bar, it would stay last.
  js::js_sort(clips, [&](const J& r, const J& l) {
    double d = num(r, "bar") - num(l, "bar");
    if (d < 0) return true;
    if (d > 0) return false;
    return num(r, "atBeats") < num(l, "atBeats");
  });
  EXPECT_EQ(js::stringify(J(clips)), R"([{"bar":1},{"bar":2},{"atBeats":0}])");

  std::vector<std::string> rec = {"b", "a", "10", "9"};
  js::js_sort(rec, [](const std::string& r, const std::string& l) { return omap::utf16_cmp(r, l) < 0; });
  EXPECT_EQ(rec, (std::vector<std::string>{"10", "9", "a", "b"}));
}

TEST(JsSort, TreatmentsByBarThenId) {
  std::vector<J> ts = {P(R"({"bar":2,"id":"b"})"), P(R"({"bar":1,"id":"z"})"), P(R"({"bar":2,"id":"a"})"),
                       P(R"({"bar":2,"id":7})"),    P(R"({"bar":2})"),           P(R"({"bar":1,"id":"\uff61"})"),
                       P(R"({"bar":1,"id":"\ud83d\ude00"})")};
  // Ids compare as text by UTF-16 unit. The number 7 acts as "7" and sorts before "a", and a
  // missing id acts as "undefined" and sorts after "b".
  js::js_sort(ts, [](const J& r, const J& l) { return ops::compare_treatments(r, l) < 0; });
  EXPECT_EQ(js::stringify(J(ts)),
            "[{\"bar\":1,\"id\":\"z\"},{\"bar\":1,\"id\":\"\U0001F600\"},{\"bar\":1,\"id\":\"\uff61\"},"
            "{\"bar\":2,\"id\":7},{\"bar\":2,\"id\":\"a\"},{\"bar\":2,\"id\":\"b\"},{\"bar\":2}]");
  // A treatment without a bar compares by id alone against every other.
  EXPECT_EQ(ops::compare_treatments(P(R"({"id":"a"})"), P(R"({"bar":1,"id":"b"})")), std::weak_ordering::less);
  // A value that is not an object has no id either, so it ties with an id spelled "undefined".
  EXPECT_EQ(ops::compare_treatments(J(1.0), P(R"({"id":"undefined"})")), std::weak_ordering::equivalent);
}

// Tells 0.0 from -0.0, which compare equal as doubles.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// These are the JavaScript rules, not those of C: std::pow gives 1 for a base of 1 with any
// exponent and for -1 to an infinite power, where this pow gives NaN.
TEST(Fdlibm, PowSpecialValues) {
  using fdlibm::pow;
  for (auto [x, y] : std::vector<std::pair<double, double>>{{1, kNaN}, {1, kInf}, {-1, -kInf}, {-1, kInf}, {-8, 1.0 / 3}})
    EXPECT_TRUE(std::isnan(pow(x, y))) << x << " " << y;
  EXPECT_EQ(pow(kNaN, 0), 1);
  EXPECT_EQ(pow(kNaN, -0.0), 1);
  EXPECT_EQ(bits(pow(0.5, kInf)), bits(0.0));
  EXPECT_EQ(pow(0.5, -kInf), kInf);
  EXPECT_EQ(pow(-8, 3), -512);
  EXPECT_EQ(pow(-0.0, -1), -kInf);
  // The sign of a negative zero or infinity survives only an odd whole exponent, so 3 gives -0.0
  // and 0.5 gives 0.0.
  EXPECT_EQ(bits(pow(-0.0, 3)), bits(-0.0));
  EXPECT_EQ(bits(pow(-0.0, 0.5)), bits(0.0));
  EXPECT_EQ(pow(-kInf, 3), -kInf);
  EXPECT_EQ(bits(pow(-kInf, -3)), bits(-0.0));
  EXPECT_EQ(pow(2, 0.5), std::sqrt(2.0));
  EXPECT_EQ(pow(10, -2), 0.01);
  EXPECT_EQ(pow(2, 1024), kInf);
  EXPECT_EQ(pow(2, -1074), 5e-324);
  // 2^-1075 lies halfway between zero and the smallest double, 2^-1074, and rounds to the even
  // one, zero.
  EXPECT_EQ(bits(pow(2, -1075)), bits(0.0));
  // 3e9 does not fit a signed 32-bit integer, so oddness must be found without such a cast: the
  // even exponent gives 0.0 and the next one -0.0.
  EXPECT_EQ(bits(pow(-0.5, 3e9)), bits(0.0));
  EXPECT_EQ(bits(pow(-0.5, 3e9 + 1)), bits(-0.0));
  // About e^1000, beyond the largest double near e^709.8; the line below is about e^-5 and must
  // stay finite and accurate with a huge exponent.
  EXPECT_EQ(pow(1.0000001, 1e10), kInf);
  EXPECT_NEAR(pow(0.9999999999, 5e10), 0.0067379442099, 1e-12);
}

TEST(Fdlibm, Logarithms) {
  EXPECT_EQ(bits(fdlibm::log(1)), bits(0.0));
  EXPECT_EQ(bits(fdlibm::log10(1)), bits(0.0));
  EXPECT_EQ(fdlibm::log(0), -kInf);
  EXPECT_EQ(fdlibm::log10(-0.0), -kInf);
  EXPECT_TRUE(std::isnan(fdlibm::log(-1)));
  EXPECT_TRUE(std::isnan(fdlibm::log10(-1)));
  EXPECT_EQ(fdlibm::log10(kInf), kInf);
  EXPECT_EQ(fdlibm::log10(1000), 3);
  EXPECT_EQ(fdlibm::log(std::exp(1.0)), 1);
  // The smallest subnormal is 2^-1074, so its logarithm is -1074 * ln 2.
  EXPECT_EQ(fdlibm::log(5e-324), -744.4400719213812);
}

TEST(Fdlibm, FusedStepsChangeSomeResults) {
  // The fused evaluation is what the front-end computes; it differs from the
  // plain one in the last bit for a few percent of arguments, so a port that
  // lost its fused steps shows here. The plain form is checked bit for bit
  // against an x86-64 JavaScript engine by the differential test.
  int log_diff = 0, pow_diff = 0;
  // x runs evenly from just above 0.5 to 2.0, and each comparison adds 1 when the bits differ.
  for (int i = 1; i <= 20000; ++i) {
    double x = 0.5 + i * (1.5 / 20000);
    log_diff += bits(fdlibm::log(x)) != bits(fdlibm::unfused::log(x));
    pow_diff += bits(fdlibm::pow(x, 7.3)) != bits(fdlibm::unfused::pow(x, 7.3));
  }
  // A count of zero would mean both forms compute the same thing. The upper bound of 2000 is a
  // tenth of the samples, so a port that is wrong more widely fails too.
  EXPECT_GT(log_diff, 0);
  EXPECT_GT(pow_diff, 0);
  EXPECT_LT(log_diff, 2000);
  EXPECT_LT(pow_diff, 2000);
}

}  // namespace
