// The cost model and its size measure.
#include "qor_contract/cost.hpp"

#include <cmath>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "qor_contract/history.hpp"

namespace qor_contract::cost {

namespace {

using js::J;

// Sums and products stop at kNoCap instead of wrapping, so a huge input cannot come round to a
// small cost.
uint64_t sadd(uint64_t a, uint64_t b) noexcept { return a > kNoCap - b ? kNoCap : a + b; }
uint64_t smul(uint64_t a, uint64_t b) noexcept { return (b != 0 && a > kNoCap / b) ? kNoCap : a * b; }
// Rounds up to whole units without adding unit - 1 first, which could overflow: 4096 bytes are 1
// page, 4097 are 2, 0 are 0.
uint64_t pages(uint64_t x, uint64_t unit) noexcept { return x / unit + (x % unit != 0); }

uint64_t escapes(std::string_view t) noexcept {
  uint64_t n = 0;
  for (unsigned char c : t) {
    if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13 || c == 34 || c == 92)
      n += 1;
    else if (c < 32)
      n += 5;
  }
  return n;
}

// The quotes and raw length are added first. Once they reach the allowance the scan for escapes is
// skipped, so a result at or above the allowance is a lower figure than the full size.
uint64_t add_string(std::string_view t, uint64_t total, uint64_t allowance) {
  uint64_t next = sadd(total, sadd(t.size(), 2));
  if (next < allowance) next = sadd(next, escapes(t));
  return next;
}

// The view of a value type the estimator needs.
template <class V>
struct View;

// Lets the estimator run unchanged over ops held as J or as qor_json values. Both versions accept
// a null pointer and answer a value of the wrong kind with nothing, zero or an empty list, so
// lookups can be nested without checks. Keep the two in step, or the same batch would be priced
// differently by form.
template <>
struct View<J> {
  static const J* get(const J& v, std::string_view k) { return v.get(k); }
  static std::optional<std::string_view> str(const J* v) {
    if (v && v->is_string()) return std::string_view(v->as_string());
    return std::nullopt;
  }
  static std::optional<double> num(const J* v) {
    if (v && v->is_number()) return v->as_number();
    return std::nullopt;
  }
  static bool is_false(const J* v) { return v && v->is_bool() && !v->as_bool(); }
  static bool is_object(const J* v) { return v && v->is_object(); }
  static uint64_t members(const J* v) { return v && v->is_object() ? v->as_object().len() : 0; }
  static std::vector<const J*> values(const J* v) { return v ? v->values() : std::vector<const J*>{}; }
  static uint64_t measure(const J& v, uint64_t total, uint64_t allowance) { return j_bytes(v, total, allowance); }
};

template <>
struct View<qor_json::Value> {
  using Value = qor_json::Value;
  static const Value* get(const Value& v, std::string_view k) { return v.is_object() ? v.find(k) : nullptr; }
  static std::optional<std::string_view> str(const Value* v) {
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
  }
  static std::optional<double> num(const Value* v) { return v ? v->get_double() : std::nullopt; }
  static bool is_false(const Value* v) { return v && v->is_bool() && !v->as_bool(); }
  static bool is_object(const Value* v) { return v && v->is_object(); }
  static uint64_t members(const Value* v) { return v && v->is_object() ? v->as_object().size() : 0; }
  static std::vector<const Value*> values(const Value* v) {
    std::vector<const Value*> out;
    if (v && v->is_object())
      for (const auto& m : v->as_object().members()) out.push_back(&m.value);
    return out;
  }
  static uint64_t measure(const Value& v, uint64_t total, uint64_t allowance) { return value_bytes(v, total, allowance); }
};

// A length that is missing, not finite, below 1 or above 4096 is priced as the largest, 4096 bars.
// Fractions round up: 7.2 bars count as 8.
uint64_t length_rule(std::optional<double> x) {
  if (x && std::isfinite(*x) && *x >= 1 && *x <= 4096) return static_cast<uint64_t>(std::ceil(*x));
  return 4096;
}

// Gives the number of bytes that is enough to push the figure past the cap, so measuring can stop
// there. With a figure of 8 and a cap of 10 the gap is 2 and the allowance 3 * 4096 = 12288 bytes:
// three more pages make 11. Without a cap a fixed byte limit still bounds each measurement.
uint64_t allowance_for(uint64_t figure, uint64_t cap) {
  if (cap == kNoCap) return 134217728;
  uint64_t diff = cap >= figure ? cap - figure : 0;
  // From this gap on, (diff + 1) * 4096 would no longer fit in 64 bits.
  if (diff >= (uint64_t{1} << 52) - 1) return kNoCap;
  return (diff + 1) * 4096;
}

// Names a piece of the starting document that can be charged; the two texts of a Key hold its ids
// and stay empty where unused. They are views into the ops or the document, which must both
// outlive the estimator.
enum class Part : uint8_t { Instance, Variant, Layer, VariantName, ArrangementName, SceneGain, TrackState, SceneOrder, TrackOrder };
using Key = std::tuple<Part, std::string_view, std::string_view>;

// For a variant from the document, bytes holds only the growth during this batch and var_bytes
// adds the stored size. For one made in the batch, bytes is the whole estimate.
struct Var {
  uint64_t bytes = 0, length_bars = 0, layers = 0;
  bool from_doc = false;
};
// Uses the same split as Var: growth only when from_doc is set, otherwise the full size.
struct Inst {
  uint64_t bytes = 0;
  std::optional<std::string_view> variant;
  bool from_doc = false;
};
struct Lane {
  uint64_t bytes = 0;
  bool odd_curves = false;
};

// An absent curve is not odd, but a value that is not a string is, as is any text outside the four
// names.
bool odd_curve(const J* v) {
  if (!v) return false;
  if (!v->is_string()) return true;
  const std::string& t = v->as_string();
  return !(t == "linear" || t == "sCurve" || t == "exponential" || t == "equalPower");
}

// Follows a batch op by op without editing the document. The maps lie over the starting document
// and record only sizes, lengths, lane counts and links, and an entry holding no value marks
// something deleted. Each piece of the document is charged through once, so repeated edits of one
// piece pay for its stored size a single time; a few costs, such as copies and fades on odd
// curves, recur.
template <class V>
class Est {
  using Vw = View<V>;

