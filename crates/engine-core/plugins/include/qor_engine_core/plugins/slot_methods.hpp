#pragma once
// The slot requests' rows of the method table (the slots of track and panel
// bus chains, the built-in effects' settings, the editors, the parameters,
// the states and the raw states): each method's handler beside the rules
// that admit its requests. Control thread only.

#include <span>

#include "qor_engine_core/plugins/builtins.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::plugins {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, PluginDesk&, qor_wire::service::Cx&, control::Call&);
using MethodRow = method::Row<Handler>;

namespace slot_rows {

using Plain = control::Result (*)(control::Session&, PluginDesk&, const qor_json::Value&);
using Edit = control::Result (*)(control::Session&, PluginDesk&, qor_wire::service::Cx&, request::Context&,
                                 const qor_json::Value&);

// A row's handler over a request's own shape: the params alone, or the
// params with the request's context.
template <Plain F>
control::Result params_only(control::Session& s, PluginDesk& d, qor_wire::service::Cx&, control::Call& c) {
  return F(s, d, c.params);
}
template <Edit F>
control::Result with_context(control::Session& s, PluginDesk& d, qor_wire::service::Cx& cx, control::Call& c) {
  return F(s, d, cx, c.rq, c.params);
}

inline control::Result load(control::Session& s, PluginDesk& d, qor_wire::service::Cx& cx, control::Call& c) {
  return slots::load_external(s, d, cx, c.rq, c.params, false);
}
inline control::Result bus_load(control::Session& s, PluginDesk& d, qor_wire::service::Cx& cx, control::Call& c) {
  return slots::load_external(s, d, cx, c.rq, c.params, true);
}

}  // namespace slot_rows

/// The slot requests' rows, sorted, one handler a method; those that take
/// the call keep its reply for a later answer. The control binds each
/// handler to the desk its record holds.
inline constexpr MethodRow kSlotMethods[] = {
    {.name = "panelBus.listFx", .handler = &slot_rows::params_only<&slots::bus_list_fx>, .admit = method::Group},
    {.name = "panelBus.loadFx", .handler = &slot_rows::bus_load, .admit = method::Group | method::Edit},
    {.name = "panelBus.removeFx",
     .handler = &slot_rows::with_context<&slots::bus_remove_fx>,
     .admit = method::Group | method::Edit},
    {.name = "panelBus.reorderFx",
     .handler = &slot_rows::with_context<&slots::bus_reorder_fx>,
     .admit = method::Group | method::Edit},
    {.name = "panelBus.setFxEnabled",
     .handler = &slot_rows::with_context<&slots::bus_set_fx_enabled>,
     .admit = method::Group | method::Edit},
    {.name = "panelBus.setMotion",
     .handler = &slot_rows::with_context<&builtins::bus_set_motion>,
     .admit = method::Group | method::Derivable | method::Edit},
    {.name = "panelBus.setSidechain",
     .handler = &slot_rows::with_context<&builtins::bus_set_sidechain>,
     .admit = method::Group | method::Derivable | method::Edit},
    {.name = "panelBus.showFxEditor",
     .handler = &slot_rows::params_only<&slots::bus_show_fx_editor>,
     .admit = method::Group},
    {.name = "plugin.closeAllEditors", .handler = &slots::close_all_editors, .admit = method::Group},
    {.name = "plugin.getParameter", .handler = &slots::get_parameter, .admit = method::Group},
    {.name = "plugin.getRawState", .handler = &slots::get_raw_state, .admit = method::Group},
    {.name = "plugin.getState", .handler = &slots::get_state, .admit = method::Group},
    {.name = "plugin.getStateDigests", .handler = &slots::get_state_digests, .admit = method::Group},
    {.name = "plugin.hasEditor", .handler = &slots::has_editor, .admit = method::Group},
    {.name = "plugin.hideEditor", .handler = &slots::hide_editor, .admit = method::Group},
    {.name = "plugin.list", .handler = &slot_rows::params_only<&slots::list>, .admit = method::Group},
    {.name = "plugin.listParameters", .handler = &slots::list_parameters, .admit = method::Group},
    {.name = "plugin.load", .handler = &slot_rows::load, .admit = method::Group | method::Edit},
    {.name = "plugin.loadBuiltIn",
     .handler = &slot_rows::with_context<&slots::load_builtin>,
     .admit = method::Group | method::Edit},
    {.name = "plugin.move",
     .handler = &slot_rows::with_context<&slots::move_slot>,
     .admit = method::Group | method::Edit},
    {.name = "plugin.remove",
     .handler = &slot_rows::with_context<&slots::remove>,
     .admit = method::Group | method::Edit},
    {.name = "plugin.setEnabled",
     .handler = &slot_rows::with_context<&slots::set_enabled>,
     .admit = method::Group | method::Edit},
    {.name = "plugin.setMotion",
     .handler = &slot_rows::with_context<&builtins::plugin_set_motion>,
     .admit = method::Group | method::Derivable | method::Edit},
    {.name = "plugin.setParameter",
     .handler = &slots::set_parameter,
     .admit = method::Group | method::Edit | method::NoCaptureWait},
    {.name = "plugin.setRawState", .handler = &slots::set_raw_state, .admit = method::Group | method::Edit},
    {.name = "plugin.setSidechain",
     .handler = &slot_rows::with_context<&builtins::plugin_set_sidechain>,
     .admit = method::Group | method::Derivable | method::Edit},
    {.name = "plugin.setState", .handler = &slots::set_state, .admit = method::Group | method::Edit},
    {.name = "plugin.setWarm", .handler = &slot_rows::params_only<&slots::set_warm>, .admit = method::Group},
    {.name = "plugin.showEditor", .handler = &slot_rows::params_only<&slots::show_editor>, .admit = method::Group},
};

inline std::span<const MethodRow> slot_methods() { return kSlotMethods; }

}  // namespace qor_engine_core::plugins
