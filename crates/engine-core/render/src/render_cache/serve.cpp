/*
 * Answers requests about the render cache and keeps the index of its records for the open project.
 * A request that needs a scene's basis is parked in an Ask and sent by ask_basis; one that needs
 * disk work is parked in a Pending, queued, and sent by pump, one job at a time. wake brings the
 * results back to basis_done and record_done, which answer the parked reply, update the index and
 * send the next job. rc_ensure ties the index to the current project and folder, and rc_tick
 * repeats what could not be sent and ends long waits. All of this shares desk.rc.
 */
#include "qor_engine_core/render/render_cache_serve.hpp"

#include <fmt/core.h>
#include <algorithm>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/render/renders_serve.hpp"
#include "qor_ffi/console.hpp"
#include "qor_log/quoted.hpp"

namespace qor_engine_core::render_cache {

using control::Result;
using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;

namespace {

constexpr std::string_view kLoading = "the render cache's records are still loading";
constexpr std::string_view kBasisFull = "the basis worker's queue is full";
constexpr std::string_view kRenderFull = "the render thread cannot take the cache's work";
constexpr std::size_t kMaxItems = 256;

// Returns copies, so an ask can carry them while the index goes on changing.
std::vector<Record> all_records(const Index& ix) {
  std::vector<Record> out;
  for (const auto& [name, r] : ix.records) out.push_back(r);
  return out;
}

// Keeps the order of the records, since the worker's answers are matched to them by position.
std::vector<BasisItem> items_of(const std::vector<Record>& records) {
  std::vector<BasisItem> out;
  for (const auto& r : records) out.push_back({r.scene_id, r.options});
  return out;
}

// A record holds while its scene still renders to its basis and it is not marked stale.
bool holds_now(const Record& r, const std::optional<std::string>& key) { return key && *key == r.basis && !r.stale; }

std::optional<std::string> scene_key(control::Session& session, render::RenderDesk&, const Value& params) {
  const Value* v = params.find("sceneId");
  if (v == nullptr || !v->is_string()) return std::nullopt;
  // A scene found in the project gives its id as the project writes it. Otherwise the text is used
  // as it came, so records of a scene no longer in the project can still be matched.
  if (session.proj)
    if (auto id = facade::scene_of(*session.proj->document.project, v->as_string())) return id->str();
  return std::string(v->as_string());
}

// Results can arrive after the project was switched; this keeps them out of the new project's
// index.
bool current(const RcState& s, const std::string& document_id) {
  return s.index && s.index->project.str() == document_id;
}

// ------------------------------------------------------------ records work

void fail(Cx& cx, Pending& p, RpcError err) {
  std::visit(
      [&](auto& v) {
        // Decided per type when compiled: a pending kind without a reply, such as the one for
        // loading, has nobody to tell and is passed over.
        if constexpr (requires { v.reply; }) cx.answer(std::move(v.reply), std::unexpected(std::move(err)));
      },
      p);
}

// The records work runs on the scene render worker, in order with its renders.
bool offer_record_work(control::Session& session, render::RenderDesk& desk, RecordJob& job) {
  auto worker = render::render_thread(session, desk);
  if (!worker) {
    qor_ffi::console::err("qor-core: {}", worker.error());
    return false;
  }
  return (*worker)->send(bounce::Work{std::move(job)});
}

// Sends the next job unless one is in flight. Running one at a time makes the index changes follow
// the disk changes in the same order.
void pump(control::Session& session, render::RenderDesk& desk, Cx& cx) {
  auto& s = desk.rc;
  if (s.in_flight || s.queue.empty()) return;
  auto [job, pend] = std::move(s.queue.front());
  s.queue.pop_front();
  // Copied now, because the offer below moves the job away.
  const std::uint64_t n = job.ask;
  // A job that cannot be sent is dropped and its requester is told so. The jobs behind it stay
  // queued for the next pump.
  if (!offer_record_work(session, desk, job)) return fail(cx, pend, busy(kRenderFull));
  s.in_flight.emplace(n, std::move(pend));
}

// Only appends; the job starts at the next pump. The growing job_seq keeps a late result from
// being taken for that of another job.
void queue(control::Session&, render::RenderDesk& desk, const std::filesystem::path& folder,
           const qor_model::uuid::Uuid& project, RecordWork work, Pending pend) {
  auto& s = desk.rc;
  Fault fault = Fault::None;
#if QOR_LAB_HOOKS
  // An injected fault reaches mastering jobs only; loads, marks and deletes run without one.
  if (std::holds_alternative<work::Master>(work)) fault = static_cast<Fault>(desk.settings.cache_fault.value_or(0));
#endif
  s.queue.emplace_back(RecordJob{folder, project.str(), std::move(work), fault, ++s.job_seq}, std::move(pend));
}

// ------------------------------------------------------------ basis asks

// The ask handed back when the basis worker cannot take it.
void ask_failed(control::Session&, render::RenderDesk& desk, Cx& cx, Ask a) {
  auto& s = desk.rc;
  if (auto* c = std::get_if<ask::Check>(&a)) {
    // The load check has no requester of its own. Its records are put back so that rc_tick can ask
    // again, and the listings that wait for them keep waiting.
    if (s.index && s.index->project == c->project) s.index->to_check = std::move(c->records);
    return;
  }
  std::visit(
      [&](auto& v) {
        if constexpr (requires { v.reply; }) cx.answer(std::move(v.reply), std::unexpected(busy(kBasisFull)));
      },
      a);
}

void ask_basis(control::Session& session, render::RenderDesk& desk, Cx& cx, std::vector<BasisItem> items, Ask a) {
  auto& s = desk.rc;
  if (!session.proj) return ask_failed(session, desk, cx, std::move(a));
  // The worker is started on first need. After drop_index has retired it, the next ask starts a
  // new one.
  if (!s.basis) {
    auto w = BasisWorker::spawn(session.waker);
    if (!w) return ask_failed(session, desk, cx, std::move(a));
    s.basis = std::move(*w);
  }
  BasisJob job{std::move(items), session.proj->document.project, s.ask_seq + 1};
  // The ask is numbered and filed only once the worker took the job, so a refused one leaves no
  // entry that would never be answered.
  if (!s.basis->offer(job)) return ask_failed(session, desk, cx, std::move(a));
  ++s.ask_seq;
  s.asks.emplace(s.ask_seq, std::move(a));
}

// The project may have closed while the basis was worked out; without an index the list is empty.
// fresh runs parallel to records.
Value listing(control::Session& session, render::RenderDesk& desk, const Value& params,
              const std::vector<Record>& records, const std::vector<bool>& fresh) {
  const auto& s = desk.rc;
  if (!s.index) return empty_list();
  return list_value(s.index->folder, scene_key(session, desk, params), records, fresh);
}

// Second half of a load: records that still hold enter the index, the others are queued for
// deletion, and then the waiting listings are answered.
void checked(control::Session& session, render::RenderDesk& desk, Cx& cx, ask::Check c, const BasisDone& d) {
  auto& s = desk.rc;
  if (!s.index || s.index->project != c.project) return;
  Index& ix = *s.index;
  std::vector<Record> drop;
  for (std::size_t i = 0; i < c.records.size(); ++i) {
    auto& r = c.records[i];
    // A missing answer counts as not holding: with three records and two names, the third is
    // dropped.
    if (i < d.names.size() && holds_now(r, d.names[i])) ix.records.insert_or_assign(r.file, std::move(r));
    else drop.push_back(std::move(r));
  }
  ix.loaded = true;
  if (!drop.empty())
    queue(session, desk, ix.folder, ix.project, work::Delete{std::move(drop), "load"}, pending::LoadCleanup{});
  const auto records = all_records(ix);
  // These records have just been checked, so the listings need no second ask and get them all as
  // fresh.
  const std::vector<bool> fresh(records.size(), true);
  // The waiters are taken out of the index first, so that no later step finds a reply that was
  // already used.
  auto waiters = std::move(ix.waiters);
  ix.waiters.clear();
  for (auto& w : waiters) cx.answer(std::move(w.reply), listing(session, desk, w.params, records, fresh));
  pump(session, desk, cx);
}

// Sorts out the records that no longer hold. The reply travels on with the delete job and is
// answered in removed.
void cleanup_checked(control::Session& session, render::RenderDesk& desk, Cx& cx, ask::Cleanup c, const BasisDone& d) {
  auto& s = desk.rc;
  if (!s.index) return cx.answer(std::move(c.reply), std::unexpected(control::no_project()));
  std::vector<Record> drop;
  for (std::size_t i = 0; i < c.records.size(); ++i)
    if (!(i < d.names.size() && holds_now(c.records[i], d.names[i]))) drop.push_back(std::move(c.records[i]));
  // Queued even if nothing is to be dropped, because a delete job with this reason also removes
  // the WAVs that no record names.
  queue(session, desk, s.index->folder, s.index->project, work::Delete{std::move(drop), "cleanupStale"},
        pending::Cleanup{std::move(c.reply)});
  pump(session, desk, cx);
}

void basis_done(control::Session& session, render::RenderDesk& desk, Cx& cx, BasisDone d) {
  auto& s = desk.rc;
  auto it = s.asks.find(d.ask);
  // An unknown number belongs to an ask that drop_index has already answered and dropped.
  if (it == s.asks.end()) return;
  Ask a = std::move(it->second);
  s.asks.erase(it);
  if (auto* b = std::get_if<ask::Bases>(&a)) {
    Array bases;
    // An item without a basis becomes null instead of being left out, so position i of the answer
    // still belongs to item i of the request.
    for (std::size_t i = 0; i < d.names.size(); ++i)
      bases.push_back(d.names[i] ? Value(Object{{"basis", Value(*d.names[i])}, {"renderLaw", Value(d.laws[i])}})
                                 : Value());
    return cx.answer(std::move(b->reply), Value(Object{{"bases", Value(std::move(bases))}}));
  }
  if (auto* l = std::get_if<ask::Listing>(&a)) {
    std::vector<bool> fresh;
    // Unlike the load check, a listing keeps records that no longer hold and reports them as not
    // fresh.
    for (std::size_t i = 0; i < l->records.size(); ++i)
      fresh.push_back(i < d.names.size() && holds_now(l->records[i], d.names[i]));
    return cx.answer(std::move(l->reply), listing(session, desk, l->params, l->records, fresh));
  }
  if (auto* c = std::get_if<ask::Cleanup>(&a)) return cleanup_checked(session, desk, cx, std::move(*c), d);
  // Check is the kind that remains. std::get throws on another one, so a new kind of ask needs its
  // own branch above.
  checked(session, desk, cx, std::get<ask::Check>(std::move(a)), d);
}

// ------------------------------------------------------------ record results

void loaded(control::Session& session, render::RenderDesk& desk, Cx& cx, RecordDone& d, result::Records& r) {
  // Logged before the project is compared, since the files are gone whichever project is open now.
  if (r.loaded.removed > 0) log_eviction(d.document_id, r.loaded.removed, r.loaded.freed, "unreadable");
  auto& s = desk.rc;
  if (!current(s, d.document_id)) return;
  // The items are built first, because the records are moved into the ask on the next line. The
  // index does not count as loaded until checked has run.
  auto items = items_of(r.loaded.records);
  ask_basis(session, desk, cx, std::move(items), ask::Check{s.index->project, std::move(r.loaded.records)});
}

void marked(control::Session& session, render::RenderDesk& desk, Cx& cx, RecordDone& d, result::Marked& m,
            Pending& pend) {
  auto& s = desk.rc;
  const bool cur = current(s, d.document_id);
  const std::uint64_t n = m.records.size();
  if (cur)
    for (auto& r : m.records) s.index->records.insert_or_assign(r.file, r);
  auto* p = std::get_if<pending::Mark>(&pend);
  if (p == nullptr) return;
  // The request also wants the newest file deleted. Its reply moves on to a second job, and
  // removed answers it with the count n kept from this one.
  if (cur && p->newest) {
    auto it = s.index->records.find(p->newest->file);
    // The index is preferred over the copy taken with the request, which may be out of date;
    // delete_entry spares a WAV that does not match the record it gets.
    Record target = it != s.index->records.end() ? it->second : *p->newest;
    // No pump is needed here: record_done pumps once this handler returns.
    queue(session, desk, s.index->folder, s.index->project, work::Delete{{std::move(target)}, "markStale"},
          pending::MarkDelete{std::move(p->reply), n});
    return;
  }
  cx.answer(std::move(p->reply), Value(Object{{"deleted", Value(false)}, {"markedCount", Value(n)}}));
}

void mastered(control::Session&, render::RenderDesk& desk, Cx& cx, RecordDone& d, result::Mastered& m, Pending& pend) {
  auto& s = desk.rc;
  auto* p = std::get_if<pending::Master>(&pend);
  // Mastering gives the file a new record, so the index entry is replaced and the requester gets
  // the new token and size.
  if (m.outcome) {
    const Record& r = *m.outcome;
    if (current(s, d.document_id)) s.index->records.insert_or_assign(r.file, r);
    if (p)
      cx.answer(std::move(p->reply),
                Value(Object{{"fileSizeBytes", Value(r.file_size_bytes)}, {"token", Value(r.token())}}));
    return;
  }
  RpcError err = std::move(m.outcome.error());
  bool gone = false;
  // recordGone is a signal between the job and this handler. erase reads it and strips it in one
  // step, so the requester does not see it.
  if (err.data)
    if (Value* det = err.data->find("details"); det && det->is_object()) gone = det->as_object().erase("recordGone");
  // Only a record reported as gone leaves the index; after other failures the entry stays.
  if (gone && current(s, d.document_id) && !m.name.empty()) s.index->records.erase(m.name);
  if (p) cx.answer(std::move(p->reply), std::unexpected(std::move(err)));
}

void removed(control::Session&, render::RenderDesk& desk, Cx& cx, RecordDone& d, result::Removed& r, Pending& pend) {
  auto& s = desk.rc;
  // The names can include WAVs that had no record; erasing a name the index does not have changes
  // nothing.
  if (current(s, d.document_id))
    for (const auto& name : r.names) s.index->records.erase(name);
  // "deleted" needs freed bytes: if the record went but its WAV was already missing or replaced,
  // the answer is false.
  if (auto* p = std::get_if<pending::MarkDelete>(&pend))
    return cx.answer(std::move(p->reply), Value(Object{{"deleted", Value(!r.names.empty() && r.freed > 0)},
                                                       {"markedCount", Value(p->marked)}}));
  if (auto* p = std::get_if<pending::Cleanup>(&pend))
    cx.answer(std::move(p->reply), Value(Object{{"deletedCount", Value(static_cast<std::uint64_t>(r.names.size()))},
                                                {"freedBytes", Value(r.freed)}}));
}

void record_done(control::Session& session, render::RenderDesk& desk, Cx& cx, RecordDone d) {
  auto& s = desk.rc;
  // Only the result of the job in flight is accepted. drop_index leaves that job alone, so a
  // result for an earlier project still ends here and frees the slot.
  if (!s.in_flight || s.in_flight->first != d.ask) return;
  Pending pend = std::move(s.in_flight->second);
  // Cleared before the handlers run, because pump does nothing while a job is in flight.
  s.in_flight.reset();
  if (auto* r = std::get_if<result::Records>(&d.result)) loaded(session, desk, cx, d, *r);
  else if (auto* m = std::get_if<result::Marked>(&d.result)) marked(session, desk, cx, d, *m, pend);
  else if (auto* x = std::get_if<result::Mastered>(&d.result)) mastered(session, desk, cx, d, *x, pend);
  else if (auto* rm = std::get_if<result::Removed>(&d.result)) removed(session, desk, cx, d, *rm, pend);
  pump(session, desk, cx);
}

// ------------------------------------------------------------ requests

Result render_basis(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c) {
  // The whole request is checked before anything is asked, so one bad item refuses all of them and
  // the reply stays with the call.
  const Value* items = c.params.find("items");
  if (items == nullptr || !items->is_array()) return std::unexpected(invalid("/items", "items is an array"));
  const auto& arr = items->as_array();
  if (arr.empty() || arr.size() > kMaxItems)
    return std::unexpected(invalid("/items", fmt::format("items holds 1-{} entries, got {}", kMaxItems, arr.size())));
  const std::optional<double> rate =
      desk.play->owner ? std::optional<double>(desk.play->owner->rate_hz()) : std::nullopt;
  std::vector<BasisItem> out;
  for (std::size_t i = 0; i < arr.size(); ++i) {
    const Value* id = arr[i].find("sceneId");
    if (id == nullptr || !id->is_string())
      return std::unexpected(invalid(fmt::format("/items/{}/sceneId", i), "sceneId is a string"));
    const Value* options = arr[i].find("options");
    // Left-out options go in as null, so the defaults come from options_value and not from here.
    auto value = media::options_value(options ? *options : Value(), rate);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back({std::string(id->as_string()), std::move(*value)});
  }
  ask_basis(session, desk, cx, std::move(out), ask::Bases{std::move(*c.reply)});
  // Moving from the reply does not empty the optional; the reset shows that the call no longer
  // owns one.
  c.reply.reset();
  return Value();
}

// The requests on the cache's records.
enum class Req : std::uint8_t { List, MarkStale, CleanupStale, SetMastering };

// With no cache set up there is nothing to count or list, so these requests succeed with zeros or
// an empty list.
Value none_answer(Req r) {
  if (r == Req::MarkStale) return Value(Object{{"deleted", Value(false)}, {"markedCount", Value(std::uint64_t{0})}});
  if (r == Req::CleanupStale)
    return Value(Object{{"deletedCount", Value(std::uint64_t{0})}, {"freedBytes", Value(std::uint64_t{0})}});
  return empty_list();
}

std::optional<RpcError> check(Req r, const Value& params) {
  switch (r) {
    case Req::List: return check_list(params);
    case Req::MarkStale: return check_mark_stale(params);
    case Req::SetMastering: return check_mastering(params);
    case Req::CleanupStale: break;
  }
  return std::nullopt;
}

Result queue_mark(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c,
                  std::vector<Record> records) {
  Index& ix = *desk.rc.index;
  const auto key = scene_key(session, desk, c.params);
  std::vector<Record> to_mark;
  // Points into records, which lives until the function returns; what outlasts it is copied into
  // kept.
  const Record* newest = nullptr;
  for (const auto& r : records) {
    if (!key || r.scene_id != *key) continue;
    // Stale records are not marked again and do not add to the count, yet one of them can still be
    // the newest.
    if (!r.stale) to_mark.push_back(r);
    // The file name settles equal times: of a.wav and b.wav, both from 1000 ms, b.wav is the
    // newest.
    if (!newest || std::pair(r.rendered_at_ms, std::string_view(r.file)) >=
                       std::pair(newest->rendered_at_ms, std::string_view(newest->file)))
      newest = &r;
  }
  const Value* del = c.params.find("deleteFile");
  std::optional<Record> kept;
  if (newest && del && del->is_bool() && del->as_bool()) kept = *newest;
  // Queued even with nothing to mark, so that the answer and a wanted deletion take the same path
  // through marked.
  queue(session, desk, ix.folder, ix.project, work::Mark{std::move(to_mark)},
        pending::Mark{std::move(*c.reply), std::move(kept)});
  c.reply.reset();
  pump(session, desk, cx);
  return Value();
}

// Reads its params without testing them, so check must have run before. A name the index does not
// know is refused without queueing a job.
Result queue_master(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c,
                    const std::vector<Record>& records) {
  Index& ix = *desk.rc.index;
  const std::string name(c.params.find("name")->as_string());
  auto it = std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.file == name; });
  if (it == records.end())
    return std::unexpected(RpcError::typed("NOT_FOUND", "no render record " + qor_log::quoted(name)));
  work::Master m{name, std::string(c.params.find("token")->as_string()),
                 std::string(c.params.find("part")->as_string()), *c.params.find("mastering"), *it};
  queue(session, desk, ix.folder, ix.project, std::move(m), pending::Master{std::move(*c.reply)});
  c.reply.reset();
  pump(session, desk, cx);
  return Value();
}

