#pragma once
// The method surface's rows of the method table, apart from the surface's
// header so that a change of the row type rebuilds only the table's readers.

#include <cstdint>
#include <span>
#include <string_view>

#include "control/state.hpp"
#include "qor_engine_core/reads.hpp"
#include "qor_engine_core/runtime.hpp"
#include "qor_engine_core/session/method.hpp"

namespace qor_engine_core::surface {

/// The edits' and session methods' handler: the request's context and params.
using Edit = std::expected<qor_json::Value, qor_wire::codes::RpcError> (*)(control::Engine&, qor_wire::service::Cx&,
                                                                           request::Context&, const qor_json::Value&);

/// The live host's answer to a master monitor request.
using Hosted = std::expected<qor_json::Value, qor_wire::codes::RpcError> (*)(control::Session&, plugins::PluginDesk&,
                                                                             qor_wire::service::Cx&,
                                                                             const qor_json::Value&,
                                                                             std::optional<qor_wire::service::Reply>&);

/// One of the surface's rows: its rules and the one thing that answers it.
/// The method table's row is made from it, with a handler of its own that
/// calls what the row names.
struct Row {
  std::string_view name;
  /// Takes the whole request.
  control::Handler handler = nullptr;
  /// An edit or a session method.
  Edit edit = nullptr;
  /// A read, answered off the control thread from a view taken now.
  reads::Reader read = nullptr;
  /// An early answer, from the engine's device view.
  early::Handler early = nullptr;
  /// The live host's master monitor; this early answer without one.
  early::Handler hostless = nullptr;
  /// With `hostless`: the master monitor's answer while there is a live host.
  Hosted hosted = nullptr;
  std::uint32_t admit = 0;
  method::Batch batch = method::Batch::None;
  method::Held held = method::Held::None;
};

/// The surface's rows of the method table.
std::span<const method::Row<control::Handler>> rows();

/// The surface's row of the name, or null, for callers that hold only a name.
const Row* row(std::string_view method);

}  // namespace qor_engine_core::surface
