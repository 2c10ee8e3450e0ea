// Undo of other devices' batches, one at a time or as a set; and the
// rebuilding of a history from its op log and its trim.
#include <algorithm>

#include <fmt/format.h>

#include "qor_contract/cost.hpp"
#include "qor_contract/field_keys.hpp"
#include "qor_contract/history.hpp"

namespace qor_contract::history {

namespace {

// The inverse ops that later work does not touch, and how many were left out.
std::expected<std::pair<std::vector<J>, uint64_t>, std::string> keep_untouched(const std::vector<J>& inverse,
                                                                              const KeySet& keys) {
  std::vector<J> kept;
  uint64_t skipped = 0;
  // With no later keys nothing can clash, so the whole inverse is kept and no op is asked for its
  // field keys. That also means the error return below cannot happen in this case.
  if (keys.empty()) return std::pair{inverse, uint64_t{0}};
  for (const J& op : inverse) {
    auto k = field_keys::op_field_keys(op);
    if (!k) return std::unexpected(k.error());
    // One shared key is enough to leave the whole op out; an op is never cut down to its untouched
    // fields.
    if (keys.hits_any(*k))
      ++skipped;
    else
      kept.push_back(op);
  }
  return std::pair{std::move(kept), skipped};
}

std::string list_text(const std::vector<uint64_t>& seqs) {
  std::string out = "[";
  for (size_t i = 0; i < seqs.size(); ++i) out += (i ? ", " : "") + std::to_string(seqs[i]);
  return out + "]";
}

}  // namespace

// Undoes one remote batch by applying what is left of its inverse as a new Edit row that records
// the batch in its reverts. An empty optional means there is nothing to undo: no such remote row,
// or it has been undone already. Errors are kept for ops whose keys cannot be read and for a
// failed apply.
HResult<std::optional<StepResult>> History::undo_remote_batch_tagged(std::optional<uint64_t> seq, const ops::Env* env,
                                                                     const Tag* tag) {
  auto index = remote_index(seq);
  if (!index) return std::optional<StepResult>();
  EntryRef entry = log_.rows.at(*index)->entry;
  std::string label = undo_label(*entry);
  // A row further on that carries this batch's undo label counts as its undo. With the batch at
  // index 4, a label last seen at 7 stops here, while one last seen at 2 belongs to earlier work
  // and does not.
  if (const uint64_t* later = log_.undo_labels.get(label); later && *later > *index) return std::optional<StepResult>();
  if (log_.reverted_by_of(entry->seq)) return std::optional<StepResult>();
  auto keys = later_field_keys(entry->seq, false);
  if (!keys) return std::unexpected(HistoryError::contract(std::move(keys.error())));
  auto kept = keep_untouched(entry->inverse, *keys);
  if (!kept) return std::unexpected(HistoryError::contract(std::move(kept.error())));
  uint64_t skipped = kept->second;
  // No op survived the filter, so no row is written: the caller gets the current document and
  // head, with the number of ops left out. An empty result still counts as a step, unlike the
  // empty optionals above.
  if (kept->first.empty()) {
    StepResult out;
    out.doc = doc_;
    out.kept_remote = skipped;
    out.head = reserved_;
    return std::optional<StepResult>(std::move(out));
  }
  std::vector<uint64_t> reverts{entry->seq};
  auto r = apply_reverting(kept->first, env, Source::Edit, label, true, tag, &reverts);
  if (!r) return std::unexpected(std::move(r.error()));
  // The skipped count is not among the arguments of apply_reverting, so it is added to the tagged
  // batch afterwards, and only if the apply logged something.
  if (r->logged && tag) amend_batch(tag->id, [&](Batch& b) { b.kept_remote = skipped; });
  r->kept_remote = skipped;
  return std::optional<StepResult>(std::move(*r));
}

// Decides whether a set of remote batches can be undone together, without changing the log. The
// checks run in a fixed order, so the first one that fails decides the refusal: not remote,
// already reverted, not newest first, too many ops, too much changed since. On success seqs is
// ordered newest first, which undo_remote_set_tagged relies on.
std::expected<SetPlan, SetRefusal> History::set_plan(const std::vector<uint64_t>& seqs,
                                                     const std::vector<uint64_t>* only) const {
  using K = SetRefusal::Kind;
  // Each pair is a batch's seq and its row index.
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint64_t s : seqs) {
    auto i = remote_index(s);
    if (!i) {
      SetRefusal r;
      r.kind = K::NotRemote;
      r.seq = s;
      return std::unexpected(r);
    }
    pairs.emplace_back(s, *i);
  }
  auto newest_first = [](auto& v) { js::js_sort(v, [](const auto& a, const auto& b) { return a.first > b.first; }); };
  std::vector<std::pair<uint64_t, uint64_t>> live, plan;
  for (auto& p : pairs)
    if (!log_.reverted_by_of(p.first)) live.push_back(p);
  newest_first(live);
  // Without a selection the plan is each requested batch not yet reverted. With one, the plan is
  // drawn from pairs rather than live, so that a selected batch that was already reverted is
  // refused below instead of being dropped silently. Selected seqs that were not requested are
  // ignored.
  if (!only) {
    plan = live;
  } else {
    for (auto& p : pairs)
      if (std::find(only->begin(), only->end(), p.first) != only->end()) plan.push_back(p);
    newest_first(plan);
  }
  auto sorted_unique = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  if (plan.empty()) {
    SetRefusal r;
    r.kind = K::AlreadyReverted;
    r.seqs = sorted_unique(seqs);
    return std::unexpected(r);
  }
  std::vector<uint64_t> reverted;
  // A batch can be known as undone in two ways: by a revert record, or by an older style undo row
  // found through its label, which counts only when it sits after the batch.
  for (auto& [s, i] : plan) {
    if (log_.reverted_by_of(s)) {
      reverted.push_back(s);
      continue;
    }
    std::string label = undo_label(*log_.rows.at(i)->entry);
    if (const uint64_t* at = log_.legacy_undo_labels.get(label); at && *at > i) reverted.push_back(s);
  }
  if (!reverted.empty()) {
    SetRefusal r;
    r.kind = K::AlreadyReverted;
    r.seqs = sorted_unique(reverted);
    return std::unexpected(r);
  }
  // The plan must be a leading run of live. With live 9, 7, 4 a plan of 9, 7 passes, but 9, 4 is
  // refused because it jumps over 7. The size test comes first so that std::equal cannot read past
  // the end of live.
  if (plan.size() > live.size() || !std::equal(plan.begin(), plan.end(), live.begin())) {
    SetRefusal r;
    r.kind = K::NotNewestFirst;
    return std::unexpected(r);
  }
  // Tests the first count batches of a list against both the op limit and the byte budget. Once
  // the bytes run out it stops measuring but goes on counting ops, so that ops_out holds the full
  // total for the refusal.
  auto fit = [&](const std::vector<std::pair<uint64_t, uint64_t>>& list, size_t count, uint64_t* ops_out) {
    uint64_t ops = 0, budget = kSetBytesBudget;
    bool fits = true;
    for (size_t j = 0; j < count; ++j) {
      const LogEntry& e = *log_.rows.at(list[j].second)->entry;
      ops += e.inverse.size();
      if (!fits) continue;
      auto [within, size] = cost::bytes_capped(e.inverse, budget);
      if (!within) {
        fits = false;
        continue;
      }
      budget -= size;
    }
    if (ops_out) *ops_out = ops;
    return fits && ops <= kSetOpsLimit;
  };
  uint64_t ops = 0;
  bool fits = fit(plan, plan.size(), &ops);
  // A single batch is let through whatever its size; the op and byte limits apply from two batches
  // up. The limit on later work holds for both, measured from the oldest batch in the plan.
  if (plan.size() == 1 || fits) {
    uint64_t later = log_.later_ops(plan.back().first, false);
    if (later <= kSetLaterLimit) {
      SetPlan p;
      for (auto& [s, i] : plan) p.seqs.push_back(s);
      p.ops = ops;
      p.later_ops = later;
      return p;
    }
    SetRefusal r;
    r.kind = K::TooMuchChanged;
    r.limit = kSetLaterLimit;
    r.count = later;
    return std::unexpected(r);
  }
  // Finds how many of the newest live batches would fit, starting at 1 because a lone batch is
  // exempt. Adding a batch never lowers the ops or bytes, so the first length that fails ends the
  // search.
  size_t longest = 1;
  for (size_t len = 2; len <= live.size(); ++len) {
    if (!fit(live, len, nullptr)) break;
    longest = len;
  }
  SetRefusal r;
  r.kind = K::TooManyOps;
  r.limit = kSetOpsLimit;
  r.count = ops;
  r.fits = longest;
  return std::unexpected(r);
}

