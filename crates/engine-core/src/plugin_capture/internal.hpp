#pragma once
// What the capture's sources share among themselves.
#include <optional>
#include <vector>

#include "qor_engine_core/live_chains.hpp"
#include "qor_engine_core/plugin_capture.hpp"

namespace qor_engine_core::bridge_router {
struct PluginBridge;
}

namespace qor_engine_core::plugin_capture {

/// The live host when it runs.
bridge_router::PluginBridge* live_bridge(control::Engine& e);
/// The live host runs and its child answered its hello.
bool child_started(const control::Engine& e);
/// The entry of the key in its table, if any.
const live_chains::Entry* entry_of(const control::Engine& e, Key key);
live_chains::Entry* entry_of(control::Engine& e, Key key);
/// Sends the host one burst of reads; false when it refused.
bool send_burst(control::Engine& e, std::uint64_t seq, std::vector<Instance> reads);
/// The overdue watches reported lost, then the swap's end when it is due.
void watches_and_swap(control::Engine& e);
/// Drops the winners no swap or watch names any more.
void prune_winners(Capture& c);
/// The stored reference of the document's external slot; none when the
/// document holds no such slot.
std::optional<std::optional<BlobRef>> stored_ref(const control::Engine& e, const Uuid& slot);

}  // namespace qor_engine_core::plugin_capture