 public:
  explicit Est(const J* doc) : doc_(doc && !doc->is_null() ? doc : nullptr) {}
  // Must be set before each call of op; price lowers it as the figure grows.
  uint64_t allowance = 0;

  // Returns the inverse bytes beyond the 2 * z that price has already added, z being the measured
  // size of the op itself. An op with no name or an unknown one adds nothing here.
  uint64_t op(const V& op, uint64_t z) {
    auto name = Vw::str(Vw::get(op, "op"));
    if (!name) return 0;
    std::string_view n = *name;
    if (n == "create_arrangement") return create_arrangement(op);
    if (n == "delete_arrangement") return delete_arrangement();
    if (n == "rename_arrangement") return rename_arrangement();
    if (n == "insert_instance") return insert_instance(op, z);
    if (n == "move_instance" || n == "set_instance_label" || n == "set_instance_color" || n == "set_instance_alt_pick")
      return touch_instance(op, z);
    if (n == "delete_instance") return delete_instance(op);
    if (n == "duplicate_instance") return duplicate_instance(op);
    if (n == "make_unique") return make_unique_variant(op);
    if (n == "set_instance_variant") return set_instance_variant(op);
    if (n == "put_variant") return put_variant(op, z);
    if (n == "delete_variant") return delete_variant(op);
    if (n == "remove_variant_from_library") return remove_variant_from_library(op);
    if (n == "rename_variant" || n == "set_variant_new_layers" || n == "save_variant_to_library")
      return touch_variant(op, z);
    if (n == "set_variant_length") return set_variant_length(op, z);
    static constexpr std::string_view kLaneOps[] = {
        "set_layer_play",  "set_layer_fade",  "set_layer_gain",          "set_clip_fade",    "set_clip_gain",
        "set_treatment",   "clear_layer",     "put_layer",               "set_layer_phase",  "clear_treatment",
        "set_layer_splits", "set_layer_sub_bar", "set_layer_gain_envelope"};
    for (auto lo : kLaneOps)
      if (n == lo) return lane_op(n, op, z);
    if (n == "set_track_mute" || n == "set_track_solo") return track_state(op);
    if (n == "set_scene_gain") return scene_gain(op);
    if (n == "set_scene_order") return once({Part::SceneOrder, {}, {}}, member(doc_member("layout"), "sceneOrder"));
    if (n == "set_track_order") return track_order(op);
    return 0;
  }

 private:
  static std::optional<std::string_view> sget(const V& op, std::string_view k) { return Vw::str(Vw::get(op, k)); }

