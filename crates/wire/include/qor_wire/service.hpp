#pragma once
// The boundary between the request server and the engine control.
//
// The server hands every parsed request to one `Service` on the control
// thread, with a `Cx` through which it answers, publishes events and learns
// about clients. Every request is answered exactly once through its `Reply`;
// a reply dropped unfinished answers "Internal error". Workers post results
// to the control thread through a `Waker`; the service tells the payload
// types apart by their type identity (std::any).

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor_ffi/fd.hpp"
#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/conn.hpp"
#include "qor_wire/protocol.hpp"

namespace qor_telemetry::ballistics {
class ControlLatency;
}
namespace qor_telemetry::reader {
struct Layout;
}
namespace qor_telemetry::writer {
struct ControlRecord;
}

namespace qor_wire::server {
class Client;
class Hub;
class Channel;
}  // namespace qor_wire::server
namespace qor_wire::telemetry {
class TelemetryHost;
}

namespace qor_wire::service {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

/// A pending answer to one request; move-only, finished exactly once.
/// Control thread only.
class Reply {
 public:
  Reply(std::shared_ptr<server::Client> client, qor_json::Value id, std::uint64_t weight, Instant handed);
  Reply(Reply&& o) noexcept;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  /// An unfinished reply answers "Internal error" with its id.
  ~Reply();

  /// Bytes the client's outbound queue can still take (0 at or over its bound).
  std::size_t outbox_room() const;
  /// Sets the read instant to the earlier of the hand-over instant and `at`.
  Reply&& read_at(Instant at) &&;
  /// Queues the line (and descriptor) for the client and releases the
  /// request's weight; gives the nanoseconds since hand-over.
  std::uint64_t finish(std::string line, std::shared_ptr<qor_ffi::Fd> fd = nullptr);
  /// As `finish`, with a copy of `line`: one of up to 1 KiB goes into storage
  /// the client's write thread gave back, so that no line is allocated.
  std::uint64_t finish_copy(std::string_view line);
  /// As `finish`, with the line rendered later on the write thread.
  std::uint64_t finish_deferred(std::function<server::ResultText()> producer, std::size_t size_hint);

  /// The request waits in a queue of the engine with a bound of its own: it
  /// leaves the client's count of requests in flight (its weight stays until
  /// it is answered), so that the client's later requests are served meanwhile.
  void set_aside();

  std::uint64_t client_number() const;
  conn::Kind client_kind() const;
  const qor_json::Value& id() const { return id_; }
  bool finished() const { return finished_; }
  Instant handed_at() const { return handed_; }
  Instant read_instant() const { return read_; }

 private:
  std::uint64_t done_since_handed();
  std::shared_ptr<server::Client> client_;
  qor_json::Value id_;
  std::uint64_t weight_;
  Instant handed_;
  Instant read_;
  bool finished_ = false;
  bool aside_ = false;
};

/// One parsed request as the service receives it.
struct Request {
  qor_json::Value id;
  std::string method;
  qor_json::Value params;  ///< always an object
  std::optional<std::string> digest;
  std::optional<std::string> corr;
  Reply reply;
  /// The line as read, when the server kept it (see `ParsedRequest::text`).
  std::shared_ptr<const std::string> text = nullptr;
};

/// The sender through which any thread posts a result to the control thread.
class Waker {
 public:
  explicit Waker(std::shared_ptr<server::Channel> ch);
  Waker(const Waker& o);
  Waker& operator=(const Waker& o);
  ~Waker();
  /// Posts one value; blocks while the channel is full; false (value dropped)
  /// once the control thread no longer receives.
  bool wake(std::any value) const;

 private:
  std::shared_ptr<server::Channel> ch_;
};

/// The context of one call on the control thread.
class Cx {
 public:
  Cx(server::Hub& hub, qor_telemetry::ballistics::ControlLatency& latency,
     std::shared_ptr<telemetry::TelemetryHost> host)
      : hub_(hub), latency_(latency), host_(std::move(host)) {}

  /// Renders the success or error envelope with the reply's id and finishes it.
  void answer(Reply reply, std::expected<qor_json::Value, codes::RpcError> result);
  /// Finishes the reply with a producer that the write thread runs to render it.
  void answer_deferred(Reply reply, std::function<server::ResultText()> producer, std::size_t size_hint);
  /// Queues the event to every connected client; the number it was queued to.
  std::size_t publish(std::string_view event, qor_json::Value params);
  /// As `publish`; for `client` the callback runs once its write thread flushed the line.
  bool publish_acked(std::string_view event, qor_json::Value params, std::function<void()> callback,
                     std::uint64_t client);
  /// Queues the event to one client with a flush callback; false when not queued.
  bool send_acked_to(std::uint64_t client, std::string_view event, qor_json::Value params,
                     std::function<void()> callback);
  /// Whether the client is still connected.
  bool connected(std::uint64_t client) const;
  /// Stores and announces the telemetry layout ("telemetryLayout").
  void announce_layout(const qor_telemetry::reader::Layout& layout);

  server::Hub& hub() { return hub_; }
  qor_telemetry::ballistics::ControlLatency& latency() { return latency_; }
  const std::shared_ptr<telemetry::TelemetryHost>& host() const { return host_; }

 private:
  server::Hub& hub_;
  qor_telemetry::ballistics::ControlLatency& latency_;
  std::shared_ptr<telemetry::TelemetryHost> host_;
  /// The answer line being rendered; its storage is kept from one answer to the next.
  std::string line_;
};

/// What the engine control implements. One pass of the control loop calls
/// deadline, then wake or call, then on_deadline, then tick; stop once at the end.
class Service {
 public:
  virtual ~Service() = default;
  /// The earliest instant the service wants `on_deadline`; cheap, asked twice a pass.
  virtual std::optional<Instant> deadline() = 0;
  /// One result a worker posted through a `Waker`.
  virtual void wake(Cx& cx, std::any value) = 0;
  /// One request that neither the log nor the server methods answered.
  virtual void call(Cx& cx, Request request) = 0;
  /// The instant from `deadline` has been reached.
  virtual void on_deadline(Cx& cx) = 0;
  /// At least 50 ms since the previous tick.
  virtual void tick(Cx& cx) = 0;
  /// Before the telemetry's status section is published (once before serving,
  /// then after every tick): the figures the service owns (device latency,
  /// overloads, late calls, the control words). The default leaves them 0.
  virtual void control_record(qor_telemetry::writer::ControlRecord& record) { (void)record; }
  /// Once, after the loop has ended.
  virtual void stop() = 0;
};

}  // namespace qor_wire::service
