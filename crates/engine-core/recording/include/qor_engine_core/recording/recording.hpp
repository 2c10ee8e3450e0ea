#pragma once
// Recording on the control thread: the recording requests and their checks,
// the input device thread's and the capture thread's replies, the queue of
// operations that wait for them, chunk and recovery notices that wait until
// a client has been told, the stop of a take and the failure that makes
// recording unavailable for the rest of the engine's life.
//
// Threads: `Rec` is touched only by the control thread. It reaches
// "qor-audio-device" and "qor-audio-capture" only through their channels
// (never blocking, except the joins at shutdown); tells are acknowledged on
// client write threads through the flush callbacks of `Cx`. The folder check
// made for each take runs on the capture thread and owns copies of what it
// needs.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_capture/machine.hpp"
#include "qor_capture/thread.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_graph/input.hpp"
#include "qor_graph/input_thread.hpp"
#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::recording {

using Path = std::filesystem::path;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using qor_wire::service::Reply;
using Clock = std::chrono::steady_clock;
using Result = std::expected<Value, RpcError>;
using control::Call;

/// What the recording side is started with.
struct RecordingConfig {
  /// The machine data folder: "core.lock" and the journal of takes in flight.
  Path machine_dir;
  /// The engine's machine lock when it holds one already.
  std::shared_ptr<const qor_capture::machine::CoreLock> lock;
  std::string boot_session;
  /// T: how long an operation waits for a thread; S: how long a stop waits for its take.
  std::chrono::milliseconds answer_timeout{10000};
  std::chrono::milliseconds stop_timeout{10000};
  qor_graph::input_thread::HalFactory hal_factory;
  std::uint32_t timebase_num = 1, timebase_den = 1;
  std::uint64_t prealloc_step = 64ull << 20;
  double ring_seconds = 2.0;
  std::uint64_t stamps = 4096;
  /// A lab root takes confines output folders; a text stands for a lab home that did not check.
  std::optional<std::variant<Path, std::string>> confinement;
  /// Test builds only: the free bytes every output folder's volume reads as.
  std::optional<std::uint64_t> free_bytes;

  /// Takes the machine lock unless one is held; the failure text.
  std::expected<void, std::string> lock_machine();
};

/// A start while it waits.
struct StartReq {
  std::string device_id;
  std::string output_dir;
  std::optional<std::string> uid;
  std::uint32_t channels = 1;
  std::uint32_t request = 0;
  qor_capture::wav::SampleFormat sample = qor_capture::wav::SampleFormat::Pcm16;
};

namespace kind {
struct ListDevices {};
struct SetDevice {
  std::string id;
};
struct StartMonitoring {
  std::optional<std::string> uid;
};
struct StopMonitoring {};
struct StartRecording {
  std::shared_ptr<StartReq> req;
};
struct StopRecording {};
}  // namespace kind
using Kind = std::variant<kind::ListDevices, kind::SetDevice, kind::StartMonitoring, kind::StopMonitoring,
                          kind::StartRecording, kind::StopRecording>;

/// Device-thread operation kinds of the pending tickets.
enum class DevOp : std::uint8_t { List = 0, Open = 1, Close = 2, StartTake = 3 };

/// What a queued operation waits for.
struct Wait {
  enum class Who : std::uint8_t { Nothing, Device, Capture };
  Who who = Who::Nothing;
  DevOp op = DevOp::List;
  std::uint64_t ticket = 0;
  std::uint32_t take = 0;
  bool operator==(const Wait&) const = default;
};

struct Op {
  Kind kind;
  std::optional<Reply> reply;
  std::uint64_t client = 0;
  Clock::time_point handed{};
  Wait wait;
};

/// A notice waiting until a client has been told.
struct HeldEvent {
  /// None: any client; else the client of this take token.
  std::optional<std::uint64_t> token;
  std::string name;
  Value params;
  qor_capture::inflight::Tell tell;
};
struct Owed {
  HeldEvent event;
  std::uint64_t client = 0;
};

/// The open input device.
struct Open {
  std::string uid;
  qor_graph::input::InputConfig config;
  qor_graph::input::InputView view;
  std::uint32_t channels = 1;
  bool is_output = false;
  std::uint64_t overload_base = 0;
};

