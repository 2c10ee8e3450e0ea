// "intent.log": the history's entries as the journal writes them, with the
// placeholders of journal lines replay could not restore.
#include <fmt/core.h>
#include <variant>

#include "qor_engine_core/base/intent_history.hpp"
#include "qor_engine_core/base/line.hpp"
#include "qor_engine_core/project/reads.hpp"
#include "qor_ffi/digest.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::project {

using control::Call;
using control::Proj;
using control::Result;
using control::Session;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;

namespace {

using qor_json::Object;

constexpr std::uint64_t kLogLimit = 1000;

// Payloads moved out of a line are named by their content, exactly as the
// writer stores them; nothing is written here.
std::expected<std::string, std::string> log_blob_name(std::string_view bytes) {
  qor_ffi::digest::Sha256 h;
  h.update(bytes);
  const auto d = std::move(h).finalize();
  std::string hex;
  for (auto b : d) hex += fmt::format("{:02x}", b);
  return fmt::format("intent-data/{}.json", hex);
}

std::expected<std::uint64_t, RpcError> log_limit(const Value& params) {
  const Value* v = params.find("limit");
  const auto n = v ? v->get_number() : std::nullopt;
  if (!n || n->rep != qor_json::NumberRep::U64) return kLogLimit;
  if (n->u == 0 || n->u > kLogLimit)
    return std::unexpected(RpcError::invalid_params(fmt::format("limit must be 1\u2013{}", kLogLimit)));
  return n->u;
}

}  // namespace

Result intent_log(Session& e, ProjectDesk&, Cx& cx, Call& c) {
  auto got = control::proj(e);
  if (!got) return std::unexpected(got.error());
  const Proj& p = **got;
  const Value* from_v = c.params.find("fromSeq");
  const auto from_n = from_v ? from_v->get_number() : std::nullopt;
  const std::uint64_t from = from_n && from_n->rep == qor_json::NumberRep::U64 ? from_n->u : 1;
  auto limit = log_limit(c.params);
  if (!limit) return std::unexpected(limit.error());
  const auto& h = p.document.history;
  // Both lists come in seq order: merged, an entry before a placeholder of
  // the same seq, the lowest seqs first, at most the limit. The items are
  // shared and immutable: they are rendered later, off the request's turn.
  std::vector<std::variant<qor_model::journal::EntryPtr, qor_model::skip::PlaceholderPtr>> items;
  auto ent = h.entries().lower_bound(from);
  auto ph = h.placeholders().lower_bound(from);
  while (items.size() < *limit && (ent != h.entries().end() || ph != h.placeholders().end())) {
    if (ent != h.entries().end() && (ph == h.placeholders().end() || ent->first <= ph->first))
      items.emplace_back((ent++)->second);
    else items.emplace_back((ph++)->second);
  }
  const auto first = h.first_seq();
  Object head{{"firstSeq", first ? Value(*first) : Value()},
              {"lastSeq", Value(p.document.seq)},
              {"openEpoch", Value(p.epoch)}};
  const std::size_t hint = 64 + 256 * items.size();
  if (!c.reply) return Value();
  cx.answer_deferred(
      std::move(*std::exchange(c.reply, std::nullopt)),
      [items = std::move(items), head = std::move(head)]() mutable -> qor_wire::server::ResultText {
        qor_json::Array entries;
        entries.reserve(items.size());
        for (const auto& item : items) {
          if (const auto* e = std::get_if<qor_model::journal::EntryPtr>(&item)) {
            auto line = line::build_line_value(**e, log_blob_name);
            if (!line) return RpcError::internal();
            entries.push_back(std::move(*line));
          } else {
            entries.push_back(std::get<qor_model::skip::PlaceholderPtr>(item)->line());
          }
        }
        head.insert_or_assign("entries", Value(std::move(entries)));
        return qor_json::compact(Value(std::move(head)));
      },
      hint);
  return Value();
}

Result intent_history(Session& e, ProjectDesk&, Cx&, Call& c) {
  auto q = intent_history::query(&c.params);
  if (!q) return std::unexpected(q.error());
  auto got = control::proj(e);
  if (!got) return std::unexpected(got.error());
  const Proj& p = **got;
  intent_history::Context ctx{p.epoch, &p.document.history, p.document.seq, p.read_only().has_value(), false};
  return intent_history::reply(ctx, *q);
}

}  // namespace qor_engine_core::project
