#pragma once
// The drainer's inbox: a bounded many-producer, one-consumer queue, and one-message
// reply slots.
//
// Producers never block: a send either takes a free cell or reports Full (or Closed
// once the consumer has ended). Cells carry a sequence number (the classic bounded
// MPMC scheme): a producer claims a position by compare-and-swap of `tail_`, writes
// the cell, then publishes it with a release store of the cell's sequence; the
// consumer reads a cell only after an acquire load of that sequence shows it full.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>

namespace qor_log::detail {

enum class SendResult { Sent, Full, Closed };

template <class T>
class BoundedQueue {
 public:
  /// `capacity` must be a power of two.
  explicit BoundedQueue(std::size_t capacity) : cells_(new Cell[capacity]), mask_(capacity - 1) {
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }

  /// Any thread. Moves from `v` only when it returns Sent.
  SendResult try_send(T& v) {
    if (closed_.load(std::memory_order_acquire)) return SendResult::Closed;
    std::size_t pos = tail_.load(std::memory_order_relaxed);
    for (;;) {
      Cell& c = cells_[pos & mask_];
      const std::size_t seq = c.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
          c.value = std::move(v);
          c.seq.store(pos + 1, std::memory_order_release);
          break;
        }
      } else if (diff < 0) {
        return SendResult::Full;  // the cell still holds an unread message from one lap ago
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    // Wake the consumer only on the first message since it last looked; the exchange
    // pairs with the consumer's, so what was written above is visible to it.
    if (!signalled_.exchange(true, std::memory_order_acq_rel)) wake_.release();
    return SendResult::Sent;
  }

  /// Consumer only: the next message, or none when no complete one is at the head.
  std::optional<T> try_recv() {
    Cell& c = cells_[head_ & mask_];
    const std::size_t seq = c.seq.load(std::memory_order_acquire);
    if (seq != head_ + 1) return std::nullopt;
    std::optional<T> out(std::move(c.value));
    c.value = T{};  // drop what the moved-from value may still hold
    c.seq.store(head_ + mask_ + 1, std::memory_order_release);
    ++head_;
    return out;
  }

  /// Consumer only: waits up to `timeout` for a message.
  std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
    if (auto m = try_recv()) return m;
    (void)wake_.try_acquire_for(timeout);
    signalled_.exchange(false, std::memory_order_acq_rel);
    return try_recv();
  }

  /// Consumer: from now on senders get Closed.
  void close() noexcept { closed_.store(true, std::memory_order_release); }
  bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }

 private:
  struct Cell {
    std::atomic<std::size_t> seq{0};
    T value{};
  };
  std::unique_ptr<Cell[]> cells_;
  const std::size_t mask_;
  alignas(64) std::atomic<std::size_t> tail_{0};  ///< next position to claim (producers)
  alignas(64) std::size_t head_ = 0;              ///< next position to read (consumer only)
  alignas(64) std::atomic<bool> signalled_{false};
  std::atomic<bool> closed_{false};
  std::counting_semaphore<1 << 20> wake_{0};
};

/// A slot for one reply, shared by the requester (which may give up waiting) and the
/// drainer (which may answer after the requester is gone).
template <class T>
class Reply {
 public:
  void set(T v) {
    {
      std::lock_guard lock(mu_);
      value_ = std::move(v);
    }
    cv_.notify_all();
  }
  /// Waits until the deadline for the answer.
  std::optional<T> wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return value_.has_value(); });
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

template <class T>
using ReplyPtr = std::shared_ptr<Reply<T>>;

}  // namespace qor_log::detail
