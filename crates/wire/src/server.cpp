#include "qor_wire/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/core.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "bell.hpp"
#include "peer.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_log/corr.hpp"
#include "qor_log/level.hpp"
#include "qor_log/record.hpp"
#include "qor_wire/framer.hpp"
#include "qor_wire/log_methods.hpp"
#include "qor_wire/spin.hpp"
#include "qor_wire/telemetry.hpp"

namespace qor_wire::server {

using qor_json::Value;
using service::Clock;
using service::Instant;

// ---------------------------------------------------------------- clients and hub

void Client::shutdown_conn() const { ::shutdown(conn_.get(), SHUT_RDWR); }

bool Client::push(outbox::Item item, std::size_t size) {
  WakeBatch* batch = WakeBatch::current();
  bool owed = false;
  const auto result = out_.push_item(std::move(item), size, batch != nullptr ? &owed : nullptr);
  return pushed(result, owed, batch);
}

bool Client::push_copy(std::string_view line) {
  WakeBatch* batch = WakeBatch::current();
  bool owed = false;
  const auto result = out_.push_copy(line, batch != nullptr ? &owed : nullptr);
  return pushed(result, owed, batch);
}

bool Client::pushed(outbox::Push result, bool ring_owed, WakeBatch* batch) {
  if (ring_owed && !held_) {
    if (auto self = weak_from_this().lock()) {
      held_ = true;
      batch->hold(std::move(self));
    } else {
      out_.ring();  // not shared: nothing could keep it until the batch rings
    }
  }
  switch (result) {
    case outbox::Push::Queued: return true;
    case outbox::Push::Closed: return false;
    case outbox::Push::Overflowed:
      flight_.close();
      qor_ffi::console::err("qor-wire: client {} passed its outbound queue's bound ({} bytes, {} descriptors); closing it",
                           number_, outbox::kBoundBytes, outbox::kBoundFds);
      return false;
  }
  return false;
}

namespace {
thread_local WakeBatch* t_wake_batch = nullptr;
}  // namespace

WakeBatch::Hold::Hold(WakeBatch& batch) : previous_(std::exchange(t_wake_batch, &batch)) {}
WakeBatch::Hold::~Hold() { t_wake_batch = previous_; }

WakeBatch* WakeBatch::current() { return t_wake_batch; }

void WakeBatch::hold(std::shared_ptr<Client> client) {
  if (owed_.empty()) since_ = Clock::now();
  owed_.push_back(std::move(client));
}

void WakeBatch::ring() {
  for (auto& c : owed_) {
    c->held_ = false;
    c->out().ring();
  }
  owed_.clear();
}

namespace {
outbox::Bytes shared_line(const Value& v) { return std::make_shared<const std::string>(line_of(v)); }
}  // namespace

std::size_t Hub::publish(std::string_view event, Value params) {
  const auto line = shared_line(protocol::notification(event, std::move(params)));
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (auto& [num, c] : clients_)
    if (c->push(outbox::LineItem{line, nullptr}, line->size() + outbox::kItemOverhead)) ++n;
  return n;
}

bool Hub::publish_acked(std::string_view event, Value params, std::function<void()> callback, std::uint64_t client) {
  const auto line = shared_line(protocol::notification(event, std::move(params)));
  auto ack = std::make_shared<outbox::Once>(std::move(callback));
  std::lock_guard lock(mu_);
  bool queued = false;
  for (auto& [num, c] : clients_) {
    const std::size_t size = line->size() + outbox::kItemOverhead;
    if (num == client) queued = c->push(outbox::AckItem{line, ack}, size);
    else c->push(outbox::LineItem{line, nullptr}, size);
  }
  return queued;
}

bool Hub::send_acked_to(std::uint64_t client, std::string_view event, Value params, std::function<void()> callback) {
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    c = it->second;
  }
  const auto line = shared_line(protocol::notification(event, std::move(params)));
  return c->push(outbox::AckItem{line, std::make_shared<outbox::Once>(std::move(callback))},
                 line->size() + outbox::kItemOverhead);
}

bool Hub::connected(std::uint64_t client) const {
  std::lock_guard lock(mu_);
  return clients_.contains(client);
}

std::size_t Hub::client_count() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void Hub::insert(std::shared_ptr<Client> c) {
  std::lock_guard lock(mu_);
  clients_.emplace(c->number(), std::move(c));
}

void Hub::remove(std::uint64_t client) {
  std::shared_ptr<Client> gone;
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(client); it != clients_.end()) {
    gone = std::move(it->second);
    clients_.erase(it);
  }
}

