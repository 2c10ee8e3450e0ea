/*
 * Converts log levels between text and a packed 64-bit word that holds a four-bit level for each
 * area. A launch string is checked as UTF-8, parsed over kAllWarn and then clamped to info;
 * whatever goes wrong on that path becomes a warning for the caller, not a failure. Printing walks
 * the areas in index order with the same two name tables, whose positions double as the enum
 * values.
 */
#include "qor_log/level.hpp"

#include <array>

#include <fmt/core.h>

#include "qor_log/quoted.hpp"
#include "text.hpp"

namespace qor_log {

namespace {
constexpr std::array<std::string_view, 6> kLevelNames = {"off", "error", "warn", "info", "debug", "trace"};
// A name's position is its Area value, so swapping two names here would swap the areas that a spec
// reaches.
constexpr std::array<std::string_view, kAreaCount> kAreaNames = {
    "wire", "control", "compile", "graph", "audio", "store", "bridge", "package",
    "writer", "capture", "arr", "host", "plugin", "app", "rpc", "intent"};
}  // namespace

// A value past the table reads as the last name: 9 gives "trace", not a read out of bounds.
std::string_view level_name(Level level) noexcept {
  const auto v = static_cast<std::uint8_t>(level);
  return kLevelNames[v < kLevelNames.size() ? v : kLevelNames.size() - 1];
}

std::optional<Level> level_from_name(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (kLevelNames[i] == text) return static_cast<Level>(i);
  }
  return std::nullopt;
}

// The mask keeps the index in 0..15, so 17 would read as 1, "control".
std::string_view area_name(Area area) noexcept {
  return kAreaNames[static_cast<std::uint8_t>(area) & 0xFu];
}

std::optional<Area> area_from_name(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kAreaNames.size(); ++i) {
    if (kAreaNames[i] == text) return static_cast<Area>(i);
  }
  return std::nullopt;
}

// Pieces apply left to right and the later one wins: "warn,audio=debug" leaves audio at debug and
// the rest at warn, while "audio=debug,warn" ends with warn everywhere. Names match
// case-sensitively. One bad piece rejects the whole spec, including the pieces before it.
std::expected<std::uint64_t, Error> parse_levels(std::string_view spec, std::uint64_t base) {
  if (spec.size() > kMaxSpecBytes) {
    return std::unexpected(Error{fmt::format("a level spec of {} bytes is over {}", spec.size(), kMaxSpecBytes)});
  }
  std::uint64_t word = base;
  std::string_view rest = spec;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = detail::trim(rest.substr(0, comma));
    // Empty pieces are skipped, so a trailing comma is harmless and an empty spec returns the base
    // unchanged.
    if (!piece.empty()) {
      std::string_view area_part;
      std::string_view level_part = piece;
      const auto eq = piece.find('=');
      const bool has_area = eq != std::string_view::npos;
      if (has_area) {
        area_part = detail::trim(piece.substr(0, eq));
        level_part = detail::trim(piece.substr(eq + 1));
      }
      // The level is checked before the area, so a piece wrong in both names its level.
      const auto level = level_from_name(level_part);
      if (!level) {
        return std::unexpected(Error{fmt::format("unknown level {} (off, error, warn, info, debug, trace)",
                                                 quoted(level_part))});
      }
      if (!has_area || area_part == "*" || area_part == "all") {
        word = static_cast<std::uint64_t>(*level) * kEveryArea;
      } else if (const auto area = area_from_name(area_part)) {
        word = with_nibble(word, *area, *level);
      } else {
        return std::unexpected(Error{fmt::format("unknown area {}", quoted(area_part))});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return word;
}

std::string describe(std::uint64_t word) {
  std::string out;
  // Covers the longest result: 84 bytes of area names, 16 '=', 15 ',' and 16 five-letter levels
  // make 195.
  out.reserve(200);
  for (unsigned i = 0; i < kAreaCount; ++i) {
    if (i != 0) out.push_back(',');
    const auto area = static_cast<Area>(i);
    out += area_name(area);
    out.push_back('=');
    out += level_name(static_cast<Level>(nibble(word, area)));
  }
  return out;
}

LaunchLevels launch_levels(std::optional<std::string_view> raw, std::string_view program) {
  LaunchLevels out;
  if (raw) {
    if (!detail::valid_utf8(*raw)) {
      out.warnings.push_back(fmt::format("{}: WARNING: QOR_LOG ignored: not UTF-8", program));
    } else if (auto parsed = parse_levels(*raw, kAllWarn)) {
      out.word = *parsed;
    } else {
      out.warnings.push_back(fmt::format("{}: WARNING: QOR_LOG ignored: {}", program, parsed.error().message));
    }
  }
  // The clamp runs on the default word too; a changed word is how a level above info is noticed.
  const std::uint64_t clamped = drainer::clamp(out.word, Level::Info);
  if (clamped != out.word) {
    out.warnings.push_back(fmt::format(
        "{}: WARNING: QOR_LOG above info is lab-only; clamped to info (system.setLog with an expiry raises it)",
        program));
    out.word = clamped;
  }
  return out;
}

namespace drainer {
std::uint64_t clamp(std::uint64_t word, Level max) noexcept {
  for (unsigned i = 0; i < kAreaCount; ++i) {
    const auto area = static_cast<Area>(i);
    // A nibble can hold up to 15, so values past trace are compared as 5. With max at info (3),
    // debug (4) is lowered to 3 and warn (2) stays.
    const std::uint8_t n = nibble(word, area) > 5 ? 5 : nibble(word, area);
    if (n > static_cast<std::uint8_t>(max)) word = with_nibble(word, area, max);
  }
  return word;
}
}  // namespace drainer

}  // namespace qor_log
