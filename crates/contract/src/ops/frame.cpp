// The batch frame: envelope checks, dispatch, shared checks and helpers.
#include <algorithm>
#include <array>

#include "ops/common.hpp"
#include "qor_contract/omap.hpp"

namespace qor_contract::ops {

// Counts from UTF-8 without decoding: each byte that is not a continuation byte adds one, and the
// lead byte of a four-byte sequence adds another for the surrogate pair. "a" followed by U+1F600
// is 5 bytes and gives 1 + 2 = 3, the length JavaScript reports. The text must be valid UTF-8.
size_t utf16_len(std::string_view s) noexcept {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if ((c & 0xF8) == 0xF0) ++n;
  }
  return n;
}

// Fatal failures carry their own text. Others prefer the detail and fall back to the wire name of
// the reason.
std::string Fail::message() const {
  if (kind == Kind::Fatal) return text;
  if (detail) return js::js_str(&*detail);
  return std::string(types::wire_name(reason));
}

// Without an env there is nothing to check against, so any id passes; an env with no scenes
// refuses every id.
R<void> Env::require_scene(const Env* env, std::string_view id) {
  if (!env) return {};
  for (const auto& sc : env->scenes)
    if (sc.id == id) return {};
  return drop(DropReason::UnknownScene, s(id));
}

R<void> Env::require_track(const Env* env, std::string_view id) {
  if (!env) return {};
  for (const auto& t : env->tracks)
    if (t == id) return {};
  return drop(DropReason::UnknownTrack, s(id));
}

std::optional<double> Env::scene_loop_bars(const Env* env, std::string_view id) {
  if (!env) return std::nullopt;
  // Searches from the back, so the last of several scenes with the same id decides.
  for (auto it = env->scenes.rbegin(); it != env->scenes.rend(); ++it)
    if (it->id == id) return it->loop_bars;
  return std::nullopt;
}

// ---- Helpers ----

J lit(std::initializer_list<Pair> pairs) {
  // A none is left out, but a J holding null is written. Callers use null_or when the key has to
  // appear.
  Obj o;
  for (const auto& [k, v] : pairs)
    if (v) o.insert(std::string(k), *v);
  return J(std::move(o));
}

J lit_v(const Pairs& pairs) {
  Obj o;
  for (const auto& [k, v] : pairs)
    if (v) o.insert(std::string(k), *v);
  return J(std::move(o));
}

Obj spread_with(const J* base, std::initializer_list<Pair> pairs) {
  // A base that is null or not an object starts empty. Unlike in lit, a none here removes a key
  // that the base had.
  Obj o = spread(base);
  for (const auto& [k, v] : pairs) set(o, k, v);
  return o;
}

void extend(Obj& into, const Obj& other) {
  for (auto it = other.iter(); !it.done(); it.next()) into.insert(it.key(), it.value());
}

Obj extras_of(const Obj& o, std::span<const std::string_view> known) {
  Obj out;
  for (auto it = o.iter(); !it.done(); it.next()) {
    const std::string& k = it.key();
    if (k == "__proto__") continue;
    if (std::find(known.begin(), known.end(), std::string_view(k)) != known.end()) continue;
    out.insert(k, it.value());
  }
  return out;
}

// UTF-16 order differs from byte order above the surrogates: U+1F600 starts with D83D and sorts
// before U+FF5E, though its UTF-8 bytes are higher. Of equal keys the later pair wins, as the sort
// is stable.
J sorted_record(std::vector<std::pair<std::string, J>> pairs) {
  js::js_sort(pairs, [](const auto& a, const auto& b) { return omap::utf16_cmp(a.first, b.first) < 0; });
  Obj o;
  for (auto& [k, v] : pairs) o.insert(std::move(k), std::move(v));
  return J(std::move(o));
}

Obj with_entry(const Obj& o, std::string_view key, const Opt& v) {
  // insert_sorted relies on the map being sorted already, so the copy is sorted first.
  Obj m = o.sorted();
  if (v)
    m.insert_sorted(std::string(key), *v);
  else
    m.remove(key);
  return m;
}

