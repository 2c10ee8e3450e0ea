// The open project as the engine edits it: the current document, the seq of
// the last journal entry applied to it, and its undo and redo history.
//
// Every edit, undo and redo goes through two calls. `prepare` checks the
// request, resolves what it runs (an undo or redo becomes the commands the
// history holds for the top step), applies it to a copy-on-write copy of the
// project and builds the journal entry, without changing the document.
// `commit` installs a prepared result only onto the very state it was
// prepared from (the same shared project and seq), so of two intents prepared
// from one state only the first commits. A prepared intent that is not
// committed leaves no trace.
//
// A document takes no locks: it is owned by one thread at a time (the writer
// thread while it replays the journal, then the engine control thread) and
// handed over whole.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_model/apply/apply.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_model/journal/history.hpp"
#include "qor_model/document/types.hpp"

namespace qor_model::journal {

/// What a logged operation runs.
struct Resolved {
  enum class Kind : std::uint8_t { Command, Undo, Redo };
  Kind kind = Kind::Command;
  /// The seq an undo or redo concerns (0 for a command): the undone entry, the
  /// first (newest) seq of an undone step, the last (newest) of a redone step.
  std::uint64_t seq = 0;
  /// The command itself, or the list the history builds for the targets.
  std::vector<command::Command> commands;

  /// The application intent: one command (a batch runs its members), or a list.
  apply::Intent intent() const noexcept {
    return kind == Kind::Command ? apply::Intent::one(commands.front()) : apply::Intent::list(commands);
  }
};

/// The commands a logged operation runs against the history. An undo or redo
/// must name the top step of its stack (NOTHING_TO_UNDO / NOTHING_TO_REDO when
/// the stack is empty or its newest entry is no longer held; INTERNAL for any
/// other mismatch, which a consistent journal never produces).
std::expected<Resolved, error::ModelError> resolve(const History& history, const Logged& op);

/// The result of prepare, for the caller to commit or drop.
struct Prepared {
  /// What the application did besides the document.
  apply::Effects effects;
  /// The document's project at prepare (the same shared object).
  types::ProjectPtr base;
  /// The project after the intent.
  types::ProjectPtr next;
  /// The entry to commit and journal. Not yet shared: the engine control sets
  /// its batch key here, while it holds the only reference, before commit.
  std::shared_ptr<Entry> entry;
};

/// The arrangements an operation adds or removes.
struct Touches {
  /// Ids of removed arrangements, in command order.
  std::vector<std::string> removed;
  /// Inserted arrangements with their journals, in command order.
  std::vector<arrangement::ArrEffect> added;

  /// Adds the arrangement commands of the list (batches walked member by member).
  void scan(std::span<const command::Command> commands);
  friend bool operator==(const Touches&, const Touches&) = default;
};

/// The application arguments prepare passes through to `apply::run` and to
/// the arrangement reference check, unchanged.
struct ApplyArgs {
  const apply::KnownBlobs& known;
  /// What arrangement documents reference in the song (SCENE_IN_USE, TRACK_IN_USE).
  const arrangement::ArrangementRefs& refs;
  const arrangement::HeldMap& held = arrangement::kNoHeld;
  const arrangement::JournalMap& journals = arrangement::kNoJournals;
  apply::Options options = {};
};

/// The open document. Change it only through the operations below; the fields
/// are open for reading and for the replay that builds it.
struct Document {
  History history;
  /// Replaced, never changed in place, at each commit.
  types::ProjectPtr project;
  /// The seq of the last entry applied; the next entry takes seq + 1.
  std::uint64_t seq = 0;

  /// Prepares an operation: the actor (at most 128 bytes, no control
  /// characters) and the group are checked, an undo or redo request (its seq
  /// is not looked at) becomes the undo or redo of the top step, the resolved
  /// commands are applied, the arrangement references checked, and an edit
  /// that changed nothing refused with UNCHANGED. `at` is milliseconds since
  /// the Unix epoch. The document is not changed.
  std::expected<Prepared, error::ModelError> prepare_grouped(const Logged& op, std::string_view actor,
                                                             std::uint64_t at, std::optional<std::string_view> group,
                                                             const ApplyArgs& args) const;
  /// No group, no held arrangements and no arrangement journals.
  std::expected<Prepared, error::ModelError> prepare(const Logged& op, std::string_view actor, std::uint64_t at,
                                                     const apply::KnownBlobs& known,
                                                     const arrangement::ArrangementRefs& refs,
                                                     apply::Options options = {}) const;
  /// No group, with the caller's held arrangements and journals.
  std::expected<Prepared, error::ModelError> prepare_with(const Logged& op, std::string_view actor, std::uint64_t at,
                                                          const apply::KnownBlobs& known,
                                                          const arrangement::ArrangementRefs& refs,
                                                          const arrangement::HeldMap& held,
                                                          const arrangement::JournalMap& journals,
                                                          apply::Options options = {}) const;

  /// Installs a prepared intent when the document is still in the state it was
  /// prepared from; files the entry in the history and returns it shared.
  /// Otherwise INTERNAL "a prepared intent from another state", document unchanged.
  std::expected<EntryPtr, error::ModelError> commit(Prepared prepared);

  /// Which arrangements an operation would add or remove (an undo or redo:
  /// those of the top step, as restored for it).
  std::expected<Touches, error::ModelError> touches(const Logged& op) const;

  /// Gives every placeholder without a saved mark the text as its mark
  /// (copying it: another holder's copy stays unchanged).
  void mark_skips_saved(std::string_view saved);
  /// Forgets the history at or below the cut.
  void prune(std::uint64_t cut) { history.prune(cut); }
};

/// A replayed document handed over after a stop: a pending redo gap empties
/// the redo stack, and the gap is 0 in every case.
void stopped(History& history);

}  // namespace qor_model::journal