/// The active recording.
struct Take {
  std::vector<Reply> stops;
  std::optional<Clock::time_point> stop_began;
  std::uint64_t token = 0;
  std::optional<std::string> interrupted;
  bool device_ended = false;
  bool final_chunk = false;
  std::optional<qor_graph::input::TakeStopper> stopper;
  std::uint32_t id = 0;
};

class Rec {
 public:
  /// Control thread, once, on a fresh state: takes the lock and starts both
  /// threads; a fault otherwise.
  void start(std::optional<RecordingConfig> config,
             std::unique_ptr<qor_graph::input::InputPublish> publisher = nullptr);

  bool queued_start() const;

  std::optional<RecordingConfig> config;
  std::optional<qor_graph::input_thread::DeviceThread> device;
  std::optional<qor_capture::thread::CaptureThread> capture;
  std::string chosen;
  std::deque<Op> ops;
  std::vector<std::uint32_t> abandoned;
  std::deque<qor_capture::thread::Command> cap_out;
  std::deque<HeldEvent> held;
  std::vector<Owed> owed;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> clients;
  std::optional<RpcError> fault;
  std::optional<std::vector<qor_graph::input_thread::InputDeviceInfo>> devices;
  std::optional<Open> open;
  std::optional<Take> take;
  std::shared_ptr<qor_ffi::handoff::capture::TakeControl> word;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> last_mark;
  float gain_db = 0;
  std::int32_t latency_offset = 0;
  bool recovered = false;
  std::uint64_t recovered_takes = 0;
  // The device side.
  std::uint64_t ticket_seq = 0;
  std::array<std::deque<std::uint64_t>, 4> tickets;
  std::unique_ptr<qor_graph::input::InputPublish> spare_publisher;
  std::optional<std::pair<std::string, std::uint32_t>> reopen;
  std::uint64_t overload_total = 0;
  std::vector<std::uint32_t> started_for_nobody;
  /// A take the capture side ended on its own, whose end the device side
  /// has yet to report; the next start waits for that report.
  std::optional<std::uint32_t> ending;
};

/// What a start waits for while the capture side, or the device side, lets
/// go of take `epoch`.
inline Wait capture_letting_go(std::uint32_t epoch) { return Wait{Wait::Who::Capture, DevOp::StartTake, 0, epoch}; }
inline Wait device_letting_go(std::uint32_t epoch) { return Wait{Wait::Who::Device, DevOp::StartTake, 0, epoch}; }

// ---- requests ----

/// The recording requests, one handler each: answered at once, queued for
/// the device side (the reply goes with the operation), or a take's stop.
Result can_record_with_routing(Rec& rec, Cx& cx, Call& c);
Result clear_clip_indicator(Rec& rec, Cx& cx, Call& c);
Result current_input_device(Rec& rec, Cx& cx, Call& c);
Result input_gain(Rec& rec, Cx& cx, Call& c);
Result input_level(Rec& rec, Cx& cx, Call& c);
Result recording_latency_offset(Rec& rec, Cx& cx, Call& c);
Result list_input_devices(Rec& rec, Cx& cx, Call& c);
Result mark_chunk_boundary(Rec& rec, Cx& cx, Call& c);
Result set_input_device(Rec& rec, Cx& cx, Call& c);
Result set_input_gain(Rec& rec, Cx& cx, Call& c);
Result start_input_monitoring(Rec& rec, Cx& cx, Call& c);
Result start_recording(Rec& rec, Cx& cx, Call& c);
Result stop_input_monitoring(Rec& rec, Cx& cx, Call& c);
Result stop_recording_request(Rec& rec, Cx& cx, Call& c);
Result adopt_take(Rec& rec, Cx& cx, Call& c);

