// The undo and redo history of one arrangement: every batch that changes the
// arrangement (an edit or seed of this device, a batch of another device, an
// undo or redo step) becomes one numbered row of its log. The history keeps
// the current document, the undo and redo stacks, the record of every batch
// id it has seen and the revert records of undone batches of other devices.
//
// Every list and map is persistent, so a copy costs a handful of reference
// counts: the owner copies the history before it changes it, and a copy may
// be read on another thread meanwhile. Every failure leaves the history as it
// was.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qor_contract/js.hpp"
#include "qor_contract/omap.hpp"
#include "qor_contract/ops.hpp"
#include "qor_contract/pvec.hpp"
#include "qor_contract/types.hpp"

namespace qor_contract::history {

using js::J;
using pvec::PVec;

inline constexpr std::string_view kPinnedContract = "0.14.0";

enum class Source : uint8_t { Edit, Seed, Remote, Undo, Redo };
/// The op-log word ("edit", "seed", "remote", "undo", "redo").
std::string_view word(Source s) noexcept;
enum class Stack : uint8_t { Undo, Redo };
/// "Undo" or "Redo".
std::string_view text(Stack s) noexcept;

struct LogEntry {
  std::vector<J> applied;
  std::vector<J> inverse;
  std::optional<std::string> label;
  uint64_t seq = 0;
  bool creation = false;
  std::optional<Stack> stack;
  Source source = Source::Edit;
};
using EntryRef = std::shared_ptr<const LogEntry>;

struct Row {
  EntryRef entry;
  uint64_t ops_total = 0;
  uint64_t remote_ops_total = 0;
};

struct Batch {
  std::string id;
  std::string req;
  std::vector<types::DroppedOp> dropped;
  uint64_t kept_remote = 0;
};
using BatchRef = std::shared_ptr<const Batch>;

/// A request's batch id and request digest.
struct Tag {
  std::string id;
  std::string req;
  BatchRef batch(const std::vector<types::DroppedOp>& dropped, uint64_t kept_remote) const;
};

struct Hit {
  uint64_t seq = 0;
  BatchRef batch;
  bool popped = false;
  bool reused = false;
};

struct BatchHit {
  struct Logged {
    Row row;
    BatchRef batch;
  };
  struct Popped {
    uint64_t seq;
    BatchRef batch;
  };
  struct Gone {
    uint64_t seq;
  };
  std::variant<Logged, Popped, Gone> v;
};

/// Field keys, ordered by bytes.
struct KeySet {
  std::set<std::string> keys;
  bool empty() const noexcept { return keys.empty(); }
  /// Whether any listed key conflicts with a key of the set.
  bool hits_any(const std::vector<std::string>& list) const;
};

/// The redo rows a new batch ends: all of them, or the listed row indices.
struct Ended {
  bool all = false;
  std::vector<uint64_t> rows;
};

using SeqList = std::shared_ptr<const std::vector<uint64_t>>;

/// The 20-digit key of a seq in the seq-keyed maps.
std::string seq_key(uint64_t seq);

struct Log {
  omap::OMap<uint64_t> undo_labels;
  omap::OMap<uint64_t> legacy_undo_labels;
  omap::OMap<SeqList> reverts;
  omap::OMap<uint64_t> reverted_by;
  omap::OMap<Hit> hits;
  PVec<Row> rows;
  PVec<uint64_t> undo;
  PVec<uint64_t> redo;
  PVec<uint64_t> creation_redo;
  uint64_t redo_ops = 0;
  PVec<uint64_t> remote;
  uint64_t floor = 0;

  void push(EntryRef entry);
  void pop(Stack towards);
  void unstack(uint64_t index);
  void enter(uint64_t seq, BatchRef batch, bool popped);
  void enter_reverts(uint64_t seq, std::vector<uint64_t> seqs);
  std::optional<uint64_t> reverted_by_of(uint64_t seq) const;
  void end_redo(const Ended& ended);
  /// The indices on redo and creation_redo together, ascending.
  std::vector<uint64_t> redo_rows() const;
  uint64_t later_ops(uint64_t seq, bool remote_only) const;
  const Row* last() const { return rows.back(); }
  /// The index of the first row whose seq is above (or at, with `at`) seq.
  uint64_t first_after(uint64_t seq, bool at = false) const;
  /// The index of the row with exactly this seq.
  std::optional<uint64_t> find_seq(uint64_t seq) const;
};

struct StepResult {
  std::optional<uint64_t> logged;
  std::vector<J> applied;
  std::vector<types::DroppedOp> dropped;
  std::optional<J> doc;
  uint64_t kept_remote = 0;
  uint64_t head = 0;
};

struct HistoryError {
  enum class Kind : uint8_t { Contract, Identity, UpdateRequired };
  Kind kind = Kind::Contract;
  std::string message;  // Contract
  std::string arrangement_id, project_id, produced_id, produced_project_id;  // Identity
  std::string op_kind, pinned;                                              // UpdateRequired

