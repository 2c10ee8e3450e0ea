// Variant records and the variant ops.
#include "ops/common.hpp"

namespace qor_contract::ops {

namespace {

// Keys that variant_with and variant_init_of place by hand. Both pass this list to extras_of, so a
// key added to their copy loops belongs here too.
constexpr std::string_view kVariantKeys[] = {"id",         "sceneId",   "name",     "lengthBars",
                                                                  "newLayers",  "layers",    "inLibrary"};

// Picks the inverse by whether the id was already taken: putting v1 into a document without it is
// undone by delete_variant v1, while replacing v1 is undone by a put_variant of the old record.
R<Outcome> put_variant(const Obj& doc, const J& op) {
  QOR_TRY(v, norm_variant(op.get("variant")));
  std::string id = v.get("id")->as_string();
  QOR_TRY(old, lookup(doc, "variants", id));
  QOR_TRY(d, put_record(doc, "variants", v));
  Outcome out;
  if (!old)
    out.inverse.push_back(lit({{"op", s("delete_variant")}, {"variantId", s(id)}}));
  else
    out.inverse.push_back(lit({{"op", s("put_variant")}, {"variant", *old}}));
  out.applied = lit({{"op", s("put_variant")}, {"variant", v}});
  out.doc = J(std::move(d));
  return out;
}

// Deleting an unknown id counts as applied but has no inverse, since the document does not change.
// A variant that an instance still uses is dropped, so that no instance is left pointing at a
// missing record.
R<Outcome> delete_variant(const Obj& doc, const J& op) {
  QOR_TRY(id, norm_id(op.get("variantId"), "variantId"));
  Outcome out;
  out.applied = lit({{"op", s("delete_variant")}, {"variantId", s(id)}});
  QOR_TRY(old, lookup(doc, "variants", id));
  if (!old) {
    out.doc = J(doc);
    return out;
  }
  J idj = s(id);
  QOR_TRY(used, is_referenced(doc, &idj));
  if (used) return drop(DropReason::VariantInUse, s(id));
  QOR_TRY(vars, rec(doc, "variants"));
  out.doc = with_member(doc, "variants", with_entry(vars, id, std::nullopt));
  out.inverse.push_back(lit({{"op", s("put_variant")}, {"variant", *old}}));
  return out;
}

R<Outcome> rename_variant(const Obj& doc, const J& op) {
  QOR_TRY(v, get_variant(doc, op.get("variantId")));
  QOR_TRY(name, norm_text(op.get("name"), "name"));
  J changed = variant_with(&v, {{"name", opt_str(name)}});
  QOR_TRY(d, put_record(doc, "variants", changed));
  Outcome out;
  Opt vid = opt(v.get("id"));
  out.applied = lit({{"op", s("rename_variant")}, {"variantId", vid}, {"name", name ? J(*name) : J()}});
  out.inverse.push_back(lit({{"op", s("rename_variant")}, {"variantId", vid}, {"name", null_or(v.get("name"))}}));
  out.doc = J(std::move(d));
  return out;
}

R<Outcome> set_new_layers(const Obj& doc, const J& op) {
  QOR_TRY(v, get_variant(doc, op.get("variantId")));
  QOR_TRY(nl, norm_new_layers(op.get("newLayers")));
  // Uses a plain spread where rename_variant uses variant_with, so the record is not rebuilt in
  // the fixed key order.
  J changed(spread_with(&v, {{"newLayers", s(nl)}}));
  QOR_TRY(d, put_record(doc, "variants", changed));
  Outcome out;
  Opt vid = opt(v.get("id"));
  out.applied = lit({{"op", s("set_variant_new_layers")}, {"variantId", vid}, {"newLayers", s(nl)}});
  out.inverse.push_back(
      lit({{"op", s("set_variant_new_layers")}, {"variantId", vid}, {"newLayers", opt(v.get("newLayers"))}}));
  out.doc = J(std::move(d));
  return out;
}

// Sets the library flag and may rename in the same op, so undoing can take two ops. Saving a
// variant named A from outside the library under the name B gives a rename back to A, then a
// removal from the library.
R<Outcome> save_to_library(const Obj& doc, const J& op) {
  QOR_TRY(v, get_variant(doc, op.get("variantId")));
  Opt vid = opt(v.get("id"));
  bool has_name = op.get("name") != nullptr;
  Opt new_name = opt(v.get("name"));
  bool changed_name = false;
  if (has_name) {
    QOR_TRY(name, norm_text(op.get("name"), "name"));
    new_name = opt_str(name);
    changed_name = !js::strict_eq(new_name ? &*new_name : nullptr, v.get("name"));
  }
  Outcome out;
  Pairs applied = {{"op", s("save_variant_to_library")}, {"variantId", vid}};
  if (has_name && new_name) applied.emplace_back("name", new_name);
  out.applied = lit_v(applied);
  // The rename stands ahead of the removal: run in this order it still finds the record, which
  // remove_variant_from_library may delete when no instance uses it.
  if (changed_name)
    out.inverse.push_back(lit({{"op", s("rename_variant")}, {"variantId", vid}, {"name", null_or(v.get("name"))}}));
  if (!js::truthy(v.get("inLibrary")))
    out.inverse.push_back(lit({{"op", s("remove_variant_from_library")}, {"variantId", vid}}));
  J changed = variant_with(&v, {{"name", new_name}, {"inLibrary", J(true)}});
  QOR_TRY(d, put_record(doc, "variants", changed));
  out.doc = J(std::move(d));
  return out;
}

// Clears the flag, then lets collect delete the variant if no instance uses it. A variant outside
// the library is left as it is, with no inverse.
R<Outcome> remove_from_library(const Obj& doc, const J& op) {
  QOR_TRY(v, get_variant(doc, op.get("variantId")));
  Opt vid = opt(v.get("id"));
  Outcome out;
  out.applied = lit({{"op", s("remove_variant_from_library")}, {"variantId", vid}});
  if (!js::truthy(v.get("inLibrary"))) {
    out.doc = J(doc);
    return out;
  }
  // The flag must be cleared before collect runs on the new document, because collect keeps a
  // variant that is still in the library.
  J changed = variant_with(&v, {{"inLibrary", J(false)}});
  QOR_TRY(d, put_record(doc, "variants", changed));
  QOR_TRY(c, collect(d, v.get("id")));
  // Once the record is gone, saving it to the library again would find nothing, so the inverse
  // puts the whole old record back. If the record stayed, setting the flag is enough.
  if (c.variant) {
    J back(spread_with(&v, {{"inLibrary", J(true)}}));
    out.inverse.push_back(lit({{"op", s("put_variant")}, {"variant", back}}));
  } else {
    out.inverse.push_back(lit({{"op", s("save_variant_to_library")}, {"variantId", vid}}));
  }
  out.doc = J(std::move(c.doc));
  return out;
}

}  // namespace

R<double> norm_length(const J* v) {
  if (whole_in(v, 1, kMaxBars)) return v->as_number();
  return invalid(fmt::format("lengthBars must be a whole number of bars from 1 to {}", nstr(kMaxBars)));
}

R<std::string> norm_new_layers(const J* v) {
  if (is_str(v) && (v->as_string() == "on" || v->as_string() == "off")) return v->as_string();
  return invalid("newLayers must be 'on' or 'off'");
}

// Lays the pairs over base, then rebuilds the record in one fixed key order with extra members
// last. inLibrary is stored as true or left out, so merging in false removes the key.
J variant_with(const J* base, std::initializer_list<Pair> pairs) {
  Obj merged = spread_with(base, pairs);
  Obj out;
  for (std::string_view k : {"id", "sceneId", "name", "lengthBars", "newLayers", "layers"})
    if (const J* v = merged.get(k)) out.insert(std::string(k), *v);
  if (js::truthy(merged.get("inLibrary"))) out.insert("inLibrary", J(true));
  extend(out, extras_of(merged, kVariantKeys));
  return J(std::move(out));
}

// Turns a stored variant into its init form: id becomes variantId, and an empty layers object or a
// false inLibrary is left out.
R<J> variant_init_of(const J& variant) {
  Obj src = spread(&variant);
  Obj out;
  if (const J* v = src.get("id")) out.insert("variantId", *v);
  for (std::string_view k : {"sceneId", "lengthBars", "newLayers", "name"})
    if (const J* v = src.get(k)) out.insert(std::string(k), *v);
  if (const J* l = src.get("layers")) {
    if (l->is_null()) return fatal("TypeError: Cannot convert undefined or null to object");
    if (has_own_keys(*l)) out.insert("layers", *l);
  }
  if (js::truthy(src.get("inLibrary"))) out.insert("inLibrary", J(true));
  extend(out, extras_of(src, kVariantKeys));
  return J(std::move(out));
}

// The length is checked first because norm_layers needs it. The input itself is the base of the
// result, so members outside the known keys can pass through, and an inLibrary of false is
// accepted and then left out.
R<J> norm_variant(const J* v) {
  if (!is_obj(v)) return invalid("a variant must be an object");
  QOR_TRY(length, norm_length(v->get("lengthBars")));
  const J* lib = v->get("inLibrary");
  if (lib && !lib->is_bool()) return invalid("inLibrary must be true or absent");
  QOR_TRY(id, norm_id(v->get("id"), "variant id"));
  QOR_TRY(scene, norm_id(v->get("sceneId"), "sceneId"));
  QOR_TRY(name, norm_text(v->get("name"), "variant name"));
  QOR_TRY(nl, norm_new_layers(v->get("newLayers")));
  QOR_TRY(layers, norm_layers(v->get("layers"), length));
  bool in_lib = lib && lib->as_bool();
  return variant_with(v, {{"id", s(id)},
                          {"sceneId", s(scene)},
                          {"name", opt_str(name)},
                          {"lengthBars", J(length)},
                          {"newLayers", s(nl)},
                          {"layers", layers},
                          {"inLibrary", J(in_lib)}});
}

R<J> get_variant(const Obj& doc, const J* variant_id) {
  QOR_TRY(id, norm_id(variant_id, "variantId"));
  QOR_TRY(e, lookup(doc, "variants", id));
  if (!e) return drop(DropReason::UnknownVariant, s(id));
  return *e;
}

// Scans the instances for a strict match on variantId. A null variant_id stands for a missing
// value, and an entry that is not an object counts as a match for it.
R<bool> is_referenced(const Obj& doc, const J* variant_id) {
  const J* insts = doc.get("instances");
  if (!is_obj(insts)) return not_object("instances");
  for (auto it = insts->as_object().iter(); !it.done(); it.next()) {
    const J& e = it.value();
    if (!e.is_object()) {
      if (!variant_id) return true;
      continue;
    }
    if (js::strict_eq(e.get("variantId"), variant_id)) return true;
  }
  return false;
}

// Deletes the variant if nothing holds it: it stays when it is in the library or an instance uses
// it. The removed record is returned so that the caller can build an inverse; std::nullopt means
// nothing was removed.
R<Collected> collect(const Obj& doc, const J* variant_id) {
  std::string key = js::js_str(variant_id);
  const J* vars = doc.get("variants");
  if (!is_obj(vars)) return not_object("variants");
  const J* e = vars->as_object().get(key);
  if (!js::truthy(e)) return Collected{doc, std::nullopt};
  if (e->is_object() && js::truthy(e->get("inLibrary"))) return Collected{doc, std::nullopt};
  QOR_TRY(used, is_referenced(doc, variant_id));
  if (used) return Collected{doc, std::nullopt};
  J removed = *e;
  Obj d = doc;
  d.insert("variants", J(with_entry(vars->as_object(), key, std::nullopt)));
  return Collected{std::move(d), std::move(removed)};
}

// A name that matches no test ends in remove_from_library, so callers must pass one of the six
// variant ops.
R<Outcome> op_variant(std::string_view name, const J* doc_in, const J& op) {
  QOR_TRY(doc, require_doc(doc_in));
  if (name == "put_variant") return put_variant(doc, op);
  if (name == "delete_variant") return delete_variant(doc, op);
  if (name == "rename_variant") return rename_variant(doc, op);
  if (name == "set_variant_new_layers") return set_new_layers(doc, op);
  if (name == "save_variant_to_library") return save_to_library(doc, op);
  return remove_from_library(doc, op);
}

}  // namespace qor_contract::ops
