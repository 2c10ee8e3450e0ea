// Journal lines set aside on open, and the "intent.skipped" placeholders that
// stand for them in the journal and the history.
//
// When replay meets a line whose blob file is missing, the line is set aside
// instead of failing the open. `Skips` keeps one replay's set-aside lines and
// judges every later line against them by its footprint (what it reads and
// writes); a `Placeholder` is what the journal and the history keep for each
// set-aside line. Pure data and functions; no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_model::skip {

/// The why of a lost automatic capture; the history keeps its stacks for it.
inline constexpr std::string_view kLostCapture = "an automatic plugin-state capture whose state file was lost";
/// The why of a line set aside for its own missing file.
inline constexpr std::string_view kNamesMissing = "names the missing file";
/// The why of an undo or redo of a set-aside line.
inline constexpr std::string_view kUndoesLost = "undoes or redoes a line that was not restored";
/// The part of a slot a state-reference line writes: its scope's sub-key and
/// the footprint key of every command that reads or writes that state.
inline constexpr std::string_view kStateKey = "stateRef";
/// The actor and command of every placeholder line.
inline constexpr std::string_view kActor = "core:open";
inline constexpr std::string_view kCommand = "intent.skipped";

/// One set-aside line.
struct Skipped {
  std::vector<std::uint64_t> depends_on;  // set-aside lines this one depends on; empty for a root
  std::vector<std::string> orphan_ids;    // entities touched as a whole, or created
  std::string why;
  std::optional<std::string> ref;  // the missing blob, when the line itself named it
  std::uint64_t seq = 0;
  std::uint64_t at = 0;
  friend bool operator==(const Skipped&, const Skipped&) = default;
};

/// The placeholder of a set-aside line. Immutable once shared.
struct Placeholder {
  std::string reason = "BLOB_MISSING";  // the one reason
  std::vector<std::uint64_t> depends_on;
  std::vector<std::string> orphan_ids;
  std::string why;
  std::optional<std::string> ref;
  std::optional<std::string> saved;  // set once the placeholder is in the package
  std::uint64_t seq = 0;
  std::uint64_t at = 0;

  /// The placeholder of a record, with the given saved mark.
  static Placeholder of(const Skipped& record, std::optional<std::string> saved = std::nullopt);
  /// The journal line: seq, actor "core:open", at, command "intent.skipped",
  /// params, an empty inverse and an empty scope.
  qor_json::Value line() const;
  /// {"dependsOn", "orphanIds", "reason", "ref", "saved", "why"}; ref and saved null when absent.
  qor_json::Value params() const;
  /// The placeholder as an intent-log entry: seq, actor, command, params, "undo": false.
  qor_json::Value log_value() const;
  /// Whether a journal line is a placeholder line (its "command" is "intent.skipped").
  static bool is_line(const qor_json::Value& line) noexcept;
  /// Strict decoding of a placeholder line; INVALID_PARAMS with the pointer and sentence.
  static std::expected<Placeholder, error::ModelError> decode(const qor_json::Value& line);

  friend bool operator==(const Placeholder&, const Placeholder&) = default;
};

using PlaceholderPtr = std::shared_ptr<const Placeholder>;

/// One parsed scope entry: kind:ID or kind:ID:sub.
struct Key {
  std::string kind;
  std::string id;  // canonical_id of the entity part
  std::optional<std::string> sub;

  /// Nothing for an entry without a kind or without anything after the colon.
  static std::optional<Key> parse(std::string_view entry);
  friend bool operator==(const Key&, const Key&) = default;
};

/// A uuid text lowered to its canonical form; any other text unchanged.
std::string canonical_id(std::string_view text);
/// The 36-character lower-case form of an id.
std::string id(const uuid::Uuid& u);

/// What a command reads and writes: entity ids and (id, key) parts.
struct Footprint {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, std::string>> keys;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

/// The footprint of a command against the document; nothing when the command
/// cannot be judged (inserts, removes, moves and other structural edits).
std::optional<Footprint> footprint(const command::Command& c, const types::Project& doc);
/// The ids of the records a command inserts (batch members in order).
std::vector<std::string> created_ids(const command::Command& c);

/// The verdict on a later line.
struct Independent {
  friend bool operator==(const Independent&, const Independent&) = default;
};
struct Dependent {
  std::vector<std::uint64_t> seqs;
  std::string why;
  friend bool operator==(const Dependent&, const Dependent&) = default;
};
struct CannotJudge {
  friend bool operator==(const CannotJudge&, const CannotJudge&) = default;
};
using Judgement = std::variant<Independent, Dependent, CannotJudge>;

/// Keeps a scope entry unless it is "slot:<id>:stateRef" of a slot whose
/// capture was lost.
class Skips;
bool lost_normal(const Skips& skips, std::string_view entry);

/// The bookkeeping of one replay's set-aside lines.
class Skips {
 public:
  std::vector<Skipped> records;                          // in journal order
  std::vector<std::uint64_t> rederived;                  // lines whose inverse and scope replay recomputed
  std::map<std::string, std::pair<std::string, std::uint64_t>> lost_ids;  // id -> (kind, first seq)
  std::map<std::pair<std::string, std::string>, std::set<std::uint64_t>> lost_keys;
  std::set<std::uint64_t> skipped_seqs;
  std::map<std::string, std::uint64_t> lost_slots;  // slot id -> latest lost capture
  std::size_t count = 0;                            // roots and dependents (captures excluded)

  /// Sets aside a line whose own blob `missing` is gone, by the entities its
  /// scope names whole (else those it creates) and the parts of entities it
  /// names. False, and nothing changed, when its scope names nothing and it
  /// creates nothing.
  bool root(std::uint64_t seq, std::uint64_t at, std::string_view missing, const std::vector<std::string>& scope,
            const std::vector<std::string>& created);
  /// Sets aside a line that depends on set-aside lines.
  void dependent(std::uint64_t seq, std::uint64_t at, const std::vector<std::string>& scope,
                 std::vector<std::uint64_t> depends_on, std::string why);
  /// Sets aside an automatic capture whose state file is missing.
  void capture_lost(std::uint64_t seq, std::uint64_t at, std::string_view missing,
                    const std::vector<std::string>& slot_ids);

  /// Judges an undo or redo line by its targets.
  Judgement judge_targets(const std::vector<std::uint64_t>& targets) const;
  /// Judges a command against what set-aside lines wrote.
  Judgement judge(const command::Command& c, const types::Project& doc) const;

  /// Whether the value is a string naming a slot whose capture was lost.
  bool lost_id(const qor_json::Value* v) const;
  /// Blanks in place what the value says about slots with lost captures.
  void blank(qor_json::Value& v) const;

 private:
  void add(std::uint64_t seq, const std::vector<Key>& keys, const std::vector<std::string>& created, Skipped record);
};

}  // namespace qor_model::skip
