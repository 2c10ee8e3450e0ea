/*
 * Lets a client repeat a request under the same batchId and get the first outcome instead of a
 * second run. `parse` turns the parameters into an `Ask`; `lookup` answers it from the stored
 * replies or the history, `in_flight_check` catches a run still going, and `miss_rule` decides
 * whether an unknown id can be taken as new. `fly` and `land` bracket a run, and `record` keeps
 * its outcome within limits on bytes and entries. `BatchState` takes no lock, so its calls must
 * not overlap across threads.
 */
#include "qor_engine_core/base/intent_batch.hpp"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_ffi/machine.hpp"
#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_model/intent/command.hpp"

namespace qor_engine_core::intent_batch {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
using qor_model::journal::Entry;
using qor_model::journal::History;

namespace {

constexpr std::string_view kKeys[] = {"batchId", "firstBaseSeq", "firstBaseEpoch"};

std::string path_of(std::string_view key) { return fmt::format("/{}", key); }

/// `uint`: absent or null is none; an unsigned 64-bit integer is taken.
std::expected<std::optional<std::uint64_t>, RpcError> read_uint(const Value& params, std::string_view key) {
  const Value* v = params.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (auto u = v->get_u64()) return *u;
  if (auto i = v->get_i64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::unexpected(control::invalid_at(path_of(key), "a non-negative integer"));
}

bool is_hex16(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string quoted_id(std::string_view id) { return fmt::format("\"{}\"", id); }

// Adds "retryable": false to the details, so callers supply only the reason and its numbers.
RpcError expired(std::string message, Object details) {
  details.insert_or_assign("retryable", false);
  return RpcError::typed("BATCH_ID_EXPIRED", std::move(message), Value(std::move(details)));
}

Array scope_of(const Entry& e) {
  Array a;
  a.reserve(e.scope.size());
  for (const auto& s : e.scope) a.emplace_back(s);
  return a;
}

// Rebuilds the result from the logged command: an insert names the id it created, and a track also
// its clip's id if it has one. Anything else gives an empty object.
Value submit_result(const Entry& e) {
  using namespace qor_model::command;
  const Command* c = e.logged.command();
  if (c == nullptr) return Value::object();
  if (const auto* t = c->as<TrackInsert>(); t && t->track) {
    Object r{{"trackId", t->track->id.str()}};
    if (t->track->clip) r.insert_or_assign("clipId", t->track->clip->id.str());
    return Value(std::move(r));
  }
  if (const auto* s = c->as<SceneInsert>(); s && s->scene) return Value(Object{{"sceneId", s->scene->id.str()}});
  if (const auto* b = c->as<BusInsert>(); b && b->bus) return Value(Object{{"busId", b->bus->id.str()}});
  if (const auto* s = c->as<SlotInsert>(); s && s->slot) return Value(Object{{"slotId", s->slot->id.str()}});
  return Value::object();
}

/// The undo and redo fields of a history step's answer.
void step_fields(const Entry& e, Object& out) {
  using qor_model::journal::Logged;
  const auto& op = e.logged.op;
  auto seq_list = [](const std::vector<std::uint64_t>& seqs) {
    Array a;
    for (auto s : seqs) a.emplace_back(s);
    return Value(std::move(a));
  };
  if (const auto* u = std::get_if<Logged::Undo>(&op)) {
    out.insert_or_assign("undoes", u->seq);
  } else if (const auto* r = std::get_if<Logged::Redo>(&op)) {
    out.insert_or_assign("redoes", r->seq);
  } else if (const auto* us = std::get_if<Logged::UndoStep>(&op)) {
    // A step can cover several entries: seqs 9, 8, 7 give "undoes" 9 and "steps" [9, 8, 7]. An
    // empty list leaves "undoes" out but still writes "steps".
    if (!us->seqs.empty()) out.insert_or_assign("undoes", us->seqs.front());
    out.insert_or_assign("steps", seq_list(us->seqs));
  } else if (const auto* rs = std::get_if<Logged::RedoStep>(&op)) {
    if (!rs->seqs.empty()) out.insert_or_assign("redoes", rs->seqs.front());
    out.insert_or_assign("steps", seq_list(rs->seqs));
  }
}

}  // namespace

// "seq" is always present, and null when the caller has no log entry to point to.
RpcError reused(std::string_view batch_id, std::optional<std::uint64_t> seq) {
  Object d{{"batchId", batch_id}, {"retryable", false}};
  d.insert_or_assign("seq", seq ? Value(*seq) : Value());
  return RpcError::typed("BATCH_ID_REUSED", fmt::format("batchId {} names another request", quoted_id(batch_id)),
                         Value(std::move(d)));
}

RpcError in_flight(std::string_view batch_id) {
  return RpcError::typed("BATCH_IN_FLIGHT", fmt::format("batchId {} is still running: retry", quoted_id(batch_id)),
                         Value(Object{{"batchId", batch_id}, {"retryable", true}}));
}

// Refuses batch parameters on methods that do not support them, so that a client does not count on
// a replay it will not get. A key counts even when its value is null, unlike in `parse`.
std::expected<void, RpcError> dispatch_check(Takes takes, const Value& params) {
  if (!params.is_object() || takes == Takes::All) return {};
  for (auto key : kKeys) {
    if (takes == Takes::IdAndFirstSeq && key != "firstBaseEpoch") continue;
    if (params.find(key) != nullptr) return std::unexpected(control::invalid_at(path_of(key), "not supported on this method"));
  }
  return {};
}

// None means a plain request without a batchId. The shape of the fields is checked before their
// ranges, and `ask` is filled only once every check has passed.
std::expected<std::optional<Ask>, RpcError> parse(AskKind kind, const Value& params,
                                                  const std::optional<std::string>& digest, std::uint64_t head) {
  const Value* id = params.find("batchId");
  if (id == nullptr || id->is_null()) {
    // These two mean nothing without a batchId, so they are refused rather than ignored; null
    // counts as absent.
    for (auto key : {std::string_view("firstBaseSeq"), std::string_view("firstBaseEpoch")}) {
      const Value* v = params.find(key);
      if (v != nullptr && !v->is_null()) return std::unexpected(control::invalid_at(path_of(key), "only allowed with batchId"));
    }
    return std::nullopt;
  }
  if (!id->is_string()) return std::unexpected(control::invalid_at("/batchId", "a string"));
  const std::string_view batch_id = id->as_string();
  // `check_group` gives a value when the id breaks the grammar, so a true condition is the bad
  // case.
  if (qor_model::journal::check_group(batch_id)) {
    return std::unexpected(control::invalid_at("/batchId", "1-64 bytes of [A-Za-z0-9._:-]"));
  }
  auto base = read_uint(params, "baseSeq");
  if (!base) return std::unexpected(base.error());
  if (kind == AskKind::Step && !*base) return std::unexpected(control::invalid_at("/baseSeq", "required with batchId"));
  auto first = read_uint(params, "firstBaseSeq");
  if (!first) return std::unexpected(first.error());
  // A first attempt may send baseSeq alone. A retry that moves baseSeq on sends the old number as
  // firstBaseSeq.
  std::optional<std::uint64_t> fbs = *first ? *first : *base;
  if (!fbs) return std::unexpected(control::invalid_at("/firstBaseSeq", "required with batchId"));
  const Value* ep = params.find("firstBaseEpoch");
  if (ep == nullptr || ep->is_null()) {
    return std::unexpected(
        control::invalid_at("/firstBaseEpoch", "required with batchId (the openEpoch read beside firstBaseSeq)"));
  }
  if (!ep->is_string() || !is_hex16(ep->as_string())) {
    return std::unexpected(control::invalid_at("/firstBaseEpoch", "16 hex digits (an openEpoch)"));
  }
  // A number above the head cannot come from this log's present state, so the client is told to
  // resynchronise instead of getting invalid params. With head 40, firstBaseSeq 45 ends here;
  // firstBaseSeq 30 with baseSeq 25 fails on the next check.
  if (*fbs > head) {
    return std::unexpected(expired(fmt::format("firstBaseSeq {} is above the head {}: resynchronise", *fbs, head),
                                   Object{{"batchId", batch_id}, {"head", head}, {"reason", "aheadOfHead"}}));
  }
  if (*base && *fbs > **base) return std::unexpected(control::invalid_at("/firstBaseSeq", "above baseSeq"));
  // Without a digest a later request under this id could not be compared, so the request does not
  // go on.
  if (!digest) return std::unexpected(RpcError::internal());
  Ask ask;
  ask.batch_id = std::string(batch_id);
  ask.digest = *digest;
  ask.first_base_epoch = std::string(ep->as_string());
  if (const Value* g = params.find("group"); g != nullptr && g->is_string()) ask.group = std::string(g->as_string());
  ask.first_base_seq = *fbs;
  ask.kind = kind;
  return ask;
}

// Rebuilds a reply from the log entry alone. None means the entry's command does not fit the kind
// of request, so no reply can be made from it.
std::optional<Value> render(AskKind kind, const Entry& e) {
  using namespace qor_model::command;
  const Command* c = e.logged.command();
  switch (kind) {
    case AskKind::Submit:
      return Value(Object{{"result", submit_result(e)}, {"scope", Value(scope_of(e))}, {"seq", e.seq}});
    case AskKind::SubmitData:
      // The result is left empty even if the command inserted something.
      return Value(Object{{"result", Value::object()}, {"scope", Value(scope_of(e))}, {"seq", e.seq}});
    case AskKind::Step: {
      Object o{{"scope", Value(scope_of(e))}, {"seq", e.seq}};
      step_fields(e, o);
      return Value(std::move(o));
    }
    case AskKind::SceneDuplicate:
      if (const auto* s = c ? c->as<SceneInsert>() : nullptr; s && s->scene) {
        return Value(Object{{"name", s->scene->name}, {"sceneId", s->scene->id.str()}});
      }
      return std::nullopt;
    case AskKind::TrackCopy:
      if (const auto* t = c ? c->as<TrackInsert>() : nullptr; t && t->track) {
        return Value(Object{{"trackId", t->track->id.str()}});
      }
      return std::nullopt;
  }
  return std::nullopt;
}

std::string epoch_hex(const std::uint8_t (&bytes)[8]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(16);
  for (auto b : bytes) {
    // The high half goes first, so byte 0x3f gives "3f", and 8 bytes give the 16 digits that
    // `parse` asks for.
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// Each open draws a random epoch, which lets `miss_rule` tell numbers read in an earlier open. If
// no random bytes are available the open fails; there is no weaker fallback.
std::expected<BatchState, std::string> BatchState::opened(std::uint64_t seq) {
  std::uint8_t bytes[8] = {};
  if (!qor_ffi::os::getentropy(std::span<std::uint8_t>(bytes, 8))) return std::unexpected("getentropy(8)");
  return with_epoch(epoch_hex(bytes), seq);
}

BatchState BatchState::with_epoch(std::string epoch, std::uint64_t seq) {
  BatchState b;
  b.epoch_ = std::move(epoch);
  // The new store knows nothing of outcomes at or before `seq`, so the floor starts there.
  b.store_floor_seq_ = seq;
  return b;
}

const Stored* BatchState::find(std::string_view batch_id) const {
  auto it = stored_.find(batch_id);
  return it == stored_.end() ? nullptr : &it->second;
}

// Marks a repeated answer and adds the present head, which may be past the reply's own seq. A
// value that is not an object is returned unmarked.
Value BatchState::replayed(Value v, std::uint64_t head) const {
  if (auto* o = v.get_object()) {
    o->insert_or_assign("currentHeadSeq", head);
    o->insert_or_assign("openEpoch", epoch_);
    o->insert_or_assign("replayed", true);
  }
  return v;
}

// Asks the store first and then the history. None means neither knows the id, which does not yet
// prove that it never ran: that is for `miss_rule`.
std::expected<std::optional<Value>, RpcError> BatchState::lookup(const Ask& ask, const History& history,
                                                                 std::uint64_t head) const {
  if (const Stored* s = find(ask.batch_id)) {
    const bool advanced = s->landed.kind == Landed::Kind::Advanced;
    // The same id with another digest is a different request. A seq is given only if the first one
    // advanced the log.
    if (s->digest != ask.digest) return std::unexpected(reused(ask.batch_id, advanced ? std::optional(s->landed.seq) : std::nullopt));
    if (s->reply) {
      auto v = qor_json::parse(*s->reply);
      if (!v) return std::unexpected(RpcError::internal());
      return replayed(std::move(*v), head);
    }
    // The reply text was not kept, so it is rebuilt from the log. The entry must still carry this
    // batch id; an unchanged outcome wrote no entry and cannot be rebuilt.
    if (advanced) {
      auto e = history.entry(s->landed.seq);
      if (e && e->batch && e->batch->id == ask.batch_id) {
        if (auto r = render(ask.kind, *e)) return replayed(std::move(*r), head);
      }
    }
    return std::unexpected(
        expired(fmt::format("batchId {} ran, and its reply is no longer kept: resynchronise", quoted_id(ask.batch_id)),
                Object{{"batchId", ask.batch_id}, {"reason", "replyNotKept"}}));
  }
  // Reached when the store holds nothing for the id, for example after an eviction. The log entry
  // carries the digest as `req`, so reuse is still detected.
  auto e = history.batch_entry(ask.batch_id);
  if (!e) return std::nullopt;
  if (!e->batch || e->batch->req != ask.digest) return std::unexpected(reused(ask.batch_id, e->seq));
  auto r = render(ask.kind, *e);
  if (!r) return std::unexpected(RpcError::internal());
  return replayed(std::move(*r), head);
}

std::expected<void, RpcError> BatchState::in_flight_check(const Ask& ask, std::optional<std::uint64_t> skip) const {
  // The set is ordered by id and then token, and 0 is the lowest token, so this lands on the first
  // flight of the id.
  for (auto it = in_flight_.lower_bound(std::pair<std::string, std::uint64_t>(ask.batch_id, 0));
       it != in_flight_.end() && it->first.first == ask.batch_id; ++it) {
    // Lets a caller that is itself in flight pass over its own token. The first other flight
    // decides the answer.
    if (skip && it->first.second == *skip) continue;
    if (it->second != ask.digest) return std::unexpected(reused(ask.batch_id, std::nullopt));
    return std::unexpected(in_flight(ask.batch_id));
  }
  return {};
}

// An unknown id may run only if an earlier run would have left a trace. That takes the same open
// of the document, a log still complete after firstBaseSeq, and a store that has forgotten nothing
// from there on.
std::expected<void, RpcError> BatchState::miss_rule(const Ask& ask, const History& history, std::uint64_t head) const {
  const std::uint64_t fbs = ask.first_base_seq;
  if (ask.first_base_epoch != epoch_) {
    return std::unexpected(
        expired(fmt::format("firstBaseSeq {} was read in another open of the document: resynchronise", fbs),
                Object{{"batchId", ask.batch_id}, {"openEpoch", epoch_}, {"reason", "reopened"}}));
  }
  const std::uint64_t first_kept = history.first_kept_seq(head);
  // The first line an earlier run could have written. For firstBaseSeq 10 it is 11: a log kept
  // from 11 on passes, one kept from 12 on is refused. The maximum is held to avoid wrapping to 0.
  const std::uint64_t next = fbs == std::numeric_limits<std::uint64_t>::max() ? fbs : fbs + 1;
  if (next < first_kept) {
    return std::unexpected(
        expired(fmt::format("lines after firstBaseSeq {} may be trimmed (the log keeps {} on): resynchronise", fbs,
                            first_kept),
                Object{{"batchId", ask.batch_id}, {"firstKeptSeq", first_kept}, {"reason", "trimmed"}}));
  }
  // With the floor at 50, firstBaseSeq 51 passes. 50 passes only while the head is also 50, as
  // right after opening; once the head is 51 it is refused.
  if (fbs > store_floor_seq_ || (fbs == store_floor_seq_ && fbs == head)) return {};
  return std::unexpected(expired(
      fmt::format("a reply at or below seq {} may be forgotten: resynchronise", store_floor_seq_),
      Object{{"batchId", ask.batch_id},
             {"firstKeptSeq", first_kept},
             {"reason", "storeFloor"},
             {"storeFloorSeq", store_floor_seq_}}));
}

// The token tells apart flights of the same id. The caller must hand it back to `land`, or later
// requests with this id keep being answered as in flight or reused.
std::uint64_t BatchState::fly(const Ask& ask) {
  const std::uint64_t token = ++next_token_;
  in_flight_.emplace(std::pair(ask.batch_id, token), ask.digest);
  return token;
}

void BatchState::land(std::string_view batch_id, std::uint64_t token) {
  in_flight_.erase(std::pair<std::string, std::uint64_t>(std::string(batch_id), token));
}

// A lower bound of the compact JSON size, cut off at `limit`. {"a":[1,2]} counts 2 for the braces,
// 4 for the key with quotes and colon, 3 for brackets and comma and 2 for the digits: 11, its
// exact length. Longer numbers, literals and escapes make the real text longer.
std::uint64_t size_at_least(const Value& v, std::uint64_t limit) {
  std::uint64_t sum = 0;
  // Depth-first with an explicit stack so that deep replies cannot exhaust ours.
  std::vector<const Value*> todo{&v};
  // Stops as soon as the limit is reached, so a huge reply is not walked to its end.
  while (!todo.empty() && sum < limit) {
    const Value* x = todo.back();
    todo.pop_back();
    switch (x->type()) {
      case qor_json::Type::Null:
      case qor_json::Type::Boolean:
      case qor_json::Type::Number: sum += 1; break;
      case qor_json::Type::String: sum += x->as_string().size() + 2; break;
      case qor_json::Type::Array: {
        const auto& a = x->as_array();
        sum += 2 + (a.empty() ? 0 : a.size() - 1);
        for (const auto& e : a) todo.push_back(&e);
        break;
      }
      case qor_json::Type::Object: {
        const auto& o = x->as_object();
        sum += 2 + (o.empty() ? 0 : o.size() - 1);
        for (const auto& m : o) {
          sum += m.key.size() + 3;
          todo.push_back(&m.value);
        }
        break;
      }
    }
  }
  return std::min(sum, limit);
}

// Drops one entry from every index together: `stored_`, `by_order_`, its group or `ungrouped_`,
// and the byte count. Removing it from only some would leave the limits in `record` working on
// wrong numbers. An unknown order does nothing.
void BatchState::evict_order(std::uint64_t order) {
  auto bo = by_order_.find(order);
  if (bo == by_order_.end()) return;
  auto st = stored_.find(bo->second);
  if (st != stored_.end()) {
    const Stored& s = st->second;
    if (s.group) {
      if (auto g = groups_.find(*s.group); g != groups_.end()) {
        g->second.orders.erase(order);
        if (g->second.orders.empty()) groups_.erase(g);
      }
    }
    // `s` refers into the map, so its size and outcome must be used before the erase below.
    kept_bytes_ -= s.size;
    // An unchanged outcome cannot be rebuilt from the history once forgotten.
    if (s.landed.kind == Landed::Kind::Unchanged) store_floor_seq_ = std::max(store_floor_seq_, s.landed.seq);
    stored_.erase(st);
  }
  ungrouped_.erase(order);
  by_order_.erase(bo);
}

void BatchState::evict_id(const std::string& batch_id) {
  if (const Stored* s = find(batch_id)) evict_order(s->order);
}

void BatchState::record(const Ask& ask, bool unchanged, std::uint64_t seq, const Value& reply, Instant now) {
  // An earlier outcome under this id goes first, otherwise its bytes would stay counted and its
  // old order would remain indexed.
  evict_id(ask.batch_id);
  std::optional<std::string> kept;
  // The cheap bound spares writing out a reply that is too big anyway. The limit is one above the
  // cap so that "over" can be told from "exactly at the cap"; the written text is then measured
  // exactly.
  if (size_at_least(reply, kReplyCap + 1) <= kReplyCap) {
    std::string text;
    if (qor_json::write_compact(text, reply, qor_json::FloatForm::Canon) && text.size() <= kReplyCap) {
      text.shrink_to_fit();
      kept = std::move(text);
    }
  }
  const std::uint64_t order = ++next_order_;
  Stored s;
  s.landed = Landed{unchanged ? Landed::Kind::Unchanged : Landed::Kind::Advanced, seq};
  s.digest = ask.digest;
  s.first_base_seq = ask.first_base_seq;
  s.order = order;
  // Only groups named "plan:..." are tracked as groups; other names count as ungrouped. Each new
  // entry refreshes `touched` for its whole group.
  if (ask.group && ask.group->size() >= 5 && ask.group->starts_with("plan:")) {
    s.group = *ask.group;
    auto& g = groups_[*ask.group];
    g.orders.insert(order);
    g.touched = now;
  } else {
    ungrouped_.insert(order);
  }
  // Computed before `kept` is moved away, and stored so that the eviction subtracts exactly what
  // was added.
  s.size = ask.batch_id.size() + (kept ? kept->size() : 0) + ask.digest.size() + kEntryOverhead;
  s.reply = std::move(kept);
  by_order_.emplace(order, ask.batch_id);
  kept_bytes_ += s.size;
  stored_.insert_or_assign(ask.batch_id, std::move(s));

  while (kept_bytes_ > kKeptBytesCap && !by_order_.empty()) evict_order(by_order_.begin()->first);
  // The byte limit above evicts strictly by age. The entry limit prefers the oldest ungrouped
  // entry and turns to groups only when none is left.
  while (stored_.size() > kEntryCap) {
    if (!ungrouped_.empty()) {
      evict_order(*ungrouped_.begin());
      continue;
    }
    std::optional<std::uint64_t> oldest;
    for (const auto& [name, g] : groups_) {
      // A group touched within `kGroupSpare` is passed over, so work in progress keeps its
      // replies. Among the others, the group holding the oldest entry gives it up.
      if (g.orders.empty() || now - g.touched < kGroupSpare) continue;
      const std::uint64_t first = *g.orders.begin();
      if (!oldest || first < *oldest) oldest = first;
    }
    // If every group is spared the loop ends, and the store may stay above `kEntryCap` for now.
    if (!oldest) break;
    evict_order(*oldest);
  }
}

}  // namespace qor_engine_core::intent_batch
