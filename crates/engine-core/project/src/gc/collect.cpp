// Starting the package's collections and settling their receipts.
#include "qor_engine_core/project/collect.hpp"

#include "qor_engine_core/persistence/writer/writer_state.hpp"

namespace qor_engine_core::control {

namespace {

using qor_json::Array;
using qor_json::Object;

// A packaged project the writer may change, with no project operation in flight.
Proj* writable(Session& e) {
  if (e.busy || !e.proj || !e.proj->path || e.proj->read_only()) return nullptr;
  return e.proj.get();
}

// Import work that a collection must not run beside.
bool imports_pending(const Session& e) { return e.collect.imports_pending(); }

// Nothing waits to be committed and no arrangement request is at the writer.
bool idle(const Session& e, const Proj& p) {
  return !uncommitted(p) && !p.commit_in_flight && e.save_replies.empty() && !e.edit.arr_job_waiting();
}

// A collected path's key among the latest puts: its file name up to the first ".".
std::string stem_of(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path.substr(0, path.find('.')));
}

void announce_trash(Session& e, Cx& cx, const qor_package::package::GcReport& report) {
  if (auto fresh = e.gc_sched.take_unreadable(report.unreadable_tails); !fresh.empty()) {
    Array files;
    for (auto& f : fresh) files.emplace_back(std::move(f));
    cx.publish("projectNotice",
               Value(Object{{"files", Value(std::move(files))},
                            {"kind", Value("trashUnreadable")},
                            {"why",
                             Value("set-aside files in trash/ that cannot be read in full: GC pins what it can find "
                                   "in them, and releases nothing while one cannot be read at all")}}));
  }
  if (e.gc_sched.take_large(report.trash_bytes))
    cx.publish("projectNotice",
               Value(Object{{"bytes", Value(report.trash_bytes)},
                            {"kind", Value("trashLarge")},
                            {"tails", Value(report.trash_tails)},
                            {"why",
                             Value("trash/ holds set-aside work and the files it names until the trash is emptied")}}));
}

// The control forgets what the collection removed, unless the document still
// names it or it was put again after the collection started.
void forget_collected(Session& e, const qor_package::package::GcReport& report, std::uint64_t puts_at_start) {
  if (!e.proj) return;
  Proj& p = *e.proj;
  const auto referenced = writer::model_blobs(*p.document.project);
  std::vector<std::string> audio;
  for (const auto* list : {&report.trashed, &report.purged}) {
    for (const auto& path : *list) {
      if (referenced.contains(path)) continue;
      const std::string stem = stem_of(path);
      if (e.collect.put_since(stem, puts_at_start)) continue;
      p.known_blobs.erase(path);
      p.data.collected(path);
      if (path.starts_with("audio/")) audio.push_back(stem);
    }
  }
  if (!audio.empty() && p.path) e.collect.forget(*p.path, std::move(audio));
}

}  // namespace

void start_gc(Session& e, gc::Kind kind) {
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto budget = e.gc_sched.budget.value_or(gc::kBudget);
  const gc::Wall wall = e.gc_sched.clock.wall();
  const gc::Mono started_at = e.gc_sched.clock.now();
  if (!e.proj || !e.proj->path) return;
  Proj& p = *e.proj;
  std::set<std::string> live = writer::model_blobs(*p.document.project);
  // The media index's stems stay, registered ones not yet committed among them.
  live.merge(p.media->paths());
  const auto at = std::chrono::duration_cast<data::GcTime>(wall.time_since_epoch());
  p.data.prune(at, gc::kDataGrace, live);
  auto [kept, holds] = p.data.gc_live(at, gc::kDataGrace);
  live.merge(kept);
  const std::uint64_t horizon = p.document.history.horizon_cut(p.document.seq, gc::kHorizonKeep);
  const writer::Ticket seq = e.open_seq + 1;
  writer::msg::Gc m{std::move(holds), gc::kDataGrace, budget, seq, std::move(live), cancel, horizon, wall};
  if (!send(e, std::move(m))) return;
  e.open_seq = seq;
  e.gc_notes.insert_or_assign(seq, e.collect.import_mark());
  e.gc_sched.started(seq, kind, std::move(cancel), started_at);
}

void gc_tick(Session& e) {
  Proj* p = writable(e);
  if (p == nullptr || e.gc_sched.running || e.gc_sched.renders > 0 || imports_pending(e)) return;
  if (auto kind = e.gc_sched.due(e.gc_sched.clock.now(), idle(e, *p))) start_gc(e, *kind);
}

void closing_gc(Session& e) {
  if (writable(e) == nullptr || e.gc_sched.running || e.gc_sched.renders > 0 || imports_pending(e)) return;
  start_gc(e, gc::Kind::Closing);
}

void gc_done(Session& e, Cx& cx, writer::rc::Collected r) {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> note;
  if (auto it = e.gc_notes.find(r.ticket); it != e.gc_notes.end()) {
    note = it->second;
    e.gc_notes.erase(it);
  }
  const bool ended_running = e.gc_sched.settle(r.ticket);
  // A failed collection, or one of a project that has changed since, teaches nothing.
  if (r.result && note && note->second == e.collect.import_mark().second) {
    announce_trash(e, cx, *r.result);
    forget_collected(e, *r.result, note->first);
  }
  if (ended_running) e.collect.ended(cx);
}

}  // namespace qor_engine_core::control
