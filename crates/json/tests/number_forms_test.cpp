// Golden tables of the number forms, checked through the library and through
// the json-cases runner, and the round trip of every printed form.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "qor_json/json.hpp"
#include "read_double.hpp"

namespace {

struct Golden {
  std::string form;
  std::string hex;
  double x = 0;
  std::string expected;
};

std::vector<Golden> load_goldens() {
  std::ifstream in(QOR_TEST_DATA_DIR "/number_forms.tsv");
  EXPECT_TRUE(in.good()) << "number_forms.tsv not found";
  std::vector<Golden> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto t1 = line.find('\t');
    const auto t2 = line.find('\t', t1 + 1);
    Golden g;
    g.form = line.substr(0, t1);
    g.hex = line.substr(t1 + 1, t2 - t1 - 1);
    g.expected = line.substr(t2 + 1);
    std::uint64_t bits = 0;
    std::from_chars(g.hex.data(), g.hex.data() + g.hex.size(), bits, 16);
    g.x = std::bit_cast<double>(bits);
    out.push_back(std::move(g));
  }
  return out;
}

std::string library_text(const Golden& g) {
  if (g.form == "wire") return qor_json::wire_text(g.x);
  if (g.form == "plain") return qor_json::plain_text(g.x);
  if (g.form == "f32") return qor_json::exact_f32(g.x) ? "true" : "false";
  auto t = qor_json::canon_text(g.x);
  return t ? *t : "error";
}

// Runs the case runner over the given case lines; one output line per case.
std::vector<std::string> run_cases(const std::vector<std::string>& cases) {
  // CTest runs tests in parallel: each gets an input file of its own.
  const auto* info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string input = testing::TempDir() + "json-cases-" + info->name() + "-" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream f(input, std::ios::binary);
    for (const auto& c : cases) f << c << '\n';
  }
  const std::string cmd = std::string("'") + QOR_HELPER_DIR + "/json-cases' < '" + input + "'";
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string all;
  if (p) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) all.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
  }
  std::remove(input.c_str());
  std::vector<std::string> lines;
  std::istringstream s(all);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

TEST(NumberForms, GoldenTableThroughTheLibrary) {
  const auto goldens = load_goldens();
  ASSERT_GT(goldens.size(), 1000u);
  for (const Golden& g : goldens) EXPECT_EQ(library_text(g), g.expected) << g.form << " " << g.hex;
}

TEST(NumberForms, GoldenTableThroughTheCaseRunner) {
  const auto goldens = load_goldens();
  std::vector<std::string> cases;
  for (const Golden& g : goldens) cases.push_back(g.form + "\t" + g.hex);
  const auto got = run_cases(cases);
  ASSERT_EQ(got.size(), goldens.size());
  for (std::size_t i = 0; i < goldens.size(); ++i) {
    EXPECT_EQ(got[i], goldens[i].expected) << goldens[i].form << " " << goldens[i].hex;
  }
}

// Every printed form reads back to the same bits (canon writes both zeros as 0).
TEST(NumberForms, EveryPrintedFormReadsBackToTheSameBits) {
  for (const Golden& g : load_goldens()) {
    if (g.form == "f32" || !std::isfinite(g.x)) continue;
    const std::string text = library_text(g);
    auto v = qor_json::parse(text);
    ASSERT_TRUE(v.has_value()) << g.form << " " << text;
    const auto d = v->get_double();
    ASSERT_TRUE(d.has_value()) << text;
    const double want = (g.form == "canon" && g.x == 0) ? 0.0 : g.x;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*d), std::bit_cast<std::uint64_t>(want)) << g.form << " " << text;
    // The wire form keeps the double representation, so values round-trip exactly.
    if (g.form == "wire") {
      EXPECT_EQ(v->as_number().rep, qor_json::NumberRep::F64) << text;
    }
  }
}

