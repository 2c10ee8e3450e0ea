#pragma once
// The live plugin host as the engine control runs it: its start from the
// control's host settings, the pump that hands each event to the live
// chains and the capture and, through the desk's host hooks, to the rest of
// the hosting (the master monitor, the state reads, the editors, the
// parameter waiters, the effect copies), and its stop.
#include "qor_engine_core/plugins/bridge_router/live.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::bridge_router {

/// At the control's construction: with a host configuration, the live host
/// is started and its start line written; a failed start is written and the
/// engine goes on without a host.
void start(control::Session& s, plugins::PluginDesk& d);

/// The pump with the engine's standard output and error, each kept event
/// going to the editors and, unless it is an arrangement chain's, to the
/// parameter waiters.
void pump_control(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx);

/// The pump at the engine's stop, for the last capture: the events go to
/// the live chains and the capture only.
void pump_capture(control::Session& s, plugins::PluginDesk& d);

/// At the engine's stop: the supervisor stops (a live child is asked to shut
/// down, killed 2 s later) and the bridge is released. Idempotent.
void stop(plugins::PluginDesk& d);

}  // namespace qor_engine_core::bridge_router
