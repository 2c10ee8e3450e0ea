#pragma once
// The project desk's rows of the method table: each method's handler beside
// the rules that admit its requests. Control thread only.

#include <span>

#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::project {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, ProjectDesk&, qor_wire::service::Cx&, control::Call&);
using Row = method::Row<Handler>;

/// The desk's rows, one per method it serves.
std::span<const Row> methods();

}  // namespace qor_engine_core::project
