/*
 * Holds the journal entries by seq, the undo and redo stacks made of them, and the indexes needed
 * to bring removed things back in their latest state. record is the way in: it updates the
 * indexes, then folds a capture into the top undo step or moves steps on the stacks. undo_list and
 * redo_list turn a stored inverse or command into what has to run now, adding later data, journals
 * and folded states. horizon_cut picks a seq up to which old entries can go, and prune drops them
 * from the entries, stacks and indexes together.
 */
#include "qor_model/journal/history.hpp"

#include <algorithm>
#include <limits>

namespace qor_model::journal {

namespace {

using command::Command;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }
std::uint64_t sat_add1(std::uint64_t a) noexcept { return a == kMax ? kMax : a + 1; }

/// The seq an entry's arrangement journals are filed under: the command's
/// own seq, or the (largest) seq a history operation names.
std::uint64_t origin_seq(const Entry& e) {
  if (e.logged.is_command()) return e.seq;
  const auto t = e.logged.targets();
  // An undoStep of [7, 6, 5] gives 7, the newest seq of the step.
  return t.empty() ? 0 : *std::max_element(t.begin(), t.end());
}

std::vector<Command> fold_commands(const History::FoldSet* set, bool before) {
  std::vector<Command> out;
  // A null set means no folds and gives an empty list, so callers can pass the result of folds_at
  // unchecked.
  if (!set) return out;
  out.reserve(set->size());
  for (const auto& [slot, f] : *set) {
    out.emplace_back(command::PluginFoldStateRef{slot, before ? f.before : f.after});
  }
  return out;
}

}  // namespace

entity_data::EntityData::Map undo_false(const entity_data::EntityData& data) {
  entity_data::EntityData::Map out;
  for (const auto& [k, v] : data.map()) {
    // Keeps the keys that undo does not manage. Their values at the time of a removal are what a
    // later insert has to bring back.
    if (!v.undo) out.emplace(k, v);
  }
  return out;
}

// ---- recording ----

void History::record(EntryPtr ep) {
  // The journals are taken out first, as the move in the next call empties ep.
  const arrangement::JournalMap journals = arrangement::journals_in(ep->inverse);
  record(std::move(ep), journals);
}

void History::record(EntryPtr ep, const arrangement::JournalMap& journals) {
  const Entry& e = *ep;
  const std::uint64_t s = e.seq;
  const std::uint64_t o = origin_seq(e);

  for (const auto& [id, j] : journals) {
    // Filing by origin is what lets a redo find the journal. If command 5 inserts an arrangement
    // and entry 9 undoes it, the inverse in 9 holds the journal as it was on removal; stored under
    // 5, it is found when 5 is redone.
    arr_journals_.insert_or_assign(ArrKey{o, id}, std::pair{j, s});
  }
  // Removals are filed by the entry's own seq, not its origin, because data_latest has to see that
  // they came later.
  index_removals(s, e.inverse);
  if (e.batch) batches_.insert_or_assign(e.batch->id, s);

  // Captures never form a step; they only change what undoing or redoing the current top step
  // restores.
  if (e.is_capture()) {
    fold(e);
  } else if (e.takes_stack()) {
    const auto* c = e.logged.command();
    if (c && c->is<command::ProjectStripBuiltInFx>()) {
      // This command takes no step and ends all earlier ones, so nothing before it can be undone.
      undo_.clear();
      redo_.clear();
      redo_gap_ = 0;
    } else {
      if (c) {
        // A step id below the top's id names a step that is no longer on top, and the stacks
        // cannot be continued from it.
        if (!step_in_order(e)) cut_stacks();
        // A command without a step id opens a step under its own seq. One with an id extends the
        // top only if the ids match, else it opens a new step under that id.
        const std::uint64_t k = e.step.value_or(s);
        if (!undo_.empty() && e.step && undo_.back().id == k) {
          undo_.back().seqs.push_back(s);
        } else {
          undo_.push_back(Step{{s}, k});
        }
        redo_.clear();
        redo_gap_ = 0;
      } else if (e.logged.is_undo()) {
        switch (step_match(e)) {
          case StepMatch::Top:
            redo_.push_back(std::move(undo_.back()));
            undo_.pop_back();
            break;
          // The undone step was pruned and cannot go onto the redo stack, so it is only counted. A
          // redo of such a step takes one off the count again.
          case StepMatch::Gone: ++redo_gap_; break;
          default: break;
        }
      } else {
        switch (step_match(e)) {
          case StepMatch::Top:
            undo_.push_back(std::move(redo_.back()));
            redo_.pop_back();
            break;
          case StepMatch::Gone: redo_gap_ = sat_sub(redo_gap_, 1); break;
          default: break;
        }
      }
      // joins compares this with the top's last seq. After steps {5} and {6}, an undo logged as 7
      // leaves 5 on top but 7 here, so the next command starts a new step.
      stack_seq_ = s;
    }
  }
  // Entries come in seq order: with the end as the hint the insert needs no walk down the tree.
  entries_.insert_or_assign(entries_.end(), s, std::move(ep));
}

