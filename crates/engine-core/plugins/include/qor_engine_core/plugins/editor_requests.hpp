#pragma once
// The editor tables over the session and the plugins desk: the live chains'
// hosting, the live host's command queue and the front-end's events.
// Control thread only.
#include <cstdint>
#include <optional>
#include <vector>

#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/editors.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::editors {

using plugins::PluginDesk;

/// An editor can be shown for the slot (hosted, usable, with an editor).
bool can_show(const PluginDesk& d, const Uuid& slot);
bool show(control::Session& s, PluginDesk& d, const Uuid& owner, const Uuid& slot, std::optional<bool> guard_reset);
/// The editor of the arrangement's own copy of a bus effect; whether it
/// opened, and whether one the engine opened was closed.
bool show_arr(control::Session& s, PluginDesk& d, const Uuid& owner, const Uuid& slot);
bool hide_arr(control::Session& s, PluginDesk& d, const Uuid& slot);
/// Hides the slot's editor and publishes what that queued.
void hide(control::Session& s, PluginDesk& d, control::Cx& cx, const Uuid& slot);
std::uint64_t close_all(control::Session& s, PluginDesk& d, control::Cx& cx);
void publish(control::Session& s, PluginDesk& d, control::Cx& cx);
/// A host event of a composition chain, or of an arrangement chain.
void on_event(control::Session& s, PluginDesk& d, const sv::Event& ev);
void on_arr_event(control::Session& s, PluginDesk& d, const sv::Event& ev);
/// The live chains replaced these chains by rebuilt ones: their editors close.
void close_superseded(control::Session& s, PluginDesk& d, const std::vector<std::uint64_t>& keys);

}  // namespace qor_engine_core::editors
