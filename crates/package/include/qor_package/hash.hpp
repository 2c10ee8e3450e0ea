#pragma once
// SHA-256 as 64 lower-case hexadecimal digits, in one call or incrementally,
// over the platform digest (qor_ffi::digest).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "qor_ffi/digest.hpp"

namespace qor_package::hash {

using Digest = std::array<std::uint8_t, 32>;

/// An incremental state; a plain value that may be copied at any point.
class Sha256 {
 public:
  Sha256() = default;
  void update(std::string_view bytes) { s_.update(bytes); }
  void update(const void* p, std::size_t n) { s_.update(p, n); }
  /// The digest of what was fed so far; the state stays usable.
  Digest finalize() const { return qor_ffi::digest::Sha256(s_).finalize(); }
  /// `hex(finalize())`.
  std::string hex() const;

 private:
  qor_ffi::digest::Sha256 s_;
};

/// 64 characters, two per byte, high nibble first, digits "0123456789abcdef".
std::string hex(const Digest& d);
/// `hex` of the SHA-256 of the bytes.
std::string sha256(std::string_view bytes);
/// True exactly for 64 bytes of "0"-"9" or "a"-"f".
bool is_sha256(std::string_view text);

}  // namespace qor_package::hash
