#pragma once
// Stream rings: a window of planar audio frames of one clip, addressed by
// absolute frame positions, between a file-reading producer thread and a
// realtime consumer that may ask for a new position at any time by opening a
// new epoch.
//
// Positions are frame numbers of at most 48 bits, capped at 2^48 − 2 where
// they enter the ring; 2^48 − 1 in the end and kill words means "none". An
// epoch word packs a 16-bit epoch (bits 48–63) with a position (bits 0–47).
//
// Word ownership: the producer writes start, written and end; the consumer
// writes the read position, the consumer word and late starts; any thread may
// lower kill. Each side publishes its words with release and reads the
// other's with acquire, so samples written before a release store of the
// written word are visible to a consumer that loads it with acquire.
// Nothing here blocks, waits or allocates after creation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "qor_ffi/locked_region.hpp"
#include "qor_ffi/ring.hpp"

namespace qor_ffi::handoff {

/// The largest position a ring holds.
inline constexpr std::uint64_t kPosMax = (std::uint64_t{1} << 48) - 2;
/// "None" in the end and kill words.
inline constexpr std::uint64_t kPosNone = (std::uint64_t{1} << 48) - 1;
/// The most frames per channel of a stream ring.
inline constexpr std::uint64_t kStreamFramesMax = std::uint64_t{1} << 47;

/// An epoch with a position, as packed in one word.
struct EpochPos {
  std::uint16_t epoch = 0;
  std::uint64_t pos = 0;
  bool operator==(const EpochPos&) const = default;
};
constexpr std::uint64_t pack_epoch(std::uint16_t epoch, std::uint64_t pos) noexcept {
  return (std::uint64_t{epoch} << 48) | (pos & kPosNone);
}
constexpr EpochPos unpack_epoch(std::uint64_t w) noexcept {
  return {static_cast<std::uint16_t>(w >> 48), w & kPosNone};
}

/// Sample storage that could not be made: the operating-system error number
/// (12 for a size that overflows) and the bytes asked for.
struct StorageError {
  int errnum = 0;
  std::uint64_t bytes = 0;
};

/// 32-bit float samples in one private anonymous mapping, locked into RAM
/// when the system allows it and prefaulted otherwise.
class StreamStorage {
 public:
  StreamStorage() = default;
  /// More than 2^62 − 1 samples fails with error 12.
  static std::expected<StreamStorage, StorageError> create(std::uint64_t samples) noexcept;
  float* data() const noexcept { return reinterpret_cast<float*>(region_.data()); }
  std::uint64_t samples() const noexcept { return samples_; }
  /// Locked at creation and still reported locked (acquire).
  bool is_wired() const noexcept { return !unwired_ && region_.is_locked(); }
  /// The error number of the refused lock, 0 when it was locked.
  int lock_errno() const noexcept { return lock_errno_; }

 private:
  os::LockedRegion region_;
  std::uint64_t samples_ = 0;
  bool unwired_ = false;
  int lock_errno_ = 0;
};

class StreamProducer;
class StreamConsumer;
struct StreamEnds;
std::expected<StreamEnds, StorageError> stream_ring_at(std::uint64_t frames, std::uint32_t channels,
                                                       std::uint64_t start) noexcept;

/// The shared state of one stream ring (by reference count among the
/// producer, the consumer and the stream's owner).
class StreamRing {
 public:
  StreamRing(StreamStorage s, std::uint64_t frames, std::uint32_t channels, std::uint64_t start) noexcept;

  /// The consumer's current frame (acquire).
  std::uint64_t read_frame() const noexcept { return read_pos_.load(std::memory_order_acquire); }
  /// The consumer's requested epoch and frame (acquire).
  EpochPos consumer_epoch() const noexcept { return unpack_epoch(consumer_.load(std::memory_order_acquire)); }
  /// Any thread: lowers kill to min(frame, 2^48 − 1) by an atomic minimum
  /// (acq_rel); never raises it.
  void kill(std::uint64_t frame) noexcept;
  /// The kill frame, if set (acquire).
  std::optional<std::uint64_t> kill_frame() const noexcept;
  bool is_wired() const noexcept { return storage_.is_wired(); }
  int lock_errno() const noexcept { return storage_.lock_errno(); }
  std::uint64_t late_starts() const noexcept { return late_starts_.load(std::memory_order_relaxed); }
  std::uint64_t frames() const noexcept { return frames_; }
  std::uint32_t channels() const noexcept { return channels_; }
  /// Channel c's `frames` samples (planar).
  float* channel(std::uint32_t c) const noexcept { return storage_.data() + std::uint64_t{c} * frames_; }

 private:
  friend class StreamProducer;
  friend class StreamConsumer;
  friend void rebase_unused(StreamProducer&, StreamConsumer&, std::uint64_t) noexcept;

