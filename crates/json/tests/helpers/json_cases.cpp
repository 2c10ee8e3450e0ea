// Test-only case runner: one case per line on standard input, one result per
// line on standard output.
//   wire<TAB>H, canon<TAB>H, plain<TAB>H  the double with IEEE-754 bits H (16 hex
//                                         digits) in that number form; canon
//                                         prints "error" for a non-finite value
//   f32<TAB>H                             "true" or "false": the exact-f32 test
//   compact<TAB>T                         the compact form of the text T, or
//                                         "error<TAB>" and the reader's description
// A malformed case prints "bad case".
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "qor_json/json.hpp"

namespace {

bool bits_of(std::string_view hex, double& out) {
  if (hex.size() != 16) return false;
  std::uint64_t bits = 0;
  auto r = std::from_chars(hex.data(), hex.data() + hex.size(), bits, 16);
  if (r.ec != std::errc() || r.ptr != hex.data() + hex.size()) return false;
  out = std::bit_cast<double>(bits);
  return true;
}

std::string run(std::string_view line) {
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return "bad case";
  const std::string_view kind = line.substr(0, tab);
  const std::string_view arg = line.substr(tab + 1);
  if (kind == "compact") {
    auto v = qor_json::parse(arg);
    if (!v) return "error\t" + v.error().message();
    return qor_json::compact(*v);
  }
  double x = 0;
  if (!bits_of(arg, x)) return "bad case";
  if (kind == "wire") return qor_json::wire_text(x);
  if (kind == "plain") return qor_json::plain_text(x);
  if (kind == "f32") return qor_json::exact_f32(x) ? "true" : "false";
  if (kind == "canon") {
    auto t = qor_json::canon_text(x);
    return t ? *t : "error";
  }
  return "bad case";
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    out = run(line);
    out.push_back('\n');
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  std::fflush(stdout);
  return 0;
}
