#pragma once
// The input device thread, "qor-audio-device": the only thread that lists,
// opens, starts, checks, stops and closes input devices, starts takes on the
// capture rings and replaces the rings.
//
// The control thread talks to it only through a bounded command channel (64)
// and an unbounded reply channel: it queues commands with `send` and collects
// replies with `try_recv` on its tick. Besides answering commands the thread
// reports on its own when a take ended (`TakeEnded`, once the IO callback has
// acknowledged the word or the thread holds the callback state), when the
// device was lost or changed (`DeviceLost`: the device is stopped, not
// closed), when the input has been exactly silent for about a second
// (`InputSilent`, once per opened device), and when the device's sample time
// jumped (`ClockReset`: the device keeps running).
//
// One pass of the loop: wait for a command (1 ms while a take report, a ring
// replacement or a restart is pending or a stopped device's state is still
// with the callback; else until the next 50 ms health check, at most 5 ms
// while a take it started may run), handle it and every queued one, reclaim a
// stopped device and finish a pending restart, run the health check and the
// silence test every 50 ms, settle (publish the request number, report an
// ended take, send a held reply), replace the rings when asked and no take
// is in the way. The thread shares with the control thread only the channels,
// the stop flag, the published request number and what replies hand over.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qor_ffi/channel.hpp"
#include "qor_graph/hal.hpp"
#include "qor_graph/input.hpp"

namespace qor_graph::input_thread {

namespace ca = qor_ffi::coreaudio;
namespace cap = qor_ffi::handoff::capture;
namespace chan = qor_ffi::chan;

/// One row of a device list.
struct InputDeviceInfo {
  std::string uid;
  std::string name;
  /// The sum of the device's input stream channels.
  std::uint32_t channels = 0;
  /// The system's default input device.
  bool is_default = false;
};

/// Why a command could not be served.
struct DevError {
  enum class Kind : std::uint8_t {
    Refused,
    NoDevice,
    Recording,
    StillStopping,
    RingsReplacing,
    Cancelled,
    EpochNotNext,
    NotRunning,
    ShuttingDown,
    StoppedBeforeStart
  };
  Kind kind = Kind::Refused;
  std::optional<hal::Refusal> refusal;  ///< Refused
  std::uint32_t asked = 0, next = 0;    ///< EpochNotNext