std::vector<std::shared_ptr<Client>> Hub::take_all() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Client>> out;
  for (auto& [n, c] : clients_) out.push_back(std::move(c));
  clients_.clear();
  return out;
}

// ---------------------------------------------------------------- channel

bool Channel::send(Msg m) {
  bool ring;
  {
    std::unique_lock lock(mu_);
    if (!receiver_gone_ && q_.size() >= cap_) {
      ++full_waiters_;
      not_full_.wait(lock, [&] { return receiver_gone_ || q_.size() < cap_; });
      --full_waiters_;
    }
    if (receiver_gone_) {
      lock.unlock();
      return false;  // `m` (and any reply in it) is released outside the lock
    }
    q_.push_back(std::move(m));
    ring = std::exchange(asleep_, false);
  }
  // Both signals come after unlocking, so that the receiver, spinning or
  // woken, does not block at once on the lock this thread still holds.
  pending_.store(true, std::memory_order_release);
  if (ring) ring_bell();
  return true;
}

void Channel::ring_bell() {
  bell_.fetch_add(1, std::memory_order_release);
  bell::wake_one(bell_);
}

std::unique_lock<std::mutex> Channel::wait(Clock::time_point start, Clock::time_point until, bool waits) {
  if (waits && until > start) spinner_.spin([&] { return pending_.load(std::memory_order_acquire); }, start, until);
  std::unique_lock lock(mu_);
  while (q_.empty() && senders_ > 0) {
    const auto now = Clock::now();
    if (now >= until) break;
    // Sleep on the bell, not on a condition variable: a mutex retaken
    // after a condition wait counts as contended, and its unlock would
    // cost a futex wake on the way to every request.
    const auto seen = bell_.load(std::memory_order_relaxed);
    asleep_ = true;
    lock.unlock();
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
    // At least a microsecond: a zero time-out would not sleep at all.
    const auto wait_ns = std::max<std::int64_t>(left, 1000);
    const timespec timeout{static_cast<time_t>(wait_ns / 1000000000), static_cast<long>(wait_ns % 1000000000)};
    bell::wait(bell_, seen, &timeout);
    lock.lock();
  }
  asleep_ = false;
  spinner_.waited(waits ? Clock::now() - start : Clock::duration::zero());
  return lock;
}

Channel::Recv Channel::recv(Msg& out, std::chrono::nanoseconds budget) {
  const auto start = Clock::now();
  bool room;
  {
    auto lock = wait(start, start + budget, !pending_.load(std::memory_order_acquire));
    if (q_.empty()) return senders_ == 0 ? Recv::Disconnected : Recv::Timeout;
    out = std::move(q_.front());
    q_.pop_front();
    pending_.store(!q_.empty(), std::memory_order_release);
    room = full_waiters_ > 0;
  }
  if (room) not_full_.notify_one();
  return Recv::Got;
}

Channel::Recv Channel::recv_all(std::deque<Msg>& out, std::chrono::nanoseconds budget) {
  const auto start = Clock::now();
  bool room;
  {
    auto lock = wait(start, start + budget, !pending_.load(std::memory_order_acquire));
    if (q_.empty()) return senders_ == 0 ? Recv::Disconnected : Recv::Timeout;
    // The caller's emptied queue keeps its storage and comes back as ours.
    out.swap(q_);
    pending_.store(false, std::memory_order_release);
    room = full_waiters_ > 0;
  }
  if (room) not_full_.notify_all();
  return Recv::Got;
}

std::size_t Channel::blocked_senders() {
  std::lock_guard lock(mu_);
  return full_waiters_;
}

void Channel::add_sender() {
  std::lock_guard lock(mu_);
  ++senders_;
}

void Channel::drop_sender() {
  bool ring = false;
  {
    std::lock_guard lock(mu_);
    if (--senders_ == 0) ring = std::exchange(asleep_, false);
  }
  if (ring) ring_bell();
}

void Channel::close_receiver() {
  std::deque<Msg> dropped;
  {
    std::lock_guard lock(mu_);
    receiver_gone_ = true;
    dropped.swap(q_);
    pending_.store(false, std::memory_order_release);
    not_full_.notify_all();
  }
}

// ---------------------------------------------------------------- server state

namespace {

void set_send_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A first line that is an HTTP request line: a method word, a target and "HTTP/1.x".
bool http_request_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  for (char c : line.substr(0, sp1))
    if (c < 'A' || c > 'Z') return false;
  const auto sp2 = line.rfind(' ');
  if (sp2 == sp1) return false;
  const auto version = line.substr(sp2 + 1);
  return version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' && version[7] <= '9';
}

