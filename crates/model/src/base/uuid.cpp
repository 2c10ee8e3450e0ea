/*
 * Converts between the 36-character text of an id and two 64-bit halves; parse takes just the form
 * push_to writes, so text that parses comes back unchanged.
 */
#include "qor_model/base/uuid.hpp"

namespace qor_model::uuid {

namespace {
constexpr bool is_hyphen_position(std::size_t i) noexcept { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) noexcept {
  if (text.size() != 36) return std::nullopt;
  std::uint64_t hi = 0, lo = 0;
  for (std::size_t i = 0; i < 36; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_hyphen_position(i)) {
      if (c != '-') return std::nullopt;
      continue;
    }
    std::uint64_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else return std::nullopt;
    // The top digit of lo moves into hi before lo shifts it out, so these two lines can't be
    // swapped. After 32 digits the first 16 sit in hi.
    hi = (hi << 4) | (lo >> 60);
    lo = (lo << 4) | digit;
  }
  return Uuid(hi, lo);
}

void Uuid::push_to(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits a byte, most significant first; the apply builds a key from
  // ids for every edit it replays, so this runs often.
  char buf[36];
  char* at = buf;
  for (int b = 0; b < 16; ++b) {
    if (b == 4 || b == 6 || b == 8 || b == 10) *at++ = '-';
    const std::uint64_t word = b < 8 ? hi_ : lo_;
    // Byte 0 is hi_ shifted by 56 and byte 7 by 0; byte 8 starts again at 56 in lo_.
    const auto byte = static_cast<unsigned>((word >> (56 - 8 * (b % 8))) & 0xFFu);
    *at++ = kHex[byte >> 4];
    *at++ = kHex[byte & 0xFu];
  }
  out.append(buf, 36);
}

std::string Uuid::str() const {
  std::string s;
  s.reserve(36);
  push_to(s);
  return s;
}

}  // namespace qor_model::uuid
