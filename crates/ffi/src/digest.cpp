/*
 * Wraps OpenSSL's SHA-256 with its state held inside the object, so hashing needs no heap state. A
 * live_ flag tracks whether that state can still be used: moving from an object or finalizing it
 * clears the flag, and a later copy, update or finalize panics. Assigning a live object makes it
 * usable again.
 */
#include "qor_ffi/digest.hpp"

#include <fmt/core.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "qor_ffi/panic.hpp"

// The plain SHA-256 calls are marked deprecated in favour of EVP, whose
// state lives on the heap; they run the same code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qor_ffi::digest {
namespace {

constexpr std::size_t kPiece = std::size_t{1} << 30;

// The header keeps the state as raw bytes, so these checks are what make the cast in sha_state fit
// the library's struct.
static_assert(sizeof(SHA256_CTX) == Sha256::kStateBytes);
static_assert(alignof(SHA256_CTX) <= 8);

SHA256_CTX* sha_state(unsigned char* state) { return reinterpret_cast<SHA256_CTX*>(state); }

void check(int rc, const char* what) {
  if (rc != 1) qor_ffi::panic(fmt::format("{} returned {}", what, rc));
}

}  // namespace

Sha256::Sha256() : live_(true) { check(SHA256_Init(sha_state(state_)), "SHA256_Init"); }

Sha256::Sha256(const Sha256& o) : live_(true) {
  if (!o.live_) qor_ffi::panic("Sha256 copied after it was consumed");
  std::memcpy(state_, o.state_, kStateBytes);
}

Sha256& Sha256::operator=(const Sha256& o) {
  if (this != &o) {
    if (!o.live_) qor_ffi::panic("Sha256 copied after it was consumed");
    std::memcpy(state_, o.state_, kStateBytes);
    live_ = true;
  }
  return *this;
}

// A consumed source yields a consumed target instead of a panic, as a noexcept move requires.
Sha256::Sha256(Sha256&& o) noexcept : live_(std::exchange(o.live_, false)) {
  if (live_) std::memcpy(state_, o.state_, kStateBytes);
}

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    live_ = std::exchange(o.live_, false);
    if (live_) std::memcpy(state_, o.state_, kStateBytes);
  }
  return *this;
}

void Sha256::update(const void* data, std::size_t len) {
  if (!live_) qor_ffi::panic("Sha256 fed after it was consumed");
  const auto* p = static_cast<const unsigned char*>(data);
  do {  // at least one call, so an empty update behaves like the library's
    // Long input is fed in pieces of at most 1 GiB: 2.5 GiB becomes calls of 1, 1 and 0.5 GiB.
    std::size_t n = std::min(len, kPiece);
    check(SHA256_Update(sha_state(state_), p, n), "SHA256_Update");
    p += n;
    len -= n;
  } while (len > 0);
}

Sha256::Digest Sha256::finalize() && {
  if (!live_) qor_ffi::panic("Sha256 finalized twice");
  Digest out{};
  live_ = false;
  check(SHA256_Final(out.data(), sha_state(state_)), "SHA256_Final");
  return out;
}

}  // namespace qor_ffi::digest

#pragma GCC diagnostic pop
