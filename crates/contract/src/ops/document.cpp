// The arrangement ops, the document-wide parts (track states, scene gains,
// layout, pickup bars) and the whole-document check.
#include <algorithm>

#include "ops/common.hpp"

namespace qor_contract::ops {

namespace {

using OJ = std::optional<J>;

// Checks the two flags and hands the value back unchanged; make_track_state does the trimming. An
// absent flag passes, but an explicit null is refused because it is present and not a boolean.
R<J> norm_flags_state(const J& v) {
  if (!v.is_object()) return invalid("a track state must be an object");
  for (std::string_view f : {"muted", "soloed"}) {
    const J* x = v.get(f);
    if (x && !x->is_bool()) return invalid(fmt::format("{} must be true or false", f));
  }
  return v;
}

// The state to store, or none when it would be empty.
OJ make_track_state(const J& v) {
  // Only flags that are true are stored, so {"muted": false} gives none and the caller drops the
  // entry. Unknown keys are carried over after the flags, and one of them is enough to keep a
  // state alive with both flags off.
  Obj out;
  for (std::string_view f : {"muted", "soloed"}) {
    const J* x = v.get(f);
    if (x && x->is_bool() && x->as_bool()) out.insert(std::string(f), J(true));
  }
  extend(out, extras_of(spread(&v), {"muted", "soloed"}));
  if (out.empty()) return std::nullopt;
  return J(std::move(out));
}

// Builds a fresh record with the known keys first and the unknown ones after them. The gain is
// clamped to -24..24 and rounded to tenths, so 30 is stored as 24 and not refused; NaN and
// infinities are refused.
R<J> norm_scene_gain(const J* v) {
  if (!is_obj(v)) return invalid("a scene gain must be an object");
  const J* g = v->get("gainDb");
  if (!finite_num(g)) return invalid("gainDb must be a number");
  const J* src = v->get("source");
  // The length counts UTF-16 units, not bytes, and must be 1 to 32.
  if (!is_str(src) || utf16_len(src->as_string()) < 1 || utf16_len(src->as_string()) > 32)
    return invalid("source must be a short string");
  const J* match = v->get("match");
  // An absent match is fine, but a null one is refused, since get returns a pointer to the null
  // value.
  if (match && !match->is_object()) return invalid("match must be an object");
  // Math.round: the nearest integer, halves towards +infinity.
  double tenths = clamp_db(g->as_number()) * 10;
  // Floor plus a test of the remainder is used because std::round sends halves away from zero. For
  // -1.25 the tenths are -12.5, the floor is -13 and the remainder 0.5, so the result is -12 and
  // the gain -1.2; std::round would give -1.3.
  double whole_part = std::floor(tenths);
  if (tenths - whole_part >= 0.5) whole_part += 1;
  double gain = whole_part / 10;
  // An input of -0.0 passes through the rounding as -0.0, and plus0 turns it into 0 before it is
  // stored.
  J out = lit({{"gainDb", J(plus0(gain))}, {"source", *src}, {"match", opt(match)}});
  extend(out.as_object(), extras_of(v->as_object(), {"gainDb", "source", "match"}));
  return out;
}

// Null, a missing value and an empty list all give none, so "no order" has one form. The ids keep
// the order they were given in.
R<OJ> norm_order(const J* v, std::string_view name) {
  if (is_nullish(v)) return OJ();
  // The size is tested before any id is read. It also bounds the pairwise duplicate scan below,
  // which at 1024 ids makes at most 523776 comparisons.
  if (v->is_array() && v->as_array().size() > 1024)
    return invalid(fmt::format("{} names more than {} ids", name, 1024));
  if (!v->is_array()) return invalid(fmt::format("{} must be a list of ids", name));
  js::Array ids;
  for (const J& e : v->as_array()) {
    QOR_TRY(id, norm_id(&e, name));
    ids.push_back(s(id));
  }
  if (ids.empty()) return OJ();
  // A repeated id fails the whole list; it is not merged away.
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (ids[i].as_string() == ids[j].as_string()) return invalid(fmt::format("{} names an id twice", name));
  return OJ(J(std::move(ids)));
}

// A map of ids to records through a per-entry normaliser.
template <class F>
R<OJ> norm_id_map(const J* v, std::string_view not_obj, std::string_view key_name, F&& entry) {
  // Each key must pass norm_id and each value goes through entry, which may return none to leave
  // that record out. The first error ends the walk. A map with nothing left becomes none, so an
  // empty map is never returned, and the kept records come out sorted by key.
  if (is_nullish(v)) return OJ();
  if (!v->is_object()) return invalid(std::string(not_obj));
  std::vector<std::pair<std::string, J>> kept;
  for (auto it = v->as_object().iter(); !it.done(); it.next()) {
    J key = s(it.key());
    QOR_TRY(id, norm_id(&key, key_name));
    QOR_TRY(val, entry(it.value()));
    if (val) kept.emplace_back(std::move(id), std::move(*val));
  }
  if (kept.empty()) return OJ();
  return OJ(sorted_record(std::move(kept)));
}

// Writes one entry of a sorted id map of the document.
J put_map_entry(const Obj& doc, std::string_view map_key, std::string_view id, const OJ& value) {
  // A value of none removes the entry. When that was the last one, the map key itself leaves the
  // document, which matches the none that norm_id_map gives for an empty map. A stored map that is
  // not an object counts as empty.
  const J* m = doc.get(map_key);
  Obj map = with_entry(is_obj(m) ? m->as_object() : Obj(), id, value);
  Obj d = doc;
  if (map.empty())
    d.remove(map_key);
  else
    d.insert(std::string(map_key), J(std::move(map)));
  return J(std::move(d));
}

// Normalises the whole layout, not just the part that changed. An invalid value elsewhere in the
// layout therefore fails the op, and a layout with nothing left is removed from the document.
R<J> put_layout(const Obj& doc, const J& layout) {
  QOR_TRY(n, norm_layout(&layout));
  Obj d = doc;
  set(d, "layout", n);
  return J(std::move(d));
}

// Compares by canonical text. A new value of none stands as null, which lets the callers detect an
// op that changes nothing.
bool same_canonical(const J* a, const OJ& b) {
  return js::canonical_opt(a) == (b ? js::canonical(*b) : std::string("null"));
}

// Serves both mute and solo; f is the key in the op as well as in the stored state. Turning the
// flag on needs the track to be known to env, while turning it off doesn't, so a leftover flag can
// still be cleared.
R<Outcome> set_track_flag(std::string_view name, const Obj& doc, const J& op, const Env* env) {
  std::string_view f = name == "set_track_mute" ? "muted" : "soloed";
  QOR_TRY(track, norm_id(op.get("trackId"), "trackId"));
  const J* v = op.get(f);
  if (!v || !v->is_bool()) return invalid(fmt::format("{} must be true or false", f));
  bool on = v->as_bool();
  if (on) QOR_CHECK(Env::require_track(env, track));
  const J* states = doc.get("trackStates");
  const J* entry = is_obj(states) ? states->get(track) : nullptr;
  const J* prev_v = is_obj(entry) ? entry->get(f) : nullptr;
  // A missing state, a missing flag and false all count as off, so switching off an unset flag is
  // no change.
  bool prev = prev_v && prev_v->is_bool() && prev_v->as_bool();
  // Starts from the stored entry so that the other flag and unknown keys survive.
  J next(spread_with(entry, {{f, J(on)}}));
  Outcome out;
  out.applied = lit({{"op", s(name)}, {"trackId", s(track)}, {f, J(on)}});
  // An op that changes nothing still reports itself as applied, but leaves the inverse empty, so
  // undoing the batch does nothing for it.
  if (prev == on) {
    out.doc = J(doc);
    return out;
  }
  // With a stored {"muted": true} and an op that sets muted to false, make_track_state gives none
  // and the track's entry disappears. The inverse then carries muted true.
  out.doc = put_map_entry(doc, "trackStates", track, make_track_state(next));
  out.inverse.push_back(lit({{"op", s(name)}, {"trackId", s(track)}, {f, J(prev)}}));
  return out;
}

// A null or missing gain clears the entry and needs no known scene. A given gain is normalised
// before the scene is looked up, so a malformed gain is reported ahead of an unknown scene.
R<Outcome> set_scene_gain(const Obj& doc, const J& op, const Env* env) {
  QOR_TRY(scene, norm_id(op.get("sceneId"), "sceneId"));
  OJ gain;
  if (!is_nullish(op.get("gain"))) {
    QOR_TRY(g, norm_scene_gain(op.get("gain")));
    gain = g;
    QOR_CHECK(Env::require_scene(env, scene));
  }
  const J* gains = doc.get("sceneGains");
  const J* old = is_obj(gains) ? gains->get(scene) : nullptr;
  Outcome out;
  // Reports the normalised gain, not the input: a gainDb of 3.14 shows up here as 3.1. A cleared
  // gain is written as null because lit would leave out a none.
  out.applied = lit({{"op", s("set_scene_gain")}, {"sceneId", s(scene)}, {"gain", null_or(gain)}});
  if (same_canonical(old, gain)) {
    out.doc = J(doc);
    return out;
  }
  out.doc = put_map_entry(doc, "sceneGains", scene, gain);
  // The inverse sends the old record back through this same op, or null when the scene had none.
  out.inverse.push_back(lit({{"op", s("set_scene_gain")}, {"sceneId", s(scene)}, {"gain", null_or(old)}}));
  return out;
}

// Clearing works through none: spread_with removes sceneOrder from the copied layout, and
// put_layout drops the layout if nothing else is in it.
R<Outcome> set_scene_order(const Obj& doc, const J& op) {
  QOR_TRY(order, norm_order(op.get("order"), "order"));
  const J* layout = doc.get("layout");
  const J* old = is_obj(layout) ? layout->get("sceneOrder") : nullptr;
  Outcome out;
  out.applied = lit({{"op", s("set_scene_order")}, {"order", null_or(order)}});
  if (same_canonical(old, order)) {
    out.doc = J(doc);
    return out;
  }
  J next(spread_with(is_obj(layout) ? layout : nullptr, {{"sceneOrder", order}}));
  QOR_TRY(d, put_layout(doc, next));
  out.doc = std::move(d);
  // An inverse order of null removes the key again, which restores a document that had no scene
  // order.
  out.inverse.push_back(lit({{"op", s("set_scene_order")}, {"order", null_or(old)}}));
  return out;
}

R<Outcome> set_track_order(const Obj& doc, const J& op, const Env* env) {
  QOR_TRY(scene, norm_id(op.get("sceneId"), "sceneId"));
  QOR_TRY(order, norm_order(op.get("order"), "order"));
  // Only a real order needs the scene to exist; clearing also works for a scene that env doesn't
  // list.
  if (order) QOR_CHECK(Env::require_scene(env, scene));
  const J* layout = doc.get("layout");
  const J* to = is_obj(layout) ? layout->get("trackOrder") : nullptr;
  const J* old = is_obj(to) ? to->get(scene) : nullptr;
  Outcome out;
  out.applied = lit({{"op", s("set_track_order")}, {"sceneId", s(scene)}, {"order", null_or(order)}});
  if (same_canonical(old, order)) {
    out.doc = J(doc);
    return out;
  }
  // Rebuilds two levels, first the map of scenes and then the layout around it. Clearing the last
  // scene leaves an empty map here, which norm_layout drops inside put_layout. It also sorts the
  // scene keys, so the place where a new scene is added doesn't matter.
  J map(spread_with(is_obj(to) ? to : nullptr, {{scene, order}}));
  J next(spread_with(is_obj(layout) ? layout : nullptr, {{"trackOrder", map}}));
  QOR_TRY(d, put_layout(doc, next));
  out.doc = std::move(d);
  out.inverse.push_back(lit({{"op", s("set_track_order")}, {"sceneId", s(scene)}, {"order", null_or(old)}}));
  return out;
}

// An input of 0 normalises to none and is reported as null. Setting 0 on a document without
// pickupBars therefore compares null with null and changes nothing.
R<Outcome> set_pickup_bars(const Obj& doc, const J& op) {
  QOR_TRY(n, norm_pickup_bars(op.get("pickupBars")));
  J next = null_or(n);
  const J* old_p = doc.get("pickupBars");
  J old = null_or(old_p);
  Outcome out;
  out.applied = lit({{"op", s("set_pickup_bars")}, {"pickupBars", next}});
  if (js::strict_eq(&old, &next)) {
    out.doc = J(doc);
    return out;
  }
  Obj d = doc;
  set(d, "pickupBars", n);
  out.doc = J(std::move(d));
  out.inverse.push_back(lit({{"op", s("set_pickup_bars")}, {"pickupBars", old}}));
  return out;
}

}  // namespace

// ---- Normalisers of the document-wide parts ----

R<std::optional<J>> norm_track_states(const J* v) {
  // The check and the build are separate steps, and the build may give none. So {"t1": {"muted":
  // false}} is valid, yet loses its only entry and the whole map becomes none.
  return norm_id_map(v, "trackStates must be an object keyed by track id", "trackStates track id",
                     [](const J& e) -> R<OJ> {
                       QOR_TRY(st, norm_flags_state(e));
                       return make_track_state(st);
                     });
}

// Every valid gain is kept, even 0 dB, so the map becomes none only when it had no entries.
R<std::optional<J>> norm_scene_gains(const J* v) {
  return norm_id_map(v, "sceneGains must be an object keyed by scene id", "sceneGains scene id",
                     [](const J& e) -> R<OJ> {
                       QOR_TRY(g, norm_scene_gain(&e));
                       return OJ(std::move(g));
                     });
}

// Used both for whole documents and, through put_layout, after each layout op. Known keys come
// first in a fixed order with unknown ones behind them, so equal layouts don't differ by how they
// were edited.
R<std::optional<J>> norm_layout(const J* v) {
  if (is_nullish(v)) return OJ();
  if (!v->is_object()) return invalid("layout must be an object");
  Obj out;
  QOR_TRY(scenes, norm_order(v->get("sceneOrder"), "sceneOrder"));
  if (scenes) out.insert("sceneOrder", *scenes);
  if (const J* to = v->get("trackOrder"); !is_nullish(to)) {
    if (!to->is_object()) return invalid("trackOrder must be an object keyed by scene id");
    std::vector<std::pair<std::string, J>> kept;
    for (auto it = to->as_object().iter(); !it.done(); it.next()) {
      J key = s(it.key());
      QOR_TRY(id, norm_id(&key, "trackOrder scene id"));
      // The scene id is part of the field name, so an error reads like "trackOrder s1 names an id
      // twice". An empty list drops the scene.
      QOR_TRY(list, norm_order(&it.value(), fmt::format("trackOrder {}", it.key())));
      if (list) kept.emplace_back(std::move(id), std::move(*list));
    }
    if (!kept.empty()) out.insert("trackOrder", sorted_record(std::move(kept)));
  }
  // sceneOrder and trackOrder are excluded here even when they were null or empty, otherwise the
  // raw values would come back as extras.
  extend(out, extras_of(v->as_object(), {"sceneOrder", "trackOrder"}));
  if (out.empty()) return OJ();
  return OJ(J(std::move(out)));
}

// Zero is accepted but stored as none, so a document has no pickupBars key when there is no
// pickup. 1 to 64 are kept; 2.5, -1 and 65 are refused.
R<std::optional<J>> norm_pickup_bars(const J* v) {
  if (is_nullish(v) || (is_num(v) && v->as_number() == 0)) return OJ();
  if (whole_in(v, 1, 64)) return OJ(*v);
  return invalid(fmt::format("pickupBars must be a whole number of bars from 0 to {}", nstr(64)));
}

// The last line takes every name not tested above it. That is right as long as the table in the
// frame routes just these six ops here; another op needs its own test before the final return.
R<Outcome> op_document_part(std::string_view name, const J* doc_in, const J& op, const Env* env) {
  QOR_TRY(doc, require_doc(doc_in));
  if (name == "set_track_mute" || name == "set_track_solo") return set_track_flag(name, doc, op, env);
  if (name == "set_scene_gain") return set_scene_gain(doc, op, env);
  if (name == "set_scene_order") return set_scene_order(doc, op);
  if (name == "set_track_order") return set_track_order(doc, op, env);
  return set_pickup_bars(doc, op);
}

// ---- Arrangement ops ----

J empty_doc(const J* id, const J* project_id, const J* name) {
  // The two empty maps also fix the property order: op_create_arrangement later overwrites them,
  // and an existing key keeps its place. A null pointer leaves its key out.
  return lit({{"schema", s("qor-arrangement/1")},
              {"id", opt(id)},
              {"projectId", opt(project_id)},
              {"name", opt(name)},
              {"instances", J(Obj())},
              {"variants", J(Obj())}});
}

// The parts are read in dependency order, variants before instances, and the document is returned
// only when all of them pass. One bad part therefore rejects the whole creation.
R<Outcome> op_create_arrangement(const J* doc, const J& op, const Env*) {
  // Reports the id of the arrangement already there, not the one that was asked for.
  if (js::truthy(doc)) {
    OJ detail;
    if (doc->is_object())
      if (const J* id = doc->get("id")) detail = *id;
    return drop(DropReason::ArrangementExists, std::move(detail));
  }
  QOR_TRY(id, norm_id(op.get("arrangementId"), "arrangementId"));
  QOR_TRY(project, norm_id(op.get("projectId"), "projectId"));
  QOR_TRY(name, name_of(op));
  std::vector<std::pair<std::string, J>> variants, instances;
  if (const J* vs = op.get("variants")) {
    if (!vs->is_object()) return invalid("variants must be an object");
    for (auto it = vs->as_object().iter(); !it.done(); it.next()) {
      QOR_TRY(v, norm_variant(&it.value()));
      // The record is filed under its own id, and the key it had in the op is ignored. If two
      // records share an id, the later one wins when sorted_record inserts them.
      variants.emplace_back(js::js_str(v.get("id")), std::move(v));
    }
  }
  if (const J* is = op.get("instances")) {
    if (!is->is_object()) return invalid("instances must be an object");
    for (auto it = is->as_object().iter(); !it.done(); it.next()) {
      QOR_TRY(inst, norm_instance(&it.value()));
      // vid refers into inst, so it has to be used before inst is moved into the list.
      const std::string& vid = inst.get("variantId")->as_string();
      bool known = false;
      for (const auto& [k, _] : variants) known = known || k == vid;
      if (!known) return drop(DropReason::UnknownVariant, s(vid));
      instances.emplace_back(js::js_str(inst.get("id")), std::move(inst));
    }
  }
  // Must be read before the lists are moved into sorted_record below. Empty maps stay in the
  // document but are left out of the applied op.
  bool any_inst = !instances.empty(), any_var = !variants.empty();
  J idj = s(id), pj = s(project), nj = s(name);
  J d = empty_doc(&idj, &pj, &nj);
  Obj& o = d.as_object();
  o.insert("instances", sorted_record(std::move(instances)));
  o.insert("variants", sorted_record(std::move(variants)));
  QOR_TRY(states, norm_track_states(op.get("trackStates")));
  QOR_TRY(gains, norm_scene_gains(op.get("sceneGains")));
  QOR_TRY(layout, norm_layout(op.get("layout")));
  QOR_TRY(pickup, norm_pickup_bars(op.get("pickupBars")));
  set(o, "trackStates", states);
  set(o, "sceneGains", gains);
  set(o, "layout", layout);
  set(o, "pickupBars", pickup);
  Outcome out;
  // The applied op holds normalised values, and lit leaves out the parts that are none.
  out.applied = lit({{"op", s("create_arrangement")},
                     {"arrangementId", idj},
                     {"projectId", pj},
                     {"name", nj},
                     {"instances", any_inst ? opt(o.get("instances")) : std::nullopt},
                     {"variants", any_var ? opt(o.get("variants")) : std::nullopt},
                     {"trackStates", states},
                     {"sceneGains", gains},
                     {"layout", layout},
                     {"pickupBars", pickup}});
  out.inverse.push_back(lit({{"op", s("delete_arrangement")}, {"arrangementId", idj}}));
  // Moved last because o refers into d and the applied op copies its maps from there.
  out.doc = std::move(d);
  return out;
}

namespace {

// Guards rename and delete against an op meant for another arrangement. The comparison is strict,
// with no conversion between types, and the drop names the id that was asked for.
R<void> same_arrangement(const Obj& doc, const J& op) {
  const J* want = op.get("arrangementId");
  if (!js::strict_eq(want, doc.get("id"))) return drop(DropReason::WrongArrangement, s(js::js_str(want)));
  return {};
}

}  // namespace

R<Outcome> op_rename_arrangement(const J* doc_in, const J& op) {
  QOR_TRY(doc, require_doc(doc_in));
  QOR_CHECK(same_arrangement(doc, op));
  QOR_TRY(name, name_of(op));
  // Works on a copy so that doc still holds the old name for the inverse. There is no test for an
  // equal name, so renaming to the same name also yields an inverse.
  Obj d = doc;
  d.insert("name", s(name));
  Outcome out;
  out.applied = lit({{"op", s("rename_arrangement")}, {"arrangementId", opt(doc.get("id"))}, {"name", s(name)}});
  out.inverse.push_back(
      lit({{"op", s("rename_arrangement")}, {"arrangementId", opt(doc.get("id"))}, {"name", opt(doc.get("name"))}}));
  out.doc = J(std::move(d));
  return out;
}

R<Outcome> op_delete_arrangement(const J* doc_in, const J& op) {
  QOR_TRY(doc, require_doc(doc_in));
  QOR_CHECK(same_arrangement(doc, op));
  // The inverse recreates the arrangement from its parts, so they are gathered before the document
  // is given up.
  Pairs inv = {{"op", s("create_arrangement")},
               {"arrangementId", opt(doc.get("id"))},
               {"projectId", opt(doc.get("projectId"))},
               {"name", opt(doc.get("name"))}};
  for (std::string_view k : {"instances", "variants", "trackStates", "sceneGains"}) {
    const J* v = doc.get(k);
    // trackStates and sceneGains may be absent. instances and variants belong to each document, so
    // a missing one is fatal and ends the batch.
    bool loose = k == "trackStates" || k == "sceneGains";
    if (loose && !js::truthy(v)) continue;
    if (is_nullish(v)) return fatal("TypeError: Cannot convert undefined or null to object");
    // Empty maps are skipped; op_create_arrangement puts empty instances and variants back by
    // itself.
    if (has_own_keys(*v)) inv.emplace_back(k, *v);
  }
  for (std::string_view k : {"layout", "pickupBars"})
    if (const J* v = doc.get(k); js::truthy(v)) inv.emplace_back(k, *v);
  Outcome out;
  out.inverse.push_back(lit_v(inv));
  out.applied = lit({{"op", s("delete_arrangement")}, {"arrangementId", opt(doc.get("id"))}});
  // With no document left, later ops in the batch see a null one, so a create_arrangement can
  // follow while other ops are dropped by require_doc.
  out.doc = std::nullopt;
  return out;
}

// ---- Whole-document check ----

std::vector<std::string> validate_doc(const J* doc) {
  // Collects every message it can and leaves the document untouched; an empty list means no
  // problem was found. Only a value that is not an object ends the check early. The normalisers
  // are run for their errors and their results are discarded, except for variants and instances.
  std::vector<std::string> msgs;
  if (!is_obj(doc)) return {"not an object"};
  const J* schema = doc->get("schema");
  if (!is_str(schema) || schema->as_string() != "qor-arrangement/1")
    msgs.push_back(fmt::format("schema must be '{}'", "qor-arrangement/1"));
  for (std::string_view k : {"id", "projectId"}) {
    const J* v = doc->get(k);
    if (!is_str(v) || v->as_string().empty()) msgs.push_back(fmt::format("{} must be a non-empty string", k));
  }
  if (!is_str(doc->get("name"))) msgs.push_back("name must be a string");
  if (auto r = norm_track_states(doc->get("trackStates")); !r) msgs.push_back("trackStates: " + r.error().message());
  if (auto r = norm_scene_gains(doc->get("sceneGains")); !r) msgs.push_back("sceneGains: " + r.error().message());
  if (auto r = norm_layout(doc->get("layout")); !r) msgs.push_back("layout: " + r.error().message());
  if (auto r = norm_pickup_bars(doc->get("pickupBars")); !r) msgs.push_back(r.error().message());

  // known holds the keys of variants that normalise, and referenced the variant ids used by
  // instances that normalise. A broken record can therefore cause a second message: an instance of
  // a broken variant is also reported as having an unknown variant.
  std::vector<std::string> known, referenced;
  const J* vars = doc->get("variants");
  if (is_obj(vars)) {
    for (auto it = vars->as_object().iter(); !it.done(); it.next()) {
      const std::string& k = it.key();
      auto r = norm_variant(&it.value());
      if (!r) {
        msgs.push_back(fmt::format("variant {}: {}", k, r.error().message()));
        continue;
      }
      const J& w = *r;
      const J* wid = w.get("id");
      if (!is_str(wid) || wid->as_string() != k)
        msgs.push_back(fmt::format("variant {}: id {} doesn't match its key", k, js::js_str(wid)));
      known.push_back(k);
      // The layers are read from the stored value, not from the normalised copy, while the length
      // comes from the copy. A mask has one UTF-16 unit per bar, so 7 units in a variant of 8 bars
      // are reported.
      const J* layers = it.value().get("layers");
      if (!is_obj(layers)) continue;
      for (auto lt = layers->as_object().iter(); !lt.done(); lt.next()) {
        const J* play = lt.value().get("play");
        const J* mask = is_obj(play) ? play->get("mask") : nullptr;
        if (!is_str(mask)) continue;
        size_t x = utf16_len(mask->as_string());
        const J* lb = w.get("lengthBars");
        if (is_num(lb) && lb->as_number() == static_cast<double>(x)) continue;
        msgs.push_back(fmt::format("variant {}: layer {} mask is {} bars, the variant {}", k, lt.key(), x, js::js_str(lb)));
      }
    }
  } else {
    msgs.push_back("variants must be an object");
  }
  const J* insts = doc->get("instances");
  if (is_obj(insts)) {
    for (auto it = insts->as_object().iter(); !it.done(); it.next()) {
      const std::string& k = it.key();
      auto r = norm_instance(&it.value());
      if (!r) {
        msgs.push_back(fmt::format("instance {}: {}", k, r.error().message()));
        continue;
      }
      const J* wid = r->get("id");
      if (!is_str(wid) || wid->as_string() != k)
        msgs.push_back(fmt::format("instance {}: id {} doesn't match its key", k, js::js_str(wid)));
      const J* vv = r->get("variantId");
      std::string vid = is_str(vv) ? vv->as_string() : js::js_str(vv);
      // Looks for the key of the variant, not its inner id; a variant whose id differs from its
      // key is known by the key.
      if (std::find(known.begin(), known.end(), vid) == known.end())
        msgs.push_back(fmt::format("instance {}: unknown variant {}", k, vid));
      referenced.push_back(std::move(vid));
    }
  } else {
    msgs.push_back("instances must be an object");
  }
  // Runs after the instances because it needs the complete list of references. It walks the stored
  // variants, so those that failed to normalise are tested too. An inLibrary other than true
  // doesn't spare a variant.
  if (is_obj(vars)) {
    for (auto it = vars->as_object().iter(); !it.done(); it.next()) {
      if (!it.value().is_object()) continue;
      const J* lib = it.value().get("inLibrary");
      if (lib && lib->is_bool() && lib->as_bool()) continue;
      if (std::find(referenced.begin(), referenced.end(), it.key()) != referenced.end()) continue;
      msgs.push_back(fmt::format("variant {}: unreferenced and not in the library (should have been collected)", it.key()));
    }
  }
  if (auto hit = js::find_prototype_name(*doc, true))
    msgs.push_back(fmt::format("{} at {} {}", hit->second, hit->first, kProtoPhrase));
  return msgs;
}

}  // namespace qor_contract::ops