// Doubles of up to nineteen digits at any scale are read by a product with a
// table of powers of ten; each must be the double from_chars gives: halfway
// cases between two doubles (ties to even, both ways), the table's ends and
// the scales where its entries change kind, next to the smallest normal and
// the largest double, and one digit past nineteen.
TEST(NumberForms, ScaledDigitsReadAsFromChars) {
  const char* texts[] = {"9007199254740993.0",
                         "9007199254740995.0",
                         "9220445235714855.0",
                         "8543844300296377.5",
                         "-8380039617875561.5",
                         "18524584050399766.0",
                         "9223372036854774784e0",
                         "9223372036854775808e0",
                         "1.0000000000000001110e0",
                         "0.1",
                         "0.3",
                         "1.7976931348623157e308",
                         "1.7976931348623158e308",
                         "2.2250738585072014e-308",
                         "2.2250738585072011e-308",
                         "4.9406564584124654e-324",
                         "1e-292",
                         "1e-293",
                         "123456789012345678e-27",
                         "123456789012345678e-28",
                         "9999999999999999999e55",
                         "9999999999999999999e56",
                         "1234567890123456789e-300",
                         "1e308",
                         "9.999999999999999999e307",
                         "12345678901234567890e-5",
                         "-0.000000000000000000001e-300",
                         "3.141592653589793238",
                         "2.718281828459045235e-100",
                         "6.02214076e23"};
  for (const char* t : texts) {
    const std::string text(t);
    double want = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), want);
    auto v = qor_json::parse(text);
    if (r.ec == std::errc::result_out_of_range) {
      // Out of range: refused when too large, else a zero (the reader's own rule).
      if (v) {
        EXPECT_EQ(v->get_double().value_or(1.0), 0.0) << text;
      }
      continue;
    }
    ASSERT_TRUE(v.has_value()) << text;
    ASSERT_EQ(v->as_number().rep, qor_json::NumberRep::F64) << text;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*v->get_double()), std::bit_cast<std::uint64_t>(want)) << text;
  }
}

// The same on a seeded draw: significands of 1 to 19 digits at every scale
// from 10^-350 to 10^310, written with and without a point, either sign;
// decimals of 19 digits next to the halfway point between two doubles, and
// those halfway points themselves where 19 digits hold them exactly; and
// the scales at the power table's ends and where the product's truncation
// changes, drawn more densely.
TEST(NumberForms, SeededDigitsAtEveryScaleReadAsFromChars) {
  constexpr std::uint64_t kSeed = 0x51c0'2026'1230ull;
  std::mt19937_64 rng(kSeed);
  const auto below = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  std::size_t checked = 0, failed = 0;
  std::string shown;
  const auto check = [&](const std::string& text) {
    ++checked;
    const auto v = qor_json::parse(text);
    std::optional<double> got;
    if (v && v->as_number().rep == qor_json::NumberRep::F64) got = v->get_double();
    const std::string why = v && !got ? "not read as a double" : qor_json_test::double_disagreement(text, got);
    if (why.empty()) return;
    if (++failed <= 20) shown += text + ": " + why + "\n";
  };
  // w 10^q as text: "<w>e<q>", or the point after the first k digits.
  const auto written = [&](std::uint64_t w, long long q) {
    std::string digits = std::to_string(w);
    std::string sign = below(4) == 0 ? "-" : "";
    if (below(2) == 0) return sign + digits + "e" + std::to_string(q);
    const std::size_t k = 1 + below(digits.size());
    const long long e = q + static_cast<long long>(digits.size() - k);
    std::string text = sign + digits.substr(0, k) + (k < digits.size() ? "." + digits.substr(k) : ".0");
    return e == 0 && below(2) == 0 ? text : text + "e" + std::to_string(e);
  };
  const auto significand = [&] {
    const std::uint64_t n = 1 + below(19);
    std::uint64_t w = 1 + below(9);
    for (std::uint64_t i = 1; i < n; ++i) w = w * 10 + below(10);
    return w;
  };
  for (int i = 0; i < 200000; ++i) check(written(significand(), -350 + static_cast<long long>(below(661))));
  for (const auto& [from, to] : {std::pair{-350, -320}, {-310, -285}, {-30, -25}, {52, 58}, {300, 310}})
    for (long long q = from; q <= to; ++q)
      for (int i = 0; i < 300; ++i) check(written(significand(), q));
  // Next to halfway: the point between a double and the next, exact in a
  // long double's 64 bits, written to 19 digits, and one unit either side.
  for (int i = 0; i < 50000; ++i) {
    const std::uint64_t bits = (below(2046) + 1) << 52 | below(std::uint64_t{1} << 52);
    const double x = std::bit_cast<double>(bits);
    const double next = std::nextafter(x, INFINITY);
    if (std::isinf(next)) continue;
    const long double half = (static_cast<long double>(x) + next) / 2;
    char text[64];
    std::snprintf(text, sizeof text, "%.18Le", half);
    const std::string t(text);
    const std::uint64_t w = std::stoull(t.substr(0, 1) + t.substr(2, 18));
    const long long q = std::stoll(t.substr(t.find('e') + 1)) - 18;
    for (const std::uint64_t d : {w - 1, w, w + 1}) check(written(d, q));
  }
  // Exactly halfway, (2M + 1) 2^(u-1) for a double M 2^u: an integer for u
  // from 1, and (2M + 1) 5^(1-u) 10^(u-1) below, within 19 digits down to
  // u = -2; one unit either side too.
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t m = (std::uint64_t{1} << 52) | below(std::uint64_t{1} << 52);
    const int u = -2 + static_cast<int>(below(13));
    std::uint64_t w = 2 * m + 1;
    long long q = 0;
    if (u >= 1) w <<= u - 1;
    for (int k = u; k < 1; ++k, --q) w *= 5;
    for (const std::uint64_t d : {w - 1, w, w + 1}) check(written(d, q));
  }
  EXPECT_EQ(failed, 0u) << "of " << checked << " (seed " << kSeed << "):\n" << shown;
}

