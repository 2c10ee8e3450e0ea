// Journal replay: the open document and its undo history rebuilt from a
// project's journal when the package writer opens a project.
//
// The package holds a checkpoint document that already contains every line
// up to a checkpoint seq, and the journal with the lines before and after
// it. Replay walks the lines once, in journal order: lines at or below the
// checkpoint only rebuild the history; later lines are applied again,
// checked against what the journal logged (inverse, scope, step) and
// recorded. A line whose blob file is missing is set aside (with `lenient`)
// and becomes an "intent.skipped" placeholder in the history; later lines
// that depend on it are set aside too, and a line whose independence cannot
// be judged stops the replay. Any other failure stops the replay at that
// line; the outcome then holds everything before it.
//
// One call, one pass, on the writer thread; no files, no locks, no state
// kept between calls. Untouched records stay shared with the checkpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_model/apply/apply.hpp"
#include "qor_model/document/arrangement.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_model/journal/history.hpp"
#include "qor_model/journal/skip.hpp"
#include "qor_model/document/types.hpp"

namespace qor_model::journal {

/// One journal line as the writer decoded it.
struct Line {
  /// A decoded entry; `by_reference` when the line carried "paramsRef" or
  /// "inverseRef" (its params or inverse live in a blob).
  struct Entry {
    journal::Entry entry;
    bool by_reference = false;
  };
  /// A line above the checkpoint whose decoding failed with BLOB_MISSING.
  struct Missing {
    std::vector<std::string> scope;  // the line's "scope" texts
    std::string ref;                 // the missing blob's reference
    std::uint64_t seq = 0;
    std::uint64_t at = 0;  // 0 when absent or not an unsigned integer
  };
  /// A decoded "intent.skipped" line.
  struct Placeholder {
    skip::Placeholder placeholder;
  };

  std::variant<Entry, Missing, Placeholder> v;

  std::uint64_t seq() const noexcept;
};

/// Why a replay stopped; nothing of the named line or of any later one is applied.
struct ReplayStop {
  /// A seq above the checkpoint that is not the last one plus 1.
  struct Gap {
    std::uint64_t due = 0, found = 0;
  };
  /// The line was refused (with `lenient`, anything but a missing blob that can be set aside).
  struct Refused {
    std::uint64_t seq = 0;
    error::ModelError error;
  };
  /// The recomputed "inverse", "scope" or "step" differs from the logged one.
  struct Differs {
    std::uint64_t seq = 0;
    std::string_view what;
  };
  /// After a line was set aside, this one cannot be proven independent of it.
  struct SetAside {
    std::uint64_t seq = 0;
    std::uint64_t set_aside_seq = 0;  // the most recently set-aside line
  };
  std::variant<Gap, Refused, Differs, SetAside> v;

  /// The seq of the line at which replay stopped.
  std::uint64_t seq() const noexcept;
  /// The writer's wording ("seq {found} where {due} was due", ...).
  std::string message() const;
};

/// The result of a replay, produced on every exit.
struct ReplayOutcome {
  /// A line at or below the checkpoint undid or redid something other than the
  /// stack's step, or joined a step below the top one; the stacks were cut there.
  bool diverged = false;
  std::uint64_t diverged_seq = 0;  // the first such line, when `diverged`
  std::optional<ReplayStop> stop;  // absent when every line was replayed
  History history;                 // its redo gap settled
  types::ProjectPtr document;      // after the last applied line
  /// The last line replayed after the checkpoint (applied or set aside), else the checkpoint.
  std::uint64_t last_seq = 0;
  skip::Skips skips;
  /// Copies of the placeholder lines met above the checkpoint, in journal order.
  std::vector<skip::Placeholder> placeholders;

  /// The document to hand over: the project, `last_seq` and the history.
  Document into_document() &&;
};

/// Told of each applied entry's arrangement effects; a refusal stops the replay.
using ArrangementEffects =
    std::function<std::expected<void, error::ModelError>(const Entry&, const std::vector<arrangement::ArrEffect>&)>;

/// Replays `lines` (consumed) onto the checkpoint `document` at `checkpoint`.
/// `arrangements` (the arrangement documents present at open) is updated in
/// place for applied lines only. Never fails as a whole: every failure is the
/// outcome's stop. `options` choose the lookup-index mode of application.
ReplayOutcome replay_lines(types::ProjectPtr document, std::uint64_t checkpoint, std::vector<Line> lines,
                           const apply::KnownBlobs& known, arrangement::HeldMap& arrangements,
                           const ArrangementEffects& on_arrangement_effects, bool lenient,
                           apply::Options options = {});

}  // namespace qor_model::journal
