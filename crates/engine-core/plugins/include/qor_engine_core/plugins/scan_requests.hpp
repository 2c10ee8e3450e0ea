#pragma once
// The plugin scan requests on the control thread: "plugin.scan" (answered
// when its job ends), "plugin.cancelScan", "plugin.getBlacklist" and
// "plugin.getUnsupported", the progress event, the waiters' deadlines and
// the stall rule. Control thread only.
#include <any>
#include <filesystem>
#include <string>
#include <variant>

#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::plugin_scan {

/// Construction: the record owner in the folder (or why there is none), and
/// the scan thread when the engine hosts plugins (`d.host`).
void start(control::Session& s, plugins::PluginDesk& d,
           const std::variant<std::filesystem::path, std::string>& scan_record);
/// "plugin.scan", "plugin.cancelScan", "plugin.getBlacklist", "plugin.getUnsupported":
/// one handler of the method table each.
control::Result scan_request(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx, control::Call& c);
control::Result cancel_request(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx,
                               control::Call& c);
control::Result blacklist_request(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx,
                                  control::Call& c);
control::Result unsupported_request(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx,
                                    control::Call& c);
/// Every control tick: the waiters' own deadlines and the job bound.
void tick(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx);
/// The scan thread's `Progress` and `Done`, and the owner's snapshots; false for any other value.
bool wake(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx, std::any& value);
/// Engine stop: the scan thread, then the record owner.
void stop(control::Session& s, plugins::PluginDesk& d);

/// The plugin list of the published view.
qor_json::Value descriptors(const scan_record::index::MachineView& view);
/// PLUGIN_SCAN_STALLED.
qor_wire::codes::RpcError stalled();

}  // namespace qor_engine_core::plugin_scan
