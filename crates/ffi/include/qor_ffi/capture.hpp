#pragma once
// Capture rings and take words: the input callback stores recorded frames
// for the capture thread, sends it one stamp per block, and learns from the
// request word when the engine starts and stops takes.
//
// Request word (32 bits): bits 0–30 count requests, odd while a take runs;
// bit 31 marks a retired block (its rings were replaced). The engine side
// changes it only by compare-and-swap with release ordering (or a release
// store when carrying the count over); the input callback reads it with
// acquire and is the only writer of the acknowledgement word. Nothing here
// blocks: realtime threads only load, store and compare-and-swap.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "qor_ffi/ring.hpp"
#include "qor_ffi/stream_ring.hpp"

namespace qor_ffi::handoff::capture {

inline constexpr std::uint64_t kCaptureFramesMax = std::uint64_t{1} << 40;
inline constexpr std::uint32_t kCaptureChannelsMax = 64;
inline constexpr std::uint32_t kRetired = 0x80000000u;

/// One input block's record for the capture thread (32 bytes; its words are
/// laid out by the recording side).
struct BlockStamp {
  std::array<std::uint64_t, 4> words{};
};
static_assert(sizeof(BlockStamp) == 32);

/// The answers of `TakeControl::stop`.
enum class StopResult : std::uint8_t {
  Stopped = 0,      ///< the take was running and is now stopped
  AlreadyPast = 1,  ///< the word is already beyond this take
  StoppedBeforeStart = 2,  ///< stopped before its start was registered
  Refused = 3,      ///< not a take's count, a retired block, or a word further back
};

/// The capture control block, shared between the capture state and the
/// engine's take stopper.
class TakeControl {
 public:
  explicit TakeControl(std::uint64_t generation) noexcept : generation_(generation) {}
  /// From a process-wide counter: 1 for the first set of capture rings.
  std::uint64_t generation() const noexcept { return generation_; }
  /// The request count without the retired bit (acquire).
  std::uint32_t requested() const noexcept { return request_.load(std::memory_order_acquire) & ~kRetired; }
  /// Stops the take whose odd request count is `current` (see StopResult).
  /// Acquire reads, release compare-and-swap, retried while the word moves.
  StopResult stop(std::uint32_t current) noexcept;
  /// Marks the block retired (atomic OR, acq_rel) and returns its request
  /// count, to be carried into the new block with `request_epoch`.
  std::uint32_t retire() noexcept { return request_.fetch_or(kRetired, std::memory_order_acq_rel) & ~kRetired; }
  /// The raw words, for the capture state and tests.
  std::atomic<std::uint32_t>& request_word() noexcept { return request_; }
  std::atomic<std::uint32_t>& ack_word() noexcept { return ack_; }

 private:
  const std::uint64_t generation_;
  std::atomic<std::uint32_t> request_{0};  ///< engine writes (CAS, release)
  /// Written only by the input callback. Own line: it is stored every block.
  alignas(kIndexLine) std::atomic<std::uint32_t> ack_{0};
};

/// A take-head or take-end slot read back: whether it holds the asked
/// request and its frame stamp.
struct SlotRead {
  bool holds = false;
  std::uint64_t stamp = 0;
};

class CaptureProducer;
class CaptureConsumer;

/// The state shared by the input callback, the capture thread and the engine.
class CaptureShared {
 public:
  CaptureShared(StreamStorage s, std::uint64_t frames, std::uint32_t channels, std::shared_ptr<TakeControl> ctl) noexcept
      : storage_(std::move(s)), frames_(frames), channels_(channels), control_(std::move(ctl)) {}

  /// The request count without bit 31.
  std::uint32_t requested() const noexcept { return control_->requested(); }
  /// Starts a take: false when `current` is odd; else CAS current → current + 1 (release).
  bool request_start(std::uint32_t current) noexcept;
  /// Ends a running take: when the word is odd, CAS to the next even value
  /// (release) and returns (true, that value); when even, (false, word | 1).
  std::pair<bool, std::uint32_t> request_end() noexcept;
  /// Carries a request count over to this new block (release store).
  void request_epoch(std::uint32_t value) noexcept { control_->request_word().store(value, std::memory_order_release); }
  /// Whether the callback has acknowledged `value` or later (acquire), by a
  /// signed 32-bit difference so the test survives wrap-around.
  bool acked_at_least(std::uint32_t value) const noexcept;
  /// The take-head / take-end slot of request `value` ((value >> 1) & 1).
  SlotRead take_head(std::uint32_t value) const noexcept;
  SlotRead take_end(std::uint32_t value) const noexcept;

  const std::shared_ptr<TakeControl>& control() const noexcept { return control_; }
  std::uint64_t frames() const noexcept { return frames_; }
  std::uint32_t channels() const noexcept { return channels_; }
  bool is_wired() const noexcept { return storage_.is_wired(); }
  /// Frames consumed by the capture thread / stored by the callback (acquire).
  std::uint64_t read_pos() const noexcept { return read_.load(std::memory_order_acquire); }
  std::uint64_t written_pos() const noexcept { return written_.load(std::memory_order_acquire); }

