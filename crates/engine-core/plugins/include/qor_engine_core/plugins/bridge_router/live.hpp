#pragma once
// The engine control's handle on the live plugin host: the supervisor's
// handle, the receiving end of its events, what the control keeps of the
// host between pumps, and the pump itself. Used only on the control thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/plugins/bridge_router/router.hpp"
#include "qor_engine_core/plugins/plugin_host.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::bridge_router {

namespace sv = qor_bridge::supervisor;

using ErrLine = std::function<void(const std::string&)>;

/// The live host: present from a successful start until the engine stops.
/// The control thread's wake for host events; one is in flight at a time.
struct HostWake {};

struct PluginBridge {
  std::shared_ptr<sv::EventChannel> events;
  /// Set while a wake for queued events is on its way to the control thread.
  std::shared_ptr<std::atomic<bool>> wake_pending;
  std::optional<sv::Bridge> bridge;  ///< the host is running while this is held
  Router router;
  /// Tests take the commands here instead of a supervisor; while set the
  /// host counts as running.
  std::function<std::optional<sv::Command>(sv::Command)> sender;

  bool running() const noexcept { return bridge.has_value() || static_cast<bool>(sender); }
  /// The command back when the supervisor refused it (or no host runs).
  std::optional<sv::Command> send(sv::Command c);

  /// A render job's chains: "the plugin host is not running" without a host.
  std::expected<Router::Opened, std::string> open(std::size_t n, Cancel cancel);
  /// Closes the job and unloads its chains.
  void close(std::uint64_t job, const ErrLine& err);
  /// Unloads each chain in order; a refused one is written and left loaded.
  void unload(const std::vector<std::uint64_t>& keys, const ErrLine& err);
  /// Loads the job's chains under its keys, pair by pair; a refused load
  /// fails and closes the job.
  void load(std::uint64_t job, const std::vector<std::uint64_t>& keys, std::vector<JobChain> chains,
            const ErrLine& err);
  /// A fresh preparation of one of the job's chains.
  void prepare_fresh(std::uint64_t job, sv::cmd::PrepareFresh request);
  /// Fails every job, unloads their chains and stops the supervisor.
  void shutdown(const ErrLine& err);
};

/// What the control holds of the live host.
struct Live {
  std::optional<PluginBridge> bridge;
  /// The incarnation of the last child that came up (0 before the first).
  std::uint64_t incarnation = 0;
  /// The process id of the child that answered its hello, until it exits.
  std::optional<std::uint32_t> pid;
  /// Set when the supervisor gave the host up; cleared by the next child up.
  bool exhausted = false;
  /// The chains the live tables held after the last reconciliation.
  std::uint32_t host_chains = 0;
};

/// A project was opened (or made anew): a host given up starts again.
void project_opened(Live& live);

/// Where the pump's lines go: standard output and standard error.
struct Lines {
  std::function<void(const std::string&)> out, err;
};

/// The supervisor's settings for the live child.
sv::Config bridge_config(const plugin_host::LiveConfig& live);

/// Starts the supervisor for the live host, or the thread's start error.
/// Makes every event queued on `events` wake the control thread through
/// `waker`, one wake at a time: `pending` is set while one is on its way and
/// cleared by the pump.
void wake_control(sv::EventChannel& events, std::shared_ptr<std::atomic<bool>> pending, qor_wire::service::Waker waker);
/// Starts the supervisor; with a waker, every event it queues wakes the
/// control thread (at most one wake waits at a time).
std::expected<PluginBridge, std::string> start_bridge(const plugin_host::LiveConfig& live,
                                                      std::optional<qor_wire::service::Waker> waker = std::nullopt);

/// One run of the event pump: at most 1024 events drained, the render
/// chains' events handed to their jobs (the chains of jobs let go are
/// unloaded), then each kept event, in order, written as its line when it is
/// host-wide and given to `handle`. Nothing without a bridge.
void pump(Live& live, const Lines& lines, const std::function<void(const sv::Event&)>& handle = {});

}  // namespace qor_engine_core::bridge_router