  // One step per op family, each the cost of one op of that family.
  uint64_t create_arrangement(const V& op) {
    // Ops after this one see only what the batch creates. charged_ and sizes_ need no clearing,
    // because without a document once gives 0 and no entry has from_doc set.
    doc_ = nullptr;
    vars_.clear(), insts_.clear(), lanes_.clear();
    uint64_t big_n = 0;
    for (const V* v : Vw::values(Vw::get(op, "variants"))) {
      auto id = Vw::str(Vw::get(*v, "id"));
      if (!id) continue;
      uint64_t lb = length_rule(Vw::num(Vw::get(*v, "lengthBars")));
      const V* layers = Vw::get(*v, "layers");
      uint64_t k = Vw::is_object(layers) ? Vw::members(layers) : 0;
      // Each lane is priced at one byte per bar plus 16. Three lanes over 8 bars give 3 * 24 = 72,
      // which is added to the variant's size and, doubled, to the cost as 144.
      uint64_t m = smul(k, sadd(lb, 16));
      vars_[*id] = Var{sadd(capped(*v), m), lb, k, false};
      big_n = sadd(big_n, m);
    }
    for (const V* v : Vw::values(Vw::get(op, "instances"))) {
      auto id = Vw::str(Vw::get(*v, "id"));
      if (!id) continue;
      insts_[*id] = Inst{capped(*v), Vw::str(Vw::get(*v, "variantId")), false};
    }
    return smul(2, big_n);
  }

  uint64_t delete_arrangement() {
    // The whole document is charged, even pieces charged earlier in the batch. A second delete
    // finds no document and costs nothing.
    uint64_t c = doc_ ? std::min(allowance, j_bytes(*doc_, 0, allowance)) : 0;
    doc_ = nullptr;
    vars_.clear(), insts_.clear(), lanes_.clear();
    return c;
  }

  uint64_t rename_arrangement() {
    if (!doc_) return 0;
    return once({Part::ArrangementName, {}, {}}, doc_->get("name"));
  }

  uint64_t insert_instance(const V& op, uint64_t z) {
    auto iid = sget(op, "instanceId");
    if (!iid) return 0;
    std::optional<std::string_view> variant = sget(op, "variantId");
    uint64_t big_n = 0;
    const V* nv = Vw::get(op, "newVariant");
    // A newVariant with a text id takes precedence over the op's variantId.
    if (auto nvid = nv ? Vw::str(Vw::get(*nv, "variantId")) : std::nullopt) {
      variant = nvid;
      uint64_t lb = length_rule(Vw::num(Vw::get(*nv, "lengthBars")));
      const V* layers = Vw::get(*nv, "layers");
      uint64_t k = Vw::is_object(layers) ? Vw::members(layers) : 0;
      big_n = smul(k, sadd(lb, 16));
      vars_[*nvid] = Var{sadd(capped(*nv), big_n), lb, k, false};
    }
    // The new instance is taken to be as large as the whole op, which spares a second measurement.
    insts_[*iid] = Inst{z, variant, false};
    return smul(2, big_n);
  }

  uint64_t touch_instance(const V& op, uint64_t z) {
    auto iid = sget(op, "instanceId");
    if (!iid) return 0;
    auto* in = inst(*iid);
    if (!in || !*in) return 0;
    // The stored size is charged on the first touch only, but every touch adds z, so a later
    // duplicate of this instance also pays for the edits.
    uint64_t c = take_inst(*iid);
    (*in)->bytes = sadd((*in)->bytes, z);
    return c;
  }

  uint64_t delete_instance(const V& op) {
    auto iid = sget(op, "instanceId");
    if (!iid) return 0;
    auto* in = inst(*iid);
    if (!in || !*in) return 0;
    std::optional<std::string_view> variant = (*in)->variant;
    uint64_t c = take_inst(*iid);
    c = sadd(c, take_var(variant));
    // The empty entry stays in the map on purpose: erasing it would make inst load the instance
    // from the document again.
    insts_[*iid] = std::nullopt;
    return c;
  }

  uint64_t duplicate_instance(const V& op) {
    auto src = sget(op, "sourceInstanceId"), nid = sget(op, "newInstanceId");
    if (!src || !nid) return 0;
    auto* in = inst(*src);
    if (!in || !*in) return 0;
    Inst source = **in;
    uint64_t b = inst_bytes(*src, source);
    std::optional<std::string_view> variant = source.variant;
    uint64_t big_n = b;
    // Only a literal false unlinks; a missing or other value keeps the shared variant and costs
    // the instance copy alone. For a 100-byte instance and a 900-byte variant, an unlinked
    // duplicate costs 2 * 1000 bytes, a linked one 2 * 100.
    if (Vw::is_false(Vw::get(op, "linked"))) {
      auto nvid = sget(op, "newVariantId");
      variant = nvid;
      if (nvid && source.variant) {
        if (auto* sv = var(*source.variant); sv && *sv) {
          Var from = **sv;
          uint64_t vb = var_bytes(*source.variant, from);
          // The copy carries its full size and is not from the document, so copying a copy goes on
          // growing the cost although nothing more is read from the document.
          vars_[*nvid] = Var{vb, from.length_bars, from.layers, false};
          big_n = sadd(b, vb);
        }
      }
    }
    insts_[*nid] = Inst{b, variant, false};
    return smul(2, big_n);
  }

