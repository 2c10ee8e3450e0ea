#pragma once
// Batch ids with kept replies: a client that retries an edit after a lost
// answer names it with a batch id, and this table decides whether the edit
// is new, already ran (its reply is replayed with "replayed": true), still
// runs, names another request, or can no longer be proven either way (the
// client resynchronises).
//
// One `BatchState` per open document, made anew at every open and fresh
// project. Kept replies and in-flight entries live in memory only; after a
// reopen earlier batches are found through the batch ids that the history's
// entries carry. Kept memory is bounded by accounted bytes (16 MiB) and by
// entries (32,768; entries of a "plan:" group touched within the last minute
// are spared when the count passes).
//
// Order for one request with a batch id: `dispatch_check`, `parse`,
// `lookup` (replay or error answered at once), `in_flight_check`, the
// caller's baseSeq check, `miss_rule`, then the request runs; queued work
// calls `fly` and later `land`; a successful answer is kept with `record`.
//
// Control thread only; no locks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "qor_json/value.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_model/journal/history.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::intent_batch {

using Instant = std::chrono::steady_clock::time_point;
using qor_wire::codes::RpcError;

/// A kept reply is at most this many compact bytes.
inline constexpr std::size_t kReplyCap = 262144;
/// The sum of accounted sizes the table keeps.
inline constexpr std::uint64_t kKeptBytesCap = 16777216;
/// The entries the table keeps (plan groups touched recently may pass it).
inline constexpr std::size_t kEntryCap = 32768;
/// A plan group younger than this (whole seconds) is not evicted for the count.
inline constexpr std::chrono::seconds kGroupSpare{60};
/// Bytes accounted per entry beside its id, reply and digest.
inline constexpr std::uint64_t kEntryOverhead = 192;

/// Which kind of edit carries the batch params (fixed by the method).
enum class AskKind : std::uint8_t { Submit, SubmitData, Step, SceneDuplicate, TrackCopy };

/// A request's batch params.
struct Ask {
  std::string batch_id;
  std::string digest;
  std::string first_base_epoch;  ///< 16 hex digits, either case
  std::optional<std::string> group;
  std::uint64_t first_base_seq = 0;
  AskKind kind = AskKind::Submit;
};

/// Where a kept request left the document.
struct Landed {
  enum class Kind : std::uint8_t { Advanced, Unchanged };
  Kind kind = Kind::Advanced;
  std::uint64_t seq = 0;
  friend bool operator==(const Landed&, const Landed&) = default;
};

/// One kept outcome.
struct Stored {
  Landed landed;
  std::string digest;
  std::optional<std::string> group;  ///< only a "plan:" group
  std::uint64_t first_base_seq = 0;
  std::optional<std::string> reply;  ///< compact JSON, absent when too large
  std::uint64_t size = 0;
  std::uint64_t order = 0;
};

/// The batch params a method takes (fixed by the method).
enum class Takes : std::uint8_t {
  None,
  /// "batchId", "firstBaseSeq" and "firstBaseEpoch": an edit this table keeps.
  All,
  /// "batchId" and "firstBaseSeq": an edit that keeps its batch ids itself.
  IdAndFirstSeq,
};

/// Any thread: refuses the batch params a method does not take (invalid
/// params "/{key}" "not supported on this method").
std::expected<void, RpcError> dispatch_check(Takes takes, const qor_json::Value& params);

/// Any thread: the batch params of an edit request, or none when it carries
/// no batch id. `head` is the document's current seq.
std::expected<std::optional<Ask>, RpcError> parse(AskKind kind, const qor_json::Value& params,
                                                  const std::optional<std::string>& digest, std::uint64_t head);

/// Any thread: the answer of a history entry rebuilt for the ask's kind, or
/// none when the kind cannot be rebuilt from that entry.
std::optional<qor_json::Value> render(AskKind kind, const qor_model::journal::Entry& entry);

/// Any thread: "batchId \"{}\"" errors and the expiry reasons, exact texts.
RpcError reused(std::string_view batch_id, std::optional<std::uint64_t> seq);
RpcError in_flight(std::string_view batch_id);

/// The 16 lower-case hex digits of 8 bytes, in byte order.
std::string epoch_hex(const std::uint8_t (&bytes)[8]);

class BatchState {
 public:
  /// Control thread: a fresh table at `seq` with a new epoch from the
  /// system's entropy source; "getentropy(8)" when it cannot supply one.
  static std::expected<BatchState, std::string> opened(std::uint64_t seq);
  /// Control thread: a fresh table with a given epoch (tests, replays).
  static BatchState with_epoch(std::string epoch, std::uint64_t seq);

  /// Control thread: a reply to replay, none (not found), or a refusal.
  std::expected<std::optional<qor_json::Value>, RpcError> lookup(const Ask& ask, const qor_model::journal::History& history,
                                                                 std::uint64_t head) const;
  /// Control thread: refuses an id still in flight (the token `skip` is the
  /// caller's own entry).
  std::expected<void, RpcError> in_flight_check(const Ask& ask, std::optional<std::uint64_t> skip) const;
  /// Control thread: whether an id this open has not seen may run.
  std::expected<void, RpcError> miss_rule(const Ask& ask, const qor_model::journal::History& history,
                                          std::uint64_t head) const;
  /// Control thread: registers queued work; gives its token.
  std::uint64_t fly(const Ask& ask);
  /// Control thread: ends queued work (no effect when absent).
  void land(std::string_view batch_id, std::uint64_t token);
  /// Control thread: keeps the outcome of a request that answered `reply`.
  void record(const Ask& ask, bool unchanged, std::uint64_t seq, const qor_json::Value& reply, Instant now);

  const std::string& epoch() const { return epoch_; }
  std::uint64_t store_floor_seq() const { return store_floor_seq_; }
  std::uint64_t kept_bytes() const { return kept_bytes_; }
  std::size_t size() const { return stored_.size(); }
  const Stored* find(std::string_view batch_id) const;

 private:
  struct PlanGroup {
    Instant touched;
    std::set<std::uint64_t> orders;
  };
  void evict_id(const std::string& batch_id);
  void evict_order(std::uint64_t order);
  qor_json::Value replayed(qor_json::Value v, std::uint64_t head) const;

  std::string epoch_;
  std::map<std::string, Stored, std::less<>> stored_;
  std::map<std::uint64_t, std::string> by_order_;
  std::set<std::uint64_t> ungrouped_;
  std::map<std::string, PlanGroup, std::less<>> groups_;
  std::uint64_t next_order_ = 0;
  std::uint64_t kept_bytes_ = 0;
  std::uint64_t store_floor_seq_ = 0;
  std::map<std::pair<std::string, std::uint64_t>, std::string, std::less<>> in_flight_;
  std::uint64_t next_token_ = 0;
};

/// Any thread: a lower bound of a value's compact JSON length, summed with
/// early exit once it reaches `limit`.
std::uint64_t size_at_least(const qor_json::Value& v, std::uint64_t limit);

}  // namespace qor_engine_core::intent_batch
