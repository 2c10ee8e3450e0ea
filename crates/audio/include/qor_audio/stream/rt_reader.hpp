#pragma once
// The realtime side of a stream ring: what the block thread calls to read a
// streamed clip. Nothing here allocates, frees, locks or waits: a ring that
// holds too few frames plays silence for the missing part and counts a late
// block, and the stream thread catches up on its own.

#include <cstdint>
#include <optional>
#include <span>

#include "qor_audio/units.hpp"
#include "qor_ffi/stream_ring.hpp"

namespace qor_audio::stream {

/// The reader of one stream ring (its only consumer).
class RingReader {
 public:
  RingReader() = default;
  explicit RingReader(qor_ffi::handoff::StreamConsumer c) noexcept : consumer_(std::move(c)) {}

  /// Realtime: fills `n` frames of each output plane (one or two; a mono ring
  /// fills every plane given) from the reader's position and advances by `n`.
  /// Frames not in the ring yet are silence; a block that finds fewer than it
  /// needs, before the stream's end, counts one late block, and the first
  /// block of an epoch that does counts a late start on the ring.
  /// Returns the frames that came from the ring.
  FrameCount read(std::span<float* const> out, FrameCount n) noexcept;
  /// Realtime: asks for a new position (a new epoch); while the stream thread
  /// has not followed the last request the seek is kept and asked again by
  /// the next `read`.
  void seek(FrameCount frame) noexcept;

  FrameCount position() const noexcept { return consumer_.position(); }
  std::uint16_t epoch() const noexcept { return consumer_.epoch(); }
  /// Blocks that found too few frames.
  std::uint64_t late_blocks() const noexcept { return late_blocks_; }
  const std::shared_ptr<qor_ffi::handoff::StreamRing>& ring() const noexcept { return consumer_.ring(); }
  qor_ffi::handoff::StreamConsumer& consumer() noexcept { return consumer_; }

 private:
  qor_ffi::handoff::StreamConsumer consumer_;
  std::uint64_t late_blocks_ = 0;
  std::optional<FrameCount> pending_seek_;
  bool fresh_epoch_ = true;
};

}  // namespace qor_audio::stream
