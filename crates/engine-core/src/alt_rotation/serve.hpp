#pragma once
// "altGroups.getState" and "altGroups.setPinned": the rotation state of a
// scene's alternate groups and their pins. Control thread only.

#include "control/state.hpp"

namespace qor_engine_core::alt_rotation {

/// Control thread: either method, answered at once.
control::Result serve(control::Engine& e, control::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::alt_rotation
