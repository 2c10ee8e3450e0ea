#pragma once
// The goals and actions ledgers as the writer's messages and receipts carry
// them. The checks and page rendering live with the ledger operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::goals {

/// The head of one application log (all zeros when the package has none).
struct GoalsHead {
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t bytes = 0;
  bool operator==(const GoalsHead&) const = default;
};

}  // namespace qor_engine_core::goals

namespace qor_engine_core::writer {

/// Which ledger: "goals/ledger.jsonl" or "actions/log.jsonl".
enum class Ledger : std::uint8_t { Goals, Actions };

/// The package path of a ledger.
std::string_view ledger_path(Ledger l);

/// One line to append, without its "seq" (the package adds it).
struct LedgerLine {
  qor_json::Value line;
};

/// A page read: from seq, at most `limit` lines, up to an optional seq, and
/// the open epoch the action log's page head names.
struct PageRequest {
  std::uint64_t from = 0;
  std::uint64_t limit = 0;
  std::optional<std::uint64_t> upto;
  std::string epoch;
};

/// A compaction: keep the lines from seq `from` on.
struct CompactRequest {
  std::uint64_t from = 0;
};

/// What a ledger operation came to.
struct LedgerResult {
  /// An append: the seqs its lines took (first, last) and the head after it.
  struct Appended {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    goals::GoalsHead head;
  };
  /// A page: its finished JSON bytes.
  struct Page {
    std::shared_ptr<const std::string> bytes;
  };
  /// A compaction: the lines dropped and the head after it.
  struct Compacted {
    std::uint64_t dropped = 0;
    goals::GoalsHead head;
  };
  std::variant<Appended, Page, Compacted> v;
};

using LedgerOutcome = std::expected<LedgerResult, qor_wire::codes::RpcError>;

}  // namespace qor_engine_core::writer
