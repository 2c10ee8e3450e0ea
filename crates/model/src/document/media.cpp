/*
 * Decodes and writes the media index, a JSON document whose entries each describe one rendered
 * stem or edge. decode checks the outer object, hands each entry to decode_entry for its key,
 * basis and product, then reads the rate and renderLaw itself and appends the result to an ordered
 * map. to_value walks that map in key order, which is the order decode demands, and to_bytes
 * passes the result to the canonical writer. Decoding stops at the first problem and returns an
 * error that points at the member concerned, so no partly filled index comes out.
 */
#include "qor_model/document/media.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "qor_json/read.hpp"
#include "qor_json/write.hpp"
#include "qor_package/canon.hpp"

namespace qor_model::media {

namespace {

using error::ModelError;
using qor_json::Value;

// The pointer is a JSON pointer within the index file; an empty one stands for the document as a
// whole.
ModelError invalid(std::string_view pointer, std::string_view why) {
  return ModelError::project_invalid(kPath, pointer, why);
}

// Upper-case digits are refused, so a hash has one spelling and plain string comparison is enough.
bool is_hex64(std::string_view s) noexcept {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string member_path(std::string_view base, std::string_view key) {
  std::string p(base);
  qor_json::append_pointer(p, key);
  return p;
}

// Role words an entry must carry. role_slot has to know the same words: one added here alone would
// be demanded by the presence check and then refused as an unknown role.
constexpr std::array<std::string_view, 3> kRoles = {"cyclic", "cold", "tail"};

// The result points into r, so it is valid only as long as r is. An unknown word gives nullptr,
// which decode_entry turns into an error.
std::optional<std::string>* role_slot(Roles& r, std::string_view word) {
  if (word == "cyclic") return &r.cyclic;
  if (word == "cold") return &r.cold;
  if (word == "tail") return &r.tail;
  return nullptr;
}

// Whatever is not a stem falls through to the edge rule, so this is called after decode_entry has
// narrowed the kind to those two. A stem with "file" is refused, and so is an edge with "roles".
bool allowed_member(std::string_view kind, std::string_view m) {
  static constexpr std::string_view common[] = {"key",     "basis",  "kind",   "rate",
                                                "sceneId", "trackId", "recipe", "renderLaw"};
  for (auto c : common)
    if (m == c) return true;
  if (kind == "stem")
    return m == "roles" || m == "tailFrames" || m == "appliedTrimDb" || m == "edgeRenders" || m == "renderOptions";
  return m == "file";
}

// A missing path becomes null instead of being left out, because decode_entry requires every role
// key to be present.
Value opt_path(const std::optional<std::string>& p) { return p ? Value(*p) : Value(); }

// Reads one entry except for its rate and renderLaw: allowed_member lets those two pass, and
// MediaIndex::decode fills them in afterwards. The kind is read first because it decides which
// other fields are needed.
std::expected<std::pair<MediaKey, MediaEntry>, ModelError> decode_entry(const Value& v, const std::string& at) {
  const qor_json::Object* o = v.get_object();
  if (!o) return std::unexpected(invalid(at, "an object"));

  // The five key members and the basis, in this order, each a string.
  std::string texts[6];
  // The order is tied to the indices of texts: 0 to 4 are moved into MediaKey in its member order,
  // and 5 becomes the basis.
  static constexpr std::string_view kTextKeys[] = {"kind", "sceneId", "trackId", "recipe", "key", "basis"};
  for (std::size_t k = 0; k < 6; ++k) {
    const Value* m = o->find(kTextKeys[k]);
    auto s = m ? m->get_string() : std::nullopt;
    if (!s) return std::unexpected(invalid(member_path(at, kTextKeys[k]), "a string is required"));
    texts[k] = std::string(*s);
  }
  MediaKey key{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
               std::move(texts[4])};
  MediaEntry entry;
  entry.basis = std::move(texts[5]);
  if (!is_hex64(entry.basis)) return std::unexpected(invalid(at + "/basis", "64 lower-case hex digits"));

  if (key.kind == "stem") {
    if (!key.key.empty()) return std::unexpected(invalid(at + "/key", "a stem's key is empty"));
    const Value* roles = o->find("roles");
    if (!roles || !roles->is_object()) return std::unexpected(invalid(at + "/roles", "an object is required"));
    const auto& ro = roles->as_object();
    // Presence is checked before the values are read, so a missing role is reported under its own
    // name. A null counts as present.
    for (auto word : kRoles)
      if (!ro.contains(word))
        return std::unexpected(
            invalid(fmt::format("{}/roles/{}", at, word), "every role key is present (a path or null)"));
    StemProduct stem;
    for (const auto& m : ro) {
      const std::string p = member_path(at + "/roles", m.key);
      // Stays empty for a null role; otherwise it holds a path already checked by is_stem_path.
      std::optional<std::string> path;
      if (!m.value.is_null()) {
        auto s = m.value.get_string();
        if (!s || !is_stem_path(*s)) return std::unexpected(invalid(p, "a stems/<sha>.wav path or null"));
        path = std::string(*s);
      }
      auto* slot = role_slot(stem.roles, m.key);
      if (!slot) return std::unexpected(invalid(p, "an unknown role"));
      *slot = std::move(path);
    }
    // Three nulls pass the presence check, so a stem without a single file has to be caught here.
    if (!stem.roles.cyclic && !stem.roles.cold && !stem.roles.tail)
      return std::unexpected(invalid(at + "/roles", "a stem has at least one role"));
    const Value* trim = o->find("appliedTrimDb");
    auto trim_d = trim ? trim->get_double() : std::nullopt;
    // The canonical writer cannot write a non-finite level back, so none is taken in.
    if (!trim_d || !std::isfinite(*trim_d))
      return std::unexpected(invalid(at + "/appliedTrimDb", "a number is required"));
    // -0.0 compares equal to 0, so both zeros are stored as 0.0 and equal levels are written
    // alike.
    stem.applied_trim_db = *trim_d == 0 ? 0.0 : *trim_d;
    const Value* edges = o->find("edgeRenders");
    // The field is a boolean or one fixed string. A value of another type has no string to
    // compare, so it ends in the error branch along with unknown words.
    if (edges && edges->is_bool()) {
      stem.edge_renders = edges->as_bool() ? EdgeRenders::Yes : EdgeRenders::No;
    } else if (edges && edges->get_string() == std::optional<std::string_view>("exit-only")) {
      stem.edge_renders = EdgeRenders::ExitOnly;
    } else {
      return std::unexpected(invalid(at + "/edgeRenders", "true, false or \"exit-only\""));
    }
    const Value* opts = o->find("renderOptions");
    if (!opts || !opts->is_object())
      return std::unexpected(invalid(at + "/renderOptions", "an object is required on a stem"));
    // Kept as the JSON value it came as; beyond being an object nothing in it is checked, and
    // to_value writes it back unchanged.
    stem.render_options = *opts;
    const Value* tail = o->find("tailFrames");
    auto tail_u = tail ? tail->get_u64() : std::nullopt;
    if (!tail_u) return std::unexpected(invalid(at + "/tailFrames", "a non-negative integer is required"));
    stem.tail_frames = *tail_u;
    entry.product = std::move(stem);
  } else if (key.kind == "edge") {
    if (key.key.empty()) return std::unexpected(invalid(at + "/key", "an edge's key is its edge key"));
    const Value* file = o->find("file");
    auto s = file ? file->get_string() : std::nullopt;
    if (!s) return std::unexpected(invalid(at + "/file", "a string is required"));
    if (!is_stem_path(*s)) return std::unexpected(invalid(at + "/file", "a stems/<sha>.wav path"));
    entry.product = EdgeProduct{std::string(*s)};
  } else if (key.kind == "treatment") {
    return std::unexpected(invalid(at + "/kind", "treatments are not in formatVersion 12 (G3)"));
  } else {
    std::string quoted;
    qor_json::append_string(quoted, key.kind);
    return std::unexpected(invalid(at + "/kind", fmt::format("{} is not stem or edge", quoted)));
  }

  // Runs last, when the kind is known to be stem or edge. A missing or malformed required field is
  // therefore reported before an unknown one.
  for (const auto& m : *o)
    if (!allowed_member(key.kind, m.key)) return std::unexpected(invalid(member_path(at, m.key), "an unknown field"));

  return std::pair{std::move(key), std::move(entry)};
}

}  // namespace

bool is_stem_path(std::string_view text) noexcept {
  // 74 is 6 for "stems/", 64 digits and 4 for ".wav". The length test must stay first: substr
  // throws when its start lies past the end, and this function is noexcept.
  return text.size() == 74 && text.starts_with("stems/") && text.ends_with(".wav") && is_hex64(text.substr(6, 64));
}

std::expected<MediaIndex, ModelError> MediaIndex::decode(std::string_view bytes) {
  auto parsed = qor_json::parse(bytes);
  if (!parsed) return std::unexpected(invalid("", parsed.error().message()));
  const qor_json::Object* top = parsed->get_object();
  if (!top) return std::unexpected(invalid("", "an object"));
  // Unknown top-level fields are refused before the schema is looked at, so a document with both
  // faults reports the field.
  for (const auto& m : *top)
    if (m.key != "schema" && m.key != "entries") return std::unexpected(invalid(member_path("", m.key), "an unknown field"));

  const Value* schema = top->find("schema");
  auto s = schema ? schema->get_string() : std::nullopt;
  if (!s) return std::unexpected(invalid("/schema", "a string is required"));
  if (*s != kSchema) {
    std::string found, expected;
    qor_json::append_string(found, *s);
    qor_json::append_string(expected, kSchema);
    return std::unexpected(invalid("/schema", fmt::format("{} is not {}", found, expected)));
  }

  const Value* entries = top->find("entries");
  if (!entries || !entries->is_array()) return std::unexpected(invalid("/entries", "an array is required"));

  MediaIndex index;
  // Points at the key held in the map, since the decoded key has been moved from by the time the
  // next entry is compared.
  const MediaKey* previous = nullptr;
  const auto& items = entries->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string at = fmt::format("/entries/{}", i);
    auto decoded = decode_entry(items[i], at);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto& [key, entry] = *decoded;
    // The comparison is strict, so it refuses a repeated key as well as a wrong order. With keys
    // a, c, b the error names /entries/2.
    if (previous && !(*previous < key))
      return std::unexpected(invalid(at, "entries are sorted by key, one per key"));
    const qor_json::Object& o = items[i].as_object();
    const Value* rate = o.find("rate");
    auto rate_u = rate ? rate->get_u64() : std::nullopt;
    if (!rate_u) return std::unexpected(invalid(at + "/rate", "a non-negative integer is required"));
    // Zero is refused for the rate, while renderLaw below accepts it.
    if (*rate_u == 0) return std::unexpected(invalid(at + "/rate", "a positive integer is required"));
    entry.rate = *rate_u;
    const Value* law = o.find("renderLaw");
    auto law_u = law ? law->get_u64() : std::nullopt;
    if (!law_u) return std::unexpected(invalid(at + "/renderLaw", "a non-negative integer is required"));
    entry.render_law = *law_u;
    // Keys arrive strictly ascending, so each lands at the end of the map.
    auto it = index.entries_.emplace_hint(index.entries_.end(), std::move(key), std::move(entry));
    previous = &it->first;
  }
  return index;
}

Value MediaIndex::to_value() const {
  qor_json::Array list;
  list.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    qor_json::Object o{
        {"kind", Value(key.kind)},         {"sceneId", Value(key.scene_id)}, {"trackId", Value(key.track_id)},
        {"recipe", Value(key.recipe)},     {"key", Value(key.key)},          {"basis", Value(entry.basis)},
        {"renderLaw", Value::u64(entry.render_law)}, {"rate", Value::u64(entry.rate)},
    };
    if (const auto* stem = std::get_if<StemProduct>(&entry.product)) {
      o.insert_or_assign("renderOptions", stem->render_options);
      o.insert_or_assign("roles", Value(qor_json::Object{{"cyclic", opt_path(stem->roles.cyclic)},
                                                         {"cold", opt_path(stem->roles.cold)},
                                                         {"tail", opt_path(stem->roles.tail)}}));
      o.insert_or_assign("tailFrames", Value::u64(stem->tail_frames));
      o.insert_or_assign("appliedTrimDb", Value::f64(stem->applied_trim_db));
      switch (stem->edge_renders) {
        case EdgeRenders::Yes: o.insert_or_assign("edgeRenders", Value(true)); break;
        case EdgeRenders::No: o.insert_or_assign("edgeRenders", Value(false)); break;
        case EdgeRenders::ExitOnly: o.insert_or_assign("edgeRenders", Value("exit-only")); break;
      }
    } else {
      // Whatever is not a stem is taken for an edge. std::get throws on another alternative, so a
      // new product type needs its own branch here and in paths.
      o.insert_or_assign("file", Value(std::get<EdgeProduct>(entry.product).file));
    }
    list.emplace_back(std::move(o));
  }
  return Value(qor_json::Object{{"schema", Value(kSchema)}, {"entries", Value(std::move(list))}});
}