void History::fold(const Entry& e) {
  // A capture by kAutosave ends redo; one by kAutosaveSelf leaves the redo stack alone.
  if (e.actor == kAutosave) {
    redo_.clear();
    redo_gap_ = 0;
  }
  if (undo_.empty()) return;
  // Folds hang on the newest seq of the top step, so they are restored first when the step is
  // undone.
  const std::uint64_t t = undo_.back().last();
  const auto priors = capture_priors(e.inverse);
  const auto members = capture_members(*e.logged.command());
  if (!members) return;
  FoldSet& f = folds_[t];
  for (const auto& [slot, ref] : *members) {
    const auto prior = priors.find(slot);
    // Without a prior state there is nothing an undo could put back, so the slot is left out.
    if (prior == priors.end()) continue;
    if (auto it = f.find(slot); it != f.end()) {
      // Only the end state moves on. Captures from A to B and from B to C leave one fold with
      // before A and after C.
      it->second.after = ref;
    } else {
      f.emplace(slot, Fold{prior->second, ref});
    }
  }
  // The lookup above creates the set, so an unused one is removed again; folds_at then returns
  // null when there are no folds.
  if (f.empty()) folds_.erase(t);
}

std::optional<std::uint64_t> History::joins(std::optional<std::string_view> group, std::uint64_t at,
                                            std::uint64_t seq) const {
  if (!group || undo_.empty()) return std::nullopt;
  const Step& top = undo_.back();
  if (sat_sub(seq, top.first()) > kJoinSpan) return std::nullopt;
  // The top step must also be the latest thing that happened on the stacks; an undo or redo in
  // between ends it.
  if (top.last() != stack_seq_) return std::nullopt;
  const auto it = entries_.find(top.last());
  if (it == entries_.end() || !it->second->group || *it->second->group != *group) return std::nullopt;
  if (group->starts_with("plan:")) {
    // Groups that begin with plan: have no time limit, only a size limit of their own.
    if (top.seqs.size() > kPlanJoinMax) return std::nullopt;
  } else {
    const std::uint64_t prev = it->second->at;
    // The order test comes first, since an earlier time would wrap in the unsigned difference. The
    // window runs from the step's last entry, not its first, so a steady series keeps joining
    // until a size or span limit stops it.
    if (at < prev || at - prev > kJoinWindowMs || top.seqs.size() > kJoinMax) return std::nullopt;
  }
  return top.id;
}

bool History::step_in_order(const Entry& e) const {
  const auto* c = e.logged.command();
  if (!e.step || !c || c->is<command::ProjectStripBuiltInFx>() || undo_.empty() || !e.takes_stack() || e.is_capture())
    return true;
  // With 9 on top, an id of 9 extends that step and 12 opens a new one, while 5 is out of order
  // and makes record cut the stacks.
  return *e.step >= undo_.back().id;
}

