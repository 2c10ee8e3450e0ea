/*
 * Drives the JSON readers of qor_json through tables of texts and checks what they return or
 * refuse. The tree reader is checked against written-out results, errors with their positions and
 * its own output written back by compact. The event and member readers are checked mainly by
 * comparison: helpers from event_tree.hpp return an empty string when two readers agree and a
 * description when they don't, so those tables hold no expected values. The remaining tests pin
 * the depth and size limits, the order of events, and the two checks that run on raw bytes without
 * building a value. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_tree.hpp"
#include "qor_json/json.hpp"

namespace {

using qor_json::Value;

// One text that must be refused, with the message and the place expected for it. The text is a
// std::string because one case holds a NUL byte, which a plain C string would cut off.
struct Refusal {
  std::string text;
  std::string what;
  // Lines and columns count from 1. An unexpected end is placed one past the last byte, so "[1"
  // fails at column 3. A "\r\n" moves the line on by one.
  std::size_t line;
  std::size_t column;
};

TEST(Reader, RefusalsWithTheirPositions) {
  const Refusal cases[] = {
      {"", "unexpected end of input", 1, 1},
      {"  \n ", "unexpected end of input", 2, 2},
      {"[1,]", "unexpected character ']'", 1, 4},
      {"[1 2]", "expected ',' or ']' after an array element", 1, 4},
      {"[1", "unexpected end of input in an array", 1, 3},
      {"{\"a\" 1}", "expected ':' after an object key", 1, 6},
      {"{\"a\":1,}", "expected a string key", 1, 8},
      {"{a:1}", "expected a string key", 1, 2},
      {"{\"a\":1 \"b\":2}", "expected ',' or '}' after an object member", 1, 8},
      {"{\"a\":1", "unexpected end of input in an object", 1, 7},
      {"01", "leading zero in a number", 1, 2},
      {"-01", "leading zero in a number", 1, 3},
      {"1.", "expected a digit after the decimal point", 1, 3},
      {".5", "unexpected character '.'", 1, 1},
      {"1e", "expected a digit in the exponent", 1, 3},
      {"1e+", "expected a digit in the exponent", 1, 4},
      {"-", "expected a digit in a number", 1, 2},
      {"-x", "expected a digit in a number", 1, 2},
      {"+1", "unexpected character '+'", 1, 1},
      {"1e400", "number out of range", 1, 1},
      {"[0, -1e400]", "number out of range", 1, 5},
      {"NaN", "unexpected character 'N'", 1, 1},
      {"Infinity", "unexpected character 'I'", 1, 1},
      {"tru", "invalid literal", 1, 1},
      {"nul", "invalid literal", 1, 1},
      {"True", "unexpected character 'T'", 1, 1},
      {"\"abc", "unexpected end of input in a string", 1, 5},
      {"\"a\\", "unexpected end of input in a string", 1, 4},
      {"\"a\tb\"", "control character in a string", 1, 3},
      {"\"a\nb\"", "control character in a string", 1, 3},
      {"\"\\x\"", "invalid escape", 1, 2},
      {"\"\\U0041\"", "invalid escape", 1, 2},
      {"\"\\u12G4\"", "invalid \\u escape", 1, 4},
      {"\"\\u12\"", "invalid \\u escape", 1, 4},
      {"\"\\ud800\"", "unpaired surrogate in a \\u escape", 1, 2},
      {"\"\\ud800\\u0041\"", "unpaired surrogate in a \\u escape", 1, 2},
      {"\"\\udc00\\ud800\"", "unpaired surrogate in a \\u escape", 1, 2},
      {"\"\xC3\x28\"", "invalid UTF-8 in a string", 1, 2},
      {"\"\x80\"", "invalid UTF-8 in a string", 1, 2},
      {"\"\xC0\xAF\"", "invalid UTF-8 in a string", 1, 2},          // overlong "/"
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 in a string", 1, 2},      // overlong "/"
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string", 1, 2},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in a string", 1, 2},  // above U+10FFFF
      {"\"ok\xE2\x82\"", "invalid UTF-8 in a string", 1, 4},        // cut short
      {"\xEF\xBB\xBF{}", "unexpected byte 0xEF", 1, 1},             // a byte-order mark is not white space
      {"1 2", "trailing characters after the value", 1, 3},
      {"{} {}", "trailing characters after the value", 1, 4},
      {std::string("null\0", 5), "trailing characters after the value", 1, 5},
      {"[\n  1,\n  x]", "unexpected character 'x'", 3, 3},
      {"{\r\n\"a\":\r\n}", "unexpected character '}'", 3, 1},
  };
  for (const Refusal& c : cases) {
    auto r = qor_json::parse(c.text);
    // An accepted text has no error to look at, so the ASSERT leaves the test here and the cases
    // after it don't run. The text is streamed to show which case failed.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().what, c.what) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  // The offset counts bytes from 0 over the whole text, while line and column start at 1. The '3'
  // is byte 7 and its line begins at byte 4, which makes it column 4.
  auto r = qor_json::parse("[1,\n 2 3]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "expected ',' or ']' after an array element at line 2, column 4");
  EXPECT_EQ(r.error().offset, 7u);
}

TEST(Reader, AcceptsEveryFormOfValidText) {
  const std::pair<const char*, const char*> cases[] = {
      {" \t\r\n[ 1 , \"a\" , { \"k\" : [ ] } ] \n", R"([1,"a",{"k":[]}])"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\"",
       "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF\""},
      {R"("\u0001\u001f\u007f")", "\"\\u0001\\u001f\x7f\""},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"\"\"", "\"\""},
      {"{}", "{}"},
      {"[[[]]]", "[[[]]]"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = qor_json::parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().message();
    // Comparing the written form checks the reader and the writer together, so a failure here can
    // come from either.
    EXPECT_EQ(qor_json::compact(*v), expected) << text;
  }
}

// String text is read sixteen bytes at a time, with its UTF-8 checked and
// its one-letter escapes undone inside each block: every piece below is put
// at every offset of a block, after plain text or after an escape (which
// takes the copying path), with enough text after it that no block is the
// text's last.
TEST(Reader, StringTextAtEveryBlockOffset) {
  struct Piece {
    std::string raw;      // between the quotes
    std::string decoded;  // the string read, when it is accepted
    // Left empty for a piece that must be accepted; the loop below chooses its branch by this
    // field.
    std::string what;     // the refusal otherwise
    std::size_t at = 0;   // its offset in raw
  };
  const std::vector<Piece> pieces = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\x94", "\xE2\x80\x94"},
      {"\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9",
       "\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9\xF0\x9F\x8E\xB9"},
      {"caf\xC3\xA9 \\\"x\\\" \xE2\x80\x94\\t\\\\\\/\\n", "caf\xC3\xA9 \"x\" \xE2\x80\x94\t\\/\n"},
      {"\\u00e9\xC3\xA9\\b\\f\\r", "\xC3\xA9\xC3\xA9\b\f\r"},
      {"\\u0041\\u00E9\\u20ac\\uFFFF", "A\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {"\\ud83c\\udfb9\\u0000", std::string("\xF0\x9F\x8E\xB9\0", 5)},
      {"\\udc00", "", "unpaired surrogate in a \\u escape", 0},
      {"\\u00g1", "", "invalid \\u escape", 2},
      {"\xC3\x28", "", "invalid UTF-8 in a string", 0},
      {"ab\xE2\x82z", "", "invalid UTF-8 in a string", 2},
      {"\xC3\xA9\x80", "", "invalid UTF-8 in a string", 2},
      {"\xF0\x9F\x8E\xB9\xED\xA0\x80", "", "invalid UTF-8 in a string", 4},
      {"\xE2\x82\\n", "", "invalid UTF-8 in a string", 0},
      {"\xC3\xA9\x01", "", "control character in a string", 2},
      {"\x01\xC3\x28", "", "control character in a string", 0},
      {"\xC3\x28\x01", "", "invalid UTF-8 in a string", 0},
      {"\xC3\xA9\\x", "", "invalid escape", 2},
      {"\\n\\u12zz", "", "invalid \\u escape", 4},
  };
  // Forty bytes are more than two blocks of sixteen, which keeps the block holding the end of the
  // piece away from the end of the text.
  const std::string tail(40, 't');
  for (const Piece& c : pieces) {
    // The escape is two bytes in the text but decodes to one newline. That is why the expected
    // string below adds "\n" while the expected offset adds lead.size().
    for (const std::string lead : {"", "\\n"}) {
      // Forty steps go through the sixteen offsets of a block at least twice, so a piece is also
      // met after whole blocks of plain text have been read.
      for (std::size_t k = 0; k < 40; ++k) {
        const std::string pad(k, 'p');
        const std::string text = "\"" + lead + pad + c.raw + tail + "\"";
        auto v = qor_json::parse(text);
        // Names the failing combination. The piece number is a pointer difference, which works
        // because c is a reference into the vector and not a copy.
        const std::string where =
            "piece " + std::to_string(&c - pieces.data()) + ", lead \"" + lead + "\", offset " + std::to_string(k);
        if (c.what.empty()) {
          ASSERT_TRUE(v.has_value()) << where << ": " << v.error().message();
          const std::string expected = (lead.empty() ? "" : "\n") + pad + c.decoded + tail;
          // The fallback text makes a value of the wrong kind show up as a readable mismatch.
          EXPECT_EQ(v->get_string().value_or("<not a string>"), expected) << where;
        } else {
          ASSERT_FALSE(v.has_value()) << where;
          EXPECT_EQ(v.error().what, c.what) << where;
          // The 1 is for the opening quote. For the piece "ab\xE2\x82z" with the escape as lead
          // and k = 5, the fault is at 1 + 2 + 5 + 2 = 10, the byte 0xE2.
          EXPECT_EQ(v.error().offset, 1 + lead.size() + k + c.at) << where;
        }
      }
    }
  }
}

// Tokens at the edges of the reader's inline paths (string and key lengths
// around sixteen bytes, numbers around eighteen digits, 2^53, 10^22, three
// exponent digits and the runs of eight digits read at once, literals cut
// short, faults inside them), each in several places: alone, in arrays and
// objects, as a key, near the end of the text and far from it.
TEST(Reader, InlinePathsAgreeWithTheEventReader) {
  // The plain strings have 14, 15, 16 and 17 letters, on both sides of a sixteen-byte block with
  // and without counting the quotes. The last two have no closing quote.
  const std::string strings[] = {R"("")",
                                 R"("a")",
                                 R"("abcdefghijklmn")",
                                 R"("abcdefghijklmno")",
                                 R"("abcdefghijklmnop")",
                                 R"("abcdefghijklmnopq")",
                                 R"("a\"b")",
                                 R"("abcdefghijklmn\n")",
                                 "\"caf\xC3\xA9\"",
                                 "\"abc\xC3\x28\"",
                                 "\"a\x01\"",
                                 R"("abc)",
                                 R"("abcdefghijklmnopqrstuvwxyz)"};
  // Valid and broken tokens are mixed on purpose, since the readers must agree on refusals too.
  // Several come in pairs on either side of an edge: 18446744073709551615 is the largest unsigned
  // 64-bit value and the next entry is one more, -9223372036854775808 is the smallest signed one,
  // and the digits of 900719925474099.2 and .3 are 2^53 and 2^53 + 1.
  const std::string others[] = {"0",
                                "7",
                                "-0",
                                "-7",
                                "00",
                                "01",
                                "-01",
                                "0x",
                                "-",
                                "-a",
                                "1234567",
                                "12345678",
                                "123456789",
                                "-12345678",
                                "1234567.8",
                                "12345678.9",
                                "0.1234567",
                                "0.12345678",
                                "1234567812345678",
                                "12345678.12345678",
                                "1234567.8e1",
                                "12345678,",
                                "12345678e-3",
                                "-0e0",
                                "1.5e+22",
                                "1e23",
                                "1e022",
                                "1e0001",
                                "1e-",
                                "123456789012345678",
                                "1234567890123456789",
                                "18446744073709551615",
                                "18446744073709551616",
                                "-123456789012345678",
                                "-9223372036854775808",
                                "-9223372036854775809",
                                "0.5",
                                "-0.0",
                                "0.000001",
                                "1.",
                                "1.x",
                                "1.2.3",
                                "00.5",
                                "1e5",
                                "1.5E-3",
                                "1.5e",
                                "900719925474099.2",
                                "900719925474099.3",
                                "9007199254740993",
                                "0.1234567890123456789",
                                "12345678.123456789",
                                "123456789.123456789",
                                "1.7976931348623157",
                                "true",
                                "false",
                                "null",
                                "tru",
                                "fals",
                                "nul",
                                "truex",
                                "nullnull",
                                "True",
                                "[]",
                                "{}",
                                "[",
                                "{"};
  std::vector<std::string> tokens(std::begin(strings), std::end(strings));
  tokens.insert(tokens.end(), std::begin(others), std::end(others));
  // Twenty spaces put more than sixteen bytes after the token without changing what the text
  // means.
  const std::string pad(20, ' ');
  for (const std::string& t : tokens) {
    // Some of these are left unclosed, so the text ends right after the token while an array or
    // object is still open.
    std::vector<std::string> texts = {t,
                                      t + pad,
                                      "[" + t + "]",
                                      "[" + t + "," + t + "]" + pad,
                                      "[1," + t,
                                      R"({"k":)" + t + "}",
                                      R"({"k":)" + t + R"(,"j":)" + t + "}" + pad,
                                      R"({"k":)" + t};
    // A token that starts with a quote can also stand as a key. front() needs a token that isn't
    // empty, which holds for both tables. The second text repeats the key with another value, and
    // the last one ends straight after it.
    if (t.front() == '"') {
      texts.push_back("{" + t + ":1}");
      texts.push_back("{" + t + ":1," + t + ":2}" + pad);
      texts.push_back("{" + t + ":" + t + "}");
      texts.push_back("{" + t);
    }
    for (const std::string& text : texts) {
      EXPECT_EQ(qor_json_test::disagreement(text), "") << text;
    }
  }
}

// Builds depth containers inside each other around inner. An object level also needs a key, so
// nested(2, '{', '}', "1") gives {"k":{"k":1}}. With objects inner must be a value, or the
// innermost key has none and the text is invalid for a reason other than its depth.
std::string nested(std::size_t depth, char open, char close, const char* inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s.push_back(open);
    if (open == '{') s += "\"k\":";
  }
  s += inner;
  s.append(depth, close);
  return s;
}

TEST(ReaderLimits, DeepNestingIsAnErrorNotACrash) {
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    const char* inner = open == '[' ? "" : "1";
    auto deep = qor_json::parse(nested(100'000, open, close, inner));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().what, "nesting deeper than 512 levels");
    // An unclosed deep text fails the same way.
    EXPECT_FALSE(qor_json::parse(std::string(100'000, open)).has_value());
    // The limit is inclusive: 512 open containers are read and the 513th is refused.
    EXPECT_TRUE(qor_json::parse(nested(512, open, close, inner)).has_value());
    EXPECT_FALSE(qor_json::parse(nested(513, open, close, inner)).has_value());
  }
  auto deep = qor_json::parse(std::string(1000, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().column, 513u);  // the bracket that went one level too deep

  qor_json::ReadOptions opt;
  // Arrays and objects count towards the same limit, and an empty container counts like a full
  // one. In [{"a":[{}]}] the inner {} is the fourth level and is refused, while the number in
  // [[[1]]] adds no level to the three brackets.
  opt.max_depth = 3;
  EXPECT_TRUE(qor_json::parse("[[[1]]]", opt).has_value());
  EXPECT_FALSE(qor_json::parse("[[[[1]]]]", opt).has_value());
  EXPECT_FALSE(qor_json::parse("[{\"a\":[{}]}]", opt).has_value());
  // The event reader keeps the same limit.
  struct Ignore : qor_json::Handler {
    void null() override {}
    void boolean(bool) override {}
    void number(const qor_json::Number&, std::string_view) override {}
    void string(std::string_view) override {}
    void begin_array() override {}
    void end_array() override {}
    void begin_object() override {}
    void key(std::string_view) override {}
    void end_object() override {}
  } ignore;
  // The array text is well formed apart from its depth, so only the limit can refuse it.
  EXPECT_FALSE(qor_json::parse_events(nested(100'000, '[', ']'), ignore).has_value());
}

TEST(ReaderLimits, A16MiBLineParses) {
  constexpr std::size_t kLine = 16 * 1024 * 1024;
  // One long string.
  std::string text = "{\"s\":\"";
  // Fills the line to exactly kLine bytes. The opening part is 6 bytes and the closing quote and
  // brace take 2, which leaves kLine - 8 for the string, the length checked below.
  text.append(kLine - text.size() - 2, 'x');
  text += "\"}";
  ASSERT_EQ(text.size(), kLine);
  auto v = qor_json::parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->find("s")->as_string().size(), kLine - 8);

  // Many small values.
  std::string many = "[";
  while (many.size() < kLine - 16) many += "123456,\"ab\",{},";
  // Each round of the loop adds 15 bytes and starts below kLine - 16, so with these two bytes the
  // text is at most kLine long. The 0 gives the last comma an element to follow it.
  many += "0]";
  auto m = qor_json::parse(many);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // Three elements for every 15 bytes make about 3.35 million in 16 MiB.
  EXPECT_GT(m->as_array().size(), 3'000'000u);
  // The text was built without white space and in the writer's own spelling, so it must come back
  // byte for byte.
  EXPECT_EQ(qor_json::compact(*m), many);

  qor_json::ReadOptions opt;
  // A text of exactly max_bytes is still accepted.
  opt.max_bytes = kLine;
  EXPECT_TRUE(qor_json::parse(text, opt).has_value());
  // Index 6 is just inside the opening quote of the string value. The text stays valid JSON and
  // grows by one byte, so its size is the only reason left to refuse it.
  text.insert(text.begin() + 6, 'y');
  auto over = qor_json::parse(text, opt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().what, "input of 16777217 bytes is over the 16777216-byte limit");
}

// The member reader (the wire's request lines) gives what the tree reader
// gives, fault for fault, and hands members over only for a text that is
// one value.
TEST(MemberReader, AgreesWithTheTreeReader) {
  // A text with the options to read it under; a case that names no options gets a depth limit of
  // 512 and may repeat keys.
  struct Case {
    std::string text;
    std::size_t max_depth = 512;
    bool refuse_repeats = false;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"system.ping","params":{}})"},
      {R"({"method":"m","jsonrpc":"2.0","params":{"b":[1,{"c":null}],"a":"x"},"id":"k"})"},
      {"  {}  "},
      {"{}"},
      {R"({"a":1,"a":2})"},
      {R"({"b":1,"a":2,"b":3,"a":4,"c":5})"},
      {R"({"b":1,"a":2,"b":3})", 512, true},
      {R"({"a":1,"b":2})", 512, true},
      {R"({"a\u0000b":1,"a":2,"a\"":3,"caf\u00e9":4,"café":5})"},
      {R"({"a long key with more than sixteen bytes":"and a long string value too, past the inline form"})"},
      {R"({"k0":0,"k1":1,"k2":2,"k3":3,"k4":4,"k5":5,"k6":6,"k7":7,"k8":8,"k9":9,"ka":10,"kb":11,"kc":12,"kd":13,"ke":14,"kf":15,"kg":16,"kh":17})"},
      {R"({"k9":0,"k8":1,"k7":2,"k6":3,"k5":4,"k4":5,"k3":6,"k2":7,"k1":8,"k0":9,"kh":10,"kg":11,"kf":12,"ke":13,"kd":14,"kc":15,"kb":16,"ka":17,"k0":18})"},
      {R"({"a":{"b":{}}})", 2},
      {R"({"a":{"b":{}}})", 3},
      {"{}", 0},
      {"[]", 0},
      {R"([1,{"a":2}])"},
      {R"("text")"},
      {"null"},
      {" 12.5 "},
      {""},
      {"   "},
      {"{"},
      {R"({"a")"},
      {R"({"a":)"},
      {R"({"a":1)"},
      {R"({"a":1,})"},
      {R"({"a" 1})"},
      {"{a:1}"},
      {R"({"a":1 "b":2})"},
      {R"({"a":1} x)"},
      {R"({"a":1} {})"},
      {R"({"b":1,"a":2} 3)"},
      {"{} x"},
      {R"({"a":[1,]})"},
      {"{\"a\":\"\xC3\x28\"}"},
      {"{\"\xC3\x28\":1}"},
      {R"({"a":"\ud800"})"},
      {"\n{\r\n\"a\":\r\n}"},
      {"\xEF\xBB\xBF{}"},
  };
  for (const Case& c : cases) {
    qor_json::ReadOptions opt;
    opt.max_depth = c.max_depth;
    opt.refuse_repeated_keys = c.refuse_repeats;
    EXPECT_EQ(qor_json_test::members_disagreement(c.text, opt), "") << c.text;
  }
  // The text below is 11 bytes, over this limit of 8, so both readers have to refuse it for its
  // size.
  qor_json::ReadOptions small;
  small.max_bytes = 8;
  EXPECT_EQ(qor_json_test::members_disagreement(R"({"a":12345})", small), "");

  // What a reader of request lines sees: every member in text order, values whole.
  qor_json_test::MemberLog log;
  auto r = qor_json::parse_members(R"({"z":[1,2],"id":7,"z":{"k":"v"},"a":"x"})", log);
  ASSERT_TRUE(r.has_value());
  // The outer result says that the text was read without a fault. The inner one is empty because
  // the text is an object, whose members went to the log instead.
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(log.keys, (std::vector<std::string>{"z", "id", "z", "a"}));
  // keys keeps the repeated z, but members holds one value for it, the later one: {"k":"v"} has
  // replaced [1,2]. The members come out sorted by key, not in text order.
  EXPECT_EQ(qor_json::compact(Value(log.members)), R"({"a":"x","id":7,"z":{"k":"v"}})");
}

// Events arrive in text order, repeated keys included.
TEST(EventReader, KeepsTextOrder) {
  // Writes each event as a short word followed by a space, so that one string comparison checks
  // the kinds, contents and order of the events together.
  struct Record : qor_json::Handler {
    std::string log;
    void null() override { log += "null "; }
    void boolean(bool b) override { log += b ? "true " : "false "; }
    void number(const qor_json::Number& n, std::string_view token) override {
      // Logs the number as it was spelled, with a letter for the representation chosen.
      log += std::string(token) + (n.rep == qor_json::NumberRep::U64 ? "u " : n.rep == qor_json::NumberRep::I64 ? "i " : "d ");
    }
    void string(std::string_view s) override { log += "'" + std::string(s) + "' "; }
    void begin_array() override { log += "[ "; }
    void end_array() override { log += "] "; }
    void begin_object() override { log += "{ "; }
    void key(std::string_view k) override { log += std::string(k) + ": "; }
    void end_object() override { log += "} "; }
  } rec;
  auto r = qor_json::parse_events(R"({"z":1,"a":[-2,3.0,"s\n"],"z":null,"m":{"k":true,"j":false}})", rec);
  ASSERT_TRUE(r.has_value());
  // 1 is read as unsigned, -2 as signed and 3.0 as a double although its value is whole. The
  // string arrives decoded, with a real newline in it, and both z members are reported.
  EXPECT_EQ(rec.log, "{ z: 1u a: [ -2i 3.0d 's\n' ] z: null m: { k: true j: false } } ");

  Record bad;
  auto e = qor_json::parse_events("[1, 2 x", bad);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().column, 7u);
  // The events before the fault have already been delivered, and no end_array follows them. A
  // handler must therefore be ready to drop what it has gathered when parse_events returns an
  // error.
  EXPECT_EQ(bad.log, "[ 1u 2u ");
}

TEST(LineChecks, Utf8Faults) {
  EXPECT_TRUE(qor_json::check_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80").has_value());
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The message lists the bytes up to the first one that rules the sequence out: 0xC0 can't start
  // a sequence and stands alone, while 0xE2 0x82 0x41 fails at its third byte. A sequence is
  // called incomplete, not invalid, when the text ends while more bytes could still complete it.
  // Positions count from 0 and name the first byte of the sequence.
  const Case cases[] = {
      {"ab\xC3\x28", "invalid UTF-8 sequence 0xC3 0x28 at byte 2"},
      {"\x80", "invalid UTF-8 sequence 0x80 at byte 0"},
      {"x\xFF", "invalid UTF-8 sequence 0xFF at byte 1"},
      {"\xC0\xAF", "invalid UTF-8 sequence 0xC0 at byte 0"},
      {"\xED\xA0\x80", "invalid UTF-8 sequence 0xED 0xA0 at byte 0"},
      {"\xF4\x90\x80\x80", "invalid UTF-8 sequence 0xF4 0x90 at byte 0"},
      {"\xE2\x82\x41", "invalid UTF-8 sequence 0xE2 0x82 0x41 at byte 0"},
      {"ok\xE2\x82", "incomplete UTF-8 sequence 0xE2 0x82 at byte 2"},
      {"ok\xF0", "incomplete UTF-8 sequence 0xF0 at byte 2"},
  };
  for (const Case& c : cases) {
    auto r = qor_json::check_utf8(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The expected counts are one plus the commas and opening brackets or braces outside strings. That
// can be more than the real number of values: {"a":[1,2],"b":{}} has three openers and two commas,
// giving 6 for five values, because the empty object is counted as if it held one.
TEST(LineChecks, ValueCountIgnoresStrings) {
  EXPECT_EQ(qor_json::count_values("", 10), 1u);
  EXPECT_EQ(qor_json::count_values("1", 10), 1u);
  EXPECT_EQ(qor_json::count_values(R"({"a":[1,2],"b":{}})", 100), 6u);
  // The escaped quote must not end the first string, and the escaped backslash must not hide the
  // closing quote of the second. What remains is one bracket and two commas, so 4.
  EXPECT_EQ(qor_json::count_values(R"(["a,[{\",b", "\\", 1])", 100), 4u);
  // The count stops once it is over the limit.
  EXPECT_EQ(qor_json::count_values("[,,,,,,,,,,,,,,,,]", 3), 4u);
  // Builds an array of 1,048,576 zeros. With the array itself that is 1,048,577 values, one over
  // the limit passed below, so the last comma is what takes the count past it.
  std::string line = "[";
  for (int i = 0; i < 1'048'575; ++i) line += "0,";
  line += "0]";
  EXPECT_EQ(qor_json::count_values(line, 1'048'576), 1'048'577u);
}

}  // namespace