  uint64_t make_unique_variant(const V& op) {
    auto iid = sget(op, "instanceId");
    if (!iid) return 0;
    auto* in = inst(*iid);
    if (!in || !*in) return 0;
    auto nv = sget(op, "newVariantId");
    std::optional<std::string_view> old = (*in)->variant;
    uint64_t big_n = 0;
    if (old && nv) {
      if (auto* sv = var(*old); sv && *sv) {
        Var from = **sv;
        uint64_t vb = var_bytes(*old, from);
        vars_[*nv] = Var{vb, from.length_bars, from.layers, false};
        big_n = vb;
      }
    }
    // The old variant's stored size comes on top of the doubled copy, once per batch. A 500-byte
    // document variant costs 1000 + 500 the first time and 1000 the next.
    uint64_t m = take_var(old);
    insts_[*iid]->variant = nv;
    return sadd(smul(2, big_n), m);
  }

  uint64_t set_instance_variant(const V& op) {
    auto iid = sget(op, "instanceId");
    if (!iid) return 0;
    auto* in = inst(*iid);
    if (!in || !*in) return 0;
    // Charges the variant the instance leaves, not the one it is given, so this has to run before
    // the link is changed.
    uint64_t c = take_var((*in)->variant);
    insts_[*iid]->variant = sget(op, "variantId");
    return c;
  }

  uint64_t put_variant(const V& op, uint64_t z) {
    const V* v = Vw::get(op, "variant");
    auto id = v ? Vw::str(Vw::get(*v, "id")) : std::nullopt;
    if (!id) return 0;
    // Must come before the entry is overwritten: take_var charges only entries still marked
    // from_doc, and the replacement is not.
    uint64_t m = take_var(id);
    uint64_t lb = length_rule(Vw::num(Vw::get(*v, "lengthBars")));
    const V* layers = Vw::get(*v, "layers");
    uint64_t k = Vw::is_object(layers) ? Vw::members(layers) : 0;
    uint64_t big_n = smul(k, sadd(lb, 16));
    vars_[*id] = Var{sadd(z, big_n), lb, k, false};
    // Lane sizes recorded for the replaced contents no longer apply.
    drop_lanes(*id);
    return sadd(smul(2, big_n), m);
  }

  uint64_t delete_variant(const V& op) {
    auto id = sget(op, "variantId");
    if (!id) return 0;
    // Charged before the entry is emptied, since take_var gives 0 for a deleted variant.
    uint64_t c = take_var(id);
    vars_[*id] = std::nullopt;
    drop_lanes(*id);
    return c;
  }

  uint64_t remove_variant_from_library(const V& op) {
    auto id = sget(op, "variantId");
    if (!id) return 0;
    return take_var(id);
  }

  uint64_t touch_variant(const V& op, uint64_t z) {
    auto id = sget(op, "variantId");
    if (!id) return 0;
    auto* v = var(*id);
    if (!v || !*v) return 0;
    uint64_t c = 0;
    // Only the old name is charged, unless the whole variant already has been, since that charge
    // includes the name.
    if ((*v)->from_doc && !charged_.count(Key{Part::Variant, *id, {}}))
      c = once({Part::VariantName, *id, {}}, member(doc_variant(*id), "name"));
    (*v)->bytes = sadd((*v)->bytes, z);
    return c;
  }

  uint64_t set_variant_length(const V& op, uint64_t z) {
    auto id = sget(op, "variantId");
    if (!id) return 0;
    auto* v = var(*id);
    if (!v || !*v) return 0;
    // v stays valid across this call because std::map does not move its entries.
    uint64_t m = take_var(id);
    uint64_t l = length_rule(Vw::num(Vw::get(op, "lengthBars")));
    Var& x = **v;
    // Only growth costs, one byte per added bar and lane: 4 lanes going from 8 to 12 bars give 16,
    // charged twice. A shorter length gives 0.
    uint64_t big_n = smul(l > x.length_bars ? l - x.length_bars : 0, x.layers);
    x.bytes = sadd(sadd(x.bytes, z), big_n);
    x.length_bars = l;
    drop_lanes(*id);
    return sadd(smul(2, big_n), m);
  }

