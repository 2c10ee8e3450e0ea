#pragma once
// The shared handle on a hosted chain: made by the supervisor when the chain
// becomes ready (or its depth or latency changes) and handed to the engine in
// the event. The graph's bridge node and offline renders read it; the
// supervisor never changes a link once made, it makes a new one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "qor_bridge/region.hpp"

namespace qor_bridge::rt {

struct ChainLink {
  /// One parameter target per graph parameter of the chain (slot << 24 | index).
  std::shared_ptr<const std::vector<std::uint32_t>> targets;
  std::atomic<std::uint64_t> word{0};
  std::shared_ptr<const region::Region> region;
  std::shared_ptr<const region::ChildPage> page;
  std::uint32_t latency = 0;
  std::uint8_t ring_group = 0;
  std::uint8_t depth = 1;
  std::uint8_t dry = 0;
};

}  // namespace qor_bridge::rt