// Starts a named server thread running `body`. A fault that escapes the body
// ends that thread with a line on stderr, never the process; `done`, when
// given, is set once the body has ended. Throws what std::thread throws.
template <class Body>
std::thread start_named(const std::string& name, Body body, std::shared_ptr<std::atomic<bool>> done = nullptr) {
  return qor_ffi::os::start_thread(name, [name, done = std::move(done), body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      qor_ffi::console::err("qor-wire: {} ended by an internal fault: {}", name, e.what());
    } catch (...) {
      qor_ffi::console::err("qor-wire: {} ended by an internal fault", name);
    }
    if (done) done->store(true, std::memory_order_release);
  });
}

// How long a connection refused over the cap keeps reading (and dropping)
// its input once it is being closed (on the accept thread, so briefly); an
// admitted client's is the settings' `close_linger`.
constexpr auto kRefusedLinger = std::chrono::milliseconds(250);

// Ends a connection so that what was written to it still arrives. Closing a
// TCP socket with unread input makes the kernel reset the connection, and the
// reset drops whatever the peer has not received yet (a closing notice
// first). So the sending side is shut (a FIN after the queued bytes) and
// input is read and dropped until the peer closes, an error, `wake` becomes
// readable (the server stops) or the bound passes; the caller then closes.
void close_gently(int fd, std::chrono::milliseconds bound, int wake = -1) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + bound;
  char sink[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int r = ::poll(p, wake >= 0 ? 2 : 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (wake >= 0 && p[1].revents != 0)) return;
    for (;;) {
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return;  // the peer's end of stream, or an error
    }
  }
}

}  // namespace

struct ClientThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Server::State {
  std::atomic<bool> stop{false};
  /// Set once the stop has joined every client thread: a write thread acks
  /// the lines it wrote after writing them, and the service settles what was
  /// told in its stop, so the control thread stops the service only then.
  std::atomic<bool> clients_joined{false};
  std::shared_ptr<Hub> hub;
  std::shared_ptr<Channel> ch;
  std::mutex threads_mu;
  std::vector<ClientThread> client_threads;
  std::uint64_t next_client = 1;  // under threads_mu
  std::size_t cap = kMaxClients;
  std::chrono::milliseconds close_linger{2000};
  uid_t euid = 0;
  bool telemetry = false;
  std::shared_ptr<telemetry::TelemetryHost> host;
  /// Readable once the server stops: wakes the accept threads (and a refusal
  /// that is still draining) without a connection, whatever happened to the
  /// socket file or the port.
  qor_ffi::Fd wake;
  /// The admission's own sender: the channel has a sender as long as the
  /// server can admit, even when the service keeps no waker.
  std::optional<Sender> admission;
};

