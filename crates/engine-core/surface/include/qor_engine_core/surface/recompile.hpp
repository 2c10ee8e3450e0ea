#pragma once
// The rebuild of what plays after a document or session change: the
// transport loop range given for another tempo goes first. Control thread only.

#include "qor_engine_core/session/session.hpp"
#include "qor_engine_core/surface/desk.hpp"

namespace qor_engine_core::control {

/// Control thread: rebuilds what plays after a document or session change.
void recompile(Session& e, surface::SurfaceDesk& d);

}  // namespace qor_engine_core::control
