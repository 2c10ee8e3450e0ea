#pragma once
// The engine control's handle on the live plugin host: the supervisor's
// handle, the receiving end of its events, and what the control keeps of the
// host between pumps. Used only on the control thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/plugin_host.hpp"

namespace qor_engine_core::control {
struct Engine;
}

namespace qor_engine_core::bridge_router {

namespace sv = qor_bridge::supervisor;

/// The live host: present from a successful start until the engine stops.
struct PluginBridge {
  std::shared_ptr<sv::EventChannel> events;
  std::optional<sv::Bridge> bridge;  ///< the host is running while this is held
  bool running() const noexcept { return bridge.has_value(); }
};

/// What the control holds of the live host.
struct Live {
  std::optional<PluginBridge> bridge;
  /// The incarnation of the last child that came up (0 before the first).
  std::uint64_t incarnation = 0;
  /// Set when the supervisor gave the host up; cleared by the next child up.
  bool exhausted = false;
  /// The chains the live tables held after the last reconciliation.
  std::uint32_t host_chains = 0;
};

/// Where the pump's lines go: standard output and standard error.
struct Lines {
  std::function<void(const std::string&)> out, err;
};

/// The supervisor's settings for the live child.
sv::Config bridge_config(const plugin_host::LiveConfig& live);

/// Starts the supervisor for the live host, or the thread's start error.
std::expected<PluginBridge, std::string> start_bridge(const plugin_host::LiveConfig& live);

/// At the control's construction: with a host configuration, the live host
/// is started and its start line written; a failed start is written and the
/// engine goes on without a host.
void start(control::Engine& e);

/// One run of the event pump: at most 1024 events, each host-wide one
/// written as its line. Nothing without a bridge.
void pump(Live& live, const Lines& lines, const std::function<void(const sv::Event&)>& each = {});

/// The pump with the engine's standard output and error.
void pump_control(control::Engine& e);

/// At the engine's stop: the supervisor stops (a live child is asked to shut
/// down, killed 2 s later) and the bridge is released. Idempotent.
void stop(control::Engine& e);

}  // namespace qor_engine_core::bridge_router
