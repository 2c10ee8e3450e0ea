// Commit results: the saved position moves on, the refusals are announced
// once per distinct refusal, and the waiting "project.save" is answered.
#include "qor_engine_core/project/commits.hpp"
#include "qor_engine_core/arrangement/arrangement.hpp"

namespace qor_engine_core::project {

using control::Proj;
using control::Session;
using qor_json::Value;
using qor_wire::service::Cx;

namespace {

using qor_json::Object;

constexpr std::uint64_t kRefusalStep = 1000;
constexpr std::size_t kNoticeEntries = 256;

std::uint64_t refusal_step(const ProjectDesk& d) {
  const auto n = d.settings.refusal_step.value_or(kRefusalStep);
  return n == 0 ? 1 : n;
}

std::uint64_t unsaved_count(const Proj& p) {
  std::uint64_t n = 0;
  for (const auto& [seq, entry] : p.document.history.entries())
    if (seq > p.committed_last_seq) ++n;
  return n;
}

// A refusal of the open project is announced when it is new (another code or
// path) or when the unsaved edits have grown by another step since the last
// announcement, so a front-end hears of a stuck package without a flood.
void note_refusal(const ProjectDesk& d, Cx& cx, Proj& p, const writer::Refused& r) {
  const std::uint64_t count = unsaved_count(p);
  const std::uint64_t bucket = count / refusal_step(d);
  const bool due = !p.refused || p.refused->refused.code != r.code || p.refused->refused.path != r.path ||
                   bucket > p.refused->bucket;
  const std::uint64_t kept = due || !p.refused ? bucket : p.refused->bucket;
  p.refused = control::RefusedAt{r, p.committed_generation, kept};
  if (!due) return;
  cx.publish("projectNotice", Value(Object{{"code", Value(r.code)},
                                           {"generation", Value(p.committed_generation)},
                                           {"kind", Value("commitRefused")},
                                           {"op", Value("commit")},
                                           {"path", Value(r.path)},
                                           {"unsaved", control::unsaved_list(p, p.committed_last_seq, kNoticeEntries)},
                                           {"unsavedCount", Value(count)},
                                           {"why", Value(r.message)}}));
}

// A refusal of a project no longer open is told once per code and path in a row.
void note_ended(Session& e, Cx& cx, const writer::Refused& r) {
  if (e.ended_refusal && e.ended_refusal->first == r.code && e.ended_refusal->second == r.path) return;
  e.ended_refusal = std::pair{r.code, r.path};
  cx.publish("projectNotice", Value(Object{{"code", Value(r.code)},
                                           {"ended", Value(true)},
                                           {"kind", Value("commitRefused")},
                                           {"op", Value("commit")},
                                           {"path", Value(r.path)},
                                           {"why", Value(r.message)}}));
}

Value save_answer(const writer::CommitResult& r) {
  if (!r) {
    Object o{{"errorCode", Value("SAVE_WRITE_FAILED")},
             {"success", Value(false)},
             {"why", Value(writer::fail_text(r.error()))}};
    if (const auto* refused = std::get_if<writer::Refused>(&r.error())) {
      o.insert_or_assign("refused", Value(true));
      o.insert_or_assign("code", Value(refused->code));
    }
    return Value(std::move(o));
  }
  return Value(Object{{"flushMs", Value(0.0)},
                      {"generation", Value(r->generation)},
                      {"lastSeq", Value(r->seq)},
                      {"pluginsFlushed", Value(0)},
                      {"success", Value(true)},
                      {"writeMs", Value(r->commit_ms)},
                      {"xmlMs", Value(r->truth_ms)}});
}

}  // namespace

void committed(Session& e, ProjectDesk& d, arrangement::ArrDesk& arr, Cx& cx, writer::rc::Committed c) {
  Proj* p = e.proj && e.proj->epoch == c.epoch ? e.proj.get() : nullptr;
  if (!c.result) {
    const auto* refused = std::get_if<writer::Refused>(&c.result.error());
    if (p != nullptr && refused != nullptr) note_refusal(d, cx, *p, *refused);
    if (p == nullptr && refused != nullptr) note_ended(e, cx, *refused);
  }
  // The saved position is the opening's own: a late receipt of an earlier
  // opening never marks the edits of the project open now as stored.
  if (p != nullptr) {
    if (!c.ticket) p->commit_in_flight = false;
    if (c.result) {
      const writer::Committed& ok = *c.result;
      p->refused.reset();
      if (ok.listed) {
        e.last_commit_bytes = ok.bytes;
        e.gc_sched.touch();
      }
      p->committed_last_seq = std::max(p->committed_last_seq, ok.seq);
      p->committed_generation = ok.generation;
      if (ok.horizon) p->document.prune(*ok.horizon);
      // The arrangement histories the commit compacted are trimmed to it as
      // their next steps commit.
      arrangement::compacted(arr, ok.compacted);
      if (ok.listed)
        cx.publish("projectCommitted", Value(Object{{"generation", Value(ok.generation)},
                                                    {"lastSeq", Value(ok.seq)},
                                                    {"openEpoch", Value(p->epoch)}}));
    }
  }
  arrangement::send_graveyard(arr);
  if (!c.ticket) return;
  auto it = e.save_replies.find(*c.ticket);
  if (it == e.save_replies.end()) return;
  auto reply = std::move(it->second);
  e.save_replies.erase(it);
  cx.answer(std::move(*reply), save_answer(c.result));
}

}  // namespace qor_engine_core::project
