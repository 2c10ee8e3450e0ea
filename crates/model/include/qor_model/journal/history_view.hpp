// The undo and redo history as the front-end sees it: both stack depths, the
// stack seq, and one page of steps from each stack with short summaries of
// their newest entries. Reads the history only; no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/journal/history.hpp"

namespace qor_model::history_view {

/// The most steps listed per stack; 0 is taken as 1.
inline constexpr std::uint64_t kMaxLimit = 16;
/// Steps larger than this list no seqs.
inline constexpr std::size_t kMaxListedSeqs = 256;
/// The newest seqs of a step that are summarised.
inline constexpr std::size_t kEntriesPerStep = 8;

/// A paging request.
struct HistoryQuery {
  std::optional<std::uint64_t> undo_before;  // only undo steps with a lower id
  std::optional<std::uint64_t> redo_after;   // only redo steps with a higher id
  std::uint64_t limit = 8;
};

/// {"undoDepth", "redoDepth", "stackSeq", "undo", "undoMore", "redo", "redoMore"}.
qor_json::Value view(const journal::History& h, const HistoryQuery& q);
/// One step object; `undo_side` picks "undoCommand" or "redoCommand".
qor_json::Value step(const journal::History& h, const journal::Step& s, bool undo_side);
/// The distinct names among a batch's first 64 members, at most 8, sorted;
/// complete is false when members or names were left out.
std::pair<std::vector<std::string>, bool> member_names(std::span<const command::Command> members);

}  // namespace qor_model::history_view
