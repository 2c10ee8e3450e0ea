#pragma once
// SHA-256, the one digest of the engine (OpenSSL's SHA-256 underneath, whose
// state is a plain block of words: a copy is a memcpy, not an allocation,
// which matters to the package logs that keep one state per line).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qor_ffi::digest {

/// The running state of one SHA-256 computation. Owned by one thread at a
/// time; copying forks the state (each copy may be finished on its own).
/// A failing library call is an internal fault and panics (qor_ffi::panic).
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  /// A fresh state.
  Sha256();
  Sha256(const Sha256& o);
  Sha256& operator=(const Sha256& o);
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;
  ~Sha256() = default;

  /// Feeds bytes of any length (handed to the library in pieces of at most 2^30).
  void update(const void* data, std::size_t len);
  void update(std::span<const std::uint8_t> b) { update(b.data(), b.size()); }
  void update(std::span<const std::byte> b) { update(b.data(), b.size()); }
  void update(std::string_view s) { update(s.data(), s.size()); }

  /// Consumes the state and gives the 32-byte digest.
  [[nodiscard]] Digest finalize() &&;

  /// The size of the library's state (checked against it where it is used).
  static constexpr std::size_t kStateBytes = 112;

 private:
  alignas(8) unsigned char state_[kStateBytes];
  bool live_ = false;  // false once finalized or moved from
};

}  // namespace qor_ffi::digest
