#pragma once
// The reconciliation's own records, shared by the files of the live chains.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qor_bridge/supervisor.hpp"
#include "qor_engine_core/live_chains.hpp"

namespace qor_engine_core::live_chains {

/// What both table reconciliations are given of the host.
struct HostParams {
  double rate = 48000.0;
  std::uint32_t frames = 512;
  bool host_up = false;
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

/// Cuts one owner's chain into runs of at most 32 external slots.
void runs_split(const Uuid& owner, const qor_model::types::Chain& chain, const std::set<Uuid>& isolated,
                std::vector<Run>& out);

namespace composition {
/// The composition table's wanted runs over the whole project.
ComposedRuns runs(control::Engine& e);
}  // namespace composition

Reconciled reconcile_runs(control::Engine& e, SetId set, const HostParams& hp, Runs runs,
                          std::vector<qor_bridge::supervisor::Command> commands);

/// The latency of a link: its reported latency, plus its depth in blocks
/// while its synchronous marker is zero.
std::uint32_t link_latency(const qor_bridge::rt::ChainLink& link, std::uint32_t block_frames);

/// The entry's load needs a stored state the engine does not hold in
/// memory: it waits for the chain-blob reader.
bool waits_for_reader(const Entry& e, const LiveProcess& proc);

/// The graph's view of an entry's link, made once per link.
std::shared_ptr<const qor_graph::bridge::ChainLink> graph_link_of(const Entry& e);

}  // namespace qor_engine_core::live_chains
