#pragma once
// Who is acting: the actor grammar, its refusal and the owner stamp of new
// tracks. Everything here is a pure function of its arguments.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qor_json/value.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::actor {

/// The actor of a request that names none.
inline constexpr std::string_view kDefault = "app";
/// The longest actor text, in bytes.
inline constexpr std::size_t kMaxBytes = 128;
/// The most app-data bytes a track may hold once stamped.
inline constexpr std::size_t kMetaMax = 4096;

/// Any thread: the actor of a request's params ("actor"): absent or null is
/// "app"; anything malformed is the refusal of `refused`.
std::expected<std::string, qor_wire::codes::RpcError> of(const qor_json::Value& params);
/// Any thread: nothing for a valid actor, else why it is refused.
std::optional<std::string> why_not(std::string_view actor);
/// Any thread: -32602 "Invalid params: /actor: {why}" with data
/// {"errorCode": "INVALID_PARAMS", "details": {"pointer": "/actor"}}.
qor_wire::codes::RpcError refused(std::string_view why);
/// Any thread: stamps the actor as "app.owner" on every track the command
/// inserts (batches included) that carries no owner yet. A stamp that takes
/// a track's app-data past 4096 bytes fails the whole command.
std::expected<qor_model::command::Command, qor_model::error::ModelError> stamp_owner(qor_model::command::Command c,
                                                                                     std::string_view actor);

}  // namespace qor_engine_core::actor
