#include "qor_wire/outbox.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bell.hpp"

namespace qor_wire::outbox {

void Once::written() {
  if (!done_.test_and_set(std::memory_order_acq_rel) && f_) f_();
}

bool Outbox::admit_locked(std::size_t size, bool has_fd) {
  if (items_.empty() || (bytes_ + size <= kBoundBytes && fds_ + (has_fd ? 1 : 0) <= kBoundFds)) {
    bytes_ += size;
    fds_ += has_fd ? 1 : 0;
    return true;
  }
  items_.clear();
  items_.push_back(Entry{LineItem{too_slow_, nullptr}, 0, false});
  bytes_ = 0;
  fds_ = 0;
  closed_ = true;
  return false;
}

void Outbox::signal(bool ring) {
  // Both signals come after unlocking, so that the write thread, spinning or
  // woken, does not block at once on the lock this thread still holds.
  wake_.store(true, std::memory_order_release);
  if (ring) ring_bell();
}

template <class Make>
Push Outbox::push_with(std::size_t size, bool has_fd, bool* ring_owed, Make&& make) {
  Push result = Push::Queued;
  bool ring;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Push::Closed;
    if (admit_locked(size, has_fd)) {
      items_.push_back(Entry{make(), size, has_fd});
      high_water_ = std::max(high_water_, items_.size());
    } else {
      result = Push::Overflowed;
    }
    // A held signal leaves the write thread as it is, spinning or asleep,
    // until the holder rings.
    ring = ring_owed == nullptr && std::exchange(asleep_, false);
  }
  if (ring_owed != nullptr) *ring_owed = true;
  else signal(ring);
  return result;
}

Push Outbox::push_item(Item item, std::size_t size, bool* ring_owed) {
  const bool has_fd = std::holds_alternative<LineItem>(item) && std::get<LineItem>(item).fd != nullptr;
  return push_with(size, has_fd, ring_owed, [&] { return std::move(item); });
}

Push Outbox::push_copy(std::string_view line, bool* ring_owed) {
  return push_with(line.size() + kItemOverhead, false, ring_owed, [&]() -> Item {
    std::shared_ptr<std::string> store;
    if (!spare_.empty()) {
      store = std::move(spare_.back());
      spare_.pop_back();
    } else {
      store = std::make_shared<std::string>();  // only until lines come back
    }
    store->assign(line);
    return LineItem{std::move(store), nullptr, true};
  });
}

void Outbox::ring() {
  bool ring;
  {
    std::lock_guard lock(mu_);
    ring = std::exchange(asleep_, false);
  }
  signal(ring);
}

std::optional<std::pair<Item, bool>> Outbox::pop_item(Bytes written) {
  const bool waits = !wake_.load(std::memory_order_acquire);
  const auto start = waits ? spin::Clock::now() : spin::Clock::time_point{};
  if (waits) spinner_.spin([&] { return wake_.load(std::memory_order_acquire); }, start, start + spin::kWindow);
  std::unique_lock lock(mu_);
  // Storage this thread alone holds and that came from push_copy: kept for
  // the next copies, as long as it is small and few are kept.
  if (written && written.use_count() == 1 && written->capacity() <= kSpareBytes && spare_.size() < kSpareLines &&
      !closed_)
    spare_.push_back(std::const_pointer_cast<std::string>(std::move(written)));
  while (items_.empty() && !closed_) {
    // Sleep on the bell, not on a condition variable: a mutex retaken after
    // a condition wait counts as contended, and its unlock would cost a
    // futex wake on the way to every write.
    const auto seen = bell_.load(std::memory_order_relaxed);
    asleep_ = true;
    lock.unlock();
    bell::wait(bell_, seen);
    lock.lock();
  }
  asleep_ = false;
  spinner_.waited(waits ? spin::Clock::now() - start : spin::Clock::duration::zero());
  if (items_.empty()) return std::nullopt;
  Entry e = std::move(items_.front());
  items_.pop_front();
  bytes_ = bytes_ >= e.size ? bytes_ - e.size : 0;
  if (e.has_fd && fds_ > 0) --fds_;
  // Give the storage of a drained burst back.
  if (high_water_ > 4096 && items_.size() <= 1024) {
    items_.shrink_to_fit();
    high_water_ = items_.size();
  }
  const bool more = !items_.empty();
  wake_.store(more || closed_, std::memory_order_release);
  return std::pair<Item, bool>{std::move(e.item), more};
}

void Outbox::ring_bell() {
  bell_.fetch_add(1, std::memory_order_release);
  bell::wake_one(bell_);
}

void Outbox::finish() {
  bool ring;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    ring = std::exchange(asleep_, false);
  }
  wake_.store(true, std::memory_order_release);
  if (ring) ring_bell();
}

void Outbox::abort() {
  std::deque<Entry> dropped;
  std::vector<std::shared_ptr<std::string>> spare;
  bool ring;
  {
    std::lock_guard lock(mu_);
    dropped.swap(items_);
    spare.swap(spare_);
    bytes_ = 0;
    fds_ = 0;
    closed_ = true;
    ring = std::exchange(asleep_, false);
  }
  wake_.store(true, std::memory_order_release);
  if (ring) ring_bell();
  // `dropped` (replies, descriptors, callbacks) is released outside the lock.
}

std::size_t Outbox::room() const {
  std::lock_guard lock(mu_);
  return bytes_ >= kBoundBytes ? 0 : kBoundBytes - bytes_;
}

std::size_t Outbox::bytes_queued() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool Outbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Flight::acquire(std::uint64_t weight) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return false;
    // Requests set aside keep the client from being idle: their weight
    // still bounds what the client holds in the engine.
    const bool idle = count_ == 0 && aside_ == 0;
    if (count_ < kFlightCount && (idle || weight_ + weight <= kFlightWeight)) {
      ++count_;
      weight_ += weight;
      return true;
    }
    ++waiters_;
    cv_.wait(lock);
    --waiters_;
  }
}

void Flight::release(std::uint64_t weight, bool aside) {
  bool waiting;
  {
    std::lock_guard lock(mu_);
    std::size_t& n = aside ? aside_ : count_;
    n = n > 0 ? n - 1 : 0;
    weight_ = weight_ >= weight ? weight_ - weight : 0;
    waiting = waiters_ > 0;
  }
  if (waiting) cv_.notify_all();
}

void Flight::set_aside() {
  bool waiting;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) return;
    --count_;
    ++aside_;
    waiting = waiters_ > 0;
  }
  if (waiting) cv_.notify_all();
}

void Flight::wait_idle() {
  std::unique_lock lock(mu_);
  ++waiters_;
  cv_.wait(lock, [&] { return closed_ || (count_ == 0 && aside_ == 0); });
  --waiters_;
}

void Flight::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::size_t Flight::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t Flight::aside() const {
  std::lock_guard lock(mu_);
  return aside_;
}

std::size_t Flight::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

}  // namespace qor_wire::outbox