  StreamStorage storage_;
  const std::uint64_t frames_;
  const std::uint32_t channels_;
  /// Consumer-written words share one line; the producer reads them.
  alignas(kIndexLine) std::atomic<std::uint64_t> read_pos_;
  std::atomic<std::uint64_t> consumer_;
  std::atomic<std::uint64_t> late_starts_{0};
  /// Producer-written words on a line of their own.
  alignas(kIndexLine) std::atomic<std::uint64_t> start_;
  std::atomic<std::uint64_t> written_;
  std::atomic<std::uint64_t> end_;
  /// Lowered by anyone; own line so a kill does not disturb either side.
  alignas(kIndexLine) std::atomic<std::uint64_t> kill_{kPosNone};
};

/// The producer end (a non-realtime thread reading a file). One thread.
class StreamProducer {
 public:
  StreamProducer() = default;
  /// The consumer's read position (acquire).
  std::uint64_t consumer_read() const noexcept { return ring_->read_frame(); }
  /// When the consumer opened a new epoch: adopts it, stores (position,
  /// epoch) into the start word and then the written word (release), and
  /// returns it so the caller restarts reading there. Nothing otherwise.
  std::optional<EpochPos> follow_epoch() noexcept;
  /// Frames that may be written now: min(frames, read + frames − position), ≥ 0.
  std::uint64_t room() const noexcept;
  /// Writes up to the shortest slice's length, limited by `room`, into the
  /// channels (at most two copies per channel around the end of the storage),
  /// then publishes the written word (release). A full ring writes nothing.
  std::uint64_t push(std::span<const std::span<const float>> channels) noexcept;
  /// Marks the stream's last frame for the producer's epoch (release).
  void set_end(std::uint64_t frame) noexcept;
  /// Moves forward only: a frame beyond the position becomes the position
  /// (capped), stored into the start and written words (release).
  void skip_to(std::uint64_t frame) noexcept;
  std::uint64_t position() const noexcept { return pos_; }
  std::uint16_t epoch() const noexcept { return epoch_; }
  const std::shared_ptr<StreamRing>& ring() const noexcept { return ring_; }

 private:
  friend void rebase_unused(StreamProducer&, StreamConsumer&, std::uint64_t) noexcept;
  friend std::expected<StreamEnds, StorageError> stream_ring_at(std::uint64_t, std::uint32_t, std::uint64_t) noexcept;
  std::shared_ptr<StreamRing> ring_;
  std::uint64_t pos_ = 0;
  std::uint16_t epoch_ = 0;
};

/// The consumer end (a realtime clip reader). One thread; never waits.
class StreamConsumer {
 public:
  StreamConsumer() = default;
  /// Asks for `target`: only once the producer has followed the last request
  /// (the start word carries this epoch) does it open epoch + 1, storing the
  /// read position and then the consumer word (release). False: keep the
  /// target pending and ask again later.
  bool request(std::uint64_t target) noexcept;
  /// Takes `epoch` and publishes the position under it (release), so the
  /// producer restarts there.
  void relocate(std::uint16_t epoch) noexcept;
  /// Frames ready at the position for this epoch; 0 while the producer has
  /// not followed, when the count exceeds the ring, or when the position lies
  /// before the start the producer holds.
  std::uint64_t readable() const noexcept;
  /// Copies `n` frames (at most `readable()`) into each given channel buffer
  /// and advances, which gives the producer room. Returns the frames read.
  std::uint64_t read(std::span<float* const> out, std::uint64_t n) noexcept;
  /// Advances the position by `n` frames and stores it (release).
  void advance(std::uint64_t n) noexcept;
  /// The stream's end for this epoch, if the producer has marked it.
  std::optional<std::uint64_t> end_frame() const noexcept;
  /// Counts one late start (a voice that found too few frames ready).
  void note_late_start() noexcept { ring_->late_starts_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t position() const noexcept { return pos_; }
  std::uint16_t epoch() const noexcept { return epoch_; }
  const std::shared_ptr<StreamRing>& ring() const noexcept { return ring_; }

 private:
  friend void rebase_unused(StreamProducer&, StreamConsumer&, std::uint64_t) noexcept;
  friend std::expected<StreamEnds, StorageError> stream_ring_at(std::uint64_t, std::uint32_t, std::uint64_t) noexcept;
  std::shared_ptr<StreamRing> ring_;
  std::uint64_t pos_ = 0;
  std::uint16_t epoch_ = 0;
};

/// The three references `stream_ring_at` hands out.
struct StreamEnds {
  StreamProducer producer;
  StreamConsumer consumer;
  std::shared_ptr<StreamRing> ring;
};

/// A ring of `frames` (1 ..= 2^47) × `channels` (≥ 1) samples with every
/// position word at min(start, 2^48 − 2), epoch 0, and no end or kill. A
/// frames × channels product that overflows fails with error 12.
std::expected<StreamEnds, StorageError> stream_ring_at(std::uint64_t frames, std::uint32_t channels,
                                                       std::uint64_t start) noexcept;

/// Re-aims a ring not used yet at `start` (capped): read position, consumer,
/// start and written words at epoch 0, no end; both handles there. Handles of
/// two different rings are a programming fault ("one ring's handles").
void rebase_unused(StreamProducer& p, StreamConsumer& c, std::uint64_t start) noexcept;

}  // namespace qor_ffi::handoff
