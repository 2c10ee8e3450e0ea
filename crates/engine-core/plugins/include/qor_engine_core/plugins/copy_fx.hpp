#pragma once
// "track.copyFxFrom": appends the hosted plugins of one track's chain to
// another track's chain in one batch, each with its source's latest state.
// Plugins whose latest edit is not stored are read from the live host first
// (one second at most) while requests on either track wait. Built-in slots
// and instruments are skipped, plugins the machine's scan record does not
// know are reported missing. Control thread only.

#include <optional>
#include <string_view>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/fx_copies.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_model/document/types.hpp"

namespace qor_engine_core::copy_fx {

/// The request: answered at once, or queued as a job that `tick` answers.
control::Result request(control::Session& s, plugins::PluginDesk& d, control::Cx& cx, control::Call& c);
/// Advances the waiting jobs: owed reads, commits and refusals.
void tick(control::Session& s, plugins::PluginDesk& d, control::Cx& cx);
/// Stores the held set anew and lets parked requests through when it changed.
void release(control::Session& s, plugins::PluginDesk& d, control::Cx& cx);
/// The tracks waiting jobs and pending raw state writes hold; none when none.
Hold hold(const control::Session& s, const plugins::PluginDesk& d);
/// One event of the live plugin host.
void on_event(control::Session& s, plugins::PluginDesk& d, const qor_bridge::supervisor::Event& event);
/// The project is about to be closed or replaced: every job finishes now,
/// committed when its states are all read, else refused.
void project_changing(control::Session& s, plugins::PluginDesk& d, control::Cx& cx);

/// The skipped type of a slot that is not copied, or none for a hosted plugin.
std::optional<std::string_view> skipped_type(const qor_model::types::Slot& s, std::size_t position);

}  // namespace qor_engine_core::copy_fx
