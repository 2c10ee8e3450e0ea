#pragma once
// The parameter requests of external slots, served through the waiters.
// Control thread only.
#include <cstdint>

#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/param_waiters.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::ext_params {

using plugins::PluginDesk;

/// "plugin.listParameters", "plugin.getParameter" and "plugin.setParameter"
/// for an external slot (`slot` and its owner `track`, `index` the row).
control::Result list(control::Session& s, PluginDesk& d, control::Cx& cx, control::Call& c, const Uuid& slot,
                     const Uuid& track);
control::Result get(control::Session& s, PluginDesk& d, control::Cx& cx, control::Call& c, const Uuid& slot,
                    const Uuid& track, std::uint64_t index);
/// Rows 0 and 1 are set in the document; the plugin's own through the host.
control::Result set(control::Session& s, PluginDesk& d, control::Cx& cx, control::Call& c, const Uuid& slot,
                    const Uuid& track, std::uint64_t index, double value);
/// Advances the waiters (the control's tick, wake-up and deadline).
void tick(control::Session& s, PluginDesk& d, control::Cx& cx);
/// A host event of a composition chain, from the pump.
void on_event(control::Session& s, PluginDesk& d, control::Cx& cx, const sv::Event& ev);
/// While a waiter waits the control looks again within 2 ms.
bool waiting(const PluginDesk& d);

}  // namespace qor_engine_core::ext_params