 private:
  friend class CaptureProducer;
  friend class CaptureConsumer;
  static SlotRead read_slot(const std::atomic<std::uint64_t>& s, std::uint32_t value) noexcept;
  float* channel(std::uint32_t c) const noexcept { return storage_.data() + std::uint64_t{c} * frames_; }

  StreamStorage storage_;
  const std::uint64_t frames_;
  const std::uint32_t channels_;
  std::shared_ptr<TakeControl> control_;
  /// Capture thread's position (release). Own line.
  alignas(kIndexLine) std::atomic<std::uint64_t> read_{0};
  /// Callback's position and take slots (release). Own line.
  alignas(kIndexLine) std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> heads_[2] = {0, 0};
  std::atomic<std::uint64_t> ends_[2] = {0, 0};
};

/// The input callback's end. One realtime thread; never waits or allocates.
class CaptureProducer {
 public:
  CaptureProducer() = default;
  CaptureProducer(std::shared_ptr<CaptureShared> s, RingProducer<BlockStamp> stamps) noexcept
      : s_(std::move(s)), stamps_(std::move(stamps)) {}
  /// The request word (acquire), read once per block.
  std::uint32_t poll_request() const noexcept { return s_->control_->request_word().load(std::memory_order_acquire); }
  /// At the end of a block: the request value acted on (release).
  void acknowledge(std::uint32_t value) noexcept { s_->control_->ack_word().store(value, std::memory_order_release); }
  /// Records a take's head / end frame in the slot of request `value`.
  void mark_take_head(std::uint32_t value, std::uint64_t frame) noexcept;
  void mark_take_end(std::uint32_t value, std::uint64_t frame) noexcept;
  /// Stores a whole block of the shortest slice's length, or nothing when
  /// read + frames − written is below it (the cached read position is
  /// refreshed, acquire, before giving up). Publishes written (release).
  bool push_block(std::span<const std::span<const float>> channels) noexcept;
  /// Whether `frames` more frames fit the sample ring and one more stamp the
  /// stamp ring (the cached read positions are refreshed, acquire, before
  /// giving up). A block larger than the whole ring never fits.
  bool has_room(std::uint64_t frames) noexcept;
  /// Stores `frames` interleaved frames of the ring's channel count at the
  /// write position without publishing it; the caller made sure of the room
  /// with `has_room`. Publish them with `publish_written`.
  void write_interleaved(const float* src, std::uint64_t frames) noexcept;
  /// Publishes the write position (release).
  void publish_written() noexcept;
  /// Sends one block stamp; false when the stamp ring is full.
  bool push_stamp(const BlockStamp& s) noexcept { return stamps_.try_push(s); }
  const std::shared_ptr<CaptureShared>& shared() const noexcept { return s_; }

 private:
  std::shared_ptr<CaptureShared> s_;
  RingProducer<BlockStamp> stamps_;
  std::uint64_t written_ = 0;
  std::uint64_t cached_read_ = 0;  ///< last read position seen; spares an acquire per block
};

/// The capture thread's end. One thread.
class CaptureConsumer {
 public:
  CaptureConsumer() = default;
  CaptureConsumer(std::shared_ptr<CaptureShared> s, RingConsumer<BlockStamp> stamps) noexcept
      : s_(std::move(s)), stamps_(std::move(stamps)) {}
  /// Frames stored and not yet read (acquire).
  std::uint64_t available() const noexcept { return s_->written_.load(std::memory_order_acquire) - read_; }
  /// Copies up to `n` available frames into each channel buffer, then
  /// publishes the read position (release). Returns the frames read.
  std::uint64_t read(std::span<float* const> out, std::uint64_t n) noexcept;
  /// As `read`, into one interleaved buffer of `n` × the ring's channel count.
  std::uint64_t read_interleaved(float* out, std::uint64_t n) noexcept;
  /// Passes over up to `n` available frames without copying them, then
  /// publishes the read position (release). Returns the frames passed over.
  std::uint64_t skip(std::uint64_t n) noexcept;
  std::optional<BlockStamp> pop_stamp() noexcept { return stamps_.try_pop(); }
  const std::shared_ptr<CaptureShared>& shared() const noexcept { return s_; }

 private:
  std::shared_ptr<CaptureShared> s_;
  RingConsumer<BlockStamp> stamps_;
  std::uint64_t read_ = 0;
};

struct CaptureEnds {
  CaptureProducer producer;
  CaptureConsumer consumer;
  std::shared_ptr<CaptureShared> shared;
};

/// New capture rings: frames clamped to 1 ..= 2^40, channels to 1 ..= 64, a
/// new TakeControl of the next generation, a stamp ring of `stamps` rounded
/// up to a power of two.
std::expected<CaptureEnds, StorageError> capture_rings(std::uint64_t frames, std::uint32_t channels,
                                                       std::uint64_t stamps);

}  // namespace qor_ffi::handoff::capture
