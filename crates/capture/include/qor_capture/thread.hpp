#pragma once
// The capture thread, "qor-audio-capture": the only reader of the capture
// rings. It claims the machine's journal of takes in flight for its own
// generation, recovers interrupted takes once, then serves the control
// thread's commands, pumping the open take every 5 ms.
//
// Threads. The control thread owns the handle: it sends commands on a
// bounded channel (256) and drains replies from an unbounded one. The thread
// hands its capture consumer back on a return channel when its body ends.
// The outbox is shared with the thread and the finaliser's threads: its
// sender and its executor each sit behind a mutex. The stop flag and the
// gate's closed flag are atomics.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_capture/inflight.hpp"
#include "qor_capture/recovery.hpp"
#include "qor_capture/take.hpp"
#include "qor_ffi/capture.hpp"
#include "qor_ffi/channel.hpp"

namespace qor_capture::thread {

namespace cap = qor_ffi::handoff::capture;
namespace chan = qor_ffi::chan;

inline constexpr std::size_t kCommands = 256;
inline constexpr std::string_view kRecoveryPendingText =
    "RECOVERY_PENDING: the machine journal's recovery has not finished; retry";

namespace command {
struct OpenTake {
  take::TakeOptions options;
  take::TakeId id = 0;
};
struct Mark {
  std::uint32_t value = 0;
  /// Negative: no host time.
  std::int64_t host_ns = -1;
};
struct StopTake {
  std::optional<take::StopPoint> at;
};
struct Rebind {
  cap::CaptureConsumer consumer;
};
struct Shutdown {};
}  // namespace command
using Command = std::variant<command::OpenTake, command::Mark, command::StopTake, command::Rebind, command::Shutdown>;

namespace reply {
struct Opened {
  take::TakeId id = 0;
  /// None on success.
  std::optional<std::string> error;
};
struct Event {
  take::Event event;
};
struct Recovery {
  inflight::RecoveryOutcome outcome;
};
struct RecoveryDone {};
/// A reply whose acknowledgement is due once a client has been told.
struct Told {
  std::variant<Event, Recovery> reply;
  inflight::Tell tell;
};
}  // namespace reply
using Reply = std::variant<reply::Opened, reply::Event, reply::Recovery, reply::RecoveryDone, reply::Told>;

/// Where every reply of the thread and its finaliser goes. Any thread.
class Outbox {
 public:
  Outbox(chan::Sender<Reply> sender, bool deferred_tells);
  /// False once closed (reply and tell dropped). With a tell and deferred
  /// tells the pair goes out as `Told`; else the tell fires once sent.
  bool send(Reply r, std::optional<inflight::Tell> tell);
  void close();
  /// Where deferred tells run their clean-up.
  void set_executor(inflight::Tell::Executor ex);
  /// The take events' poster over this outbox.
  static take::EventPoster poster(const std::shared_ptr<Outbox>& box);

 private:
  std::mutex sender_m_;
  std::optional<chan::Sender<Reply>> sender_;
  std::mutex exec_m_;
  inflight::Tell::Executor exec_;
  const bool deferred_;
};

/// Discards every block the callback published since the last call.
void drop_blocks(cap::CaptureConsumer& rings) noexcept;

/// The control thread's handle. Not shared.
class CaptureThread {
 public:
  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&&) noexcept = default;
  ~CaptureThread();

  /// Control thread: queues without waiting; on Full or Closed `c` is left as it was.
  chan::SendResult send(Command& c);
  chan::SendResult send(Command&& c) { return send(c); }
  std::optional<Reply> try_recv();

  struct Joined {
    std::optional<cap::CaptureConsumer> consumer;
    std::vector<Reply> replies;
  };
  /// Stops the thread and waits at most `timeout` for its consumer; closes
  /// the gate and the outbox either way.
  Joined join(std::chrono::milliseconds timeout) &&;
  /// Stops the thread without waiting; the replies still queued.
  std::vector<Reply> abandon() &&;
  /// The body has ended (its consumer came back, or it unwound).
  bool finished();
  const inflight::GateRef& gate() const noexcept { return gate_; }

 private:
  friend std::expected<CaptureThread, std::string> spawn_with(cap::CaptureConsumer, inflight::Path, std::string, bool);
  CaptureThread() = default;
  void halt();

  chan::Sender<Command> commands_;
  chan::Receiver<Reply> replies_;
  chan::Receiver<cap::CaptureConsumer> returned_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<Outbox> outbox_;
  inflight::GateRef gate_;
  bool finished_ = false;
};

/// Starts "qor-audio-capture" (detached) on `consumer`, claiming the journal
/// of `journal_folder`; the thread-creation error's text when it cannot.
std::expected<CaptureThread, std::string> spawn_with(cap::CaptureConsumer consumer, inflight::Path journal_folder,
                                                     std::string boot_session, bool interactive);
/// `spawn_with` with the interactive flag set.
std::expected<CaptureThread, std::string> spawn_deferred(cap::CaptureConsumer consumer, inflight::Path journal_folder,
                                                         std::string boot_session);

}  // namespace qor_capture::thread
