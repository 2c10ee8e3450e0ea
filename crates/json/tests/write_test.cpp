/*
 * Pins the exact text that the JSON writers append to a string: escapes, number forms, key order,
 * indentation and the refusal of non-finite doubles. Most tests build a Value, directly or through
 * parse_ok, run a writer into a local buffer and compare the whole output, so a change of a single
 * byte shows. Values made by parse_ok keep the number representation chosen by their token, which
 * the number tests rely on. The tests share kExample, which none of them changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qor_json/json.hpp"

namespace {

using qor_json::Array;
using qor_json::FloatForm;
using qor_json::Object;
using qor_json::Value;

// A failed parse is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller then goes on with a null Value.
Value parse_ok(std::string_view text) {
  auto v = qor_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

TEST(StringEscapes, OnlyWhatJsonNeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"\x7f \xC3\xA9 \xE2\x80\xA8", "\"\x7f \xC3\xA9 \xE2\x80\xA8\""},
      {"", "\"\""},
  };
  for (const auto& [text, expected] : cases) {
    std::string out;
    qor_json::append_string(out, text);
    EXPECT_EQ(out, expected);
    // Appended after what the buffer holds, which stays.
    std::string after = "[1,";
    qor_json::append_string(after, text);
    EXPECT_EQ(after, "[1," + expected);
    // Keys are escaped the same way.
    Object o;
    o[text] = Value(1);
    EXPECT_EQ(qor_json::compact(Value(std::move(o))), "{" + expected + ":1}");
  }
}

// The escaping copies sixteen bytes at a time: a byte to escape at every
// place of texts across one, two and three blocks, in values and keys, and
// texts made only of escapes (the most room a text can take).
TEST(StringEscapes, AtEveryPlaceOfABlock) {
  // Takes the text by itself, as a string value, and as key and value of one object, where the
  // second copy starts at another offset in the output.
  auto expect_written = [](const std::string& text, const std::string& expected) {
    std::string out;
    qor_json::append_string(out, text);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(qor_json::compact(Value(text)), expected);
    Object o;
    o[text] = Value(text);
    EXPECT_EQ(qor_json::compact(Value(std::move(o))), "{" + expected + ":" + expected + "}");
  };
  const std::pair<char, std::string> escapes[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}};
  // Lengths up to 40 cover texts shorter than a block, exact multiples of sixteen, and two full
  // blocks with a rest of eight.
  for (std::size_t len = 1; len <= 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (const auto& [c, escaped] : escapes) {
        std::string text(len, '\xC3');  // bytes above 0x7F pass unescaped
        text[at] = c;
        // For length 3, place 1 and a newline, this expects a quote, C3, backslash, n, C3, quote.
        // Runs of C3 are not valid UTF-8, so the writer must also copy such bytes as they are.
        expect_written(text, "\"" + std::string(at, '\xC3') + escaped + std::string(len - at - 1, '\xC3') + "\"");
      }
    }
    // One byte becomes six here: 40 control bytes need 240 characters and two quotes, 242 in all.
    std::string all_control(len, '\x01');
    std::string expected = "\"";
    for (std::size_t i = 0; i < len; ++i) expected += "\\u0001";
    expect_written(all_control, expected + "\"");
  }
}

TEST(CompactWriter, NumbersByRepresentation) {
  // The wire's float form writes doubles so that they read back as doubles.
  EXPECT_EQ(qor_json::compact(parse_ok("[1,1.0,1e2,-0,-1,0.5,18446744073709551615,-9223372036854775808]")),
            "[1,1.0,100.0,-0.0,-1,0.5,18446744073709551615,-9223372036854775808]");
  std::string canon;
  // Canon drops the ".0" and the sign of zero, so 1 and 1.0 give the same text and the difference
  // is lost on reading back.
  ASSERT_TRUE(qor_json::write_compact(canon, parse_ok("[1,1.0,1e2,100.0,-0,0.5,1e15,1e21,1e-7]"), FloatForm::Canon));
  EXPECT_EQ(canon, "[1,1,100,100,0,0.5,1e15,1e21,1e-7]");
}

TEST(CompactWriter, NonFiniteDoubles) {
  // Built in code because JSON has no token for infinity or NaN.
  const Value v(Array{Value(1), Value(std::numeric_limits<double>::infinity()), Value(std::nan(""))});
  EXPECT_EQ(qor_json::compact(v), "[1,null,null]");
  std::string out;
  auto r = qor_json::write_compact(out, v, FloatForm::Canon);
  ASSERT_FALSE(r.has_value());
  // The infinity comes before the NaN in the array, and the writer stops at the first number it
  // refuses.
  EXPECT_EQ(r.error().message(), "inf is not representable");
  std::string pretty;
  auto p = qor_json::write_pretty(pretty, Value(Array{Value(-std::numeric_limits<double>::infinity())}), FloatForm::Canon);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().text, "-inf");
}

TEST(CompactWriter, KeysInByteOrderWhateverTheBuildOrder) {
  Object o;
  // "é" starts with byte 0xC3 and so sorts after the ASCII letters; "B" (0x42) comes before "a"
  // (0x61).
  o["é"] = Value(4);
  o["b"] = Value(1);
  o["a"] = Value(2);
  o["B"] = Value(3);
  EXPECT_EQ(qor_json::compact(Value(std::move(o))), R"({"B":3,"a":2,"b":1,"é":4})");
}

const char* kExample = R"({"b":[1,{"d":true,"c":[]}],"a":{}})";

TEST(PrettyWriter, OneMemberOrElementPerLine) {
  std::string out;
  ASSERT_TRUE(qor_json::write_pretty(out, parse_ok(kExample), FloatForm::Canon));
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": [],\n"
            "      \"d\": true\n"
            "    }\n"
            "  ]\n"
            "}\n");
  // Scalars and empty containers stay on one line, yet still end with a newline.
  for (const char* scalar : {"1", "\"s\"", "null", "[]", "{}"}) {
    std::string s;
    ASSERT_TRUE(qor_json::write_pretty(s, parse_ok(scalar), FloatForm::Canon));
    EXPECT_EQ(s, std::string(scalar) + "\n");
  }
}

TEST(PrettyWriter, LineArraysByKey) {
  const std::string expected =
      "{\n"
      "  \"a\": {},\n"
      "  \"b\": [\n"
      "    1,\n"
      "    {\"c\":[],\"d\":true}\n"
      "  ]\n"
      "}\n";
  // An array under a named key keeps its brackets on separate lines, while its elements are
  // written compactly, one per line.
  const std::vector<std::string> keys{"b"};
  std::string out;
  ASSERT_TRUE(qor_json::write_pretty(out, parse_ok(kExample), FloatForm::Canon, keys));
  EXPECT_EQ(out, expected);

  // "x" does not occur in the document, and a name without a match has no effect.
  const std::string_view view_keys[] = {"x", "b"};
  std::string by_views;
  ASSERT_TRUE(qor_json::write_pretty(by_views, parse_ok(kExample), FloatForm::Canon, view_keys));
  EXPECT_EQ(by_views, expected);

  const std::vector<std::vector<std::string>> paths{{"b"}};
  std::string by_path;
  ASSERT_TRUE(qor_json::write_pretty_paths(by_path, parse_ok(kExample), FloatForm::Canon, paths));
  EXPECT_EQ(by_path, expected);

  // A named key applies at any depth, but never to an array inside an array,
  // and a named key holding an object changes nothing.
  std::string deep;
  const std::vector<std::string> n{"n"};
  // The outer "n" holds an object, so the array under "x" is indented in full. The inner "n" holds
  // an array, so its element [1,2] stays on one line.
  ASSERT_TRUE(qor_json::write_pretty(deep, parse_ok(R"({"n":{"x":[1]},"o":{"n":[[1,2],3]}})"), FloatForm::Canon, n));
  EXPECT_EQ(deep,
            "{\n"
            "  \"n\": {\n"
            "    \"x\": [\n"
            "      1\n"
            "    ]\n"
            "  },\n"
            "  \"o\": {\n"
            "    \"n\": [\n"
            "      [1,2],\n"
            "      3\n"
            "    ]\n"
            "  }\n"
            "}\n");
}

TEST(PrettyWriter, LineArraysByPath) {
  const Value doc = parse_ok(R"([{"k":[[1,2]]},{"k":[{"a":3}]}])");
  const std::string k_lines =
      "[\n"
      "  {\n"
      "    \"k\": [\n"
      "      [1,2]\n"
      "    ]\n"
      "  },\n"
      "  {\n"
      "    \"k\": [\n"
      "      {\"a\":3}\n"
      "    ]\n"
      "  }\n"
      "]\n";
  // By key: the top-level array is never a line array.
  std::string by_key;
  const std::vector<std::string> keys{"k"};
  ASSERT_TRUE(qor_json::write_pretty(by_key, doc, FloatForm::Canon, keys));
  EXPECT_EQ(by_key, k_lines);

  std::string star;
  // The step "*" stands for an element of an array, so this path reaches "k" in both objects.
  const std::vector<std::vector<std::string>> elem_path{{"*", "k"}};
  ASSERT_TRUE(qor_json::write_pretty_paths(star, doc, FloatForm::Canon, elem_path));
  EXPECT_EQ(star, k_lines);

  // The empty path names the document itself.
  std::string root;
  // The inner braces make one path with no steps, which differs from a list with no paths.
  const std::vector<std::vector<std::string>> empty_path{{}};
  ASSERT_TRUE(qor_json::write_pretty_paths(root, doc, FloatForm::Canon, empty_path));
  EXPECT_EQ(root, "[\n  {\"k\":[[1,2]]},\n  {\"k\":[{\"a\":3}]}\n]\n");

  // The key alone is not the path.
  std::string miss;
  // Paths start at the root, which is an array here, so a first step "k" matches nothing and the
  // output equals that of a plain write.
  const std::vector<std::vector<std::string>> key_path{{"k"}};
  ASSERT_TRUE(qor_json::write_pretty_paths(miss, doc, FloatForm::Canon, key_path));
  std::string plain;
  ASSERT_TRUE(qor_json::write_pretty(plain, doc, FloatForm::Canon));
  EXPECT_EQ(miss, plain);
  EXPECT_EQ(plain,
            "[\n  {\n    \"k\": [\n      [\n        1,\n        2\n      ]\n    ]\n  },\n"
            "  {\n    \"k\": [\n      {\n        \"a\": 3\n      }\n    ]\n  }\n]\n");
}

TEST(PrettyWriter, WireFloatsReadBack) {
  const Value doc = parse_ok(R"({"x":[1.0,-0.0,2.5e300,7]})");
  std::string out;
  ASSERT_TRUE(qor_json::write_pretty(out, doc, FloatForm::Wire));
  EXPECT_EQ(out, "{\n  \"x\": [\n    1.0,\n    -0.0,\n    2.5e300,\n    7\n  ]\n}\n");
  // Equality tells 1.0 from 1 and -0.0 from 0.0, so this holds only if the text keeps the ".0" and
  // the sign.
  EXPECT_EQ(parse_ok(out), doc);
}

}  // namespace

namespace {

// Writers append: what the buffer held stays, and a long output grows it correctly.
TEST(CompactWriter, AppendsToWhatTheBufferHolds) {
  Array big;
  // The string lengths run from 0 to 39, so elements differ in size; the whole output is about
  // 186,000 bytes.
  for (int i = 0; i < 5000; ++i) big.push_back(Value(Object{{"i", Value(i)}, {"s", Value(std::string(i % 40, 'z'))}}));
  const Value v(std::move(big));
  const std::string alone = qor_json::compact(v);
  std::string out = "prefix:";
  qor_json::write_compact(out, v);
  EXPECT_EQ(out, "prefix:" + alone);
  ASSERT_TRUE(qor_json::write_compact(out, Value("tail"), FloatForm::Canon));
  EXPECT_EQ(out, "prefix:" + alone + "\"tail\"");

  // A refusal keeps what was appended before the bad number.
  std::string partial = "p";
  auto r = qor_json::write_compact(partial, Value(Array{Value(1), Value(std::nan(""))}), FloatForm::Canon);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text, "NaN");
  // The bracket, the 1 and the comma were already written when the NaN was refused. A caller that
  // needs the old content must cut the buffer back to its earlier length.
  EXPECT_EQ(partial, "p[1,");

  std::string pretty = "x";
  ASSERT_TRUE(qor_json::write_pretty(pretty, Value(Array{Value(1)}), FloatForm::Canon));
  EXPECT_EQ(pretty, "x[\n  1\n]\n");
}

}  // namespace

// A failed comparison of values prints their JSON, not "16-byte object <…>".
TEST(CompactWriter, ATestPrintsAValueAsItsJson) {
  const Value v(Object{{"code", Value(-32602)}, {"message", Value("bad \"x\"")}});
  EXPECT_EQ(testing::PrintToString(v), R"({"code":-32602,"message":"bad \"x\""})");
  // The braces and spaces are googletest's own form for a container; the elements inside are
  // printed as JSON.
  EXPECT_EQ(testing::PrintToString(std::vector<Value>{Value(1), Value()}), "{ 1, null }");
}
