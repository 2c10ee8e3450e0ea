/*
 * Passes recorded audio between a producing and a consuming side through a ring of per-channel
 * float lanes, and marks where takes begin and end. A request word drives the takes: an odd value
 * means one is running, an even value that none is, and each start or stop moves it forward.
 * Samples are copied first and the position is release-stored afterwards, by the producer for
 * written frames and by the consumer for freed ones. Both positions are running totals that are
 * reduced modulo the capacity only to index a lane.
 */
#include "qor_ffi/capture.hpp"

#include <algorithm>
#include <cstring>

namespace qor_ffi::handoff::capture {

namespace {
// Holds the last number handed out, so the first ring gets 1. Relaxed order is enough because only
// the uniqueness of the number matters.
std::atomic<std::uint64_t> g_generation{0};

// Packs a mark into one word so that a reader can't see a frame from one take with the tag of
// another. Value 3 at frame 10 gives 10 * 65536 + 3 = 655363; a frame has to fit in 48 bits.
std::uint64_t slot_value(std::uint32_t value, std::uint64_t frame) noexcept {
  return (frame << 16) | (value & 0xffffu);
}
}  // namespace

// Ends exactly the take named by the odd `current`. With 5, a word at 5 moves to 6 as Stopped, and
// a word still at 4 jumps to 6 as StoppedBeforeStart, so that take never begins. A word at 6 or
// more is AlreadyPast, and one at 3 is Refused.
StopResult TakeControl::stop(std::uint32_t current) noexcept {
  if ((current & 1) == 0 || (current & kRetired) != 0) return StopResult::Refused;
  std::uint32_t w = request_.load(std::memory_order_acquire);
  for (;;) {
    if ((w & kRetired) != 0) return StopResult::Refused;
    StopResult r;
    if (w == current) r = StopResult::Stopped;
    else if (w == current - 1) r = StopResult::StoppedBeforeStart;
    else if (w > current) return StopResult::AlreadyPast;
    else return StopResult::Refused;  // further back than this take
    // A failed exchange reloads `w`, so the whole classification, including the retired check,
    // runs again on the fresh value.
    if (request_.compare_exchange_weak(w, current + 1, std::memory_order_release, std::memory_order_acquire))
      return r;
  }
}

// The strong exchange matters because there is no retry loop: a spurious failure would be reported
// as a refused start.
bool CaptureShared::request_start(std::uint32_t current) noexcept {
  if ((current & 1) != 0) return false;
  return control_->request_word().compare_exchange_strong(current, current + 1, std::memory_order_release,
                                                          std::memory_order_relaxed);
}

// The number returned is the even end value when a take was stopped, else the odd value the next
// take would have. A word at 5 gives {true, 6}, a word at 4 gives {false, 5}.
std::pair<bool, std::uint32_t> CaptureShared::request_end() noexcept {
  auto& word = control_->request_word();
  std::uint32_t w = word.load(std::memory_order_acquire);
  for (;;) {
    if ((w & 1) == 0) return {false, w | 1};
    if (word.compare_exchange_weak(w, w + 1, std::memory_order_release, std::memory_order_acquire))
      return {true, w + 1};
  }
}

// The signed difference keeps the order across wrap-around: ack 1 against value 0xffffffff differs
// by 2 and counts as reached.
bool CaptureShared::acked_at_least(std::uint32_t value) const noexcept {
  const std::uint32_t ack = control_->ack_word().load(std::memory_order_acquire);
  return static_cast<std::int32_t>(ack - value) >= 0;
}

// Zero stands for a slot without a mark, and the tag test rejects a mark left by a different take.
SlotRead CaptureShared::read_slot(const std::atomic<std::uint64_t>& s, std::uint32_t value) noexcept {
  const std::uint64_t v = s.load(std::memory_order_acquire);
  return {v != 0 && (v & 0xffffu) == (value & 0xffffu), v >> 16};
}

// Consecutive takes alternate between two slots: value 5 uses index 0 and value 7 index 1, so a
// mark survives until the take after next.
SlotRead CaptureShared::take_head(std::uint32_t value) const noexcept { return read_slot(heads_[(value >> 1) & 1], value); }
SlotRead CaptureShared::take_end(std::uint32_t value) const noexcept { return read_slot(ends_[(value >> 1) & 1], value); }

void CaptureProducer::mark_take_head(std::uint32_t value, std::uint64_t frame) noexcept {
  s_->heads_[(value >> 1) & 1].store(slot_value(value, frame), std::memory_order_release);
}

void CaptureProducer::mark_take_end(std::uint32_t value, std::uint64_t frame) noexcept {
  s_->ends_[(value >> 1) & 1].store(slot_value(value, frame), std::memory_order_release);
}

// Takes the whole block or nothing. The shortest channel sets the length, so no input span is read
// past its end.
bool CaptureProducer::push_block(std::span<const std::span<const float>> channels) noexcept {
  if (channels.empty()) return false;
  std::uint64_t n = channels[0].size();
  for (const auto& c : channels) n = std::min<std::uint64_t>(n, c.size());
  const std::uint64_t frames = s_->frames_;
  // The cached read position can only lag behind the real one, so it understates the room. The
  // shared atomic is loaded only when the cached value looks too small.
  if (cached_read_ + frames - written_ < n) {
    cached_read_ = s_->read_.load(std::memory_order_acquire);
    if (cached_read_ + frames - written_ < n) return false;
  }
  if (n == 0) return true;
  const std::uint64_t at = written_ % frames;
  // Splits the copy at the end of the lane: with 8 frames, position 6 and 5 to write, 2 go at the
  // end and 3 at the start.
  const std::uint64_t first = std::min(frames - at, n);
  const std::size_t count = std::min<std::size_t>(s_->channels_, channels.size());
  for (std::size_t c = 0; c < count; ++c) {
    float* dst = s_->channel(static_cast<std::uint32_t>(c));
    std::memcpy(dst + at, channels[c].data(), first * sizeof(float));
    std::memcpy(dst, channels[c].data() + first, (n - first) * sizeof(float));
  }
  written_ += n;
  // Has to follow the copies, since the consumer may read these frames as soon as it sees the new
  // position.
  s_->written_.store(written_, std::memory_order_release);
  return true;
}

// Also asks for a free stamp slot, so a caller learns before writing whether both the samples and
// a stamp will fit.
bool CaptureProducer::has_room(std::uint64_t n) noexcept {
  const std::uint64_t frames = s_->frames_;
  if (n > frames) return false;
  if (cached_read_ + frames - written_ < n) {
    cached_read_ = s_->read_.load(std::memory_order_acquire);
    if (cached_read_ + frames - written_ < n) return false;
  }
  return stamps_.free_slots() > 0;
}

// Checks no room, so has_room() must have agreed to `n` first. Only the private position moves;
// the frames stay hidden from the consumer until publish_written().
void CaptureProducer::write_interleaved(const float* src, std::uint64_t n) noexcept {
  const std::uint64_t frames = s_->frames_;
  const std::uint32_t ch = s_->channels_;
  std::uint64_t at = written_ % frames;
  for (std::uint64_t f = 0; f < n; ++f) {
    for (std::uint32_t c = 0; c < ch; ++c) s_->channel(c)[at] = src[f * ch + c];
    if (++at == frames) at = 0;
  }
  written_ += n;
}

void CaptureProducer::publish_written() noexcept { s_->written_.store(written_, std::memory_order_release); }

std::uint64_t CaptureConsumer::read_interleaved(float* out, std::uint64_t n) noexcept {
  n = std::min(n, available());
  if (n == 0) return 0;
  const std::uint64_t frames = s_->frames_;
  const std::uint32_t ch = s_->channels_;
  std::uint64_t at = read_ % frames;
  for (std::uint64_t f = 0; f < n; ++f) {
    for (std::uint32_t c = 0; c < ch; ++c) out[f * ch + c] = s_->channel(c)[at];
    if (++at == frames) at = 0;
  }
  read_ += n;
  // Stored after the copy, because the producer may overwrite these frames once it sees them
  // freed.
  s_->read_.store(read_, std::memory_order_release);
  return n;
}

// Frees frames without copying them; like the reads, it returns fewer than asked when fewer are
// there.
std::uint64_t CaptureConsumer::skip(std::uint64_t n) noexcept {
  n = std::min(n, available());
  if (n == 0) return 0;
  read_ += n;
  s_->read_.store(read_, std::memory_order_release);
  return n;
}

std::uint64_t CaptureConsumer::read(std::span<float* const> out, std::uint64_t n) noexcept {
  n = std::min(n, available());
  if (n == 0) return 0;
  const std::uint64_t frames = s_->frames_;
  const std::uint64_t at = read_ % frames;
  const std::uint64_t first = std::min(frames - at, n);
  const std::size_t count = std::min<std::size_t>(s_->channels_, out.size());
  for (std::size_t c = 0; c < count; ++c) {
    const float* src = s_->channel(static_cast<std::uint32_t>(c));
    std::memcpy(out[c], src + at, first * sizeof(float));
    std::memcpy(out[c] + first, src, (n - first) * sizeof(float));
  }
  read_ += n;
  s_->read_.store(read_, std::memory_order_release);
  return n;
}

std::expected<CaptureEnds, StorageError> capture_rings(std::uint64_t frames, std::uint32_t channels,
                                                       std::uint64_t stamps) {
  // Both sizes are limited before they are multiplied, and zero becomes one, so the modulo by the
  // capacity has a non-zero divisor.
  frames = std::clamp<std::uint64_t>(frames, 1, kCaptureFramesMax);
  channels = std::clamp<std::uint32_t>(channels, 1, kCaptureChannelsMax);
  auto storage = StreamStorage::create(frames * channels);
  if (!storage) return std::unexpected(storage.error());
  auto control = std::make_shared<TakeControl>(g_generation.fetch_add(1, std::memory_order_relaxed) + 1);
  auto shared = std::make_shared<CaptureShared>(std::move(*storage), frames, channels, std::move(control));
  auto [sp, sc] = ring<BlockStamp>(stamps);
  CaptureEnds ends{CaptureProducer(shared, std::move(sp)), CaptureConsumer(shared, std::move(sc)), shared};
  return ends;
}

}  // namespace qor_ffi::handoff::capture