std::expected<std::optional<std::string>, std::string> MediaIndex::to_bytes() const {
  // An empty index yields no bytes at all, which the caller can tell apart from both a written
  // document and an error.
  if (entries_.empty()) return std::optional<std::string>{};
  static constexpr std::string_view kLines[] = {"entries"};
  auto written = qor_package::canon::to_bytes_with_line_arrays(to_value(), kLines);
  if (!written) return std::unexpected(written.error().message());
  return std::optional<std::string>(std::move(*written));
}

// Replaces the entry already stored under an equal key. Nothing is checked here, so the caller
// supplies values in the form decode accepts.
void MediaIndex::put(MediaKey key, MediaEntry entry) { entries_.insert_or_assign(std::move(key), std::move(entry)); }

// Roles without a path are skipped, and a file named by several entries appears once.
std::set<std::string> MediaIndex::paths() const {
  std::set<std::string> out;
  for (const auto& [key, entry] : entries_) {
    if (const auto* stem = std::get_if<StemProduct>(&entry.product)) {
      for (const auto* p : {&stem->roles.cyclic, &stem->roles.cold, &stem->roles.tail})
        if (*p) out.insert(**p);
    } else {
      out.insert(std::get<EdgeProduct>(entry.product).file);
    }
  }
  return out;
}

}  // namespace qor_model::media