StepMatch History::step_match(const Entry& e) const {
  if (e.logged.is_command()) return StepMatch::NotHistory;
  const bool undo = e.logged.is_undo();
  const auto& stack = undo ? undo_ : redo_;
  const auto n = e.logged.targets();
  std::vector<std::uint64_t> l;
  if (!entries_.empty()) {
    const std::uint64_t lowest = entries_.begin()->first;
    for (auto s : n) {
      // Targets older than the oldest entry are dropped, as prune has dropped them from the steps
      // too.
      if (s >= lowest) l.push_back(s);
    }
  }
  if (l.empty()) return StepMatch::Gone;
  if (stack.empty()) return StepMatch::Mismatch;
  const Step& top = stack.back();
  std::vector<std::uint64_t> t = top.seqs;
  if (undo) std::reverse(t.begin(), t.end());
  // Taken from all targets, pruned ones included, because a step keeps its id when its first seqs
  // go. With step 5 trimmed to {6, 7}, an undo of [7, 6, 5] has the lowest target 5 and the
  // remainder [7, 6], and still matches.
  const std::uint64_t m = *std::min_element(n.begin(), n.end());
  if (m == top.id) return l == t ? StepMatch::Top : StepMatch::Mismatch;
  // A step opened under an id other than its first seq is matched by that first seq instead.
  return top.first() == m && l == t ? StepMatch::Top : StepMatch::Mismatch;
}

void History::note_skip(skip::PlaceholderPtr p) {
  // A lost capture takes no step, so the stacks survive it. Any other skipped entry may have
  // changed the project, and undoing past it would start from the wrong state.
  if (p->why != skip::kLostCapture) cut_stacks();
  const std::uint64_t s = p->seq;
  placeholders_.insert_or_assign(s, std::move(p));
}

void History::cut_stacks() {
  undo_.clear();
  redo_.clear();
  redo_gap_ = 0;
}

void History::settle_redo_gap() {
  // With a gap, steps undone later than those on the stack are missing from it, so a redo would
  // run out of order.
  if (redo_gap_ != 0) {
    redo_.clear();
    redo_gap_ = 0;
  }
}

// ---- undo and redo lists ----

std::vector<Command> History::fold_restores(std::uint64_t seq) const { return fold_commands(folds_at(seq), true); }

std::vector<Command> History::fold_reapplies(std::uint64_t seq) const { return fold_commands(folds_at(seq), false); }

