/*
 * Turns model errors into the RpcError a client sees. model_rpc() chooses by kind: bad params keep
 * their pointer and reason, internal errors lose their text, one limit gets its own wording, and
 * the rest pass on their code word, text and details. invalid_at() goes through model_rpc(), so a
 * param refused by a request reader has the same shape as one refused by the model.
 */
#include "qor_engine_core/base/rpc_errors.hpp"

#include <fmt/core.h>

namespace qor_engine_core::control {

using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

RpcError model_rpc(const qor_model::error::ModelError& e) {
  if (const auto* p = e.as<qor_model::error::InvalidParams>()) {
    RpcError err = RpcError::invalid_params(fmt::format("{}: {}", p->pointer, p->why));
    // invalid_params() is given the message alone, so the code word and the details are attached
    // here.
    err.data = Value(Object{{"details", e.details()}, {"errorCode", "INVALID_PARAMS"}});
    return err;
  }
  // An internal text is the engine's own business: it never reaches a client.
  if (e.as<qor_model::error::Internal>() != nullptr) return RpcError::internal();
  if (const auto* l = e.as<qor_model::error::LimitExceeded>(); l && l->kind == qor_model::error::LimitKind::AudioClipsPerScene)
    return RpcError::typed(e.code_word(),
                           fmt::format("A scene holds at most {} audio clips (this would make {}): more would not play in real time",
                                       l->limit, l->count),
                           e.details());
  return RpcError::typed(e.code_word(), e.text(), e.details());
}

RpcError invalid_at(std::string_view path, std::string_view why) {
  return model_rpc(qor_model::error::ModelError::params(path, why));
}

RpcError read_only(std::string_view why) {
  return RpcError::typed("READ_ONLY", fmt::format("The project is read-only: {}", why), Value(Object{{"why", why}}));
}

}  // namespace qor_engine_core::control
