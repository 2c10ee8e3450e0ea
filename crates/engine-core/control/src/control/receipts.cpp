// The writer's receipts: each finds the work it completes by its ticket; a
// receipt whose ticket matches nothing that waits is dropped.
#include <fmt/core.h>

#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/project/collect.hpp"
#include "qor_engine_core/project/commits.hpp"
#include "qor_engine_core/project/copies.hpp"
#include "qor_engine_core/project/ledgers.hpp"
#include "qor_engine_core/project/side_files.hpp"
#include "qor_engine_core/render/renders_serve.hpp"
#include "service/service.hpp"
#include "state.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Object;

// A close in flight takes the outcome of its last commit.
void close_takes(Engine& e, const writer::CommitResult& r) {
  // Commits also land outside a close, so the outcome is noted only while a Closing operation is
  // in flight. The ticket is not compared here; close_landed does that for the Closed receipt that
  // ends the operation.
  if (!e.busy || e.busy->kind != Busy::Kind::Closing) return;
  Ended& ended = e.busy->ended;
  if (!r) {
    // A failed commit leaves the generation and the unsaved numbers as they stood, so the reply
    // still counts what did not land. A later commit that succeeds does not clear the failure.
    ended.failed = r.error();
    return;
  }
  ended.generation = r->generation;
  // A commit covers every sequence number up to and including its own: with 5, 6 and 7 unsaved and
  // a commit at seq 6, only 7 stays.
  std::erase_if(ended.unsaved, [&](std::uint64_t s) { return s <= r->seq; });
}

void commit_landed(Engine& e, Cx& cx, writer::rc::Committed c) {
  // This must come first: close_takes reads the result by reference, and the next line moves the
  // whole receipt away.
  close_takes(e, c.result);
  committed(e, cx, std::move(c));
}

// Builds the reply from what close_takes gathered. "success" is true even after a failed commit,
// since the close itself ended; "saved" carries the outcome. With 7 still unsaved and no failure,
// the reply has saved false and unsavedCount 1.
Value close_reply(const Ended& ended) {
  Object o{{"generation", Value(ended.generation)},
           {"saved", Value(ended.unsaved.empty() && !ended.failed)},
           {"success", Value(true)},
           {"unsavedCount", Value(static_cast<std::uint64_t>(ended.unsaved.size()))}};
  if (ended.failed) {
    o.insert_or_assign("failed", Value(writer::fail_text(*ended.failed)));
    // Every failure gets its text, but only a Refused one carries a code and a path, so a client
    // must expect those keys to be absent.
    if (const auto* r = std::get_if<writer::Refused>(&*ended.failed)) {
      o.insert_or_assign("code", Value(r->code));
      o.insert_or_assign("path", Value(r->path));
      o.insert_or_assign("refused", Value(true));
    }
  }
  return Value(std::move(o));
}

void close_landed(Engine& e, Cx& cx, writer::Ticket ticket) {
  // All three tests are needed: without the ticket, a receipt from an earlier close could end the
  // one now in flight.
  if (!e.busy || e.busy->kind != Busy::Kind::Closing || e.busy->ticket != ticket) return;
  auto busy = std::move(e.busy);
  // A close may have been started without a request to answer; it then ends silently.
  if (busy->reply) cx.answer(std::move(*busy->reply), close_reply(busy->ended));
}

void trash_emptied(Engine& e, Cx& cx, writer::rc::TrashEmptied t) {
  if (!e.busy || e.busy->kind != Busy::Kind::EmptyingTrash || e.busy->ticket != t.ticket) return;
  auto busy = std::move(e.busy);
  // The next collection reports the trash afresh.
  if (t.result) e.gc_sched.trash_emptied();
  // The scheduler has been told by now, so an operation without a kept reply has nothing left to
  // do.
  if (!busy->reply) return;
  if (!t.result) {
    cx.answer(std::move(*busy->reply),
              std::unexpected(RpcError::typed("TRASH_NOT_EMPTIED", fmt::format("The trash could not be emptied: {}", t.result.error()),
                                              Value(Object{{"why", Value(t.result.error())}}))));
    return;
  }
  // The result is a pair, the file count first and the byte count second.
  cx.answer(std::move(*busy->reply), Value(Object{{"bytes", Value(t.result->second)},
                                                  {"files", Value(t.result->first)},
                                                  {"success", Value(true)}}));
}

