#pragma once
// "altGroups.getState" and "altGroups.setPinned": the rotation state of a
// scene's alternate groups and their pins. Control thread only.

#include "control/state.hpp"

namespace qor_engine_core::alt_rotation {

/// Control thread: "altGroups.getState", answered at once.
control::Result get_state(control::Engine& e, control::Cx& cx, control::Call& c);
/// Control thread: "altGroups.setPinned", answered at once.
control::Result set_pinned(control::Engine& e, control::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::alt_rotation
