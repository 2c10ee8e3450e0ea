// The method table and the request-wide params every request is checked for.
#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "qor_model/log.hpp"
#include "service/service.hpp"
#include "state.hpp"

namespace qor_engine_core::control {

namespace {

using Row = std::pair<std::string_view, Handler>;

// Sorted by name: the served methods.
constexpr Row kTable[] = {
    {"deck.play", &deck_verb},          {"deck.stop", &deck_verb},          {"deck.stopAll", &deck_verb},
    {"intent.log", &intent_log},        {"intent.redo", &intent_step},      {"intent.submit", &intent_submit},   {"intent.undo", &intent_step},
    {"performanceDeck.play", &deck_verb}, {"performanceDeck.stopAndReset", &deck_verb},
    {"project.close", &project_close},  {"project.emptyTrash", &project_empty_trash},
    {"project.load", &project_open},     {"project.new", &project_new},
    {"project.open", &project_open},    {"project.save", &project_save},     {"project.snapshot", &project_snapshot},
    {"transport.play", &transport_verb}, {"transport.setPosition", &deck_verb}, {"transport.stop", &transport_verb},
};

// Gives one of three results: an error that refuses the request, no group, or a checked group
// name.
std::expected<std::optional<std::string>, RpcError> group_of(std::string_view method, const Value& params) {
  // For these two families a "group" param is not looked at here, so even one that is not a string
  // passes this check.
  if (method.size() > 6 && (method.starts_with("intent.") || method.starts_with("entity."))) return std::nullopt;
  const Value* v = params.find("group");
  // A missing group and an explicit null mean the same: no group.
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto s = v->get_string();
  if (!s) return std::unexpected(RpcError::invalid_params("group must be a string"));
  // check_group gives a reason only for a name it refuses. It is reported against the path
  // "/group" so the caller can tell which param was wrong.
  if (auto why = qor_model::log::check_group(*s))
    return std::unexpected(model_rpc(qor_model::error::ModelError::params("/group", *why)));
  return std::string(*s);
}

}  // namespace

// The binary search relies on kTable being sorted by byte order; a row out of place could become
// unreachable. lower_bound finds the first name not below the one asked for, so "deck.pause" lands
// on "deck.play", and the equality test turns that into null.
Handler handler_of(std::string_view method) {
  auto it = std::lower_bound(std::begin(kTable), std::end(kTable), method,
                             [](const Row& r, std::string_view m) { return r.first < m; });
  return it != std::end(kTable) && it->first == method ? it->second : nullptr;
}

/// Control thread: one request to its end.
void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request) {
  // The reply is kept in an optional, and the lambda below sends an answer only while it still
  // holds one. A result returned after the reply has been taken is dropped.
  std::optional<Reply> reply;
  reply.emplace(std::move(request.reply));
  auto answer = [&](Result r) {
    if (reply) cx.answer(std::move(*reply), std::move(r));
  };
  // Tested before the table lookup, since neither name has a row and both would otherwise be
  // answered as unknown methods.
  if (request.method == "system.telemetry" || request.method == "telemetry.attach") {
    return answer(std::unexpected(
        RpcError::typed("TELEMETRY_UNAVAILABLE", "Telemetry is unavailable on this core; use the wire reads")));
  }
  const Handler h = handler_of(request.method);
  // Methods not built yet: the one fallback.
  if (h == nullptr) return answer(std::unexpected(RpcError::method_not_found(request.method)));
  // Group and actor are both checked before the engine is touched, so a refused request leaves
  // e.actor and e.group as they were.
  auto group = group_of(request.method, request.params);
  if (!group) return answer(std::unexpected(group.error()));
  auto actor = actor::of(request.params);
  if (!actor) return answer(std::unexpected(actor.error()));
  // Handlers find the caller's actor and group on the engine, not in their arguments, so both must
  // be set before the call.
  e.actor = std::move(*actor);
  e.group = std::move(*group);
  Call call{request.method, request.params, reply};
  Result r = h(e, cx, call);
  // Back to the defaults before answering, so that work done outside a request, such as a tick,
  // does not run under the last caller's actor or group.
  e.actor = "app";
  e.group.reset();
  answer(std::move(r));
}

}  // namespace qor_engine_core::control