void write_failed(Engine& e, Cx& cx, const writer::rc::WriteFailed& f) {
  // Only the first failure is recorded and published. While write_failure is set, later receipts
  // change nothing here, so the first cause stays and the client gets one notice, not one for each
  // failed write.
  if (!e.proj || e.proj->write_failure) return;
  Proj& p = *e.proj;
  p.write_failure = f.cause;
  cx.publish("projectNotice", Value(Object{{"kind", Value("writeFailed")},
                                           {"op", Value(f.op)},
                                           {"unsaved", unsaved_list(p, p.committed_last_seq, SIZE_MAX)},
                                           {"why", Value(f.cause)}}));
}

}  // namespace

void committed(Engine& e, Cx& cx, writer::rc::Committed c) {
  // The entry for callers that hold a commit result directly. Receipts go through commit_landed,
  // which first does the bookkeeping of a close and then comes here.
  project::committed(e, e.project, e.arr, cx, std::move(c));
}

// The receipt is taken by value so that the matching arm can move its payload out. A receipt holds
// one kind at a time, so at most one arm runs, and each arm returns.
void receipt(Engine& e, Cx& cx, writer::Receipt r) {
  namespace rc = writer::rc;
  if (auto* o = std::get_if<rc::Opened>(&r)) return opened(e, cx, o->ticket, std::move(o->result));
  if (auto* c = std::get_if<rc::Committed>(&r)) return commit_landed(e, cx, std::move(*c));
  if (auto* c = std::get_if<rc::Closed>(&r)) return close_landed(e, cx, c->ticket);
  if (auto* t = std::get_if<rc::TailLanded>(&r)) {
    // Published as it came, with no look at the open project.
    cx.publish("projectNotice", std::move(t->notice));
    return;
  }
  // write_failed may return early, for a repeated failure or with no project open, but the side
  // files are still told both times below. The reason they get is the project's own read-only
  // reason when it has one, else the cause in this receipt.
  if (auto* f = std::get_if<rc::WriteFailed>(&r)) {
    write_failed(e, cx, *f);
    // The side writes still at the writer, and those it staged, are lost with the package's writes.
    side_files::orphans(e, e.project, cx, std::nullopt,
                        read_only(e.proj && e.proj->read_only() ? *e.proj->read_only() : f->cause));
    return side_files::failed(e.project, cx);
  }
  if (auto* s = std::get_if<rc::SideWritten>(&r)) return side_files::written(e, e.project, cx, std::move(*s));
  if (auto* s = std::get_if<rc::SidesCommitted>(&r)) return side_files::committed(e.project, cx, *s);
  if (auto* l = std::get_if<rc::LedgerDone>(&r)) return ledgers::done(e, e.project, cx, std::move(*l));
  if (auto* t = std::get_if<rc::TrashEmptied>(&r)) return trash_emptied(e, cx, std::move(*t));
  if (auto* s = std::get_if<rc::SavedAs>(&r)) return project::saved_as(e, cx, std::move(*s));
  if (auto* i = std::get_if<rc::IdentityResolved>(&r)) return project::identity_resolved(e, cx, std::move(*i));
  if (auto* x = std::get_if<rc::Exported>(&r)) return project::exported(e, cx, std::move(*x));
  if (auto* b = std::get_if<rc::BlobsMissing>(&r)) {
    if (e.proj)
      for (auto& path : b->paths) e.proj->known_blobs.insert(std::move(path));
    return;
  }
  if (auto* a = std::get_if<rc::BlobAdopted>(&r)) return import::blob_adopted(e, e.imports, cx, std::move(*a));
  if (auto* m = std::get_if<rc::MediaRegistered>(&r))
    return render::media_registered(e, e.render, cx, m->ticket, std::move(m->result));
  if (auto* a = std::get_if<rc::ArrangementDone>(&r)) return arrangement::job_done(e, e.arr, cx, std::move(*a));
  if (auto* g = std::get_if<rc::Collected>(&r)) return gc_done(e, cx, std::move(*g));
  if (auto* s = std::get_if<rc::SettingsSet>(&r)) return settings_landed(e, cx, std::move(*s));
  // No arm above has matched, so r is still whole here and can be passed on by name.
  if (stored::receipt(e, e.project, cx, r)) return;
  // Every receipt kind has its arm above.
}

}  // namespace qor_engine_core::control