// Undoes several remote batches as one row. It walks the log from the newest row back to the
// oldest member, collecting the fields that other work touched, and filters each member's inverse
// against what has been collected so far. A refusal from set_plan is returned as a value, not as
// an error.
std::expected<std::variant<StepResult, SetRefusal>, HistoryError> History::undo_remote_set_tagged(
    const std::vector<uint64_t>& seqs, const std::vector<uint64_t>* only, const ops::Env* env, const Tag* tag) {
  using Out = std::variant<StepResult, SetRefusal>;
  auto plan = set_plan(seqs, only);
  if (!plan) return Out(plan.error());
  const std::vector<uint64_t>& members = plan->seqs;  // newest first
  uint64_t oldest = members.back();
  uint64_t start = log_.first_after(oldest, true);
  KeySet keys;
  std::vector<std::vector<J>> parts;
  uint64_t skipped = 0;
  auto requested = [&](uint64_t s) { return std::find(seqs.begin(), seqs.end(), s) != seqs.end(); };
  // The decrement sits in the condition, so the body sees each index from the last row down to
  // start itself, and the unsigned counter is not tested below zero.
  for (uint64_t i = log_.rows.size(); i-- > start;) {
    const LogEntry& e = *log_.rows.at(i)->entry;
    uint64_t s = e.seq;
    bool adds = false;
    if (std::find(members.begin(), members.end(), s) != members.end()) {
      // At this point keys holds just the rows after this member. Members do not add their own
      // fields, so if batches 9 and 7 both set one field, both inverses stay, 9's before 7's.
      auto kept = keep_untouched(e.inverse, keys);
      if (!kept) return std::unexpected(HistoryError::contract(std::move(kept.error())));
      parts.push_back(std::move(kept->first));
      skipped += kept->second;
    } else if (requested(s)) {
      // A requested row that is not a member was reverted earlier, so its fields do not count as
      // later work.
      adds = false;
    } else if (const std::vector<uint64_t>* rv = reverts_of(s)) {
      // A reverting row counts as later work only if it also undid something outside the request.
      // With 4 and 7 requested, a row that reverts 4 adds nothing, but one that reverts 4 and 5
      // adds its fields.
      adds = !rv->empty() && !std::all_of(rv->begin(), rv->end(), requested);
    } else {
      adds = true;
    }
    if (adds) {
      for (const J& op : e.applied) {
        auto k = field_keys::op_field_keys(op);
        if (!k) return std::unexpected(HistoryError::contract(std::move(k.error())));
        for (auto& x : *k) keys.keys.insert(std::move(x));
      }
    }
  }
  std::vector<J> ops;
  for (auto& p : parts)
    for (auto& x : p) ops.push_back(std::move(x));
  auto newest = remote_index(members.front());
  std::string label = undo_label(*log_.rows.at(*newest)->entry);
  if (ops.empty()) {
    StepResult out;
    out.doc = doc_;
    out.kept_remote = skipped;
    out.head = reserved_;
    return Out(std::move(out));
  }
  // The revert record is given in ascending order, while members runs newest first.
  std::vector<uint64_t> reverted = members;
  std::sort(reverted.begin(), reverted.end());
  auto r = apply_reverting(ops, env, Source::Edit, label, true, tag, &reverted);
  if (!r) return std::unexpected(std::move(r.error()));
  if (r->logged && tag) amend_batch(tag->id, [&](Batch& b) { b.kept_remote = skipped; });
  r->kept_remote = skipped;
  return Out(std::move(*r));
}

