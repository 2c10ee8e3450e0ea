#pragma once
// The stop for a broken invariant of the OS layer (a caller's programming
// fault): one line on standard error, then abort. Never used for outside input.

#include <string_view>

namespace qor_ffi {

/// Writes `message` and a line end to descriptor 2 in one write(2), then aborts.
/// Neither allocates nor locks, so it is safe on any thread.
[[noreturn]] void programming_fault(std::string_view message) noexcept;

/// The name of a type as the compiler spells it (e.g. "qor_ffi::arena::OrphanRing").
template <class T>
constexpr std::string_view type_name() noexcept {
  std::string_view p = __PRETTY_FUNCTION__;
  constexpr std::string_view key = "T = ";
  auto b = p.find(key);
  if (b == std::string_view::npos) return p;
  b += key.size();
  auto e = p.find_first_of(";]", b);
  return p.substr(b, e - b);
}

}  // namespace qor_ffi
