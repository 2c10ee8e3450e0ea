#pragma once
// The plugins desk's rows of the method table for the plugin scan and the
// effect copies: each method's handler beside the rules that admit its
// requests. Control thread only.

#include "qor_engine_core/plugins/copy_fx.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/scan_requests.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::plugins {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, PluginDesk&, qor_wire::service::Cx&, control::Call&);
using MethodRow = method::Row<Handler>;

/// The scan requests and "track.copyFxFrom"; the control binds each handler
/// to the desk its record holds. The master monitor's requests stay rows of
/// the method surface, which answers them early without a live host.
inline constexpr MethodRow kScanMethods[] = {
    {.name = "plugin.cancelScan", .handler = &plugin_scan::cancel_request, .admit = method::Group},
    {.name = "plugin.getBlacklist", .handler = &plugin_scan::blacklist_request, .admit = method::Group},
    {.name = "plugin.getUnsupported", .handler = &plugin_scan::unsupported_request, .admit = method::Group},
    {.name = "plugin.scan", .handler = &plugin_scan::scan_request, .admit = method::Group | method::EarlyWithoutHost},
    {.name = "track.copyFxFrom",
     .handler = &copy_fx::request,
     .admit = method::Group | method::Edit | method::NoCaptureWait,
     .held = method::Held::Track},
};

}  // namespace qor_engine_core::plugins
