#pragma once
// Plugin-state capture: the states a capture read are stored as blobs and
// the new state references recorded as one intent, in one writer message,
// so the journal line never names a blob the package does not get.
// Control thread only.

#include <expected>
#include <string_view>
#include <vector>

#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_model/intent/command.hpp"

namespace qor_engine_core::control {

/// One plugin-state capture: its command under the owner's actor,
/// journaled together with the state blobs it stores. With a context
/// "intentApplied" is published.
std::expected<void, RpcError> submit_capture(Session& e, Cx* cx, qor_model::command::Command command,
                                             std::string_view actor, std::vector<writer::StateBlob> blobs,
                                             bool barrier);

}  // namespace qor_engine_core::control