std::vector<Command> History::undo_list(std::uint64_t seq, const std::vector<Command>& inverse) const {
  // Captures happened after the command, so their states are taken back before its inverse runs;
  // redo_list mirrors this and applies them last.
  auto out = fold_restores(seq);
  auto rest = restoring(seq, inverse);
  out.insert(out.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return out;
}

std::vector<Command> History::redo_list(std::uint64_t seq, const Command& c) const {
  auto out = restoring(seq, std::vector<Command>{c});
  auto re = fold_reapplies(seq);
  out.insert(out.end(), std::make_move_iterator(re.begin()), std::make_move_iterator(re.end()));
  return out;
}

bool History::needs_restoring(std::span<const Command> list) const {
  return std::any_of(list.begin(), list.end(), [&](const Command& c) {
    // Entity inserts matter only if some removal is indexed. An arrangement insert always counts,
    // and restore_one leaves it unchanged if no journal is filed.
    return (!removals_.empty() && has_entity_insert(c)) || has_arrangement_insert(c);
  });
}

std::vector<Command> History::restoring(std::uint64_t seq, const std::vector<Command>& list) const {
  if (!needs_restoring(list)) return list;
  std::vector<Command> out;
  out.reserve(list.size());
  for (const auto& c : list) out.push_back(restore_one(seq, c));
  return out;
}

Command History::restore_one(std::uint64_t seq, const Command& c) const {
  if (const auto* ti = c.as<command::TrackInsert>()) {
    auto t = track_latest(removals_, seq, ti->track);
    // track_latest returns the same pointer when there is nothing newer, so comparing pointers is
    // enough to skip the copy.
    if (t == ti->track) return c;
    auto copy = *ti;
    copy.track = std::move(t);
    return Command(std::move(copy));
  }
  if (const auto* si = c.as<command::SceneInsert>()) {
    const auto& scene = *si->scene;
    auto data = data_latest(removals_, seq, scene.id, scene.data);
    bool changed = data.has_value();
    std::vector<types::TrackPtr> tracks;
    tracks.reserve(scene.tracks.size());
    for (const auto& t : scene.tracks) {
      // Each track is looked up by its own id, since it may have later data even when the scene
      // has none.
      tracks.push_back(track_latest(removals_, seq, t));
      if (tracks.back() != t) changed = true;
    }
    if (!changed) return c;
    // The scene is shared with the stored entry, so the changes go into a new one.
    auto ns = std::make_shared<types::Scene>(scene);
    if (data) ns->data = std::move(*data);
    ns->tracks = std::move(tracks);
    auto copy = *si;
    copy.scene = std::move(ns);
    return Command(std::move(copy));
  }
  if (const auto* b = c.as<command::Batch>()) {
    command::Batch copy;
    copy.intents.reserve(b->intents.size());
    for (const auto& m : b->intents) copy.intents.push_back(restore_one(seq, m));
    return Command(std::move(copy));
  }
  if (const auto* ai = c.as<command::ArrangementInsert>()) {
    // seq must be the command's own seq or the target of the undo or redo, as record files
    // journals under that.
    if (auto j = journal(seq, ai->arrangement_id)) {
      auto copy = *ai;
      copy.doc = j->first.doc;
      copy.log = j->first.log;
      return Command(std::move(copy));
    }
  }
  return c;
}

types::TrackPtr History::track_latest(const Removals& removals, std::uint64_t seq, const types::TrackPtr& track) {
  auto data = data_latest(removals, seq, track->id, track->data);
  if (!data) return track;
  auto t = std::make_shared<types::Track>(*track);
  t->data = std::move(*data);
  return t;
}

std::optional<entity_data::EntityData> History::data_latest(const Removals& removals, std::uint64_t seq,
                                                            const uuid::Uuid& id,
                                                            const entity_data::EntityData& data) {
  const auto it = removals.find(id);
  // Only a removal later than seq has newer data. For seq 5, one indexed at 9 is used and one at 5
  // is not, because the list already carries that state.
  if (it == removals.end() || it->second.first <= seq) return std::nullopt;
  const auto& latest = it->second.second;
  entity_data::EntityData::Map next = latest;
  for (const auto& [k, v] : data.map()) {
    // Undo-managed keys come from the stored data, the others from the latest removal. Stored data
    // with a managed and b unmanaged, and a latest set with only c, give a and c: b is gone
    // because it no longer existed at the removal.
    if (v.undo && !latest.contains(k)) next.emplace(k, v);
  }
  // An equal result counts as no change, which spares callers a copy.
  if (next == data.map()) return std::nullopt;
  return entity_data::EntityData(std::move(next));
}

std::optional<std::pair<arrangement::Journal, std::uint64_t>> History::journal(std::uint64_t seq,
                                                                               std::string_view id) const {
  const auto it = arr_journals_.find(ArrKey{seq, std::string(id)});
  if (it == arr_journals_.end()) return std::nullopt;
  return it->second;
}

void History::index_removals(std::uint64_t seq, const std::vector<Command>& commands) {
  // An insert in an inverse means the entry removed that entity. A later removal of the same id
  // replaces the earlier one.
  for (const auto& c : commands) {
    if (const auto* ti = c.as<command::TrackInsert>()) {
      removals_.insert_or_assign(ti->track->id, Removal{seq, undo_false(ti->track->data)});
    } else if (const auto* si = c.as<command::SceneInsert>()) {
      removals_.insert_or_assign(si->scene->id, Removal{seq, undo_false(si->scene->data)});
      for (const auto& t : si->scene->tracks) removals_.insert_or_assign(t->id, Removal{seq, undo_false(t->data)});
    } else if (const auto* b = c.as<command::Batch>()) {
      index_removals(seq, b->intents);
    }
  }
}

// ---- horizon, prune, lookups ----

std::uint64_t History::horizon_cut(std::uint64_t head, std::uint64_t keep) const {
  std::uint64_t n = 0;
  if (keep > 0) {
    std::uint64_t count = 0;
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (!it->second->takes_stack()) continue;
      if (++count == keep) {
        // The cut goes just below the keep-th newest entry that takes the stack. With fewer such
        // entries n stays 0 and only the span can raise the cut.
        n = it->first - 1;
        break;
      }
    }
  }
  // With head 100, keep 10 and stack entries only, n is 90 and so is head - keep, giving 90. If
  // captures push n down to 80, the cut is 80 unless kHorizonSpan forces it higher. Both
  // differences stop at 0 for a short journal.
  std::uint64_t cut = std::min(sat_sub(head, keep), std::max(n, sat_sub(head, kHorizonSpan)));
  for (const auto* stack : {&undo_, &redo_}) {
    for (const auto& st : *stack) {
      // A step is not split: for one from 88 to 92, a cut at 90 drops to 87.
      if (st.first() <= cut && cut < st.last()) cut = st.first() - 1;
    }
  }
  return cut;
}

