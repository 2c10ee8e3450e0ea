/*
 * Serves the info, append, compact and get calls of two ledgers, goals and actions, through one
 * set of functions told apart by a Ledger value. An append moves the in-memory head as soon as its
 * job is sent, so the next call already builds on it. The caller's reply then waits in a
 * per-ledger map under the job number, and done() takes it out when the writer's receipt arrives,
 * answers it and corrects the head. A receipt changes a head only while the project open that sent
 * the job is still the current one.
 */
#include "qor_engine_core/project/ledgers.hpp"

#include <fmt/core.h>

#include <limits>

#include "qor_engine_core/persistence/app_log.hpp"
#include "qor_engine_core/project/side_files.hpp"

namespace qor_engine_core::ledgers {

using control::Call;
using control::Proj;
using control::Result;
using control::RpcError;
using control::Session;
using goals::GoalsHead;
using goals::Wait;
using goals::WaitKind;
using project::ProjectDesk;
using qor_json::Object;
using qor_json::Value;
using qor_wire::service::Cx;
using writer::Ledger;

namespace {

// Both the largest page a caller may ask for and the size used when no limit is given.
constexpr std::uint64_t kMaxPage = 1000;

// Stops at the largest value instead of wrapping, so a huge sum can't come out small and slip
// under the byte cap.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

GoalsHead& head_of(Proj& p, Ledger l) { return l == Ledger::Goals ? p.goals_head : p.actions_head; }
std::map<std::uint64_t, Wait>& waits_of(ProjectDesk& d, Ledger l) {
  return l == Ledger::Goals ? d.ledgers.goals : d.ledgers.actions;
}

// Moves the reply out of the call, so it must still hold one. Callers do this only after the send
// succeeded: on an earlier error the call keeps its reply. The project's epoch is stored too, for
// done() to compare.
Wait keep(Call& c, const Proj& p, WaitKind kind) {
  Wait w{std::move(*c.reply), p.epoch};
  c.reply.reset();
  w.kind = kind;
  return w;
}

// Answers from the in-memory head without asking the writer, so appends that were sent but not yet
// confirmed are counted.
Result info(Session& e, Ledger l) {
  auto p = control::proj(e);
  if (!p) return std::unexpected(p.error());
  if (l == Ledger::Goals) return goals::info((*p)->goals_head);
  const GoalsHead& h = (*p)->actions_head;
  return Value(Object{{"bytes", h.bytes},
                      {"compactionPending", (*p)->actions_compacting},
                      {"firstSeq", h.first_seq},
                      {"lastSeq", h.last_seq},
                      {"openEpoch", (*p)->epoch}});
}

Result append(Session& e, ProjectDesk& d, Call& c, Ledger l) {
  if (auto no = side_files::writable(e)) return std::unexpected(*no);
  Proj& p = *e.proj;
  auto entries = goals::check_entries(c.params);
  if (!entries) return std::unexpected(entries.error());
  GoalsHead& head = head_of(p, l);
  if (l == Ledger::Goals) {
    auto given = goals::opt_u64(c.params, "ifLastSeq");
    if (!given) return std::unexpected(given.error());
    // A goals caller may name the last seq it saw. If another append got in between, nothing is
    // written and the error carries the current seq. The actions ledger doesn't read this
    // parameter.
    if (*given && **given != head.last_seq)
      return std::unexpected(
          RpcError::typed("GOALS_CONFLICT",
                          fmt::format("The goal ledger's last seq is {}, not {}", head.last_seq, **given),
                          Value(Object{{"lastSeq", head.last_seq}})));
  }
  const std::uint64_t at = control::now_ms();
  // With last_seq 4 and three entries, first is 5 and the entries take 5 to 7.
  const std::uint64_t first = head.last_seq + 1, n = entries->size();
  std::optional<goals::Batch> batch;
  // Only an append of several entries marks its lines as a batch; a single entry carries no batch.
  if (n > 1) batch = goals::Batch{first, n};
  std::vector<writer::LedgerLine> lines;
  lines.reserve(n);
  std::uint64_t added = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto& entry = (*entries)[i];
    // The size is worked out from the canonical length and the seq the entry will get, so the cap
    // can be checked before anything is sent.
    added = add_sat(added, goals::line_bytes(c.rq.actor, at, batch, entry.canonical_len, first + i));
    lines.push_back(writer::LedgerLine{goals::line(c.rq.actor, at, batch, std::move(entry.value))});
  }
  const std::uint64_t cap = l == Ledger::Goals ? d.settings.goals_cap : d.settings.actions_cap;
  // Filling the ledger exactly to the cap is allowed. The whole append is refused if it goes over,
  // never cut short.
  if (add_sat(head.bytes, added) > cap) {
    const auto message =
        l == Ledger::Goals
            ? fmt::format(
                  "The goal ledger holds at most {} bytes ({} now, {} more asked): the app compacts it (a snapshot, "
                  "then goals.compact)",
                  cap, head.bytes, added)
            : fmt::format(
                  "The action log holds at most {} bytes ({} now, {} more asked): the app compacts it (a compacted "
                  "marker, then actions.compact)",
                  cap, head.bytes, added);
    return std::unexpected(RpcError::typed("MODEL_LIMIT_EXCEEDED", message,
                                           Value(Object{{"bytes", head.bytes},
                                                        {"kind", l == Ledger::Goals ? "goalsBytes" : "actionsBytes"},
                                                        {"limit", cap}})));
  }
  const std::uint64_t job = ++e.job_seq;
  // The head is changed only below this point, so a failed send leaves it as it was and just uses
  // up a job number.
  if (auto s = control::send(e, writer::msg::LedgerAppend{std::move(lines), l, job}); !s)
    return std::unexpected(s.error());
  // An empty ledger has last_seq 0, so this test must run before last_seq moves.
  if (head.last_seq == 0) head.first_seq = first;
  head.last_seq += n;
  head.bytes = add_sat(head.bytes, added);
  if (l == Ledger::Actions) p.actions_pending = true;
  Wait w = keep(c, p, WaitKind::Append);
  // The range and byte count are kept so that done() can report them, or take them back if the
  // write fails.
  w.first_seq = first;
  w.last_seq = first + n - 1;
  w.bytes = added;
  w.actor = c.rq.actor;
  waits_of(d, l).emplace(job, std::move(w));
  return Value();
}

// Writes to out only on success; an absent value is refused with the key as the error's path.
Result required(const Value& params, std::string_view key, std::uint64_t& out) {
  auto v = goals::opt_u64(params, key);
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::unexpected(goals::params(fmt::format("/{}", key), "required"));
  out = **v;
  return Value();
}

Result compact(Session& e, ProjectDesk& d, Call& c, Ledger l) {
  if (auto no = side_files::writable(e)) return std::unexpected(*no);
  Proj& p = *e.proj;
  const GoalsHead& head = head_of(p, l);
  std::uint64_t from = 0;
  if (l == Ledger::Goals) {
    std::uint64_t snap = 0;
    if (auto r = required(c.params, "snapshotSeq", snap); !r) return r;
    // The test against 1 matters for an empty ledger: with both ends at 0, a snapshotSeq of 0
    // would pass the other two.
    if (snap < 1 || snap < head.first_seq || snap > head.last_seq)
      return std::unexpected(goals::params("/snapshotSeq", fmt::format("no entry at seq {} (the ledger holds {} to {})",
                                                                       snap, head.first_seq, head.last_seq)));
    from = snap;
  } else {
    std::uint64_t through = 0, marker = 0;
    if (auto r = required(c.params, "throughSeq", through); !r) return r;
    if (auto r = required(c.params, "markerSeq", marker); !r) return r;
    if (head.last_seq == 0 || through < head.first_seq || through >= marker || marker > head.last_seq)
      return std::unexpected(goals::params(
          "/throughSeq",
          fmt::format("firstSeq <= throughSeq < markerSeq <= lastSeq, not {} and {} (the log holds {} to {})", through,
                      marker, head.first_seq, head.last_seq)));
    // For throughSeq 40 and markerSeq 42 this gives 41. It can't overflow, because throughSeq is
    // below markerSeq.
    from = through + 1;
  }
  const std::uint64_t job = ++e.job_seq;
  if (auto s = control::send(e, writer::msg::LedgerCompact{writer::CompactRequest{from}, l, job}); !s)
    return std::unexpected(s.error());
  if (l == Ledger::Actions) {
    // The flag's earlier value is saved before it is raised, so that a failed compaction can
    // restore it.
    d.ledgers.saved_flags.insert_or_assign(job, p.actions_compacting);
    p.actions_compacting = true;
  }
  Wait w = keep(c, p, WaitKind::Compact);
  // The size at sending time lets done() tell later appends from what the compaction covered.
  w.bytes = head.bytes;
  waits_of(d, l).emplace(job, std::move(w));
  return Value();
}

Result get(Session& e, ProjectDesk& d, Cx& cx, Call& c, Ledger l) {
  auto got = control::proj(e);
  if (!got) return std::unexpected(got.error());
  Proj& p = **got;
  std::uint64_t from = 0;
  if (auto r = required(c.params, "fromSeq", from); !r) return r;
  auto limit = goals::opt_u64(c.params, "limit");
  if (!limit) return std::unexpected(limit.error());
  const std::uint64_t n = limit->value_or(kMaxPage);
  if (n < 1 || n > kMaxPage)
    return std::unexpected(goals::params("/limit", fmt::format("1 to {}, not {}", kMaxPage, n)));
  // A project without a path has its empty page rendered and answered here, with no job and no
  // wait.
  if (!p.path) {
    auto page = l == Ledger::Goals ? goals::render_page(nullptr, from, n, std::nullopt)
                                   : app_log::render_page_with_head(nullptr, from, n, std::nullopt, p.epoch);
    goals::answer_page(cx, std::move(*c.reply), std::make_shared<const std::string>(std::move(page)));
    c.reply.reset();
    return Value();
  }
  const std::uint64_t job = ++e.job_seq;
  if (auto s = control::send(e, writer::msg::LedgerRead{writer::PageRequest{from, n, std::nullopt, p.epoch}, l, job});
      !s)
    return std::unexpected(s.error());
  waits_of(d, l).emplace(job, keep(c, p, WaitKind::Page));
  return Value();
}

// A failed actions compaction gives back the flag it found, unless another
// compaction still stands behind it.
void give_back(Session& e, ProjectDesk& d, bool taken) {
  // The failed job's own entry is already gone, so whatever is left belongs to other compactions.
  // Say job 1 saved false and job 2 saved true: if job 1 fails, job 2's value becomes false, and
  // if job 2 then fails too, the flag drops to false. If job 1 had succeeded, job 2 would have
  // given back true.
  if (!d.ledgers.saved_flags.empty()) {
    for (auto& [job, flag] : d.ledgers.saved_flags) flag = flag && taken;
  } else if (e.proj) {
    e.proj->actions_compacting = e.proj->actions_compacting && taken;
  }
}

}  // namespace

