// The live plugin host as the engine control runs it: its start, the pump
// that hands the host's events on, and its stop.
#include "bridge_router/host.hpp"

#include "control/state.hpp"
#include "copy_fx/copy_fx.hpp"
#include "monitor/monitor.hpp"
#include "qor_engine_core/live_chains.hpp"
#include "qor_engine_core/plugins/editor_requests.hpp"
#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_engine_core/plugins/param_requests.hpp"
#include "qor_ffi/console.hpp"
#include "service/service.hpp"

namespace qor_engine_core::bridge_router {

void start(control::Engine& e) {
  if (!e.config.host) return;
  const auto& live = e.config.host->live;
  auto b = start_bridge(live, e.waker);
  if (!b) {
    qor_ffi::console::err("qor-core: no plugin host: {}", b.error());
    return;
  }
  e.plugins.live_host.bridge.emplace(std::move(*b));
  qor_ffi::console::out("qor-core: plugin host started ({}, crash-log folder {})", live.program.string(),
                        live.crash_dir.string());
}

void pump_control(control::Engine& e, qor_wire::service::Cx& cx) {
  static const Lines console{[](const std::string& s) { qor_ffi::console::out("{}", s); },
                             [](const std::string& s) { qor_ffi::console::err("{}", s); }};
  // What render workers asked of the host goes first: their loads and releases.
  render_chains::pump(e);
  bool changed = false;
  pump(e.plugins.live_host, console, [&](const sv::Event& ev) {
    const auto key = chain_key(ev);
    // The master monitor's chains are its own, not the tables'.
    if (key && owner_of(*key) == Owner::Monitor) {
      changed = monitor::on_event(e, cx, ev) || changed;
      return;
    }
    // State reads wait on both chain sets.
    ext_plugins::on_event(e, e.plugins, ev);
    // The arrangement's chains have no parameter waiters.
    if (key && owner_of(*key) == Owner::Arrangement) {
      editors::on_arr_event(e, e.plugins, ev);
      changed = live_chains::on_event(e, ev) || changed;
      plugin_capture::on_event(e, ev);
      copy_fx::on_event(e, ev);
      return;
    }
    editors::on_event(e, e.plugins, ev);
    changed = live_chains::on_event(e, ev) || changed;
    plugin_capture::on_event(e, ev);
    ext_params::on_event(e, e.plugins, cx, ev);
    copy_fx::on_event(e, ev);
  });
  // What the events queued for the front-end goes out now.
  editors::publish(e, e.plugins, cx);
  if (!e.plugins.live_host.bridge) return;
  changed = live_chains::after_events(e) || changed;
  if (changed) control::recompile(e);
}

void pump_capture(control::Engine& e) {
  static const Lines console{[](const std::string& s) { qor_ffi::console::out("{}", s); },
                             [](const std::string& s) { qor_ffi::console::err("{}", s); }};
  pump(e.plugins.live_host, console, [&](const sv::Event& ev) {
    const auto key = chain_key(ev);
    if (key && owner_of(*key) == Owner::Monitor) return;
    (void)live_chains::on_event(e, ev);
    plugin_capture::on_event(e, ev);
  });
}

void stop(control::Engine& e) {
  if (!e.plugins.live_host.bridge) return;
  e.plugins.live_host.bridge->shutdown([](const std::string& s) { qor_ffi::console::err("{}", s); });
  e.plugins.live_host.bridge.reset();
}

}  // namespace qor_engine_core::bridge_router
