#pragma once
// Single-producer single-consumer rings of power-of-two capacity.
//
// One thread owns the producer end, one the consumer end; the ends are moved
// to their threads at creation and never shared. The only shared writes are
// `tail` (producer, release) and `head` (consumer, release). Each end keeps a
// cached copy of the other's index and reloads it (acquire) only when the
// cache says full or empty, so the common case touches no line the other side
// writes. Indices count elements since creation and are reduced with the mask.
//
// Nothing here blocks, waits, allocates or frees after creation: both ends may
// run on a realtime thread. A full ring writes nothing and says so; an empty
// ring yields nothing.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "qor_ffi/locked_region.hpp"

namespace qor_ffi::handoff {

/// Bytes between the two indices: two 64-byte lines, since x86 prefetches
/// lines in adjacent pairs and Apple silicon uses 128-byte lines.
inline constexpr std::size_t kIndexLine = 128;

/// The state both ends share. T must be default-constructible and
/// move-assignable: slots hold live (moved-from once consumed) elements.
/// Elements still unread when the last end goes are destroyed with it.
template <class T>
struct RingShared {
  explicit RingShared(std::uint64_t cap) : slots(new T[cap]()), capacity(cap), mask(cap - 1) {}
  std::unique_ptr<T[]> slots;  ///< capacity elements; element i lives in slot i & mask
  const std::uint64_t capacity;
  const std::uint64_t mask;
  /// Consumer's index; written only by the consumer (release). Own line: the
  /// producer's reloads never contend with tail stores.
  alignas(kIndexLine) std::atomic<std::uint64_t> head{0};
  /// Producer's index; written only by the producer (release). Own line.
  alignas(kIndexLine) std::atomic<std::uint64_t> tail{0};
  /// Pads tail's line so that whatever the allocator puts next cannot share it.
  char pad_[kIndexLine - sizeof(std::atomic<std::uint64_t>)] = {};
};

/// The smallest power of two not below `requested`; 1 for 0 and 1.
constexpr std::uint64_t ring_capacity(std::uint64_t requested) noexcept {
  return requested <= 1 ? 1 : std::bit_ceil(requested);
}

/// The producer end. Producer thread only.
template <class T>
class RingProducer {
 public:
  RingProducer() = default;
  explicit RingProducer(std::shared_ptr<RingShared<T>> s) : s_(std::move(s)) {}

  /// Pushes one element; false when the ring is full, in which case nothing
  /// is written and `v` is left untouched (the caller keeps it and retries).
  /// Reloads head (acquire) only when the cached copy says full; publishes
  /// tail with release so the element is visible before the index.
  bool try_push(T&& v) noexcept {
    if (!has_room()) return false;
    s_->slots[tail_ & s_->mask] = std::move(v);
    publish_one();
    return true;
  }
  /// As above, copying `v`.
  bool try_push(const T& v) noexcept {
    if (!has_room()) return false;
    s_->slots[tail_ & s_->mask] = v;
    publish_one();
    return true;
  }

  /// Pushes all of `batch` or nothing: false when fewer than batch.size()
  /// slots are free, including a batch larger than the whole ring, which is
  /// refused rather than allowed to overwrite unread slots. One release store
  /// of tail for the whole batch. An empty batch succeeds.
  bool try_push_batch(std::span<const T> batch) noexcept {
    const std::uint64_t n = batch.size();
    if (n > s_->capacity) return false;
    if (tail_ - cached_head_ > s_->capacity - n) {
      cached_head_ = s_->head.load(std::memory_order_acquire);
      if (tail_ - cached_head_ > s_->capacity - n) return false;
    }
    for (std::uint64_t i = 0; i < n; ++i) s_->slots[(tail_ + i) & s_->mask] = batch[i];
    tail_ += n;
    if (n != 0) s_->tail.store(tail_, std::memory_order_release);
    return true;
  }

  /// Free slots as far as a fresh read of head (acquire) tells.
  std::uint64_t free_slots() noexcept {
    cached_head_ = s_->head.load(std::memory_order_acquire);
    return s_->capacity - (tail_ - cached_head_);
  }
  std::uint64_t capacity() const noexcept { return s_->capacity; }
  /// Elements pushed since creation.
  std::uint64_t pushed() const noexcept { return tail_; }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  bool has_room() noexcept {
    if (tail_ - cached_head_ > s_->mask) {
      cached_head_ = s_->head.load(std::memory_order_acquire);
      if (tail_ - cached_head_ > s_->mask) return false;
    }
    return true;
  }
  void publish_one() noexcept {
    ++tail_;
    s_->tail.store(tail_, std::memory_order_release);
  }
  std::shared_ptr<RingShared<T>> s_;
  std::uint64_t tail_ = 0;         ///< own index; the shared copy is only ever stored
  std::uint64_t cached_head_ = 0;  ///< last head seen; spares an acquire load per push
};

/// The consumer end. Consumer thread only.
template <class T>
class RingConsumer {
 public:
  RingConsumer() = default;
  explicit RingConsumer(std::shared_ptr<RingShared<T>> s) : s_(std::move(s)) {}

  /// Pops one element, or nothing when empty. Reloads tail (acquire) only
  /// when the cached copy says empty; stores head (release) after the element
  /// is moved out, which frees its slot for the producer.
  std::optional<T> try_pop() noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (head_ == cached_tail_) {
      cached_tail_ = s_->tail.load(std::memory_order_acquire);
      if (head_ == cached_tail_) return std::nullopt;
    }
    std::optional<T> out(std::move(s_->slots[head_ & s_->mask]));
    ++head_;
    s_->head.store(head_, std::memory_order_release);
    return out;
  }

  /// Calls `f(T&&)` for every element present at the moment of the call, in
  /// order, then stores head once (release). Returns the count. Each element
  /// is moved out of its slot first and ends on this thread after `f`, so a
  /// slot never keeps an owning value the producer would destroy on overwrite.
  /// `f` must not touch this ring.
  template <class F>
  std::uint64_t drain(F&& f) {
    cached_tail_ = s_->tail.load(std::memory_order_acquire);
    const std::uint64_t n = cached_tail_ - head_;
    for (; head_ != cached_tail_; ++head_) {
      T v(std::move(s_->slots[head_ & s_->mask]));
      f(std::move(v));
    }
    if (n != 0) s_->head.store(head_, std::memory_order_release);
    return n;
  }

  /// Elements waiting, as far as a fresh read of tail (acquire) tells.
  std::uint64_t available() noexcept {
    cached_tail_ = s_->tail.load(std::memory_order_acquire);
    return cached_tail_ - head_;
  }
  std::uint64_t capacity() const noexcept { return s_->capacity; }
  /// Elements popped since creation.
  std::uint64_t popped() const noexcept { return head_; }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  std::shared_ptr<RingShared<T>> s_;
  std::uint64_t head_ = 0;         ///< own index; the shared copy is only ever stored
  std::uint64_t cached_tail_ = 0;  ///< last tail seen; spares an acquire load per pop
};

/// A new ring of `ring_capacity(requested)` slots from the general heap, each
/// page of slots written once (and the last slot) so that the first realtime
/// use takes no page fault. Off the realtime path.
template <class T>
std::pair<RingProducer<T>, RingConsumer<T>> ring(std::uint64_t requested) {
  auto s = std::make_shared<RingShared<T>>(ring_capacity(requested));
  for (std::size_t i : os::prefault_points(s->capacity, sizeof(T))) s->slots[i] = T{};
  return {RingProducer<T>(s), RingConsumer<T>(s)};
}

}  // namespace qor_ffi::handoff
