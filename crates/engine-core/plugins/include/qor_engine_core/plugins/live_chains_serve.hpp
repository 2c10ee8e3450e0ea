#pragma once
// The live plugin chains as the engine control runs them: the
// reconciliation of both tables against the project, the host's events, the
// chain-blob reader and its answers, the notices and the handovers. They
// take the session and the plugins desk, or the desk alone; the tables'
// types are in live_chains.hpp. Control thread only.
#include <any>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_compile/compile.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/live_chains.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_engine_core::live_chains {

/// The table of a set.
LiveChains& table(plugins::PluginDesk& d, SetId set);

/// One host event for the live chains; true when they changed (the caller
/// recompiles).
bool on_event(plugins::PluginDesk& d, const qor_bridge::supervisor::Event& event);

/// "track.materializeChain": hosts a dormant track's whole chain for a
/// while; none when there is no host, no project or the track is not dormant.
std::optional<qor_json::Value> materialize(control::Session& s, plugins::PluginDesk& d, const Uuid& track);

/// A new plugin index: every entry with a slot that did not resolve is
/// made again; true when one was marked (the caller recompiles).
bool on_snapshot(plugins::PluginDesk& d);

/// Queues the due chain loads and owed state reads.
void queue_due(control::Session& s, plugins::PluginDesk& d, const std::optional<std::string>& folder);

/// Ends the composition handovers that are due; drops those stuck 5 s.
/// Gives the number dropped as stuck.
std::uint64_t end_handovers(plugins::PluginDesk& d);

/// Turns the host's per-slot notices into project notices.
void settle_child_notices(plugins::PluginDesk& d);

/// Stores the chain's report of its slots' notices when it is of the
/// current child and the chain has an entry.
void child_slot_notices(plugins::PluginDesk& d, Key key, std::uint64_t incarnation,
                        const std::vector<qor_bridge::supervisor::ReadySlot>& slots);

/// Queues one "pluginResolved" per (slot, kind), in order.
void resolved_notices(plugins::PluginDesk& d, const std::set<std::pair<Uuid, std::string>>& pairs);

/// An undo or a redo skipped these slots' plugin-state folds: their state files are missing.
void folds_skipped(plugins::PluginDesk& d, const std::vector<Uuid>& slots);

/// Drops every live-chain notice without telling anyone (a project closed or opened).
void forget_notices(plugins::PluginDesk& d);
/// Slots whose stored state the open already named unreadable: the live
/// chains do not name them again.
void named_unreadable(plugins::PluginDesk& d, const std::vector<Uuid>& slots);

/// The reader's answers (the control's wake handler calls them in posting order).
void on_load(control::Session& s, plugins::PluginDesk& d, LiveLoad load);
void on_state(control::Session& s, plugins::PluginDesk& d, LiveState state);
void on_read_failed(control::Session& s, plugins::PluginDesk& d, const LiveReadFailed& failure);
/// Dispatches a posted reader answer; false when the value is none of them.
bool wake(control::Session& s, plugins::PluginDesk& d, std::any& value);

/// Why a stored state was not read, and whether waiting cannot help.
struct BlobFault {
  std::string cause;
  Loss loss = Loss::None;
};
/// Reads one stored state of the package folder (at most 64 MiB); a state
/// named by its digest must hold the bytes of that digest.
std::expected<SharedBytes, BlobFault> read_blob(const std::string& folder, const std::string& ref);

/// What the chain-blob reader posts for one message (a `LiveLoad`,
/// `LiveState` or `LiveReadFailed`), or nothing.
std::any read_one(const Read& m);

/// Cuts one owner's chain into runs of at most 32 external slots.
void runs_split(const Uuid& owner, const qor_model::types::Chain& chain, const std::set<Uuid>& isolated,
                std::vector<Run>& out);

/// Whether a bridge node of the plan the device runs, or of the pending
/// one, uses the chain: its instance is `key` but for the `ignored` bits.
bool names_chain(const plugins::PluginDesk& d, Key key, Key ignored = 0);

/// The reconciliation of both tables: the compile's bridge bindings, none
/// without a plugin host.
std::optional<qor_compile::Bridges> reconcile(control::Session& s, plugins::PluginDesk& d);

/// The pump's duties after a batch of host events: materialised tracks,
/// due loads, unloads of retired chains, notices and handovers. True asks
/// for a recompile.
bool after_events(control::Session& s, plugins::PluginDesk& d);

/// After the playback driver published a plan: retirements and handovers
/// get the plan's due frame.
void after_publish(plugins::PluginDesk& d);

}  // namespace qor_engine_core::live_chains
