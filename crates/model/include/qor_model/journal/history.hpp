// The undo and redo history of the open document.
//
// A history holds every journal entry above the last prune cut, keyed by
// seq; an undo and a redo stack of steps (one or more entries that undo and
// redo together); and the bookkeeping without which an undo or redo would
// lose information: the folds of automatic plugin-state captures, the
// removal index of entity data that undo does not roll back, the journals of
// removed arrangements, the batch ids of committed batches, and the
// placeholders of set-aside journal lines.
//
// Invariants: seqs in a step ascend; undo steps ascend in id from bottom to
// top and redo steps descend (the step undone last is on top); no step on a
// stack is empty; a seq is on at most one step.
//
// No operation fails. A history belongs to one thread at a time; copying it
// copies the maps and stacks and shares the immutable entries and
// placeholders (atomic counts), so a copy may move to another thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_model/document/arrangement.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/document/entity_data.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_model/journal/skip.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::journal {

/// The keep count of the undo horizon the engine and the writer use.
inline constexpr std::uint64_t kHorizonKeep = 1000;
/// A horizon never keeps more than this many seqs below the head.
inline constexpr std::uint64_t kHorizonSpan = 6096;
/// Joining limits of an ordinary group: time since the step's last entry
/// (milliseconds) and entries already in the step.
inline constexpr std::uint64_t kJoinWindowMs = 1500;
inline constexpr std::size_t kJoinMax = 255;
/// A "plan:" group joins up to this many entries already in the step.
inline constexpr std::size_t kPlanJoinMax = 4095;
/// A step spans at most this many seqs past its first before nothing joins it.
inline constexpr std::uint64_t kJoinSpan = 4096;

/// One undo step: its entries' seqs ascending, and its id (the "step" value
/// its later entries carry).
struct Step {
  std::vector<std::uint64_t> seqs;
  std::uint64_t id = 0;
  std::uint64_t first() const noexcept { return seqs.front(); }
  std::uint64_t last() const noexcept { return seqs.back(); }
  friend bool operator==(const Step&, const Step&) = default;
};

/// One slot's folded captures: its state before the first and after the latest.
struct Fold {
  std::optional<types::BlobRef> before;
  std::optional<types::BlobRef> after;
  friend bool operator==(const Fold&, const Fold&) = default;
};

/// How a history operation stands against the stack it acts on.
enum class StepMatch : std::uint8_t {
  NotHistory,   // the entry records a command
  Top,          // it names the top step
  Gone,         // none of its seqs is held any more
  Mismatch,     // anything else
};

/// A removal record: the seq of the latest entry whose inverse re-inserts the
/// entity, and the entity's undo-false data entries at that moment.
using Removal = std::pair<std::uint64_t, entity_data::EntityData::Map>;

/// The data entries whose undo flag is false.
entity_data::EntityData::Map undo_false(const entity_data::EntityData& data);

class History {
 public:
  using Entries = std::map<std::uint64_t, EntryPtr>;
  using FoldSet = std::map<uuid::Uuid, Fold>;
  using ArrKey = std::pair<std::uint64_t, std::string>;  // (origin seq, arrangement id)
  using Removals = std::map<uuid::Uuid, Removal>;

  History() = default;

  // ---- recording and stacks ----

  /// Files a committed entry (seqs ascending). A command whose step would
  /// stand below the top undo step (`step_in_order` false) empties both
  /// stacks first, so the steps on them keep ascending.
  void record(EntryPtr e);
  /// The same, with the arrangement journals of the entry's inverse
  /// (`journals_in(e->inverse)`) that the caller already has.
  void record(EntryPtr e, const arrangement::JournalMap& journals);
  /// The same; the name the package writer calls.
  void record_logged(EntryPtr e) { record(std::move(e)); }
  /// The id of the step a new command joins, or nothing.
  std::optional<std::uint64_t> joins(std::optional<std::string_view> group, std::uint64_t at,
                                     std::uint64_t seq) const;
  /// Classifies a history operation against its stack.
  StepMatch step_match(const Entry& e) const;
  /// False for a command that takes the stack with a "step" below the id of
  /// the top undo step: a step no commit could have joined, which would break
  /// the ascending order of the steps on the stack.
  bool step_in_order(const Entry& e) const;
  /// Files a placeholder; any but a lost capture empties both stacks.
  void note_skip(skip::PlaceholderPtr p);
  /// Empties both stacks and the redo gap.
  void cut_stacks();
  /// Empties the redo stack when the redo gap is not 0, and clears the gap.
  void settle_redo_gap();

  // ---- undo and redo command lists ----

