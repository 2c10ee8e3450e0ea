// What the reader must make of a number token that it reads as a double:
// the double std::from_chars gives, bit for bit. Where from_chars finds the
// token out of range, the reader's own rule: refused when too large, a zero
// of the token's sign when too small.
#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace qor_json_test {

/// Empty when `got` (nothing: refused) is what the reader must make of
/// `token`; else what differs.
inline std::string double_disagreement(std::string_view token, std::optional<double> got) {
  double want = 0;
  const auto r = std::from_chars(token.data(), token.data() + token.size(), want);
  if (r.ec == std::errc::result_out_of_range) {
    // strtod tells the two ends apart: an infinity above, a zero or a
    // subnormal below.
    if (std::isinf(std::strtod(std::string(token).c_str(), nullptr)))
      return got ? "a number too large for a double was read" : "";
    want = token.starts_with('-') ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != token.data() + token.size()) {
    return "from_chars does not read the token whole";
  }
  if (!got) return "refused";
  if (std::bit_cast<std::uint64_t>(*got) == std::bit_cast<std::uint64_t>(want)) return "";
  char text[96];
  std::snprintf(text, sizeof text, "read %a, from_chars gives %a", *got, want);
  return text;
}

}  // namespace qor_json_test
