#pragma once
// The master monitor as the engine control runs it: the "masterMonitor."
// requests over the session and the plugins desk, the pump's hand-over of a
// monitor chain's events, the tick and the stamps after a publish, over the
// model's environment made of the desk (the live bridge, the playback
// owner, the scan's view) and the session (its clock and recompile).
#include <cstdint>
#include <expected>
#include <optional>

#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/monitor.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::monitor {

/// "masterMonitor." requests while the engine has a plugin host; the early
/// answers without one.
std::expected<Value, RpcError> request(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx,
                                       Request r, const Value& params, std::optional<qor_wire::service::Reply>& reply);
/// `request` for the row of one request.
template <Request R>
std::expected<Value, RpcError> hosted(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx,
                                      const Value& params, std::optional<qor_wire::service::Reply>& reply) {
  return request(s, d, cx, R, params, reply);
}
/// The pump's hand-over of a monitor chain's event; true asks for a recompile.
bool on_event(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx, const sv::Event& event);
void tick(control::Session& s, plugins::PluginDesk& d, qor_wire::service::Cx& cx);
/// After the playback owner published: the retired chains' stamps.
void after_publish(control::Session& s, plugins::PluginDesk& d);
/// The output latency's monitor term at that block; none without a live chain.
std::optional<std::uint32_t> output_term(const control::Session& s, const plugins::PluginDesk& d, std::uint32_t block);

}  // namespace qor_engine_core::monitor
