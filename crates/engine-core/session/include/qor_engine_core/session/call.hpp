#pragma once
// One request as a handler sees it. Control thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor_engine_core/session/request.hpp"
#include "qor_json/value.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {

/// A handler that keeps the reply for a receipt takes it out of `reply`; its
/// returned value is then not answered.
struct Call {
  std::string_view method;
  const qor_json::Value& params;
  std::optional<qor_wire::service::Reply>& reply;
  /// Who asks, in which group and batch, and what the submissions found.
  request::Context& rq;
  /// The request digest the server computed for a request with a batch id.
  std::optional<std::string> digest = std::nullopt;
  /// The request line, when the server kept it (a request with "ops").
  std::shared_ptr<const std::string> text = nullptr;
};

}  // namespace qor_engine_core::control
