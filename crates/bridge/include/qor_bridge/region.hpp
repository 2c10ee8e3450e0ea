#pragma once
// A chain's shared region and the child status page over shared mappings.
//
// The engine creates a chain's region and hands its descriptor to the child
// with chain.load; the child opens it against the geometry and chain key of
// that request. One writer per live word: the engine posts a block (fills
// the half, then stores the posted sequence, seq_cst); the child loads the
// posted sequence (acquire), works, writes output and result, then stores
// the completed sequence (seq_cst). Waits across the two processes go
// through qor_ffi::bridge::sync on 64-bit words whose every update changes
// the low 32 bits (sequences and doorbells only ever grow by one).
//
// The accessors of a mapped region or page never allocate, lock or wait.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qor_bridge/layout.hpp"
#include "qor_ffi/fd.hpp"
#include "qor_ffi/mapping.hpp"
#include "qor_ffi/os_error.hpp"

namespace qor_bridge::region {

using layout::Geometry;

/// The engine's request part of a half's head.
struct BlockHead {
  std::uint64_t sequence = 0;
  std::uint32_t frames = 0;
  std::uint32_t transport = 0;
  std::uint32_t midiCount = 0;
  std::uint32_t paramCount = 0;
  std::uint32_t timeSig = 0;  ///< numerator bits 0..15, denominator bits 16..31
  double posQuarters = 0;
  double tempo = 0;
  double posSeconds = 0;
  std::uint64_t posFrames = 0;
  double loopStart = 0;
  double loopEnd = 0;
  double barStart = 0;
  std::uint64_t hostStamp = 0;
  /// Whether the counts read from the shared half lie within the geometry
  /// (frames, MIDI and parameter records): a reader checks before use.
  bool fits(const Geometry& g) const noexcept {
    return frames <= g.maxFrames && midiCount <= g.maxMidi && paramCount <= g.maxParams;
  }
  bool operator==(const BlockHead&) const = default;
};

/// The child's result part of a half's head.
struct BlockResult {
  std::uint64_t sequence = 0;
  std::uint32_t word = 0;
  std::uint32_t ns = 0;
  bool operator==(const BlockResult&) const = default;
};

/// One MIDI event record: frame offset, length (0 skipped, over 16 as 16), bytes.
struct MidiRecord {
  std::uint32_t frame = 0;
  std::uint32_t length = 0;
  std::uint8_t bytes[16] = {};
};
static_assert(sizeof(MidiRecord) == layout::kMidiRecordBytes);

/// One parameter record: slot in bits 24..31, parameter index in bits 0..23.
struct ParamRecord {
  std::uint32_t target = 0;
  float value = 0;
};
static_assert(sizeof(ParamRecord) == layout::kParamRecordBytes);

/// One half of a region's double buffer. Every span lies inside the half,
/// since all offsets derive from the checked geometry.
class Slot {
 public:
  Slot(std::byte* base, const Geometry& g) noexcept : base_(base), g_(&g) {}

  /// Engine: writes the request part of the head (before posting).
  void write_head(const BlockHead& h) const noexcept;
  /// Child: reads the request part (after loading the posted sequence).
  BlockHead read_head() const noexcept;
  /// Child: writes the result part (before storing the completed sequence).
  void write_result(const BlockResult& r) const noexcept;
  /// Engine: reads the result part (after loading the completed sequence).
  BlockResult read_result() const noexcept;

  /// The maxFrames floats of input channel c (c below chIn).
  std::span<float> input(std::uint32_t c) const noexcept;
  /// The maxFrames floats of output channel c (c below chOut).
  std::span<float> output(std::uint32_t c) const noexcept;
  std::span<MidiRecord> midi() const noexcept;
  std::span<ParamRecord> params() const noexcept;

 private:
  std::byte* base_;
  const Geometry* g_;
};

class Region {
 public:
  /// Engine: checks the geometry, creates the mapping, draws the instance
  /// id, writes the constant header and fences. Flags: 0 live, 3 render set.
  static std::expected<Region, qor_ffi::os::Error> create(const Geometry& g, std::uint64_t chain_key,
                                                          std::uint32_t flags, double sample_rate);
  /// Child: maps the descriptor of chain.load and checks its header against
  /// that request's geometry and chain key.
  static std::expected<Region, qor_ffi::os::Error> open(qor_ffi::Fd fd, const Geometry& g,
                                                        std::uint64_t expected_chain_key);

  Region(Region&&) noexcept = default;