// ---- Restore and trim ----

std::expected<void, HistoryError> History::restore_line(const LogEntry& in, BatchRef batch,
                                                        const std::vector<uint64_t>* reverts, bool legacy) {
  const uint64_t s = in.seq;
  auto fail = [](std::string m) { return std::unexpected(HistoryError::contract(std::move(m))); };
  // A row with reverts must be an Edit and name at least one target. Targets below the floor are
  // accepted by number alone, since their rows may have been trimmed: with floor 10, target 3
  // passes and 12 must be found as a remote row.
  if (reverts) {
    bool ok = in.source == Source::Edit && !reverts->empty();
    for (uint64_t r : *reverts) ok = ok && (r < log_.floor || remote_index(r).has_value());
    if (!ok) return fail(fmt::format("restore_row: row {}'s reverts {} are not remote rows before it", s, list_text(*reverts)));
  }
  std::optional<uint64_t> legacy_match;
  if (!reverts && legacy && in.source == Source::Edit && in.label && in.label->size() >= 5 &&
      in.label->starts_with("Undo ")) {
    // A legacy undo row names its target only by label, so the newest remote row with that label
    // and no revert record is taken. Searching backwards matters when several batches share a
    // label.
    for (size_t j = log_.remote.size(); j-- > 0;) {
      const LogEntry& e = *log_.rows.at(*log_.remote.at(j))->entry;
      if (undo_label(e) == *in.label && !log_.reverted_by_of(e.seq)) {
        legacy_match = e.seq;
        break;
      }
    }
  }
  // The revert records go in first and come out again if the line fails.
  Log before = log_;
  if (reverts) log_.enter_reverts(s, *reverts);
  // From here on each failure must return through this, so that the log goes back to its earlier
  // state. reserved_ needs no such care, as it is written only after the last check that can fail.
  auto undo_fail = [&](std::string m) {
    log_ = std::move(before);
    return std::unexpected(HistoryError::contract(std::move(m)));
  };
  const Row* last_row = log_.last();
  // Pop markers move reserved_ forward without adding a row, so the last row's seq alone may be
  // too low. After row 11 and a marker at 12, the next line needs at least 13.
  uint64_t last = std::max(reserved_, last_row ? last_row->entry->seq : 0);
  bool step = in.source == Source::Undo || in.source == Source::Redo;
  // An undo or redo that applied nothing is a pop marker: it takes the top off its stack and uses
  // up a seq, but pushes no row.
  if (step && in.applied.empty()) {
    if (s <= last) return undo_fail(fmt::format("restore_row: the pop marker's seq {} does not follow seq {}", s, last));
    log_.pop(in.source == Source::Redo ? Stack::Redo : Stack::Undo);
    reserved_ = s;
    if (batch) log_.enter(s, std::move(batch), true);
    return {};
  }
  // An undo row must be on the redo stack and a redo row on the undo stack, because each can be
  // reversed by the other. Remote rows belong to neither.
  bool fits = true;
  switch (in.source) {
    case Source::Edit:
    case Source::Seed: fits = in.stack != Stack::Redo; break;
    case Source::Remote: fits = !in.stack; break;
    case Source::Undo: fits = in.stack == Stack::Redo; break;
    case Source::Redo: fits = in.stack == Stack::Undo; break;
  }
  if (!fits) {
    std::string where = in.stack ? fmt::format("Some({})", text(*in.stack)) : std::string("None");
    return undo_fail(fmt::format("restore_row: row {} ({}) cannot be on the {} stack", s, word(in.source), where));
  }
  if (s <= last) return undo_fail(fmt::format("restore_row: seq {} does not follow seq {}", s, last));
  if (in.applied.empty()) return undo_fail(fmt::format("restore_row: row {} applied nothing", s));
  if (step) {
    log_.pop(in.source == Source::Undo ? Stack::Undo : Stack::Redo);
  } else {
    auto ended = redo_rows_ended(in.source, in.applied);
    if (!ended) return undo_fail(ended.error());
    log_.end_redo(*ended);
  }
  reserved_ = s;
  // The caller's entry is copied, and creation is worked out again from the applied ops whatever
  // the input said.
  auto e = std::make_shared<LogEntry>(in);
  e->creation = is_creation(e->applied);
  log_.push(std::move(e));
  if (batch) log_.enter(s, std::move(batch), false);
  // Recorded last, so a line that fails leaves no trace of the guessed target.
  if (legacy_match) log_.reverted_by.insert(seq_key(*legacy_match), s);
  return {};
}

