#pragma once
// "altGroups.getState" and "altGroups.setPinned": the rotation state of a
// scene's alternate groups and their pins, read from and set on the
// playback desk's owner. Control thread only.

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::alt_rotation {

/// Control thread: "altGroups.getState", answered at once.
control::Result get_state(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);
/// Control thread: "altGroups.setPinned", answered at once.
control::Result set_pinned(control::Session& s, playback::PlayDesk& d, control::Cx& cx, control::Call& c);

}  // namespace qor_engine_core::alt_rotation
