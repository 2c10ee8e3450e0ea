#pragma once
// The master monitor as the engine control runs it: the "masterMonitor."
// requests over the control's record, the pump's hand-over of a monitor
// chain's events, the tick and the stamps after a publish. The model is
// the plugins library's.
#include <cstdint>
#include <expected>
#include <optional>

#include "qor_engine_core/plugins/monitor.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {
struct Engine;
}

namespace qor_engine_core::monitor {

// ---- the engine's side ----

/// "masterMonitor." requests while the engine has a plugin host; the early
/// answers without one.
std::expected<Value, RpcError> request(control::Engine& e, qor_wire::service::Cx& cx, Request r, const Value& params,
                                       std::optional<qor_wire::service::Reply>& reply);
/// `request` for the row of one request.
template <Request R>
std::expected<Value, RpcError> hosted(control::Engine& e, qor_wire::service::Cx& cx, const Value& params,
                                      std::optional<qor_wire::service::Reply>& reply) {
  return request(e, cx, R, params, reply);
}
/// The pump's hand-over of a monitor chain's event; true asks for a recompile.
bool on_event(control::Engine& e, qor_wire::service::Cx& cx, const sv::Event& event);
void tick(control::Engine& e, qor_wire::service::Cx& cx);
/// After the playback owner published: the retired chains' stamps.
void after_publish(control::Engine& e);
/// The output latency's monitor term at that block; none without a live chain.
std::optional<std::uint32_t> output_term(const control::Engine& e, std::uint32_t block);

}  // namespace qor_engine_core::monitor