// A string has one key per character index, so only the empty one has none. Numbers, booleans and
// null have no keys.
bool has_own_keys(const J& v) {
  switch (v.kind()) {
    case J::Kind::String: return !v.as_string().empty();
    case J::Kind::Array: return !v.as_array().empty();
    case J::Kind::Object: return !v.as_object().empty();
    default: return false;
  }
}

std::string text_of(const J* v) { return is_str(v) ? v->as_string() : js::js_str(v); }

// ---- Shared checks ----

R<Obj> require_doc(const J* doc) {
  // A missing or falsy document drops the op and lets the batch go on, while a truthy non-object
  // is fatal. The result is a copy the handlers can change.
  if (!js::truthy(doc)) return drop(DropReason::NoArrangement);
  if (!doc->is_object()) return fatal("TypeError: the arrangement is not an object");
  return doc->as_object();
}

R<std::string> norm_id(const J* v, std::string_view field) {
  if (!is_str(v)) return invalid(fmt::format("{} must be a non-empty string", field));
  size_t n = utf16_len(v->as_string());
  // Accepts 1 to 256 UTF-16 units. An id that is too long gets the same message as an empty one.
  if (n < 1 || n > 256) return invalid(fmt::format("{} must be a non-empty string", field));
  if (js::is_prototype_name(v->as_string())) return invalid(fmt::format("{} {} {}", field, v->as_string(), kProtoPhrase));
  return v->as_string();
}

R<std::optional<std::string>> norm_text(const J* v, std::string_view field) {
  if (is_nullish(v) || (v->is_string() && v->as_string().empty())) return std::optional<std::string>();
  if (v->is_string() && utf16_len(v->as_string()) <= 512) return std::optional<std::string>(v->as_string());
  return invalid(fmt::format("{} must be a string", field));
}

R<std::string> name_of(const J& op) {
  const J* n = op.get("name");
  if (is_str(n) && utf16_len(n->as_string()) <= 512) return n->as_string();
  return invalid("name must be a string");
}

// Tells two cases apart: a missing collection is fatal, a missing or falsy entry is an ordinary
// none.
R<std::optional<J>> lookup(const Obj& doc, std::string_view coll, std::string_view key) {
  const J* c = doc.get(coll);
  if (!is_obj(c)) return not_object(coll);
  const J* e = c->as_object().get(key);
  if (!js::truthy(e)) return std::optional<J>();
  return std::optional<J>(*e);
}

R<Obj> rec(const Obj& o, std::string_view key) {
  const J* c = o.get(key);
  if (!is_obj(c)) return not_object(key);
  return c->as_object();
}

// Files the record under its own id, replacing one with that id, in a copy of the document.
R<Obj> put_record(const Obj& doc, std::string_view coll, const J& record) {
  std::string key = js::js_str(record.get("id"));
  const J* c = doc.get(coll);
  if (!is_obj(c)) return not_object(coll);
  Obj d = doc;
  d.insert(std::string(coll), J(with_entry(c->as_object(), key, record)));
  return d;
}

// ---- The frame ----

