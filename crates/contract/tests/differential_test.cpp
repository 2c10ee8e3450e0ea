// Differential test: the same seeded case lines go through contract-cases and
// through the JavaScript engine (tests/contract_cases.js); every line must
// match.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qor_contract/canonical.hpp"

namespace {

namespace fs = std::filesystem;

// Doubles travel as their 16 bit-pattern digits, so -0, NaN and the last bit survive where decimal
// text could lose them. 1.0 becomes 3ff0000000000000; the 17th byte holds the terminator.
std::string hex(double x) {
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(x)));
  return b;
}

// Appends one code point, for example 0xE9 as C3 A9. It does not reject surrogates, which would
// come out as invalid UTF-8, so literal() escapes those before it gets here.
void utf8(std::string& s, char32_t cp) {
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
}

// Source of all random cases. Draws are reduced by modulo instead of a standard distribution,
// whose results differ between libraries. Every draw advances the one engine, so adding or
// removing a draw changes all the random cases after it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t bits() { return rng_(); }
  // n must not be zero. The result lies in 0 to n - 1, and coin(in) is true about once in `in`
  // draws.
  size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool coin(unsigned in = 2) { return below(in) == 0; }

  // Code points that sit on the edges of UTF-8, UTF-16 and escaping; 0xD800
  // and 0xDC00 stand for lone surrogates.
  char32_t code_point() {
    static constexpr char32_t pool[] = {
        'a',    'b',    'z',     'A',     '0',     '9',     ' ',     '"',     '\\',    '/',
        0x01,   0x08,   0x09,    0x0A,    0x0C,    0x0D,    0x1F,    0x7F,    0x80,    0xE9,
        0x7FF,  0x800,  0x2028,  0x2029,  0xD7FF,  0xE000,  0xFEFF,  0xFF61,  0xFFFD,  0xFFFF,
        0x10000, 0x1F600, 0x1F601, 0x10FFFF};
    if (coin(200)) return coin() ? 0xD800 : 0xDC00;
    if (coin(3)) return char32_t('a' + below(26));
    return pool[below(std::size(pool))];
  }

  // A JSON string literal; surrogate pairs and other characters are written
  // raw or as \u escapes at random.
  std::string literal(const std::u32string& s) {
    std::string out = "\"";
    char b[16];
    for (char32_t c : s) {
      // Two of these in a row, D800 then DC00, read back as the single character U+10000.
      if (c == 0xD800 || c == 0xDC00) {
        std::snprintf(b, sizeof b, "\\u%04X", unsigned(c));
        out += b;
      } else if (c < 0x20 || c == '"' || c == '\\' || coin(8)) {
        if (c >= 0x10000) {
          // Splits a code point into its surrogate pair: 0x1F600 gives v = 0xF600, so the halves
          // are D83D and DE00.
          unsigned v = unsigned(c) - 0x10000;
          std::snprintf(b, sizeof b, "\\u%04x\\u%04x", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
        } else {
          std::snprintf(b, sizeof b, coin() ? "\\u%04x" : "\\u%04X", unsigned(c));
        }
        out += b;
      } else {
        utf8(out, c);
      }
    }
    return out + "\"";
  }

  std::u32string text(size_t max_len) {
    std::u32string s;
    size_t n = below(max_len + 1);
    for (size_t i = 0; i < n; ++i) s += code_point();
    return s;
  }

  // Mixes random bit patterns, whole numbers up to a million either way, short decimals, powers of
  // two from 2^-1074 to 2^1023, subnormals and powers of ten. The first kind can yield NaN or
  // infinity, so callers that need a finite value must test for it.
  double number() {
    switch (below(6)) {
      case 0: return std::bit_cast<double>(bits());
      case 1: return double(int64_t(bits() % 2000001) - 1000000);
      case 2: return double(int64_t(bits() % 100000)) / std::pow(10.0, double(below(12)));
      case 3: return std::ldexp(1.0, int(below(2098)) - 1074);
      case 4: return std::bit_cast<double>(bits() & 0x800FFFFFFFFFFFFFull);  // subnormal
      default: return std::pow(10.0, double(int(below(600)) - 300)) * (coin() ? 1 : -1);
    }
  }

  std::string ws() {
    // No line feed: each case is one line.
    static const char* w[] = {"", "", "", " ", "\t", "\r", " \t "};
    return w[below(std::size(w))];
  }

  std::string key() {
    // JavaScript lists array-index keys first, in numeric order, and 4294967294 is the largest of
    // them. Neighbours such as 01, -1 and 4294967295 are plain strings that keep insertion order.
    // The small pool also makes duplicate keys within an object likely.
    static const char* keys[] = {"0",  "01", "1",  "2",  "9",         "10",        "4294967294",
                                 "4294967295", "99999999999", "-1", "+1", "1.0",  "",  "a",
                                 "b",  "z",  "A",  "id", "sceneId",   "__proto__", "constructor"};
    if (coin(3)) return literal(text(4));
    std::u32string k;
    for (const char* p = keys[below(std::size(keys))]; *p; ++p) k += char32_t(*p);
    if (coin(8)) k += 0xE9;
    // U+1F600 starts with the unit D83D, so it sorts before U+FF61 in UTF-16 order but after it by
    // code point. These tails tell the two orders apart.
    if (coin(10)) k += 0x1F600;
    if (coin(10)) k += 0xFF61;
    return literal(k);
  }

  std::string value(int depth) {
    // From depth 4 on only the scalar kinds can be drawn, which ends the recursion.
    size_t kind = depth >= 4 ? below(4) : below(6);
    switch (kind) {
      case 0: {
        static const char* w[] = {"null", "true", "false"};
        return w[below(3)];
      }
      case 1: {
        static const char* lits[] = {"-0", "0.10", "1E5", "1e400", "-1e-400", "123456789012345678901234567890",
                                     "0.1e-6", "9007199254740993", "5e-324", "2.5e-324"};
        if (coin(4)) return lits[below(std::size(lits))];
        double x = number();
        // JSON has no spelling for NaN or infinity, so those draws become 0.
        return std::isfinite(x) ? qor_contract::canonical::js_number(x) : "0";
      }
      case 2:
      case 3: return literal(text(6));
      case 4: {
        std::string s = "[" + ws();
        size_t n = below(5);
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + ws() + value(depth + 1) + ws();
        return s + "]";
      }
      default: {
        std::string s = "{" + ws();
        size_t n = below(7);
        for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + ws() + key() + ws() + ":" + ws() + value(depth + 1);
        return s + ws() + "}";
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

std::vector<double> special_doubles() {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {0.0, -0.0, inf, -inf, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(), 0.1 + 0.2, 25.0, 100.0};
  // The edges of each layout branch of the number form.
  for (double b : {1e21, 1e20, 1e-7, 1e-6, 1e-5, 1e15, 1e16, 1e17, 9007199254740992.0, 1.0, 10.0}) {
    // Takes the value and its nearest double on either side, in both signs, so that a branch limit
    // that is off by one step shows up.
    for (double x : {b, std::nextafter(b, 0.0), std::nextafter(b, inf)}) {
      v.push_back(x);
      v.push_back(-x);
    }
  }
  for (int e = -1074; e <= 1023; ++e) v.push_back(std::ldexp(1.0, e));
  // Parsing the text gives the double nearest to each power of ten, which repeated multiplication
  // would not guarantee.
  for (int e = -323; e <= 308; ++e) v.push_back(std::strtod(("1e" + std::to_string(e)).c_str(), nullptr));
  return v;
}

// Builds the whole input, one case per line: a kind, a tab and the payload. The seed is fixed, so
// a failing case comes back on the next run. The three malformed lines must stay last, because the
// test checks the last three answers by position.
std::string cases() {
  Gen g(0x5eed2026);
  std::ostringstream o;
  // Number and String forms.
  for (double x : special_doubles()) o << "number\t" << hex(x) << "\nstring\t" << hex(x) << "\n";
  for (int i = 0; i < 20000; ++i) {
    double x = g.number();
    o << "number\t" << hex(x) << "\nstring\t" << hex(x) << "\n";
  }
  // Number(text): the number texts themselves, then variations around them.
  static const char* texts[] = {"", " ", "  12  ", "0x1F", "0X1f", "0x", "-0x10", "0xffffffffffffffff",
                                "0x0000000000000000001", "0x1fffffffffffff", "0x20000000000001", "1e3", ".5",
                                "+.5", "5.", ".", "1e", "infinity", "1_000", "Infinity", "+Infinity", "-Infinity",
                                "-0", "+0", "00012", "1e+5", "-1E-5", "1e400", "-1e400", "1e-400",
                                "9007199254740993", "9007199254740995", "2.4703282292062328e-324",
                                "2.4703282292062327e-324", "1.7976931348623158e308", "1.7976931348623159e308",
                                "123456789012345678901234567890e-20", "1 2", "--1", "+-1", "1e5.5", "e5", "x",
                                "0.0000000000000000000000000000000000001e37"};
  // The text travels as a JSON string literal, so spaces, line breaks and odd characters inside it
  // cannot break the line format.
  auto tonumber = [&](const std::u32string& t) { o << "tonumber\t" << g.literal(t) << "\n"; };
  // Widens byte by byte, which is right only for ASCII; its inputs here are number spellings.
  auto u32 = [](std::string_view s) { return std::u32string(s.begin(), s.end()); };
  for (const char* t : texts) tonumber(u32(t));
  static constexpr char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20,   0xA0,   0x1680, 0x2000,
                                        0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, 0xFEFF};
  for (int i = 0; i < 5000; ++i) {
    double x = g.number();
    // NaN and both infinities all become the text Infinity.
    std::string s = std::isfinite(x) ? qor_contract::canonical::js_number(x) : "Infinity";
    std::u32string t = u32(s);
    // In front of a negative number this gives text such as +-5, which Number must turn into NaN.
    if (g.coin(4)) t = char32_t('+') + t;
    if (g.coin(4)) t = spaces[g.below(std::size(spaces))] + t;
    if (g.coin(4)) t += spaces[g.below(std::size(spaces))];
    if (g.coin(6)) t += g.code_point();
    if (g.coin(6)) {
      char b[24];
      // Shifting by 0 to 63 varies the length from 1 to 16 hex digits; values wider than 53 bits
      // may need rounding.
      std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(g.bits() >> g.below(64)));
      t = u32(b);
    }
    tonumber(t);
  }
  // Logarithms over random positive doubles, near 1 and at the edges.
  for (double x : special_doubles()) o << "log\t" << hex(x) << "\nlog10\t" << hex(x) << "\n";
  for (int i = 0; i < 20000; ++i) {
    // Half the draws clear the sign bit of a random pattern, which can still be infinity or NaN.
    // The others scale a 53-bit fraction to the range from 0.5 up to but not including 2.
    double x = g.coin() ? std::bit_cast<double>(g.bits() & 0x7FFFFFFFFFFFFFFFull)
                        : 0.5 + double(g.bits() >> 11) * 0x1p-53 * 1.5;
    o << "log\t" << hex(x) << "\nlog10\t" << hex(x) << "\n";
  }
  // Power where the special-value rules decide the result.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // JavaScript departs from C's pow here: 1 to the power NaN, and 1 or -1 to an infinite power,
  // are NaN instead of 1. The exponents include odd and even integers beyond 32 bits, because
  // parity decides the sign for a negative base.
  const double xs[] = {0.0, -0.0, 1.0, -1.0, inf, -inf, nan, 0.5, -0.5, 2.0, -8.0, 1e300, -1e300, 4.9e-324, 1.5};
  const double ys[] = {0.0,  -0.0, 1.0,  -1.0, 2.0,    0.5,  inf,         -inf,  nan,    3.0,
                       -3.0, 1.0 / 3, 3e9, 3e9 + 1, 1e20, -1e20, 0x1p64 * 3, 1024.0, -1075.0};
  for (double x : xs)
    for (double y : ys) o << "pow\t" << hex(x) << " " << hex(y) << "\n";
  // The smallest subnormal; the exponent -1075 in ys lies one step lower, where the result rounds
  // to zero.
  o << "pow\t" << hex(2.0) << " " << hex(-1074.0) << "\n";
  // UTF-16 comparison: shared prefixes with differing tails.
  for (int i = 0; i < 5000; ++i) {
    // One pair in five is equal on purpose. Tails may be empty, so one string can also be a prefix
    // of the other.
    std::u32string p = g.text(3), a = p + g.text(3), b = g.coin(5) ? a : p + g.text(3);
    o << "cmp\t" << g.literal(a) << " " << g.literal(b) << "\n";
  }
  // Canonical and property-order text of random documents.
  for (int i = 0; i < 4000; ++i) {
    std::string v = g.value(0);
    o << "canonical\t" << v << "\nstringify\t" << v << "\n";
  }
  // Field keys of ops whose members take every JSON kind.
  static const char* names[] = {"create_arrangement", "rename_arrangement", "set_track_order", "set_scene_gain",
                                "set_track_solo", "insert_instance", "move_instance", "duplicate_instance",
                                "make_unique", "set_instance_alt_pick", "save_variant_to_library", "put_variant",
                                "delete_variant", "put_layer", "set_layer_sub_bar", "set_clip_fade", "set_clip_gain",
                                "set_treatment", "clear_treatment", "no_such_op"};
  static const char* members[] = {"variantId", "instanceId", "trackId", "sceneId", "groupId", "bar", "atBeats",
                                  "newVariant", "newVariantId", "newInstanceId", "name", "variant", "treatment",
                                  "treatmentId"};
  static const char* values[] = {"null", "false", "0", "-0", "1.5", "1e21", "\"x\"", "\"\"", "[1,2]", "{}",
                                 "{\"id\":\"q\",\"variantId\":7}", "{\"id\":null}"};
  for (int i = 0; i < 3000; ++i) {
    std::string op = std::string("{\"op\":\"") + names[g.below(std::size(names))] + "\"";
    // Each member is present about one time in three with a value of arbitrary kind, so missing
    // and wrongly typed fields are common.
    for (const char* m : members)
      if (g.coin(3)) op += std::string(",\"") + m + "\":" + values[g.below(std::size(values))];
    o << "keys\t" << op << "}\n";
  }
  o << "keys\tnull\nkeys\t[\"op\"]\nkeys\t{\"op\":3}\n";
  // The last duplicate wins but keeps the first position, so stringify gives {"b":3,"a":2}.
  o << "canonical\t{\"b\":1,\"a\":2,\"b\":3}\nstringify\t{\"b\":1,\"a\":2,\"b\":3}\n";
  // A trailing comma, an unknown kind and a number payload that is not 16 hex digits.
  o << "stringify\t[1,]\nbogus\tline\nnumber\t12\n";
  return o.str();
}

// A file that cannot be opened gives an empty list, which the caller's at(0) and size checks turn
// into a failure. The final line feed adds no extra entry.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string node_path() {
  // Only these fixed paths are tried, not PATH; an empty result makes the test skip.
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}

TEST(Differential, EveryCaseMatchesTheJavaScriptEngine) {
  std::string node = node_path();
  if (node.empty()) GTEST_SKIP() << "node is not installed";

  // The process id keeps test processes running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("qor-contract-diff-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path in = dir / "cases.txt", ours = dir / "ours.txt", theirs = dir / "theirs.txt", arch = dir / "arch.txt";
  std::string text = cases();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // either runner reads it.
  std::ofstream(in) << text;

  // An x86-64 engine evaluates fdlibm without fused multiply-adds; compare the
  // logarithms in that form there (the fused form is what arm64 computes).
  ASSERT_EQ(std::system((node + " -p process.arch > " + arch.string()).c_str()), 0);
  bool fused = lines_of(arch).at(0) == "arm64";
  std::string runner = std::string(QOR_HELPER_DIR) + "/contract-cases";
  std::string js = std::string(QOR_TEST_DATA_DIR) + "/../contract_cases.js";
  ASSERT_EQ(std::system((runner + (fused ? "" : " --unfused") + " < " + in.string() + " > " + ours.string()).c_str()),
            0);
  ASSERT_EQ(std::system((node + " " + js + " < " + in.string() + " > " + theirs.string()).c_str()), 0);

  std::vector<std::string> input = lines_of(in), a = lines_of(ours), b = lines_of(theirs);
  // Answers are matched to cases by line number, so both counts must agree before the loop indexes
  // them; one lost line would shift every later pair.
  ASSERT_EQ(a.size(), input.size());
  ASSERT_EQ(b.size(), input.size());
  int shown = 0, mismatches = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (a[i] == b[i]) continue;
    ++mismatches;
    // All mismatches are counted, but only the first 20 are printed.
    if (shown++ < 20) ADD_FAILURE() << "case: " << input[i] << "\n ours:   " << a[i] << "\n engine: " << b[i];
  }
  ASSERT_EQ(mismatches, 0) << "of " << input.size() << " cases";
  // The malformed lines at the end answer "error" on both sides.
  EXPECT_EQ(a[a.size() - 3], "error");
  EXPECT_EQ(a[a.size() - 2], "error");
  EXPECT_EQ(a[a.size() - 1], "error");
  // The files stay for inspection after any failure, or when QOR_KEEP_CASES is set to any value. A
  // failed ASSERT returns before this line and so keeps them too.
  if (!HasFailure() && !std::getenv("QOR_KEEP_CASES")) fs::remove_all(dir);
}

}  // namespace
