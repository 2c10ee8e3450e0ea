#pragma once
// "track.copyFxFrom": appends the hosted plugins of one track's chain to
// another track's chain. Built-in slots and instruments are skipped, plugins
// the machine's scan record does not know are reported missing. Control
// thread only.

#include "control/state.hpp"

namespace qor_engine_core::copy_fx {

/// Control thread: the request, answered at once. Without a plugin host no
/// state is read live, so no copy waits and no track is held.
control::Result request(control::Engine& e, control::Cx& cx, control::Call& c);

/// The skipped type of a slot that is not copied, or none for a hosted plugin.
std::optional<std::string_view> skipped_type(const qor_model::types::Slot& s, std::size_t position);

}  // namespace qor_engine_core::copy_fx
