#pragma once
// The request server: loopback TCP and the engine's unix socket, at most 32
// clients, a read and a write thread per client, and one control thread that
// drains a bounded channel of requests and worker results into the service.
//
// Threads: "qor-wire-accept", "qor-wire-uds" (with a unix socket),
// "qor-wire-control", and per client "qor-wire-read-N" / "qor-wire-write-N"
// (N from 1, never reused). Lock order: the client thread list, then the
// hub, then one client's outbound queue.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qor_ffi/fd.hpp"
#include "qor_guard/error.hpp"
#include "qor_guard/port.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/conn.hpp"
#include "qor_wire/outbox.hpp"
#include "qor_wire/protocol.hpp"
#include "qor_wire/service.hpp"
#include "qor_wire/spin.hpp"
#include "qor_wire/unix_socket.hpp"

namespace qor_wire::telemetry {
class TelemetryHost;
}

namespace qor_wire::server {

inline constexpr std::chrono::milliseconds kTick{50};
inline constexpr std::size_t kChannelCapacity = 512;
inline constexpr std::size_t kMaxClients = 32;

class WakeBatch;

/// One connected client, shared by the hub, its two threads and its pending replies.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(std::uint64_t number, conn::Kind kind, qor_ffi::Fd conn, outbox::Bytes too_slow)
      : number_(number), kind_(kind), conn_(std::move(conn)), out_(number, std::move(too_slow)) {}
  std::uint64_t number() const { return number_; }
  conn::Kind kind() const { return kind_; }
  outbox::Outbox& out() { return out_; }
  outbox::Flight& flight() { return flight_; }
  /// Shuts the connection down in both directions (wakes both threads).
  void shutdown_conn() const;
  int conn_fd() const { return conn_.get(); }
  /// Queues an item; on overflow closes the in-flight counter and says so on
  /// standard error. False when the item was not queued.
  bool push(outbox::Item item, std::size_t size);
  /// As `push`, for a copy of one small line (Outbox::push_copy).
  bool push_copy(std::string_view line);

 private:
  friend class WakeBatch;
  bool pushed(outbox::Push result, bool ring_owed, WakeBatch* batch);
  std::uint64_t number_;
  conn::Kind kind_;
  qor_ffi::Fd conn_;
  outbox::Outbox out_;
  outbox::Flight flight_;
  bool held_ = false;  // in the pushing thread's WakeBatch (that thread only)
};

/// The signals to write threads that pushes on one thread held back: while
/// a batch is the calling thread's own (`Hold`), a push from that thread
/// still queues its item at once (order and bounds are unchanged), but the
/// client's write thread is told only when the batch rings. The control
/// thread holds them while it works through a burst of messages and rings
/// them when the burst is done (or has taken long), so a client whose
/// answers come one by one within a burst is woken once for them and
/// writes them in one send.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch() { ring(); }
  /// Tells every client held, each once.
  void ring();
  bool empty() const { return owed_.empty(); }
  /// When the first wake-up now held was held.
  service::Instant since() const { return since_; }

  /// Makes `batch` the calling thread's batch for its lifetime.
  class Hold {
   public:
    explicit Hold(WakeBatch& batch);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    WakeBatch* previous_;
  };

  /// The calling thread's batch, or none.
  static WakeBatch* current();
  /// Keeps the client's wake-up (Client::push).
  void hold(std::shared_ptr<Client> client);

 private:
  std::vector<std::shared_ptr<Client>> owed_;
  service::Instant since_{};
};

/// The connected clients by number; events reach them through it.
class Hub {
 public:
  std::size_t publish(std::string_view event, qor_json::Value params);
  bool publish_acked(std::string_view event, qor_json::Value params, std::function<void()> callback,
                     std::uint64_t client);
  bool send_acked_to(std::uint64_t client, std::string_view event, qor_json::Value params,
                     std::function<void()> callback);
  bool connected(std::uint64_t client) const;
  std::size_t client_count() const;

  void insert(std::shared_ptr<Client> c);
  void remove(std::uint64_t client);
  /// Takes every client out (shutdown).
  std::vector<std::shared_ptr<Client>> take_all();

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Client>> clients_;
};

/// A parsed request from a read thread.
struct RequestMsg {
  protocol::ParsedRequest request;
  std::shared_ptr<Client> client;
  std::uint64_t weight = 0;
  service::Instant read_at;
  service::Instant handed_at;
};
/// The error line of a malformed request line.
struct RenderedMsg {
  std::string line;
  std::shared_ptr<Client> client;
  std::uint64_t weight = 0;
  service::Instant read_at;
  service::Instant handed_at;
};
/// One posted worker result.
struct WakeMsg {
  std::any value;
};
using Msg = std::variant<RequestMsg, RenderedMsg, WakeMsg>;

