#pragma once
// A bounded queue between two threads, the one the engine's worker threads
// (the import, the arrangement apply worker, the render cache's basis thread)
// receive their jobs on: an offer never waits, a receive may.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace qor_engine_core {

/// A bounded queue between threads: offers never wait, receives may.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t room) : room_(room) {}
  enum class Offer : std::uint8_t { Sent, Full, Closed };
  /// Any thread.
  Offer offer(T v) { return offer_back(v); }
  /// Any thread: the same, but `v` is moved from only when it was sent, so
  /// that a refused value stays with the caller.
  Offer offer_back(T& v) {
    {
      std::lock_guard lock(m_);
      if (closed_) return Offer::Closed;
      if (q_.size() >= room_) return Offer::Full;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return Offer::Sent;
  }
  /// Receiver: the next value; nothing once closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
    return pop_locked();
  }
  /// Receiver: the next value without waiting; `closed` tells an empty queue
  /// from a closed one.
  std::optional<T> try_recv(bool& closed) {
    std::lock_guard lock(m_);
    closed = closed_ && q_.empty();
    return pop_locked();
  }
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> q_;
  std::size_t room_;
  bool closed_ = false;
};

}  // namespace qor_engine_core
