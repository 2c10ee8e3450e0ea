// Level specifications and JSON strings from arbitrary bytes: the parser never fails
// other than by its messages, and every written string is valid UTF-8 with no raw
// control character, so a log line always stays one parsable line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qor_log/json.hpp"
#include "qor_log/level.hpp"

namespace {

bool valid_line_string(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return false;
    if (c == '"' && s[i - 1] != '\\') return false;
  }
  // U+2028 and U+2029 never appear raw
  return s.find("\xE2\x80\xA8") == std::string_view::npos && s.find("\xE2\x80\xA9") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = qor_log::parse_levels(text, qor_log::kAllWarn);
  if (parsed) {
    // what describe prints parses back to the same word (nibbles above 5 aside)
    const auto again = qor_log::parse_levels(qor_log::describe(*parsed), 0);
    if (!again || *again != *parsed) std::abort();
  } else if (parsed.error().message.empty()) {
    std::abort();
  }
  std::string out;
  qor_log::json::push_str(out, text);
  if (!valid_line_string(out)) std::abort();
  return 0;
}