  static HistoryError contract(std::string m) { return {Kind::Contract, std::move(m), {}, {}, {}, {}, {}, {}}; }
  /// The error's text.
  std::string text() const;
  /// The details object (null for Contract).
  J data() const;
};

struct SetPlan {
  std::vector<uint64_t> seqs;  // newest first
  uint64_t ops = 0;
  uint64_t later_ops = 0;
};

struct SetRefusal {
  enum class Kind : uint8_t { NotRemote, AlreadyReverted, NotNewestFirst, TooManyOps, TooMuchChanged };
  Kind kind = Kind::NotRemote;
  uint64_t seq = 0;                // NotRemote
  std::vector<uint64_t> seqs;      // AlreadyReverted
  uint64_t limit = 0, count = 0;   // TooManyOps, TooMuchChanged
  uint64_t fits = 0;               // TooManyOps
};

inline constexpr uint64_t kSetOpsLimit = 16384;
inline constexpr uint64_t kSetLaterLimit = 750000;
inline constexpr uint64_t kSetBytesBudget = 67108864;

/// Whether a list of ops creates the arrangement (by op name).
bool is_creation(const std::vector<J>& ops);
/// The field keys of each op in order, concatenated.
std::expected<std::vector<std::string>, std::string> keys_of(const std::vector<J>& ops);

template <class T>
using HResult = std::expected<T, HistoryError>;

class History {
 public:
  /// Any thread: a history holding the document, with an empty log.
  static History make(const J* doc);

  const std::optional<std::pair<std::string, std::string>>& ids() const noexcept { return ids_; }
  const std::optional<J>& doc() const noexcept { return doc_; }
  const Log& log() const noexcept { return log_; }
  uint64_t reserved() const noexcept { return reserved_; }
  uint64_t floor() const noexcept { return log_.floor; }

  void hold(const J* doc);
  std::expected<void, HistoryError> check_slot(const J* produced) const;
  uint64_t next_seq() const;
  void reserve_through(uint64_t seq);
  uint64_t log_row(Source source, std::vector<J> applied, std::vector<J> inverse, std::optional<Stack> stack,
                   std::optional<std::string> label, BatchRef batch, const std::vector<uint64_t>* reverts);

  HResult<StepResult> apply_tagged(const std::vector<J>& ops, const ops::Env* env, Source source,
                                   std::optional<std::string> label, bool undoable, const Tag* tag);
  HResult<StepResult> apply_reverting(const std::vector<J>& ops, const ops::Env* env, Source source,
                                      std::optional<std::string> label, bool undoable, const Tag* tag,
                                      const std::vector<uint64_t>* reverts);
  HResult<std::optional<StepResult>> undo_tagged(const ops::Env* env, const Tag* tag);
  HResult<std::optional<StepResult>> redo_tagged(const ops::Env* env, const Tag* tag);

  const LogEntry* top_row(Stack stack) const;
  uint64_t later_ops(uint64_t seq, bool remote_only) const { return log_.later_ops(seq, remote_only); }
  std::expected<KeySet, std::string> later_field_keys(uint64_t seq, bool remote_only) const;
  std::expected<Ended, std::string> redo_rows_ended(Source source, const std::vector<J>& applied) const;
  std::optional<BatchHit> batch_hit(std::string_view id) const;
  std::optional<uint64_t> remote_index(std::optional<uint64_t> seq) const;
  const LogEntry* remote_row(std::optional<uint64_t> seq) const;
  void amend_batch(std::string_view id, const std::function<void(Batch&)>& change);

  // Undo of other devices' batches.
  const std::vector<uint64_t>* reverts_of(uint64_t seq) const;
  HResult<std::optional<StepResult>> undo_remote_batch_tagged(std::optional<uint64_t> seq, const ops::Env* env,
                                                              const Tag* tag);
  std::expected<SetPlan, SetRefusal> set_plan(const std::vector<uint64_t>& seqs,
                                              const std::vector<uint64_t>* only) const;
  std::expected<std::variant<StepResult, SetRefusal>, HistoryError> undo_remote_set_tagged(
      const std::vector<uint64_t>& seqs, const std::vector<uint64_t>* only, const ops::Env* env, const Tag* tag);

  // Restore and trim.
  std::expected<void, HistoryError> restore_line(const LogEntry& entry, BatchRef batch,
                                                 const std::vector<uint64_t>* reverts, bool legacy);
  uint64_t trim_to(uint64_t first_kept);

 private:
  HResult<std::optional<StepResult>> step(bool towards_undo, const ops::Env* env, const Tag* tag);
  std::string undo_label(const LogEntry& e) const;

  std::optional<std::pair<std::string, std::string>> ids_;
  std::optional<J> doc_;
  Log log_;
  uint64_t reserved_ = 0;
};

}  // namespace qor_contract::history
