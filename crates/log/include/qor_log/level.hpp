#pragma once
// Levels, areas and the process-wide level word that decides which records are made.
//
// A record of level L in area A is made only when the area's nibble in g_word is at
// least L. Every emitting site tests this itself (enabled()) before it builds fields,
// so a disabled record costs one relaxed load and one comparison.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_log/error.hpp"

namespace qor_log {

/// Severity, ordered: a larger value is more verbose. One byte.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

/// The 16 areas; the value is the area's nibble index in the level word and the
/// order in which areas are listed everywhere.
enum class Area : std::uint8_t {
  Wire = 0, Control, Compile, Graph, Audio, Store, Bridge, Package,
  Writer, Capture, Arr, Host, Plugin, App, Rpc, Intent,
};

inline constexpr unsigned kAreaCount = 16;

/// The all-warn word: the levels before installation and the default of QOR_LOG.
inline constexpr std::uint64_t kAllWarn = 0x2222222222222222ULL;
/// One nibble set in every area; a level times this is that level everywhere.
inline constexpr std::uint64_t kEveryArea = 0x1111111111111111ULL;
/// The longest level string parse_levels accepts, in bytes.
inline constexpr std::size_t kMaxSpecBytes = 1024;

/// The level word: 16 four-bit levels, area i in bits 4i..4i+3. Read by every thread
/// (realtime threads included) with relaxed loads; written only at installation and
/// under the drainer's level lock.
inline std::atomic<std::uint64_t> g_word{kAllWarn};

/// Lower-case name of a level ("off" .. "trace"); values above 5 read as "trace".
std::string_view level_name(Level level) noexcept;
/// The level whose name equals the text exactly (lower case only).
std::optional<Level> level_from_name(std::string_view text) noexcept;
/// Name of an area ("wire" .. "intent").
std::string_view area_name(Area area) noexcept;
/// The area whose name equals the text exactly.
std::optional<Area> area_from_name(std::string_view text) noexcept;

/// The nibble of an area in a word (0..15; above 5 means trace).
constexpr std::uint8_t nibble(std::uint64_t word, Area area) noexcept {
  return static_cast<std::uint8_t>((word >> (4u * static_cast<unsigned>(area))) & 0xFu);
}
/// The word with one area's nibble replaced.
constexpr std::uint64_t with_nibble(std::uint64_t word, Area area, Level level) noexcept {
  const unsigned shift = 4u * static_cast<unsigned>(area);
  return (word & ~(0xFULL << shift)) | (static_cast<std::uint64_t>(level) & 0xFu) << shift;
}

/// Whether a record of this level in this area is made now. Lock-free, allocation-free;
/// safe on realtime threads.
inline bool enabled(Area area, Level level) noexcept {
  return nibble(g_word.load(std::memory_order_relaxed), area) >= static_cast<std::uint8_t>(level);
}

/// Parses a level string ("info", "graph=trace,audio=debug", "*=warn", ...)
/// on top of `base`. Pieces apply left to right; on the first error nothing applies.
std::expected<std::uint64_t, Error> parse_levels(std::string_view spec, std::uint64_t base);

/// "wire=warn,control=warn,..." : every area in index order, no spaces.
std::string describe(std::uint64_t word);

/// The launch levels from the raw value of QOR_LOG, and the warnings to print.
struct LaunchLevels {
  std::uint64_t word = kAllWarn;
  std::vector<std::string> warnings;  ///< whole lines, each starting with "<program>: WARNING: "
};
/// Unset: all warn. Otherwise parsed over all warn; not UTF-8 or not parsable: a warning
/// and all warn. Then clamped to info, with a warning when that changed anything (debug
/// and trace are only reachable through set_levels with an expiry).
LaunchLevels launch_levels(std::optional<std::string_view> raw, std::string_view program = "qor-core");

namespace drainer {
/// Every area above `max` (a nibble above 5 counting as trace) is set to `max`.
std::uint64_t clamp(std::uint64_t word, Level max) noexcept;
}  // namespace drainer

}  // namespace qor_log
