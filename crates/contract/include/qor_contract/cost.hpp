// The cost model: an estimate, before an arrangement request runs, of how
// much work applying it takes, so that cheap requests run at once on the
// control thread. Work counts as ops and as bytes of JSON text (the ops and
// what applying them puts into the inverse). Pricing follows the batch,
// charges each document part at most once, and stops as soon as the figure
// passes the caller's cap. Every counter saturates.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"

#include "qor_contract/js.hpp"

namespace qor_contract::history {
class History;
}

namespace qor_contract::cost {

inline constexpr uint64_t kNoCap = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kControlCap = 6;
inline constexpr uint64_t kInverseLimit = 67108864;

struct Cost {
  uint64_t ops = 0;
  uint64_t op_bytes = 0;
  uint64_t inverse_bytes = 0;
  uint64_t later_ops = 0;
  uint64_t held_ops = 0;

  /// ops + pages of op bytes + pages of inverse bytes + 64-op groups of
  /// later and held ops (4096-byte pages, rounded up, saturating).
  uint64_t figure() const noexcept;
  /// Whether the request is cheap enough for the control thread (figure < 7).
  bool runs_inline() const noexcept { return figure() < 7; }
  friend bool operator==(const Cost&, const Cost&) = default;
};

/// Any thread: the JSON size of a generic value (or a J) added to a running
/// total, stopping once the total reaches the allowance.
uint64_t value_bytes(const qor_json::Value& v, uint64_t total, uint64_t allowance);
uint64_t j_bytes(const js::J& v, uint64_t total, uint64_t allowance);

/// Any thread: the JSON size of a list as an array, measured up to cap + 1;
/// (whether it is within the cap, the size).
std::pair<bool, uint64_t> bytes_capped(const std::vector<js::J>& values, uint64_t cap);

/// Any thread: the estimate of a batch against a document.
Cost batch_cost(const js::J* doc, const std::vector<qor_json::Value>& ops, uint64_t cap);
Cost batch_cost_j(const js::J* doc, const std::vector<js::J>& ops, uint64_t cap);

/// Any thread: the estimates of requests against a history.
Cost apply_cost(const history::History& h, const std::vector<qor_json::Value>& ops, uint64_t cap);
std::optional<Cost> step_cost(const history::History& h, bool redo, uint64_t cap);
std::optional<Cost> undo_remote_cost(const history::History& h, std::optional<uint64_t> seq, uint64_t cap);
Cost undo_remote_set_cost(const history::History& h, const std::vector<uint64_t>& seqs, uint64_t cap);

}  // namespace qor_contract::cost
