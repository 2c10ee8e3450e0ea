#pragma once
#include <set>
// What the capture's sources share among themselves.
#include <optional>
#include <string_view>
#include <vector>

#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"

namespace qor_engine_core::plugin_capture {

/// The open song takes captured states now: it has a package, or the
/// burst in flight gives it one or holds its edit, and it is writable.
bool takes_states(const control::Session& s, const plugins::PluginDesk& d);
/// The live host when it runs.
bridge_router::PluginBridge* live_bridge(plugins::PluginDesk& d);
/// The live host runs and its child answered its hello.
bool child_started(const plugins::PluginDesk& d);
/// The entry of the key in its table, if any.
const live_chains::Entry* entry_of(const plugins::PluginDesk& d, Key key);
live_chains::Entry* entry_of(plugins::PluginDesk& d, Key key);
/// Sends the host one burst of reads; false when it refused.
bool send_burst(plugins::PluginDesk& d, std::uint64_t seq, std::vector<Instance> reads);
/// The overdue watches reported lost, then the swap's end when it is due.
void watches_and_swap(control::Session& s, plugins::PluginDesk& d);
/// Drops the winners no swap or watch names any more.
void prune_winners(Capture& c);
/// The stored reference of the document's external slot; none when the
/// document holds no such slot.
std::optional<std::optional<BlobRef>> stored_ref(const control::Session& s, const Uuid& slot);
/// The slot's live state holds parameter sets the host confirmed over
/// the slot's stored state.
bool holds_unstored_sets(const control::Session& s, const plugins::PluginDesk& d, const Uuid& slot);
/// The hosted slots whose live state holds sets answered since their
/// stored state and not read into the document yet.
std::set<Uuid> unstored_sets(const control::Session& s, const plugins::PluginDesk& d);
/// One "pluginStateLost" notice naming the slot whose answered sets are
/// lost, and why; published at once when `cx` is given (before the answer
/// of the request that loses them), else with the playback's notices.
void tell_sets_lost(plugins::PluginDesk& d, const Uuid& slot, std::string_view reason, Cx* cx = nullptr);
/// The held requests go on once the sets sent before them have their
/// outcome, or past their wait.
void release_after_sets(control::Session& s, plugins::PluginDesk& d, Cx& cx);
/// At the end of a held save's burst: when slots it waits for are still
/// unread, another burst is started (true: the save stays held) while the
/// wait allows, else the save is refused and taken off the held requests.
/// `first`: the save is an untitled song's first.
bool save_waits_on(control::Session& s, plugins::PluginDesk& d, Cx& cx, bool first);
/// A replaced instance that never answered its read holds what is lost
/// with it: it moved since its last read, and not by parameter sets only.
bool unread_beyond_sets(const Capture& c, const Instance& at);
/// The instance moved or took a parameter set after a state it refused:
/// what it holds now is its own, so its next read is taken.
void moved_past_refusal(const control::Session& s, plugins::PluginDesk& d, const Instance& at);

}  // namespace qor_engine_core::plugin_capture
