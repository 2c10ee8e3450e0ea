// Instance records and the instance ops.
#include "ops/common.hpp"
#include "qor_contract/order.hpp"

namespace qor_contract::ops {

namespace {

// Keys that instance_with places by name. insert_instance, delete_instance and instance_with hand
// this list to extras_of, so any other key travels as an extra instead of being lost. A new
// instance field must be added here too, or it would be handled twice.
constexpr std::string_view kInstanceKeys[] = {"id", "orderKey", "variantId", "label", "color",
                                                                   "altPicks"};
// Keys of the newVariant form of insert_instance. The form says variantId where the stored record
// says id, so variantId is listed here to keep it out of the variant's extras.
constexpr std::string_view kNewVariantKeys[] = {
    "variantId", "sceneId", "name", "lengthBars", "newLayers", "layers", "inLibrary"};

// Accepts 0 as a real order, so callers must deal with "no pick" themselves before they call this;
// set_instance_alt_pick does so with a null test.
R<double> norm_alt_order(const J* v, std::string_view field) {
  if (whole_in(v, 0, 1023)) return v->as_number();
  return invalid(fmt::format("{} must be a whole number 0\u2013{}", field, nstr(1023)));
}

// A label or colour of a stored record: absent, null or "" mean none.
R<Opt> record_text(const J* v, std::string_view field) {
  if (is_nullish(v) || (v->is_string() && v->as_string().empty())) return Opt();
  // Length is counted in UTF-16 units, not bytes or characters: an emoji that takes two units
  // fills the 512 limit after 256 of them.
  if (v->is_string() && utf16_len(v->as_string()) <= 512) return Opt(*v);
  return invalid(fmt::format("{} must be a string", field));
}

// Turns an op's id argument into the stored record. A malformed id fails in norm_id, while a
// well-formed id with no record is a drop with UnknownInstance, so the two cases stay distinct for
// the caller.
R<J> get_instance(const Obj& doc, const J* v) {
  QOR_TRY(id, norm_id(v, "instanceId"));
  QOR_TRY(e, lookup(doc, "instances", id));
  if (!e) return drop(DropReason::UnknownInstance, s(id));
  return *e;
}

// Guards each op that creates a variant under an id chosen by the caller. Without it put_record
// would be asked to write over a variant that other instances may use.
R<void> require_free_variant(const Obj& doc, const std::string& id) {
  QOR_TRY(e, lookup(doc, "variants", id));
  if (e) return drop(DropReason::VariantExists, s(id));
  return {};
}

// The inverse pair of an op that moved an instance off its variant.
std::vector<J> restore_variant(const std::optional<J>& collected, const J& inst) {
  // The order matters: set_instance_variant looks its variant up with get_variant, so a collected
  // variant has to be put back first. When nothing was collected, the old variant is still in the
  // document and one step is enough.
  std::vector<J> inv;
  if (collected) inv.push_back(lit({{"op", s("put_variant")}, {"variant", *collected}}));
  inv.push_back(lit({{"op", s("set_instance_variant")},
                     {"instanceId", opt(inst.get("id"))},
                     {"variantId", opt(inst.get("variantId"))}}));
  return inv;
}

// Checks the op's plain fields first, then resolves or creates the variant, then writes the
// instance. All writes go to a working copy, so an early return leaves the caller's document as it
// was.
R<Outcome> insert_instance(const Obj& doc, const J& op, const Env* env) {
  QOR_TRY(id, norm_id(op.get("instanceId"), "instanceId"));
  QOR_TRY(taken, lookup(doc, "instances", id));
  if (taken) return drop(DropReason::InstanceExists, s(id));
  QOR_TRY(key, norm_order_key(op.get("orderKey")));
  QOR_TRY(label, norm_text(op.get("label"), "label"));
  QOR_TRY(color, norm_text(op.get("color"), "color"));
  QOR_TRY(picks, norm_alt_picks(op.get("altPicks")));
  const J* vid_in = op.get("variantId");
  const J* nv = op.get("newVariant");
  // Both sides are presence tests, so they are equal when both keys are given or both are missing,
  // and either case is refused.
  if ((vid_in != nullptr) == (nv != nullptr)) return invalid("insert_instance needs exactly one of variantId or newVariant");

  // The working copy gains the new variant first and the instance after it; with variantId it
  // reaches the instance write unchanged.
  Obj d = doc;
  Opt variant_id;
  Opt new_variant_form;
  bool new_in_library = false;
  if (vid_in) {
    QOR_TRY(v, get_variant(doc, vid_in));
    variant_id = opt(v.get("id"));
  } else {
    if (!nv->is_object()) return invalid("newVariant must be an object");
    QOR_TRY(nvid, norm_id(nv->get("variantId"), "newVariant.variantId"));
    QOR_CHECK(require_free_variant(doc, nvid));
    QOR_TRY(scene, norm_id(nv->get("sceneId"), "newVariant.sceneId"));
    const J* lb = nv->get("lengthBars");
    J length_v;
    if (!is_nullish(lb)) {
      length_v = *lb;
    } else {
      // Without lengthBars the scene's loop length from env is used. If that is not known either,
      // the op is dropped, because layers cannot be normalised without a length.
      auto loop = Env::scene_loop_bars(env, scene);
      if (!loop) return drop(DropReason::UnknownScene, s(fmt::format("{}: no lengthBars and no catalog loop length", scene)));
      length_v = J(*loop);
    }
    const J* lib = nv->get("inLibrary");
    // Only true or a missing key passes, so from here on the mere presence of lib means true. An
    // explicit false or null is refused.
    if (lib && !(lib->is_bool() && lib->as_bool())) return invalid("newVariant.inLibrary must be true or absent");
    // Runs on length_v, so a length taken from the catalogue meets the same check as one given in
    // the op.
    QOR_TRY(length, norm_length(&length_v));
    QOR_TRY(name, norm_text(nv->get("name"), "newVariant.name"));
    std::string new_layers = "on";
    if (const J* nl = nv->get("newLayers")) {
      QOR_TRY(w, norm_new_layers(nl));
      new_layers = w;
    }
    // Needs the normalised length: play masks are fitted to it, and clips or sub-bar entries
    // beyond it are left out.
    QOR_TRY(layers, norm_layers(nv->get("layers"), length));
    new_in_library = lib != nullptr;
    J extras(extras_of(nv->as_object(), kNewVariantKeys));
    J variant = variant_with(&extras, {{"id", s(nvid)},
                                       {"sceneId", s(scene)},
                                       {"name", opt_str(name)},
                                       {"lengthBars", J(length)},
                                       {"newLayers", s(new_layers)},
                                       {"layers", layers},
                                       {"inLibrary", new_in_library ? Opt(J(true)) : std::nullopt}});
    QOR_TRY(nd, put_record(d, "variants", variant));
    d = std::move(nd);
    // The applied op carries the form built from the finished variant, not the raw input, so
    // defaults such as newLayers "on" and a looked-up length are written out in it.
    QOR_TRY(init, variant_init_of(variant));
    new_variant_form = init;
    variant_id = s(nvid);
  }
  // The applied op is assembled from normalised values and names the variant through the same one
  // of the two keys that the input used.
  Pairs applied = {{"op", s("insert_instance")}, {"instanceId", s(id)}, {"orderKey", s(key)}};
  if (vid_in)
    applied.emplace_back("variantId", variant_id);
  else
    applied.emplace_back("newVariant", new_variant_form);
  applied.emplace_back("label", opt_str(label));
  applied.emplace_back("color", opt_str(color));
  applied.emplace_back("altPicks", picks);

  const J* extra_in = op.get("extra");
  Obj extra;
  if (!is_nullish(extra_in)) {
    if (!extra_in->is_object()) return invalid("extra must be an object");
    // Known keys are filtered out, so extra cannot smuggle in a second id, orderKey or altPicks
    // next to the checked ones.
    extra = extras_of(extra_in->as_object(), kInstanceKeys);
  }
  if (!extra.empty()) applied.emplace_back("extra", J(extra));
  J extra_j(extra);
  QOR_TRY(inst, instance_with(&extra_j, {{"id", s(id)},
                                          {"orderKey", s(key)},
                                          {"variantId", variant_id},
                                          {"label", opt_str(label)},
                                          {"color", opt_str(color)},
                                          {"altPicks", picks}}));
  QOR_TRY(nd, put_record(d, "instances", inst));
  Outcome out;
  out.inverse.push_back(lit({{"op", s("delete_instance")}, {"instanceId", s(id)}}));
  // Only a variant created in the library gets its own delete step, placed after the delete of the
  // instance that refers to it.
  if (new_in_library) out.inverse.push_back(lit({{"op", s("delete_variant")}, {"variantId", variant_id}}));
  out.applied = lit_v(applied);
  out.doc = J(std::move(nd));
  return out;
}

// Changes orderKey alone; spread_with carries the rest of the record over. The inverse is the same
// op with the old key.
R<Outcome> move_instance(const Obj& doc, const J& op) {
  QOR_TRY(inst, get_instance(doc, op.get("instanceId")));
  QOR_TRY(key, norm_order_key(op.get("orderKey")));
  J moved(spread_with(&inst, {{"orderKey", s(key)}}));
  QOR_TRY(nd, put_record(doc, "instances", moved));
  Outcome out;
  out.applied = lit({{"op", s("move_instance")}, {"instanceId", opt(inst.get("id"))}, {"orderKey", s(key)}});
  out.inverse.push_back(lit(
      {{"op", s("move_instance")}, {"instanceId", opt(inst.get("id"))}, {"orderKey", opt(inst.get("orderKey"))}}));
  out.doc = J(std::move(nd));
  return out;
}

R<Outcome> delete_instance(const Obj& doc, const J& op) {
  QOR_TRY(inst, get_instance(doc, op.get("instanceId")));
  QOR_TRY(insts, rec(doc, "instances"));
  Obj d = doc;
  // The instance has to be gone before collect runs, since collect is given this document to
  // decide about the variant the instance used.
  d.insert("instances", J(with_entry(insts, js::js_str(inst.get("id")), std::nullopt)));
  QOR_TRY(c, collect(d, inst.get("variantId")));
  Pairs inv = {{"op", s("insert_instance")}, {"instanceId", opt(inst.get("id"))}, {"orderKey", opt(inst.get("orderKey"))}};
  // When collect hands back a variant, the inverse must recreate it through newVariant; otherwise
  // the variant still exists and its id will do. Either way exactly one of the two keys is
  // present, as insert_instance demands.
  if (c.variant) {
    QOR_TRY(init, variant_init_of(*c.variant));
    inv.emplace_back("newVariant", init);
  } else {
    inv.emplace_back("variantId", opt(inst.get("variantId")));
  }
  inv.emplace_back("label", opt(inst.get("label")));
  inv.emplace_back("color", opt(inst.get("color")));
  if (js::truthy(inst.get("altPicks"))) inv.emplace_back("altPicks", opt(inst.get("altPicks")));
  // Extras go under the single key extra, where insert_instance reads them, so undoing the delete
  // brings them back onto the record.
  Obj extra = extras_of(inst.as_object(), kInstanceKeys);
  if (!extra.empty()) inv.emplace_back("extra", J(std::move(extra)));
  Outcome out;
  out.inverse.push_back(lit_v(inv));
  out.applied = lit({{"op", s("delete_instance")}, {"instanceId", opt(inst.get("id"))}});
  out.doc = J(std::move(c.doc));
  return out;
}

// A linked copy shares the source's variant; an independent one gets a copy of that variant under
// newVariantId. In both cases label, colour, picks and extras come from the source record.
R<Outcome> duplicate_instance(const Obj& doc, const J& op) {
  QOR_TRY(src, get_instance(doc, op.get("sourceInstanceId")));
  QOR_TRY(nid, norm_id(op.get("newInstanceId"), "newInstanceId"));
  QOR_TRY(taken, lookup(doc, "instances", nid));
  if (taken) return drop(DropReason::InstanceExists, s(nid));
  QOR_TRY(key, norm_order_key(op.get("orderKey")));
  const J* linked = op.get("linked");
  // There is no default: a missing linked is refused like a non-boolean one.
  if (!linked || !linked->is_bool()) return invalid("linked must be true or false");
  Pairs applied = {{"op", s("duplicate_instance")},
                   {"sourceInstanceId", opt(src.get("id"))},
                   {"newInstanceId", s(nid)},
                   {"orderKey", s(key)},
                   {"linked", *linked}};
  Obj d = doc;
  Opt variant_id = opt(src.get("variantId"));
  if (!linked->as_bool()) {
    QOR_TRY(nvid, norm_id(op.get("newVariantId"), "newVariantId (an independent copy needs one)"));
    QOR_CHECK(require_free_variant(doc, nvid));
    QOR_TRY(vars, rec(doc, "variants"));
    const J* base = vars.get(js::js_str(src.get("variantId")));
    // The copy keeps the source variant's content but gets its own id, and inLibrary is set to
    // false even when the source is a library variant.
    J copy = variant_with(base, {{"id", s(nvid)}, {"inLibrary", J(false)}});
    QOR_TRY(nd, put_record(d, "variants", copy));
    d = std::move(nd);
    applied.emplace_back("newVariantId", s(nvid));
    variant_id = s(nvid);
  }
  QOR_TRY(copy, instance_with(&src, {{"id", s(nid)}, {"orderKey", s(key)}, {"variantId", variant_id}}));
  QOR_TRY(nd, put_record(d, "instances", copy));
  Outcome out;
  // One step serves both forms, because delete_instance itself runs collect on the instance's
  // variant.
  out.inverse.push_back(lit({{"op", s("delete_instance")}, {"instanceId", s(nid)}}));
  out.applied = lit_v(applied);
  out.doc = J(std::move(nd));
  return out;
}

// Gives one instance its own copy of its variant. The copy is stored first, then the instance is
// pointed at it, and only then is the old variant offered to collect; any earlier and the instance
// would still refer to it.
R<Outcome> make_unique(const Obj& doc, const J& op) {
  QOR_TRY(inst, get_instance(doc, op.get("instanceId")));
  QOR_TRY(nvid, norm_id(op.get("newVariantId"), "newVariantId"));
  QOR_CHECK(require_free_variant(doc, nvid));
  QOR_TRY(vars, rec(doc, "variants"));
  const J* base = vars.get(js::js_str(inst.get("variantId")));
  J copy = variant_with(base, {{"id", s(nvid)}, {"inLibrary", J(false)}});
  QOR_TRY(d1, put_record(doc, "variants", copy));
  J moved(spread_with(&inst, {{"variantId", s(nvid)}}));
  QOR_TRY(d2, put_record(d1, "instances", moved));
  QOR_TRY(c, collect(d2, inst.get("variantId")));
  Outcome out;
  // Uses inst as read before the change, so the inverse names the old variantId.
  out.inverse = restore_variant(c.variant, inst);
  out.applied = lit({{"op", s("make_unique")}, {"instanceId", opt(inst.get("id"))}, {"newVariantId", s(nvid)}});
  out.doc = J(std::move(c.doc));
  return out;
}

// Both ids must resolve before anything is written, so an instance cannot be pointed at an unknown
// variant.
R<Outcome> set_instance_variant(const Obj& doc, const J& op) {
  QOR_TRY(inst, get_instance(doc, op.get("instanceId")));
  QOR_TRY(v, get_variant(doc, op.get("variantId")));
  Outcome out;
  out.applied =
      lit({{"op", s("set_instance_variant")}, {"instanceId", opt(inst.get("id"))}, {"variantId", opt(v.get("id"))}});
  // Choosing the current variant again still reports an applied op but has an empty inverse, and
  // it skips collect.
  if (js::strict_eq(v.get("id"), inst.get("variantId"))) {
    out.doc = J(doc);
    return out;
  }
  J moved(spread_with(&inst, {{"variantId", opt(v.get("id"))}}));
  QOR_TRY(d, put_record(doc, "instances", moved));
  QOR_TRY(c, collect(d, inst.get("variantId")));
  out.inverse = restore_variant(c.variant, inst);
  out.doc = J(std::move(c.doc));
  return out;
}

// One body serves two ops: the op name picks the key, and that key is used for reading the op,
// changing the record and building the inverse.
R<Outcome> set_instance_text(std::string_view name, const Obj& doc, const J& op) {
  std::string_view field = name == "set_instance_label" ? "label" : "color";
  QOR_TRY(inst, get_instance(doc, op.get("instanceId")));
  QOR_TRY(text, norm_text(op.get(field), field));
  QOR_TRY(changed, instance_with(&inst, {{field, opt_str(text)}}));
  QOR_TRY(d, put_record(doc, "instances", changed));
  Outcome out;
  // Cleared text is written as an explicit null in both the applied op and the inverse, so the
  // field stays visible in the op.
  out.applied = lit({{"op", s(name)}, {"instanceId", opt(inst.get("id"))}, {field, text ? J(*text) : J()}});
  out.inverse.push_back(
      lit({{"op", s(name)}, {"instanceId", opt(inst.get("id"))}, {field, null_or(inst.get(field))}}));
  out.doc = J(std::move(d));
  return out;
}

R<Outcome> set_instance_alt_pick(const Obj& doc, const J& op) {
  QOR_TRY(inst, get_instance(doc, op.get("instanceId")));
  QOR_TRY(group, norm_id(op.get("groupId"), "groupId"));
  // Stays null when the op gives no order, which means "remove the pick for this group".
  J order;
  if (!is_nullish(op.get("order"))) {
    QOR_TRY(n, norm_alt_order(op.get("order"), "order"));
    order = J(n);
  }
  const J* picks_in = inst.get("altPicks");
  J old;
  if (is_obj(picks_in))
    if (const J* e = picks_in->get(group)) old = *e;
  Outcome out;
  out.applied = lit({{"op", s("set_instance_alt_pick")},
                     {"instanceId", opt(inst.get("id"))},
                     {"groupId", s(group)},
                     {"order", order}});
  // Covers setting the stored order again and clearing a pick that is not there, where old and
  // order are both null. The document and the empty inverse then say that nothing changed.
  if (js::strict_eq(&old, &order)) {
    out.doc = J(doc);
    return out;
  }
  Obj picks = spread(picks_in);
  set(picks, group, order.is_null() ? Opt() : Opt(order));
  Opt picks_v;
  // Removing the last pick leaves picks_v unset, so instance_with leaves altPicks out instead of
  // storing an empty object. Otherwise the picks are rebuilt in sorted order.
  if (!picks.empty()) {
    std::vector<std::pair<std::string, J>> pairs;
    for (auto it = picks.iter(); !it.done(); it.next()) pairs.emplace_back(it.key(), it.value());
    picks_v = sorted_record(std::move(pairs));
  }
  QOR_TRY(changed, instance_with(&inst, {{"altPicks", picks_v}}));
  QOR_TRY(d, put_record(doc, "instances", changed));
  // If there was no earlier pick, old is null and replaying this step removes the new one.
  out.inverse.push_back(lit({{"op", s("set_instance_alt_pick")},
                             {"instanceId", opt(inst.get("id"))},
                             {"groupId", s(group)},
                             {"order", old}}));
  out.doc = J(std::move(d));
  return out;
}

}  // namespace

// The tests run left to right, so assert_key sees only non-empty strings.
R<std::string> norm_order_key(const J* v) {
  if (is_str(v) && !v->as_string().empty() && order::assert_key(v->as_string())) return v->as_string();
  return invalid(fmt::format("invalid order key {}", json_text(v)));
}

// Null, a missing value and an empty object all come back as "no picks", giving that state a
// single stored form.
R<std::optional<J>> norm_alt_picks(const J* v) {
  if (is_nullish(v)) return std::optional<J>();
  if (!v->is_object()) return invalid("altPicks must be an object keyed by alternatives group id");
  const Obj& o = v->as_object();
  if (o.len() > 64) return invalid(fmt::format("altPicks holds at most {} picks", 64));
  std::vector<std::pair<std::string, J>> pairs;
  for (auto it = o.iter(); !it.done(); it.next()) {
    J key = s(it.key());
    // Keys get the same id check as ordinary id fields, which is why each is wrapped as a value
    // first. One bad key or order rejects the whole object.
    QOR_TRY(gid, norm_id(&key, "altPicks group id"));
    QOR_TRY(n, norm_alt_order(&it.value(), fmt::format("altPicks {}", it.key())));
    pairs.emplace_back(std::move(gid), J(n));
  }
  if (pairs.empty()) return std::optional<J>();
  return std::optional<J>(sorted_record(std::move(pairs)));
}

// Builds the stored form of an instance: pairs override base, then the keys are written in a fixed
// order with extras last. The same content therefore yields the same key order whichever op wrote
// it. It checks no values; callers pass normalised ones.
R<J> instance_with(const J* base, std::initializer_list<Pair> pairs) {
  Obj merged = spread_with(base, pairs);
  Obj out;
  for (std::string_view k : {"id", "orderKey", "variantId", "label", "color"})
    if (const J* v = merged.get(k)) out.insert(std::string(k), *v);
  if (const J* p = merged.get("altPicks"); is_obj(p) && !p->as_object().empty()) out.insert("altPicks", *p);
  extend(out, extras_of(merged, kInstanceKeys));
  return J(std::move(out));
}

// Checks the record by itself and does not look up whether variantId exists. Passing v as the base
// keeps its unknown keys, while every known field is replaced by its checked value.
R<J> norm_instance(const J* v) {
  if (!is_obj(v)) return invalid("an instance must be an object");
  QOR_TRY(id, norm_id(v->get("id"), "instance id"));
  QOR_TRY(key, norm_order_key(v->get("orderKey")));
  QOR_TRY(vid, norm_id(v->get("variantId"), "variantId"));
  QOR_TRY(label, record_text(v->get("label"), "label"));
  QOR_TRY(color, record_text(v->get("color"), "color"));
  QOR_TRY(picks, norm_alt_picks(v->get("altPicks")));
  return instance_with(v, {{"id", s(id)},
                           {"orderKey", s(key)},
                           {"variantId", s(vid)},
                           {"label", label},
                           {"color", color},
                           {"altPicks", picks}});
}

// Validates the document once, so the handlers can take it as an object. Only insert_instance
// needs env, for the loop length of a scene.
R<Outcome> op_instance(std::string_view name, const J* doc_in, const J& op, const Env* env) {
  QOR_TRY(doc, require_doc(doc_in));
  if (name == "insert_instance") return insert_instance(doc, op, env);
  if (name == "move_instance") return move_instance(doc, op);
  if (name == "delete_instance") return delete_instance(doc, op);
  if (name == "duplicate_instance") return duplicate_instance(doc, op);
  if (name == "make_unique") return make_unique(doc, op);
  if (name == "set_instance_variant") return set_instance_variant(doc, op);
  if (name == "set_instance_alt_pick") return set_instance_alt_pick(doc, op);
  return set_instance_text(name, doc, op);
}

}  // namespace qor_contract::ops