Result on_index(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c, Req r) {
  auto& s = desk.rc;
  if (!s.index) {
    // The project is open here, so a missing index means that no cache folder is set. Mastering
    // names one record and therefore fails, where the other requests get an empty answer.
    if (r == Req::SetMastering) return std::unexpected(RpcError::typed("NOT_FOUND", "no render cache: no such record"));
    return none_answer(r);
  }
  Index& ix = *s.index;
  if (!ix.loaded) {
    // Only a listing waits for the records to load.
    if (r != Req::List) return std::unexpected(busy(kLoading));
    // Kept with the time of arrival, from which rc_tick measures the wait. checked answers it with
    // these params.
    ix.waiters.push_back({session.now(), std::move(*c.reply), c.params});
    c.reply.reset();
    return Value();
  }
  auto records = all_records(ix);
  if (r == Req::MarkStale) return queue_mark(session, desk, cx, c, std::move(records));
  if (r == Req::SetMastering) return queue_master(session, desk, cx, c, records);
  // A listing and a clean-up first ask which records still hold.
  auto items = items_of(records);
  Ask a = r == Req::List ? Ask(ask::Listing{std::move(*c.reply), c.params, std::move(records)})
                         : Ask(ask::Cleanup{std::move(*c.reply), std::move(records)});
  c.reply.reset();
  ask_basis(session, desk, cx, std::move(items), std::move(a));
  return Value();
}

