// Reading one op-log line: the checks in the order a refusal names them.

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "qor_contract/decode.hpp"
#include "qor_contract/types.hpp"
#include "qor_engine_core/persistence/arr_log.hpp"
#include "qor_engine_core/persistence/arr_worker.hpp"
#include "qor_json/read.hpp"
#include "qor_model/journal/entry.hpp"
#include "qor_package/canon.hpp"
#include "qor_package/ledger_steps.hpp"

namespace qor_engine_core::arr_log {

namespace {

using qor_contract::history::Source;
using qor_contract::history::Stack;
using qor_contract::js::J;
using qor_json::Value;

// Turns the text of one op-log line into a Parsed entry, or into a Refused that carries a JSON
// pointer, a message and, where known, the line's seq. parse_line_in parses the JSON and settles
// whether batch and reverts are allowed, then parse_value checks the canonical form, the number
// range and seq before handing the object to pop_marker or batch_row. Those two share the field
// readers, which stop at the first broken rule, so the order of the checks decides which refusal a
// caller sees. Nothing here keeps state between lines.
constexpr std::string_view kBatchStep = "arr-batch-ids";

/// The pointer of a member of the line.
std::string pointer_key(std::string_view key) {
  // The result starts with its own separator, so "applied" gives "/applied", and a caller can put
  // a parent such as "/batch" straight in front of it.
  std::string out;
  qor_json::append_pointer(out, key);
  return out;
}

std::unexpected<Refused> refuse(std::string pointer, std::string message) {
  return std::unexpected(Refused::make(std::move(pointer), std::move(message)));
}

/// A non-negative integer held as one (a number the reader kept as u64).
std::optional<std::uint64_t> whole(const Value* v) {
  // A null pointer counts as no number, so callers can pass the result of a find directly; a
  // missing field and one of the wrong type then get the same refusal.
  if (!v) return std::nullopt;
  return v->get_u64();
}

/// The batch id rule is the journal's group rule.
bool valid_batch_id(std::string_view id) { return !qor_model::journal::check_group(id); }

// Reads one op list. The key must be present even when the list may be empty: batch_row asks for a
// non-empty applied but accepts an empty inverse. Only the string "op" of an element is checked
// here, and its other fields pass through unexamined into the J value. A bad third element of
// applied is reported at "/applied/2".
std::expected<std::vector<J>, Refused> ops_of(const qor_json::Object& map, std::string_view key, bool non_empty) {
  const std::string at = pointer_key(key);
  const Value* v = map.find(key);
  if (!v || !v->is_array()) return refuse(at, fmt::format("{} is an array of ops", key));
  const auto& arr = v->as_array();
  if (non_empty && arr.empty()) return refuse(at, "a batch line that applied nothing is never written");
  std::vector<J> out;
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    const Value* op = arr[i].find("op");
    if (!op || !op->is_string()) return refuse(fmt::format("{}/{}", at, i), "an op is an object with a string op");
    out.push_back(J::from_json(arr[i]));
  }
  return out;
}

// The result has two layers: an error means the line is refused, while a success holding nullopt
// means the line has no batch. Callers therefore test the expected first and only then move the
// optional out.
std::expected<std::optional<qor_contract::history::Batch>, Refused> line_batch(const qor_json::Object& map,
                                                                                bool batch_fields) {
  const Value* v = map.find("batch");
  if (!v) return std::nullopt;
  // This comes before any look at the contents, so with the fields disallowed even a well-formed
  // batch is refused.
  if (!batch_fields)
    return refuse("/batch", fmt::format("batch is a field of the {} step, which this package has not taken", kBatchStep));
  const auto* b = v->get_object();
  if (!b) return refuse("/batch", "batch is an object");
  for (const auto& m : *b)
    if (m.key != "dropped" && m.key != "id" && m.key != "keptRemote" && m.key != "req")
      return refuse("/batch" + pointer_key(m.key), "batch holds dropped?, id, keptRemote? and req, no other key");
  qor_contract::history::Batch out;
  const Value* id = b->find("id");
  if (!id || !id->is_string() || !valid_batch_id(id->as_string()))
    return refuse("/batch/id", "a batch id is 1-64 bytes of [A-Za-z0-9._:-]");
  out.id = std::string(id->as_string());
  const Value* req = b->find("req");
  if (!req || !req->is_string() || !valid_req(req->as_string()))
    return refuse("/batch/req", "a request digest is c<version>:<64 hex>");
  out.req = std::string(req->as_string());
  // Absence is the only spelling of "nothing dropped": an empty list is refused, and so is a
  // keptRemote of 0 below. That leaves a single written form for each batch.
  if (const Value* d = b->find("dropped")) {
    if (!d->is_array() || d->as_array().empty())
      return refuse("/batch/dropped", "dropped is a non-empty list (omitted when empty)");
    auto list = qor_contract::decode::decode(qor_contract::decode::Tag<std::vector<qor_contract::types::DroppedOp>>{}, *d);
    if (!list) return refuse("/batch/dropped", fmt::format("not a list of dropped ops: {}", list.error().message));
    out.dropped = std::move(*list);
  }
  if (const Value* k = b->find("keptRemote")) {
    auto n = whole(k);
    if (!n || *n < 1) return refuse("/batch/keptRemote", "keptRemote is an integer of at least 1 (omitted when 0)");
    out.kept_remote = *n;
  }
  return out;
}

std::expected<std::optional<std::vector<std::uint64_t>>, Refused> line_reverts(
    const qor_json::Object& map, bool batch_fields, std::uint64_t seq, Source source,
    const std::optional<std::string>& label) {
  const Value* v = map.find("reverts");
  if (!v) return std::nullopt;
  if (!batch_fields)
    return refuse("/reverts", fmt::format("reverts is a field of the {} step, which this package has not taken", kBatchStep));
  // Needs the source and label already read, which is why batch_row calls this after both. An edit
  // line without a label fails here too.
  if (source != Source::Edit || !label || !label->starts_with("Undo "))
    return refuse("/reverts", "reverts is on an edit line labelled Undo …");
  if (!v->is_array() || v->as_array().empty()) return refuse("/reverts", "reverts is a non-empty list of seqs");
  std::vector<std::uint64_t> out;
  const auto& arr = v->as_array();
  for (std::size_t i = 0; i < arr.size(); ++i) {
    auto n = whole(&arr[i]);
    // Together with the ascending check this allows only earlier lines, each named once. On a line
    // of seq 9, [3,7] passes, [7,7] fails at "/reverts/1" and [9] fails at "/reverts/0".
    if (!n || *n < 1 || *n >= seq)
      return refuse(fmt::format("/reverts/{}", i), "a reverted seq is an integer of at least 1, below the line's");
    if (!out.empty() && *n <= out.back()) return refuse(fmt::format("/reverts/{}", i), "reverts ascend strictly");
    out.push_back(*n);
  }
  return out;
}

// Reads the short form of a line. The entry gets only seq and source; its label, stack and op
// lists keep their defaults, so a consumer has to look at the pop flag before using them.
std::expected<Parsed, Refused> pop_marker(const qor_json::Object& map, std::uint64_t seq, bool batch_fields) {
  for (const auto& m : map)
    if (m.key != "batch" && m.key != "pop" && m.key != "seq" && m.key != "source")
      return refuse(pointer_key(m.key), "a pop marker holds exactly pop, seq and source (and batch, S-486)");
  const Value* pop = map.find("pop");
  if (!pop || pop->get_bool() != std::optional<bool>(true)) return refuse("/pop", "a pop marker's pop is true");
  auto source = source_of(map.find("source"));
  if (!source || (*source != Source::Undo && *source != Source::Redo))
    return refuse("/source", "a pop marker's source is undo or redo");
  auto batch = line_batch(map, batch_fields);
  if (!batch) return std::unexpected(std::move(batch.error()));
  Parsed out;
  out.pop = true;
  out.entry.seq = seq;
  out.entry.source = *source;
  out.batch = std::move(*batch);
  return out;
}

// Reads the full form of a line. Unknown keys are refused first, then source and stack are checked
// as a pair, then the remaining fields are read.
std::expected<Parsed, Refused> batch_row(const qor_json::Object& map, std::uint64_t seq, bool batch_fields) {
  static constexpr std::string_view kKeys[] = {"applied", "batch", "inverse", "label", "reverts", "seq", "source", "stack"};
  for (const auto& m : map)
    if (std::find(std::begin(kKeys), std::end(kKeys), m.key) == std::end(kKeys))
      return refuse(pointer_key(m.key), "a batch line holds applied, batch?, inverse, label?, seq, source and stack, no other key");
  auto source = source_of(map.find("source"));
  if (!source) return refuse("/source", "source is one of edit, seed, remote, undo, redo");
  const Value* sv = map.find("stack");
  std::optional<Stack> stack;
  if (!sv || !(sv->is_null() || sv->get_string() == std::optional<std::string_view>("undo") ||
               sv->get_string() == std::optional<std::string_view>("redo")))
    return refuse("/stack", "stack is \"undo\", \"redo\" or null");
  if (!sv->is_null()) stack = sv->as_string() == "undo" ? Stack::Undo : Stack::Redo;
  // The stack must suit the source. An undo line goes on the redo stack and a redo line on the
  // undo stack; edit and seed lines take undo or null, and a remote line takes null alone.
  const bool allowed = [&] {
    switch (*source) {
      case Source::Edit:
      case Source::Seed: return stack != Stack::Redo;
      case Source::Remote: return !stack.has_value();
      case Source::Undo: return stack == Stack::Redo;
      case Source::Redo: return stack == Stack::Undo;
    }
    return false;
  }();
  if (!allowed)
    return refuse("/stack", fmt::format("a {} line cannot be on the {} stack", qor_contract::history::word(*source),
                                        !stack ? "null" : *stack == Stack::Undo ? "undo" : "redo"));
  Parsed out;
  if (const Value* l = map.find("label")) {
    if (!l->is_string()) return refuse("/label", "label is a string");
    out.entry.label = std::string(l->as_string());
  }
  auto applied = ops_of(map, "applied", true);
  if (!applied) return std::unexpected(std::move(applied.error()));
  auto inverse = ops_of(map, "inverse", false);
  if (!inverse) return std::unexpected(std::move(inverse.error()));
  auto batch = line_batch(map, batch_fields);
  if (!batch) return std::unexpected(std::move(batch.error()));
  auto reverts = line_reverts(map, batch_fields, seq, *source, out.entry.label);
  if (!reverts) return std::unexpected(std::move(reverts.error()));
  out.entry.applied = std::move(*applied);
  out.entry.inverse = std::move(*inverse);
  out.entry.seq = seq;
  out.entry.stack = stack;
  out.entry.source = *source;
  out.batch = std::move(*batch);
  out.reverts = std::move(*reverts);
  return out;
}

}  // namespace

