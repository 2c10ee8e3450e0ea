#pragma once
// The arrangement table's wanted runs: the cued arrangement's buses cut into
// runs, and the memory admission of the runs the child does not host yet.
// Control thread only.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "qor_engine_core/playback/play.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/live_chains.hpp"
#include "qor_engine_core/session/session.hpp"

namespace qor_engine_core::live_chains::arrangement {

/// Asks whether `count` more chains may load in the live child now; a
/// refusal is its message.
using Ask = std::function<std::expected<void, std::string>(std::uint32_t count)>;

/// The cued arrangement's bus chains as runs, every one warm and none
/// active; empty without an open project or a cued plan.
Runs runs(const control::Session& s, const plugins::PluginDesk& d);

/// Admits the runs against the table: runs it hosts already pass; new ones
/// pass when `ask` admits them, else only their already hosted stretches do
/// and their other slots are listed in `refused_slots`. A refusal of the
/// same runs is not asked again before its retry time.
Runs admit(LiveChains& t, Runs runs, double rate, Clock::time_point now, const Ask& ask);

/// The admission the reconciliation asks: the engine's override when it
/// holds one, else the machine's memory, for the live child's process.
Ask ask_of(const plugins::PluginDesk& d);

/// The refusal's retry time has passed while an arrangement with a bus is cued.
bool retry_due(const plugins::PluginDesk& d, Clock::time_point now);

/// The states the composition's chains are owed when playback returns to
/// them: for each moved slot of a loaded arrangement chain, the slot's place
/// in the composition table with the generation of the next state sent.
std::vector<play::WriteBack> writebacks(const plugins::PluginDesk& d);

}  // namespace qor_engine_core::live_chains::arrangement
