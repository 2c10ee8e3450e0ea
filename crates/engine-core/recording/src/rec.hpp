#pragma once
// Pieces of the recording state shared by its source files. Control thread.

#include <fmt/core.h>

#include "qor_engine_core/recording/recording.hpp"

namespace qor_engine_core::recording {

namespace cap_thread = qor_capture::thread;
namespace dev = qor_graph::input_thread;

inline constexpr std::size_t kMaxOps = 512;
inline constexpr std::size_t kMaxClients = 64;
inline constexpr std::size_t kMaxNotices = 1024;
inline constexpr std::size_t kRepliesPerTick = 256;
inline constexpr std::string_view kSwitchRefused = "Cannot switch input device during a recording session";
inline constexpr std::string_view kAlreadyActive = "Recorder is already active";

RpcError internal(std::string message);
/// The take holds the recorder: a start is refused. Once a stop of it has
/// begun or its last chunk has been told, a start waits for its end instead.
inline bool holds_recorder(const Rec& rec) { return rec.take && !rec.take->stop_began && !rec.take->final_chunk; }
/// Answers the operation's pending answer, if it has one.
void finish(Op& op, Cx& cx, Result r);
/// The oldest operation waits for exactly this.
bool head_waits(const Rec& rec, const Wait& w);

/// The device side: a command to the device thread, answered with its ticket.
std::expected<std::uint64_t, RpcError> send_dev(Rec& rec, dev::Command c, DevOp op);
std::expected<std::uint64_t, RpcError> send_open(Rec& rec, const std::optional<std::string>& uid,
                                                 std::uint32_t channels);
void on_device(Rec& rec, Cx& cx, dev::Reply reply);
/// Queues the take's open for the capture thread; the take id to wait for.
std::expected<std::uint32_t, RpcError> open_take(Rec& rec, StartReq& req);
std::expected<cap_thread::CaptureThread, std::string> spawn_capture(
    const RecordingConfig& config, std::optional<qor_ffi::handoff::capture::CaptureConsumer> c);
void on_capture(Rec& rec, Cx& cx, cap_thread::Reply reply);
void on_recovery(Rec& rec, const qor_capture::inflight::RecoveryOutcome& o,
                 std::optional<qor_capture::inflight::Tell> tell);
void stop_recording(Rec& rec, Cx& cx, Reply reply);
/// Text of a path with every byte sequence that is not UTF-8 replaced.
std::string path_text(const Path& p);

}  // namespace qor_engine_core::recording
