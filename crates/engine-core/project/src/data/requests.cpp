// The write requests of stored data: their parameters, in the order the
// refusals are checked, and the road each takes (the key's queue, a direct
// put, or the entity's cache).
#include <fmt/core.h>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_json/write.hpp"
#include "qor_model/journal/entry.hpp"

namespace qor_engine_core::control::stored {

namespace {

using qor_json::Object;
using qor_model::entity_data::DataTarget;

/// A value of params taken out (params that are not an object have none).
std::optional<Value> take(const Value& params, std::string_view name) {
  const Value* v = params.find(name);
  if (v == nullptr) return std::nullopt;
  // A copy, so the caller may move from it while params stays whole for op_params. A null value
  // comes back as a Value, not as nullopt, which lets the callers tell a delete from a missing
  // value.
  return *v;
}

/// The key's text, checked.
std::expected<std::string, RpcError> key_at(const Value* v, std::string_view path, std::string_view not_text) {
  if (v == nullptr || !v->is_string()) return std::unexpected(data::params(path, not_text));
  if (auto why = qor_model::entity_data::check_key(v->as_string())) return std::unexpected(data::params(path, *why));
  return std::string(v->as_string());
}

/// The operation's parameters: target, key, undo, ifRef and group.
std::expected<Op, RpcError> op_params(const request::Context& rq, const Value& params, What what, bool put) {
  // Fields are checked one after another and the first bad one is the refusal, so this order
  // decides which error a request with several faults gets.
  auto target = target_of(params);
  if (!target) return std::unexpected(target.error());
  auto key = key_at(params.find("key"), "/key", "key (a string) is required");
  if (!key) return std::unexpected(key.error());
  Op op;
  op.target = *target;
  op.key = std::move(*key);
  if (const Value* u = params.find("undo"); u && !u->is_null()) {
    if (!u->is_bool()) return std::unexpected(data::params("/undo", "undo is a boolean"));
    op.undo = u->as_bool();
  }
  // Three cases: an absent ifRef leaves if_ref unset, null sets it to an empty inner value, and a
  // ref sets it to that text. Unlike undo and group, null here is not the same as absent.
  if (const Value* r = params.find("ifRef")) {
    if (r->is_null()) {
      // emplace fills the outer optional with an empty inner one; assigning nullopt would clear
      // the outer one and make null look like an absent ifRef.
      op.if_ref.emplace(std::nullopt);
    } else if (r->is_string() && qor_model::entity_data::parse_data_ref(r->as_string())) {
      op.if_ref.emplace(std::string(r->as_string()));
    } else {
      return std::unexpected(data::params("/ifRef", "ifRef is data/<sha256>.json or null"));
    }
  }
  if (const Value* g = params.find("group"); g && !g->is_null()) {
    if (!g->is_string()) return std::unexpected(data::params("/group", "group must be a string"));
    if (auto why = qor_model::journal::check_group(g->as_string()))
      return std::unexpected(data::params("/group", *why));
    op.group = std::string(g->as_string());
  }
  // The actor comes from the request's context, never from the parameters.
  op.actor = rq.actor;
  op.what = std::move(what);
  op.put = put;
  return op;
}

/// A blobs or ids list of a set: absent or null is none; else strings only.
std::expected<std::optional<std::vector<std::string>>, RpcError> text_list(const Value& params, std::string_view name) {
  const Value* v = params.find(name);
  // This nullopt is a success holding no list. An empty array gives a list of no entries instead,
  // so the two stay distinct.
  if (v == nullptr || v->is_null()) return std::nullopt;
  const std::string path = fmt::format("/params/{}", name);
  if (!v->is_array()) return std::unexpected(data::params(path, "expected an array"));
  std::vector<std::string> out;
  for (const auto& x : v->as_array()) {
    // The refusal points at the list as a whole, not at the entry that is not text.
    if (!x.is_string()) return std::unexpected(data::params(path, "expected strings"));
    out.emplace_back(x.as_string());
  }
  return out;
}

// Nothing is queued here. The operation is built for its checked target and key, and Remove is
// just a filler. Undo, ifRef and group are still checked, so a malformed one refuses a cache write
// too.
Result cache_put(Session& e, ProjectDesk& d, Cx& cx, Call& c, std::optional<Value> value) {
  auto op = op_params(c.rq, c.params, Remove{}, false);
  if (!op) return std::unexpected(op.error());
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  auto held = data::doc_entry(*p.document.project, op->target, op->key);
  if (!held) return std::unexpected(held.error());
  const QueueKey qk{data::target_key(op->target, p.document.project->id), op->key};
  // Both places count as truth: a key whose first write is still queued may have no entry in the
  // document yet, so the document alone would not show it.
  if (*held != nullptr || d.data.queues.contains(qk)) {
    std::string quoted;
    // The message shows the key as a JSON string, with quotes and control characters escaped; the
    // error's data carries it unchanged.
    qor_json::append_string(quoted, op->key);
    return std::unexpected(
        RpcError::typed("PERSIST_MISMATCH",
                        fmt::format("the key {} holds truth: a cache write never shadows it", quoted),
                        Value(Object{{"key", Value(op->key)}})));
  }
  // Comes after the truth check, so a request without a value on a key that holds truth gets
  // PERSIST_MISMATCH.
  if (!value) return std::unexpected(data::params("/value", "value is required (null deletes)"));
  std::string rel = data::cache_rel(op->target, p.document.project->id, op->key);
  // A delete has no job: it is answered as soon as the message is sent, without waiting for the
  // writer, and the call keeps its reply.
  if (value->is_null()) {
    if (auto s = writer_send(e, writer::msg::CacheWrite{std::move(rel), nullptr}); !s)
      return std::unexpected(s.error());
    return Value(Object{{"cached", Value(true)}});
  }
  const std::uint64_t job = next_job(e);
  if (auto s = writer_send(e, writer::msg::CachePut{std::move(rel), std::move(*value), job}); !s)
    return std::unexpected(s.error());
  // The reply is taken after the send, so a failed send can still be returned as this call's
  // error.
  d.data.jobs.emplace(job, CachePutJob{take_reply(c)});
  (void)cx;
  return Value();
}

}  // namespace

std::expected<DataTarget, RpcError> target_of(const Value& params) {
  static const Value kNull;
  const Value* t = params.find("target");
  // An absent target is passed on as null, so de_target_params decides both cases. The static null
  // makes both arms constant references and avoids a copy.
  auto got = qor_model::entity_data::de_target_params(t ? *t : kNull);
  if (got) return *got;
  // The model's pointer is relative to the target, so it gets a prefix: /x becomes /target/x.
  // Other errors are converted by model_rpc.
  if (const auto* bad = got.error().as<qor_model::error::InvalidParams>())
    return std::unexpected(data::params(fmt::format("/target{}", bad->pointer), bad->why));
  return std::unexpected(model_rpc(got.error()));
}

// The call must still hold its reply, so this may run once per call. Moving out of the reply would
// leave c.reply set; the reset is what shows that it is gone.
Reply take_reply(Call& c) {
  Reply r = std::move(*c.reply);
  c.reply.reset();
  return r;
}

bool is_set_data(const Value& params) {
  const Value* c = params.find("command");
  return c != nullptr && c->is_string() && c->as_string() == "entity.setData";
}

Result data_put(Session& e, ProjectDesk& d, Cx&, Call& c) {
  if (auto ok = data_writable(e, d); !ok) return std::unexpected(ok.error());
  auto value = take(c.params, "value");
  if (!value) return std::unexpected(data::params("/value", "value is required"));
  // Shared, so the writer's message and the project's job entry hold the same value without a
  // second copy. A null is stored like any other value here, not read as a delete.
  auto shared = std::make_shared<const Value>(std::move(*value));
  const std::uint64_t job = next_job(e);
  if (auto s = writer_send(e, writer::msg::PutData{shared, job}); !s) return std::unexpected(s.error());
  d.data.jobs.emplace(job, DirectPut{take_reply(c)});
  // The same job number is used in two tables: the desk's holds the reply, the project's holds the
  // value.
  e.proj->data.jobs[job].push_back(data::Job{std::move(shared)});
  return Value();
}

Result entity_put_data(Session& e, ProjectDesk& d, Cx& cx, Call& c) {
  // Whether a value is there is judged later, since cache_put makes its other checks before that
  // one.
  auto value = take(c.params, "value");
  if (auto ok = data_writable(e, d); !ok) return std::unexpected(ok.error());
  bool cache = false;
  // An absent persist means truth; a present one must match one of the two words exactly.
  if (const Value* persist = c.params.find("persist")) {
    const auto word = persist->get_string();
    if (word == std::optional<std::string_view>("cache")) cache = true;
    else if (word != std::optional<std::string_view>("truth"))
      return std::unexpected(data::params("/persist", "persist is \"truth\" or \"cache\""));
  }
  if (cache) return cache_put(e, d, cx, c, std::move(value));
  if (!value) return std::unexpected(data::params("/value", "value is required (null deletes)"));
  // Null stays a Remove and anything else becomes a Store, so a stored JSON null cannot be written
  // this way.
  What what = Remove{};
  if (!value->is_null()) what = Store{std::make_shared<const Value>(std::move(*value))};
  auto op = op_params(c.rq, c.params, std::move(what), true);
  if (!op) return std::unexpected(op.error());
  enqueue(e, d, cx, std::move(*op), take_reply(c));
  return Value();
}

Result entity_set_data(Session& e, ProjectDesk& d, Cx& cx, Call& c) {
  if (auto ok = data_writable(e, d); !ok) return std::unexpected(ok.error());
  if (const Value* b = c.params.find("baseSeq"); b && !b->is_null())
    return std::unexpected(
        data::params("/baseSeq", "entity.setData orders by its key's queue (ifRef is its check), not by baseSeq"));
  const Value* given = c.params.find("params");
  // A copy, because the group is added to it below while the client's own object must stay as sent
  // for the unknown field check.
  Value inner = given ? *given : Value::object();
  // The group stands beside params in the request, but op_params looks for it in the object it is
  // given. The outer group replaces one inside.
  if (inner.is_object())
    if (const Value* g = c.params.find("group")) inner.as_object().insert_or_assign("group", *g);
  What what = Remove{};
  // Points into inner, so the group has to be inserted before this line: adding a member later
  // could leave the pointer dangling.
  const Value* ref = inner.find("ref");
  if (ref == nullptr) return std::unexpected(data::params("/params/ref", "ref is required (null deletes)"));
  if (ref->is_string() && qor_model::entity_data::parse_data_ref(ref->as_string())) {
    auto blobs = text_list(inner, "blobs");
    if (!blobs) return std::unexpected(blobs.error());
    auto ids = text_list(inner, "ids");
    if (!ids) return std::unexpected(ids.error());
    what = SetRef{std::string(ref->as_string()), std::move(*blobs), std::move(*ids)};
  } else if (ref->is_null()) {
    // Empty lists are accepted with a delete; a list with entries is refused.
    for (auto name : {std::string_view("blobs"), std::string_view("ids")}) {
      const Value* v = inner.find(name);
      if (v && v->is_array() && !v->as_array().empty())
        return std::unexpected(
            data::params(fmt::format("/params/{}", name), "a delete (ref null) lists no blobs and no ids"));
    }
  } else {
    return std::unexpected(data::params("/params/ref", "expected data/<sha256>.json or null"));
  }
  // Checks the object as sent, not inner, which may hold the added group. A group placed inside
  // params is therefore refused as unknown.
  if (given && given->is_object()) {
    static constexpr std::string_view kKnown[] = {"target", "key", "ref", "blobs", "ids", "undo", "ifRef"};
    for (const auto& m : given->as_object())
      if (std::find(std::begin(kKnown), std::end(kKnown), m.key) == std::end(kKnown))
        return std::unexpected(data::params(fmt::format("/params/{}", m.key), "unknown field"));
  }
  auto op = op_params(c.rq, inner, std::move(what), false);
  if (!op) return std::unexpected(op.error());
  // Moves the batch from the request to the operation and leaves none behind, so one of the two
  // holds it.
  op->batch = std::exchange(c.rq.batch, std::nullopt);
  enqueue(e, d, cx, std::move(*op), take_reply(c));
  return Value();
}

}  // namespace qor_engine_core::control::stored
