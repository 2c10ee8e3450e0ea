#pragma once
// Bounded channels between a control thread and its worker threads.
//
// Many senders (copies of `Sender`), one receiver. A full channel refuses a
// `try_send` and makes `send` wait; a channel whose receiver is gone drops
// what is sent; a receiver sees the channel closed once every sender is gone
// and nothing is left. Never used on a realtime thread: a mutex guards it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qor_ffi::chan {

enum class SendResult { Sent, Full, Closed };
enum class RecvStatus { Got, Empty, Timeout, Closed };

template <class T>
struct Shared {
  explicit Shared(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::condition_variable readable, writable;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) { add(); }
  Sender(const Sender& o) : s_(o.s_) { add(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  /// Drops this sender; the last one closes the channel.
  void reset() {
    if (!s_) return;
    {
      std::lock_guard l(s_->m);
      --s_->senders;
    }
    s_->readable.notify_all();
    s_.reset();
  }
  explicit operator bool() const noexcept { return s_ != nullptr; }

  /// Any thread: queues `v` unless the channel is full or its receiver gone;
  /// on refusal `v` is left as it was.
  SendResult try_send(T& v) {
    if (!s_) return SendResult::Closed;
    {
      std::lock_guard l(s_->m);
      if (s_->receiver_gone) return SendResult::Closed;
      if (s_->items.size() >= s_->capacity) return SendResult::Full;
      s_->items.push_back(std::move(v));
    }
    s_->readable.notify_one();
    return SendResult::Sent;
  }
  SendResult try_send(T&& v) { return try_send(v); }
  /// Worker thread: waits for room. False when the receiver is gone.
  bool send(T v) {
    if (!s_) return false;
    {
      std::unique_lock l(s_->m);
      s_->writable.wait(l, [&] { return s_->receiver_gone || s_->items.size() < s_->capacity; });
      if (s_->receiver_gone) return false;
      s_->items.push_back(std::move(v));
    }
    s_->readable.notify_one();
    return true;
  }

 private:
  void add() {
    if (!s_) return;
    std::lock_guard l(s_->m);
    ++s_->senders;
  }
  std::shared_ptr<Shared<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~Receiver() { close(); }

  /// Drops the receiving end: later sends are refused, queued items dropped.
  void close() {
    if (!s_) return;
    std::deque<T> drop;
    {
      std::lock_guard l(s_->m);
      s_->receiver_gone = true;
      drop.swap(s_->items);
    }
    s_->writable.notify_all();
    s_.reset();
  }

  /// Drops the receiving end as `close` does, but hands back what was queued:
  /// every send is then either refused or among the items returned.
  std::deque<T> close_and_take() {
    std::deque<T> out;
    if (!s_) return out;
    {
      std::lock_guard l(s_->m);
      s_->receiver_gone = true;
      out.swap(s_->items);
    }
    s_->writable.notify_all();
    s_.reset();
    return out;
  }

  /// Any thread: the next item without waiting.
  RecvStatus try_recv(std::optional<T>& out) {
    std::lock_guard l(s_->m);
    return take(out);
  }
  /// Waits until an item arrives, the deadline passes or the channel closes.
  template <class Clock, class Dur>
  RecvStatus recv_until(std::optional<T>& out, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock l(s_->m);
    s_->readable.wait_until(l, deadline, [&] { return !s_->items.empty() || s_->senders == 0; });
    const auto st = take(out);
    return st == RecvStatus::Empty ? RecvStatus::Timeout : st;
  }
  /// Waits without limit.
  RecvStatus recv(std::optional<T>& out) {
    std::unique_lock l(s_->m);
    s_->readable.wait(l, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take(out);
  }

 private:
  RecvStatus take(std::optional<T>& out) {
    if (s_->items.empty()) return s_->senders == 0 ? RecvStatus::Closed : RecvStatus::Empty;
    out.emplace(std::move(s_->items.front()));
    s_->items.pop_front();
    s_->writable.notify_one();
    return RecvStatus::Got;
  }
  std::shared_ptr<Shared<T>> s_;
};

/// A channel of `capacity` items.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  auto s = std::make_shared<Shared<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace qor_ffi::chan
