// The 128-bit identifier of every entity of the song document.
//
// Its only text form is 36 characters: lower-case hexadecimal digits, most
// significant first, with "-" at positions 8, 13, 18 and 23. Any other text,
// upper case included, is not an id. No version or variant bits are imposed:
// every 128-bit value, zero included, is a valid id.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qor_model::uuid {

class Uuid {
 public:
  /// The all-zero id.
  constexpr Uuid() noexcept = default;
  /// The id whose value is hi * 2^64 + lo.
  constexpr Uuid(std::uint64_t hi, std::uint64_t lo) noexcept : hi_(hi), lo_(lo) {}

  /// The id of a 36-character text form; nothing for any other text. Callers
  /// word their own refusal.
  static std::optional<Uuid> parse(std::string_view text) noexcept;

  constexpr std::uint64_t hi() const noexcept { return hi_; }
  constexpr std::uint64_t lo() const noexcept { return lo_; }

  /// The 36-character text form.
  std::string str() const;
  /// Appends the 36 characters to `out`, no separator (composite lookup keys).
  void push_to(std::string& out) const;

  /// Ordered as one unsigned 128-bit number, which is also the byte order of
  /// the text forms: maps keyed by id iterate in text order.
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) noexcept = default;
  friend constexpr bool operator==(const Uuid&, const Uuid&) noexcept = default;

 private:
  std::uint64_t hi_ = 0;
  std::uint64_t lo_ = 0;
};

/// The text form, for tests and logs.
inline std::string to_string(const Uuid& id) { return id.str(); }

}  // namespace qor_model::uuid

template <>
struct std::hash<qor_model::uuid::Uuid> {
  std::size_t operator()(const qor_model::uuid::Uuid& id) const noexcept {
    std::uint64_t h = id.hi() * 0x9E3779B97F4A7C15ull ^ id.lo();
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

template <>
struct fmt::formatter<qor_model::uuid::Uuid> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qor_model::uuid::Uuid& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};
