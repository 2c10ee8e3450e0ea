/*
 * Carries float frames from one producer to one consumer through a ring, without locks. Positions
 * are absolute frame numbers, reduced modulo the ring size only when samples are copied. The
 * producer copies and then publishes written_; the consumer copies and then publishes read_pos_,
 * which frees the room. To jump, the consumer opens a new epoch in consumer_, and until the
 * producer's follow_epoch answers with start_ and written_ of that epoch, nothing is readable.
 * stream_ring_at builds the ring and both handles at the same position.
 */
#include "qor_ffi/stream_ring.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qor_ffi/programming_fault.hpp"

namespace qor_ffi::handoff {

std::expected<StreamStorage, StorageError> StreamStorage::create(std::uint64_t samples) noexcept {
  // The largest count whose size in bytes still fits 64 bits: (2^62 - 1) * 4 is 2^64 - 4.
  constexpr std::uint64_t kMaxSamples = (std::uint64_t{1} << 62) - 1;
  if (samples > kMaxSamples) return std::unexpected(StorageError{ENOMEM, samples});
  const std::uint64_t bytes = samples * sizeof(float);
  auto r = os::LockedRegion::map(bytes);
  if (!r) return std::unexpected(StorageError{r.error().errnum, bytes});
  StreamStorage s;
  s.region_ = std::move(*r);
  s.samples_ = samples;
  // A failed lock is not an error for the caller: the storage is still returned, with unwired_ and
  // the errno recorded.
  if (auto l = s.region_.lock(); !l) {
    s.unwired_ = true;
    s.lock_errno_ = l.error().errnum;
    // Unwired: make every page resident now, off the realtime thread.
    volatile float* p = s.data();
    // Steps of 1024 floats touch each 4096-byte page once, and the last sample is touched as well:
    // 3000 samples write 0, 1024, 2048 and 2999.
    for (std::uint64_t i = 0; i < samples; i += 4096 / sizeof(float)) p[i] = 0.0f;
    if (samples != 0) p[samples - 1] = 0.0f;
  }
  return s;
}

StreamRing::StreamRing(StreamStorage s, std::uint64_t frames, std::uint32_t channels, std::uint64_t start) noexcept
    : storage_(std::move(s)), frames_(frames), channels_(channels) {
  // Equal positions in epoch 0 mean an empty ring. Relaxed stores are enough, as no other thread
  // can have the ring during construction.
  const std::uint64_t p = std::min(start, kPosMax);
  read_pos_.store(p, std::memory_order_relaxed);
  consumer_.store(pack_epoch(0, p), std::memory_order_relaxed);
  start_.store(pack_epoch(0, p), std::memory_order_relaxed);
  written_.store(pack_epoch(0, p), std::memory_order_relaxed);
  end_.store(pack_epoch(0, kPosNone), std::memory_order_relaxed);
}

// The kill frame only ever moves earlier. With 500 stored, kill(800) changes nothing and kill(300)
// stores 300; a failed exchange reloads `cur` and the comparison is made again.
void StreamRing::kill(std::uint64_t frame) noexcept {
  const std::uint64_t f = std::min(frame, kPosNone);
  std::uint64_t cur = kill_.load(std::memory_order_acquire);
  while (f < cur && !kill_.compare_exchange_weak(cur, f, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

std::optional<std::uint64_t> StreamRing::kill_frame() const noexcept {
  const std::uint64_t k = kill_.load(std::memory_order_acquire);
  if (k == kPosNone) return std::nullopt;
  return k;
}

// -------------------------------------------------------------------- producer

std::optional<EpochPos> StreamProducer::follow_epoch() noexcept {
  // Must run for a consumer's jump to take effect. While the epochs match there is nothing to do.
  const EpochPos want = unpack_epoch(ring_->consumer_.load(std::memory_order_acquire));
  if (want.epoch == epoch_) return std::nullopt;
  epoch_ = want.epoch;
  pos_ = std::min(want.pos, kPosMax);
  ring_->start_.store(pack_epoch(epoch_, pos_), std::memory_order_release);
  // Stored after start_, because readable() loads them the other way round: a consumer that sees
  // this value also sees the new start.
  ring_->written_.store(pack_epoch(epoch_, pos_), std::memory_order_release);
  return EpochPos{epoch_, pos_};
}

std::uint64_t StreamProducer::room() const noexcept {
  // With read_pos_ 100, 1024 frames and pos_ 1000 the limit is 1124, leaving room for 124. After a
  // jump not yet followed the limit may lie far ahead, hence the cap at the ring size.
  const std::uint64_t limit = ring_->read_pos_.load(std::memory_order_acquire) + ring_->frames_;
  if (limit <= pos_) return 0;
  return std::min(ring_->frames_, limit - pos_);
}

std::uint64_t StreamProducer::push(std::span<const std::span<const float>> channels) noexcept {
  std::uint64_t n = 0;
  if (!channels.empty()) {
    n = channels[0].size();
    // The shortest channel sets the count, so no input span is read past its end.
    for (const auto& c : channels) n = std::min<std::uint64_t>(n, c.size());
  }
  n = std::min(n, room());
  if (n > 0) {
    const std::uint64_t frames = ring_->frames_;
    const std::uint64_t s = pos_ % frames;
    // The part before the wrap. With 8 frames, pos_ 6 and n 5, two go to slots 6 and 7 and the
    // other three to slots 0 to 2.
    const std::uint64_t first = std::min(frames - s, n);
    const std::size_t count = std::min<std::size_t>(ring_->channels_, channels.size());
    for (std::size_t c = 0; c < count; ++c) {
      float* dst = ring_->channel(static_cast<std::uint32_t>(c));
      std::memcpy(dst + s, channels[c].data(), first * sizeof(float));
      std::memcpy(dst, channels[c].data() + first, (n - first) * sizeof(float));
    }
  }
  pos_ += n;
  // The release store comes after the copies, so a consumer that sees the new position also sees
  // the samples.
  ring_->written_.store(pack_epoch(epoch_, pos_), std::memory_order_release);
  return n;
}

void StreamProducer::set_end(std::uint64_t frame) noexcept {
  // Tagged with the producer's epoch, so end_frame() ignores an end set before a jump.
  ring_->end_.store(pack_epoch(epoch_, std::min(frame, kPosNone)), std::memory_order_release);
}

void StreamProducer::skip_to(std::uint64_t frame) noexcept {
  if (frame <= pos_) return;
  pos_ = std::min(frame, kPosMax);
  // Raising start_ along with written_ keeps the gap from being read: after a skip to 500, a
  // consumer at 90 finds nothing readable until it moves itself.
  ring_->start_.store(pack_epoch(epoch_, pos_), std::memory_order_release);
  ring_->written_.store(pack_epoch(epoch_, pos_), std::memory_order_release);
}

// -------------------------------------------------------------------- consumer

bool StreamConsumer::request(std::uint64_t target) noexcept {
  // One jump at a time: while the producer has not answered the last epoch, this refuses and
  // changes nothing.
  if (unpack_epoch(ring_->start_.load(std::memory_order_acquire)).epoch != epoch_) return false;
  ++epoch_;
  pos_ = std::min(target, kPosMax);
  ring_->read_pos_.store(pos_, std::memory_order_release);
  // Published after read_pos_, so a producer that sees the new epoch computes room() from the new
  // position.
  ring_->consumer_.store(pack_epoch(epoch_, pos_), std::memory_order_release);
  return true;
}

// Announces the current position under the given epoch, without request()'s wait for the
// producer's answer.
void StreamConsumer::relocate(std::uint16_t epoch) noexcept {
  epoch_ = epoch;
  ring_->read_pos_.store(pos_, std::memory_order_release);
  ring_->consumer_.store(pack_epoch(epoch_, pos_), std::memory_order_release);
}

std::uint64_t StreamConsumer::readable() const noexcept {
  const EpochPos w = unpack_epoch(ring_->written_.load(std::memory_order_acquire));
  const EpochPos s = unpack_epoch(ring_->start_.load(std::memory_order_acquire));
  if (w.epoch != epoch_ || s.epoch != epoch_) return 0;
  const std::uint64_t n = w.pos > pos_ ? w.pos - pos_ : 0;
  // A distance above the ring size, or a position before the start, cannot be served. At pos_ 100
  // with written 150, a start of 100 gives 50 and a start of 120 gives 0.
  if (n > ring_->frames_ || pos_ < s.pos) return 0;
  return n;
}

std::uint64_t StreamConsumer::read(std::span<float* const> out, std::uint64_t n) noexcept {
  n = std::min(n, readable());
  if (n == 0) return 0;
  const std::uint64_t frames = ring_->frames_;
  const std::uint64_t s = pos_ % frames;
  // Splits at the wrap just as push() does.
  const std::uint64_t first = std::min(frames - s, n);
  const std::size_t count = std::min<std::size_t>(ring_->channels_, out.size());
  for (std::size_t c = 0; c < count; ++c) {
    const float* src = ring_->channel(static_cast<std::uint32_t>(c));
    std::memcpy(out[c], src + s, first * sizeof(float));
    std::memcpy(out[c] + first, src, (n - first) * sizeof(float));
  }
  advance(n);
  return n;
}

void StreamConsumer::advance(std::uint64_t n) noexcept {
  pos_ += n;
  // The release store follows the copies out, so the producer cannot reuse slots still being read.
  // `n` is not checked here; read() passes at most readable().
  ring_->read_pos_.store(pos_, std::memory_order_release);
}

std::optional<std::uint64_t> StreamConsumer::end_frame() const noexcept {
  const EpochPos e = unpack_epoch(ring_->end_.load(std::memory_order_acquire));
  if (e.epoch != epoch_ || e.pos == kPosNone) return std::nullopt;
  return e.pos;
}

// ------------------------------------------------------------------- creation

std::expected<StreamEnds, StorageError> stream_ring_at(std::uint64_t frames, std::uint32_t channels,
                                                       std::uint64_t start) noexcept {
  // At least one frame, since push() and read() take positions modulo this number.
  frames = std::clamp<std::uint64_t>(frames, 1, kStreamFramesMax);
  channels = std::max<std::uint32_t>(channels, 1);
  std::uint64_t samples = 0;
  if (__builtin_mul_overflow(frames, std::uint64_t{channels}, &samples))
    return std::unexpected(StorageError{ENOMEM, ~std::uint64_t{0}});
  auto storage = StreamStorage::create(samples);
  if (!storage) return std::unexpected(storage.error());
  auto ring = std::make_shared<StreamRing>(std::move(*storage), frames, channels, start);
  // The same clamp as in the StreamRing constructor, so the handles agree with the ring.
  const std::uint64_t p = std::min(start, kPosMax);
  StreamEnds ends;
  ends.producer.ring_ = ring;
  ends.producer.pos_ = p;
  ends.consumer.ring_ = ring;
  ends.consumer.pos_ = p;
  ends.ring = std::move(ring);
  return ends;
}

// Writes the state of both sides, so neither handle may be in use on another thread. Returns ring
// and handles to an empty epoch 0 at `start`.
void rebase_unused(StreamProducer& p, StreamConsumer& c, std::uint64_t start) noexcept {
  if (p.ring_ == nullptr || p.ring_ != c.ring_) programming_fault("one ring's handles");
  StreamRing& r = *p.ring_;
  const std::uint64_t at = std::min(start, kPosMax);
  r.read_pos_.store(at, std::memory_order_release);
  r.consumer_.store(pack_epoch(0, at), std::memory_order_release);
  r.start_.store(pack_epoch(0, at), std::memory_order_release);
  r.written_.store(pack_epoch(0, at), std::memory_order_release);
  r.end_.store(pack_epoch(0, kPosNone), std::memory_order_release);
  p.pos_ = c.pos_ = at;
  p.epoch_ = c.epoch_ = 0;
}

}  // namespace qor_ffi::handoff
