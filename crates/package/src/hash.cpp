/*
 * Turns digests into lowercase hex text, hashes a byte string in one call and checks text for that
 * form.
 */
#include "qor_package/hash.hpp"

namespace qor_package::hash {

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < d.size(); ++i) {
    // High nibble first: byte 0x3f gives `3f`.
    out[2 * i] = kDigits[d[i] >> 4];
    out[2 * i + 1] = kDigits[d[i] & 0xf];
  }
  return out;
}

std::string Sha256::hex() const { return hash::hex(finalize()); }

std::string sha256(std::string_view bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex();
}

// Uppercase digits are refused, so a digest has one accepted spelling.
bool is_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace qor_package::hash
