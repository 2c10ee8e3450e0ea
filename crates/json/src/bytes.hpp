// Copies of a few bytes, the size of most keys and short strings, without a
// call to memcpy: fixed-size moves that overlap cover every length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qor_json::bytes {

/// Copies n bytes (n at most 16) from s to d.
[[gnu::always_inline]] inline void copy_short(char* d, const char* s, std::size_t n) noexcept {
  if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n != 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace qor_json::bytes