  uint64_t track_state(const V& op) {
    auto t = sget(op, "trackId");
    if (!t) return 0;
    // A track without a stored state has nothing to measure and costs 0; the lookups pass null
    // along at each missing level.
    return once({Part::TrackState, *t, {}}, member(doc_member("trackStates"), *t));
  }

  uint64_t scene_gain(const V& op) {
    auto sc = sget(op, "sceneId");
    if (!sc) return 0;
    return once({Part::SceneGain, *sc, {}}, member(doc_member("sceneGains"), *sc));
  }

  uint64_t track_order(const V& op) {
    auto sc = sget(op, "sceneId");
    if (!sc) return 0;
    return once({Part::TrackOrder, *sc, {}}, member(member(doc_member("layout"), "trackOrder"), *sc));
  }

  // Measuring may overshoot the allowance with its last item, so the result is cut back to it.
  uint64_t capped(const V& v) const { return std::min(allowance, Vw::measure(v, 0, allowance)); }

  static const J* member(const J* v, std::string_view k) { return v ? v->get(k) : nullptr; }
  const J* doc_member(std::string_view k) const { return doc_ ? doc_->get(k) : nullptr; }
  const J* doc_variant(std::string_view id) const { return member(doc_member("variants"), id); }
  const J* doc_instance(std::string_view id) const { return member(doc_member("instances"), id); }
  const J* doc_lane(std::string_view v, std::string_view t) const {
    return member(member(doc_variant(v), "layers"), t);
  }

  // Looks in the batch's entries first and loads from the document on first use. There are two
  // kinds of miss, and callers must test for both: a null pointer means the variant was never
  // there, a pointer to an empty optional means the batch deleted it.
  std::optional<Var>* var(std::string_view id) {
    if (auto it = vars_.find(id); it != vars_.end()) return &it->second;
    const J* dv = doc_variant(id);
    if (!dv) return nullptr;
    // Bytes start at 0 because they count growth only. A stored variant that is not an object
    // keeps the defaults of 4096 bars and no lanes.
    Var x{0, 4096, 0, true};
    if (dv->is_object()) {
      const J* lb = dv->get("lengthBars");
      x.length_bars = length_rule(lb && lb->is_number() ? std::optional<double>(lb->as_number()) : std::nullopt);
      const J* layers = dv->get("layers");
      x.layers = layers && layers->is_object() ? layers->as_object().len() : 0;
    }
    return &(vars_[id] = x);
  }

  // Follows the same contract as var: null for unknown, an empty optional for deleted. A variantId
  // that is not a string leaves the instance without a variant.
  std::optional<Inst>* inst(std::string_view id) {
    if (auto it = insts_.find(id); it != insts_.end()) return &it->second;
    const J* di = doc_instance(id);
    if (!di) return nullptr;
    const J* vid = di->get("variantId");
    Inst x{0, vid && vid->is_string() ? std::optional<std::string_view>(vid->as_string()) : std::nullopt, true};
    return &(insts_[id] = x);
  }

  // The first measurement is kept for the batch. That holds because the figure never falls as ops
  // are priced, so a later allowance is no larger than the one used here.
  uint64_t size(const Key& key, const J* value) {
    if (auto it = sizes_.find(key); it != sizes_.end()) return it->second;
    uint64_t s = value ? std::min(allowance, j_bytes(*value, 0, allowance)) : 0;
    sizes_[key] = s;
    return s;
  }

  // A key is marked as charged even when its value is absent, so later calls with it also give 0.
  // Size and charge are kept apart because copying needs the size without using up the charge.
  uint64_t once(const Key& key, const J* value) {
    if (!doc_) return 0;
    if (!charged_.insert(key).second) return 0;
    return size(key, value);
  }

  // Gives 0 for variants that are unknown, deleted or made in this batch, as they have no stored
  // form to pay for.
  uint64_t take_var(std::optional<std::string_view> id) {
    if (!id) return 0;
    auto* v = var(*id);
    if (!v || !*v || !(*v)->from_doc) return 0;
    return once({Part::Variant, *id, {}}, doc_variant(*id));
  }

  uint64_t take_inst(std::string_view id) {
    auto* in = inst(id);
    if (!in || !*in || !(*in)->from_doc) return 0;
    return once({Part::Instance, id, {}}, doc_instance(id));
  }