namespace {

void teardown(Client& c) {
  c.out().abort();
  c.flight().close();
  c.shutdown_conn();
}

void read_loop(std::shared_ptr<Client> client, qor_ffi::Fd rfd, Sender sender) {
  framer::LineFramer fr(rfd.get(), client->kind() == conn::Kind::Tcp ? framer::Source::Tcp : framer::Source::Unix);
  bool first = true;
  for (;;) {
    auto frame = fr.next_frame();
    const auto read_at = Clock::now();
    if (auto* line = std::get_if<framer::Line>(&frame)) {
      if (first && http_request_line(line->bytes)) {
        qor_ffi::console::err("qor-wire: client {} REFUSED: an HTTP request line on the JSON-RPC port", client->number());
        // Nothing more is served; the write thread closes the connection
        // gently, dropping the rest of the request.
        client->out().abort();
        client->flight().close();
        return;
      }
      first = false;
      const auto values = framer::value_count(line->bytes);
      const auto weight = framer::line_weight(line->bytes, values);
      if (!client->flight().acquire(weight)) return;
      auto parsed = protocol::parse_line(line->bytes, values);
      bool sent = true;
      if (std::holds_alternative<protocol::Blank>(parsed)) {
        client->flight().release(weight);
        continue;
      }
      if (auto* req = std::get_if<protocol::ParsedRequest>(&parsed)) {
        sent = sender.send(RequestMsg{std::move(*req), client, weight, read_at, Clock::now()});
      } else {
        auto& env = std::get<protocol::ErrorEnvelope>(parsed);
        sent = sender.send(RenderedMsg{line_of(env.envelope), client, weight, read_at, Clock::now()});
      }
      if (!sent) {
        teardown(*client);
        return;
      }
    } else if (auto* big = std::get_if<framer::Oversized>(&frame)) {
      first = false;
      if (!client->flight().acquire(0)) return;
      auto env = protocol::error_response(
          nullptr, codes::RpcError::plain(codes::kInvalidRequest,
                                          fmt::format("Invalid request: line of {} bytes is over the {}-byte limit; discarded",
                                                      big->length, framer::kMaxLine)));
      if (!sender.send(RenderedMsg{line_of(env), client, 0, read_at, Clock::now()})) {
        teardown(*client);
        return;
      }
    } else if (std::holds_alternative<framer::End>(frame)) {
      client->flight().wait_idle();
      client->out().finish();
      return;
    } else {
      teardown(*client);
      return;
    }
  }
}

void write_loop(std::shared_ptr<Client> client, qor_ffi::Fd wfd, std::shared_ptr<Hub> hub,
                std::chrono::milliseconds linger) {
  {
    const conn::Conn c(client->kind(), wfd.get());
    std::string buf;
    buf.reserve(framer::kReadPiece);
    std::vector<std::shared_ptr<outbox::Written>> pending;
    Instant first_pending{};
    bool ok = true;
    bool ended = false;  // the queue ended, as against a write that failed
    auto flush = [&]() -> bool {
      if (!buf.empty()) {
        if (!c.write_all(buf)) return false;
        buf.clear();
      }
      for (auto& p : pending) p->written();
      pending.clear();
      return true;
    };
    auto put = [&](std::string_view bytes) -> bool {
      if (buf.size() + bytes.size() > framer::kReadPiece && !flush()) return false;
      if (bytes.size() >= framer::kReadPiece) return static_cast<bool>(c.write_all(bytes));
      buf.append(bytes);
      return true;
    };
    outbox::Bytes done;  // a lent line written, given back with the next pop
    while (ok) {
      auto next = client->out().pop_item(std::move(done));
      if (!next) {
        ended = flush();
        break;
      }
      auto& [item, more] = *next;
      if (auto* r = std::get_if<outbox::ReplyItem>(&item)) {
        ok = put(r->render());
      } else if (auto* a = std::get_if<outbox::AckItem>(&item)) {
        ok = put(*a->bytes);
        if (ok) {
          if (pending.empty()) first_pending = Clock::now();
          pending.push_back(a->ack);
        }
      } else {
        auto& l = std::get<outbox::LineItem>(item);
        if (l.fd == nullptr) {
          ok = put(*l.bytes);
          if (l.lent) done = std::move(l.bytes);
        } else {
          ok = flush() && static_cast<bool>(c.write_with_fd(*l.bytes, l.fd->get()));
        }
      }
      if (!ok) break;
      const bool force = !pending.empty() && (pending.size() >= 64 || Clock::now() - first_pending >= std::chrono::milliseconds(10));
      if (!more || force) ok = flush();
    }
    pending.clear();
    // The last lines (a too-slow notice among them) must not be lost to a
    // reset: the peer gets a FIN after them. A shutdown of the server has
    // already shut the socket, which ends this at once.
    if (ended) close_gently(wfd.get(), linger);
  }
  wfd.reset();
  teardown(*client);
  hub->remove(client->number());
}

void admit(Server::State& st, qor_ffi::Fd fd, conn::Kind kind) {
  std::lock_guard lock(st.threads_mu);
  std::erase_if(st.client_threads, [](ClientThread& t) {
    if (!t.done->load(std::memory_order_acquire)) return false;
    t.thread.join();
    return true;
  });
  if (st.hub->client_count() >= st.cap) {
    set_send_timeout(fd.get(), std::chrono::milliseconds(100));
    const auto line = typed_error_line("TOO_MANY_CLIENTS",
                                       fmt::format("Too many clients: the core serves at most {} connections", st.cap));
    if (::send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) > 0) close_gently(fd.get(), kRefusedLinger, st.wake.get());
    return;
  }
  set_send_timeout(fd.get(), std::chrono::milliseconds(2000));
  qor_ffi::Fd rfd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  qor_ffi::Fd wfd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!rfd || !wfd) return;
  const auto number = st.next_client++;
  auto too_slow = std::make_shared<const std::string>(typed_error_line(
      "CLIENT_TOO_SLOW", fmt::format("Outbound queue over {} bytes or {} descriptors: the client is not reading; "
                                     "closing the connection",
                                     outbox::kBoundBytes, outbox::kBoundFds)));
  auto client = std::make_shared<Client>(number, kind, std::move(fd), std::move(too_slow));
  st.hub->insert(client);
  auto start = [&](std::string name, auto body) -> bool {
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread t = start_named(name, std::move(body), done);
      st.client_threads.push_back(ClientThread{std::move(t), done});
      return true;
    } catch (...) {
      return false;
    }
  };
  Sender sender(*st.admission);
  const bool r = start(fmt::format("qor-wire-read-{}", number),
                       [client, rfd = std::make_shared<qor_ffi::Fd>(std::move(rfd)), sender]() mutable {
                         read_loop(client, std::move(*rfd), sender);
                       });
  const bool w = r && start(fmt::format("qor-wire-write-{}", number),
                            [client, wfd = std::make_shared<qor_ffi::Fd>(std::move(wfd)), hub = st.hub,
                             linger = st.close_linger]() mutable { write_loop(client, std::move(*wfd), hub, linger); });
  if (!r || !w) {
    teardown(*client);
    st.hub->remove(number);
  }
}