// Drops the history before seq k and returns how many rows went. Hits are filtered by their own
// seq, even when no row is dropped.
uint64_t History::trim_to(uint64_t k) {
  uint64_t dropped = log_.first_after(k, true);
  omap::OMap<Hit> hits;
  bool any_gone = false;
  for (auto it = log_.hits.iter(); !it.done(); it.next()) {
    if (it.value().seq < k)
      any_gone = true;
    else
      hits.insert(it.key(), it.value());
  }
  if (any_gone) log_.hits = std::move(hits);
  if (dropped > 0) {
    // Row indexes shift when the front is cut, so the log is rebuilt by pushing the kept rows
    // again. A field added to Log must be copied here or restored by push, or a trim loses it.
    Log next;
    next.hits = log_.hits;
    // The comparisons below are on text, so they need seq_key to give keys that sort in the order
    // of the numbers.
    std::string kk = seq_key(k);
    for (auto it = log_.reverts.iter(); !it.done(); it.next())
      if (it.key() >= kk) next.reverts.insert(it.key(), it.value());
    for (auto it = log_.reverted_by.iter(); !it.done(); it.next())
      if (it.key() >= kk) next.reverted_by.insert(it.key(), it.value());
    next.floor = log_.floor;
    for (uint64_t i = dropped; i < log_.rows.size(); ++i) next.push(log_.rows.at(i)->entry);
    log_ = std::move(next);
  }
  // The floor never moves down, and it rises to k even if no row was dropped.
  log_.floor = std::max(log_.floor, k);
  return dropped;
}

}  // namespace qor_contract::history
