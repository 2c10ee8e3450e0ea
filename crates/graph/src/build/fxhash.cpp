/*
 * Hashes node ids and state keys by xoring in one field at a time and mixing after each with a
 * 128-bit multiply. The hashers start from k0 of the seed they hold and multiply by k1.
 * process_seed draws one seed per process, from system entropy or, if that fails, from the clock
 * and a code address run through SipHash.
 */
#include "qor_graph/fxhash.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <mutex>

#include "qor_ffi/machine.hpp"
#include "qor_graph/schedule.hpp"

namespace qor_graph::fxhash {

namespace {

// b must lie in 1 to 63: at 0 the right shift would be by 64, which is undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of one 64-bit word: the fallback seed when entropy fails.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::uint64_t m) {
  std::uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  v3 ^= m; round(); v0 ^= m;
  const std::uint64_t b = 8ull << 56;
  v3 ^= b; round(); v0 ^= b;
  v2 ^= 0xff; round(); round(); round();
  return v0 ^ v1 ^ v2 ^ v3;
}

Seed make_seed() {
  std::array<std::uint8_t, 16> bytes{};
  if (qor_ffi::os::getentropy(bytes)) {
    Seed s;
    std::memcpy(&s.k0, bytes.data(), 8);
    std::memcpy(&s.k1, bytes.data() + 8, 8);
    return s;
  }
  // The process's own random keys: the clock and where this process was loaded.
  const auto k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto k1 = reinterpret_cast<std::uintptr_t>(&make_seed);
  return {siphash13(k0, k1, 0x5EED), siphash13(k0, k1, 0x5EED0001)};
}

// Both halves of the product count: 2^63 times 4 is 2^65, with low half 0 and high half 2, so the
// result is 2.
inline std::uint64_t fold(std::uint64_t x, std::uint64_t m) {
  const unsigned __int128 p = static_cast<unsigned __int128>(x) * m;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

}  // namespace

Seed process_seed() {
  static const Seed seed = make_seed();
  return seed;
}

std::uint64_t FxBuild::hash_one(const desc::NodeId& id) const noexcept {
  // The set low bit keeps the multiplier from being zero, which would send every id to hash 0.
  const std::uint64_t m = seed.k1 | 1;
  return fold(fold(fold(seed.k0 ^ id.uuid.lo, m) ^ id.uuid.hi, m) ^ id.role.v, m);
}

std::uint64_t FxBuild::hash_one(const schedule::StateKey& key) const noexcept {
  const std::uint64_t m = seed.k1 | 1;
  const std::uint64_t h =
      fold(fold(fold(fold(seed.k0 ^ static_cast<std::uint64_t>(key.form), m) ^ key.node.uuid.lo, m) ^
                    key.node.uuid.hi,
                m) ^
               key.node.role.v,
           m);
  // Node keys that differ only in input get the same hash.
  return key.form == schedule::KeyForm::Node ? h : fold(h ^ key.input, m);
}

}  // namespace qor_graph::fxhash