// Answers the waiting listings and open asks with "no project" before it forgets them, so no
// requester is left hanging. Queued jobs and the one in flight stay.
void drop_index(control::Session&, render::RenderDesk& desk, Cx& cx) {
  auto& s = desk.rc;
  if (s.index)
    for (auto& w : s.index->waiters) cx.answer(std::move(w.reply), std::unexpected(control::no_project()));
  s.index.reset();
  auto asks = std::move(s.asks);
  s.asks.clear();
  for (auto& [n, a] : asks)
    std::visit(
        [&](auto& v) {
          if constexpr (requires { v.reply; }) cx.answer(std::move(v.reply), std::unexpected(control::no_project()));
        },
        a);
  if (s.basis) {
    // A closed worker may still be busy, so it is set aside in retired, and rc_tick lets go of it
    // once it has ended.
    s.basis->close();
    s.retired.push_back(std::move(s.basis));
  }
}

// Every request refuses params that are no object, then a closed project.
std::optional<RpcError> refusal(const control::Session& session, const render::RenderDesk&, const Value& params) {
  if (!params.is_null() && !params.is_object()) return invalid("", "params are an object");
  if (!session.proj) return control::no_project();
  return std::nullopt;
}

// The order decides which error a caller sees: params that are no object, then no project, then a
// bad member.
Result records_request(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c, Req r) {
  if (auto refused = refusal(session, desk, c.params)) return std::unexpected(std::move(*refused));
  if (auto bad = check(r, c.params)) return std::unexpected(std::move(*bad));
  // Has to come before on_index, which would otherwise read the index of an earlier project or
  // folder.
  rc_ensure(session, desk, cx);
  return on_index(session, desk, cx, c, r);
}

}  // namespace