namespace {

/// Connections not served on one listener, of one kind: one after a quiet
/// second is written whole; those that follow are counted, and the count is
/// written at most once a second, so a flood cannot fill standard error.
class RefusalLines {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kEvery{1};

  /// `counted`: the words after the count in the line of a count.
  explicit RefusalLines(std::string counted) : counted_(std::move(counted)) {}

  void refused(const std::string& line, Clock::time_point now) {
    if (pending_ == 0 && (!last_ || now - *last_ >= kEvery)) {
      qor_ffi::console::err("{}", line);
      last_ = now;
      return;
    }
    ++pending_;
    flush(now);
  }
  /// Writes the count when a second has passed since the last line.
  void flush(Clock::time_point now) {
    if (pending_ == 0 || now - *last_ < kEvery) return;
    qor_ffi::console::err("qor-wire: {} more {}", pending_, counted_);
    pending_ = 0;
    last_ = now;
  }
  /// The poll's time-out: none (-1) with nothing counted, else the wait until the count is due.
  int timeout_ms(Clock::time_point now) const {
    if (pending_ == 0) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*last_ + kEvery - now).count();
    return static_cast<int>(std::max<std::int64_t>(left, 0));
  }

 private:
  std::string counted_;
  std::optional<Clock::time_point> last_;
  std::uint64_t pending_ = 0;
};

}  // namespace

void accept_loop(Server::State& st, int listener, conn::Kind kind) {
  // Non-blocking, so that a connection reset between the poll and the accept
  // cannot leave the thread in accept past the stop.
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  const char* what = kind == conn::Kind::Unix ? "unix" : "tcp";
  // A client of this user that closed at once is counted apart from the
  // refusals, so that neither hides the other's first line.
  RefusalLines gone("tcp clients closed before their user could be checked; not served");
  RefusalLines refusals(fmt::format("{} clients REFUSED since the last such line", what));
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {st.wake.get(), POLLIN, 0}};
    const auto now = RefusalLines::Clock::now();
    const int a = gone.timeout_ms(now), b = refusals.timeout_ms(now);
    const int r = ::poll(p, 2, a < 0 ? b : b < 0 ? a : std::min(a, b));
    if (st.stop.load(std::memory_order_acquire) || p[1].revents != 0) return;
    gone.flush(RefusalLines::Clock::now());
    refusals.flush(RefusalLines::Clock::now());
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (r == 0) continue;
    if ((p[0].revents & POLLNVAL) != 0) return;
    qor_ffi::Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (st.stop.load(std::memory_order_acquire)) return;
    if (!fd) {
      if (errno == EBADF || errno == EINVAL) return;
      // Out of descriptors or memory: the connection waits in the backlog;
      // look again shortly (still woken at once by the stop).
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd w{st.wake.get(), POLLIN, 0};
        ::poll(&w, 1, 10);
      }
      continue;
    }
    // Same-user peers only, on both transports.
    std::expected<peer::Peer, std::string> peer = std::unexpected(std::string());
    if (kind == conn::Kind::Tcp) {
      int one = 1;
      ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto tcp = peer::tcp_peer(fd.get());
      if (tcp && std::holds_alternative<peer::Gone>(*tcp)) {
        // Its user can no longer be checked, and it reads nothing more: it is
        // not served, and it is not another user either.
        gone.refused("qor-wire: tcp client closed before its user could be checked; not served",
                     RefusalLines::Clock::now());
        ::shutdown(fd.get(), SHUT_RDWR);
        continue;
      }
      if (tcp) peer = std::get<peer::Peer>(*tcp);
      else peer = std::unexpected(tcp.error());
    } else {
      peer = peer::unix_peer(fd.get());
    }
    if (!peer) {
      refusals.refused(fmt::format("qor-wire: {} client REFUSED: no peer credentials: {}", what, peer.error()),
                       RefusalLines::Clock::now());
      ::shutdown(fd.get(), SHUT_RDWR);
      continue;
    }
    const std::string pid = peer->pid ? fmt::format("{}", *peer->pid) : std::string("?");
    if (peer->uid != st.euid) {
      refusals.refused(fmt::format("qor-wire: {} client REFUSED: uid {} (pid {}) is not uid {}", what, peer->uid, pid,
                                   st.euid),
                       RefusalLines::Clock::now());
      ::shutdown(fd.get(), SHUT_RDWR);
      continue;
    }
    if (kind == conn::Kind::Unix) qor_ffi::console::err("qor-wire: unix client uid {} pid {}", peer->uid, pid);
    admit(st, std::move(fd), kind);
  }
}