TEST(NumberForms, MalformedRunnerCases) {
  const auto got = run_cases({"wire\t123", "nope\t0000000000000000", "no tab", "canon\t7FF0000000000000",
                              "f32\tZZZZZZZZZZZZZZZZ"});
  EXPECT_EQ(got, (std::vector<std::string>{"bad case", "bad case", "bad case", "error", "bad case"}));
}

// Integers keep their representation through the compact writer.
const std::pair<const char*, const char*> kCompactCases[] = {
    {"0", "0"},
    {"18446744073709551615", "18446744073709551615"},
    {"18446744073709551616", "1.8446744073709552e19"},
    {"9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"-9223372036854775809", "-9.223372036854776e18"},
    {"9007199254740993", "9007199254740993"},
    {"-0", "-0.0"},
    {"1.0", "1.0"},
    {"1e2", "100.0"},
    {"1E-5", "0.00001"},
    {"1e-6", "1e-6"},
    {"1e16", "1e16"},
    {"1e15", "1000000000000000.0"},
    {"0.30000000000000004", "0.30000000000000004"},
    {"[1, 2.50, -3e0]", "[1,2.5,-3.0]"},
    {" { \"b\" : 1 , \"a\" : [ true , null ] } ", "{\"a\":[true,null],\"b\":1}"},
    {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
    {"\"\\u00e9\\u0007\"", "\"\xC3\xA9\\u0007\""},
    {"[1,]", "error\tunexpected character ']' at line 1, column 4"},
    {"", "error\tunexpected end of input at line 1, column 1"},
    {"1e400", "error\tnumber out of range at line 1, column 1"},
    {"{} x", "error\ttrailing characters after the value at line 1, column 4"},
};

std::string library_compact(const char* text) {
  auto v = qor_json::parse(text);
  if (!v) return "error\t" + v.error().message();
  return qor_json::compact(*v);
}

TEST(NumberForms, CompactTableThroughLibraryAndRunner) {
  std::vector<std::string> cases;
  for (const auto& [text, expected] : kCompactCases) {
    EXPECT_EQ(library_compact(text), expected) << text;
    cases.push_back(std::string("compact\t") + text);
  }
  const auto got = run_cases(cases);
  ASSERT_EQ(got.size(), std::size(kCompactCases));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], kCompactCases[i].second) << kCompactCases[i].first;
}

TEST(NumberForms, ShortestDigits) {
  const auto d = qor_json::shortest_digits(-1234.5);
  EXPECT_EQ(d.view(), "12345");
  EXPECT_EQ(d.exponent, 3);
  const auto big = qor_json::shortest_digits(1e300);
  EXPECT_EQ(big.view(), "1");
  EXPECT_EQ(big.exponent, 300);
  const auto tiny = qor_json::shortest_digits(5e-324);
  EXPECT_EQ(tiny.view(), "5");
  EXPECT_EQ(tiny.exponent, -324);
  const auto long17 = qor_json::shortest_digits(0.1 + 0.2);
  EXPECT_EQ(long17.view(), "30000000000000004");
  EXPECT_EQ(long17.exponent, -1);
}

TEST(NumberForms, Integers) {
  std::string out;
  qor_json::append_u64(out, UINT64_MAX);
  out.push_back(' ');
  qor_json::append_i64(out, INT64_MIN);
  out.push_back(' ');
  qor_json::append_i64(out, 0);
  EXPECT_EQ(out, "18446744073709551615 -9223372036854775808 0");
}

}  // namespace