using Handler = Result (*)(Rec&, Cx&, Call&);
using MethodRow = method::Row<Handler>;
/// The recording side's rows of the method table, bound by the control to
/// the `Rec` its record holds. They are served bare: no request-wide check
/// (actor, group, batch, holds) applies to them.
inline constexpr std::array<MethodRow, 15> kMethods{{
    {.name = "audio.canRecordWithRouting", .handler = &can_record_with_routing, .admit = method::Bare},
    {.name = "audio.clearInputClipIndicator", .handler = &clear_clip_indicator, .admit = method::Bare},
    {.name = "audio.getCurrentInputDevice", .handler = &current_input_device, .admit = method::Bare},
    {.name = "audio.getInputGain", .handler = &input_gain, .admit = method::Bare},
    {.name = "audio.getInputLevel", .handler = &input_level, .admit = method::Bare},
    {.name = "audio.getRecordingLatencyOffset", .handler = &recording_latency_offset, .admit = method::Bare},
    {.name = "audio.listInputDevices", .handler = &list_input_devices, .admit = method::Bare},
    {.name = "audio.markRecordingChunkBoundary", .handler = &mark_chunk_boundary, .admit = method::Bare},
    {.name = "audio.setInputDevice", .handler = &set_input_device, .admit = method::Bare},
    {.name = "audio.setInputGain", .handler = &set_input_gain, .admit = method::Bare},
    {.name = "audio.startInputMonitoring", .handler = &start_input_monitoring, .admit = method::Bare},
    {.name = "audio.startRecording", .handler = &start_recording, .admit = method::Bare},
    {.name = "audio.stopInputMonitoring", .handler = &stop_input_monitoring, .admit = method::Bare},
    {.name = "audio.stopRecording", .handler = &stop_recording_request, .admit = method::Bare},
    {.name = "recording.adopt", .handler = &adopt_take, .admit = method::Bare},
}};
/// Their names.
std::span<const std::string_view> methods();
bool serves(std::string_view method);
/// ENGINE_BUSY "{text}; retry" {"retryable": true}.
RpcError busy(std::string_view text);
/// RECOVERY_PENDING "Recovery of interrupted takes has not finished; retry" {"retryable": true}.
RpcError recovery_pending();
/// RECORDING_FAILED with details {"why": why}.
RpcError failed(std::string_view why, std::string message);

struct Routing {
  bool can_record = false;
  std::string reason;
  std::string clock_relation;
};
Routing can_record(std::string_view input_id, std::string_view output_id);
/// The uid to use, or none for the system default.
std::optional<std::string> resolve(const Rec& rec, std::string_view id);
bool switch_refused(const Rec& rec, const std::optional<std::string>& uid);
bool take_switch_refused(const Rec& rec, const std::optional<std::string>& uid);
bool open_serves(const Rec& rec, const std::optional<std::string>& uid);
/// Component-wise, lower-cased, nothing resolved.
bool within(const Path& path, const Path& root);

/// What the folder check of one take holds.
struct DirCheck {
  std::optional<std::variant<Path, std::string>> confinement;
  Path machine_dir;
  std::uint64_t need = 0;
  std::optional<std::uint64_t> free_bytes;  ///< the volume's figure when set (test builds)
  /// Capture thread: the refusal text, or none.
  std::optional<std::string> operator()(const Path& folder) const;
};
/// The checks of one target folder (the one examined for its file system).
std::optional<std::string> check_target(const Path& target, const Path& examine, const Path& machine_dir,
                                        std::uint64_t need,
                                        const std::optional<std::variant<Path, std::string>>& confinement,
                                        const std::function<std::optional<std::string>(const Path&)>& live_guard,
                                        std::optional<std::uint64_t> free_bytes = std::nullopt);
/// The bytes a take's folder must have free.
std::uint64_t bytes_needed(std::uint32_t channels, qor_capture::wav::SampleFormat f, double rate);
/// The error a client gets when the capture thread refused to open its take.
RpcError open_error(std::string_view text);

/// Non-zero, 16 lower-case hexadecimal digits when printed.
std::uint64_t new_token();
std::string token_text(std::uint64_t token);

Value chunk_params(const qor_capture::take::Finished& chunk, const std::optional<std::string>& interrupted);
Value empty_stop();

// ---- the lifecycle ----

/// Control thread, every control tick.
void tick(Rec& rec, Cx& cx);
void pump(Rec& rec, Cx& cx);
void flush_cap(Rec& rec);
/// Control thread, after a client's request: the notices held for it.
void flush_held(Rec& rec, Cx& cx, std::uint64_t client);
void give_up(Rec& rec, Cx& cx, const RpcError& error);
/// Control thread, at engine stop: joins both threads (5 s each).
void shutdown(Rec& rec);

}  // namespace qor_engine_core::recording
