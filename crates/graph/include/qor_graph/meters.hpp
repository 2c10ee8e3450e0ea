#pragma once
// The realtime side's meter store and how a Meter node's parameter names its
// slot, and the seam through which the block publishes its status and meters
// to the telemetry region.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qor_graph::meters {

/// One meter's values, laid out as the first 28 bytes of a region record.
struct Entry {
  float peak[2] = {0, 0};
  float held[2] = {0, 0};
  float rms[2] = {0, 0};
  std::uint32_t clips = 0;
};
static_assert(sizeof(Entry) == 28);

/// The sections a Meter node's parameter names.
enum class Section : std::uint8_t { Track = 1, Bus = 2, Scene = 3, Deck = 4, Arrangement = 5 };

inline constexpr std::size_t kTracks = 512, kBuses = 128, kScenes = 128, kFixed = 8;
/// The arrangement's meters: its master, then tracks, buses and scenes.
inline constexpr std::uint32_t kArrangementLast = 1280;

struct Slot {
  Section section;
  std::uint32_t index;
  bool operator==(const Slot&) const = default;
};

/// Any thread: the slot a parameter value section × 65536 + index names, or
/// nothing when the value is not a whole number, the section is unknown or
/// the index is past its section's capacity (so that a track past the last
/// track slot never lands on a bus's, a scene's or the arrangement's slot).
std::optional<Slot> slot_of(double param) noexcept;
/// The parameter value that names `slot`, or nothing when its index is past
/// its section's capacity: numbering never spills into the next section.
std::optional<double> param_of(Slot slot) noexcept;

/// The meter entries of the region's sections with their live counts.
class MeterTable {
 public:
  std::array<Entry, kFixed> fixed{};
  std::array<Entry, kTracks> tracks{};
  std::array<Entry, kBuses> buses{};
  std::array<Entry, kScenes> scenes{};
  std::uint16_t live_tracks = 0, live_buses = 0, live_scenes = 0;
  std::uint64_t stamp = 0;

  /// The entry of a region slot (nothing for the arrangement's meters, which
  /// have no region record).
  Entry* entry(const Slot& s) noexcept;
  /// Realtime: the live slices, each count capped at its capacity.
  std::span<const Entry> live_track_entries() const noexcept;
  std::span<const Entry> live_bus_entries() const noexcept;
  std::span<const Entry> live_scene_entries() const noexcept;
  /// Clears every entry's values, keeping its clip count.
  void clear_values() noexcept;
};

/// The realtime block's status record for the telemetry region.
struct Fixed {
  std::array<std::uint64_t, 16> load_buckets{};
  std::uint64_t stamp = 0;
  double sample_rate = 0;
  std::uint64_t clock0_position = 0, clock1_position = 0;
  double clock0_phase = 0, clock1_phase = 0;
  std::uint32_t bar = 1, beat = 1;
  std::uint32_t clock0_latency = 0;
  double tempo = 120;
  std::uint16_t numerator = 4, denominator = 4;
  std::uint64_t overloads = 0, late_adoptions = 0, deferrals = 0, dropped_commands = 0, largest_lateness = 0;
  std::array<std::uint64_t, 11> bridge{};
  std::uint32_t frames = 0, block_frames = 0;
  /// Bit 0 clock 0 running, bit 1 always, bit 2 running.
  std::uint32_t flags = 2;
  std::uint32_t clock1_running = 0;
  float load = 0, load_peak = 0;
};

/// Where the block publishes (the telemetry region's audio writer).
class AudioPublish {
 public:
  virtual ~AudioPublish() = default;
  /// Realtime: the status record and the meters, at the end of each block.
  virtual void publish(const Fixed& status, const MeterTable& meters) noexcept = 0;
  /// Control thread, device stopped.
  virtual void publish_stopped(const Fixed& status) noexcept = 0;
};

}  // namespace qor_graph::meters