  static DevError of(Kind k) { return DevError{k, std::nullopt, 0, 0}; }
  static DevError refused(hal::Refusal r) { return DevError{Kind::Refused, std::move(r), 0, 0}; }
  [[nodiscard]] std::string message() const;
};

// ---- commands ------------------------------------------------------------------------

namespace command {
struct List {};
struct Open {
  /// None or empty: the system's default input.
  std::optional<std::string> uid;
  std::uint32_t channels = 2;
  double ring_seconds = 2.0;
  std::uint64_t stamps = 4096;
  std::unique_ptr<input::InputPublish> publisher;
  /// The output device's configuration, when playback has an output device.
  std::unique_ptr<hal::DeviceConfig> output;
};
struct Close {};
struct Restart {};
struct StartTake {
  std::uint32_t epoch = 0;
};
struct FreshRings {};
struct Shutdown {};
}  // namespace command

using Command = std::variant<command::List, command::Open, command::Close, command::Restart, command::StartTake,
                             command::FreshRings, command::Shutdown>;

// ---- replies -------------------------------------------------------------------------

namespace reply {
struct Devices {
  hal::Result<std::vector<InputDeviceInfo>> devices;
};
struct DeviceOpened {
  input::InputConfig config;
  input::InputView view;
  std::shared_ptr<cap::TakeControl> take_word;
  std::uint32_t request = 0;
  /// The consumer of the new rings (none when the open kept the running device).
  std::optional<cap::CaptureConsumer> consumer;
  /// The publisher of the device closed to make room when the command
  /// brought its own (or the command's, when the running device was kept).
  std::unique_ptr<input::InputPublish> replaced_publisher;
  /// The device is the output device, at the output's rate and buffer size.
  bool is_output = false;
};
struct OpenFailed {
  DevError error;
  std::unique_ptr<input::InputPublish> publisher;
  /// The publisher of the device closed to make room, when the command
  /// brought its own (so that a failed switch loses neither).
  std::unique_ptr<input::InputPublish> replaced_publisher;
};
struct Closed {
  std::string uid;
  /// None when the close was part of an open.
  std::unique_ptr<input::InputPublish> publisher;
  bool destroyed = false;
  bool part_of_open = false;
};
struct Restarted {
  std::expected<void, DevError> result;
};
struct TakeStarted {
  std::expected<void, DevError> result;
  std::uint32_t epoch = 0;
};
struct TakeEnded {
  /// The take's odd epoch.
  std::uint32_t epoch = 0;
  std::uint64_t head = 0, end = 0;
  /// Both slots held this take's times.
  bool known = false;
  /// "captureRestart", "clockReset", "deviceLost", "rateChanged" or "deviceChanged".
  std::optional<std::string> reason;
};
struct RingsReady {
  cap::CaptureConsumer consumer;
  std::shared_ptr<cap::TakeControl> take_word;
};
struct Rings {
  std::expected<RingsReady, DevError> result;
};
struct DeviceLost {
  std::string uid;
  hal::Refusal refusal;
  /// When the loss ended a running take.
  std::optional<std::string> reason;
};
struct InputSilent {
  std::string uid;
};
struct ClockReset {
  hal::Refusal refusal;
};
struct Failed {
  /// "list" or "close".
  std::string operation;
  DevError error;
};
}  // namespace reply

using Reply = std::variant<reply::Devices, reply::DeviceOpened, reply::OpenFailed, reply::Closed, reply::Restarted,
                           reply::TakeStarted, reply::TakeEnded, reply::Rings, reply::DeviceLost, reply::InputSilent,
                           reply::ClockReset, reply::Failed>;

/// Makes a fresh input HAL for each open (and one for listing).
using HalFactory = std::function<ca::HalResult<std::unique_ptr<ca::InputHal>>()>;

struct Done {};

/// The control thread's handle of the device thread.
class DeviceThread {
 public:
  enum class SendResult : std::uint8_t { Sent, Full, Gone };
  static constexpr std::size_t kCommands = 64;

  DeviceThread(DeviceThread&&) noexcept = default;
  DeviceThread& operator=(DeviceThread&&) noexcept = delete;
  /// Joins a thread that is still running (as `join` with 5 s).
  ~DeviceThread();

  /// Control thread: queues `c` without blocking. On Full, `c` is left as it was.
  SendResult send(Command& c);
  SendResult send(Command&& c) { return send(c); }
  /// Control thread: one reply without waiting.
  std::optional<Reply> try_recv();
  /// Control thread: true once the thread's done message arrived (consumed
  /// here) or the thread is gone.
  bool finished();
  /// Any thread: the request number the device thread last saw.
  [[nodiscard]] std::uint32_t published_request() const noexcept { return published_->load(std::memory_order_acquire); }

  struct Joined {
    std::vector<Reply> replies;
    /// The thread ended in time; otherwise it is left running (not waited for again).
    bool done = false;
  };
  /// Control thread: sets the stop flag, offers `Shutdown`, and until the
  /// time-out takes every reply and waits for the done message in steps of
  /// at most 5 ms.
  Joined join(std::chrono::milliseconds timeout);

 private:
  friend std::expected<DeviceThread, std::string> spawn(HalFactory make_hal);
  DeviceThread() = default;

  chan::Sender<Command> commands_;
  chan::Receiver<Reply> replies_;
  chan::Receiver<Done> done_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint32_t>> published_;
  std::thread thread_;
  bool done_seen_ = false;
};

/// Control thread: starts "qor-audio-device"; the spawn error's text when it cannot be started.
std::expected<DeviceThread, std::string> spawn(HalFactory make_hal);

}  // namespace qor_graph::input_thread
