#pragma once
// The live plugin host as the engine control runs it: its start from the
// control's configuration, the pump that hands each event to the live
// chains, the editors, the capture, the parameter waiters and the master
// monitor, and its stop.
#include "qor_engine_core/plugins/bridge_router/live.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {
struct Engine;
}

namespace qor_engine_core::bridge_router {

/// At the control's construction: with a host configuration, the live host
/// is started and its start line written; a failed start is written and the
/// engine goes on without a host.
void start(control::Engine& e);

/// The pump with the engine's standard output and error, each kept event
/// going to the editors and, unless it is an arrangement chain's, to the
/// parameter waiters.
void pump_control(control::Engine& e, qor_wire::service::Cx& cx);

/// The pump at the engine's stop, for the last capture: the events go to
/// the live chains and the capture only.
void pump_capture(control::Engine& e);

/// At the engine's stop: the supervisor stops (a live child is asked to shut
/// down, killed 2 s later) and the bridge is released. Idempotent.
void stop(control::Engine& e);

}  // namespace qor_engine_core::bridge_router
