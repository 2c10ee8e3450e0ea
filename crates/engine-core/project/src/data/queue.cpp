// The per-key queue of data writes, their finish as one "entity.setData"
// intent, the writer's data receipts and the switch of document that waits
// for them.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_ffi/console.hpp"
#include "qor_json/write.hpp"

namespace qor_engine_core::control::stored {

namespace {

using qor_json::Array;
using qor_json::Object;
using qor_model::entity_data::DataEntry;
using qor_model::journal::Logged;

// Marked retryable because the write never reached the document; abandon_data gives this error to
// every write it drops.
RpcError abandoned() {
  return RpcError::typed("WRITE_ABANDONED", "The document closed before this data write reached it",
                         Value(Object{{"retryable", Value(true)}}));
}

/// A switch waits for these: direct puts, queue heads and cache puts.
bool is_write(const Waiting& w) {
  // Pending copies count as writes as well. Reads do not hold up a switch: abandon_data answers
  // them when it goes ahead.
  return !std::holds_alternative<ReadJob>(w) && !std::holds_alternative<CacheReadJob>(w);
}

bool writes_pending(const ProjectDesk& d) {
  // The counter includes heads already sent to the writer, because it drops only when an operation
  // leaves its queue. The jobs are still searched for direct puts, cache puts and copies, which
  // have no queue.
  if (d.data.queued > 0) return true;
  return std::any_of(d.data.jobs.begin(), d.data.jobs.end(), [](const auto& kv) { return is_write(kv.second); });
}

/// The job leaves the collection's view of pending work too.
void forget_job(Session& e, std::uint64_t job) {
  if (e.proj) e.proj->data.jobs.erase(job);
}

/// The key's queue front, taken off; the counter and the batch token follow.
std::optional<Op> pop(Session& e, ProjectDesk& d, const QueueKey& key) {
  // Takes the operation off but leaves an emptied queue in the map; pump erases it on its next
  // round.
  auto it = d.data.queues.find(key);
  if (it == d.data.queues.end() || it->second.empty()) return std::nullopt;
  Op op = std::move(it->second.front());
  it->second.pop_front();
  if (d.data.queued > 0) --d.data.queued;
  if (op.batch && e.proj) e.proj->batches.land(op.batch->batch_id, op.token);
  return op;
}

// Clearing the reply makes a second call for the same operation do nothing, so one request is not
// answered twice.
void answer(Cx& cx, std::optional<Reply>& reply, Result r) {
  if (reply) cx.answer(std::move(*reply), std::move(r));
  reply.reset();
}

/// Every operation of one key's queue answered with the error.
void fail_queue(Session& e, ProjectDesk& d, Cx& cx, const QueueKey& key, const RpcError& err) {
  while (auto op = pop(e, d, key)) answer(cx, op->reply, std::unexpected(err));
}

// Gives None for no value and Some("...") with JSON escaping for a reference, so a conflict
// message can tell an absent key from any string.
std::string shown(const std::optional<std::string>& ref) {
  if (!ref) return "None";
  std::string out = "Some(";
  qor_json::append_string(out, *ref);
  out.push_back(')');
  return out;
}

Value scope_of(const qor_model::journal::Entry& entry) {
  Array a;
  for (const auto& s : entry.scope) a.emplace_back(s);
  return Value(std::move(a));
}

// Returns a copy, so the caller keeps what was known even if the map changes while the operation
// is finished.
std::optional<Learned> known_of(const Proj& p, const std::string& ref) {
  auto it = p.data.known.find(ref);
  if (it == p.data.known.end()) return std::nullopt;
  return Learned{ref, it->second.refs, it->second.ids};
}

/// The entry a write makes, or why it cannot.
std::expected<std::optional<DataEntry>, RpcError> entry_of(const Op& op, const std::optional<Learned>& known) {
  // An empty entry is a success here and means that the key is removed. The other two kinds need
  // the value's blobs and ids, and without them end in an internal error.
  if (std::holds_alternative<Remove>(op.what)) return std::nullopt;
  if (!known) return std::unexpected(RpcError::internal());
  // A stored value goes by the path the writer reported, a set reference by the one the caller
  // named.
  const std::string& path = std::holds_alternative<Store>(op.what) ? known->path : std::get<SetRef>(op.what).ref;
  auto ref = qor_model::entity_data::parse_data_ref(path);
  if (!ref) return std::unexpected(RpcError::internal());
  if (const auto* set = std::get_if<SetRef>(&op.what)) {
    // The caller may leave blobs and ids out. When given, they must equal the recorded lists in
    // content and order, and the recorded ones are what the entry gets.
    if (set->blobs && *set->blobs != known->blobs)
      return std::unexpected(data::params("/params/blobs", "blobs is not the value's (data.put's reply)"));
    if (set->ids) {
      std::vector<std::string> ids;
      for (const auto& id : known->ids) ids.push_back(id.str());
      if (*set->ids != ids)
        return std::unexpected(data::params("/params/ids", "ids is not the value's (data.put's reply)"));
    }
  }
  std::vector<qor_model::types::BlobRef> blobs;
  for (const auto& b : known->blobs)
    if (auto r = qor_model::entity_data::parse_store_path(b)) blobs.push_back(*r);
  return DataEntry{*ref, std::make_shared<const std::vector<qor_model::types::BlobRef>>(std::move(blobs)),
                   std::make_shared<const std::vector<qor_model::uuid::Uuid>>(known->ids), op.undo};
}

/// The distinct references the document's entity data holds, by recorded size.
std::uint64_t doc_data_bytes(const Proj& p) {
  // Collected in a set, so a value used by several entities counts once. References without a
  // recorded size add nothing to the sum.
  std::set<std::string> refs;
  const auto& doc = *p.document.project;
  for (const auto* d : doc.data_maps())
    for (const auto& [key, entry] : d->map()) refs.insert(entry.ref.str());
  std::uint64_t sum = 0;
  for (const auto& r : refs)
    if (auto it = p.data.sizes.find(r); it != p.data.sizes.end()) sum += it->second;
  return sum;
}

// The any_held hook may be unset, in which case no undo counts as waiting.
bool undo_waits(const Session& e) { return e.any_held && e.any_held(method::Batch::Step); }

/// Applies one write to the document and answers it.
void finish_op(Session& e, ProjectDesk& d, Cx& cx, Op op, const std::optional<Learned>& known) {
  // The reply is taken out first so that each exit below, including the fail lambda, answers
  // through one variable whatever becomes of the operation.
  std::optional<Reply> reply = std::move(op.reply);
  op.reply.reset();
  if (!e.proj) return answer(cx, reply, std::unexpected(no_project()));
  Proj& p = *e.proj;
  const QueueKey qk{data::target_key(op.target, p.document.project->id), op.key};
  auto fail = [&](const RpcError& err) {
    answer(cx, reply, std::unexpected(err));
    // No later write of the key may overtake one a retry will send again.
    if (data::retryable(err)) fail_queue(e, d, cx, qk, err);
  };
  // There are two layers: the outer one is an error in finding the entry, the inner one is empty
  // when the key holds nothing.
  auto held = data::doc_entry(*p.document.project, op.target, op.key);
  if (!held) return fail(held.error());
  const std::optional<std::string> held_ref = *held ? std::optional((*held)->ref.str()) : std::nullopt;
  // The condition is tested when the write is applied, not when it is queued, so it sees the
  // earlier writes of the same key. If two queued writes both expect A and the first stores B, the
  // second fails with DATA_CONFLICT and is told B.
  if (op.if_ref && *op.if_ref != held_ref) {
    std::string key;
    qor_json::append_string(key, op.key);
    return fail(RpcError::typed("DATA_CONFLICT",
                                fmt::format("the key {} holds {}, not {}", key, shown(held_ref), shown(*op.if_ref)),
                                Value(Object{{"ref", held_ref ? Value(*held_ref) : Value()}})));
  }
  auto entry = entry_of(op, known);
  if (!entry) return fail(entry.error());
  // A removal has no entry and skips the size limit.
  if (*entry) {
    const std::uint64_t added = [&] {
      auto it = p.data.sizes.find((*entry)->ref.str());
      return it == p.data.sizes.end() ? std::uint64_t{0} : it->second;
    }();
    // The document holds some of the recorded values: under the limit with
    // all of them, it is under the limit without being walked.
    const std::uint64_t all = p.data.sizes.total();
    // Testing `all` first keeps the unsigned subtraction from wrapping. With a limit of 100 and 70
    // recorded, an addition of 30 passes at once, while 40 exceeds the remaining 30 and makes the
    // document's own references be summed.
    if (all > kDocDataBytes || added > kDocDataBytes - all) {
      const std::uint64_t sum = doc_data_bytes(p) + added;
      if (sum > kDocDataBytes)
        return fail(
            model_rpc(qor_model::error::ModelError::limit(qor_model::error::LimitKind::DataBytes, kDocDataBytes, sum)));
    }
  }
  bool undo_fault = false;
#if QOR_LAB_HOOKS
  // Fires once per desk: the exchange marks the fault as spent, and the short circuit leaves the
  // mark alone while the setting is off.
  undo_fault = d.settings.undo_wait_fault && !std::exchange(d.data.undo_fault_spent, true);
#endif
  // Comes before the submit, so the document is unchanged when the caller is told to retry.
  if (undo_fault || undo_waits(e))
    return fail(RpcError::typed("WRITER_BUSY", "An undo is waiting; retry the data write",
                                Value(Object{{"retryable", Value(true)}})));
  // Read before the command is built, because the entry is moved into it and the reply still needs
  // the reference.
  const std::optional<std::string> new_ref = *entry ? std::optional((*entry)->ref.str()) : std::nullopt;
  qor_model::command::EntitySetData cmd{op.target, op.key,
                                        qor_model::entity_data::SetRequest{std::move(*entry), op.undo}};
  // A data write never waits for an import, and its batch id rides its line.
  request::Context rq;
  rq.actor = op.actor;
  rq.batch = op.batch;
  auto done = submit_with(e, cx, rq, Logged(qor_model::command::Command(std::move(cmd))), op.actor, std::nullopt,
                          op.group, nullptr);
  Result r;
  if (done) {
    // A cached value never outlives a written one.
    (void)writer_send(e, writer::msg::CacheWrite{data::cache_rel(op.target, p.document.project->id, op.key), nullptr});
    // A put is answered with the reference now held, null after a removal; other writes get an
    // empty result object instead.
    Object o{{"scope", scope_of(*done->entry)}, {"seq", Value(done->entry->seq)}};
    if (op.put) o.insert_or_assign("ref", new_ref ? Value(*new_ref) : Value());
    else o.insert_or_assign("result", Value::object());
    r = with_epoch(e, Value(std::move(o)));
  } else if (done.error().data && done.error().data->find("errorCode") &&
             done.error().data->find("errorCode")->get_string() == std::optional<std::string_view>("UNCHANGED")) {
    // The model reports a write that changes nothing as an UNCHANGED error. The caller sees a
    // success with changed false and the current head sequence.
    Object o{{"changed", Value(false)}, {"headSeq", Value(p.document.seq)}};
    if (op.put) o.insert_or_assign("ref", new_ref ? Value(*new_ref) : Value());
    r = with_epoch(e, Value(std::move(o)));
  } else {
    return fail(done.error());
  }
  // Reached only with a successful answer, as the failures have returned through fail. The flag is
  // true for an unchanged write. Pump looks this record up when the same batch is sent again.
  if (op.batch && e.proj) e.proj->batches.record(*op.batch, !done, e.proj->document.seq, *r, Clock::now());
  answer(cx, reply, std::move(r));
}

void stored_receipt(Session& e, ProjectDesk& d, Cx& cx, writer::rc::DataDone& r) {
  // Without a job there is nobody to answer, but a waiting switch still gets its chance to
  // proceed.
  auto taken = take_job(e, d, r.ticket);
  if (!taken) return switch_drained(e, d, cx);
  Waiting& job = *taken;
  writer::DataResult outcome = std::move(r.result);
  if (auto* done = std::get_if<writer::DataDone>(&outcome)) {
    // A value naming a blob the package does not hold is refused whole.
    for (const auto& b : done->blobs)
      if (!e.proj->known_blobs.contains(b)) {
        // The pointer tells the caller where in the value the blob is named, or the whole value if
        // the writer gave no place.
        auto ptr = done->pointers.find(b);
        outcome = writer::DataFail{writer::DataFail::Unheld{ptr == done->pointers.end() ? "/value" : ptr->second, b}};
        // The loop must end here: the assignment above has replaced the result that held the list
        // being walked.
        break;
      }
    // Fetched again because the check may have turned the result into a failure. Only an accepted
    // value is learned, so a refused one cannot later pass as confirmed.
    if (auto* still = std::get_if<writer::DataDone>(&outcome)) learn(e, *still);
  }
  if (auto* put = std::get_if<DirectPut>(&job)) {
    if (const auto* d = std::get_if<writer::DataDone>(&outcome)) {
      Array ids, blobs, warnings;
      for (const auto& b : d->blobs) blobs.emplace_back(b);
      for (const auto& id : d->ids) ids.emplace_back(id.str());
      for (const auto& w : d->warnings) warnings.push_back(w);
      cx.answer(std::move(put->reply), Value(Object{{"blobs", Value(std::move(blobs))},
                                                    {"ids", Value(std::move(ids))},
                                                    {"ref", Value(d->path)},
                                                    {"warnings", Value(std::move(warnings))}}));
    } else {
      cx.answer(std::move(put->reply), std::unexpected(data::fail_rpc(std::get<writer::DataFail>(outcome))));
    }
  } else if (auto* head = std::get_if<Head>(&job)) {
    const QueueKey key = head->key;
    // Only the front of a queue is ever sent to the writer, so the front is the operation this
    // receipt belongs to.
    if (auto op = pop(e, d, key)) {
      if (const auto* stored = std::get_if<writer::DataDone>(&outcome))
        finish_op(e, d, cx, std::move(*op), Learned{stored->path, stored->blobs, stored->ids});
      else answer(cx, op->reply, std::unexpected(data::fail_rpc(std::get<writer::DataFail>(outcome))));
    }
    // Runs after a failure too: a value the writer refused fails its own operation, and the next
    // write of the key still gets its turn.
    pump(e, d, cx, key);
  }
  switch_drained(e, d, cx);
}

void cache_put_receipt(Session& e, ProjectDesk& d, Cx& cx, writer::rc::CachePut& r) {
  auto job = take_job(e, d, r.ticket);
  if (!job) {
    if (e.proj) switch_drained(e, d, cx);
    return;
  }
  if (auto* put = std::get_if<CachePutJob>(&*job)) {
    if (r.result) cx.answer(std::move(put->reply), Value(Object{{"cached", Value(true)}}));
    else cx.answer(std::move(put->reply), std::unexpected(r.result.error()));
  }
  switch_drained(e, d, cx);
}

// Completes a read that found some values missing from memory. Reads do not hold a switch, so
// there is no drain check at the end.
void read_receipt(Session& e, ProjectDesk& d, Cx& cx, writer::rc::DataRead& r) {
  auto job = take_job(e, d, r.ticket);
  auto* read = job ? std::get_if<ReadJob>(&*job) : nullptr;
  if (!read) return;
  Proj& p = *e.proj;
  std::map<std::string, data::Bytes> got;
  for (auto& [path, bytes] : r.values) {
    // A value the writer could not supply is skipped and its item stays without bytes; the rest of
    // the read is still answered.
    if (!bytes) continue;
    p.data.lru.put(path, bytes);
    p.data.sizes.set(path, bytes->size());
    got.insert_or_assign(path, bytes);
  }
  auto fill = [&got](const std::optional<std::string>& path, data::Bytes& bytes) {
    // Items that already have their bytes keep them; just the gaps are filled from the receipt.
    if (bytes || !path) return;
    if (auto g = got.find(*path); g != got.end()) bytes = g->second;
  };
  if (auto* items = std::get_if<std::vector<data::PathItem>>(&read->read))
    for (auto& item : *items) fill(item.path, item.bytes);
  else
    for (auto& item : std::get<std::vector<data::KeyItem>>(read->read)) fill(item.path, item.bytes);
  data::answer_read(cx, std::move(read->reply), read->read, {}, p.data.sizes, d.settings.read_budget);
}

void cache_read_receipt(Session& e, ProjectDesk& d, Cx& cx, writer::rc::CacheRead& r) {
  auto job = take_job(e, d, r.ticket);
  auto* read = job ? std::get_if<CacheReadJob>(&*job) : nullptr;
  if (!read) return;
  std::vector<data::KeyItem> rows;
  // Keys and values are matched by position, and the shorter list decides how many rows are
  // answered. Cached values are not entered in the size or value records that read_receipt keeps
  // up to date.
  for (std::size_t i = 0; i < std::min(read->keys.size(), r.values.size()); ++i)
    rows.push_back(data::KeyItem{read->keys[i], std::nullopt, r.values[i], std::nullopt, false});
  data::answer_read(cx, std::move(read->reply), data::Read(std::move(rows)), {}, {}, std::nullopt);
}

/// Every data write answered with the error, reads too when `reads` is given.
std::size_t fail_all(Session& e, ProjectDesk& d, Cx& cx, const RpcError& writes, const std::optional<RpcError>& reads) {
  std::size_t count = 0;
  // The containers are emptied before anything is answered, so the loops walk local ones. That
  // also lets a kept read be put back into d.data.jobs during the second loop.
  auto queues = std::move(d.data.queues);
  d.data.queues.clear();
  for (auto& [key, q] : queues)
    for (auto& op : q) {
      ++count;
      if (op.batch && e.proj) e.proj->batches.land(op.batch->batch_id, op.token);
      answer(cx, op.reply, std::unexpected(writes));
    }
  d.data.queued = 0;
  auto jobs = std::move(d.data.jobs);
  d.data.jobs.clear();
  for (auto& [id, job] : jobs) {
    forget_job(e, id);
    std::visit(
        [&](auto& j) {
          using T = std::decay_t<decltype(j)>;
          // Counted once, with its queue: three writes of one key with the first at the writer
          // give 3, not 4.
          if constexpr (std::is_same_v<T, Head>) {
            // Its operation was answered with its queue.
          } else if constexpr (std::is_same_v<T, ReadJob> || std::is_same_v<T, CacheReadJob>) {
            // With no error for reads, the job goes back under its old ticket and a later receipt
            // can still find it.
            if (reads) cx.answer(std::move(j.reply), std::unexpected(*reads));
            else d.data.jobs.emplace(id, std::move(j));
          } else {
            ++count;
            if constexpr (std::is_same_v<T, PendingCopy>) {
              if (j.batch && e.proj) e.proj->batches.land(j.batch->batch_id, j.token);
              if (j.reply) cx.answer(std::move(*j.reply), std::unexpected(writes));
            } else {
              cx.answer(std::move(j.reply), std::unexpected(writes));
            }
          }
        },
        job);
  }
  return count;
}

}  // namespace

// Receipt handlers use this to claim their job, and a returned job guarantees an open project.
// With no project open the job is left where it is.
std::optional<Waiting> take_job(Session& e, ProjectDesk& d, std::uint64_t ticket) {
  auto it = d.data.jobs.find(ticket);
  if (it == d.data.jobs.end() || !e.proj) return std::nullopt;
  Waiting job = std::move(it->second);
  d.data.jobs.erase(it);
  forget_job(e, ticket);
  return job;
}

/// What a receipt's value taught: recorded for later reads, sets and collections.
void learn(Session& e, const writer::DataDone& d) {
  // Needs an open project; the callers get that from take_job. The stored value's own path is
  // added to the known blobs, along with its references, size and bytes.
  Proj& p = *e.proj;
  p.known_blobs.insert(d.path);
  p.data.known.insert_or_assign(d.path, data::Known{d.blobs, d.ids, wall(e)});
  p.data.sizes.set(d.path, d.len);
  p.data.lru.put(d.path, d.bytes);
}

bool confirmed_lately(const Session& e, const std::string& ref) {
  if (!e.proj) return false;
  auto it = e.proj->data.known.find(ref);
  if (it == e.proj->data.known.end()) return false;
  const auto now = wall(e);
  // Half the grace period leaves the other half for the write to reach the document before the
  // value's age matters: with a grace of 60 minutes, 29 passes and 30 does not. A time ahead of
  // the clock counts as recent, which also keeps the difference from going below zero.
  return it->second.at > now || now - it->second.at < std::chrono::duration_cast<data::GcTime>(data::kGrace) / 2;
}

// The collection clock, so that what a write taught ages as the collection sees it.
data::GcTime wall(const Session& e) {
  return std::chrono::duration_cast<data::GcTime>(e.gc_sched.clock.wall().time_since_epoch());
}

// The closing test comes before the read-only and package tests, so a write made during a switch
// gets a retryable error rather than a lasting refusal.
std::expected<void, RpcError> data_writable(const Session& e, const ProjectDesk& d) {
  if (!e.proj) return std::unexpected(no_project());
  if (d.data.switch_request)
    return std::unexpected(RpcError::typed("ENGINE_BUSY",
                                           "The project is closing; retry the data write after the switch",
                                           Value(Object{{"retryable", Value(true)}, {"why", Value("closing")}})));
  if (auto why = e.proj->read_only()) return std::unexpected(read_only(*why));
  if (!e.proj->path) return std::unexpected(read_only("entity data needs a package: its values live in data/"));
  return {};
}

std::expected<void, RpcError> writer_send(Session& e, writer::ToWriter m) { return send(e, std::move(m)); }

// One counter numbers the jobs of all kinds, so a ticket alone identifies an entry in d.data.jobs.
std::uint64_t next_job(Session& e) { return ++e.job_seq; }

void enqueue(Session& e, ProjectDesk& d, Cx& cx, Op op, Reply reply) {
  if (!e.proj) return cx.answer(std::move(reply), std::unexpected(no_project()));
  // The bound is on all keys together and includes heads that are at the writer. A refused write
  // has taken no batch token and no place in a queue.
  if (d.data.queued >= kQueuedMax)
    return cx.answer(std::move(reply), std::unexpected(data::busy("Too many data writes are queued; retry")));
  Proj& p = *e.proj;
  op.reply.emplace(std::move(reply));
  // The bound above holds it now, not its connection's: the requests behind
  // it on the same connection are read and served while it waits for the writer.
  op.reply->set_aside();
  if (op.batch) op.token = p.batches.fly(*op.batch);
  ++d.data.queued;
  // Order is kept per target and key: writes to one key wait for each other, writes to different
  // keys do not.
  const QueueKey key{data::target_key(op.target, p.document.project->id), op.key};
  auto& q = d.data.queues[key];
  q.push_back(std::move(op));
  // Only the first write of an idle key starts the queue; later ones are picked up by the pump
  // that follows the head's receipt. `q` must not be used after the call, which may erase the
  // queue.
  if (q.size() == 1) pump(e, d, cx, key);
}

// Finishes writes from the front until one has to wait for the writer or the queue is empty. The
// project and the queue are looked up afresh each round, as finishing an operation can change
// both.
void pump(Session& e, ProjectDesk& d, Cx& cx, const QueueKey& key) {
  while (e.proj) {
    Proj& p = *e.proj;
    auto it = d.data.queues.find(key);
    if (it == d.data.queues.end()) return;
    if (it->second.empty()) {
      d.data.queues.erase(it);
      return;
    }
    Op& head = it->second.front();
    // One operation per key is at the writer at a time; this is what keeps the writes of a key in
    // order.
    if (head.in_flight) return;
    if (head.batch) {
      auto kept = p.batches.lookup(*head.batch, p.document.history, p.document.seq);
      // A failed lookup is answered with its error and a batch already recorded with its kept
      // answer. Either way the write is not applied again; an empty result lets it go on.
      if (!kept || *kept) {
        auto op = pop(e, d, key);
        answer(cx, op->reply, kept ? Result(std::move(**kept)) : Result(std::unexpected(kept.error())));
        continue;
      }
      if (auto ok = p.batches.in_flight_check(*head.batch, head.token); !ok) {
        auto op = pop(e, d, key);
        answer(cx, op->reply, std::unexpected(ok.error()));
        continue;
      }
    }
    std::optional<writer::ToWriter> message;
    std::shared_ptr<const Value> value;
    // The number is only previewed here, since the message has to carry it. next_job below claims
    // the same one, so nothing in between may start another job.
    const std::uint64_t job = e.job_seq + 1;
    if (const auto* s = std::get_if<Store>(&head.what)) {
      value = s->value;
      message = writer::msg::PutData{s->value, job};
    } else if (const auto* set = std::get_if<SetRef>(&head.what); set && !confirmed_lately(e, set->ref)) {
      message = writer::msg::ConfirmData{set->ref, job};
    }
    // A removal, or a reference confirmed lately, needs nothing from the writer and is applied at
    // once. A stored value goes to the writer every time.
    if (!message) {
      std::optional<Learned> known;
      if (const auto* set = std::get_if<SetRef>(&head.what)) known = known_of(p, set->ref);
      auto op = pop(e, d, key);
      finish_op(e, d, cx, std::move(*op), known);
      continue;
    }
    next_job(e);
    if (auto s = writer_send(e, std::move(*message)); !s) {
      auto op = pop(e, d, key);
      answer(cx, op->reply, std::unexpected(s.error()));
      // The writes behind it fail with the same error, so none overtakes the one the caller may
      // send again. The next round finds the queue empty and erases it.
      fail_queue(e, d, cx, key, s.error());
      continue;
    }
    head.in_flight = true;
    head.job = job;
    d.data.jobs.emplace(job, Head{key});
    // The collection can see the value while it is on its way; for a confirmation the pointer is
    // null.
    p.data.jobs[job].push_back(data::Job{std::move(value)});
    return;
  }
}

// Returns true when the receipt was one of the data kinds, even if its job was already gone, and
// false to leave it to the caller.
bool receipt(Session& e, ProjectDesk& d, Cx& cx, writer::Receipt& r) {
  namespace rc = writer::rc;
  if (auto* s = std::get_if<rc::DataDone>(&r)) return stored_receipt(e, d, cx, *s), true;
  if (auto* c = std::get_if<rc::CachePut>(&r)) return cache_put_receipt(e, d, cx, *c), true;
  if (auto* s = std::get_if<rc::DataRead>(&r)) return read_receipt(e, d, cx, *s), true;
  if (auto* c = std::get_if<rc::CacheRead>(&r)) return cache_read_receipt(e, d, cx, *c), true;
  if (auto* s = std::get_if<rc::DataRemapped>(&r)) return copy_remapped(e, d, cx, *s), true;
  return false;
}

std::optional<RpcError> switch_held(const ProjectDesk& d) {
  if (!d.data.switch_request) return std::nullopt;
  return RpcError::typed("ENGINE_BUSY", "The project is closing; retry",
                         Value(Object{{"retryable", Value(true)}, {"why", Value("closing")}}));
}

// True means the request was taken: parked until the writes drain, or answered as busy because
// another switch is already parked. False lets the caller carry out the switch now.
bool holds_switch(Session& e, ProjectDesk& d, Cx& cx, qor_wire::service::Request& rq) {
  if (auto held = switch_held(d)) {
    cx.answer(std::move(rq.reply), std::unexpected(std::move(*held)));
    return true;
  }
  if (!e.proj || !writes_pending(d)) return false;
  d.data.switch_request.emplace(std::move(rq));
  d.data.switch_deadline = e.now() + kSwitchWait;
  return true;
}

void switch_drained(Session& e, ProjectDesk& d, Cx& cx) {
  if (!d.data.switch_request) return;
  const bool late = e.now() >= d.data.switch_deadline;
  if (writes_pending(d) && !late) return;
  // With everything drained in time this counts zero, but it still answers the reads that are
  // pending on the old document.
  const std::size_t count = abandon_data(e, d, cx);
  if (count > 0)
    qor_ffi::console::err(
        "qor-core: {} data writes abandoned at a switch of document (the writer did not drain them in time)", count);
  // The parked request is cleared before it is sent round again; otherwise holds_switch would find
  // it and refuse it as busy.
  auto rq = std::move(*d.data.switch_request);
  d.data.switch_request.reset();
  e.redispatch(cx, std::move(rq));
}

// Writes get the retryable abandoned error, while reads are told that there is no project.
std::size_t abandon_data(Session& e, ProjectDesk& d, Cx& cx) { return fail_all(e, d, cx, abandoned(), no_project()); }

void document_switch(Session& e, ProjectDesk& d, Cx& cx) {
  if (const std::size_t count = abandon_data(e, d, cx); count > 0)
    qor_ffi::console::err("qor-core: {} data writes abandoned at a switch of document", count);
}

void tick(Session& e, ProjectDesk& d, Cx& cx) {
  // With the writer gone no receipt will come, so the writes fail now instead of waiting. Reads
  // are given no error and stay in the job list.
  if (e.writer_gone && (d.data.queued > 0 || !d.data.jobs.empty()))
    (void)fail_all(e, d, cx, read_only("the writer thread is gone"), std::nullopt);
  // Expired copies go first, so a switch that was waiting only for them proceeds in the same tick.
  copy_tick(e, d, cx);
  switch_drained(e, d, cx);
}

void stop(Session& e, ProjectDesk& d) {
  // The count is of the operations still queued; a queue's head already at
  // the writer is in flight, reported by the line but not counted.
  std::size_t queued = 0;
  for (const auto& [key, q] : d.data.queues)
    queued += static_cast<std::size_t>(std::count_if(q.begin(), q.end(), [](const Op& op) { return !op.in_flight; }));
  // A copy, direct put or cache put has no queue entry, so the line can be printed with a count of
  // 0.
  const bool writing =
      std::any_of(d.data.jobs.begin(), d.data.jobs.end(), [](const auto& kv) { return is_write(kv.second); });
  if (e.proj && (queued > 0 || writing))
    qor_ffi::console::err(
        "qor-core: stop: data writes in flight abandoned ({} queued): their values are not in the document", queued);
  // The entries are dropped without an answer from here; the console line is the only report.
  d.data.queues.clear();
  d.data.jobs.clear();
  d.data.queued = 0;
}

}  // namespace qor_engine_core::control::stored