// ---------------------------------------------------------------- control loop

struct ControlTelemetry {
  qor_telemetry::writer::ControlWriter writer;
  qor_telemetry::ballistics::ControlLatency latency;
  std::uint64_t requests = 0;
  void publish(service::Service& svc) {
    qor_telemetry::writer::ControlRecord r;
    try {
      svc.control_record(r);
    } catch (...) {
      r = {};
    }
    r.latency = &latency;
    (void)writer.publish(r);
  }
};

struct ServerAnswer {
  std::string line;
  std::shared_ptr<qor_ffi::Fd> fd;
};

std::optional<ServerAnswer> server_method(const protocol::ParsedRequest& req, conn::Kind kind, Server::State& st) {
  if (!st.telemetry || (req.method != "system.telemetry" && req.method != "telemetry.attach")) return std::nullopt;
  auto unavailable = [&] {
    return ServerAnswer{line_of(protocol::error_response(
                            req.id, codes::RpcError::typed("TELEMETRY_UNAVAILABLE",
                                                           "Telemetry is unavailable on this core; use the wire reads"))),
                        nullptr};
  };
  if (req.method == "system.telemetry") {
    if (!st.host) return unavailable();
    return ServerAnswer{line_of(protocol::success_response(req.id, st.host->info())), nullptr};
  }
  if (kind == conn::Kind::Tcp)
    return ServerAnswer{line_of(protocol::error_response(
                            req.id, codes::RpcError::typed(
                                        "UDS_ONLY",
                                        "telemetry.attach passes a file descriptor and is served on the core's Unix "
                                        "socket only; TCP clients map the object by the name in system.telemetry"))),
                        nullptr};
  if (!st.host) return unavailable();
  auto fd = st.host->region().dup_reader_fd();
  if (!fd) {
    qor_ffi::console::err("qor-wire: telemetry.attach: dup: {}", fd.error());
    return unavailable();
  }
  auto info = st.host->info();
  info.as_object().insert_or_assign("descriptor", Value("SCM_RIGHTS"));
  return ServerAnswer{line_of(protocol::success_response(req.id, std::move(info))),
                      std::make_shared<qor_ffi::Fd>(std::move(*fd))};
}

void trace_call(const RequestMsg& m) {
  std::string_view method = m.request.method;
  std::string shown;
  if (method.size() <= 64) {
    shown = std::string(method);
  } else {
    // "?" when byte 64 falls inside a character.
    shown = (static_cast<unsigned char>(method[64]) & 0xC0) == 0x80 ? std::string("?") : std::string(method.substr(0, 64));
  }
  const auto queued = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m.handed_at).count();
  qor_log::emit(qor_log::Area::Control, qor_log::Level::Trace, "wire.call",
                {{"method", shown},
                 {"methodLen", static_cast<std::uint64_t>(method.size())},
                 {"weight", m.weight},
                 {"queuedUs", static_cast<std::uint64_t>(queued < 0 ? 0 : queued)},
                 {"digest", m.request.digest}});
}

template <class F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    qor_ffi::console::err("qor-wire: the service's {} failed: {}", what, e.what());
  } catch (...) {
    qor_ffi::console::err("qor-wire: the service's {} failed", what);
  }
}

std::optional<Instant> ask_deadline(service::Service& svc) {
  try {
    return svc.deadline();
  } catch (...) {
    qor_ffi::console::err("qor-wire: the service's deadline failed");
    return std::nullopt;
  }
}