namespace {

using Handler = R<Outcome> (*)(std::string_view, const J*, const J&, const Env*);

struct Entry {
  std::string_view name;
  Handler handler;
};

// These wrappers give handlers with fewer parameters the one signature the table needs.
R<Outcome> h_create(std::string_view, const J* d, const J& o, const Env* e) { return op_create_arrangement(d, o, e); }
R<Outcome> h_rename(std::string_view, const J* d, const J& o, const Env*) { return op_rename_arrangement(d, o); }
R<Outcome> h_delete(std::string_view, const J* d, const J& o, const Env*) { return op_delete_arrangement(d, o); }
R<Outcome> h_variant(std::string_view n, const J* d, const J& o, const Env*) { return op_variant(n, d, o); }
R<Outcome> h_length(std::string_view, const J* d, const J& o, const Env*) { return op_set_variant_length(d, o); }

// The size must grow with each added row. Too many rows don't compile; too few leave trailing
// entries with an empty name and a null handler.
constexpr std::array<Entry, 38> kOps{{
    {"create_arrangement", h_create},
    {"rename_arrangement", h_rename},
    {"delete_arrangement", h_delete},
    {"insert_instance", op_instance},
    {"move_instance", op_instance},
    {"delete_instance", op_instance},
    {"duplicate_instance", op_instance},
    {"make_unique", op_instance},
    {"set_instance_variant", op_instance},
    {"set_instance_label", op_instance},
    {"set_instance_color", op_instance},
    {"set_instance_alt_pick", op_instance},
    {"put_variant", h_variant},
    {"delete_variant", h_variant},
    {"rename_variant", h_variant},
    {"set_variant_new_layers", h_variant},
    {"save_variant_to_library", h_variant},
    {"remove_variant_from_library", h_variant},
    {"set_variant_length", h_length},
    {"set_layer_play", op_lane},
    {"set_layer_fade", op_lane},
    {"set_layer_gain", op_lane},
    {"set_layer_gain_envelope", op_lane},
    {"clear_layer", op_lane},
    {"put_layer", op_lane},
    {"set_layer_splits", op_lane},
    {"set_layer_sub_bar", op_lane},
    {"set_layer_phase", op_lane},
    {"set_clip_fade", op_clip},
    {"set_clip_gain", op_clip},
    {"set_treatment", op_treatment},
    {"clear_treatment", op_treatment},
    {"set_track_mute", op_document_part},
    {"set_track_solo", op_document_part},
    {"set_scene_gain", op_document_part},
    {"set_scene_order", op_document_part},
    {"set_track_order", op_document_part},
    {"set_pickup_bars", op_document_part},
}};

const Entry* find_op(std::string_view name) noexcept {
  for (const auto& e : kOps)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace

bool is_op_name(std::string_view name) noexcept { return find_op(name) != nullptr; }

// The name and the keys of the op are checked before any handler runs. Handlers receive the name
// from the table, which outlives the op.
R<Outcome> apply_one(const J* doc, const J& op, const Env* env) {
  const J* name = op.get("op");
  if (!is_str(name)) return invalid("an op must be an object with an `op` name");
  if (auto hit = js::find_prototype_name(op, false))
    return invalid(fmt::format("the op's key {} at {} {}", hit->second, hit->first, kProtoPhrase));
  const Entry* e = find_op(name->as_string());
  if (!e) return invalid(fmt::format("unknown op {}", js::stringify(*name)));
  return e->handler(e->name, doc, op, env);
}

// Runs the ops in order, each on the document left by the one before. A dropped op is recorded
// with its index and leaves the document as it was; a fatal failure discards the whole result and
// returns just its text.
std::expected<types::ApplyResult, std::string> apply_ops(const J* doc, const std::vector<J>& ops, const Env* env) {
  if (doc) {
    if (auto hit = js::find_prototype_name(*doc, true))
      return std::unexpected(fmt::format("malformed document: {} at {} {}", hit->second, hit->first, kProtoPhrase));
  }
  types::ApplyResult out;
  // A null document counts as none, which lets create_arrangement start from either.
  if (doc && !doc->is_null()) out.doc = *doc;
  std::vector<std::vector<J>> inverses;
  for (size_t i = 0; i < ops.size(); ++i) {
    auto r = apply_one(out.doc ? &*out.doc : nullptr, ops[i], env);
    if (!r) {
      Fail& f = r.error();
      if (f.fatal_kind()) return std::unexpected(std::move(f.text));
      out.dropped.push_back(types::DroppedOp{i, ops[i], f.reason, std::move(f.detail)});
      continue;
    }
    out.doc = std::move(r->doc);
    out.applied.push_back(std::move(r->applied));
    inverses.push_back(std::move(r->inverse));
  }
  // Undo has to run backwards across ops but forwards within one. If the first op gave a1, a2 and
  // the second b1, the inverse is b1, a1, a2.
  for (auto it = inverses.rbegin(); it != inverses.rend(); ++it)
    for (auto& x : *it) out.inverse.push_back(std::move(x));
  return out;
}

}  // namespace qor_contract::ops
