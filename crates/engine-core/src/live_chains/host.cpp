// The live chains' side of the host: its events, the due loads, the
// materialisation of dormant tracks, the handovers and the notices.
#include "control/state.hpp"
#include "qor_engine_core/live_chains.hpp"

namespace qor_engine_core::live_chains {

bool on_event(control::Engine&, const qor_bridge::supervisor::Event&) { return false; }

std::optional<qor_json::Value> materialize(control::Engine&, const Uuid&) { return std::nullopt; }

void queue_due(control::Engine&, const std::optional<std::string>&) {}

std::uint64_t end_handovers(control::Engine&) { return 0; }

void settle_child_notices(control::Engine&) {}

std::optional<qor_compile::Bridges> reconcile(control::Engine&) { return std::nullopt; }

void after_publish(control::Engine&) {}

}  // namespace qor_engine_core::live_chains
