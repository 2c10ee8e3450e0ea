#pragma once
// The plugins desk: what the control keeps for hosting plugins. The scan
// state, the live host, both live-chain tables and the live host process as
// they see it, the parameters the host confirmed, the master monitor, the
// chains' admission override, the capture, the slot reads, the effect
// copies, the parameter waiters, the editor tables and the editor questions
// waiting for their chains, with the hooks the hosting asks the parts above
// through. The control composes one beside
// the session. Control thread only.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qor_bridge/render.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/plugins/bridge_router/live.hpp"
#include "qor_engine_core/plugins/editors.hpp"
#include "qor_engine_core/plugins/fx_copies.hpp"
#include "qor_engine_core/plugins/host_hooks.hpp"
#include "qor_engine_core/plugins/live_chains.hpp"
#include "qor_engine_core/plugins/monitor.hpp"
#include "qor_engine_core/plugins/param_waiters.hpp"
#include "qor_engine_core/plugins/plugin_capture.hpp"
#include "qor_engine_core/plugins/plugin_host.hpp"
#include "qor_engine_core/plugins/scan_hooks.hpp"
#include "qor_engine_core/plugins/scan_state.hpp"
#include "qor_engine_core/plugins/slot_reads.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_engine_core::plugins {

struct PluginDesk {
  /// The plugin scan and the machine's scan record (src/plugin_scan/, src/scan_record/).
  plugin_scan::ScanState scan;
  /// The live plugin host (src/bridge_router/); no bridge without --plugin-host.
  bridge_router::Live live_host;
  /// The live chains: the song's tracks and buses, the cued arrangement's
  /// bus copies, and the live host process as they see it (src/live_chains/).
  live_chains::LiveChains composition_chains = live_chains::LiveChains::composition();
  live_chains::LiveChains arrangement_chains = live_chains::LiveChains::arrangement();
  live_chains::LiveProcess live_process;
  /// The plugin parameters the live host confirmed setting on a hosted slot
  /// (by the plugin's parameter index, normalised), with the stateRef they
  /// were set over: the capture folds them into a stored state later, so a
  /// render sends them to its chain while the slot's stateRef is still that one.
  struct HostParams {
    std::optional<std::string> state;
    std::map<std::uint32_t, float> values;
  };
  std::map<qor_model::uuid::Uuid, HostParams> host_params;
  /// The master monitor chain (src/monitor/): the engine's, not the song's.
  monitor::Monitor monitor;
  /// Answers in place of the machine's memory check when the arrangement's
  /// bus chains ask to load (child pid, chains hosted, chains asked for).
  std::function<std::expected<qor_bridge::render::Admission, std::string>(std::uint32_t, std::uint32_t, std::uint32_t)>
      admission_override;
  /// The plugin-state capture (src/plugin_capture/).
  plugin_capture::Capture capture;
  /// Slot requests waiting for the writer.
  slots::Reads slot_reads;
  /// Effect copies waiting for their plugins' states, and the tracks they hold.
  copy_fx::Copies fx_copies;
  /// Parameter requests of hosted plugins waiting for the live host.
  ext_params::Waiting param_waits;
  /// The editors shown by the live host, beside each table of live chains.
  editors::Tables editor_tables;
  /// "plugin.hasEditor" requests waiting for their slots' chains to load.
  std::vector<editors::Ask> editor_asks;
  /// The playback desk beside it (set by the control): the owner the live
  /// host feeds and the recompile a hosted chain's change asks for.
  playback::PlayDesk* play = nullptr;
  /// What the effect copies ask of the imports.
  FxCopyHooks copy_hooks;
  /// The control's plugin-host settings (set by the control): the live
  /// host's start, the resolver's real home and the scan's folders read them.
  const std::optional<plugin_host::HostConfig>* host_config = nullptr;
  /// What the live host's pump, the live chains and the capture ask of the
  /// parts above (set by the control).
  HostHooks host_hooks;
  /// Lab builds: an open handover stays open at least this long after it
  /// started, so that a test can land an edit inside it (zero: no hold).
  std::chrono::milliseconds handover_hold{0};
  /// Lab builds: a new live chain's load is asked for this long after the
  /// chain is made, so that a test can land a second edit before it loads.
  std::chrono::milliseconds chain_load_hold{0};
};

}  // namespace qor_engine_core::plugins
