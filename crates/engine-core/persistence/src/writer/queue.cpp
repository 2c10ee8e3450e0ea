// The writer's bounded queue and the lab's unit channels.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "qor_engine_core/persistence/writer.hpp"

namespace qor_engine_core::writer {

namespace detail {
// Shared by one sender and one receiver through a shared_ptr, so it outlives whichever end goes
// first. mu guards q, closed and gone; cap is set in make_queue before either end exists and is
// only read afterwards.
struct QueueCore {
  std::mutex mu;
  std::condition_variable ready;  // the writer waits for a message
  std::condition_variable room;   // a stopping sender waits for room
  std::deque<ToWriter> q;
  std::size_t cap = kQueueDefault;
  bool closed = false;  // the sender is gone
  bool gone = false;    // the receiver is gone
};
}  // namespace detail

Sender::Sender(std::shared_ptr<detail::QueueCore> q) : q_(std::move(q)) {}

Sender::~Sender() {
  // A moved-from shared_ptr is null, and an end without a core has nothing to close.
  if (!q_) return;
  {
    std::lock_guard lk(q_->mu);
    // Messages already queued stay: recv and try_recv report the close only once q is empty.
    q_->closed = true;
  }
  q_->ready.notify_all();
}

std::expected<void, SendError> Sender::try_send(ToWriter m) const {
  {
    std::lock_guard lk(q_->mu);
    // Gone is tested before Full, so a caller never retries for room that cannot come. Either way
    // the message travels back inside the error.
    if (q_->gone) return std::unexpected(SendError{SendError::Kind::Gone, std::move(m)});
    if (q_->q.size() >= q_->cap) return std::unexpected(SendError{SendError::Kind::Full, std::move(m)});
    q_->q.push_back(std::move(m));
  }
  q_->ready.notify_one();
  return {};
}

std::expected<void, SendError> Sender::send_waiting(ToWriter m, std::chrono::milliseconds wait) const {
  {
    std::unique_lock lk(q_->mu);
    // The wait releases mu so the receiver can pop. It ends early when the receiver goes, and it
    // may also simply time out, which is why both conditions are tested again below.
    q_->room.wait_for(lk, wait, [&] { return q_->gone || q_->q.size() < q_->cap; });
    if (q_->gone) return std::unexpected(SendError{SendError::Kind::Gone, std::move(m)});
    if (q_->q.size() >= q_->cap) return std::unexpected(SendError{SendError::Kind::Full, std::move(m)});
    q_->q.push_back(std::move(m));
  }
  q_->ready.notify_one();
  return {};
}

std::size_t Sender::queued() const {
  std::lock_guard lk(q_->mu);
  return q_->q.size();
}

Receiver::Receiver(std::shared_ptr<detail::QueueCore> q) : q_(std::move(q)) {}

Receiver::~Receiver() {
  if (!q_) return;
  {
    std::lock_guard lk(q_->mu);
    q_->gone = true;
    // Undelivered messages are destroyed here. The notify that follows lets a waiting sender
    // return Gone instead of sleeping out its time.
    q_->q.clear();
  }
  q_->room.notify_all();
}

Receiver::Got Receiver::try_recv(std::optional<ToWriter>& out) {
  bool was_full = false;
  {
    std::lock_guard lk(q_->mu);
    if (q_->q.empty()) return q_->closed ? Got::Closed : Got::Empty;
    // A sender waits for room only while the queue is full, so only a pop from a full queue has to
    // wake one. With cap 4, going from 4 to 3 notifies and going from 3 to 2 does not.
    was_full = q_->q.size() >= q_->cap;
    out.emplace(std::move(q_->q.front()));
    q_->q.pop_front();
  }
  if (was_full) q_->room.notify_all();
  return Got::Message;
}

bool Receiver::recv(std::optional<ToWriter>& out) {
  bool was_full = false;
  {
    std::unique_lock lk(q_->mu);
    // Without closed in the condition, an idle receiver would sleep forever after the sender goes.
    q_->ready.wait(lk, [&] { return !q_->q.empty() || q_->closed; });
    if (q_->q.empty()) return false;
    was_full = q_->q.size() >= q_->cap;
    out.emplace(std::move(q_->q.front()));
    q_->q.pop_front();
  }
  if (was_full) q_->room.notify_all();
  return true;
}

// Takes the front message only if the predicate accepts it; a refused one stays at the front, so
// order holds. False also means empty. The predicate runs with mu held and must not call back into
// this queue.
bool Receiver::try_recv_if(std::optional<ToWriter>& out, bool (*take)(const ToWriter&)) {
  bool was_full = false;
  {
    std::lock_guard lk(q_->mu);
    if (q_->q.empty() || !take(q_->q.front())) return false;
    was_full = q_->q.size() >= q_->cap;
    out.emplace(std::move(q_->q.front()));
    q_->q.pop_front();
  }
  if (was_full) q_->room.notify_all();
  return true;
}

std::pair<Sender, Receiver> make_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::QueueCore>();
  // With a capacity of 0 the test size() >= cap would hold even for an empty queue, and no message
  // could enter.
  core->cap = capacity == 0 ? 1 : capacity;
  return {Sender(core), Receiver(core)};
}

struct Gate::Core {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t units = 0;
  bool dropped = false;
};

Gate::Gate() : c_(std::make_shared<Core>()) {}

void Gate::give() const {
  {
    std::lock_guard lk(c_->mu);
    ++c_->units;
  }
  c_->cv.notify_all();
}

void Gate::drop() const {
  {
    std::lock_guard lk(c_->mu);
    c_->dropped = true;
  }
  c_->cv.notify_all();
}

bool Gate::take() const {
  std::unique_lock lk(c_->mu);
  // Dropping does not cancel units already given: after two gives and a drop, take returns true,
  // true, then false.
  c_->cv.wait(lk, [&] { return c_->units > 0 || c_->dropped; });
  if (c_->units == 0) return false;
  --c_->units;
  return true;
}

bool Gate::take_for(std::chrono::milliseconds wait) const {
  std::unique_lock lk(c_->mu);
  // False stands for a timeout as well as for a dropped gate with no units left.
  if (!c_->cv.wait_for(lk, wait, [&] { return c_->units > 0 || c_->dropped; })) return false;
  if (c_->units == 0) return false;
  --c_->units;
  return true;
}

struct NameTap::Core {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> names;
};

NameTap::NameTap() : c_(std::make_shared<Core>()) {}

void NameTap::send(std::string name) const {
  {
    std::lock_guard lk(c_->mu);
    c_->names.push_back(std::move(name));
  }
  c_->cv.notify_all();
}

std::optional<std::string> NameTap::recv_for(std::chrono::milliseconds wait) const {
  std::unique_lock lk(c_->mu);
  if (!c_->cv.wait_for(lk, wait, [&] { return !c_->names.empty(); })) return std::nullopt;
  auto n = std::move(c_->names.front());
  c_->names.pop_front();
  return n;
}

}  // namespace qor_engine_core::writer
