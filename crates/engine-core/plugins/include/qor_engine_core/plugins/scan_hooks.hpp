#pragma once
// What the effect copies ask of the code above the plugins desk: the imports'
// holds of requests. The control sets each when it builds its record. Control
// thread only.

#include <functional>
#include <set>
#include <string>

#include "qor_model/base/uuid.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::plugins {

/// What an effect copy asks of the imports, which hold the requests that
/// wait behind it (what it puts into the package is marked through the
/// host hooks' `put`).
struct FxCopyHooks {
  /// Whether any request is held behind the imports or the copies.
  std::function<bool()> holding;
  /// Dispatches the held requests that no longer wait, in order.
  std::function<void(qor_wire::service::Cx&)> unpark;
  /// Answers with the error, in order, the held requests on any of the tracks.
  std::function<void(qor_wire::service::Cx&, const std::set<qor_model::uuid::Uuid>& tracks,
                     const qor_wire::codes::RpcError& error)>
      refuse_held;
};

}  // namespace qor_engine_core::plugins
