/*
 * Checks two canonical JSON writers against each other: the package's own form and the contract
 * form, which follows JavaScript's number format and key order. Most tests parse a text, write it
 * with both and compare exact bytes. The contract reader is then held to that writer, since it
 * accepts only input that already equals its canonical form. A last test covers the lookup between
 * ledger step names and format numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "qor_json/read.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/ledger_steps.hpp"

namespace canon = qor_package::canon;
using qor_json::Value;

namespace {
// EXPECT is used because ASSERT cannot return from a function with a result. A bad text marks the
// test failed and yields a default Value, so the caller never dereferences an error.
Value parse(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *std::move(v) : Value();
}
}  // namespace

TEST(Canon, NumberFormsOfBothWriters) {
  struct Case {
    const char* text;     // as stored
    const char* package;  // compact package form
    const char* contract;
  };
  // The writers part ways on large numbers. The package form turns a float to exponent form at
  // 1e15, the contract form at 1e21 and with a plus sign. Integers keep their digits in the
  // package form, while the contract form rounds them to a double, so 18446744073709551615 ends in
  // 2000. Both write negative zero as 0.
  const Case cases[] = {
      {"1.0", "1", "1"},
      {"1e2", "100", "100"},
      {"100.0", "100", "100"},
      {"1e15", "1e15", "1000000000000000"},
      {"1e21", "1e21", "1e+21"},
      {"0.000001", "0.000001", "0.000001"},
      {"0.0000001", "1e-7", "1e-7"},
      {"-0.0", "0", "0"},
      {"-0", "0", "0"},
      {"1234.5", "1234.5", "1234.5"},
      {"123456789012345.6", "123456789012345.6", "123456789012345.6"},
      {"2.5e20", "2.5e20", "250000000000000000000"},
      {"1.5e300", "1.5e300", "1.5e+300"},
      {"5e-324", "5e-324", "5e-324"},
      {"18446744073709551615", "18446744073709551615", "18446744073709552000"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854776000"},
      {"9007199254740991", "9007199254740991", "9007199254740991"},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    EXPECT_EQ(canon::compact(v).value(), c.package) << c.text;
    EXPECT_EQ(canon::contract_json(v).value(), c.contract) << c.text;
  }
  EXPECT_EQ(canon::format_float(1e15).value(), "1e15");
  EXPECT_EQ(canon::ecma_number(1e21).value(), "1e+21");
}

TEST(Canon, NonFiniteIsRefused) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(canon::format_float(inf).error().message(), "canonical JSON: inf is not representable");
  EXPECT_EQ(canon::ecma_number(-inf).error().text, "-inf is not representable");
  EXPECT_EQ(canon::ecma_number(std::nan("")).error().text, "NaN is not representable");
  // The infinity sits inside an array inside an object, so the refusal has to travel up from the
  // nested value; no writer returns partial text.
  Value v(qor_json::Object{{"a", qor_json::Array{Value(1), Value(inf)}}});
  EXPECT_FALSE(canon::compact(v));
  EXPECT_FALSE(canon::to_bytes(v));
  EXPECT_FALSE(canon::contract_json(v));
}

TEST(Canon, KeyOrderAndStrings) {
  const Value v = parse(R"({"b":1,"a":2,"B":3,"é":4})");
  EXPECT_EQ(canon::compact(v).value(), "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}");
  EXPECT_EQ(canon::contract_json(v).value(), "{\"B\":3,\"a\":2,\"b\":1,\"\xC3\xA9\":4}");
  // A character above U+FFFF sorts before one in U+E000..U+FFFF in the
  // contract order only.
  const Value w = parse("{\"\xEF\xBC\xA1\":1,\"\xF0\x9F\x98\x80\":2}");
  EXPECT_EQ(canon::compact(w).value(), "{\"\xEF\xBC\xA1\":1,\"\xF0\x9F\x98\x80\":2}");
  EXPECT_EQ(canon::contract_json(w).value(), "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBC\xA1\":1}");
  EXPECT_EQ(canon::string("q\"\\\b\t\n\f\r\x01/\x7f"), "\"q\\\"\\\\\\b\\t\\n\\f\\r\\u0001/\x7f\"");
  auto s = canon::sorted(v.as_object());
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(*s[0].first, "B");
}

// Pretty output indents by two spaces, keeps empty containers closed on one line and ends with a
// newline, which the compact form does not. A line array puts each element on its own line in
// compact form; it is chosen by key name or by full path.
TEST(Canon, PrettyForms) {
  const Value v = parse(R"({"b":[1,{"d":true,"c":[]}],"a":{}})");
  EXPECT_EQ(canon::to_bytes(v).value(),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": [],\n      \"d\": true\n    }\n  ]\n}\n");
  const std::string lined = "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\"c\":[],\"d\":true}\n  ]\n}\n";
  const std::string_view names[] = {"b"};
  EXPECT_EQ(canon::to_bytes_with_line_arrays(v, names).value(), lined);
  const std::vector<std::string> paths[] = {{"b"}};
  EXPECT_EQ(canon::to_bytes_with_line_paths(v, paths).value(), lined);
  EXPECT_EQ(canon::compact(v).value(), R"({"a":{},"b":[1,{"c":[],"d":true}]})");

  // A top-level array is a line array only by the empty path.
  const Value top = parse(R"([{"a":1}])");
  EXPECT_EQ(canon::to_bytes_with_line_arrays(top, names).value(), "[\n  {\n    \"a\": 1\n  }\n]\n");
  // One path with no steps, which selects the root. A name cannot do that, since a top-level array
  // has no key.
  const std::vector<std::string> root[] = {{}};
  EXPECT_EQ(canon::to_bytes_with_line_paths(top, root).value(), "[\n  {\"a\":1}\n]\n");
  EXPECT_EQ(canon::compact(top).value().back(), ']');
}

TEST(Canon, ContractCheck) {
  struct Case {
    const char* bytes;
    const char* path;     // nullptr: accepted
    const char* message;  // prefix of the refusal
  };
  // Byte positions count from zero. With the duplicate key the last value wins: the canonical form
  // is {"a":2}, which first differs at byte 5. The bound is checked before the form, so 1e300 is
  // refused as too large although its spelling is not canonical either. A slash in a key becomes
  // ~1 in the reported path.
  const Case cases[] = {
      {R"({"a":[1,2],"b":"x"})", nullptr, ""},
      {"9007199254740991", nullptr, ""},
      {"{\"a\":1}\n", "", "not in the contract's canonical form (it differs from canonicalJson at byte 7; 8 bytes, the canonical form has 7)"},
      {R"({"a": 1})", "", "not in the contract's canonical form (it differs from canonicalJson at byte 5; 8 bytes, the canonical form has 7)"},
      {R"({"b":1,"a":2})", "", "not in the contract's canonical form (it differs from canonicalJson at byte 2;"},
      {R"({"a":1,"a":2})", "", "not in the contract's canonical form (it differs from canonicalJson at byte 5; 13 bytes, the canonical form has 7)"},
      {R"({"x":1.0})", "", "not in the contract's canonical form (it differs from canonicalJson at byte 6;"},
      {"9007199254740992", "", "a number beyond"},
      {"-9007199254740992", "", "a number beyond"},
      {R"({"x":[0,0,0,{"a/b":18446744073709551615}]})", "/x/3/a~1b", "a number beyond \xC2\xB1(2^53 \xE2\x88\x92 1), which a JavaScript number cannot hold exactly"},
      {R"({"x":1e300})", "/x", "a number beyond"},
      {"{", "", "not JSON: "},
  };
  for (const auto& c : cases) {
    auto r = canon::contract_parse(c.bytes);
    if (!c.path) {
      EXPECT_TRUE(r) << c.bytes << ": " << (r ? "" : r.error().message);
      continue;
    }
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().path, c.path) << c.bytes;
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().message.rfind(c.message, 0), 0u) << c.bytes << ": " << r.error().message;
  }
  EXPECT_EQ(canon::first_out_of_bound(parse("[1,-9007199254740991]"), "/p"), std::nullopt);
  // The given path is the prefix that array indexes are added to, here 1 and then 0. The bound
  // itself, 9007199254740991, is still allowed with either sign.
  EXPECT_EQ(canon::first_out_of_bound(parse("[1,[9007199254740992.5]]"), "/p"), "/p/1/0");
}

// Names are matched with their case, so "Create" finds nothing. Numbers start at 1, and both 0 and
// 16, one past the highest step checked here, give an empty result.
TEST(LedgerSteps, Lookups) {
  using namespace qor_package::ledger;
  EXPECT_EQ(step_format("create"), 1u);
  EXPECT_EQ(step_format("host-mix"), 13u);
  EXPECT_EQ(step_format("track-alt-group"), 15u);
  EXPECT_EQ(step_format("Create"), std::nullopt);
  EXPECT_EQ(step_name(0), std::nullopt);
  EXPECT_EQ(step_name(16), std::nullopt);
  EXPECT_EQ(step_name(5), "tracktion-builtins");
  static_assert(format::kVolumeAutomation == 10);
}
