#pragma once
// The reader of arrangement op logs (arrangement/<folder>/ops.jsonl): one
// line per history step, each the package's compact canonical text of one
// object. The reader takes back exactly what the writer side
// (`arr_worker::batch_line`) produces and refuses anything else, naming the
// line's seq and the JSON pointer of the first fault; the replay rebuilds an
// arrangement's history from its stored document and its log.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_contract/history.hpp"
#include "qor_engine_core/persistence/arrangements.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/error.hpp"

namespace qor_engine_core::arr_log {

/// Why a line (or a whole log) was refused. `at` is a JSON pointer into the
/// line, empty for the line as a whole.
struct Refused {
  std::optional<std::uint64_t> seq;
  std::string at;
  std::string message;

  /// A refusal without a seq (the caller that knows the seq sets it).
  static Refused make(std::string pointer, std::string message);
  /// The PROJECT_INVALID error naming the log's path in the package.
  qor_model::error::ModelError to_model(std::string_view path) const;
  /// "the line of seq {}: {} (at \"{}\"; ADR 0008 R2)", the seq part only when known.
  std::string text() const;
  bool operator==(const Refused&) const = default;
};

/// One line as read: the history row (a pop marker has no ops), the batch
/// record it carries and the seqs of other devices' rows it reverts.
struct Parsed {
  qor_contract::history::LogEntry entry;
  std::optional<qor_contract::history::Batch> batch;
  std::optional<std::vector<std::uint64_t>> reverts;
  bool pop = false;
};

/// Whether a text has the request-digest form "c<digits>:<64 lower-case hex>".
bool valid_req(std::string_view text) noexcept;

/// The source named by a value: none for an absent value, a non-string or
/// any other string.
std::optional<qor_contract::history::Source> source_of(const qor_json::Value* v) noexcept;

/// Any thread: reads one line (without its line feed). A line whose seq is
/// above `committed` may always carry batch fields.
std::expected<Parsed, Refused> parse_line_in(std::string_view line, std::uint64_t committed, bool batch_fields);
/// Any thread: every check of a line's parsed value against its bytes.
std::expected<Parsed, Refused> parse_value(const qor_json::Value& value, std::string_view line, bool batch_fields);

/// The bytes split at every line feed; bytes after the last one are not a line.
std::vector<std::string_view> lines_of(std::string_view bytes);

/// The JavaScript string forms of a document's "id" and "projectId".
std::pair<std::string, std::string> slot(const qor_contract::js::J* doc);

/// What a replay gives: the document (the base itself when nothing was
/// applied again), the live state and how many lines were applied again.
struct Rebuilt {
  arrangements::JsonPtr doc;
  arr_ops::Live live;
  std::uint64_t applied = 0;
};

/// Any thread: rebuilds the history over `base` (null: no document yet)
/// from `lines`; lines above `committed` are applied to the document again
/// and must reproduce what they record.
std::expected<Rebuilt, Refused> rebuild_at(const arrangements::JsonPtr& base, const std::vector<std::string_view>& lines,
                                           std::uint64_t committed, bool batch_fields);

/// Writer thread, at open: reads the first `line_count` lines of the log
/// file (none without a file) and rebuilds the arrangement over `base`.
std::expected<std::pair<arrangements::JsonPtr, arr_ops::Live>, qor_model::error::ModelError> at_open(
    const std::optional<std::filesystem::path>& file, std::string_view log_path, std::size_t line_count,
    const arrangements::JsonPtr& base, std::uint64_t committed, std::uint32_t format);

/// Whether a package of this format may carry batch fields on committed lines.
bool batch_fields_allowed(std::uint32_t format) noexcept;

}  // namespace qor_engine_core::arr_log