Result goals_info(Session& e, ProjectDesk&, Cx&, Call&) { return info(e, Ledger::Goals); }
Result goals_append(Session& e, ProjectDesk& d, Cx&, Call& c) { return append(e, d, c, Ledger::Goals); }
Result goals_compact(Session& e, ProjectDesk& d, Cx&, Call& c) { return compact(e, d, c, Ledger::Goals); }
Result goals_get(Session& e, ProjectDesk& d, Cx& cx, Call& c) { return get(e, d, cx, c, Ledger::Goals); }
Result actions_info(Session& e, ProjectDesk&, Cx&, Call&) { return info(e, Ledger::Actions); }
Result actions_append(Session& e, ProjectDesk& d, Cx&, Call& c) { return append(e, d, c, Ledger::Actions); }
Result actions_compact(Session& e, ProjectDesk& d, Cx&, Call& c) { return compact(e, d, c, Ledger::Actions); }
Result actions_get(Session& e, ProjectDesk& d, Cx& cx, Call& c) { return get(e, d, cx, c, Ledger::Actions); }

// Settles one receipt. The wait leaves the map before anything else, so a ticket is answered once
// and an unknown one is ignored.
void done(Session& e, ProjectDesk& d, Cx& cx, writer::rc::LedgerDone r) {
  auto& waits = waits_of(d, r.ledger);
  auto it = waits.find(r.ticket);
  if (it == waits.end()) return;
  Wait w = std::move(it->second);
  waits.erase(it);
  const bool goals_ledger = r.ledger == Ledger::Goals;
  std::optional<bool> saved;
  if (!goals_ledger)
    if (auto f = d.ledgers.saved_flags.find(r.ticket); f != d.ledgers.saved_flags.end()) {
      saved = f->second;
      d.ledgers.saved_flags.erase(f);
    }
  // Null when the project was closed or opened anew since the job was sent. The caller still gets
  // an answer, but no head is touched.
  Proj* same = e.proj && e.proj->epoch == w.open_epoch ? e.proj.get() : nullptr;
  const RpcError wrong = RpcError::plain(-32603, goals_ledger ? "a goals receipt of the wrong kind"
                                                              : "an actions receipt of the wrong kind");
  if (!r.result) {
    if (w.kind == WaitKind::Append && same) {
      GoalsHead& h = head_of(*same, r.ledger);
      // Takes the append back: one that held 5 to 7 returns last_seq to 4. The min keeps a head
      // that an earlier failure already lowered from rising again.
      h.last_seq = std::min(h.last_seq, w.first_seq - 1);
      h.bytes = sub_floor(h.bytes, w.bytes);
      if (h.last_seq == 0) h.first_seq = 0;
    }
    if (w.kind == WaitKind::Compact && saved) give_back(e, d, *saved);
    cx.answer(std::move(w.reply), std::unexpected(std::move(r.result.error())));
    return;
  }
  auto& v = r.result->v;
  switch (w.kind) {
    case WaitKind::Append: {
      if (!std::holds_alternative<writer::LedgerResult::Appended>(v)) break;
      if (goals_ledger) {
        if (same) {
          const auto now = e.now();
          // unsaved_since keeps the time of the oldest unsaved change, while last_edit moves with
          // each goals append. Actions appends set neither.
          if (!same->unsaved_since) same->unsaved_since = now;
          same->last_edit = now;
        }
        cx.publish("goalsAppended",
                   Value(Object{{"actor", w.actor}, {"firstSeq", w.first_seq}, {"lastSeq", w.last_seq}}));
      }
      cx.answer(std::move(w.reply), Value(Object{{"firstSeq", w.first_seq}, {"lastSeq", w.last_seq}}));
      return;
    }
    case WaitKind::Page: {
      auto* page = std::get_if<writer::LedgerResult::Page>(&v);
      if (page == nullptr) break;
      goals::answer_page(cx, std::move(w.reply), std::move(page->bytes));
      return;
    }
    case WaitKind::Compact: {
      auto* c = std::get_if<writer::LedgerResult::Compacted>(&v);
      if (c == nullptr) break;
      if (same) {
        GoalsHead& h = head_of(*same, r.ledger);
        // Adds back what was appended while the compaction ran: 900 bytes at sending, 950 now and
        // 200 after compacting give 250.
        h.bytes = add_sat(c->head.bytes, sub_floor(h.bytes, w.bytes));
        h.first_seq = c->head.first_seq;
      }
      cx.answer(std::move(w.reply), Value(Object{{"accepted", true}, {"firstSeq", c->head.first_seq}}));
      return;
    }
  }
  // Reached when the receipt's content doesn't match the kind of wait, so the caller gets an error
  // instead of no answer.
  cx.answer(std::move(w.reply), std::unexpected(wrong));
}

}  // namespace qor_engine_core::ledgers
