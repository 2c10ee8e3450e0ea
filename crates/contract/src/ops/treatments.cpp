// The treatment catalogue, stored treatments, the lane's treatment list
// rules and the treatment ops.
#include <array>

#include "ops/common.hpp"
#include "qor_contract/omap.hpp"
#include "qor_contract/treatments.hpp"

namespace qor_contract::treatments {

namespace {

using K = ParamSpec::Kind;

constexpr std::array<std::string_view, 2> kCurves = {"exp", "linear"};

// With excl set, lo itself is not allowed but hi still is, so gap's beats range over (0, 16]. An
// empty def means the parameter has no default.
ParamSpec num(std::string_view key, std::string_view label, std::optional<double> def, double step, double lo,
              double hi, bool excl) {
  ParamSpec p;
  p.key = key, p.label = label, p.kind = K::Number, p.default_number = def, p.step = step, p.min = lo, p.max = hi;
  p.min_exclusive = excl;
  return p;
}
// Sets neither step nor min_exclusive, so these keep what ParamSpec gives them. The range check in
// norm_treatment_params includes both ends for whole numbers.
ParamSpec whole(std::string_view key, std::string_view label, std::optional<double> def, double lo, double hi) {
  ParamSpec p;
  p.key = key, p.label = label, p.kind = K::Whole, p.default_number = def, p.min = lo, p.max = hi;
  return p;
}
// options is a view of kCurves, which has static storage and so outlives the spec.
ParamSpec curve(std::string_view def) {
  ParamSpec p;
  p.key = "curve", p.label = "Curve", p.kind = K::Choice, p.options = kCurves, p.default_option = def;
  return p;
}

// Owns the parameter arrays that the rows point into. Each row holds a span over a sibling member,
// so an instance must not be copied or moved: the spans would still point into the old one.
// tables() keeps the one instance in place.
struct Tables {
  std::array<ParamSpec, 1> stutter{whole("repeats", "Repeats", 8, 2, 16)};
  std::array<ParamSpec, 1> gap{num("beats", "Silent tail (beats)", std::nullopt, 0.25, 0, 16, true)};
  std::array<ParamSpec, 4> hp{whole("bars", "Bars", 1, 1, 64), num("start_hz", "Start (Hz)", 20, 10, 20, 20000, false),
                              num("end_hz", "End (Hz)", 1200, 10, 20, 20000, false), curve("exp")};
  std::array<ParamSpec, 4> lp{whole("bars", "Bars", 1, 1, 64),
                              num("start_hz", "Start (Hz)", 16000, 10, 20, 20000, false),
                              num("end_hz", "End (Hz)", 500, 10, 20, 20000, false), curve("exp")};
  std::array<ParamSpec, 1> tape{num("beats", "Stop (beats)", std::nullopt, 0.25, 0, 16, true)};
  // bars has no default because the length of a loop falls back to window_bars; treatment_bars
  // follows that order.
  std::array<ParamSpec, 3> loop{whole("bars", "Bars", std::nullopt, 1, 4096), whole("window_bars", "Window (bars)", 1, 1, 64),
                                whole("src_bar", "Source bar", std::nullopt, 1, 4096)};
  std::array<ParamSpec, 7> crash{num("hit_beats", "Hit length (beats)", 1, 0.25, 0, 16, true),
                                 whole("taps", "Echo taps", 4, 0, 16),
                                 num("spacing_beats", "Tap spacing (beats)", 0.75, 0.25, 0, 16, true),
                                 num("decay", "Echo decay", 0.55, 0.05, 0, 1, false),
                                 num("room_size", "Room size", 0.85, 0.05, 0, 1, false),
                                 num("damping", "Damping", 0.35, 0.05, 0, 1, false),
                                 num("wet", "Wet", 0.6, 0.05, 0, 1, false)};
  std::array<ParamSpec, 7> impact{num("hit_beats", "Hit length (beats)", 1, 0.25, 0, 16, true),
                                  whole("taps", "Echo taps", 4, 0, 16),
                                  num("spacing_beats", "Tap spacing (beats)", 0.75, 0.25, 0, 16, true),
                                  num("decay", "Echo decay", 0.6, 0.05, 0, 1, false),
                                  num("room_size", "Room size", 0.85, 0.05, 0, 1, false),
                                  num("damping", "Damping", 0.35, 0.05, 0, 1, false),
                                  num("wet", "Wet", 0.6, 0.05, 0, 1, false)};
  // Used by two rows, asset_hit and asset_shot, so a change here affects both.
  std::array<ParamSpec, 2> hit{num("hit_beats", "Length (beats)", 8, 0.25, 0, 256, true),
                               num("gain_db", "Gain (dB)", 0, 0.5, -24, 24, false)};
  std::array<ParamSpec, 2> riser{num("beats", "Length (beats)", 8, 0.25, 0, 256, true),
                                 num("gain_db", "Gain (dB)", 0, 0.5, -24, 24, false)};
  // The size has to match the list in the constructor. Extra rows do not compile, but missing ones
  // would leave default-built specs at the end that catalogue() would hand out.
  std::array<TreatmentSpec, 15> rows;

