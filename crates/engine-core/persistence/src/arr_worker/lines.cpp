// The op-log line values a step logs, and the range check of numbers bound
// for the package.

#include <fmt/format.h>

#include <cmath>

#include "qor_contract/types.hpp"
#include "qor_engine_core/persistence/arr_worker.hpp"
#include "qor_json/read.hpp"

namespace qor_engine_core::arr_worker {

namespace {

using qor_json::Value;
using qor_wire::codes::RpcError;

/// Op values as the line holds them; a value that has no JSON form (a
/// non-finite number) fails the whole line.
std::expected<Value, RpcError> ops_value(const std::vector<qor_contract::js::J>& ops) {
  qor_json::Array out;
  out.reserve(ops.size());
  for (const auto& op : ops) {
    Value v = op.to_json();
    // This also fails on finite numbers outside the range, not only on non-finite ones. The
    // pointer to the number is discarded, as the caller gets a plain internal error.
    if (out_of_range(v, "")) return std::unexpected(RpcError::internal());
    out.push_back(std::move(v));
  }
  return Value(std::move(out));
}

}  // namespace

// Walks the value depth first and returns the JSON pointer of the first number that does not fit.
// For {"a": [1, 1e300]} called with "" that is "/a/1". A bare number that does not fit returns
// `pointer` itself, which may be empty, so callers must test the optional and not the text.
std::optional<std::string> out_of_range(const Value& v, const std::string& pointer) {
  if (v.is_number()) {
    const auto n = v.as_number();
    switch (n.rep) {
      // 9007199254740991 is 2^53 - 1, the largest integer up to which a double holds each integer
      // exactly.
      case qor_json::NumberRep::U64: return n.u <= 9007199254740991ULL ? std::nullopt : std::optional(pointer);
      case qor_json::NumberRep::I64:
        return n.i >= -9007199254740991LL && n.i <= 9007199254740991LL ? std::nullopt : std::optional(pointer);
      case qor_json::NumberRep::F64:
        return std::isfinite(n.d) && std::fabs(n.d) <= kMaxSafe ? std::nullopt : std::optional(pointer);
    }
    return std::nullopt;
  }
  if (const auto* a = v.get_array()) {
    for (std::size_t i = 0; i < a->size(); ++i)
      if (auto hit = out_of_range((*a)[i], fmt::format("{}/{}", pointer, i))) return hit;
    return std::nullopt;
  }
  if (const auto* o = v.get_object()) {
    for (const auto& m : *o) {
      // Each member starts from a fresh copy of the parent's pointer, so no key runs on into its
      // sibling's path.
      std::string at = pointer;
      qor_json::append_pointer(at, m.key);
      if (auto hit = out_of_range(m.value, at)) return hit;
    }
  }
  return std::nullopt;
}

std::expected<Value, RpcError> batch_value(const qor_contract::history::Batch& batch) {
  qor_json::Object out{{"id", Value(batch.id)}, {"req", Value(batch.req)}};
  // An empty dropped list and a keptRemote of zero are left out, so a reader has to take a missing
  // key as none.
  if (!batch.dropped.empty()) out.insert_or_assign("dropped", qor_contract::types::to_json(batch.dropped));
  if (batch.kept_remote != 0) out.insert_or_assign("keptRemote", Value(batch.kept_remote));
  return Value(std::move(out));
}

// Builds the object for one log line. Both op lists are checked first, and an error in either one
// means no line at all.
std::expected<Value, RpcError> batch_line(const qor_contract::history::LogEntry& row,
                                          const qor_contract::history::Batch* batch,
                                          const std::vector<std::uint64_t>* reverts) {
  using qor_contract::history::Stack;
  auto applied = ops_value(row.applied);
  if (!applied) return std::unexpected(std::move(applied.error()));
  auto inverse = ops_value(row.inverse);
  if (!inverse) return std::unexpected(std::move(inverse.error()));
  // These five keys are written on each line, with `stack` as null when the row has none. The
  // label, batch and reverts keys below appear only when there is something to write.
  qor_json::Object out{{"applied", std::move(*applied)},
                       {"inverse", std::move(*inverse)},
                       {"seq", Value(row.seq)},
                       {"source", Value(qor_contract::history::word(row.source))},
                       {"stack", !row.stack ? Value() : Value(*row.stack == Stack::Undo ? "undo" : "redo")}};
  if (row.label) out.insert_or_assign("label", Value(*row.label));
  if (batch) {
    auto b = batch_value(*batch);
    if (!b) return std::unexpected(std::move(b.error()));
    out.insert_or_assign("batch", std::move(*b));
  }
  // Null leaves the key out, while an empty list is still written as an empty array.
  if (reverts) {
    qor_json::Array list;
    for (auto s : *reverts) list.emplace_back(s);
    out.insert_or_assign("reverts", Value(std::move(list)));
  }
  return Value(std::move(out));
}

}  // namespace qor_engine_core::arr_worker