  // The full present size: stored bytes plus growth. Reading it does not mark the variant as
  // charged.
  uint64_t var_bytes(std::string_view id, const Var& v) {
    return v.from_doc ? sadd(v.bytes, size({Part::Variant, id, {}}, doc_variant(id))) : v.bytes;
  }
  uint64_t inst_bytes(std::string_view id, const Inst& i) {
    return i.from_doc ? sadd(i.bytes, size({Part::Instance, id, {}}, doc_instance(id))) : i.bytes;
  }

  // Falls back in steps: the size recorded in this batch, then the document's layer. A variant
  // made in the batch keeps no sizes per lane, so its whole size stands in as an upper estimate
  // and its curves are assumed odd.
  Lane lane(std::string_view v, std::string_view t, const Var& x) {
    if (auto it = lanes_.find({v, t}); it != lanes_.end()) return it->second;
    if (!x.from_doc) return Lane{x.bytes, true};
    const J* l = doc_lane(v, t);
    Lane out{size({Part::Layer, v, t}, l), false};
    // One odd curve on the layer or on any of its clips marks the whole lane.
    if (l && l->is_object()) {
      out.odd_curves = odd_curve(l->get("fadeInCurve")) || odd_curve(l->get("fadeOutCurve"));
      const J* clips = l->get("clips");
      if (clips && clips->is_array())
        for (const J& c : clips->as_array())
          if (c.is_object() && (odd_curve(c.get("fadeInCurve")) || odd_curve(c.get("fadeOutCurve")))) out.odd_curves = true;
    }
    return out;
  }

  void drop_lanes(std::string_view id) {
    // The iterator advances only when the entry stays, as erase already returns the next one.
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      if (it->first.first == id)
        it = lanes_.erase(it);
      else
        ++it;
    }
  }

  uint64_t lane_op(std::string_view n, const V& op, uint64_t z) {
    auto vid = Vw::str(Vw::get(op, "variantId")), track = Vw::str(Vw::get(op, "trackId"));
    if (!vid || !track) return 0;
    auto* v = var(*vid);
    if (!v || !*v) return 0;
    // A copy of the values before the op; the lane estimate and the updates at the end both start
    // from it.
    Var x = **v;
    Lane ln = lane(*vid, *track, x);
    uint64_t m = 0;
    bool known = false;
    // If the whole variant has been charged, this layer was part of it and is not charged again.
    // Otherwise only the layer is charged, once, which keeps small edits to a large variant cheap.
    if (!charged_.count(Key{Part::Variant, *vid, {}})) {
      if (x.from_doc) {
        m = once({Part::Layer, *vid, *track}, doc_lane(*vid, *track));
        known = true;
      }
    } else {
      known = x.from_doc;
    }
    // A fade on a lane with odd curves costs at least the lane's present size each time, even when
    // the layer was charged before. The maximum is taken, not the sum, so the first fade does not
    // pay for the layer twice.
    if ((n == "set_layer_fade" || n == "set_clip_fade") && ln.odd_curves) m = std::max(m, ln.bytes);
    // These two ops also pay by bar: in a 32-bar variant the extra is 48, returned twice as 96.
    uint64_t big_n = (n == "set_layer_play" || n == "put_layer") ? sadd(x.length_bars, 16) : 0;
    // Has to be read before lanes_ is written below, after which the entry would exist in every
    // case.
    bool stored = lanes_.count({*vid, *track}) != 0;
    // A lane is new when neither the document nor an earlier op of the batch shows it. For a
    // variant made in the batch, the first op on a lane counts it as new even if the variant came
    // with it, so the lane count can run high but not low.
    uint64_t new_lane = ((known && doc_lane(*vid, *track)) || stored) ? 0 : 1;
    uint64_t z2 = sadd(z, big_n);
    // put_layer replaces the lane, so its old size is dropped, and its curves are taken as odd
    // without being read. clear_layer starts again from nothing; other ops add to what was there.
    if (n == "put_layer")
      lanes_[{*vid, *track}] = Lane{z2, true};
    else if (n == "clear_layer")
      lanes_[{*vid, *track}] = Lane{0, false};
    else
      lanes_[{*vid, *track}] = Lane{sadd(ln.bytes, z2), ln.odd_curves};
    Var& stored_var = **var(*vid);
    // The variant's estimate grows here even for clear_layer, so it never relies on space having
    // been freed.
    stored_var.bytes = sadd(x.bytes, z2);
    stored_var.layers = sadd(x.layers, new_lane);
    return sadd(smul(2, big_n), m);
  }