  Tables() {
    // The columns are mostly plain strings, so swapping two of them still compiles. The order is
    // type, mode, source, anchor, label, short label, parameters.
    auto row = [](std::string_view t, std::string_view mode, std::string_view src, std::string_view anchor,
                  std::string_view label, std::string_view sc, std::span<const ParamSpec> params) {
      return TreatmentSpec{t, mode, src, anchor, label, sc, params};
    };
    // The mode column has an effect in this code: treatment_list_rules forbids overlaps among
    // "replace" rows and lets "add" rows share bars. asset_riser is the one row anchored at "end".
    rows = {row("fill_roll8", "replace", "layer", "start", "Roll \u215b", "R8", {}),
            row("fill_roll16", "replace", "layer", "start", "Roll 1/16", "R16", {}),
            row("fill_accel", "replace", "layer", "start", "Accelerating roll", "RA", {}),
            row("stutter", "replace", "layer", "start", "Stutter", "St", stutter),
            row("reverse_bar", "replace", "layer", "start", "Reverse", "Rv", {}),
            row("gap", "replace", "layer", "start", "Gap", "Gp", gap),
            row("hp_sweep", "replace", "layer", "start", "High-pass sweep", "HP", hp),
            row("lp_sweep", "replace", "layer", "start", "Low-pass sweep", "LP", lp),
            row("tape_stop", "replace", "layer", "start", "Tape stop", "TS", tape),
            row("loop", "replace", "layer", "start", "Bar loop", "Lp", loop),
            row("crash_wash", "add", "layer", "start", "Crash wash", "CW", crash),
            row("impact_hit", "add", "layer", "start", "Impact", "Im", impact),
            row("asset_hit", "add", "asset", "start", "Asset hit", "H", hit),
            row("asset_shot", "add", "asset", "start", "Asset shot", "Sh", hit),
            row("asset_riser", "add", "asset", "end", "Asset riser", "Ri", riser)};
  }
};

// Built on first use and kept until the program ends, so the spans and pointers given out by
// catalogue and treatment_spec can be held without copying.
const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::span<const TreatmentSpec> catalogue() noexcept { return tables().rows; }

// Matches the type text exactly and returns nullptr for an unknown type, which norm_treatment
// turns into an error and treatment_list_rules skips.
const TreatmentSpec* treatment_spec(std::string_view type) noexcept {
  for (const auto& r : tables().rows)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace qor_contract::treatments

namespace qor_contract::ops {

namespace {

// NaN stands for a missing or non-numeric bar. compare_treatments relies on this: a NaN difference
// is neither below nor above zero.
double bar_of(const J& t) {
  const J* b = t.get("bar");
  return b && b->is_number() ? b->as_number() : std::nan("");
}

std::string id_text(const J& t) {
  const J* id = t.get("id");
  if (id && id->is_string()) return id->as_string();
  return js::js_str(id);
}

// Checks the given parameters against the spec without filling in defaults, so a stored treatment
// holds just what was set. A missing, null or empty params object gives an empty optional.
R<Opt> norm_treatment_params(const treatments::TreatmentSpec& spec, const J* v) {
  using K = treatments::ParamSpec::Kind;
  if (is_nullish(v)) return Opt();
  if (!v->is_object()) return invalid("treatment params must be an object");
  std::vector<std::pair<std::string, J>> kept;
  for (auto it = v->as_object().iter(); !it.done(); it.next()) {
    const std::string& key = it.key();
    const J& val = it.value();
    const treatments::ParamSpec* p = nullptr;
    for (const auto& ps : spec.params)
      if (ps.key == key) p = &ps;
    // An unknown key is an error and not passed through, unlike extra fields on the treatment
    // itself, which norm_treatment keeps.
    if (!p) return invalid(fmt::format("{} has no param {}", spec.type, key));
    if (p->kind == K::Choice) {
      bool ok = false;
      if (val.is_string())
        for (auto o : p->options) ok = ok || o == val.as_string();
      if (!ok) {
        std::string opts;
        for (auto o : p->options) opts += (opts.empty() ? "" : ", ") + std::string(o);
        return invalid(fmt::format("{}.{} must be one of {}", spec.type, key, opts));
      }
    } else {
      if (!finite_num(&val)) return invalid(fmt::format("{}.{} must be a finite number", spec.type, key));
      double x = val.as_number();
      // whole is the number test from this namespace here, not the spec builder of the same name
      // above.
      if (p->kind == K::Whole && !whole(x)) return invalid(fmt::format("{}.{} must be a whole number", spec.type, key));
      bool excl = p->kind == K::Number && p->min_exclusive;
      // The lower bound may be open, the upper one is always closed. For gap, beats 0 is refused
      // and 16 passes; for stutter, repeats 2 and 16 both pass. The message shows the matching
      // bracket, as in "(0, 16]".
      if ((excl ? x <= p->min : x < p->min) || x > p->max)
        return invalid(fmt::format("{}.{} must be in {}{}, {}]", spec.type, key, excl ? "(" : "[", nstr(p->min), nstr(p->max)));
    }
    kept.emplace_back(key, val);
  }
  if (kept.empty()) return Opt();
  return Opt(sorted_record(std::move(kept)));
}

// (first bar, last bar) of a treatment.
std::pair<double, double> treatment_bars(const J& t) {
  // A pair of NaN makes any later comparison with this treatment false.
  if (!t.is_object()) return {std::nan(""), std::nan("")};
  double first = std::trunc(num_or_nan(t.get("bar")));
  std::string type = is_str(t.get("type")) ? t.get("type")->as_string() : std::string();
  const J* params = t.get("params");
  // A parameter that is missing or not a finite number counts as not set, so the caller's fallback
  // applies.
  auto param = [&](std::string_view k) -> std::optional<double> {
    const J* v = params ? params->get(k) : nullptr;
    if (finite_num(v)) return v->as_number();
    return std::nullopt;
  };
  // Loops and sweeps can cover more than one bar; other types count as one, including those
  // measured in beats. A loop at bar 5 with bars 4 covers 5 to 8. Without bars but with
  // window_bars 2 it covers 5 to 6.
  double span = 1;
  if (type == "loop")
    span = param("bars").value_or(param("window_bars").value_or(1));
  else if (type == "lp_sweep" || type == "hp_sweep")
    span = param("bars").value_or(1);
  // Fractions are cut off and anything below 1 becomes 1, so the last bar is never before the
  // first. The neighbour check in treatment_list_rules depends on that.
  span = std::trunc(span);
  if (span < 1) span = 1;
  return {first, first + span - 1};
}

}  // namespace

// Orders by bar, then by id in UTF-16 order, so treatments on the same bar have a fixed order that
// does not depend on when they were added. If either bar is NaN, the id alone decides.
std::weak_ordering compare_treatments(const js::J& a, const js::J& b) {
  double d = bar_of(a) - bar_of(b);
  if (d < 0) return std::weak_ordering::less;
  if (d > 0) return std::weak_ordering::greater;
  auto o = omap::utf16_cmp(id_text(a), id_text(b));
  return o < 0 ? std::weak_ordering::less : o > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

R<J> norm_treatment(const J* v) {
  if (!is_obj(v)) return invalid("treatment must be an object");
  QOR_TRY(id, norm_id(v->get("id"), "treatment id"));
  const J* type = v->get("type");
  // The type is looked up before the parameters, because the spec decides which keys and ranges
  // are valid. A type that is not a string takes the same error path as an unknown one.
  const treatments::TreatmentSpec* spec = is_str(type) ? treatments::treatment_spec(type->as_string()) : nullptr;
  if (!spec) return invalid(fmt::format("unknown treatment type {}", json_text(type)));
  if (!whole_in(v->get("bar"), 1, kMaxBars)) return invalid("treatment bar must be a whole bar number \u2265 1");
  QOR_TRY(params, norm_treatment_params(*spec, v->get("params")));
  J out = lit({{"id", s(id)}, {"type", *type}, {"bar", *v->get("bar")}, {"params", params}});
  // Fields outside the four known ones are carried over, so extra data on a treatment survives
  // normalising.
  extend(out.as_object(), extras_of(v->as_object(), {"id", "type", "bar", "params"}));
  return out;
}

// Checks a whole lane's list and returns a sorted copy. The first broken rule is reported, in the
// order size, duplicate id, overlap.
R<js::Array> treatment_list_rules(const js::Array& list) {
  if (list.size() > 64) return invalid(fmt::format("at most {} treatments on one lane", 64));
  for (size_t i = 0; i < list.size(); ++i) {
    const J* id = list[i].is_object() ? list[i].get("id") : nullptr;
    // Compares with the entries before it, so each pair is tested once. The list is already
    // limited to 64, which keeps this at 2016 comparisons at most.
    for (size_t j = 0; j < i; ++j) {
      const J* other = list[j].is_object() ? list[j].get("id") : nullptr;
      if (js::strict_eq(id, other)) return invalid(fmt::format("duplicate treatment id {}", js::js_str(id)));
    }
  }
  struct Span {
    size_t index;
    double first, last;
  };
  std::vector<Span> spans;
  for (size_t i = 0; i < list.size(); ++i) {
    const J& t = list[i];
    // Entries without a usable type, of an unknown type or of an "add" type take no part in the
    // overlap rule.
    if (!t.is_object() || !is_str(t.get("type"))) continue;
    const auto* spec = treatments::treatment_spec(t.get("type")->as_string());
    if (!spec || spec->mode != "replace") continue;
    auto [f, l] = treatment_bars(t);
    spans.push_back({i, f, l});
  }
  // Once sorted by first bar, it is enough to compare neighbours: if each span starts after the
  // one before it ends, no two spans can overlap.
  js::js_sort(spans, [](const Span& a, const Span& b) { return a.first - b.first < 0; });
  for (size_t i = 1; i < spans.size(); ++i) {
    const J& later = list[spans[i].index];
    const J& earlier = list[spans[i - 1].index];
    // Touching on the same bar counts as an overlap. An hp_sweep at bar 1 with bars 4 covers 1 to
    // 4, so a stutter at bar 4 is refused and one at bar 5 passes. The negated form also refuses a
    // span whose bars are NaN, since that comparison is false.
    if (!(spans[i].first > spans[i - 1].last))
      return invalid(fmt::format("treatment {} ({}) overlaps {} ({})", js::js_str(later.get("id")),
                                 js::js_str(later.get("type")), js::js_str(earlier.get("id")),
                                 js::js_str(earlier.get("type"))));
  }
  js::Array sorted = list;
  js::js_sort(sorted, [](const J& a, const J& b) { return compare_treatments(a, b) < 0; });
  return sorted;
}

// Handles two ops: set_treatment in the first branch, and any other name as a clear. vid and lane
// point into variant, which therefore has to stay unchanged until the end.
R<Outcome> op_treatment(std::string_view name, const J* doc_in, const J& op, const Env* env) {
  QOR_TRY(doc, require_doc(doc_in));
  QOR_TRY(variant, get_variant(doc, op.get("variantId")));
  QOR_TRY(track, norm_id(op.get("trackId"), "trackId"));
  const J* vid = variant.get("id");
  const J* layers = variant.get("layers");
  const J* lane = is_obj(layers) ? layers->get(track) : nullptr;
  if (name == "set_treatment") {
    // Only setting needs the track. The clear path below skips this check, so a treatment can be
    // removed from a lane whose track would fail it.
    QOR_CHECK(Env::require_track(env, track));
    QOR_TRY(t, norm_treatment(op.get("treatment")));
    const J* id = t.get("id");
    const J* list_v = is_obj(lane) ? lane->get("treatments") : nullptr;
    static const js::Array kNone;
    const js::Array& list = is_arr(list_v) ? list_v->as_array() : kNone;
    const J* old = nullptr;
    js::Array next;
    for (const J& e : list) {
      // An entry with the same id is replaced, not duplicated. All matches are left out of next,
      // and the first one is what the inverse restores.
      bool same = e.is_object() && js::strict_eq(e.get("id"), id);
      if (same && !old) old = &e;
      if (!same) next.push_back(e);
    }
    // t is copied, not moved, because id points into it and the applied op needs it again below.
    next.push_back(t);
    std::vector<J> inv;
    // Undoing a replacement sets the old treatment again under the same id; undoing an addition
    // clears the new id.
    if (old)
      inv.push_back(lane_op("set_treatment", vid, track, {{"treatment", *old}}));
    else
      inv.push_back(lane_op("clear_treatment", vid, track, {{"treatmentId", *id}}));
    QOR_TRY(new_lane, lane_with(lane, {{"treatments", J(std::move(next))}}));
    QOR_TRY(d, put_lane(doc, variant, track, new_lane));
    return Outcome{std::move(inv), lane_op("set_treatment", vid, track, {{"treatment", t}}), std::move(d)};
  }
  QOR_TRY(tid, norm_id(op.get("treatmentId"), "treatmentId"));
  J tid_j = s(tid);
  J applied = lane_op("clear_treatment", vid, track, {{"treatmentId", tid_j}});
  const J* live = js::truthy(lane) ? lane : nullptr;
  const J* list_v = is_obj(live) ? live->get("treatments") : nullptr;
  const J* old = nullptr;
  js::Array next;
  if (is_arr(list_v)) {
    for (const J& e : list_v->as_array()) {
      bool same = e.is_object() && js::strict_eq(e.get("id"), &tid_j);
      if (same && !old) old = &e;
      if (!same) next.push_back(e);
    }
  }
  // Clearing an id that is not on the lane succeeds with an unchanged document and no inverse. The
  // rest can then rely on both live and old being set.
  if (!live || !old) return Outcome{{}, std::move(applied), J(doc)};
  std::vector<J> inv;
  inv.push_back(lane_op("set_treatment", vid, track, {{"treatment", *old}}));
  QOR_TRY(new_lane, lane_with(live, {{"treatments", J(std::move(next))}}));
  QOR_TRY(d, put_lane(doc, variant, track, new_lane));
  return Outcome{std::move(inv), std::move(applied), std::move(d)};
}

}  // namespace qor_contract::ops
