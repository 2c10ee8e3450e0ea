#pragma once
// The hosted bus effects of an arrangement render: the buses its outputs
// need, one render chain per run of external slots on them, opened through
// the one road render chains take (`open_plans`), and the effects that
// cannot take part. Control thread.
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "qor_engine_core/render/arr_render_job.hpp"
#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::render_chains {

struct BusFxOpen {
  std::optional<render_job::JobPlugins> plugins;
  arr_render::HostedMap hosted;
  /// {"busKey", "code", "fxIndex", "pluginId", "reason", "slot"} each.
  std::vector<qor_json::Value> skipped;
};

/// The bus key of a plan bus: "{scene id}|{panel id}", the bus's own id
/// standing in for a missing panel id.
std::string bus_key_of(const qor_model::types::Scene& scene, const qor_model::uuid::Uuid& bus);

/// Opens the chains of the plan buses that some output plan needs.
std::expected<BusFxOpen, qor_wire::codes::RpcError> open_bus_fx(
    control::Session& s, render::RenderDesk& d, const qor_model::types::Project& project,
    std::span<const qor_compile::arrangement::ArrBus> buses, std::span<const qor_compile::arrangement::ArrPlan> outputs,
    const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace qor_engine_core::render_chains