  // Borrowed, and null when there is no document or once the batch has created or deleted one.
  const J* doc_;
  std::map<std::string_view, std::optional<Var>> vars_;
  std::map<std::string_view, std::optional<Inst>> insts_;
  std::map<std::pair<std::string_view, std::string_view>, Lane> lanes_;
  std::set<Key> charged_;
  std::map<Key, uint64_t> sizes_;
};

// Prices the ops in order and stops as soon as the figure exceeds the cap. The sizes are then
// partial, but the result is still over the cap. The full op count goes in first, so a batch with
// more ops than the cap is refused without measuring any of them.
template <class V>
Cost price(const J* doc, const std::vector<V>& ops, uint64_t cap) {
  Cost c;
  uint64_t n = ops.size();
  c.ops = n;
  Est<V> est(doc);
  auto fig = [&] { return sadd(sadd(n, pages(c.op_bytes, 4096)), pages(c.inverse_bytes, 4096)); };
  for (const V& op : ops) {
    uint64_t f = fig();
    if (f > cap) break;
    uint64_t allow = allowance_for(f, cap);
    uint64_t z = std::min(allow, View<V>::measure(op, 0, allow));
    c.op_bytes = sadd(c.op_bytes, z);
    // An op of 1000 bytes adds 1000 op bytes and 2000 inverse bytes; alone, with no further cost,
    // its figure is 1 + 1 + 1 = 3.
    c.inverse_bytes = sadd(c.inverse_bytes, smul(2, z));
    // Worked out anew because the op's own bytes have just used up part of the room under the cap.
    est.allowance = allowance_for(fig(), cap);
    c.inverse_bytes = sadd(c.inverse_bytes, est.op(op, z));
  }
  return c;
}

}  // namespace

// One unit per op, per started 4096 bytes of each byte count, and per started 64 later and held
// ops together. 3 ops with 5000 op bytes, 10000 inverse bytes and 70 later and held ops give 3 + 2
// + 3 + 2 = 10.
uint64_t Cost::figure() const noexcept {
  return sadd(sadd(sadd(ops, pages(op_bytes, 4096)), pages(inverse_bytes, 4096)), pages(sadd(later_ops, held_ops), 64));
}

// Estimates the JSON text length at fixed weights instead of writing the text. The running total
// is passed in and returned, so nested values share one allowance and the walk ends once it is
// reached. {"a":[1,true]} counts 2 for the braces, 3 + 2 for the key, 4 for the array and 24 + 5
// for its elements: 40.
uint64_t j_bytes(const J& v, uint64_t total, uint64_t allowance) {
  if (total >= allowance) return total;
  switch (v.kind()) {
    case J::Kind::Null: return sadd(total, 4);
    case J::Kind::Bool: return sadd(total, 5);
    case J::Kind::Number: return sadd(total, 24);
    case J::Kind::String: return add_string(v.as_string(), total, allowance);
    case J::Kind::Array: {
      const auto& a = v.as_array();
      total = sadd(total, sadd(a.size(), 2));
      for (const J& e : a) {
        if (total >= allowance) break;
        total = j_bytes(e, total, allowance);
      }
      return total;
    }
    case J::Kind::Object: {
      total = sadd(total, 2);
      for (auto it = v.as_object().iter(); !it.done(); it.next()) {
        // The 2 stands for the colon and the comma; the last member is charged a comma as well.
        total = sadd(add_string(it.key(), total, allowance), 2);
        total = j_bytes(it.value(), total, allowance);
        if (total >= allowance) break;
      }
      return total;
    }
  }
  return total;
}

// Must use the same weights as j_bytes, so that an op costs the same in either form.
uint64_t value_bytes(const qor_json::Value& v, uint64_t total, uint64_t allowance) {
  using qor_json::Type;
  if (total >= allowance) return total;
  switch (v.type()) {
    case Type::Null: return sadd(total, 4);
    case Type::Boolean: return sadd(total, 5);
    case Type::Number: return sadd(total, 24);
    case Type::String: return add_string(v.as_string(), total, allowance);
    case Type::Array: {
      const auto& a = v.as_array();
      total = sadd(total, sadd(a.size(), 2));
      for (const auto& e : a) {
        if (total >= allowance) break;
        total = value_bytes(e, total, allowance);
      }
      return total;
    }
    case Type::Object: {
      total = sadd(total, 2);
      for (const auto& m : v.as_object().members()) {
        total = sadd(add_string(m.key, total, allowance), 2);
        total = value_bytes(m.value, total, allowance);
        if (total >= allowance) break;
      }
      return total;
    }
  }
  return total;
}