  /// Fold restores, then the inverse (restored when needed).
  std::vector<command::Command> undo_list(std::uint64_t seq, const std::vector<command::Command>& inverse) const;
  /// The command (restored when needed), then the fold re-applies.
  std::vector<command::Command> redo_list(std::uint64_t seq, const command::Command& c) const;
  /// "plugin.foldStateRef" back to each fold's `before`, slots ascending.
  std::vector<command::Command> fold_restores(std::uint64_t seq) const;
  /// "plugin.foldStateRef" to each fold's `after`, slots ascending.
  std::vector<command::Command> fold_reapplies(std::uint64_t seq) const;
  /// The list with removed state restored, or the list itself when nothing
  /// needs restoring (no copy).
  std::vector<command::Command> restoring(std::uint64_t seq, const std::vector<command::Command>& list) const;
  /// Whether `restoring` would change anything for this list.
  bool needs_restoring(std::span<const command::Command> list) const;
  /// One command with removed state (undo-false data, arrangement journals) restored.
  command::Command restore_one(std::uint64_t seq, const command::Command& c) const;

  /// The track with its undo-false data as of its latest later removal; the
  /// same shared track when nothing changes.
  static types::TrackPtr track_latest(const Removals& removals, std::uint64_t seq, const types::TrackPtr& track);
  /// New entity data when a later removal of `id` holds other undo-false
  /// entries; nothing when unchanged.
  static std::optional<entity_data::EntityData> data_latest(const Removals& removals, std::uint64_t seq,
                                                            const uuid::Uuid& id,
                                                            const entity_data::EntityData& data);
  /// The arrangement journals recorded for (origin seq, id), with the recording seq.
  std::optional<std::pair<arrangement::Journal, std::uint64_t>> journal(std::uint64_t seq, std::string_view id) const;
  /// Files the tracks and scenes the list re-inserts in the removal index.
  void index_removals(std::uint64_t seq, const std::vector<command::Command>& commands);

  // ---- horizon, prune and lookups ----

  /// The cut of an undo horizon that keeps the newest `keep` entries taking a
  /// stack, at most 6096 seqs below `head`, never splitting a step.
  std::uint64_t horizon_cut(std::uint64_t head, std::uint64_t keep) const;
  /// Forgets everything at or below the cut.
  void prune(std::uint64_t cut);
  /// The first seq still held or reachable: max(kept floor, smallest held seq or head + 1).
  std::uint64_t first_kept_seq(std::uint64_t head) const;
  std::optional<std::uint64_t> first_seq() const;
  EntryPtr entry(std::uint64_t seq) const;
  /// The entry last recorded with the batch id, while it is held.
  EntryPtr batch_entry(std::string_view id) const;
  /// The number of slot folds over all the step's seqs.
  std::uint64_t step_folds(const Step& s) const;
  /// The fold set at a seq, or nullptr.
  const FoldSet* folds_at(std::uint64_t seq) const;

  // ---- reads ----

  const Entries& entries() const noexcept { return entries_; }
  const std::vector<Step>& undo() const noexcept { return undo_; }
  const std::vector<Step>& redo() const noexcept { return redo_; }
  const std::map<ArrKey, std::pair<arrangement::Journal, std::uint64_t>>& arr_journals() const noexcept {
    return arr_journals_;
  }
  const Removals& removals() const noexcept { return removals_; }
  std::uint64_t stack_seq() const noexcept { return stack_seq_; }
  const std::map<std::string, std::uint64_t, std::less<>>& batches() const noexcept { return batches_; }
  std::uint64_t kept_from() const noexcept { return kept_from_; }
  const std::map<std::uint64_t, skip::PlaceholderPtr>& placeholders() const noexcept { return placeholders_; }
  /// For the document's saved marks: replace placeholders, never change a shared one in place.
  std::map<std::uint64_t, skip::PlaceholderPtr>& placeholders_mut() noexcept { return placeholders_; }
  const std::map<std::uint64_t, FoldSet>& folds() const noexcept { return folds_; }
  std::uint64_t redo_gap() const noexcept { return redo_gap_; }

 private:
  void fold(const Entry& e);

  Entries entries_;
  std::vector<Step> undo_;
  std::vector<Step> redo_;
  std::map<ArrKey, std::pair<arrangement::Journal, std::uint64_t>> arr_journals_;
  Removals removals_;
  std::uint64_t stack_seq_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> batches_;
  std::uint64_t kept_from_ = 0;
  std::map<std::uint64_t, skip::PlaceholderPtr> placeholders_;
  std::map<std::uint64_t, FoldSet> folds_;
  std::uint64_t redo_gap_ = 0;
};

}  // namespace qor_model::journal
