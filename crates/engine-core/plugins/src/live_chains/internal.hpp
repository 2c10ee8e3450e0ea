#pragma once
// The reconciliation's own records, shared by the files of the live chains.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"

namespace qor_engine_core::live_chains {

/// What both table reconciliations are given of the host.
struct HostParams {
  double rate = 48000.0;
  std::uint32_t frames = 512;
  bool host_up = false;
  /// The supervisor gave the host up: no chain is hosted until it is revived.
  bool given_up = false;
};

/// A slot whose plugin did not resolve.
struct SlotNotice {
  std::string code, reason;
  Uuid slot, owner;
};

/// What one table's reconciliation gives back.
struct Reconciled {
  std::vector<qor_bridge::supervisor::Command> commands;
  std::vector<Key> superseded;
  std::map<Uuid, qor_compile::BridgeSlot> slots;
  std::set<Uuid> single;
  std::vector<SlotNotice> slot_notices;
};

/// The composition walk's result.
struct ComposedRuns {
  Runs runs;
  std::vector<qor_bridge::supervisor::Command> reads;
  std::optional<std::string> package;
  std::set<Uuid> sticky;
};

namespace composition {
/// The composition table's wanted runs over the whole project.
ComposedRuns runs(control::Session& s, plugins::PluginDesk& d);
}  // namespace composition

Reconciled reconcile_runs(control::Session& s, plugins::PluginDesk& d, SetId set, const HostParams& hp, Runs runs,
                          std::vector<qor_bridge::supervisor::Command> commands);

/// The latency of a link: its reported latency, plus its depth in blocks
/// while its synchronous marker is zero.
std::uint32_t link_latency(const qor_bridge::rt::ChainLink& link, std::uint32_t block_frames);

/// The entry's next attempt: 100 ms doubled per earlier attempt, at most 5 s.
void back_off(Entry& e, Clock::time_point now);

/// The (slot index, bytes) of the reads whose reference is seeded, in order.
std::vector<std::pair<std::uint32_t, SharedBytes>> queue_set(
    const std::vector<std::pair<std::uint32_t, std::string>>& reads,
    const std::vector<std::pair<std::string, SharedBytes>>& seeds);

/// A failing read of an entry that failed four times since its last load:
/// its slot's unreadable notice and, for a rebuild its old chain waits on,
/// the rebuild's.
void read_failed_notices(plugins::PluginDesk& d, const LiveChains& t, const Entry& en, const LiveReadFailed& failure);
/// The slot's stored state is gone for good: its notice, raised once.
void lost_state_notice(plugins::PluginDesk& d, const Entry& en, std::uint32_t slot, const std::string& cause);
/// The supervisor quarantined slot `slot` of chain `key` after the death that `op` caused: told once.
void quarantined_notice(plugins::PluginDesk& d, Key key, std::uint32_t slot, const std::string& op);

/// The composition reconciliation's notice step: the wanted slots, the
/// entries it chose and its unresolved-plugin notices.
void settle_notices(plugins::PluginDesk& d, const Runs& runs, const std::set<Key>& chosen,
                    const std::vector<SlotNotice>& slot_notices);

/// The editor windows of retired chains are forgotten.
void retire_editors(plugins::PluginDesk& d);

/// The graph's view of an entry's link, made once per link.
std::shared_ptr<const qor_graph::bridge::ChainLink> graph_link_of(const Entry& e);

}  // namespace qor_engine_core::live_chains
