#pragma once
// The "intent.history" request: its params and its answer, the history
// summary of the open document with the document's seq, the first seq the
// history still holds, the open epoch and two state flags. Changes nothing.
//
// Control thread only (it reads the control's open document).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "qor_json/value.hpp"
#include "qor_model/journal/history.hpp"
#include "qor_wire/codes.hpp"

namespace qor_engine_core::intent_history {

/// The largest "limit" and its default.
inline constexpr std::uint64_t kMaxLimit = 16;
inline constexpr std::uint64_t kDefaultLimit = 8;

struct Query {
  std::uint64_t limit = kDefaultLimit;
  std::optional<std::uint64_t> undo_before;
  std::optional<std::uint64_t> redo_after;
  std::optional<std::uint64_t> base_seq;
};

/// What the caller knows of the open project.
struct Context {
  std::string open_epoch;
  const qor_model::journal::History* history = nullptr;
  std::uint64_t seq = 0;   ///< the document's current seq
  bool read_only = false;  ///< read-only for any reason
  bool held = false;       ///< an arrangement request waits for the writer
};

/// Control thread: the query of the request's params (null or absent: the
/// defaults), or invalid params naming the offending member.
std::expected<Query, qor_wire::codes::RpcError> query(const qor_json::Value* params);

/// Control thread: the answer object, or SEQ_CONFLICT when a given baseSeq
/// is not the document's seq.
std::expected<qor_json::Value, qor_wire::codes::RpcError> reply(const Context& cx, const Query& q);

}  // namespace qor_engine_core::intent_history
