/*
 * Turns a requested operation into a journal entry in two phases. The prepare calls leave the
 * document as it is: they pick the undo or redo target from the history's stacks, let resolve
 * expand it into commands, run these on the current project and return the new project with a
 * finished entry. commit then swaps the project in, moves seq on and records the entry in the
 * history. A Prepared fits only the state it was made from, so of two made side by side just one
 * can be committed. touches tells beforehand which arrangements an operation would insert or
 * remove.
 */
#include "qor_model/journal/document.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qor_model/base/de.hpp"

namespace qor_model::journal {

namespace {

using error::ModelError;
using command::Command;

// commit tests seq against this before it adds 1, so the sum cannot wrap to 0.
constexpr std::uint64_t kSeqMax = std::numeric_limits<std::uint64_t>::max();

std::unexpected<ModelError> internal(std::string message) {
  return std::unexpected(ModelError::internal(message));
}

// [7, 6, 5]
std::string seq_text(const std::vector<std::uint64_t>& seqs) { return fmt::format("[{}]", fmt::join(seqs, ", ")); }

// Undo and redo of entries that take no stack, or of "entity.setData" with undo false.
bool stepless(const Command& c, std::string_view actor) {
  // Entry::takes_stack makes the same two tests. They have to agree, or a command could be given a
  // step id although record never puts it on a stack.
  if (const auto* d = c.as<command::EntitySetData>(); d && !d->set.undo) return true;
  return actor == kDeck || actor == kDerived;
}

}  // namespace

// Drops the redo stack if undos with pruned targets were recorded; without such a gap nothing
// changes.
void stopped(History& history) { history.settle_redo_gap(); }

std::expected<Resolved, ModelError> resolve(const History& history, const Logged& op) {
  if (const Command* c = op.command()) {
    Resolved r{Resolved::Kind::Command, 0, {}};
    r.commands.reserve(1);
    r.commands.push_back(*c);  // one copy (a braced list would copy it twice)
    return r;
  }

  if (const auto* u = std::get_if<Logged::Undo>(&op.op)) {
    const auto& stack = history.undo();
    // A step is known here by its newest seq. A top whose entry is no longer held ends in the same
    // error as an empty stack.
    const EntryPtr top = stack.empty() || stack.back().seqs.empty() ? nullptr : history.entry(stack.back().last());
    if (!top) return std::unexpected(ModelError(error::NothingToUndo{}));
    if (u->seq != top->seq) return internal(fmt::format("undo of {}, the stack's top is {}", u->seq, top->seq));
    Resolved r{Resolved::Kind::Undo, u->seq, {}};
    // Folded captures need undo_list, which puts their earlier states back before the inverse
    // runs. With no folds, restoring alone gives the same commands.
    r.commands = history.folds_at(u->seq) ? history.undo_list(u->seq, top->inverse)
                                          : history.restoring(u->seq, top->inverse);
    return r;
  }

  if (const auto* rd = std::get_if<Logged::Redo>(&op.op)) {
    const auto& stack = history.redo();
    const EntryPtr top = stack.empty() || stack.back().seqs.empty() ? nullptr : history.entry(stack.back().last());
    if (!top) return std::unexpected(ModelError(error::NothingToRedo{}));
    const Command* c = top->logged.command();
    // Only the command itself can be run again, so a target that logs an undo or redo is refused.
    if (!c) return internal(fmt::format("redo target {} is not a command", top->seq));
    if (rd->seq != top->seq) return internal(fmt::format("redo of {}, the stack's top is {}", rd->seq, top->seq));
    Resolved r{Resolved::Kind::Redo, rd->seq, {}};
    r.commands = history.folds_at(rd->seq) ? history.redo_list(rd->seq, *c)
                                           : history.restoring(rd->seq, std::vector<Command>{*c});
    return r;
  }

  const bool undo = op.is_undo();
  const std::vector<std::uint64_t> seqs = op.targets();
  const Entry probe{op};
  // The targets must equal the top step in order, newest first for an undo: the step {5, 6, 7} is
  // undone as [7, 6, 5] and redone as [5, 6, 7].
  if (history.step_match(probe) != StepMatch::Top)
    return internal(fmt::format("{} of {} is not the top step", undo ? "undoStep" : "redoStep", seq_text(seqs)));
  Resolved r{undo ? Resolved::Kind::Undo : Resolved::Kind::Redo, 0, {}};
  for (const std::uint64_t s : seqs) {
    const EntryPtr e = history.entry(s);
    // step_match passes over targets older than the oldest entry held, so a step can match and
    // still name a pruned seq. The whole operation then fails instead of running in part.
    if (!e) return internal(fmt::format("{}: no entry {}", undo ? "undoStep" : "redoStep", s));
    std::vector<Command> part;
    if (undo) {
      part = history.undo_list(s, e->inverse);
    } else {
      const Command* c = e->logged.command();
      if (!c) return internal(fmt::format("redo target {} is not a command", s));
      part = history.redo_list(s, *c);
    }
    // The order of the targets is the order of execution. In an undo each inverse then meets the
    // state its own command left behind.
    r.commands.insert(r.commands.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  // Both ends give the newest seq of the step: the front of [7, 6, 5] and the back of [5, 6, 7]
  // are both 7.
  if (!seqs.empty()) r.seq = undo ? seqs.front() : seqs.back();
  return r;
}

void Touches::scan(std::span<const Command> commands) {
  // Results are appended, so touches can call this once for each entry of a step. Batches are
  // entered to any depth, and commands of other kinds add nothing.
  for (const Command& c : commands) {
    if (const auto* b = c.as<command::Batch>()) {
      scan(b->intents);
    } else if (const auto* a = c.as<command::ArrangementInsert>()) {
      added.push_back(arrangement::ArrEffect{arrangement::ArrEffect::Op::Insert, a->arrangement_id,
                                             arrangement::Journal{a->doc, a->log}});
    } else if (const auto* r = c.as<command::ArrangementRemove>()) {
      removed.push_back(r->arrangement_id);
    }
  }
}

std::expected<Prepared, ModelError> Document::prepare_grouped(const Logged& requested, std::string_view actor,
                                                              std::uint64_t at, std::optional<std::string_view> group,
                                                              const ApplyArgs& args) const {
  if (auto why = de::check_short(actor, kActorMax)) return std::unexpected(ModelError::params("/actor", *why));
  if (group)
    if (auto why = check_group(*group)) return std::unexpected(ModelError::params("/group", *why));

  // What the entry logs: the command, or the undo or redo of the top step.
  std::optional<Logged> rewritten;
  // Stays empty for undo, redo and stepless commands, and for a command that opens a step of its
  // own. record then takes the entry's own seq as the step id.
  std::optional<std::uint64_t> step;
  if (const Command* c = requested.command()) {
    if (!stepless(*c, actor)) {
      auto next = next_seq(seq);
      if (!next) return std::unexpected(std::move(next.error()));
      // The seq this command will get is needed here already, because joins limits how far a step
      // may reach from its first seq.
      step = history.joins(group, at, *next);
    }
  } else if (requested.is_undo()) {
    if (history.undo().empty()) return std::unexpected(ModelError(error::NothingToUndo{}));
    const Step& top = history.undo().back();
    if (top.seqs.size() == 1) {
      // The seqs in the request are not used: the target is whatever is on top now. The step {5}
      // is logged as an undo of 5, and {5, 6, 7} as an undoStep of [7, 6, 5].
      rewritten.emplace(Logged::Undo{top.seqs.front()});
    } else {
      std::vector<std::uint64_t> newest_first(top.seqs.rbegin(), top.seqs.rend());
      rewritten.emplace(Logged::UndoStep{std::move(newest_first)});
    }
  } else {
    if (history.redo().empty()) return std::unexpected(ModelError(error::NothingToRedo{}));
    // A redo keeps the stored order, oldest first, so that commands run again as they first ran.
    const Step& top = history.redo().back();
    if (top.seqs.size() == 1)
      rewritten.emplace(Logged::Redo{top.seqs.front()});
    else
      rewritten.emplace(Logged::RedoStep{top.seqs});
  }
  const Logged& op = rewritten ? *rewritten : requested;

  auto resolved = resolve(history, op);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto applied = apply::run(project, resolved->intent(), args.known, args.held, args.journals, args.options);
  if (!applied) return std::unexpected(std::move(applied.error()));
  const apply::Effects& fx = applied->effects;
  // This has to follow the run, since only its effects tell which scenes and tracks are removed or
  // moved.
  if (auto refused = args.refs.check(fx.removed_scenes, fx.removed_tracks, fx.moved_tracks); !refused)
    return std::unexpected(std::move(refused.error()));
  // Only a plain command can fail as unchanged. An undo or redo is logged even then, because its
  // entry is what moves the step between the stacks.
  if (const Command* c = op.command(); c && apply::unchanged(*c, applied->inverse))
    return std::unexpected(ModelError(error::Unchanged{}));

  auto next = next_seq(seq);
  if (!next) return std::unexpected(std::move(next.error()));
  // The entry logs op, so an undo is stored by its target seqs and not as the commands it expanded
  // to.
  auto entry = std::make_shared<Entry>(op);
  entry->seq = *next;
  entry->actor = std::string(actor);
  entry->at = at;
  entry->scope = std::move(applied->scope);
  if (group) entry->group = std::string(*group);
  entry->step = step;
  entry->inverse = std::move(applied->inverse);
  return Prepared{std::move(applied->effects), project, std::move(applied->project), std::move(entry)};
}

std::expected<Prepared, ModelError> Document::prepare(const Logged& op, std::string_view actor, std::uint64_t at,
                                                      const apply::KnownBlobs& known,
                                                      const arrangement::ArrangementRefs& refs,
                                                      apply::Options options) const {
  // Without a group joins finds nothing, so a command prepared here becomes a step of its own.
  return prepare_grouped(op, actor, at, std::nullopt,
                         ApplyArgs{known, refs, arrangement::kNoHeld, arrangement::kNoJournals, options});
}

std::expected<Prepared, ModelError> Document::prepare_with(const Logged& op, std::string_view actor, std::uint64_t at,
                                                           const apply::KnownBlobs& known,
                                                           const arrangement::ArrangementRefs& refs,
                                                           const arrangement::HeldMap& held,
                                                           const arrangement::JournalMap& journals,
                                                           apply::Options options) const {
  return prepare_grouped(op, actor, at, std::nullopt, ApplyArgs{known, refs, held, journals, options});
}

std::expected<EntryPtr, ModelError> Document::commit(Prepared prepared) {
  // The base is compared by pointer, not by content. With seq at 7, two prepared entries both
  // carry 8; once the first is committed, seq is 8 and the second is refused.
  if (!prepared.entry || prepared.base.get() != project.get() || seq == kSeqMax || prepared.entry->seq != seq + 1)
    return internal("a prepared intent from another state");
  EntryPtr entry = std::move(prepared.entry);
  project = std::move(prepared.next);
  seq = entry->seq;
  history.record(entry);
  return entry;
}

std::expected<Touches, ModelError> Document::touches(const Logged& op) const {
  Touches out;
  if (const Command* c = op.command()) {
    out.scan(std::span<const Command>(c, 1));
    return out;
  }
  // What an undo or redo of this seq would run, restored as resolve restores it.
  auto scan_restored = [&](std::uint64_t s, const std::vector<Command>& list) {
    // The same test as in History::needs_restoring; when it fails, the list is scanned without
    // copying a command.
    const bool restore =
        std::any_of(list.begin(), list.end(),
                    [&](const Command& c) {
                      return (!history.removals().empty() && has_entity_insert(c)) || has_arrangement_insert(c);
                    });
    if (!restore) {
      out.scan(list);
      return;
    }
    std::vector<Command> mapped;
    mapped.reserve(list.size());
    // Restoring can replace the doc and log of an arrangement insert, so a scan of the stored list
    // could report an outdated journal.
    for (const Command& c : list) mapped.push_back(history.restore_one(s, c));
    out.scan(mapped);
  };
  if (op.is_undo()) {
    if (history.undo().empty()) return std::unexpected(ModelError(error::NothingToUndo{}));
    const auto& seqs = history.undo().back().seqs;
    // Folds are left out, as scan takes nothing from the fold state commands. An entry that is no
    // longer held is passed over here, while resolve reports it as an error.
    for (auto it = seqs.rbegin(); it != seqs.rend(); ++it)
      if (const EntryPtr e = history.entry(*it)) scan_restored(*it, e->inverse);
    return out;
  }
  if (history.redo().empty()) return std::unexpected(ModelError(error::NothingToRedo{}));
  for (const std::uint64_t s : history.redo().back().seqs) {
    const EntryPtr e = history.entry(s);
    const Command* c = e ? e->logged.command() : nullptr;
    if (c) scan_restored(s, std::vector<Command>{*c});
  }
  return out;
}

void Document::mark_skips_saved(std::string_view saved) {
  for (auto& [s, p] : history.placeholders_mut()) {
    if (!p || p->saved) continue;
    // A placeholder is shared, so the change is made on a copy and the pointer is swapped; holders
    // of the old pointer keep what they had. One that already has a saved value keeps it.
    auto copy = std::make_shared<skip::Placeholder>(*p);
    copy->saved = std::string(saved);
    p = std::move(copy);
  }
}

}  // namespace qor_model::journal
