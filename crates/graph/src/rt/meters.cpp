// Meter slots and the meter table, read and written by the block.

#include "qor_graph/meters.hpp"

#include <algorithm>
#include <cmath>

namespace qor_graph::meters {

// Unpacks section * 65536 + index: 131075 is 2 * 65536 + 3, index 3 of section 2. Fractions,
// unknown sections and indices past the section's capacity give nullopt.
std::optional<Slot> slot_of(double param) noexcept {
  // Written as !(param >= 0) so that NaN is refused too; the upper bound keeps the cast to 32 bits
  // in range.
  if (!(param >= 0) || param >= 6.0 * 65536.0 || std::floor(param) != param) return std::nullopt;
  const auto v = static_cast<std::uint32_t>(param);
  const std::uint32_t section = v >> 16, index = v & 0xffff;
  std::uint32_t cap = 0;
  switch (section) {
    case 1: cap = kTracks; break;
    case 2: cap = kBuses; break;
    case 3: cap = kScenes; break;
    case 4: cap = kFixed; break;
    // The last index is itself valid, hence the + 1.
    case 5: cap = kArrangementLast + 1; break;
    default: return std::nullopt;
  }
  if (index >= cap) return std::nullopt;
  return Slot{static_cast<Section>(section), index};
}

// Packs the slot and accepts it only if slot_of gives the same slot back, so both directions share
// one set of limits.
std::optional<double> param_of(Slot s) noexcept {
  const double v = static_cast<double>(static_cast<std::uint32_t>(s.section)) * 65536.0 + s.index;
  if (s.index > 0xffff || slot_of(v) != std::optional<Slot>(s)) return std::nullopt;
  return v;
}

Entry* MeterTable::entry(const Slot& s) noexcept {
  switch (s.section) {
    case Section::Track: return s.index < kTracks ? &tracks[s.index] : nullptr;
    case Section::Bus: return s.index < kBuses ? &buses[s.index] : nullptr;
    case Section::Scene: return s.index < kScenes ? &scenes[s.index] : nullptr;
    case Section::Deck: return s.index < kFixed ? &fixed[s.index] : nullptr;
    // Arrangement slots can be valid in slot_of yet have no entry in this table, so callers must
    // handle null.
    case Section::Arrangement: return nullptr;
  }
  return nullptr;
}

std::span<const Entry> MeterTable::live_track_entries() const noexcept {
  // The clamp keeps the span inside the array even if the live count exceeds the capacity.
  return std::span<const Entry>(tracks).first(std::min<std::size_t>(live_tracks, kTracks));
}
std::span<const Entry> MeterTable::live_bus_entries() const noexcept {
  return std::span<const Entry>(buses).first(std::min<std::size_t>(live_buses, kBuses));
}
std::span<const Entry> MeterTable::live_scene_entries() const noexcept {
  return std::span<const Entry>(scenes).first(std::min<std::size_t>(live_scenes, kScenes));
}

// Zeroes whole arrays, not just the live entries, and carries each entry's clips over.
void MeterTable::clear_values() noexcept {
  auto clear = [](auto& list) {
    for (Entry& e : list) e = Entry{{0, 0}, {0, 0}, {0, 0}, e.clips};
  };
  clear(fixed);
  clear(tracks);
  clear(buses);
  clear(scenes);
}

}  // namespace qor_graph::meters
