#pragma once
// UTF-8 checks for names and texts handed over as raw bytes (the system's
// names, files a person may have edited).

#include <cstddef>
#include <string>
#include <string_view>

namespace qor_ffi::os::detail {

/// Length of the valid UTF-8 sequence starting at s[i], 0 when invalid
/// (overlong forms, surrogates and values above U+10FFFF are invalid). For an
/// invalid start, `*bad` receives the length of the maximal invalid subpart.
inline std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t* bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  *bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if (c >= 0xE1 && c <= 0xEC) need = 2;
  else if (c == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (c >= 0xEE && c <= 0xEF) need = 2;
  else if (c == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else if (c == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else return 0;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      *bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      *bad = k;
      return 0;
    }
  }
  return need + 1;
}

/// Whether `s` is entirely valid UTF-8.
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    std::size_t n = utf8_seq(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

/// `s` with every maximal invalid subpart replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, bad = 0;
  while (i < s.size()) {
    std::size_t n = utf8_seq(s, i, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

/// The bytes of a fixed-size field up to its first NUL (all of it without one).
inline std::string_view until_nul(const char* p, std::size_t n) {
  std::string_view v(p, n);
  std::size_t z = v.find('\0');
  return z == std::string_view::npos ? v : v.substr(0, z);
}

}  // namespace qor_ffi::os::detail
