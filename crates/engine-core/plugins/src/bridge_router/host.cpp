// The live plugin host as the engine control runs it: its start, the pump
// that hands the host's events on, and its stop.
#include "qor_engine_core/plugins/bridge_router/host.hpp"
#include "qor_engine_core/plugins/editor_requests.hpp"

#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"
#include "qor_ffi/console.hpp"

namespace qor_engine_core::bridge_router {

using Stage = plugins::HostHooks::Stage;

void start(control::Session& s, plugins::PluginDesk& d) {
  if (d.host_config == nullptr || !*d.host_config) return;
  const auto& live = (*d.host_config)->live;
  auto b = start_bridge(live, s.waker);
  if (!b) {
    qor_ffi::console::err("qor-core: no plugin host: {}", b.error());
    return;
  }
  d.live_host.bridge.emplace(std::move(*b));
  qor_ffi::console::out("qor-core: plugin host started ({}, crash-log folder {})", live.program.string(),
                        live.crash_dir.string());
}

void pump_control(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx) {
  static const Lines console{[](const std::string& line) { qor_ffi::console::out("{}", line); },
                             [](const std::string& line) { qor_ffi::console::err("{}", line); }};
  const auto& hooks = d.host_hooks;
  // What render workers asked of the host goes first: their loads and releases.
  hooks.render_jobs();
  bool changed = false;
  pump(d.live_host, console, [&](const sv::Event& ev) {
    const auto key = chain_key(ev);
    // The master monitor's chains are its own, not the tables'.
    if (key && owner_of(*key) == Owner::Monitor) {
      changed = hooks.on_events(cx, ev, Stage::Monitor, false) || changed;
      return;
    }
    // The arrangement's chains have no parameter waiters.
    const bool arrangement = key && owner_of(*key) == Owner::Arrangement;
    changed = hooks.on_events(cx, ev, Stage::Before, arrangement) || changed;
    changed = live_chains::on_event(d, ev) || changed;
    plugin_capture::on_event(s, d, ev);
    changed = hooks.on_events(cx, ev, Stage::After, arrangement) || changed;
  });
  // What the events queued for the front-end goes out now.
  editors::publish(s, d, cx);
  if (!d.live_host.bridge) return;
  changed = live_chains::after_events(s, d) || changed;
  if (changed) s.edit.recompile();
}

void pump_capture(control::Session& s, plugins::PluginDesk& d) {
  static const Lines console{[](const std::string& line) { qor_ffi::console::out("{}", line); },
                             [](const std::string& line) { qor_ffi::console::err("{}", line); }};
  pump(d.live_host, console, [&](const sv::Event& ev) {
    const auto key = chain_key(ev);
    if (key && owner_of(*key) == Owner::Monitor) return;
    (void)live_chains::on_event(d, ev);
    plugin_capture::on_event(s, d, ev);
  });
}

void stop(plugins::PluginDesk& d) {
  if (!d.live_host.bridge) return;
  d.live_host.bridge->shutdown([](const std::string& line) { qor_ffi::console::err("{}", line); });
  d.live_host.bridge.reset();
}

}  // namespace qor_engine_core::bridge_router
