#pragma once
// The live plugin chains as the engine control runs them: the
// reconciliation of both tables against the project, the host's events, the
// chain-blob reader and its answers, the notices and the handovers. The
// tables' types are the plugins library's.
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
#include "qor_engine_core/plugins/live_chains.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_engine_core::control {
struct Engine;
}

namespace qor_engine_core::live_chains {

/// The table of a set.
LiveChains& table(control::Engine& e, SetId set);

/// One host event for the live chains; true when they changed (the caller
/// recompiles).
bool on_event(control::Engine& e, const qor_bridge::supervisor::Event& event);

/// "track.materializeChain": hosts a dormant track's whole chain for a
/// while; none when there is no host, no project or the track is not dormant.
std::optional<qor_json::Value> materialize(control::Engine& e, const Uuid& track);

/// A new plugin index: every entry with a slot that did not resolve is
/// made again; true when one was marked (the caller recompiles).
bool on_snapshot(control::Engine& e);

/// Queues the due chain loads and owed state reads.
void queue_due(control::Engine& e, const std::optional<std::string>& folder);

/// Ends the composition handovers that are due; drops those stuck 5 s.
/// Gives the number dropped as stuck.
std::uint64_t end_handovers(control::Engine& e);

/// Turns the host's per-slot notices into project notices.
void settle_child_notices(control::Engine& e);

/// Stores the chain's report of its slots' notices when it is of the
/// current child and the chain has an entry.
void child_slot_notices(control::Engine& e, Key key, std::uint64_t incarnation,
                        const std::vector<qor_bridge::supervisor::ReadySlot>& slots);

/// Queues one "pluginResolved" per (slot, kind), in order.
void resolved_notices(control::Engine& e, const std::set<std::pair<Uuid, std::string>>& pairs);

/// An undo or a redo skipped these slots' plugin-state folds: their state files are missing.
void folds_skipped(control::Engine& e, const std::vector<Uuid>& slots);

/// Drops every live-chain notice without telling anyone (a project closed or opened).
void forget_notices(control::Engine& e);

/// The reader's answers (the control's wake handler calls them in posting order).
void on_load(control::Engine& e, LiveLoad load);
void on_state(control::Engine& e, LiveState state);
void on_read_failed(control::Engine& e, const LiveReadFailed& failure);
/// Dispatches a posted reader answer; false when the value is none of them.
bool wake(control::Engine& e, std::any& value);

/// Reads one stored state of the package folder (at most 64 MiB).
std::expected<SharedBytes, std::string> read_blob(const std::string& folder, const std::string& ref);

/// The reconciliation of both tables: the compile's bridge bindings, none
/// without a plugin host.
std::optional<qor_compile::Bridges> reconcile(control::Engine& e);

/// The pump's duties after a batch of host events: materialised tracks,
/// due loads, unloads of retired chains, notices and handovers. True asks
/// for a recompile.
bool after_events(control::Engine& e);

/// After the playback driver published a plan: retirements and handovers
/// get the plan's due frame.
void after_publish(control::Engine& e);

}  // namespace qor_engine_core::live_chains