/// The longest a wake-up waits in the control's batch: about the handling of
/// one client's pipelined requests, far below what a client would notice.
constexpr auto kWakeHold = std::chrono::microseconds(50);

void control_loop(Server::State& st, std::unique_ptr<service::Service> svc, ControlTelemetry tel) {
  service::Cx cx(*st.hub, tel.latency, st.host);
  tel.publish(*svc);
  auto tick_at = Clock::now();
  // What one receive took from the channel, handled one message at a time
  // as if each had been received alone: a burst costs one hand-over.
  std::deque<Msg> batch;
  // The wake-ups of the write threads that the burst's answers and events
  // found asleep, rung once the burst is handled or has taken kWakeHold.
  WakeBatch wakes;
  const WakeBatch::Hold hold(wakes);
  for (;;) {
    if (batch.empty()) {
      const auto now = Clock::now();
      auto budget = std::max(Clock::duration::zero(), tick_at + kTick - now);
      if (const auto dl = ask_deadline(*svc)) budget = std::min(budget, std::max(Clock::duration::zero(), *dl - now));
      if (st.ch->recv_all(batch, budget) == Channel::Recv::Disconnected) break;
    }
    if (!batch.empty()) {
      Msg& m = batch.front();
      if (auto* w = std::get_if<WakeMsg>(&m)) {
        guarded("wake", [&] { svc->wake(cx, std::move(w->value)); });
      } else if (auto* rl = std::get_if<RenderedMsg>(&m)) {
        service::Reply reply =
            service::Reply(std::move(rl->client), Value(), rl->weight, rl->handed_at).read_at(rl->read_at);
        tel.latency.record(reply.finish(std::move(rl->line)));
      } else {
        auto& rq = std::get<RequestMsg>(m);
        ++tel.requests;
        auto scope = qor_log::CorrScope::enter(rq.request.corr ? std::optional<std::string_view>(*rq.request.corr)
                                                                : std::nullopt);
        if (qor_log::enabled(qor_log::Area::Control, qor_log::Level::Trace)) trace_call(rq);
        const conn::Kind kind = rq.client->kind();
        service::Reply reply =
            service::Reply(std::move(rq.client), rq.request.id, rq.weight, rq.handed_at).read_at(rq.read_at);
        if (auto logged = log_methods::answer(rq.request.method, rq.request.params)) {
          tel.latency.record(reply.finish(*logged ? result_line(rq.request.id, **logged)
                                                  : line_of(protocol::error_response(rq.request.id, logged->error()))));
        } else if (auto own = server_method(rq.request, kind, st)) {
          tel.latency.record(reply.finish(std::move(own->line), std::move(own->fd)));
        } else {
          service::Request req{std::move(rq.request.id),     std::move(rq.request.method), std::move(rq.request.params),
                               std::move(rq.request.digest), std::move(rq.request.corr),   std::move(reply),
                               std::move(rq.request.text)};
          guarded("call", [&] { svc->call(cx, std::move(req)); });
        }
      }
      batch.pop_front();
    }
    // One look at the clock serves every check below unless a call between
    // them may have taken time.
    auto now = Clock::now();
    const auto dl = ask_deadline(*svc);
    if (dl && now >= *dl) {
      guarded("on_deadline", [&] { svc->on_deadline(cx); });
      now = Clock::now();
    }
    if (now - tick_at >= kTick) {
      guarded("tick", [&] { svc->tick(cx); });
      tel.publish(*svc);
      tick_at = now = Clock::now();
      if (st.stop.load(std::memory_order_acquire) && st.clients_joined.load(std::memory_order_acquire)) break;
    }
    if (!wakes.empty() && (batch.empty() || now - wakes.since() >= kWakeHold)) wakes.ring();
  }
  // Refuse further posts before the service stops, so that a worker blocked
  // on a full channel cannot hold up the stop (its result is dropped, as are
  // the messages taken and not yet handled).
  batch.clear();
  st.ch->close_receiver();
  guarded("stop", [&] { svc->stop(); });
  svc.reset();
}

}  // namespace

// ---------------------------------------------------------------- start and stop