  const Geometry& geometry() const noexcept { return *geometry_; }
  std::uint64_t chain_key() const noexcept { return chain_key_; }
  std::uint64_t instance_id() const noexcept { return instance_id_; }
  std::uint32_t flags() const noexcept;
  double sample_rate() const noexcept;
  int fd() const noexcept { return map_.fd(); }
  std::size_t len() const noexcept { return map_.len(); }

  /// Child, control side: locks the pages in memory; the bytes locked.
  std::expected<std::size_t, std::string> wire();
  std::optional<std::size_t> wired_bytes() const;

  /// Half n mod 2 of block n.
  Slot half(std::uint64_t block) const noexcept;

  std::atomic<std::uint64_t>& posted() const noexcept { return map_.u64(layout::hdr::kPosted); }
  std::atomic<std::uint64_t>& probe_token() const noexcept { return map_.u64(layout::hdr::kProbeToken); }
  std::atomic<std::uint64_t>& completed() const noexcept { return map_.u64(layout::hdr::kCompleted); }
  std::atomic<std::uint64_t>& blocks_done() const noexcept { return map_.u64(layout::hdr::kBlocksDone); }
  std::atomic<std::uint64_t>& probe_echo() const noexcept { return map_.u64(layout::hdr::kProbeEcho); }
  std::atomic<std::uint32_t>& running_slot() const noexcept { return map_.u32(layout::hdr::kRunningSlot); }
  std::atomic<std::uint32_t>& ring_group() const noexcept { return map_.u32(layout::hdr::kRingGroup); }
  std::atomic<std::uint32_t>& load_bucket(std::size_t i) const noexcept {
    return map_.u32(layout::hdr::kLoadBuckets + 4 * (i < layout::hdr::kLoadBucketCount ? i : layout::hdr::kLoadBucketCount - 1));
  }

  const qor_ffi::bridge::Mapping& mapping() const noexcept { return map_; }

 private:
  Region(qor_ffi::bridge::Mapping map, const Geometry& g, std::uint64_t key, std::uint64_t id);
  qor_ffi::bridge::Mapping map_;
  // Held apart so that a moved region's slots keep a stable geometry.
  std::unique_ptr<Geometry> geometry_;
  std::uint64_t chain_key_ = 0;
  std::uint64_t instance_id_ = 0;
};

/// What the status page says the child is doing.
struct Status {
  std::string name;
  std::uint64_t chainKey = 0;
  std::uint64_t startStamp = 0;  ///< 0: no operation
  layout::Operation operation = layout::Operation::None;
  std::uint32_t slot = 0;
  bool operator==(const Status&) const = default;
};

class ChildPage {
 public:
  /// Engine: a new 16 KiB page whose descriptor travels with hello.
  static std::expected<ChildPage, qor_ffi::os::Error> create();
  /// Child: maps the page received with hello.
  static std::expected<ChildPage, qor_ffi::os::Error> open(qor_ffi::Fd fd);

  ChildPage(ChildPage&&) noexcept = default;

  /// Child: records the plugin operation in progress; the stamp (mach time,
  /// 0 stored as 1) is written last.
  void write_status(layout::Operation op, std::uint64_t chain_key, std::uint32_t slot, std::string_view name,
                    std::uint64_t stamp) const noexcept;
  /// Child: clears the stamp first, then the operation.
  void clear_status() const noexcept;
  /// Engine: the status; the name ends at its first zero byte, bad UTF-8 replaced.
  Status read_status() const;

  /// Engine, realtime: rings ring group g (0..3): stamp, new value, wake all.
  void ring(std::uint32_t group, std::uint64_t stamp) const noexcept;
  /// The doorbell word of group g (clamped to 3).
  std::atomic<std::uint64_t>& doorbell(std::uint32_t group) const noexcept;
  std::uint64_t rung_at(std::uint32_t group) const noexcept;
  std::atomic<std::uint64_t>& idle_wakeups() const noexcept { return map_.u64(layout::page::kIdleWakeups); }
  std::atomic<std::uint64_t>& mach_counter() const noexcept { return map_.u64(layout::page::kMachCounter); }

  int fd() const noexcept { return map_.fd(); }
  const qor_ffi::bridge::Mapping& mapping() const noexcept { return map_; }

 private:
  explicit ChildPage(qor_ffi::bridge::Mapping m) : map_(std::move(m)) {}
  qor_ffi::bridge::Mapping map_;
};

}  // namespace qor_bridge::region