void History::prune(std::uint64_t cut) {
  entries_.erase(entries_.begin(), entries_.upper_bound(cut));
  // Only the seqs go; the step keeps its id, which step_match relies on for trimmed steps.
  auto trim = [cut](Step& st) { std::erase_if(st.seqs, [cut](std::uint64_t s) { return s <= cut; }); };
  for (auto& st : undo_) trim(st);
  std::erase_if(undo_, [](const Step& st) { return st.seqs.empty(); });
  bool redo_emptied = false;
  for (auto& st : redo_) {
    trim(st);
    redo_emptied = redo_emptied || st.seqs.empty();
  }
  // The next step to redo is on top and has the lowest seqs. Once it is pruned, the ones below
  // would run without the change they build on, so the whole stack goes. Undo has no such problem,
  // as it loses its oldest steps.
  if (redo_emptied) {
    redo_.clear();
    redo_gap_ = 0;
  }
  // Journals go by the seq they are filed under, not by that of the entry that recorded them.
  std::erase_if(arr_journals_, [cut](const auto& kv) { return kv.first.first <= cut; });
  std::erase_if(removals_, [cut](const auto& kv) { return kv.second.first <= cut; });
  std::erase_if(batches_, [cut](const auto& kv) { return kv.second <= cut; });
  placeholders_.erase(placeholders_.begin(), placeholders_.upper_bound(cut));
  folds_.erase(folds_.begin(), folds_.upper_bound(cut));
  // The limit only rises, so a smaller cut later does not claim pruned entries back.
  kept_from_ = std::max(kept_from_, sat_add1(cut));
}

std::uint64_t History::first_kept_seq(std::uint64_t head) const {
  // With no entries left, the first seq that can still be held is the one after head.
  const std::uint64_t x = entries_.empty() ? sat_add1(head) : entries_.begin()->first;
  return std::max(kept_from_, x);
}

std::optional<std::uint64_t> History::first_seq() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.begin()->first;
}

EntryPtr History::entry(std::uint64_t seq) const {
  const auto it = entries_.find(seq);
  return it == entries_.end() ? nullptr : it->second;
}

EntryPtr History::batch_entry(std::string_view id) const {
  const auto it = batches_.find(id);
  return it == batches_.end() ? nullptr : entry(it->second);
}

const History::FoldSet* History::folds_at(std::uint64_t seq) const {
  const auto it = folds_.find(seq);
  // Points into folds_, so it must not be kept across a record or prune.
  return it == folds_.end() ? nullptr : &it->second;
}

std::uint64_t History::step_folds(const Step& s) const {
  std::uint64_t n = 0;
  for (auto seq : s.seqs) {
    // Counts slots entry by entry, so a slot folded on two entries of the step counts twice.
    if (const auto* f = folds_at(seq)) n += f->size();
  }
  return n;
}

}  // namespace qor_model::journal
