/*
 * Turns the params of an intent.history request into a Query and answers that Query from a
 * Context. query() rejects unknown keys before it reads a value and then checks each number;
 * reply() compares the optional base sequence with the current one before it builds the view, so a
 * stale caller gets an error and no page. Both report failure as an RpcError inside the expected.
 */
#include "qor_engine_core/base/intent_history.hpp"

#include <array>
#include <string_view>

#include <fmt/core.h>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_model/journal/history_view.hpp"

namespace qor_engine_core::intent_history {

using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

constexpr std::array<std::string_view, 5> kParams = {"actor", "baseSeq", "limit", "redoAfter", "undoBefore"};

// The outer expected carries a bad value, the inner optional an absent one: a missing key and an
// explicit null both give nullopt, while a string gives an error that points at the key.
std::expected<std::optional<std::uint64_t>, RpcError> read_uint(const Value& params, std::string_view key) {
  const Value* v = params.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (auto u = v->get_u64()) return *u;
  // The sign check has to come before the cast, which would turn -1 into 18446744073709551615.
  if (auto i = v->get_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::unexpected(control::invalid_at(fmt::format("/{}", key), "a non-negative integer"));
}

}  // namespace

std::expected<Query, RpcError> query(const Value* params) {
  Query q;
  if (params == nullptr || params->is_null()) return q;
  if (!params->is_object()) return std::unexpected(control::invalid_at("", "params must be an object"));
  for (const auto& m : params->as_object()) {
    bool known = false;
    for (auto k : kParams) known = known || m.key == k;
    if (!known) return std::unexpected(control::invalid_at(fmt::format("/{}", m.key), "not a param of intent.history"));
  }
  auto limit = read_uint(*params, "limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit) {
    // Zero is refused, not read as "no limit"; when the key is absent, the default in Query stays.
    if (**limit == 0 || **limit > kMaxLimit) {
      return std::unexpected(control::invalid_at("/limit", fmt::format("1-{}", kMaxLimit)));
    }
    q.limit = **limit;
  }
  auto undo_before = read_uint(*params, "undoBefore");
  if (!undo_before) return std::unexpected(undo_before.error());
  auto redo_after = read_uint(*params, "redoAfter");
  if (!redo_after) return std::unexpected(redo_after.error());
  auto base = read_uint(*params, "baseSeq");
  if (!base) return std::unexpected(base.error());
  q.undo_before = *undo_before;
  q.redo_after = *redo_after;
  q.base_seq = *base;
  return q;
}

std::expected<Value, RpcError> reply(const Context& cx, const Query& q) {
  if (q.base_seq && *q.base_seq != cx.seq) {
    // The current seq goes along as data, so a client can pick it up without parsing the message.
    return std::unexpected(RpcError::typed("SEQ_CONFLICT",
                                           fmt::format("baseSeq {} is not the document's seq {}", *q.base_seq, cx.seq),
                                           Value(qor_json::Object{{"seq", cx.seq}})));
  }
  // A context without a history is answered as an empty one, so the reply gets the same added
  // fields either way.
  static const qor_model::journal::History kEmpty;
  const auto& h = cx.history ? *cx.history : kEmpty;
  Value v = qor_model::history_view::view(h, qor_model::history_view::HistoryQuery{q.undo_before, q.redo_after, q.limit});
  auto& o = v.as_object();
  o.insert_or_assign("firstSeq", h.first_kept_seq(cx.seq));
  o.insert_or_assign("held", cx.held);
  o.insert_or_assign("openEpoch", cx.open_epoch);
  o.insert_or_assign("readOnly", cx.read_only);
  o.insert_or_assign("seq", cx.seq);
  return v;
}

}  // namespace qor_engine_core::intent_history
