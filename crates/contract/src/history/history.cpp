// The op batch history: the log, its stacks and new batches, undo and redo.
#include "qor_contract/history.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qor_contract/field_keys.hpp"

namespace qor_contract::history {

// The switch covers each named source; the return after it serves a value outside the enum.
std::string_view word(Source s) noexcept {
  switch (s) {
    case Source::Edit: return "edit";
    case Source::Seed: return "seed";
    case Source::Remote: return "remote";
    case Source::Undo: return "undo";
    case Source::Redo: return "redo";
  }
  return "edit";
}

std::string_view text(Stack s) noexcept { return s == Stack::Undo ? "Undo" : "Redo"; }

// Padded to 20 digits, the width of the largest 64-bit number, so keys sort as text in numeric
// order: without padding, "10" would come before "9".
std::string seq_key(uint64_t seq) { return fmt::format("{:020}", seq); }

// Captures the outcome of a request under its tag. `kept_remote` is the number of undo ops held
// back to preserve remote changes.
BatchRef Tag::batch(const std::vector<types::DroppedOp>& dropped, uint64_t kept_remote) const {
  return std::make_shared<const Batch>(Batch{id, req, dropped, kept_remote});
}

// Tells whether a key in the list equals, contains or lies within a key of this set. An empty side
// never hits, not even against "*".
bool KeySet::hits_any(const std::vector<std::string>& list) const {
  if (keys.empty() || list.empty()) return false;
  for (const std::string& k : list) {
    if (k == "*" || keys.count("*") || keys.count(k)) return true;
    // Looks for a broader key in the set by trying each prefix that ends before a colon: for
    // "var:v1:gain" these are "var" and "var:v1". Cutting at colons keeps "inst:1" from matching
    // "inst:10".
    for (size_t i = 0; i < k.size(); ++i)
      if (k[i] == ':' && keys.count(k.substr(0, i))) return true;
    auto it = keys.lower_bound(k + ":");
    // Looks for a narrower key. ';' follows ':' in ASCII, so keys that start with `k` and a colon
    // sort below `k` and a semicolon.
    if (it != keys.end() && *it < k + ";") return true;
  }
  return false;
}

// A single creating op marks the whole batch, which sends its log entry to a separate redo list
// and keeps it off the undo list.
bool is_creation(const std::vector<J>& ops) {
  for (const J& op : ops) {
    const J* n = op.get("op");
    if (n && n->is_string() && n->as_string() == "create_arrangement") return true;
  }
  return false;
}

// Joins the keys of all ops, duplicates included. The first op whose keys cannot be worked out
// ends the call with its error.
std::expected<std::vector<std::string>, std::string> keys_of(const std::vector<J>& ops) {
  std::vector<std::string> out;
  for (const J& op : ops) {
    auto k = field_keys::op_field_keys(op);
    if (!k) return std::unexpected(k.error());
    for (auto& x : *k) out.push_back(std::move(x));
  }
  return out;
}

std::string HistoryError::text() const {
  switch (kind) {
    case Kind::Contract: return message;
    case Kind::Identity:
      return fmt::format("op batch for arrangement {} (project {}) produced arrangement {} of project {}", arrangement_id,
                         project_id, produced_id, produced_project_id);
    case Kind::UpdateRequired: return fmt::format("op kind {} is not in the pinned contract {}: update required", op_kind, pinned);
  }
  return message;
}

J HistoryError::data() const {
  js::Object o;
  switch (kind) {
    // Contract errors carry their message alone, without structured fields.
    case Kind::Contract: return J();
    case Kind::Identity:
      o.insert("arrangementId", J(arrangement_id));
      o.insert("projectId", J(project_id));
      o.insert("producedId", J(produced_id));
      o.insert("producedProjectId", J(produced_project_id));
      break;
    case Kind::UpdateRequired:
      o.insert("opKind", J(op_kind));
      o.insert("pinned", J(pinned));
      break;
  }
  return J(std::move(o));
}

// ---- Log ----

namespace {

// Stops at zero, where plain unsigned subtraction would wrap round to a huge number.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
uint64_t weight(const LogEntry& e) { return e.applied.size() + e.inverse.size(); }

std::vector<uint64_t> to_list(const PVec<uint64_t>& v) {
  std::vector<uint64_t> out;
  out.reserve(v.size());
  v.each([&](size_t, uint64_t x) { out.push_back(x); });
  return out;
}

// `gone` must be sorted ascending for the binary search. The order of the rows kept is unchanged,
// which redo_rows relies on when merging.
PVec<uint64_t> without(const PVec<uint64_t>& v, const std::vector<uint64_t>& gone) {
  PVec<uint64_t> out;
  v.each([&](size_t, uint64_t x) {
    if (!std::binary_search(gone.begin(), gone.end(), x)) out.push(x);
  });
  return out;
}

}  // namespace

// Appends a row and files its index in the lists that need it. The index is the row count before
// the append, and rows are not removed, so stored indexes stay valid.
void Log::push(EntryRef entry) {
  uint64_t n = rows.size();
  const LogEntry& e = *entry;
  if (e.stack) {
    if (*e.stack == Stack::Redo) {
      (e.creation ? creation_redo : redo).push(n);
      redo_ops += weight(e);
    } else if (!e.creation) {
      undo.push(n);
    }
  }
  if (e.source == Source::Remote) remote.push(n);
  if (e.source == Source::Edit && e.label && e.label->size() >= 5 && e.label->starts_with("Undo ")) {
    undo_labels.insert(*e.label, n);
    // Depends on enter_reverts having run for this number already; log_row calls it before push
    // for that reason.
    if (!reverts.contains(seq_key(e.seq))) legacy_undo_labels.insert(*e.label, n);
  }
  const Row* prev = rows.back();
  Row r;
  // Running totals up to and including this row let later_ops count any tail with one subtraction.
  r.ops_total = (prev ? prev->ops_total : 0) + e.applied.size();
  r.remote_ops_total = (prev ? prev->remote_ops_total : 0) + (e.source == Source::Remote ? e.applied.size() : 0);
  r.entry = std::move(entry);
  rows.push(std::move(r));
}

// Takes the top index off one stack and clears the mark on its row. The row itself stays in the
// log as history.
void Log::pop(Stack towards) {
  std::optional<uint64_t> idx;
  if (towards == Stack::Redo) {
    idx = redo.pop();
    if (idx)
      if (const Row* r = rows.at(*idx)) redo_ops = sat_sub(redo_ops, weight(*r->entry));
  } else {
    idx = undo.pop();
  }
  if (idx) unstack(*idx);
}

void Log::unstack(uint64_t index) {
  const Row* r = rows.at(index);
  if (!r) return;
  // Entries are shared and may be held elsewhere, as in step, so a changed copy replaces the row's
  // entry instead of an edit in place.
  auto copy = std::make_shared<LogEntry>(*r->entry);
  copy->stack.reset();
  Row next = *r;
  next.entry = std::move(copy);
  rows.set_at(index, std::move(next));
}

// Remembers which sequence number a batch id led to. A second use of the id keeps the first record
// but flags it, after which batch_hit can no longer offer the batch.
void Log::enter(uint64_t seq, BatchRef batch, bool popped) {
  if (const Hit* h = hits.get(batch->id)) {
    Hit again = *h;
    again.reused = true;
    hits.insert(batch->id, std::move(again));
    return;
  }
  // Copied first, because `batch` is moved away within the insert call below.
  std::string id = batch->id;
  hits.insert(std::move(id), Hit{seq, std::move(batch), popped, false});
}

// Records the link in both directions: each undone number to this one, and this one to the sorted
// list without duplicates. The loop must finish before the list is moved.
void Log::enter_reverts(uint64_t seq, std::vector<uint64_t> seqs) {
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  for (uint64_t r : seqs) reverted_by.insert(seq_key(r), seq);
  reverts.insert(seq_key(seq), std::make_shared<const std::vector<uint64_t>>(std::move(seqs)));
}

std::optional<uint64_t> Log::reverted_by_of(uint64_t seq) const {
  if (const uint64_t* v = reverted_by.get(seq_key(seq))) return *v;
  return std::nullopt;
}

std::vector<uint64_t> Log::redo_rows() const {
  std::vector<uint64_t> a = to_list(redo), b = to_list(creation_redo), out;
  // Both lists are ascending, since push adds growing indexes and removals keep the order, so the
  // merge gives one ascending list.
  std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Removes either all redo rows or the named ones, clears their stack marks and brings `redo_ops`
// back in line.
void Log::end_redo(const Ended& ended) {
  if (ended.all) {
    std::vector<uint64_t> all = redo_rows();
    if (all.empty()) return;
    redo = {};
    creation_redo = {};
    for (uint64_t i : all) unstack(i);
    redo_ops = 0;
    return;
  }
  if (ended.rows.empty()) return;
  std::vector<uint64_t> gone = ended.rows;
  std::sort(gone.begin(), gone.end());
  redo = without(redo, gone);
  creation_redo = without(creation_redo, gone);
  for (uint64_t i : gone) unstack(i);
  // Counted anew from the rows left in both lists, so it does not depend on which of the named
  // rows were really stacked.
  redo_ops = 0;
  for (uint64_t i : redo_rows())
    if (const Row* r = rows.at(i)) redo_ops += weight(*r->entry);
}

// Binary search for the first row numbered above `seq`, or from `seq` on when `at` is set; it
// gives the row count if there is none. With numbers 2, 5 and 9, asking for 5 gives index 2, or 1
// with `at`.
uint64_t Log::first_after(uint64_t seq, bool at) const {
  uint64_t lo = 0, hi = rows.size();
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    uint64_t s = rows.at(mid)->entry->seq;
    if (at ? s >= seq : s > seq)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

std::optional<uint64_t> Log::find_seq(uint64_t seq) const {
  uint64_t i = first_after(seq, true);
  // Numbers can have gaps, as a step that changes nothing uses one without a row, so the row found
  // must be compared.
  if (i < rows.size() && rows.at(i)->entry->seq == seq) return i;
  return std::nullopt;
}

uint64_t Log::later_ops(uint64_t seq, bool remote_only) const {
  const Row* l = last();
  if (!l) return 0;
  uint64_t first = first_after(seq);
  auto total = [&](const Row& r) { return remote_only ? r.remote_ops_total : r.ops_total; };
  // Takes the last running total less the one just before the tail: with totals 3, 5 and 9 and a
  // tail from index 1, the answer is 9 - 3 = 6.
  return total(*l) - (first > 0 ? total(*rows.at(first - 1)) : 0);
}

// ---- History ----

namespace {

std::pair<std::string, std::string> ids_of(const J& doc) {
  return {js::js_str(doc.get("id")), js::js_str(doc.get("projectId"))};
}

const J* doc_ptr(const std::optional<J>& d) { return d ? &*d : nullptr; }

}  // namespace

// A null document counts as none. The ids then stay unset until hold receives the first document.
History History::make(const J* doc) {
  History h;
  if (doc && !doc->is_null()) {
    h.ids_ = ids_of(*doc);
    h.doc_ = *doc;
  }
  return h;
}

// Ids are fixed by the first document and survive its deletion, so check_slot can refuse a later
// one that belongs elsewhere.
void History::hold(const J* doc) {
  if (!ids_ && doc) ids_ = ids_of(*doc);
  if (doc)
    doc_ = *doc;
  else
    doc_.reset();
}

// Guards against ops that turn this history's document into another one. No document passes, as
// after a deletion, and so does a first document while no ids are known.
std::expected<void, HistoryError> History::check_slot(const J* produced) const {
  if (!produced || !ids_) return {};
  const J* id = produced->get("id");
  const J* project = produced->get("projectId");
  if (produced->is_object() && id && id->is_string() && id->as_string() == ids_->first && project &&
      project->is_string() && project->as_string() == ids_->second)
    return {};
  HistoryError e;
  e.kind = HistoryError::Kind::Identity;
  e.arrangement_id = ids_->first;
  e.project_id = ids_->second;
  e.produced_id = js::js_str(id);
  e.produced_project_id = js::js_str(project);
  return std::unexpected(std::move(e));
}

uint64_t History::next_seq() const {
  const Row* l = log_.last();
  // Goes beyond both the last row and any number already reserved, so numbers keep rising even
  // when some have no row.
  return std::max(reserved_, l ? l->entry->seq : 0) + 1;
}

void History::reserve_through(uint64_t seq) {
  // The floor moves only when numbers are really skipped: with 4 reserved, a call with 9 lifts the
  // floor to at least 10, and the next row gets 10.
  if (seq > reserved_) log_.floor = std::max(log_.floor, seq + 1);
  reserved_ = std::max(reserved_, seq);
}

// Single place where rows are written. It takes the next number, stores reverts ahead of the push
// that looks them up, and enters the batch under the same number.
uint64_t History::log_row(Source source, std::vector<J> applied, std::vector<J> inverse, std::optional<Stack> stack,
                          std::optional<std::string> label, BatchRef batch, const std::vector<uint64_t>* reverts) {
  uint64_t seq = next_seq();
  reserved_ = seq;
  bool creation = is_creation(applied);
  if (reverts) log_.enter_reverts(seq, *reverts);
  auto e = std::make_shared<LogEntry>();
  e->applied = std::move(applied);
  e->inverse = std::move(inverse);
  e->label = std::move(label);
  e->seq = seq;
  e->creation = creation;
  e->stack = stack;
  e->source = source;
  log_.push(std::move(e));
  if (batch) log_.enter(seq, std::move(batch), false);
  return seq;
}

HResult<StepResult> History::apply_tagged(const std::vector<J>& ops, const ops::Env* env, Source source,
                                          std::optional<std::string> label, bool undoable, const Tag* tag) {
  return apply_reverting(ops, env, source, std::move(label), undoable, tag, nullptr);
}

// Applies new ops and logs them. Steps that can fail come before the first change to the history,
// so an error leaves document, log and redo stacks as they were.
HResult<StepResult> History::apply_reverting(const std::vector<J>& ops, const ops::Env* env, Source source,
                                             std::optional<std::string> label, bool undoable, const Tag* tag,
                                             const std::vector<uint64_t>* reverts) {
  if (source == Source::Remote) {
    for (const J& op : ops) {
      const J* n = op.get("op");
      // Unknown op names from a remote source are refused before anything is applied, so the batch
      // is not taken in part.
      if (n && n->is_string() && !ops::is_op_name(n->as_string())) {
        HistoryError e;
        e.kind = HistoryError::Kind::UpdateRequired;
        e.op_kind = n->as_string();
        e.pinned = std::string(kPinnedContract);
        return std::unexpected(std::move(e));
      }
    }
  }
  auto outcome = ops::apply_ops(doc_ptr(doc_), ops, env);
  if (!outcome) return std::unexpected(HistoryError::contract(std::move(outcome.error())));
  types::ApplyResult& r = *outcome;
  StepResult out;
  // Nothing took effect, so there is no row, no new number and no batch record, and redo stays
  // available.
  if (r.applied.empty()) {
    out.applied = std::move(r.applied);
    out.dropped = std::move(r.dropped);
    out.doc = std::move(r.doc);
    out.head = reserved_;
    return out;
  }
  if (auto ok = check_slot(doc_ptr(r.doc)); !ok) return std::unexpected(std::move(ok.error()));
  auto ended = redo_rows_ended(source, r.applied);
  if (!ended) return std::unexpected(HistoryError::contract(std::move(ended.error())));
  hold(doc_ptr(r.doc));
  // Must follow the check above and precede the new row; from here on the history is being
  // changed.
  log_.end_redo(*ended);
  std::optional<Stack> stack;
  // Remote batches are never put on the local undo stack, whatever `undoable` says.
  if (source != Source::Remote && undoable) stack = Stack::Undo;
  BatchRef batch = tag ? tag->batch(r.dropped, 0) : nullptr;
  // The applied ops are copied here, because the result returned below takes the originals.
  uint64_t seq = log_row(source, r.applied, std::move(r.inverse), stack, std::move(label), std::move(batch), reverts);
  out.logged = seq;
  out.applied = std::move(r.applied);
  out.dropped = std::move(r.dropped);
  out.doc = std::move(r.doc);
  out.head = seq;
  return out;
}

HResult<std::optional<StepResult>> History::undo_tagged(const ops::Env* env, const Tag* tag) { return step(true, env, tag); }
HResult<std::optional<StepResult>> History::redo_tagged(const ops::Env* env, const Tag* tag) { return step(false, env, tag); }

// Shared by undo and redo: applies the inverse of the top row, pops that row and logs the outcome
// on the opposite stack. An empty stack gives an empty result, not an error.
HResult<std::optional<StepResult>> History::step(bool towards_undo, const ops::Env* env, const Tag* tag) {
  const uint64_t* idx = towards_undo ? log_.undo.back() : log_.redo.back();
  if (!idx) return std::optional<StepResult>();
  const Row* row = log_.rows.at(*idx);
  if (!row) return std::optional<StepResult>();
  // Holds the entry through the pop, which swaps the row's entry for a copy; the label is still
  // needed afterwards.
  EntryRef entry = row->entry;
  std::vector<J> kept;
  uint64_t skipped = 0;
  if (towards_undo) {
    auto keys = later_field_keys(entry->seq, true);
    if (!keys) return std::unexpected(HistoryError::contract(std::move(keys.error())));
    if (keys->empty()) {
      kept = entry->inverse;
    } else {
      for (const J& op : entry->inverse) {
        auto k = field_keys::op_field_keys(op);
        if (!k) return std::unexpected(HistoryError::contract(std::move(k.error())));
        // An inverse op that touches a field changed by a later remote batch is left out, so
        // undoing does not overwrite the other side's work.
        if (keys->hits_any(*k))
          ++skipped;
        else
          kept.push_back(op);
      }
    }
  } else {
    // Redo needs no such filter: redo_rows_ended already took out the rows that a remote batch
    // collided with.
    kept = entry->inverse;
  }
  auto outcome = ops::apply_ops(doc_ptr(doc_), kept, env);
  if (!outcome) return std::unexpected(HistoryError::contract(std::move(outcome.error())));
  types::ApplyResult& r = *outcome;
  if (!r.applied.empty()) {
    if (auto ok = check_slot(doc_ptr(r.doc)); !ok) return std::unexpected(std::move(ok.error()));
    hold(doc_ptr(r.doc));
  }
  // Popped even when no op took effect; otherwise the same row would stay on top and block the
  // ones below it.
  log_.pop(towards_undo ? Stack::Undo : Stack::Redo);
  Source source = towards_undo ? Source::Undo : Source::Redo;
  BatchRef batch = tag ? tag->batch(r.dropped, skipped) : nullptr;
  StepResult out;
  out.kept_remote = skipped;
  if (r.applied.empty()) {
    // No row is written, yet a number is used up and the batch is marked as popped, so that
    // batch_hit can still answer for its id.
    uint64_t seq = next_seq();
    reserved_ = seq;
    if (batch) log_.enter(seq, std::move(batch), true);
    out.applied = std::move(r.applied);
    out.dropped = std::move(r.dropped);
    out.doc = std::move(r.doc);
    out.head = seq;
    return std::optional<StepResult>(std::move(out));
  }
  // The inverse of this step goes on the other stack under the same label, which is what lets undo
  // and redo alternate on one change.
  uint64_t seq = log_row(source, r.applied, std::move(r.inverse), towards_undo ? Stack::Redo : Stack::Undo,
                         entry->label, std::move(batch), nullptr);
  out.logged = seq;
  out.applied = std::move(r.applied);
  out.dropped = std::move(r.dropped);
  out.doc = std::move(r.doc);
  out.head = seq;
  return std::optional<StepResult>(std::move(out));
}

// The pointer belongs to the log's entry and is good only until that row is unstacked or the
// history goes away.
const LogEntry* History::top_row(Stack stack) const {
  const uint64_t* idx = stack == Stack::Undo ? log_.undo.back() : log_.redo.back();
  if (!idx) return nullptr;
  const Row* r = log_.rows.at(*idx);
  return r ? r->entry.get() : nullptr;
}

// Collects the fields written by rows after `seq`, not including that row. With `remote_only` it
// walks the short remote index list instead of the whole tail.
std::expected<KeySet, std::string> History::later_field_keys(uint64_t seq, bool remote_only) const {
  KeySet set;
  uint64_t first = log_.first_after(seq);
  auto add = [&](const Row& r) -> std::expected<void, std::string> {
    for (const J& op : r.entry->applied) {
      auto k = field_keys::op_field_keys(op);
      if (!k) return std::unexpected(k.error());
      for (auto& x : *k) set.keys.insert(std::move(x));
    }
    return {};
  };
  if (!remote_only) {
    for (uint64_t i = first; i < log_.rows.size(); ++i)
      if (auto ok = add(*log_.rows.at(i)); !ok) return std::unexpected(ok.error());
  } else {
    for (size_t j = 0; j < log_.remote.size(); ++j) {
      uint64_t i = *log_.remote.at(j);
      if (i < first) continue;
      if (const Row* r = log_.rows.at(i))
        if (auto ok = add(*r); !ok) return std::unexpected(ok.error());
    }
  }
  return set;
}

// Decides which redo rows a new batch makes stale. A local batch ends them all; a remote one ends
// just those whose fields it touches.
std::expected<Ended, std::string> History::redo_rows_ended(Source source, const std::vector<J>& applied) const {
  if (source != Source::Remote) return Ended{true, {}};
  KeySet batch_keys;
  for (const J& op : applied) {
    auto k = field_keys::op_field_keys(op);
    if (!k) return std::unexpected(k.error());
    for (auto& x : *k) batch_keys.keys.insert(std::move(x));
  }
  Ended out;
  for (uint64_t i : log_.redo_rows()) {
    const Row* r = log_.rows.at(i);
    if (!r) continue;
    auto a = keys_of(r->entry->applied);
    if (!a) return std::unexpected(a.error());
    auto b = keys_of(r->entry->inverse);
    if (!b) return std::unexpected(b.error());
    // What the row did and what its redo would write are both tested, since their keys can differ.
    a->insert(a->end(), b->begin(), b->end());
    if (batch_keys.hits_any(*a)) out.rows.push_back(i);
  }
  return out;
}

std::optional<BatchHit> History::batch_hit(std::string_view id) const {
  const Hit* h = log_.hits.get(id);
  if (!h) return std::nullopt;
  // Tested first: once an id has been used twice, its record cannot say which use is meant, so
  // just the number is given.
  if (h->reused) return BatchHit{BatchHit::Gone{h->seq}};
  if (h->popped) return BatchHit{BatchHit::Popped{h->seq, h->batch}};
  if (auto i = log_.find_seq(h->seq)) return BatchHit{BatchHit::Logged{*log_.rows.at(*i), h->batch}};
  return BatchHit{BatchHit::Gone{h->seq}};
}

// Without a number, gives the latest remote row. With one, the row must exist and be remote, else
// the result is none.
std::optional<uint64_t> History::remote_index(std::optional<uint64_t> seq) const {
  if (!seq) {
    const uint64_t* last = log_.remote.back();
    return last ? std::optional<uint64_t>(*last) : std::nullopt;
  }
  auto i = log_.find_seq(*seq);
  if (i && log_.rows.at(*i)->entry->source == Source::Remote) return i;
  return std::nullopt;
}

const LogEntry* History::remote_row(std::optional<uint64_t> seq) const {
  auto i = remote_index(seq);
  return i ? log_.rows.at(*i)->entry.get() : nullptr;
}

void History::amend_batch(std::string_view id, const std::function<void(Batch&)>& change) {
  const Hit* h = log_.hits.get(id);
  if (!h) return;
  Hit next = *h;
  // Changes a copy and stores it, so others holding the old batch do not see it change. An unknown
  // id is ignored.
  auto copy = std::make_shared<Batch>(*h->batch);
  change(*copy);
  next.batch = std::move(copy);
  log_.hits.insert(std::string(id), std::move(next));
}

std::string History::undo_label(const LogEntry& e) const {
  // An entry without a label is described as coming from another device.
  return "Undo " + (e.label ? *e.label : std::string("changes from another device"));
}

// Null when the row with this number was not logged with reverts; the list found is sorted and has
// no duplicates.
const std::vector<uint64_t>* History::reverts_of(uint64_t seq) const {
  const SeqList* l = log_.reverts.get(seq_key(seq));
  return l ? l->get() : nullptr;
}

}  // namespace qor_contract::history
