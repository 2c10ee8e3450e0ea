#pragma once
// The telemetry region's writers: the header with the region's identity, the
// status section with the control figures, the meter section with the
// realtime block's status snapshot and meter records, and the input section.
//
// Layout (little-endian, offsets from the region start; every field naturally
// aligned and stored with one store of its width):
//   0      header, 128 bytes: "QORT" magic (written last, release order),
//          version, bytes in use, pid, port, instance id, timebase, the
//          section table and the meter capacities
//   128    status section (512 bytes), sequence counter at 128
//   640    meter section (25472 bytes), sequence counter at 640: the status
//          snapshot at 648..1031, then 8 fixed, 512 track, 128 bus and 128
//          scene meter records of 32 bytes from 1280
//   26112  input section (512 bytes), sequence counter at 26112
//   26624  control section (256 bytes): five words at 26696..26735 written
//          under the status section's counter
// A writer raises its section's counter to odd, fences, stores the fields
// and stores the next even value with release order.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor_graph/input.hpp"

namespace qor_telemetry {

inline constexpr std::uint32_t kLayoutVersion = 0x00020000;
inline constexpr std::size_t kRegionSize = 32768;
inline constexpr std::size_t kBytesInUse = 26880;
inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::size_t kStatusOffset = 128, kStatusSize = 512;
inline constexpr std::size_t kMeterOffset = 640, kMeterSize = 25472;
inline constexpr std::size_t kInputOffset = 26112, kInputSize = 512;
inline constexpr std::size_t kControlOffset = 26624, kControlSize = 256;
inline constexpr std::size_t kFixedMeters = 8, kTrackMeters = 512, kBusMeters = 128, kSceneMeters = 128;
inline constexpr std::size_t kMeterRecord = 32;
inline constexpr std::size_t kFixedRecords = 1280, kTrackRecords = 1536, kBusRecords = 17920, kSceneRecords = 22016;

/// The shared-memory object name of the engine on `port`: "/qor-core-" and the port.
std::string object_name(std::uint16_t port);

/// What the writers put into the region header.
struct Identity {
  std::uint64_t instance_id = 0;
  std::uint32_t pid = 0;
  std::uint32_t timebase_numer = 1;
  std::uint32_t timebase_denom = 1;
  std::uint16_t port = 0;
};

namespace writer {

/// Where the writers write: `base` points at BYTES_IN_USE writable bytes that
/// `keep` keeps alive (the shared mapping or the heap block).
struct Backing {
  std::byte* base = nullptr;
  std::shared_ptr<void> keep;
};

/// One meter's values: the first 28 bytes of a meter record.
struct MeterEntry {
  float peak[2] = {0, 0};
  float held[2] = {0, 0};
  float rms[2] = {0, 0};
  std::uint32_t clips = 0;
};
static_assert(sizeof(MeterEntry) == 28);

/// The realtime block's status snapshot, stored at 648..1031 of the meter section.
struct AudioStatus {
  std::uint64_t layout_stamp = 0;
  double sample_rate = 0;
  std::uint32_t frames = 0;
  std::uint32_t block_frames = 0;
  std::uint32_t clock0_latency = 0;
  /// Bit 0 clock 0 running, bit 1 always, bit 2 published by the running block.
  std::uint32_t flags = 2;
  std::uint64_t clock0_position = 0;
  double tempo = 120;
  double clock0_phase = 0;
  std::uint32_t bar = 1, beat = 1;
  std::uint16_t numerator = 4, denominator = 4;
  std::uint32_t clock1_running = 0;
  std::uint64_t clock1_position = 0;
  double clock1_phase = 0;
  std::uint64_t overloads = 0, late_adoptions = 0;
  float load = 0, load_peak = 0;
  std::uint64_t load_buckets[16] = {};
  std::uint64_t deferrals = 0, dropped_commands = 0, largest_lateness = 0;
  /// The plugin bridge's eleven realtime counters, in their record's order.
  std::uint64_t bridge[11] = {};
};

/// The meters a block publishes: the fixed ones and the live ones of each kind
/// (longer lists are cut at the kind's capacity).
struct MeterSlices {
  std::span<const MeterEntry> fixed, tracks, buses, scenes;
};

/// Writes the meter section; one thread at a time (the device's IO thread,
/// or the control thread while the device is stopped). Never allocates.
class AudioWriter {
 public:
  explicit AudioWriter(Backing b) : b_(std::move(b)) {}
  /// Realtime: the snapshot and the live meters under the section's counter.
  void publish(const AudioStatus& status, const MeterSlices& meters) noexcept;
  /// Control thread, device stopped: the snapshot with bits 0 and 2 of the
  /// flags and the load words cleared, every stored meter cleared but its clip count.
  void publish_stopped(const AudioStatus& status) noexcept;

 private:
  Backing b_;
};

/// Writes the input section; one thread at a time (the input device's IO
/// thread, or the control thread while the input is stopped). Never allocates.
class InputWriter final : public qor_graph::input::InputPublish {
 public:
  explicit InputWriter(Backing b) : b_(std::move(b)) {}
  void publish(const qor_graph::input::InputStatus& s) noexcept override;
  void publish_stopped(const qor_graph::input::InputStatus& s) noexcept override;

 private:
  Backing b_;
};

}  // namespace writer

namespace ballistics {

/// Control-request latencies: a 16-bucket histogram (under 10 us to 1 s and
/// more), the count and the maximum, in nanoseconds. Control thread only.
class ControlLatency {
 public:
  void record(std::uint64_t ns);
  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }
  const std::uint64_t* buckets() const { return buckets_; }

 private:
  std::uint64_t buckets_[16] = {};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace ballistics

namespace writer {

/// What the control loop publishes into the status section and the control words.
struct ControlRecord {
  /// The open output device's latency in frames (0 without a device).
  std::uint32_t device_latency = 0;
  std::uint64_t output_overloads = 0;
  /// Device cycles that found the realtime object taken and played silence.
  std::uint64_t late_calls = 0;
  std::uint64_t input_overloads = 0;
  std::uint64_t sync_max_ns = 0;
  std::uint64_t recording_failures = 0;
  std::uint64_t recording_recoveries = 0;
  std::uint64_t requests_not_passed = 0;
  /// The request latencies (nothing: zeros).
  const ballistics::ControlLatency* latency = nullptr;
};

/// Writes the status section and the control words; control thread only.
class ControlWriter {
 public:
  explicit ControlWriter(Backing b) : b_(std::move(b)) {}
  /// Control thread: raises the publish count and writes the record under the
  /// status section's counter; returns the new publish count.
  std::uint64_t publish(const ControlRecord& r);

 private:
  Backing b_;
  std::uint64_t count_ = 1;
};

struct Writers {
  AudioWriter audio;
  InputWriter input;
  ControlWriter control;
};

/// Makes the three writers over a region and writes its header (magic last).
Writers writers_with_input(Backing backing, const Identity& identity);

}  // namespace writer


namespace reader {

/// The meter layout: lists in meter-slot order and a generation.
struct Layout {
  std::vector<std::string> tracks;
  std::vector<std::string> buses;
  std::vector<std::string> scenes;
  std::uint64_t generation = 0;
};

/// The header of a mapped region, or nothing when its magic or version is wrong.
std::optional<Identity> read_header(const std::byte* base, std::size_t size);

}  // namespace reader

}  // namespace qor_telemetry
