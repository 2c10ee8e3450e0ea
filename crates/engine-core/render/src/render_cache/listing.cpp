/*
 * Builds the JSON answers of the render cache's requests and checks their parameters before any
 * work is done. The check functions return an error for the first bad member, or nothing when the
 * parameters can be used. list_value turns the records, with a parallel list of freshness verdicts
 * from the caller, into sorted entries plus totals. Nothing here reads or writes the disk; the
 * folder only serves to form each entry's output path.
 */
#include <fmt/core.h>
#include <algorithm>
#include <cmath>
#include <limits>

#include "qor_engine_core/render/render_cache.hpp"
#include "qor_package/canon.hpp"

namespace qor_engine_core::render_cache {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

namespace {

// JSON has no NaN or infinity, so such a figure becomes null.
Value finite_or_null(double x) { return std::isfinite(x) ? Value(x) : Value(); }

// bitDepth, loopBars and bpm of stored options, or their defaults when a
// member of those three is of another type.
struct ListedOptions {
  Value bit_depth = Value(std::int64_t{24});
  double bars = 4;
  double bpm = 120;
};
ListedOptions listed_options(const Value& options) {
  ListedOptions out;
  const Value* bd = options.find("bitDepth");
  const Value* bars = options.find("loopBars");
  const Value* bpm = options.find("bpm");
  // One bad member discards all three: {"bitDepth": 16, "bpm": "x"} lists as 24, 4 and 120. A
  // member that is present but null is bad too; an absent one just keeps its own default.
  if ((bd && !bd->is_number()) || (bars && !bars->is_number()) || (bpm && !bpm->is_number()) || !options.is_object())
    return out;
  if (bd) {
    // Kept as a 32-bit integer: the low 32 bits of the truncated value.
    const auto n = bd->as_number();
    // The number may be stored as a double, a signed or an unsigned integer, and each is brought
    // to 64 bits first. 16.9 gives 16, and 4294967320, which is 2^32 + 24, gives 24 after the cut
    // to 32 bits.
    std::int64_t v = n.rep == qor_json::NumberRep::F64   ? static_cast<std::int64_t>(n.d)
                     : n.rep == qor_json::NumberRep::I64 ? n.i
                                                         : static_cast<std::int64_t>(n.u);
    out.bit_depth = Value(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
  }
  if (bars) out.bars = bars->as_number().to_double();
  if (bpm) out.bpm = bpm->as_number().to_double();
  return out;
}

// "fresh" is the caller's verdict for this listing and "stale" is the flag stored in the record,
// so the two can disagree. "sampleRate" is passed on as stored, with no type check.
Value entry(const std::filesystem::path& folder, const Record& r, bool fresh) {
  const auto o = listed_options(r.options);
  const Value* rate = r.options.find("sampleRate");
  return Value(Object{{"bars", finite_or_null(o.bars)},
                      {"basis", Value(r.basis)},
                      {"bitDepth", o.bit_depth},
                      {"bpm", finite_or_null(o.bpm)},
                      {"durationSeconds", finite_or_null(r.duration_seconds)},
                      {"fileSizeBytes", Value(r.file_size_bytes)},
                      {"fresh", Value(fresh)},
                      {"mastering", r.mastering ? *r.mastering : Value()},
                      {"name", Value(r.file)},
                      {"outputPath", Value((folder / r.file).string())},
                      {"renderedAtMs", Value(r.rendered_at_ms)},
                      {"sampleRate", rate ? *rate : Value()},
                      {"sceneId", Value(r.scene_id)},
                      {"stale", Value(r.stale)},
                      {"token", Value(r.token())}});
}

Value stats(std::uint64_t total, std::uint64_t stale, std::uint64_t total_bytes, std::uint64_t stale_bytes) {
  return Value(Object{{"staleCount", Value(stale)},
                      {"staleSizeBytes", Value(stale_bytes)},
                      {"totalCount", Value(total)},
                      {"totalSizeBytes", Value(total_bytes)}});
}

// Takes the result of find() directly, so a null pointer, meaning an absent member, counts as not
// valid.
bool nonempty_string(const Value* v) { return v && v->is_string() && !v->as_string().empty(); }

// Parameters that are not an object are read as an object without members, so required members are
// then reported as missing. The fallback is static because a reference to it is returned.
const Value& object_or_none(const Value& params) {
  static const Value kNone = Value::object();
  return params.is_object() ? params : kNone;
}

}  // namespace

// The scene filter limits only the entries; the totals cover the records of all scenes.
Value list_value(const std::filesystem::path& folder, const std::optional<std::string>& scene,
                 const std::vector<Record>& records, const std::vector<bool>& fresh) {
  // The two lists are paired by position. If their lengths differ, the surplus is left out of both
  // entries and totals instead of being read past the end.
  const std::size_t n = std::min(records.size(), fresh.size());
  std::uint64_t total = 0, stale = 0, total_bytes = 0, stale_bytes = 0;
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < n; ++i) {
    ++total;
    total_bytes += records[i].file_size_bytes;
    // The stale totals follow the verdict passed in, not the record's own flag.
    if (!fresh[i]) {
      ++stale;
      stale_bytes += records[i].file_size_bytes;
    }
    // Positions are collected rather than records, so that after sorting each record still finds
    // its verdict.
    if (!scene || records[i].scene_id == *scene) shown.push_back(i);
  }
  // Newest first, and by file name when the times are equal, so the order does not depend on how
  // the records came in. Times 5, 9 and 9 for c, b and a list as a, b, c.
  std::stable_sort(shown.begin(), shown.end(), [&](std::size_t a, std::size_t b) {
    if (records[a].rendered_at_ms != records[b].rendered_at_ms)
      return records[a].rendered_at_ms > records[b].rendered_at_ms;
    return records[a].file < records[b].file;
  });
  Array entries;
  for (std::size_t i : shown) entries.push_back(entry(folder, records[i], fresh[i]));
  return Value(
      Object{{"entries", Value(std::move(entries))}, {"stats", stats(total, stale, total_bytes, stale_bytes)}});
}

// Has the same shape as list_value with no records, so a client needs no special case.
Value empty_list() { return Value(Object{{"entries", Value(Array{})}, {"stats", stats(0, 0, 0, 0)}}); }

// The pointer names the offending member in JSON Pointer form; an empty one stands for the
// parameters as a whole.
RpcError invalid(std::string_view pointer, std::string_view message) {
  // A typed error like every other engine refusal: the wire's -32602 form is
  // kept for texts that begin "Invalid params: ".
  return RpcError::typed("INVALID_PARAMS", std::string(message), Value(Object{{"pointer", Value(pointer)}}));
}

RpcError busy(std::string_view reason) {
  return RpcError::typed("ENGINE_BUSY", fmt::format("Engine busy: {}; retry", reason),
                         Value(Object{{"retryable", Value(true)}}));
}

std::optional<RpcError> check_list(const Value& params) {
  const Value& p = object_or_none(params);
  // The scene is optional, but a null one is present and not a string, so it is refused.
  if (const Value* s = p.find("sceneId"); s && !s->is_string()) return invalid("/sceneId", "sceneId is a string");
  return std::nullopt;
}

std::optional<RpcError> check_mark_stale(const Value& params) {
  const Value& p = object_or_none(params);
  if (!nonempty_string(p.find("sceneId"))) return invalid("/sceneId", "sceneId is required");
  // Unlike sceneId in check_list, a null here is accepted in the same way as an absent member.
  if (const Value* d = p.find("deleteFile"); d && !d->is_null() && !d->is_bool())
    return invalid("/deleteFile", "deleteFile is a boolean");
  return std::nullopt;
}

std::optional<RpcError> check_mastering(const Value& params) {
  const Value& p = object_or_none(params);
  // The three strings share one message, so the pointer is empty rather than naming one of them.
  if (!nonempty_string(p.find("name")) || !nonempty_string(p.find("token")) || !nonempty_string(p.find("part")))
    return invalid("", "name, token and part are required strings");
  const Value* m = p.find("mastering");
  if (!m || !m->is_object()) return invalid("/mastering", "mastering is an object");
  auto bytes = qor_package::canon::compact(*m);
  // A value that cannot be written in compact form gets the largest length, so it fails the limit
  // below instead of passing unmeasured. In that case the message reports this number as the size.
  const std::uint64_t len = bytes ? bytes->size() : std::numeric_limits<std::uint64_t>::max();
  if (len > kMasteringMaxBytes)
    return invalid("/mastering", fmt::format("mastering is at most {} bytes compact, got {}", kMasteringMaxBytes, len));
  return std::nullopt;
}

// Adds to an answer already built and replaces members of the same name. Both keys are written
// even without a value, as null; an answer that is not an object is left as it is.
void reply_fields(Value& answer, const std::optional<std::string>& basis, const std::optional<Record>& record) {
  Object* o = answer.get_object();
  if (o == nullptr) return;
  o->insert_or_assign("basis", basis ? Value(*basis) : Value());
  o->insert_or_assign("record", record ? Value(Object{{"name", Value(record->file)}, {"token", Value(record->token())}})
                                       : Value());
}

}  // namespace qor_engine_core::render_cache
