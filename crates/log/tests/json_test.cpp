/*
 * Checks the JSON text that the log writes, byte for byte. The push functions append to a string
 * the caller owns and never clear it, so the small helpers start from an empty one, and tests that
 * reuse a buffer clear it in between. A full log line comes from three steps in a fixed order:
 * push_head, push_fields, then a closing brace with a line feed. The last test runs that whole
 * path, while the earlier ones pin strings, numbers, field lists and times on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "qor_log/json.hpp"

using namespace qor_log;

namespace {
std::string str(std::string_view s) {
  std::string b;
  json::push_str(b, s);
  return b;
}
std::string val(const Value& v) {
  std::string b;
  json::push_value(b, v);
  return b;
}
std::string ts(std::uint64_t ns) {
  std::string b;
  json::push_ts(b, ns);
  return b;
}
}  // namespace

TEST(JsonStr, Escapes) {
  struct Case {
    // std::string and not const char*, because one input holds a NUL byte and needs its explicit
    // length of 6; a C string would end there.
    std::string in;
    std::string out;
  };
  // In the third case the literal is split before "e", since a hex escape takes every hex digit
  // that follows and \xA8e would be one escape.
  const Case cases[] = {
      {"", R"("")"},
      {"plain/text", R"("plain/text")"},  // the solidus is not escaped
      {"a\"b\\c\td\xE2\x80\xA8" "e", R"("a\"b\\c\td\u2028e")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1b\x1f", 6), R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"\xE2\x80\xA9", R"("\u2029")"},
      {"\x7f", "\"\x7f\""},                                  // DEL is copied
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5\""},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},                  // neighbour of U+2028 is copied
      // invalid UTF-8 becomes U+FFFD, one per bad byte, so the line stays UTF-8
      {"a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong "/"
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(str(c.in), c.out) << c.in;
}

TEST(JsonValue, Numbers) {
  struct Case {
    Value v;
    const char* out;
  };
  // Doubles come out in the shortest digits that read back to the same value and without an
  // exponent, so 1e21 is written as 22 digits. A whole double has no ".0": 100.0 gives "100". JSON
  // has no NaN or infinity, so these become null, as does an empty optional.
  const Case cases[] = {
      {Value(std::uint64_t{0}), "0"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::int64_t{-1}), "-1"},
      {Value(42), "42"},
      {Value(0.1), "0.1"},
      {Value(100.0), "100"},
      {Value(1.0), "1"},
      {Value(-0.0), "-0"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1.5e-7), "0.00000015"},
      {Value(0.30000001192092896), "0.30000001192092896"},
      {Value(std::nan("")), "null"},
      {Value(std::numeric_limits<double>::infinity()), "null"},
      {Value(-std::numeric_limits<double>::infinity()), "null"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(), "null"},
      {Value(nullptr), "null"},
      {Value(std::optional<int>{}), "null"},
      {Value(std::optional<int>{7}), "7"},
      {Value("x\"y"), R"("x\"y")"},
      {Value::fixed("fixed"), R"("fixed")"},
  };
  for (const auto& c : cases) EXPECT_EQ(val(c.v), c.out);
  // the smallest subnormal still prints positionally and reads back
  const std::string tiny = val(Value(std::numeric_limits<double>::denorm_min()));
  // The value is about 4.94e-324, for which the single digit 5 is enough to read back, so the text
  // is "0.", a run of zeros and one 5.
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  EXPECT_EQ(std::strtod(tiny.c_str(), nullptr), std::numeric_limits<double>::denorm_min());
  // About 1.8e308 has 309 digits before the point, and nothing follows them.
  EXPECT_EQ(val(Value(std::numeric_limits<double>::max())).size(), 309u);
}

TEST(JsonValue, TextsAreCopied) {
  std::string source = "before";
  const Value v(source);
  // The new text has the same length, so a Value that merely pointed at the source would now read
  // "after!".
  source = "after!";
  EXPECT_EQ(v.as_text(), "before");
  EXPECT_EQ(v.kind(), Value::Kind::Text);
}

TEST(JsonFields, OrderKeptDuplicatesWritten) {
  std::string b;
  json::push_fields(b, {});
  EXPECT_EQ(b, "{}");
  b.clear();
  // The second "z" neither replaces nor merges with the first, and the keys are escaped in the
  // same way as text values.
  json::push_fields(b, {{"z", 1}, {"a", "t"}, {"z", nullptr}, {"q\"", 2.5}});
  EXPECT_EQ(b, R"({"z":1,"a":"t","z":null,"q\"":2.5})");
}

TEST(JsonTime, TsAndStamp) {
  struct Case {
    std::uint64_t ns;
    const char* ts;
    const char* stamp;
  };
  // The two leap days check the calendar arithmetic, 2000 being a leap year because 400 divides
  // it. The last row is the largest 64-bit count: 18446744073 s and 709551615 ns, cut to .709551.
  const Case cases[] = {
      {1'700'000'000'123'456'789ULL, "\"2023-11-14T22:13:20.123456Z\"", "20231114T221320Z"},
      {0, "\"1970-01-01T00:00:00.000000Z\"", "19700101T000000Z"},
      {999, "\"1970-01-01T00:00:00.000000Z\"", "19700101T000000Z"},  // truncated, not rounded
      {951'782'400'999'999'999ULL, "\"2000-02-29T00:00:00.999999Z\"", "20000229T000000Z"},
      {1'709'251'199'000'000'000ULL, "\"2024-02-29T23:59:59.000000Z\"", "20240229T235959Z"},
      {18'446'744'073'709'551'615ULL, "\"2554-07-21T23:34:33.709551Z\"", "25540721T233433Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ts(c.ns), c.ts);
    EXPECT_EQ(json::utc_stamp(c.ns), c.stamp);
  }
}

TEST(JsonHead, KeyOrderAndNulls) {
  std::string b;
  // push_head leaves the object open right after "fields":, so push_fields must come next and the
  // caller adds the closing brace.
  json::push_head(b, 1'700'000'000'123'456'789ULL, 12345, "warn", "graph", std::nullopt, 7, 4711, "core",
                  std::nullopt, "graph.x");
  json::push_fields(b, {});
  b += "}\n";
  EXPECT_EQ(b,
            "{\"ts\":\"2023-11-14T22:13:20.123456Z\",\"mono\":12345,\"level\":\"warn\",\"area\":\"graph\","
            "\"thread\":null,\"seq\":7,\"pid\":4711,\"comp\":\"core\",\"corr\":null,\"msg\":\"graph.x\","
            "\"fields\":{}}\n");

  b.clear();
  // The thread name and the message pass through the same escaping as other text, so a control
  // byte in a name can't break the line.
  json::push_head(b, 0, 0, "info", "wire", std::string_view("t\x01", 2), 1, 2, "core", "r-1",
                  "m\"\\\t\xE2\x80\xA8");
  json::push_fields(b, {{"n", -3}});
  b += "}\n";
  EXPECT_EQ(b,
            "{\"ts\":\"1970-01-01T00:00:00.000000Z\",\"mono\":0,\"level\":\"info\",\"area\":\"wire\","
            "\"thread\":\"t\\u0001\",\"seq\":1,\"pid\":2,\"comp\":\"core\",\"corr\":\"r-1\","
            "\"msg\":\"m\\\"\\\\\\t\\u2028\",\"fields\":{\"n\":-3}}\n");
  // no raw line feed before the end
  EXPECT_EQ(b.find('\n'), b.size() - 1);
}
