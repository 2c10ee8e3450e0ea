#pragma once
// The plugin-state container "QORP": every plugin state stored in a package
// or carried as a frame's blob. A 12-byte little-endian header (tag, version
// 1, kind, flags, reserved, first length), the first chunk and, for VST3
// chunks, a second length and the controller chunk. Pure functions, any
// thread; decoding never reads outside its input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qor_bridge::qorp {

inline constexpr std::size_t kHeaderBytes = 12;
/// Largest container, inclusive (64 MiB).
inline constexpr std::uint64_t kMaxBytes = 67108864;

enum class Kind : std::uint8_t { Vst3 = 1, AuPlist = 2, Opaque = 3 };

/// Why bytes are not a container (or a state cannot become one).
struct Refusal {
  enum class Code : std::uint8_t {
    Short, Magic, Version, Format, Present, Reserved, AbsentLength, Overrun, Trailing, TooLarge, NotBplist
  };
  Code code = Code::Magic;
  std::uint64_t value = 0;  ///< Short, Version, Format, Present, Reserved, Trailing, TooLarge

  /// The code word: "short", "magic", ... "notBplist".
  std::string_view word() const noexcept;
  /// "QORP refused ({word}): {Detail}" with "({value})" for the valued cases.
  std::string text() const;
  bool operator==(const Refusal&) const = default;
};

/// A decoded container, borrowing its bytes.
struct Vst3Chunks {
  std::optional<std::span<const std::byte>> component;
  std::optional<std::span<const std::byte>> controller;
};
struct AuPlist {
  std::span<const std::byte> bytes;  ///< "bplist00" included
};
struct Opaque {
  std::span<const std::byte> bytes;
};
using State = std::variant<Vst3Chunks, AuPlist, Opaque>;

/// The container of a state, or TooLarge / NotBplist.
std::expected<std::vector<std::byte>, Refusal> encode(const State& state);
/// The state of a container, borrowing from `bytes`.
std::expected<State, Refusal> decode(std::span<const std::byte> bytes);

struct CheckResult {
  Kind kind = Kind::Opaque;
  bool empty = false;  ///< a VST3 container with neither chunk present
  bool operator==(const CheckResult&) const = default;
};
std::expected<CheckResult, Refusal> check(std::span<const std::byte> bytes);

/// The little-endian u32 at `offset`; the caller has checked offset + 4 fits.
std::uint32_t u32_at(std::span<const std::byte> bytes, std::size_t offset) noexcept;

}  // namespace qor_bridge::qorp