std::pair<bool, uint64_t> bytes_capped(const std::vector<J>& values, uint64_t cap) {
  // Counting runs to one past the cap, enough to tell that it was exceeded. Adding 1 to kNoCap is
  // avoided because it could wrap.
  uint64_t limit = cap == kNoCap ? kNoCap : cap + 1;
  // Starts with the two brackets of a list, and each value adds its size and a comma. With a cap
  // of 10, two nulls give 2 + 5 + 5 = 12, cut to 11, and the answer is {false, 11}.
  uint64_t total = 2;
  if (limit > 2) {
    for (const J& v : values) {
      if (total >= limit) break;
      uint64_t s = j_bytes(v, 0, limit - total);
      total = sadd(total, sadd(std::min(limit - total, s), 1));
    }
  }
  total = std::min(limit, total);
  return {total <= cap, total};
}

Cost batch_cost(const J* doc, const std::vector<qor_json::Value>& ops, uint64_t cap) { return price(doc, ops, cap); }
Cost batch_cost_j(const J* doc, const std::vector<J>& ops, uint64_t cap) { return price(doc, ops, cap); }

namespace {
const J* history_doc(const history::History& h) { return h.doc() ? &*h.doc() : nullptr; }
}  // namespace

Cost apply_cost(const history::History& h, const std::vector<qor_json::Value>& ops, uint64_t cap) {
  Cost c = batch_cost(history_doc(h), ops, cap);
  // Set after pricing, so the stop at the cap inside price does not count these ops; the caller
  // sees them through figure.
  c.held_ops = h.log().redo_ops;
  return c;
}

std::optional<Cost> step_cost(const history::History& h, bool redo, uint64_t cap) {
  const history::LogEntry* e = h.top_row(redo ? history::Stack::Redo : history::Stack::Undo);
  // No row on the chosen stack means there is no step to price, which differs from a step of cost
  // zero.
  if (!e) return std::nullopt;
  // The step is priced as a batch made of the row's inverse ops, against the present document.
  Cost c = batch_cost_j(history_doc(h), e->inverse, cap);
  c.later_ops = redo ? 0 : h.later_ops(e->seq, true);
  c.held_ops = sadd(e->applied.size(), e->inverse.size());
  return c;
}

std::optional<Cost> undo_remote_cost(const history::History& h, std::optional<uint64_t> seq, uint64_t cap) {
  const history::LogEntry* e = h.remote_row(seq);
  if (!e) return std::nullopt;
  Cost c = batch_cost_j(history_doc(h), e->inverse, cap);
  c.later_ops = h.later_ops(e->seq, false);
  c.held_ops = h.log().redo_ops;
  return c;
}

Cost undo_remote_set_cost(const history::History& h, const std::vector<uint64_t>& seqs, uint64_t cap) {
  Cost c;
  c.held_ops = h.log().redo_ops;
  // Held ops are the same for the whole set, so their pages are worked out once and counted in the
  // stop test below.
  uint64_t p = pages(c.held_ops, 64);
  const auto& rows = h.log().rows;
  if (seqs.empty() || rows.empty()) return c;
  std::optional<uint64_t> lowest;
  for (uint64_t s : seqs) {
    uint64_t i = h.log().first_after(s, true);
    const history::Row* r = rows.at(i);
    // The lookup can land on a neighbouring row, so the number is compared again. Unknown numbers
    // and rows that are not remote are skipped without an error, while a number given twice is
    // priced twice.
    if (!r || r->entry->seq != s || r->entry->source != history::Source::Remote) continue;
    // Each row is priced by itself with the full cap, so a piece of the document touched by two
    // rows is charged in both.
    Cost part = batch_cost_j(history_doc(h), r->entry->inverse, cap);
    c.ops = sadd(c.ops, part.ops);
    c.op_bytes = sadd(c.op_bytes, part.op_bytes);
    c.inverse_bytes = sadd(c.inverse_bytes, part.inverse_bytes);
    lowest = lowest ? std::min(*lowest, s) : s;
    if (sadd(sadd(sadd(c.ops, pages(c.op_bytes, 4096)), pages(c.inverse_bytes, 4096)), p) > cap) break;
  }
  // Later ops are counted once, from the lowest row priced, because counting them for each row
  // would repeat the shared tail. After an early stop, that is the lowest row reached so far.
  c.later_ops = lowest ? h.later_ops(*lowest, false) : 0;
  return c;
}

}  // namespace qor_contract::cost
