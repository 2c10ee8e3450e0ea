#include "qor_json/scan.hpp"

#include <algorithm>

#include "utf8.hpp"

namespace qor_json {

std::string Utf8Error::message() const {
  return std::string(incomplete ? "incomplete" : "invalid") + " UTF-8 sequence " + sequence + " at byte " +
         std::to_string(index);
}

namespace {

// The length of the longest prefix of the bytes at p that could begin a valid
// sequence; used to show the offending bytes and to tell a cut-short tail.
std::size_t valid_prefix(const unsigned char* u, std::size_t left) {
  const unsigned c = u[0];
  std::size_t need = 0;
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c < 0xE0) {
    need = 2;
  } else if (c >= 0xE0 && c < 0xF0) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c < 0xF5) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;  // not a lead byte
  }
  std::size_t n = 1;
  for (; n < need && n < left; ++n) {
    const unsigned b = u[n];
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
  }
  return n;
}

}  // namespace

std::expected<void, Utf8Error> check_utf8(std::string_view bytes) {
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8::sequence_length(p, end);
    if (n != 0) {
      p += n;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const std::size_t left = static_cast<std::size_t>(end - p);
    const std::size_t prefix = valid_prefix(u, left);
    Utf8Error e;
    e.index = static_cast<std::size_t>(p - bytes.data());
    e.incomplete = prefix != 0 && prefix == left;
    // The bytes that were read: the valid prefix and the byte that broke it.
    const std::size_t shown = prefix == 0 ? 1 : e.incomplete ? prefix : prefix + 1;
    static const char* hex = "0123456789ABCDEF";
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) e.sequence.push_back(' ');
      e.sequence += "0x";
      e.sequence.push_back(hex[u[i] >> 4]);
      e.sequence.push_back(hex[u[i] & 15]);
    }
    return std::unexpected(std::move(e));
  }
  return {};
}

std::size_t count_values(std::string_view line, std::size_t stop_above) {
  std::size_t count = 1;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == '[' || c == '{') {
      if (++count > stop_above) return count;
    }
  }
  return count;
}

}  // namespace qor_json
