#pragma once
// A client's bounded outbound queue and its in-flight counter.
//
// The control thread (and, on overflow and teardown, the read thread and the
// server's shutdown) push; the client's write thread alone pops. A queue that
// passes 16 MiB or 2 descriptors drops everything, keeps only the client's
// CLIENT_TOO_SLOW line and closes. Lock order: the hub, then one queue; a
// queue's lock and the in-flight counter's lock are never held together.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_wire/spin.hpp"

namespace qor_wire::outbox {

inline constexpr std::size_t kBoundBytes = 16777216;
inline constexpr std::size_t kBoundFds = 2;
inline constexpr std::size_t kItemOverhead = 64;
inline constexpr std::size_t kFlightCount = 16;
inline constexpr std::uint64_t kFlightWeight = 33554432;
/// Lines up to this size are copied into lent storage, and at most this
/// many written ones are kept for it, per client.
inline constexpr std::size_t kSpareBytes = 1024;
inline constexpr std::size_t kSpareLines = 32;

/// Told by the write thread once a line queued with it has been flushed.
class Written {
 public:
  virtual ~Written() = default;
  /// Runs on the client's write thread, after the bytes left the process.
  virtual void written() = 0;
};

/// Runs a callback at most once, however often `written` is called.
class Once final : public Written {
 public:
  explicit Once(std::function<void()> f) : f_(std::move(f)) {}
  void written() override;

 private:
  std::function<void()> f_;
  std::atomic_flag done_;  // set by the first `written`; acq_rel so the callback sees the queuer's writes
};

using Bytes = std::shared_ptr<const std::string>;

/// A reply rendered late on the write thread: the closure renders its whole line.
struct ReplyItem {
  std::function<std::string()> render;
};
/// A rendered line with an optional descriptor to pass with it.
struct LineItem {
  Bytes bytes;
  std::shared_ptr<qor_ffi::Fd> fd;
  /// The storage was lent by the queue (push_copy): the write thread gives
  /// it back with its next pop once the line is written.
  bool lent = false;
};
/// A rendered line whose flush is reported to `ack`.
struct AckItem {
  Bytes bytes;
  std::shared_ptr<Written> ack;
};
using Item = std::variant<ReplyItem, LineItem, AckItem>;

enum class Push { Queued, Overflowed, Closed };

/// The bounded outbound queue of one client.
class Outbox {
 public:
  Outbox(std::uint64_t client, Bytes too_slow_line) : client_(client), too_slow_(std::move(too_slow_line)) {}

  /// Queues `item` counted as `size` bytes (producers); see the overflow rule
  /// above. With `ring_owed`, the write thread is not told: the flag is set
  /// when anything was queued, and the caller tells it later (`ring`), so
  /// that items queued together are taken (and written) together.
  Push push_item(Item item, std::size_t size, bool* ring_owed = nullptr);
  /// Queues a copy of `line` (one rendered line with its newline) as a line
  /// item counted as its size plus 64, in the storage of a line the write
  /// thread has written when one is spare: in a steady stream of small
  /// answers the producer then allocates nothing, and no line's storage is
  /// freed on a thread other than the one that made it. `ring_owed` as for
  /// push_item.
  Push push_copy(std::string_view line, bool* ring_owed = nullptr);
  /// Tells the write thread of what held pushes queued, waking it if asleep.
  void ring();
  /// The next item and whether more remain, or nothing at the end (write
  /// thread only). `written`: the bytes of the last lent line item this
  /// thread wrote (see LineItem::lent), given back for later copies. An empty open queue is spun on briefly before the
  /// thread sleeps (qor_wire/spin.hpp).
  std::optional<std::pair<Item, bool>> pop_item(Bytes written = nullptr);
  /// Closes the queue; what is queued is still written.
  void finish();
  /// Drops every queued item and closes the queue.
  void abort();
  /// Bytes the queue can still take (0 at or over the bound).
  std::size_t room() const;
  /// Counted bytes queued now.
  std::size_t bytes_queued() const;
  bool closed() const;
  std::uint64_t client() const { return client_; }

 private:
  struct Entry {
    Item item;
    std::size_t size;
    bool has_fd;
  };
  void ring_bell();
  /// Under the lock: counts an item of `size` in, or overflows (the queue
  /// then holds the too-slow line alone and is closed) and returns false.
  bool admit_locked(std::size_t size, bool has_fd);
  /// Queues what `make` builds (under the lock) if the bounds admit it.
  template <class Make>
  Push push_with(std::size_t size, bool has_fd, bool* ring_owed, Make&& make);
  /// After unlocking: tells the write thread, waking it when `ring`.
  void signal(bool ring);
  mutable std::mutex mu_;
  /// The write thread sleeps on this word (a private futex); a producer that
  /// found it asleep bumps it after unlocking (release) and wakes it.
  std::atomic<std::uint32_t> bell_{0};
  bool asleep_ = false;  // the write thread waits on the bell, under `mu_`
  std::deque<Entry> items_;
  /// A hint that items are queued or the queue closed, read by the write
  /// thread's spin without the lock (acquire): set by a producer after it
  /// unlocked (release), reset by the write thread under the lock when it
  /// took the last item. A stale hint only ends or skips the spin; the
  /// locked wait decides.
  std::atomic<bool> wake_{false};
  spin::Spinner spinner_;  // the write thread's own
  /// Storage of written lent lines, for push_copy (under `mu_`).
  std::vector<std::shared_ptr<std::string>> spare_;
  std::size_t high_water_ = 0;
  std::size_t bytes_ = 0;
  std::size_t fds_ = 0;
  bool closed_ = false;
  std::uint64_t client_;
  Bytes too_slow_;
};

/// Bounds the requests (16) and request weight (32 MiB) one client has inside the engine.
///
/// A request the service set aside (one waiting in a queue of the engine
/// that has a bound of its own) no longer counts against the 16, so that the
/// client's later requests are read and served meanwhile; its weight still
/// counts, and the client is not idle until it is answered.
class Flight {
 public:
  /// True when admitted, false once closed; blocks while at the limits (read thread).
  bool acquire(std::uint64_t weight);
  /// Gives back one request and its weight (control thread, via the reply);
  /// `aside` when the request had been set aside.
  void release(std::uint64_t weight, bool aside = false);
  /// One admitted request leaves the count; its weight stays until its release.
  void set_aside();
  /// Blocks until nothing is in flight, set aside or not, or the counter is closed.
  void wait_idle();
  /// Closes the counter and wakes every waiter.
  void close();
  std::size_t count() const;
  std::size_t aside() const;
  /// Threads blocked in `acquire` or `wait_idle` now.
  std::size_t waiters() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
  std::size_t aside_ = 0;
  std::uint64_t weight_ = 0;
  std::size_t waiters_ = 0;  // threads in acquire or wait_idle, under `mu_`: release signals only when one waits
  bool closed_ = false;
};

}  // namespace qor_wire::outbox