// The seq starts out unset because the field readers don't pass it on; parse_value or
// parse_line_in fills it in later.
Refused Refused::make(std::string pointer, std::string message) {
  return Refused{std::nullopt, std::move(pointer), std::move(message)};
}

qor_model::error::ModelError Refused::to_model(std::string_view path) const {
  const std::string why = seq ? fmt::format("the line of seq {}: {} (ADR 0008 R2)", *seq, message)
                              : fmt::format("{} (ADR 0008 R2)", message);
  return qor_model::error::ModelError::project_invalid(path, at, why);
}

// The pointer goes through the canonical writer, so it appears as a quoted JSON string and an
// empty one, meaning the whole line, is still visible.
std::string Refused::text() const {
  std::string out = seq ? fmt::format("the line of seq {}: ", *seq) : std::string();
  std::string quoted;
  (void)qor_package::canon::compact_into(Value(at), quoted);
  out += fmt::format("{} (at {}; ADR 0008 R2)", message, quoted);
  return out;
}

bool valid_req(std::string_view text) noexcept {
  // A colon index of at least 2 guarantees a digit after the "c" and makes reading text[0] valid.
  // For "c1:" plus 64 digits the colon is at 2 and the size must be 2 + 65 = 67. Uppercase hex is
  // refused.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2 || text[0] != 'c') return false;
  for (std::size_t i = 1; i < colon; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  if (text.size() != colon + 65) return false;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<Source> source_of(const Value* v) noexcept {
  if (!v || !v->is_string()) return std::nullopt;
  const auto s = v->as_string();
  for (Source k : {Source::Edit, Source::Seed, Source::Remote, Source::Undo, Source::Redo})
    if (s == qor_contract::history::word(k)) return k;
  return std::nullopt;
}

// The `line` argument must be the very text `value` was parsed from, since the two are compared
// byte for byte.
std::expected<Parsed, Refused> parse_value(const Value& value, std::string_view line, bool batch_fields) {
  // Writing the value out again and comparing catches differences that parsing hides:
  // {"seq":4,"pop":true} fails because its keys are unsorted, whatever its values are.
  auto canon = qor_package::canon::compact(value);
  if (!canon) return refuse("", fmt::format("the line has no canonical form: {}", canon.error().message()));
  if (*canon != line)
    return refuse("", "the line is not in the package's compact canon (keys sorted, no whitespace, one number form)");
  const auto* map = value.get_object();
  if (!map) return refuse("", "a line is an object");
  for (const auto& m : *map) {
    // Numbers inside batch skip this range check; line_batch applies its own checks to that
    // object.
    if (m.key == "batch") continue;
    if (auto bad = arr_worker::out_of_range(m.value, pointer_key(m.key))) return refuse(*bad, "a number beyond ±(2^53 − 1)");
  }
  auto seq = whole(map->find("seq"));
  if (!seq || *seq < 1) return refuse("/seq", "seq is an integer of at least 1");
  // The mere presence of pop selects the marker form, so a line with "pop":false is refused at
  // "/pop" and is not read as a batch line.
  auto out = map->contains("pop") ? pop_marker(*map, *seq, batch_fields) : batch_row(*map, *seq, batch_fields);
  if (!out) out.error().seq = *seq;
  return out;
}

std::expected<Parsed, Refused> parse_line_in(std::string_view line, std::uint64_t committed, bool batch_fields) {
  auto parsed = qor_json::parse(line);
  if (!parsed) return refuse("", fmt::format("the line is not JSON: {}", parsed.error().message()));
  std::optional<std::uint64_t> seq;
  if (const auto* m = parsed->get_object())
    if (const Value* s = m->find("seq")) seq = s->get_u64();
  // A line past `committed` may carry batch and reverts whatever the caller passed. With committed
  // at 10, seq 11 gets them, while seq 10 still depends on the flag.
  if (seq && *seq > committed) batch_fields = true;
  auto out = parse_value(*parsed, line, batch_fields);
  // Covers refusals made before parse_value knew the seq, such as a non-canonical line; a seq
  // already set is kept.
  if (!out && !out.error().seq) out.error().seq = seq;
  return out;
}

// Splits at newlines without copying, so the views last only as long as the buffer behind `bytes`.
// Text after the last newline is left out: "a\nb" yields just "a". Two newlines in a row yield an
// empty line.
std::vector<std::string_view> lines_of(std::string_view bytes) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\n') {
      out.push_back(bytes.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// A step the ledger doesn't know gives false for every format. Otherwise the step's own format and
// all higher ones pass.
bool batch_fields_allowed(std::uint32_t format) noexcept {
  const auto step = qor_package::ledger::step_format(kBatchStep);
  return step && format >= *step;
}

}  // namespace qor_engine_core::arr_log
