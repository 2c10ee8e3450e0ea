#pragma once
// The control's bookkeeping of goals and actions requests at the writer.
// Control thread only.

#include <cstdint>
#include <map>

#include "qor_engine_core/persistence/goals.hpp"

namespace qor_engine_core::ledgers {

struct Ledgers {
  /// Requests waiting for their receipt, by job.
  std::map<std::uint64_t, goals::Wait> goals;
  std::map<std::uint64_t, goals::Wait> actions;
  /// Per actions compaction in flight: the compaction flag before it was sent.
  std::map<std::uint64_t, bool> saved_flags;
};

}  // namespace qor_engine_core::ledgers
