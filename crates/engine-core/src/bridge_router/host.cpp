// The live plugin host on the control side: its start, the event pump's
// host-wide events and its stop.
#include "bridge_router/host.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <variant>

#include "control/state.hpp"
#include "qor_engine_core/live_chains.hpp"
#include "qor_ffi/console.hpp"
#include "qor_log/quoted.hpp"
#include "service/service.hpp"

namespace qor_engine_core::bridge_router {

namespace {
constexpr std::size_t kBatch = 1024;

/// The chain key an event names, if any.
std::optional<std::uint64_t> event_key(const sv::Event& ev) {
  return std::visit(
      [](const auto& x) -> std::optional<std::uint64_t> {
        if constexpr (requires { x.key; }) return x.key;
        else return std::nullopt;
      },
      ev);
}
}  // namespace

sv::Config bridge_config(const plugin_host::LiveConfig& live) {
  auto c = sv::Config::create(live.program, static_cast<double>(live.sample_rate));
  c.role = live.role;
  c.crash_log_dir = live.crash_dir;
  if (live.lab_restart_delay) {
    const auto d = std::chrono::duration_cast<sv::Duration>(*live.lab_restart_delay);
    c.restart_delays = {d, 2 * d, 4 * d};
  }
  if (live.lab_stable_after) c.stable_after = std::chrono::duration_cast<sv::Duration>(*live.lab_stable_after);
  if (live.lab_hello_deadline) c.hello_deadline = std::chrono::duration_cast<sv::Duration>(*live.lab_hello_deadline);
  return c;
}

std::expected<PluginBridge, std::string> start_bridge(const plugin_host::LiveConfig& live) {
  auto c = bridge_config(live);
  auto events = std::make_shared<sv::EventChannel>(static_cast<std::size_t>(c.event_capacity));
  auto b = sv::Bridge::start(std::move(c), events);
  if (!b) return std::unexpected(b.error().text());
  PluginBridge pb;
  pb.events = std::move(events);
  pb.bridge.emplace(std::move(*b));
  return pb;
}

void start(control::Engine& e) {
  if (!e.config.host) return;
  const auto& live = e.config.host->live;
  auto b = start_bridge(live);
  if (!b) {
    qor_ffi::console::err("qor-core: no plugin host: {}", b.error());
    return;
  }
  e.live_host.bridge.emplace(std::move(*b));
  qor_ffi::console::out("qor-core: plugin host started ({}, crash-log folder {})", live.program.string(),
                        live.crash_dir.string());
}

void pump(Live& live, const Lines& lines, const std::function<void(const sv::Event&)>& each) {
  if (!live.bridge || !live.bridge->events) return;
  auto& events = *live.bridge->events;
  for (std::size_t n = 0; n < kBatch; ++n) {
    auto ev = events.try_recv();
    if (!ev) break;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, sv::ev::ChildUp>) {
            live.incarnation = x.incarnation;
            live.exhausted = false;
            lines.out(fmt::format("qor-core: plugin host up (pid {}, host {})", x.pid, qor_log::quoted(x.host)));
          } else if constexpr (std::is_same_v<T, sv::ev::HostRestarted>) {
            lines.err(fmt::format("qor-core: plugin host restarted ({})", x.reason.word()));
          } else if constexpr (std::is_same_v<T, sv::ev::Exhausted>) {
            live.exhausted = true;
            lines.err("qor-core: plugin host EXHAUSTED: not respawned until plugin.restartHost or a reopen");
          } else if constexpr (std::is_same_v<T, sv::ev::ChildExited>) {
            lines.err(fmt::format("qor-core: plugin host pid {} exited ({})", x.pid, x.status));
          }
        },
        *ev);
    if (each) each(*ev);
  }
}

void pump_control(control::Engine& e) {
  static const Lines console{[](const std::string& s) { qor_ffi::console::out("{}", s); },
                             [](const std::string& s) { qor_ffi::console::err("{}", s); }};
  bool again = false;
  pump(e.live_host, console, [&](const sv::Event& ev) {
    // Master monitor chains are not the tables' own.
    const auto key = event_key(ev);
    if (key && *key >= live_chains::kMonitorBit) return;
    again = live_chains::on_event(e, ev) || again;
  });
  if (!e.live_host.bridge) return;
  again = live_chains::after_events(e) || again;
  if (again) control::recompile(e);
}

void stop(control::Engine& e) {
  if (!e.live_host.bridge) return;
  auto& pb = *e.live_host.bridge;
  // No render job borrows the host and no chain is loaded: nothing to close
  // or unload before the supervisor goes. Nobody takes events any more: the
  // supervisor's last ones are dropped (their records still written) rather
  // than waited on by a full channel.
  if (pb.events) pb.events->close();
  if (pb.bridge) sv::Bridge::shutdown(std::move(*pb.bridge));
  pb.bridge.reset();
  e.live_host.bridge.reset();
}

}  // namespace qor_engine_core::bridge_router
