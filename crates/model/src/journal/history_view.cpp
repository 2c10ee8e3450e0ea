/*
 * Renders the undo and redo stacks as one JSON value that a caller can page through. `view` turns
 * the query into a limit and one range per stack, `page` walks each range from its top down, and
 * `step` describes a step with its entries, taking the names inside a batch from `member_names`.
 * Lists that can be capped come with a flag, so a reader can tell a shortened answer from a whole
 * one. The history itself is only read.
 */
#include "qor_model/journal/history_view.hpp"

#include <algorithm>

namespace qor_model::history_view {

namespace {

using qor_json::Value;

constexpr std::size_t kMaxMembersLooked = 64;
constexpr std::size_t kMaxNames = 8;

struct EntryView {
  Value value;
  bool members_complete = true;
};

// The returned flag turns false only for a batch whose name list was capped; `members` still gives
// the batch's full size then.
EntryView entry_value(const journal::History& h, const journal::Entry& e) {
  qor_json::Object o{
      {"seq", Value(e.seq)},
      {"actor", Value(e.actor)},
      {"at", Value(e.at)},
      {"command", Value(e.logged.command_name())},
  };
  if (e.group) o.insert_or_assign("group", Value(*e.group));
  if (e.batch) o.insert_or_assign("batchId", Value(e.batch->id));
  bool complete = true;
  if (const auto* c = e.logged.command()) {
    if (const auto* b = c->as<command::Batch>()) {
      auto [names, ok] = member_names(b->intents);
      complete = ok;
      o.insert_or_assign("members", Value(static_cast<std::uint64_t>(b->intents.size())));
      qor_json::Array a;
      for (auto& n : names) a.emplace_back(std::move(n));
      o.insert_or_assign("memberCommands", Value(std::move(a)));
    }
  }
  const auto* f = h.folds_at(e.seq);
  o.insert_or_assign("folds", Value(static_cast<std::uint64_t>(f ? f->size() : 0)));
  return {Value(std::move(o)), complete};
}

/// The page of a range (the stack's bottom `range` steps), from its top down.
qor_json::Array page(const journal::History& h, const std::vector<journal::Step>& stack, std::size_t range, std::size_t limit,
                     bool undo_side) {
  qor_json::Array out;
  // With five steps, a range of 3 and a limit of 2, this gives stack[2], then stack[1]. A range of
  // 0 never reaches the subtraction.
  for (std::size_t i = 0; i < range && i < limit; ++i) out.push_back(step(h, stack[range - 1 - i], undo_side));
  return out;
}

}  // namespace

// Keeps the first eight distinct names in member order and sorts them only afterwards, so sorting
// doesn't choose which survive. The flag is false when a ninth distinct name turns up, and also
// for more than 64 members, even if the rest would add no new name.
std::pair<std::vector<std::string>, bool> member_names(std::span<const command::Command> members) {
  std::vector<std::string> names;
  bool complete = members.size() <= kMaxMembersLooked;
  for (std::size_t i = 0; i < members.size() && i < kMaxMembersLooked; ++i) {
    const std::string_view n = members[i].name();
    if (std::find(names.begin(), names.end(), n) != names.end()) continue;
    if (names.size() == kMaxNames) {
      complete = false;
      continue;
    }
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return {std::move(names), complete};
}

Value step(const journal::History& h, const journal::Step& s, bool undo_side) {
  const std::size_t n = s.seqs.size();
  qor_json::Object o{
      {"id", Value(s.id)},
      {"size", Value(static_cast<std::uint64_t>(n))},
  };
  // A step of one entry gets the single-seq command, because the line decoder refuses a step line
  // with fewer than two seqs.
  if (undo_side) {
    o.insert_or_assign("undoCommand", Value(n == 1 ? "intent.undo" : "intent.undoStep"));
  } else {
    o.insert_or_assign("redoCommand", Value(n == 1 ? "intent.redo" : "intent.redoStep"));
  }
  // A list over the cap is left out whole rather than cut; `size` still gives its length.
  if (n <= kMaxListedSeqs) {
    qor_json::Array seqs;
    seqs.reserve(n);
    for (auto it = s.seqs.rbegin(); it != s.seqs.rend(); ++it) seqs.emplace_back(*it);
    o.insert_or_assign("seqs", Value(std::move(seqs)));
  }
  o.insert_or_assign("seqsComplete", Value(n <= kMaxListedSeqs));
  o.insert_or_assign("folds", Value(h.step_folds(s)));
  qor_json::Array entries;
  bool members_complete = true;
  std::size_t looked = 0;
  // `looked` counts lookups, found or not, so a seq without an entry uses up the cap too.
  for (auto it = s.seqs.rbegin(); it != s.seqs.rend() && looked < kEntriesPerStep; ++it, ++looked) {
    if (auto e = h.entry(*it)) {
      auto ev = entry_value(h, *e);
      members_complete = members_complete && ev.members_complete;
      entries.push_back(std::move(ev.value));
    }
  }
  // False when the cap ended the walk early or when a lookup found nothing.
  const bool entries_complete = entries.size() == n;
  o.insert_or_assign("entries", Value(std::move(entries)));
  o.insert_or_assign("entriesComplete", Value(entries_complete));
  o.insert_or_assign("membersComplete", Value(members_complete));
  return Value(std::move(o));
}

Value view(const journal::History& h, const HistoryQuery& q) {
  const std::size_t limit = q.limit == 0 ? 1 : static_cast<std::size_t>(std::min(q.limit, kMaxLimit));
  const auto& undo = h.undo();
  const auto& redo = h.redo();
  // Undo ids ascend from the bottom: the range is the steps below the cursor.
  std::size_t e = undo.size();
  // With undo ids 2, 5, 9 and a cursor of 9, e is 2 and the page gives 5, then 2. A cursor of 7
  // gives the same, so the id need not be on the stack.
  if (q.undo_before) {
    e = static_cast<std::size_t>(
        std::lower_bound(undo.begin(), undo.end(), *q.undo_before,
                         [](const journal::Step& s, std::uint64_t id) { return s.id < id; }) -
        undo.begin());
  }
  // Redo ids descend from the bottom: the range is the steps above the cursor.
  std::size_t f = redo.size();
  // With redo ids 9, 5, 2 and a cursor of 2, f is 2 and the page gives 5, then 9.
  if (q.redo_after) {
    f = static_cast<std::size_t>(
        std::lower_bound(redo.begin(), redo.end(), *q.redo_after,
                         [](const journal::Step& s, std::uint64_t id) { return s.id > id; }) -
        redo.begin());
  }
  return Value(qor_json::Object{
      {"undoDepth", Value(static_cast<std::uint64_t>(undo.size()))},
      {"redoDepth", Value(static_cast<std::uint64_t>(redo.size()))},
      {"stackSeq", Value(h.stack_seq())},
      {"undo", Value(page(h, undo, e, limit, true))},
      {"undoMore", Value(limit < e)},
      {"redo", Value(page(h, redo, f, limit, false))},
      {"redoMore", Value(limit < f)},
  });
}

}  // namespace qor_model::history_view
