#pragma once
// The fixed vocabulary of realtime log events: a realtime record names its event by
// index; names and formatting stay on the drainer's side.

#include <array>
#include <cstdint>
#include <string_view>

#include "qor_log/level.hpp"

namespace qor_log::vocab {

/// Event indices, as stored in a realtime record.
enum class Event : std::uint16_t {
  RtTest = 0,
  AudioAdopt = 1,
  AudioBlock = 2,
  AudioLate = 3,
  ChainBlock = 4,
  ChainSlow = 5,
};

/// One event: its message name, up to five field names for its values, its default
/// area and level.
struct EventDef {
  std::string_view message;
  std::array<std::string_view, 5> fields;
  std::uint8_t field_count;
  Area area;
  Level level;
};

inline constexpr std::array<EventDef, 6> kEvents = {{
    {"rt.test", {"a0", "a1", "a2", "a3", "a4"}, 5, Area::Audio, Level::Debug},
    {"audio.adopt", {"generation", "frame", "offset", "lateFrames", ""}, 4, Area::Audio, Level::Debug},
    {"audio.block", {"ticks", "frames", "frame", "", ""}, 3, Area::Audio, Level::Trace},
    {"audio.late", {"ticks", "periodTicks", "frames", "frame", ""}, 4, Area::Audio, Level::Info},
    {"chain.block", {"chain", "ticks", "frames", "seq", ""}, 4, Area::Host, Level::Trace},
    {"chain.slow", {"chain", "ticks", "budgetTicks", "frames", "seq"}, 5, Area::Host, Level::Info},
}};

constexpr const EventDef& def(Event e) noexcept { return kEvents[static_cast<std::uint16_t>(e)]; }

}  // namespace qor_log::vocab