std::expected<std::unique_ptr<Server>, qor_guard::error::GuardError> Server::start_service_with(StartSettings s,
                                                                                                 Builder builder) {
  auto listener = qor_guard::port::PortGuard::listen(s.addr);
  if (!listener) return std::unexpected(listener.error());
  auto local = qor_guard::port::local_addr(listener->get());
  if (!local) return std::unexpected(local.error());

  std::unique_ptr<Server> srv(new Server());
  srv->addr_ = *local;
  auto st = std::make_shared<State>();
  std::optional<telemetry::Made> made;
  if (s.telemetry) {
    auto m = telemetry::create(listener->get(), local->port);
    if (m) made = std::move(*m);
    else if (m.error().no_local_addr) return std::unexpected(qor_guard::error::io("local_addr", m.error().text));
    else qor_ffi::console::err("qor-wire: telemetry unavailable: {}", m.error().text);
  }
  if (!made) made = telemetry::heap_region(local->port);
  st->host = made->host;
  st->telemetry = s.telemetry;
  srv->host_ = made->host;

  std::optional<unix_socket::Bound> bound;
  if (s.uds) {
    auto b = unix_socket::bind(*s.uds, local->port);
    if (!b) {
      if (srv->host_) srv->host_->region().unlink();
      return std::unexpected(b.error());
    }
    bound = std::move(*b);
    srv->uds_path_ = bound->path;
  }

  st->hub = std::make_shared<Hub>();
  st->ch = std::make_shared<Channel>(kChannelCapacity);
  st->admission.emplace(st->ch);
  st->cap = std::clamp<std::size_t>(s.client_cap, 1, kMaxClients);
  st->close_linger = s.close_linger;
  st->euid = ::geteuid();
  st->wake = qor_ffi::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!st->wake) {
    if (srv->host_) srv->host_->region().unlink();
    if (srv->uds_path_) ::unlink(srv->uds_path_->c_str());
    return std::unexpected(qor_guard::error::io("eventfd", qor_ffi::os::errno_text(errno)));
  }
  srv->hub_ = st->hub;
  srv->state_ = st;

  auto svc = builder(service::Waker(st->ch), std::move(made->writers.audio), std::move(made->writers.input));
  // The builder said why on standard error.
  if (!svc) {
    srv->shutdown();
    return std::unexpected(qor_guard::error::io("control", "the engine control did not start"));
  }
  ControlTelemetry tel{std::move(made->writers.control), {}, 0};

  auto spawn = [&](std::thread& t, std::string name, auto body) -> std::expected<void, qor_guard::error::GuardError> {
    try {
      t = start_named(name, std::move(body));
      return {};
    } catch (const std::system_error& e) {
      return std::unexpected(qor_guard::error::io(fmt::format("spawn {}", name), e.what()));
    }
  };
  auto fail = [&](qor_guard::error::GuardError e) {
    srv->shutdown();
    return std::unexpected(std::move(e));
  };
  if (auto r = spawn(srv->control_, "qor-wire-control",
                     [st, svc = std::move(svc), tel = std::move(tel), prelude = s.control_prelude]() mutable {
                       if (prelude) prelude();
                       control_loop(*st, std::move(svc), std::move(tel));
                     });
      !r)
    return fail(r.error());
  if (bound) {
    auto ufd = std::make_shared<qor_ffi::Fd>(std::move(bound->fd));
    if (auto r = spawn(srv->uds_, "qor-wire-uds", [st, ufd] { accept_loop(*st, ufd->get(), conn::Kind::Unix); }); !r)
      return fail(r.error());
  }
  auto tfd = std::make_shared<qor_ffi::Fd>(std::move(*listener));
  if (auto r = spawn(srv->accept_, "qor-wire-accept", [st, tfd] { accept_loop(*st, tfd->get(), conn::Kind::Tcp); }); !r)
    return fail(r.error());
  return srv;
}

void Server::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  if (!state_) return;
  auto& st = *state_;
  if (st.stop.exchange(true, std::memory_order_acq_rel)) return;
  // One write wakes both accept threads, with no connection to the socket
  // file (which may be gone) or to the port (which may refuse).
  const std::uint64_t one = 1;
  (void)!::write(st.wake.get(), &one, sizeof one);
  if (uds_path_) {
    if (uds_.joinable()) uds_.join();
    ::unlink(uds_path_->c_str());
  }
  if (host_) host_->region().unlink();
  if (accept_.joinable()) accept_.join();
  for (auto& c : st.hub->take_all()) teardown(*c);
  std::vector<ClientThread> threads;
  {
    std::lock_guard lock(st.threads_mu);
    threads.swap(st.client_threads);
  }
  for (auto& t : threads)
    if (t.thread.joinable()) t.thread.join();
  st.clients_joined.store(true, std::memory_order_release);
  if (control_.joinable()) control_.join();
}

Server::~Server() { shutdown(); }

}  // namespace qor_wire::server
