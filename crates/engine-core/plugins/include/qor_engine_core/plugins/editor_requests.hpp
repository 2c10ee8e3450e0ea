#pragma once
// The editor tables over the session and the plugins desk: the live chains'
// hosting, the live host's command queue and the front-end's events.
// Control thread only.
#include <cstdint>
#include <optional>
#include <vector>

#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/editors.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::editors {

using plugins::PluginDesk;

/// An editor can be shown for the slot (hosted, usable, with an editor).
bool can_show(const PluginDesk& d, const Uuid& slot);
/// The slot's chain is loading: the host is there (not given up), a
/// composition chain wants the slot and none that holds it is ready yet.
bool loading(const PluginDesk& d, const Uuid& slot);
/// "plugin.hasEditor" of an external slot: answered at once unless its chain
/// is loading; then once the chain is ready, or false after `kAskWait`.
control::Result has_editor(control::Session& s, PluginDesk& d, control::Call& c, const Uuid& slot);
/// Answers the asks whose chain is ready or whose wait ran out (the
/// control's tick, wake-ups and deadline).
void tick_asks(control::Session& s, PluginDesk& d, control::Cx& cx);
/// While an ask waits the control looks again within 2 ms.
bool asking(const PluginDesk& d);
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
