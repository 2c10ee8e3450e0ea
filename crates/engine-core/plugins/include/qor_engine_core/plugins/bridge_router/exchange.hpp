#pragma once
// The plugin host's side of the graph's hosted-chain exchange: a graph chain
// link made from a host chain link carries one of these, and the Bridge op's
// state is the bridge's block exchange with the child.
//
// Threads: `state` runs on the compiling (control) side and allocates; the
// chain state's `visit`, `suspend`, its priming and `wake` run on the audio
// device thread and never allocate, lock or wait.
#include <cstdint>
#include <memory>

#include "qor_bridge/rt/exchange.hpp"
#include "qor_bridge/rt/link.hpp"
#include "qor_graph/exchange.hpp"

namespace qor_engine_core::bridge_router {

class HostExchange final : public qor_graph::bridge::Exchange {
 public:
  HostExchange(std::shared_ptr<const qor_bridge::rt::ChainLink> link, std::uint64_t identity);

  std::unique_ptr<qor_graph::bridge::ChainRt> state(std::uint32_t params, std::uint8_t depth,
                                                    std::uint32_t block_frames,
                                                    std::uint32_t fade_frames) const override;
  void wake(std::uint64_t value, qor_graph::bridge::Tally& tally) const noexcept override;

  const qor_bridge::rt::ChainLink& link() const noexcept { return *link_; }
  std::uint64_t identity() const noexcept { return identity_; }

 private:
  std::shared_ptr<const qor_bridge::rt::ChainLink> link_;
  std::uint64_t identity_;
  // Only the audio thread rings, so the ring statistics have one writer.
  mutable qor_bridge::rt::AudioCounters rings_;
  mutable std::uint64_t rings_reported_ = 0, ticks_reported_ = 0;
};

/// The graph's view of a host chain link: its exchange, its latency and
/// depth; rings are planned per doorbell of the child's page.
std::shared_ptr<const qor_graph::bridge::ChainLink> graph_link(std::shared_ptr<const qor_bridge::rt::ChainLink> link,
                                                               std::uint64_t identity);

}  // namespace qor_engine_core::bridge_router
