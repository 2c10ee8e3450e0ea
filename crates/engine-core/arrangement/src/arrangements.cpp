// Intents that insert or remove arrangements: the writer first stores the
// documents involved (a new document, the journals of removed ones, the
// brought-back ones' folders), and only its receipt submits the intent with
// the journals it made, so that an undo can always bring an arrangement back.
#include <fmt/core.h>

#include "qor_contract/ops.hpp"
#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/persistence/arr_log.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/error.hpp"
#include "qor_package/package.hpp"

namespace qor_engine_core::arrangement {

using namespace control;

namespace {

using qor_json::Object;
using qor_model::journal::Logged;
using ModelError = qor_model::error::ModelError;

// Only the dry run in begin_job works with these references; for a new document, the intent that
// job_done submits carries the reference the writer returned.
constexpr std::string_view kPlaceholderDoc =
    "intent-data/0000000000000000000000000000000000000000000000000000000000000000.json";
constexpr std::string_view kPlaceholderLog =
    "intent-data/0000000000000000000000000000000000000000000000000000000000000000.jsonl";

// Dereferences the result of parse_ext without a check, so kPlaceholderDoc must keep a form that
// it accepts for "intent-data" and "json".
qor_model::types::BlobRef placeholder_doc() {
  return *qor_model::types::BlobRef::parse_ext(kPlaceholderDoc, "intent-data", "json");
}

/// Checks a whole document a client hands in for the arrangement `id`:
/// canonical text, its id, the contract's normalisation and check.
std::expected<Value, ModelError> check_doc(std::string_view id, const Value& doc) {
  // decode_document works on text, so the value is written out first; a number or value that has
  // no canonical form is refused here.
  auto text = qor_package::canon::contract_json(doc);
  if (!text) return std::unexpected(ModelError::params("", "a number beyond ±(2^53 − 1) or a value JSON cannot hold"));
  auto decoded = qor_model::arrangement::decode_document("/params/doc", *text, id);
  if (!decoded) {
    // The document came in as a parameter, so a ProjectInvalid is turned into a parameter error
    // with the same pointer and reason. Other errors pass unchanged.
    if (const auto* pi = std::get_if<qor_model::error::ProjectInvalid>(&decoded.error().form()))
      return std::unexpected(ModelError::params(pi->pointer, pi->why));
    return std::unexpected(decoded.error());
  }
  const auto j = qor_contract::js::J::from_json(*decoded);
  // Applying an empty list of operations is what normalises the document. If the result holds no
  // document, the check runs on the decoded one. The normalised form serves the check alone: the
  // function returns the decoded document.
  auto normalised = qor_contract::ops::apply_ops(&j, {}, nullptr);
  if (!normalised) return std::unexpected(ModelError::params("", normalised.error()));
  const qor_contract::js::J* nd = normalised->doc ? &*normalised->doc : &j;
  auto problems = qor_contract::ops::validate_doc(nd);
  if (!problems.empty()) {
    std::string all;
    // All problems go into one message: "a" and "b" become "a; b".
    for (std::size_t i = 0; i < problems.size(); ++i) all += (i ? "; " : "") + problems[i];
    return std::unexpected(ModelError::params("", all));
  }
  return std::move(*decoded);
}

// Puts the prefix before the pointer of a parameter error and keeps its reason, so the empty
// pointer used in check_doc comes out as "/params/doc" for insert_wire. Any other error is
// converted as it is.
RpcError params_rpc(const ModelError& e, std::string_view prefix) {
  if (const auto* ip = std::get_if<qor_model::error::InvalidParams>(&e.form()))
    return model_rpc(ModelError::params(fmt::format("{}{}", prefix, ip->pointer), ip->why));
  return model_rpc(e);
}

/// A fresh live state over a document that has no op log yet.
std::optional<arr_ops::Live> fresh_live(const arrangements::JsonPtr& doc) {
  // Rebuilds from an empty log at sequence 0. A failed rebuild gives an empty optional, and the
  // caller then stores the arrangement without a live state.
  auto r = arr_log::rebuild_at(doc, {}, 0, true);
  if (!r) return std::nullopt;
  return std::move(r->live);
}

// Turns the writer's reason for failing into the error the client sees. The return after the
// switch is reached only by a kind that has no case.
RpcError fail_rpc(const writer::ArrFail& f) {
  using K = writer::ArrFail::Kind;
  switch (f.kind) {
    case K::MissingBlob: return model_rpc(ModelError(qor_model::error::BlobMissing{f.text}));
    case K::MissingBlobRef:
      return RpcError::typed("BLOB_MISSING", "BLOB_MISSING: " + f.text, Value(Object{{"ref", Value(f.ref)}}));
    case K::ReadOnly: return read_only(f.text);
    case K::FolderExists:
      return RpcError::typed("ID_IN_USE", "The package holds that arrangement's directory: " + f.text,
                             Value(Object{{"kind", Value("arrangement")}, {"why", Value(f.text)}}));
    case K::Invalid: return RpcError::invalid_params(f.text);
    case K::Busy: return held_busy();
    case K::WriteFailure: return read_only("a write failed: " + f.text);
  }
  return RpcError::internal();
}

// True when the logged operation is anything other than a plain Command.
bool is_step(const Logged& op) { return !std::holds_alternative<qor_model::command::Command>(op.op); }

}  // namespace

// Checks the request, then leaves it to begin_job to build the intent: no operation is passed,
// only the id with the checked document. The document is shared as const, because the pending
// record, the writer's job and later the project's map all refer to it.
Result insert_wire(Session& e, ArrDesk& d, Cx& cx, Call& c, const Value& params) {
  const Value* id = params.find("arrangementId");
  if (!id || !id->is_string())
    return std::unexpected(model_rpc(ModelError::params("/params/arrangementId", "a string is required")));
  const Value* doc = params.find("doc");
  if (!doc || !doc->is_object())
    return std::unexpected(
        model_rpc(ModelError::params("/params/doc", "the arrangement's document (an object) is required")));
  auto checked = check_doc(id->as_string(), *doc);
  if (!checked) return std::unexpected(params_rpc(checked.error(), "/params/doc"));
  return begin_job(e, d, cx, c, std::nullopt,
                   std::make_pair(std::string(id->as_string()), std::make_shared<const Value>(std::move(*checked))));
}

// Unlike an insert, a removal has its whole intent ready here, so begin_job gets the operation and
// no document to add.
Result remove_wire(Session& e, ArrDesk& d, Cx& cx, Call& c, const Value& params) {
  const Value* id = params.find("arrangementId");
  if (!id || !id->is_string())
    return std::unexpected(model_rpc(ModelError::params("/params/arrangementId", "a string is required")));
  // A removal takes no other field; the first unknown one is named in the error, "/params/name"
  // for a field called name.
  for (const auto& m : params.as_object())
    if (m.key != "arrangementId")
      return std::unexpected(model_rpc(ModelError::params("/params/" + m.key, "unknown field")));
  return begin_job(e, d, cx, c,
                   Logged(qor_model::command::Command(
                       qor_model::command::ArrangementRemove{std::string(id->as_string())})),
                   std::nullopt);
}

// Collects what the writer must store, tries the intent without applying it, then sends the job
// and parks the request in d.pending. The client's answer comes later from job_done or job_tick.
// With `add` set, any `op` passed in is replaced; without it, `op` is required.
Result begin_job(Session& e, ArrDesk& d, Cx& cx, Call& c, std::optional<Logged> op,
                 std::optional<std::pair<std::string, arrangements::JsonPtr>> add) {
  if (!e.proj) return std::unexpected(no_project());
  Proj& p = *e.proj;
  if (auto why = p.read_only()) return std::unexpected(read_only(*why));
  writer::ArrJob job;
  PendingArr pend;
  qor_model::arrangement::JournalMap placeholders;
  if (add) {
    const Value* idv = add->second->find("id");
    if (!idv || !idv->is_string())
      return std::unexpected(RpcError::invalid_params("an arrangement document has a string id"));
    op = Logged(qor_model::command::Command(
        qor_model::command::ArrangementInsert{add->first, placeholder_doc(), std::nullopt}));
    job.add = writer::ArrJob::Add{add->first, add->second};
    pend.involved.insert(add->first);
    pend.add = add;
  } else {
    if (!op) return std::unexpected(RpcError::invalid_params("nothing to do"));
    // Asks the document which arrangements the operation would remove or add; this decides what
    // the writer has to store.
    auto touched = p.document.touches(*op);
    if (!touched) return std::unexpected(model_rpc(touched.error()));
    for (const auto& id : touched->removed) {
      auto it = p.arrangements.find(id);
      if (it == p.arrangements.end()) return std::unexpected(model_rpc(ModelError::not_found_arrangement(id)));
      const auto& a = it->second;
      if (a.read_only)
        return std::unexpected(
            read_only(fmt::format("the arrangement {}: {}", qor_package::error::quoted(id), *a.read_only)));
      // A removal needs the current document together with its head, since both go into the stored
      // journal. An arrangement that yields no document therefore cannot be removed.
      auto doc = current_value(a);
      if (!doc)
        return std::unexpected(
            read_only(fmt::format("the arrangement {} has no document", qor_package::error::quoted(id))));
      job.journal_stored.push_back(writer::ArrJob::JournalStored{id, std::move(doc), a.head.value_or(0)});
      // The real journal does not exist before the writer has run, so the dry run gets an entry
      // for the removed id from here.
      placeholders.insert_or_assign(id, qor_model::arrangement::Journal{placeholder_doc(),
                                                                        qor_model::types::BlobRef::parse_ext(
                                                                            kPlaceholderLog, "intent-data", "jsonl")});
      pend.involved.insert(id);
    }
    // Bringing back needs a free id and a journal to restore from. The log part of a journal is
    // optional and goes to the writer as an empty string when absent.
    for (const auto& eff : touched->added) {
      if (auto it = p.arrangements.find(eff.id); it != p.arrangements.end())
        return std::unexpected(model_rpc(ModelError(
            qor_model::error::ArrangementIdInUse{eff.id, arr_name(it->second), it->second.origin_seq.value_or(0)})));
      if (!eff.journal)
        return std::unexpected(
            RpcError::invalid_params("an arrangement without a journal is added with its document (arrangement_add)"));
      job.bring_back.push_back(writer::ArrJob::BringBack{eff.id, eff.journal->doc.str(),
                                                         eff.journal->log ? eff.journal->log->str() : std::string()});
      pend.involved.insert(eff.id);
      pend.brought.insert(eff.id);
    }
  }
  // An operation that touches no arrangement has nothing to store, so it is submitted at once,
  // without journals, and answered directly.
  if (job.journal_stored.empty() && job.bring_back.empty() && !job.add) {
    auto done = submit_with(e, cx, c.rq, *op, c.rq.actor, std::nullopt, std::nullopt, nullptr);
    if (!done) return std::unexpected(done.error());
    return with_epoch(e, step_result(*done->entry));
  }
  if (!p.path) return std::unexpected(read_only("an arrangement needs a package: its journal lives in intent-data/"));
  // The desk holds one pending job at a time; a second request is told to try later instead of
  // replacing the first one's reply.
  if (d.pending) return std::unexpected(held_busy());
  {
    const qor_model::arrangement::ArrangementRefs refs;
    const auto held = holders_of(p);
    const qor_model::journal::ApplyArgs args{p.known_blobs, refs, held, placeholders};
    // The dry run comes before anything is sent, so an intent the document refuses leaves no files
    // behind. Its effects also show whether a touched arrangement is in use.
    auto dry = p.document.prepare_grouped(*op, "dry-run", now_ms(), std::nullopt, args);
    if (!dry) return std::unexpected(model_rpc(dry.error()));
    if (auto refused = in_use(d, dry->effects)) return std::unexpected(std::move(*refused));
  }
  // A due commit goes first, so that the journals are taken at committed heads.
  if (uncommitted(p))
    if (!commit_now(e, p)) return std::unexpected(held_busy());
  // job_done compares this number with the receipt's, so a late receipt of a job already given up
  // matches nothing.
  const writer::Ticket ticket = e.open_seq++;
  // A flag shared with the writer's job, false at first. job_tick sets it to withdraw the job, and
  // takes a flag that is already true to mean the writer has started.
  pend.claim = std::make_shared<std::atomic<bool>>(false);
  job.cancel = pend.claim;
  // Sending comes before the request is taken apart: if it fails, the call still has its reply and
  // batch, and d.pending stays empty.
  if (auto s = send(e, writer::msg::Arrangement{std::move(job), ticket}); !s) return std::unexpected(s.error());
  // The context is carried over before the batch is cleared from the call. From here the batch
  // belongs to the pending record, which marks it as in flight until job_done or job_tick lands
  // it.
  pend.rq = c.rq.carried();
  c.rq.batch.reset();
  if (pend.rq.batch) pend.fly_token = p.batches.fly(*pend.rq.batch);
  pend.intent = std::move(*op);
  pend.is_step = is_step(pend.intent);
  pend.sent = e.now();
  pend.ticket = ticket;
  // Taking the reply out of the call means the empty Value returned below is not the client's
  // answer.
  if (c.reply) pend.reply.emplace(std::move(*std::exchange(c.reply, std::nullopt)));
  d.pending.emplace(std::move(pend));
  (void)cx;
  return Value();
}

// Second half of begin_job. A receipt counts only if a project is open and the ticket is that of
// the pending job; otherwise it is dropped.
void job_done(Session& e, ArrDesk& d, Cx& cx, writer::rc::ArrangementDone r) {
  if (!e.proj || !d.pending || d.pending->ticket != r.ticket) return;
  Proj& p = *e.proj;
  // The desk is freed before the intent is submitted, so every way out below leaves it ready for
  // the next job.
  PendingArr pend = std::move(*d.pending);
  d.pending.reset();
  if (pend.rq.batch) p.batches.land(pend.rq.batch->batch_id, pend.fly_token);
  const std::uint64_t seq_before = p.document.seq;
  // This answer stands if the receipt turns out not to match the job; the other branches overwrite
  // it.
  Result answer = std::unexpected(RpcError::internal());
  if (!r.result) {
    p.commit_due = true;
    answer = std::unexpected(fail_rpc(r.result.error()));
  } else {
    writer::ArrDone& done = *r.result;
    // Equal sizes plus every expected id present means that exactly the brought-back arrangements
    // were read. With two expected, a receipt holding one, or three, is refused and no intent is
    // submitted.
    bool consistent = done.docs.size() == pend.brought.size();
    for (const auto& id : pend.brought) consistent = consistent && done.docs.contains(id);
    if (pend.add && !done.added) consistent = false;
    if (!consistent) {
      p.commit_due = true;
    } else {
      // An insert is built again with the reference of the stored document; a step or removal goes
      // in as it was parked.
      Logged intent = pend.add ? Logged(qor_model::command::Command(
                                     qor_model::command::ArrangementInsert{pend.add->first, *done.added, std::nullopt}))
                               : pend.intent;
      qor_model::arrangement::JournalMap journals(done.journals.begin(), done.journals.end());
      // submit_with gets a copy, because the batch in pend.rq is still needed for the record
      // below.
      request::Context rq = pend.rq;
      auto submitted = submit_with(e, cx, rq, intent, rq.actor, std::nullopt, std::nullopt, &journals);
      if (!submitted) {
        p.commit_due = true;
        answer = std::unexpected(submitted.error());
      } else if (!e.proj) {
        answer = std::unexpected(no_project());
      } else {
        for (const auto& eff : submitted->arrangements) {
          if (eff.op == qor_model::arrangement::ArrEffect::Op::Remove) {
            p.arrangements.erase(eff.id);
            p.commit_due = true;
            // A loop setting must not outlive its arrangement; the session's change time moves
            // only if there was one to erase.
            if (p.session.arrangement_loops.erase(eff.id) != 0) p.session_changed = Clock::now();
            continue;
          }
          arrangements::Arr a;
          a.id = eff.id;
          a.folder = qor_package::package::dir_of(eff.id);
          a.origin_seq = submitted->entry->seq;
          if (pend.add && eff.id == pend.add->first) {
            // A newly inserted document starts a new log, so it must not inherit a sync row left
            // under the same id. With an old cursor of 12, sync_pending would skip its first
            // twelve batches. A brought-back arrangement keeps its row.
            if (p.sync.forget(eff.id)) p.sync_dirty = true;
            a.doc = std::make_pair(pend.add->second, std::uint64_t{0});
            a.live = fresh_live(pend.add->second);
          } else if (auto d = done.docs.find(eff.id); d != done.docs.end()) {
            // The pair holds the document and the sequence number it stands at, which also becomes
            // the head. The live state is taken over only if the writer supplied one.
            a.doc = d->second;
            a.head = d->second.second;
            if (auto l = done.live.find(eff.id); l != done.live.end()) a.live = std::move(l->second);
          } else {
            // An arrangement with neither a new nor a read-back document is still listed, but
            // read-only, so no edit can start from unknown content.
            a.read_only = "its restore was not read back";
          }
          p.restored.insert(eff.id);
          p.arrangements.insert_or_assign(eff.id, std::move(a));
        }
        changed(e, d, submitted->arrangements);
        answer = with_epoch(e, step_result(*submitted->entry));
      }
    }
  }
  // Only a successful answer is recorded for the batch. The flag tells whether the document stayed
  // where it was: 41 before and 41 after gives true, 42 after gives false.
  if (pend.rq.batch && e.proj && answer)
    e.proj->batches.record(*pend.rq.batch, e.proj->document.seq <= seq_before, e.proj->document.seq, *answer,
                           Clock::now());
  // The commit that lists what changed goes now, before any edit of it.
  if (e.proj && e.proj->path && !e.proj->read_only() && uncommitted(*e.proj)) (void)commit_now(e, *e.proj);
  if (pend.reply) cx.answer(std::move(*pend.reply), std::move(answer));
}

// Gives up on a job the writer has not started in time, so that a client is not left waiting and
// the desk is not blocked.
void job_tick(Session& e, ArrDesk& d, Cx& cx) {
  if (!e.proj || !d.pending) return;
  Proj& p = *e.proj;
  auto& pend = *d.pending;
  const auto waited = e.now() - pend.sent;
  // The cast drops the fraction: 1.9 s counts as 1 and keeps waiting, so the limit takes effect
  // from 2 s on.
  if (std::chrono::duration_cast<std::chrono::seconds>(waited).count() <= 1) return;
  // A job the writer has started is waited for: giving up on it would leave
  // its folders in the package with no document listing them.
  if (pend.claim && pend.claim->exchange(true, std::memory_order_acq_rel)) return;
  // The flag is now set by this side, so the request can be dropped: the batch is landed, each
  // involved arrangement gets a notice, and the client hears that the engine is busy.
  PendingArr gone = std::move(pend);
  d.pending.reset();
  p.commit_due = true;
  if (gone.rq.batch) p.batches.land(gone.rq.batch->batch_id, gone.fly_token);
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
  for (const auto& id : gone.involved)
    cx.publish("projectNotice", Value(Object{{"arrangementId", Value(id)},
                                             {"kind", Value("arrangementJournalLate")},
                                             {"waitedMs", Value(ms)}}));
  if (gone.reply) cx.answer(std::move(*gone.reply), std::unexpected(held_busy()));
}

}  // namespace qor_engine_core::arrangement
