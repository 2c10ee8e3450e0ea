#pragma once
// The goals and actions ledgers: what the engine decides about the two
// application logs of a package. The control thread checks an append's
// entries and counts the exact bytes of the lines they become (so the byte
// limit is checked before anything reaches the writer); the writer thread
// appends, compacts and renders pages straight from the stored line texts,
// never parsing them.
//
// A stored line is one compact canonical object with keys in the order
// actor, at, batch (only when one append carries several entries), entry,
// seq, ended by a line feed; the package adds "seq".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_engine_core/persistence/writer/ledger_types.hpp"
#include "qor_json/value.hpp"
#include "qor_package/log.hpp"
#include "qor_package/package.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::goals {

using qor_wire::codes::RpcError;

/// Entries one append carries, at most.
inline constexpr std::size_t kMaxEntries = 256;
/// Bytes of an entry's "kind", at most.
inline constexpr std::size_t kMaxKindBytes = 64;
/// Bytes of an entry's canonical text, at most.
inline constexpr std::size_t kMaxEntryBytes = 65536;
/// A page stops before a line that would take it past this many bytes.
inline constexpr std::size_t kPageCap = 8388544;

/// One checked entry: its value (as its canonical text reads back when it
/// holds a fractional number) and the length of that text.
struct Checked {
  qor_json::Value value;
  std::uint64_t canonical_len = 0;
};

/// The batch mark of an append of several entries.
struct Batch {
  std::uint64_t first = 0;
  std::uint64_t n = 0;
};

/// Any thread: params[key] as an unsigned 64-bit integer; absent or null is none.
std::expected<std::optional<std::uint64_t>, RpcError> opt_u64(const qor_json::Value& params, std::string_view key);
/// Any thread: "Invalid params: {path}: {why}", the form every refusal here takes.
RpcError params(std::string_view path, std::string_view why);
/// Any thread: true when a number anywhere in `v` is neither an unsigned nor a signed integer.
bool has_float(const qor_json::Value& v);
/// Control thread: the checked entries of an append request's params.
std::expected<std::vector<Checked>, RpcError> check_entries(const qor_json::Value& params);
/// Any thread: the line object without "seq".
qor_json::Value line(std::string_view actor, std::uint64_t at, std::optional<Batch> batch, qor_json::Value entry);
/// Any thread: the exact byte length of the stored line, line feed included.
std::uint64_t line_bytes(std::string_view actor, std::uint64_t at, std::optional<Batch> batch,
                         std::uint64_t entry_len, std::uint64_t seq);

/// Writer thread: the head of the package's log at `path`; zeros when it has none.
GoalsHead head_of(const qor_package::package::Package& pkg, std::string_view path);
/// Any thread: {"bytes", "firstSeq", "lastSeq"}.
qor_json::Value info(const GoalsHead& head);

/// A page's entries so far.
struct Page {
  std::string buf;  ///< `{"entries":[` and the taken lines, comma-separated
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t next_seq = 1;
};

/// Writer thread: the entries of a page from `from`, at most `limit` lines,
/// none above `upto` (when given).
Page render_entries(const qor_package::log::Log* log, std::uint64_t from, std::uint64_t limit,
                    std::optional<std::uint64_t> upto);
/// Writer thread: the finished page {"entries", "lastSeq", "nextSeq"} (the goal ledger's form).
std::string render_page(const qor_package::log::Log* log, std::uint64_t from, std::uint64_t limit,
                        std::optional<std::uint64_t> upto);

/// A refused ledger message; `write_failure` set when the writer must turn
/// the package read-only with that cause.
struct LedgerFail {
  RpcError error;
  std::optional<std::string> write_failure;
};
using LedgerDone = std::expected<writer::LedgerResult, LedgerFail>;

/// Writer thread: appends the lines (numbered from `first_seq`) to the log at
/// `path`. `takes_writes` is the writer's test; a failed append asks for the
/// switch to read-only.
LedgerDone append(qor_package::package::Package* pkg, bool takes_writes, std::string_view path,
                    std::vector<qor_json::Value> lines, std::uint64_t first_seq);
/// Writer thread: the page a read asks for (the action log's page carries
/// its head and the request's epoch).
writer::LedgerResult read(const qor_package::package::Package* pkg, writer::Ledger ledger, const writer::PageRequest& r);
/// Writer thread: drops the log's lines below `from` (the last line stays).
LedgerDone compact(qor_package::package::Package* pkg, bool takes_writes, std::string_view path, std::uint64_t from);

/// The kind of a waiting goals or actions request.
enum class WaitKind : std::uint8_t { Append, Page, Compact };
/// A goals or actions request waiting for the writer's receipt.
struct Wait {
  qor_wire::service::Reply reply;
  std::string open_epoch;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t bytes = 0;
  std::string actor;
  WaitKind kind = WaitKind::Append;
};
/// Control thread: the wait's pending answer (the rest is dropped).
qor_wire::service::Reply reply(Wait&& w);
qor_wire::service::Reply reply_of(Wait&& w);
/// Control thread: answers with the page bytes as a pre-rendered result.
void answer_page(qor_wire::service::Cx& cx, qor_wire::service::Reply reply, std::shared_ptr<const std::string> page);

}  // namespace qor_engine_core::goals