Result list(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c) {
  return records_request(session, desk, cx, c, Req::List);
}
Result mark_stale(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c) {
  return records_request(session, desk, cx, c, Req::MarkStale);
}
Result cleanup_stale(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c) {
  return records_request(session, desk, cx, c, Req::CleanupStale);
}
Result set_mastering(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c) {
  return records_request(session, desk, cx, c, Req::SetMastering);
}

// Does not touch the index, so it works without a cache folder as long as a project is open.
Result scene_render_basis(control::Session& session, render::RenderDesk& desk, Cx& cx, control::Call& c) {
  if (auto refused = refusal(session, desk, c.params)) return std::unexpected(std::move(*refused));
  return render_basis(session, desk, cx, c);
}

// Brings the index in line with the open project and the cache setting. If both still match it
// returns at once, so it can be called with every request and tick; a change of either one starts
// a new index.
void rc_ensure(control::Session& session, render::RenderDesk& desk, Cx& cx) {
  auto& s = desk.rc;
  std::optional<std::pair<qor_model::uuid::Uuid, std::filesystem::path>> wanted;
  if (session.proj && desk.settings.cache) wanted.emplace(session.proj->document.project->id, *desk.settings.cache);
  if (s.index && wanted && s.index->project == wanted->first && s.index->folder == wanted->second) return;
  if (!s.index && !wanted) return;
  drop_index(session, desk, cx);
  if (!wanted) return;
  // A failed start is passed over here, since ask_basis tries again when the worker is needed.
  if (!s.basis)
    if (auto w = BasisWorker::spawn(session.waker)) s.basis = std::move(*w);
  s.index.emplace();
  s.index->project = wanted->first;
  s.index->folder = wanted->second;
  // The new index is empty and not loaded; it fills when this job's result has passed through
  // loaded and checked.
  queue(session, desk, wanted->second, wanted->first, work::Load{}, pending::Load{});
  pump(session, desk, cx);
}

