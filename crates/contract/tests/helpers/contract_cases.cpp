// contract-cases: reads one case per line on standard input, prints one
// result line per case, so the same cases can be run through a JavaScript
// engine and compared line by line. A malformed case prints "error".
//
//   number<TAB>H      js_number of the double with IEEE-754 bits H (16 hex digits)
//   string<TAB>H      String(number)
//   tonumber<TAB>T    bits of Number(T), T a JSON string literal
//   pow<TAB>H1 H2     bits of x ** y;  log<TAB>H, log10<TAB>H likewise
//   cmp<TAB>A B       -1, 0 or 1: UTF-16 order of two JSON string literals
//   canonical<TAB>V   canonical text of the JSON value V
//   stringify<TAB>V   property-order text of V (keys as JSON.parse orders them)
//
// With --unfused, pow, log and log10 round every step on its own, as a
// JavaScript engine built without fused multiply-add (x86-64) computes them.
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "qor_contract/canonical.hpp"
#include "qor_contract/fdlibm.hpp"
#include "qor_contract/js.hpp"
#include "qor_contract/omap.hpp"
#include "qor_contract/parse.hpp"
#include "qor_contract/time.hpp"

namespace {

namespace js = qor_contract::js;
namespace fd = qor_contract::fdlibm;

std::optional<double> bits(std::string_view h) {
  if (h.size() != 16) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(h.data(), h.data() + h.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != h.data() + h.size()) return std::nullopt;
  return std::bit_cast<double>(v);
}

// NaN payloads are not observable in JavaScript: every NaN prints as the
// quiet NaN.
std::string hex(double x) {
  if (x != x) return "7ff8000000000000";
  char b[17];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(x)));
  return b;
}

std::optional<std::string> literal(std::string_view t) {
  auto v = js::parse(t);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::string> run(std::string_view kind, std::string_view arg, bool unfused) {
  if (kind == "number" || kind == "string") {
    auto x = bits(arg);
    if (!x) return std::nullopt;
    return kind == "number" ? qor_contract::canonical::js_number(*x) : js::num_str(*x);
  }
  if (kind == "tonumber") {
    auto s = literal(arg);
    if (!s) return std::nullopt;
    return hex(qor_contract::time::js_number(*s));
  }
  if (kind == "log" || kind == "log10") {
    auto x = bits(arg);
    if (!x) return std::nullopt;
    double r = kind == "log" ? (unfused ? fd::unfused::log(*x) : fd::log(*x))
                             : (unfused ? fd::unfused::log10(*x) : fd::log10(*x));
    return hex(r);
  }
  if (kind == "pow") {
    size_t sp = arg.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    auto x = bits(arg.substr(0, sp)), y = bits(arg.substr(sp + 1));
    if (!x || !y) return std::nullopt;
    return hex(unfused ? fd::unfused::pow(*x, *y) : fd::pow(*x, *y));
  }
  if (kind == "cmp") {
    // Two JSON string literals separated by one space.
    size_t end = 1;
    while (end < arg.size() && arg[end] != '"') end += arg[end] == '\\' ? 2 : 1;
    if (arg.empty() || arg[0] != '"' || end + 1 >= arg.size() || arg[end + 1] != ' ') return std::nullopt;
    auto a = literal(arg.substr(0, end + 1)), b = literal(arg.substr(end + 2));
    if (!a || !b) return std::nullopt;
    auto o = qor_contract::omap::utf16_cmp(*a, *b);
    return o < 0 ? "-1" : (o > 0 ? "1" : "0");
  }
  if (kind == "canonical" || kind == "stringify") {
    auto v = js::parse(arg);
    if (!v) return std::nullopt;
    return kind == "canonical" ? js::canonical(*v) : js::stringify(*v);
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  bool unfused = argc > 1 && std::string_view(argv[1]) == "--unfused";
  std::ios::sync_with_stdio(false);
  std::string line, out;
  while (std::getline(std::cin, line)) {
    std::string_view l = line;
    size_t tab = l.find('\t');
    std::optional<std::string> r;
    if (tab != std::string_view::npos) r = run(l.substr(0, tab), l.substr(tab + 1), unfused);
    out += r ? *r : "error";
    out += '\n';
    if (out.size() > (1 << 16)) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
