#pragma once
// The wire errors that the writer's side modules and the engine control
// share: invalid params with a JSON-pointer path, a model failure as a wire
// error, and the read-only refusal. One home for each wording.

#include <string_view>

#include "qor_model/base/error.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::control {

/// Any thread: a model failure as a wire error. Invalid params give
/// -32602 "Invalid params: {path}: {why}" with data {"errorCode":
/// "INVALID_PARAMS", "details": the model's details}; every other form its
/// upper-case code, its text as the message and its details.
qor_wire::codes::RpcError model_rpc(const qor_model::error::ModelError& e);

/// Any thread: invalid params on a JSON-pointer path (the model's form
/// through `model_rpc`): details {"pointer": path, "why": why}.
qor_wire::codes::RpcError invalid_at(std::string_view path, std::string_view why);

/// Any thread: READ_ONLY "The project is read-only: {why}" with details {"why"}.
qor_wire::codes::RpcError read_only(std::string_view why);

}  // namespace qor_engine_core::control
