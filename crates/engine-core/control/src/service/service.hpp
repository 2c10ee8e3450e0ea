#pragma once
// The engine control's service side: request intake, deadlines, the tick,
// wake-ups, commit results and the stop. Control thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/state.hpp"
#include "qor_engine_core/playback/handoff.hpp"
#include "qor_engine_core/service.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/surface/recompile.hpp"

namespace qor_engine_core::control {

using MethodRow = method::Row<Handler>;
/// Every method the engine answers, one sealed row each.
const method::Table<Handler>& method_table();
/// The row of the method, or nullptr when none lists it.
const MethodRow* row_of(std::string_view method);
/// The rows the intake answers itself, whatever holds the engine.
std::span<const MethodRow> intake_rows();

/// The methods the intake answers itself, whatever holds the engine.
bool answered_here(std::string_view method);
/// The data writes refused while a save-as copies the package.
bool save_as_refuses(std::string_view method);
/// The reads and stops that go through while a save-as copies the package.
bool save_as_passes(std::string_view method);
/// The batch ask a request of the method stages, if any.
std::optional<intent_batch::AskKind> batch_kind(std::string_view method, const Value& params);
/// The batch params the method's row takes (none for a name without a row).
intent_batch::Takes batch_takes(std::string_view method);

/// Control thread: the whole road of one request (`Control::call`). Whether
/// its follow-up ran: the system reads leave queued notices and held events
/// to the next request.
bool serve(Engine& e, Cx& cx, qor_wire::service::Request request);
/// Control thread: dispatches the parked requests in arrival order once
/// nothing holds the engine.
void unpark(Engine& e, Cx& cx);
/// Control thread: publishes the queued project notices in order.
void publish_notices(Engine& e, Cx& cx);
/// The refusal a request gets while the engine is held and 512 wait.
RpcError held_refusal(const Engine& e);
/// The busy kind's refusal sentence.
std::string_view busy_message(Busy::Kind k);

/// Control thread: one commit receipt, settled by the project desk.
void committed(Engine& e, Cx& cx, writer::rc::Committed c);

/// Control thread: the earliest instant of the time-driven work, if any.
std::optional<Clock::time_point> deadline(Engine& e);
/// The instant of a look every `period`: it stays where it was first asked
/// for until the deadline handler runs, as the server asks again before it
/// compares (a fresh `now + period` would never come due).
Clock::time_point poll_every(Engine& e, Clock::duration period);
/// Control thread: the time-driven work that is due.
void on_deadline(Engine& e, Cx& cx);
/// Control thread: the 50 ms duties.
void tick(Engine& e, Cx& cx);
/// Control thread, once: the ordered stop.
void stop(Engine& e);

/// Control thread: announces the meter layout of the open project (empty
/// without one) under the generation the next compile stamps its meters with.
void announce_layout(Engine& e, Cx& cx);
/// Control thread: after an edit of the open project, announces the meter
/// layout when it changed and recompiles what plays.
void document_changed(Engine& e, Cx& cx, const qor_model::types::Project& before);

// ------------------------------------------------------ handoff holds ----

/// Whether the request waits while a playback handoff is open: the play
/// requests of the composition ("deck.play", "preview.play",
/// "transport.play", "audio.testTone") while the arrangement takes the live
/// chains, "arrangement.play" while they go back to the decks.
bool handoff_parks(const Engine& e, std::string_view method);
/// Whether the method's answer goes through `answer_play`.
bool is_play_answer(std::string_view method);
/// Control thread (tick and deadline): ends the handoff hold once its
/// handoff is over, its gate wait passed or it lasted 2 s, answers the held
/// play answers, and releases the parked requests.
void settle_handoff_hold(Engine& e, Cx& cx);

/// "audio.useSystemDefaultDevice": the output device's switch to the system's default.
Result system_default_device(Engine& e, Cx& cx, Call& c);

}  // namespace qor_engine_core::control

namespace qor_engine_core::park {

/// Whether the method changes the project (exact, case-sensitive): its row
/// is an edit, which waits behind the requests held for an import.
bool is_mutating(std::string_view method);

}  // namespace qor_engine_core::park