/// The bounded control channel: many senders, one receiver (the control thread).
/// Both sides signal after unlocking, so a woken thread never blocks on the
/// lock its waker still holds; the receiver sleeps on a futex word of its
/// own rather than a condition variable (see `recv`).
class Channel {
 public:
  explicit Channel(std::size_t capacity) : cap_(capacity) {}
  /// Blocks while full; false (message dropped) once the receiver has gone. Any thread.
  bool send(Msg m);
  enum class Recv { Got, Timeout, Disconnected };
  /// Waits at most `budget` for a message, spinning briefly before it sleeps
  /// (qor_wire/spin.hpp). The receiver only.
  Recv recv(Msg& out, std::chrono::nanoseconds budget);
  /// As `recv`, but takes every queued message at once, in order, into
  /// `out` (which must be empty): one lock and one hand-over for a burst
  /// instead of one per message. The receiver only.
  Recv recv_all(std::deque<Msg>& out, std::chrono::nanoseconds budget);
  /// How many senders wait for room now. Any thread; only a snapshot, for
  /// whoever must know that a sender has reached its blocked send.
  std::size_t blocked_senders();
  void add_sender();
  void drop_sender();
  /// The receiver has gone: queued messages are dropped, later sends fail.
  void close_receiver();

 private:
  using Clock = std::chrono::steady_clock;
  void ring_bell();
  /// Spins (when `waits`: the queue looked empty), then sleeps on the bell
  /// until a message is queued, every sender has gone or `until` passes.
  /// Returns holding the lock.
  std::unique_lock<std::mutex> wait(Clock::time_point start, Clock::time_point until, bool waits);
  std::mutex mu_;
  std::condition_variable not_full_;  // senders wait here while the channel is full
  /// The receiver sleeps on this word (a private futex); a sender that
  /// found it asleep bumps it after unlocking (release) and wakes it.
  std::atomic<std::uint32_t> bell_{0};
  bool asleep_ = false;  // the receiver waits on the bell, under `mu_`
  std::deque<Msg> q_;
  /// A hint that messages are queued, read by the receiver's spin without
  /// the lock (acquire): set by a sender after it unlocked (release), reset
  /// by the receiver under the lock when it took the last one. A stale hint
  /// only ends or skips the spin; the locked wait decides.
  std::atomic<bool> pending_{false};
  std::size_t cap_;
  std::size_t senders_ = 0;
  std::size_t full_waiters_ = 0;  // senders waiting for room, under `mu_`
  bool receiver_gone_ = false;
  spin::Spinner spinner_;  // the receiver's own
};

/// A counted sender of the channel (read threads, admission, wakers).
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) { ch_->add_sender(); }
  Sender(const Sender& o) : ch_(o.ch_) { ch_->add_sender(); }
  Sender& operator=(const Sender&) = delete;
  ~Sender() { ch_->drop_sender(); }
  bool send(Msg m) const { return ch_->send(std::move(m)); }

 private:
  std::shared_ptr<Channel> ch_;
};

/// What the engine's start gives the server.
struct StartSettings {
  qor_guard::port::SocketAddr addr{"127.0.0.1", 0};  ///< listened on through the port guard
  bool telemetry = false;                            ///< create the shared telemetry region
  std::optional<unix_socket::UdsConfig> uds;                ///< serve the unix socket too
  std::size_t client_cap = kMaxClients;              ///< clamped to 1..32
  /// How long an admitted connection, closed after its last line, keeps
  /// reading and dropping its input so that its peer gets those lines.
  std::chrono::milliseconds close_linger{2000};
  /// Run first on the control thread (the engine asks for its thread class there).
  std::function<void()> control_prelude;
};

/// Makes the service on the starting thread, before the server's threads run.
using Builder = std::function<std::unique_ptr<service::Service>(
    service::Waker, qor_telemetry::writer::AudioWriter, qor_telemetry::writer::InputWriter)>;

/// The running server. `shutdown` (also run by the destructor) stops it once.
class Server {
 public:
  /// Starts listening and serving, or the first failure (what was opened is closed).
  static std::expected<std::unique_ptr<Server>, qor_guard::error::GuardError> start_service_with(
      StartSettings settings, Builder builder);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Stops accepting, removes the socket file and the region's name, closes
  /// every client, joins every thread; the control thread stops the service.
  void shutdown();

  /// The bound TCP address (the chosen port for port 0).
  const qor_guard::port::SocketAddr& local_addr() const { return addr_; }
  /// The unix socket's path, when one is served.
  const std::optional<std::filesystem::path>& unix_path() const { return uds_path_; }
  /// The telemetry host, when the shared region exists.
  const std::shared_ptr<telemetry::TelemetryHost>& telemetry_host() const { return host_; }
  /// Connected clients (tests).
  std::size_t client_count() const { return hub_->client_count(); }

  struct State;  // shared with the server's threads

 private:
  Server() = default;
  qor_guard::port::SocketAddr addr_;
  std::optional<std::filesystem::path> uds_path_;
  std::shared_ptr<telemetry::TelemetryHost> host_;
  std::shared_ptr<Hub> hub_;
  std::shared_ptr<State> state_;
  std::thread accept_, uds_, control_;
  bool stopped_ = false;
};

}  // namespace qor_wire::server
