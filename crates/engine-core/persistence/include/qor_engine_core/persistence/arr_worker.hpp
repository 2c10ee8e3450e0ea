#pragma once
// What the op log and the arrangement apply worker share: the op-log line
// values a step logs, the number-range check of values bound for the
// package, and the reference index of an arrangement document. The worker
// itself and the bounded apply live with the arrangement desk
// (qor_engine_core/arrangement/worker.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "qor_contract/history.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::arr_worker {

/// The largest magnitude a number bound for an op log may have (2^53 - 1).
inline constexpr double kMaxSafe = 9007199254740991.0;

/// Any thread: the pointer (under `pointer`) of the first number beyond
/// ±(2^53 − 1) or not finite, members visited in key order; none when all are in range.
std::optional<std::string> out_of_range(const qor_json::Value& v, const std::string& pointer);

/// Any thread: the batch record of a line ("id", "req", "dropped"?, "keptRemote"?).
std::expected<qor_json::Value, qor_wire::codes::RpcError> batch_value(const qor_contract::history::Batch& batch);

/// Any thread: the batch-line value of a history row.
std::expected<qor_json::Value, qor_wire::codes::RpcError> batch_line(const qor_contract::history::LogEntry& row,
                                                                      const qor_contract::history::Batch* batch,
                                                                      const std::vector<std::uint64_t>* reverts);

// ---- the reference index ----

/// Any thread: the reference index of a document (none: empty).
qor_model::arrangement::ArrangementRefs refs_of_j(const qor_contract::js::J* doc);
/// Sorts every list of the index and drops repeated texts.
void sort_refs(qor_model::arrangement::ArrangementRefs& refs);
/// Adds `from` to `into`, then sorts.
void merge_refs(qor_model::arrangement::ArrangementRefs& into, const qor_model::arrangement::ArrangementRefs& from);

}  // namespace qor_engine_core::arr_worker
