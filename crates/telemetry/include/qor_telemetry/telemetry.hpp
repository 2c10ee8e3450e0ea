#pragma once
// The telemetry region's writers, in the least form the request server needs
// until the realtime graph engine lands: the header with the region's
// identity, and the control section. The meter and input writers exist so
// that the engine control can be handed them; they write nothing yet.
//
// Region layout used here (all little-endian, offsets from the region start):
//   0   "QORT" magic (written last, release order, so a reader that sees it sees the rest)
//   4   u32 layout version 0x00020000
//   8   u32 bytes in use (26880)
//   12  u32 reserved
//   16  u64 instance id
//   24  u64 process id
//   32  u32 timebase numerator, 36 u32 timebase denominator
//   40  u16 port
//   48  4 x (u32 offset, u32 size): status, meter, input and control sections
//   128 status section, then meter, input and control sections, each starting
//       with a u64 sequence counter (odd while being written).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qor_telemetry {

inline constexpr std::uint32_t LAYOUT_VERSION = 0x00020000;
inline constexpr std::size_t REGION_SIZE = 32768;
inline constexpr std::size_t BYTES_IN_USE = 26880;
inline constexpr std::size_t HEADER_SIZE = 128;

/// What the writers put into the region header.
struct Identity {
  std::uint64_t instance_id = 0;
  std::uint64_t pid = 0;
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

/// Meter peaks of the realtime block (filled in by the graph engine).
class AudioWriter {
 public:
  explicit AudioWriter(Backing b) : b_(std::move(b)) {}

 private:
  Backing b_;
};

/// Input levels of the input device (filled in by recording).
class InputWriter {
 public:
  explicit InputWriter(Backing b) : b_(std::move(b)) {}

 private:
  Backing b_;
};

/// The figures of the control section.
struct ControlFigures {
  std::uint64_t output_overloads = 0;
  std::uint64_t input_overloads = 0;
  std::uint64_t capture_write_max_ns = 0;
  std::uint64_t requests = 0;
  std::uint64_t latency_max_ns = 0;
};

/// Writes the control section; control thread only.
class ControlWriter {
 public:
  explicit ControlWriter(Backing b) : b_(std::move(b)) {}
  /// Writes the figures under the section's sequence counter.
  void publish(const ControlFigures& f);

 private:
  Backing b_;
};

struct Writers {
  AudioWriter audio;
  InputWriter input;
  ControlWriter control;
};

/// Makes the three writers over a region and writes its header (magic last).
Writers writers_with_input(Backing backing, const Identity& identity);

}  // namespace writer

namespace ballistics {

/// Control-request latencies: a 16-bucket histogram (under 10 us to over 1 s),
/// the count and the maximum. Control thread only.
class ControlLatency {
 public:
  /// Out of range (UINT64_MAX) goes to the largest bucket.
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