void rc_tick(control::Session& session, render::RenderDesk& desk, Cx& cx) {
  auto& s = desk.rc;
  // Only follows up an index that exists. The first one is made when a records request arrives.
  if (s.index) rc_ensure(session, desk, cx);
  std::erase_if(s.retired, [](const std::unique_ptr<BasisWorker>& w) { return w->ended(); });
  if (s.index) {
    const auto now = session.now();
    auto& w = s.index->waiters;
    for (auto it = w.begin(); it != w.end();) {
      // A listing waits about five seconds at most and is then told that the records are still
      // loading. The load itself goes on, so a later listing can succeed.
      if (now - it->at >= std::chrono::seconds(5)) {
        cx.answer(std::move(it->reply), std::unexpected(busy(kLoading)));
        it = w.erase(it);
      } else {
        ++it;
      }
    }
    if (s.index->to_check) {
      auto records = std::move(*s.index->to_check);
      // Reset before asking, because a refused ask puts the records back into to_check at once; a
      // reset after the call would lose them.
      s.index->to_check.reset();
      auto items = items_of(records);
      ask_basis(session, desk, cx, std::move(items), ask::Check{s.index->project, std::move(records)});
    }
  }
  // Also starts jobs that stayed in the queue when an earlier one could not be sent.
  pump(session, desk, cx);
}

// The pointer form of any_cast gives null for another type instead of throwing. False tells the
// caller that the value was not for the cache.
bool wake(control::Session& session, render::RenderDesk& desk, Cx& cx, std::any& value) {
  if (auto* b = std::any_cast<BasisDone>(&value)) {
    basis_done(session, desk, cx, std::move(*b));
    return true;
  }
  if (auto* d = std::any_cast<RecordDone>(&value)) {
    record_done(session, desk, cx, std::move(*d));
    return true;
  }
  return false;
}

// Lets go of the current worker and the retired ones. The index, the job queue and the open asks
// are left as they are.
void stop(control::Session&, render::RenderDesk& desk) {
  auto& s = desk.rc;
  s.basis.reset();
  s.retired.clear();
}

}  // namespace qor_engine_core::render_cache
