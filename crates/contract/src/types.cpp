/*
 * Converts the arrangement document, dropped-op reports and treatment steps between C++ types and
 * JSON. Decoding pairs a shape, which lists a struct's keys, with a callback that stores the value
 * for one key index through into. Writing goes the other way: to_value builds the document from
 * the val overloads, while to_json and write_json cover reports and steps. The shapes, the
 * callbacks' case numbers and the val functions must agree on the keys, and the two reason tables
 * must follow the order of DropReason.
 */
#include "qor_contract/types.hpp"

#include <cmath>

#include "qor_contract/canonical.hpp"

namespace qor_contract::types {

using decode::Field;
using decode::into;
using decode::Shape;
using decode::Tag;
using Json = qor_json::Value;

// Defines a static field table and the Shape built on it. A field's place in the list is the index
// its callback receives, so inserting one in the middle means renumbering the cases in the
// matching decode. Fields marked false may be absent, and the writers leave them out when unset.
#define QOR_SHAPE(Type, with, ...)                      \
  static constexpr Field Type##_fields[] = {__VA_ARGS__}; \
  static constexpr Shape Type##_shape{"struct " #Type, with, Type##_fields}

QOR_SHAPE(SubBarPoint, "struct SubBarPoint with 2 elements", {"bar", true}, {"atBeats", true});
QOR_SHAPE(PhaseSegment, "struct PhaseSegment with 2 elements", {"fromBar", true}, {"offsetBeats", true});
QOR_SHAPE(SubBarPhaseSegment, "struct SubBarPhaseSegment with 3 elements", {"fromBar", true}, {"atBeats", true},
          {"offsetBeats", true});
QOR_SHAPE(GainPoint, "struct GainPoint with 2 elements", {"beat", true}, {"db", true});
// The text is empty for the shapes that have no required field: this one, LayerLane, TrackState
// and ArrangementLayout. In the others it states the field count, which must be kept in step by
// hand.
QOR_SHAPE(SubBarLane, "", {"play", false}, {"splits", false}, {"phaseSegments", false});
QOR_SHAPE(ClipSettings, "struct ClipSettings with 7 elements", {"bar", true}, {"atBeats", true}, {"gainDb", false},
          {"fadeInBeats", false}, {"fadeOutBeats", false}, {"fadeInCurve", false}, {"fadeOutCurve", false});
QOR_SHAPE(Treatment, "struct Treatment with 4 elements", {"id", true}, {"type", true}, {"bar", true},
          {"params", false});
QOR_SHAPE(LayerLane, "", {"play", false}, {"fadeInBeats", false}, {"fadeOutBeats", false}, {"gainDb", false},
          {"phase", false}, {"phaseOffsetBeats", false}, {"phaseSegments", false}, {"fadeInCurve", false},
          {"fadeOutCurve", false}, {"gainEnvelope", false}, {"splits", false}, {"treatments", false},
          {"subBar", false}, {"clips", false});
QOR_SHAPE(Variant, "struct Variant with 7 elements", {"id", true}, {"sceneId", true}, {"name", false},
          {"lengthBars", true}, {"newLayers", true}, {"layers", true}, {"inLibrary", false});
QOR_SHAPE(Instance, "struct Instance with 6 elements", {"id", true}, {"orderKey", true}, {"variantId", true},
          {"label", false}, {"color", false}, {"altPicks", false});
QOR_SHAPE(TrackState, "", {"muted", false}, {"soloed", false});
QOR_SHAPE(SceneGain, "struct SceneGain with 3 elements", {"gainDb", true}, {"source", true}, {"match", false});
QOR_SHAPE(ArrangementLayout, "", {"sceneOrder", false}, {"trackOrder", false});
QOR_SHAPE(ArrangementDoc, "struct ArrangementDoc with 10 elements", {"schema", true}, {"id", true},
          {"projectId", true}, {"name", true}, {"instances", true}, {"variants", true}, {"trackStates", false},
          {"sceneGains", false}, {"layout", false}, {"pickupBars", false});
QOR_SHAPE(DroppedOp, "struct DroppedOp with 4 elements", {"index", true}, {"op", true}, {"reason", true},
          {"detail", false});
#undef QOR_SHAPE

namespace {
// Runs a structure decoding whose field callback fills `out`.
template <class T, class F>
Result<T> run(const Json& v, const Shape& shape, F&& field) {
  // Filled in place by the callback and returned only if the whole decode succeeds, so a caller
  // does not see a half-filled struct. A field the callback is not called for keeps its initial
  // value.
  T out{};
  auto r = decode::decode_struct(v, shape, [&](size_t i, const Json& f) { return field(out, i, f); });
  if (!r) return std::unexpected(r.error());
  return out;
}
}  // namespace

// Takes a plain string, or an object whose mask member is a string. Other members beside mask are
// ignored, and a mask of another type ends in the same error as a number or an array.
Result<LayerPlay> decode(Tag<LayerPlay>, const Json& v) {
  if (v.is_string()) return LayerPlay{std::string(v.as_string())};
  if (v.is_object()) {
    const Json* m = v.find("mask");
    if (m && m->is_string()) return LayerPlay{LayerPlay::Mask{std::string(m->as_string())}};
  }
  return decode::fail("data did not match any variant of untagged enum LayerPlay");
}

// A number is stored as a double whichever form it was read in, so 3 and 3.0 give the same Param;
// booleans, null and containers are refused.
Result<Param> decode(Tag<Param>, const Json& v) {
  if (v.is_number()) return Param{*v.get_double()};
  if (v.is_string()) return Param{std::string(v.as_string())};
  return decode::fail("data did not match any variant of untagged enum Param");
}

// Index 0 is bar and whatever else arrives is atBeats. The last branch in these callbacks has no
// test of its own, so a field added to a shape without a branch would overwrite the last member.
Result<SubBarPoint> decode(Tag<SubBarPoint>, const Json& v) {
  return run<SubBarPoint>(v, SubBarPoint_shape, [](SubBarPoint& o, size_t i, const Json& f) {
    return i == 0 ? into(o.bar, f) : into(o.at_beats, f);
  });
}

Result<PhaseSegment> decode(Tag<PhaseSegment>, const Json& v) {
  return run<PhaseSegment>(v, PhaseSegment_shape, [](PhaseSegment& o, size_t i, const Json& f) {
    return i == 0 ? into(o.from_bar, f) : into(o.offset_beats, f);
  });
}

Result<SubBarPhaseSegment> decode(Tag<SubBarPhaseSegment>, const Json& v) {
  return run<SubBarPhaseSegment>(v, SubBarPhaseSegment_shape, [](SubBarPhaseSegment& o, size_t i, const Json& f) {
    return i == 0 ? into(o.from_bar, f) : i == 1 ? into(o.at_beats, f) : into(o.offset_beats, f);
  });
}

Result<GainPoint> decode(Tag<GainPoint>, const Json& v) {
  return run<GainPoint>(v, GainPoint_shape, [](GainPoint& o, size_t i, const Json& f) {
    return i == 0 ? into(o.beat, f) : into(o.db, f);
  });
}

Result<SubBarLane> decode(Tag<SubBarLane>, const Json& v) {
  return run<SubBarLane>(v, SubBarLane_shape, [](SubBarLane& o, size_t i, const Json& f) {
    return i == 0 ? into(o.play, f) : i == 1 ? into(o.splits, f) : into(o.phase_segments, f);
  });
}

Result<ClipSettings> decode(Tag<ClipSettings>, const Json& v) {
  return run<ClipSettings>(v, ClipSettings_shape, [](ClipSettings& o, size_t i, const Json& f) -> Result<void> {
    switch (i) {
      case 0: return into(o.bar, f);
      case 1: return into(o.at_beats, f);
      case 2: return into(o.gain_db, f);
      case 3: return into(o.fade_in_beats, f);
      case 4: return into(o.fade_out_beats, f);
      case 5: return into(o.fade_in_curve, f);
      default: return into(o.fade_out_curve, f);
    }
  });
}

Result<Treatment> decode(Tag<Treatment>, const Json& v) {
  return run<Treatment>(v, Treatment_shape, [](Treatment& o, size_t i, const Json& f) -> Result<void> {
    switch (i) {
      case 0: return into(o.id, f);
      case 1: return into(o.type, f);
      case 2: return into(o.bar, f);
      default: return into(o.params, f);
    }
  });
}

// The case numbers follow LayerLane_shape, not the struct's declaration. Reordering the shape
// alone would send values to the wrong members, and the compiler would not notice.
Result<LayerLane> decode(Tag<LayerLane>, const Json& v) {
  return run<LayerLane>(v, LayerLane_shape, [](LayerLane& o, size_t i, const Json& f) -> Result<void> {
    switch (i) {
      case 0: return into(o.play, f);
      case 1: return into(o.fade_in_beats, f);
      case 2: return into(o.fade_out_beats, f);
      case 3: return into(o.gain_db, f);
      case 4: return into(o.phase, f);
      case 5: return into(o.phase_offset_beats, f);
      case 6: return into(o.phase_segments, f);
      case 7: return into(o.fade_in_curve, f);
      case 8: return into(o.fade_out_curve, f);
      case 9: return into(o.gain_envelope, f);
      case 10: return into(o.splits, f);
      case 11: return into(o.treatments, f);
      case 12: return into(o.sub_bar, f);
      default: return into(o.clips, f);
    }
  });
}

// name and inLibrary may be missing; inLibrary is then unset rather than false, and val leaves it
// out again.
Result<Variant> decode(Tag<Variant>, const Json& v) {
  return run<Variant>(v, Variant_shape, [](Variant& o, size_t i, const Json& f) -> Result<void> {
    switch (i) {
      case 0: return into(o.id, f);
      case 1: return into(o.scene_id, f);
      case 2: return into(o.name, f);
      case 3: return into(o.length_bars, f);
      case 4: return into(o.new_layers, f);
      case 5: return into(o.layers, f);
      default: return into(o.in_library, f);
    }
  });
}

// label, color and altPicks may be missing. The variantId is not matched against the document's
// variants here.
Result<Instance> decode(Tag<Instance>, const Json& v) {
  return run<Instance>(v, Instance_shape, [](Instance& o, size_t i, const Json& f) -> Result<void> {
    switch (i) {
      case 0: return into(o.id, f);
      case 1: return into(o.order_key, f);
      case 2: return into(o.variant_id, f);
      case 3: return into(o.label, f);
      case 4: return into(o.color, f);
      default: return into(o.alt_picks, f);
    }
  });
}

Result<TrackState> decode(Tag<TrackState>, const Json& v) {
  return run<TrackState>(v, TrackState_shape, [](TrackState& o, size_t i, const Json& f) {
    return i == 0 ? into(o.muted, f) : into(o.soloed, f);
  });
}

Result<SceneGain> decode(Tag<SceneGain>, const Json& v) {
  return run<SceneGain>(v, SceneGain_shape, [](SceneGain& o, size_t i, const Json& f) {
    return i == 0 ? into(o.gain_db, f) : i == 1 ? into(o.source, f) : into(o.match, f);
  });
}

Result<ArrangementLayout> decode(Tag<ArrangementLayout>, const Json& v) {
  return run<ArrangementLayout>(v, ArrangementLayout_shape, [](ArrangementLayout& o, size_t i, const Json& f) {
    return i == 0 ? into(o.scene_order, f) : into(o.track_order, f);
  });
}

// Top of the document decode: instances, variants and the other nested parts go through into, and
// an error in one of them fails the whole document. The four members from trackStates on are
// optional.
Result<ArrangementDoc> decode(Tag<ArrangementDoc>, const Json& v) {
  return run<ArrangementDoc>(v, ArrangementDoc_shape, [](ArrangementDoc& o, size_t i, const Json& f) -> Result<void> {
    switch (i) {
      case 0: return into(o.schema, f);
      case 1: return into(o.id, f);
      case 2: return into(o.project_id, f);
      case 3: return into(o.name, f);
      case 4: return into(o.instances, f);
      case 5: return into(o.variants, f);
      case 6: return into(o.track_states, f);
      case 7: return into(o.scene_gains, f);
      case 8: return into(o.layout, f);
      default: return into(o.pickup_bars, f);
    }
  });
}

// ---- JSON form ----

namespace {

using qor_json::Array;
using qor_json::Object;

// Separate overloads keep a bool a JSON boolean instead of a number. Do not pass a string literal
// to val: it would convert to bool in preference to std::string.
Json val(double d) { return Json(d); }
Json val(bool b) { return Json(b); }
Json val(const std::string& s) { return Json(s); }
// For members already held as JSON, so that opt and the templates can treat them like the rest.
Json val(const Json& v) { return v; }
// Mirrors decode: the text form gives a plain string, the mask form an object with the single
// member mask.
Json val(const LayerPlay& p) {
  if (const auto* t = std::get_if<Text>(&p.v)) return Json(*t);
  return Json(Object{{"mask", Json(std::get<LayerPlay::Mask>(p.v).mask)}});
}
Json val(const Param& p) {
  if (const auto* d = std::get_if<double>(&p.v)) return Json(*d);
  return Json(std::get<Text>(p.v));
}
// Declared before the templates below, which call them for their elements.
Json val(const SubBarLane& l);
Json val(const ClipSettings& c);
Json val(const Treatment& t);
Json val(const LayerLane& l);
Json val(const Variant& v);
Json val(const Instance& i);
Json val(const TrackState& t);
Json val(const SceneGain& g);
Json val(const ArrangementLayout& l);
Json val(const SubBarPoint& o) { return Json(Object{{"bar", val(o.bar)}, {"atBeats", val(o.at_beats)}}); }
Json val(const PhaseSegment& o) {
  return Json(Object{{"fromBar", val(o.from_bar)}, {"offsetBeats", val(o.offset_beats)}});
}
Json val(const SubBarPhaseSegment& o) {
  return Json(Object{{"fromBar", val(o.from_bar)}, {"atBeats", val(o.at_beats)}, {"offsetBeats", val(o.offset_beats)}});
}
Json val(const GainPoint& o) { return Json(Object{{"beat", val(o.beat)}, {"db", val(o.db)}}); }

template <class T>
Json val(const std::vector<T>& list) {
  Array out;
  out.reserve(list.size());
  for (const auto& e : list) out.push_back(val(e));
  return Json(std::move(out));
}
template <class T>
Json val(const Map<T>& map) {
  Object out;
  for (auto it = map.iter(); !it.done(); it.next()) out.insert_or_assign(it.key(), val(it.value()));
  return Json(std::move(out));
}

// An unset member is left out, not written as null, so a key that was missing on the way in is
// missing on the way out. A value that is set to false or 0 is still written, because the test is
// on the optional and not on its content.
template <class T>
void opt(Object& o, const char* key, const std::optional<T>& v) {
  if (v) o.insert_or_assign(key, val(*v));
}

Json val(const SubBarLane& l) {
  Object o;
  opt(o, "play", l.play);
  opt(o, "splits", l.splits);
  opt(o, "phaseSegments", l.phase_segments);
  return Json(std::move(o));
}
Json val(const ClipSettings& c) {
  Object o{{"bar", val(c.bar)}, {"atBeats", val(c.at_beats)}};
  opt(o, "gainDb", c.gain_db);
  opt(o, "fadeInBeats", c.fade_in_beats);
  opt(o, "fadeOutBeats", c.fade_out_beats);
  opt(o, "fadeInCurve", c.fade_in_curve);
  opt(o, "fadeOutCurve", c.fade_out_curve);
  return Json(std::move(o));
}
Json val(const Treatment& t) {
  Object o{{"id", val(t.id)}, {"type", val(t.type)}, {"bar", val(t.bar)}};
  opt(o, "params", t.params);
  return Json(std::move(o));
}
// Follows the order of LayerLane_shape. A new lane member needs a line here, an entry in the shape
// and a case in decode; without the line here it would be read and then lost on writing.
Json val(const LayerLane& l) {
  Object o;
  opt(o, "play", l.play);
  opt(o, "fadeInBeats", l.fade_in_beats);
  opt(o, "fadeOutBeats", l.fade_out_beats);
  opt(o, "gainDb", l.gain_db);
  opt(o, "phase", l.phase);
  opt(o, "phaseOffsetBeats", l.phase_offset_beats);
  opt(o, "phaseSegments", l.phase_segments);
  opt(o, "fadeInCurve", l.fade_in_curve);
  opt(o, "fadeOutCurve", l.fade_out_curve);
  opt(o, "gainEnvelope", l.gain_envelope);
  opt(o, "splits", l.splits);
  opt(o, "treatments", l.treatments);
  opt(o, "subBar", l.sub_bar);
  opt(o, "clips", l.clips);
  return Json(std::move(o));
}
Json val(const Variant& v) {
  Object o{{"id", val(v.id)}, {"sceneId", val(v.scene_id)}};
  opt(o, "name", v.name);
  // The optional name comes before lengthBars, so the remaining members are added one at a time to
  // keep the order of Variant_shape.
  o.insert_or_assign("lengthBars", val(v.length_bars));
  o.insert_or_assign("newLayers", val(v.new_layers));
  o.insert_or_assign("layers", val(v.layers));
  opt(o, "inLibrary", v.in_library);
  return Json(std::move(o));
}
Json val(const Instance& i) {
  Object o{{"id", val(i.id)}, {"orderKey", val(i.order_key)}, {"variantId", val(i.variant_id)}};
  opt(o, "label", i.label);
  opt(o, "color", i.color);
  opt(o, "altPicks", i.alt_picks);
  return Json(std::move(o));
}
Json val(const TrackState& t) {
  Object o;
  opt(o, "muted", t.muted);
  opt(o, "soloed", t.soloed);
  return Json(std::move(o));
}
Json val(const SceneGain& g) {
  Object o{{"gainDb", val(g.gain_db)}, {"source", val(g.source)}};
  opt(o, "match", g.match);
  return Json(std::move(o));
}
Json val(const ArrangementLayout& l) {
  Object o;
  opt(o, "sceneOrder", l.scene_order);
  opt(o, "trackOrder", l.track_order);
  return Json(std::move(o));
}

}  // namespace

// The six required members go in first, then the four optional ones. An empty instances or
// variants map is still written, as an empty object, while an unset layout is left out.
qor_json::Value to_value(const ArrangementDoc& d) {
  Object o{{"schema", val(d.schema)},       {"id", val(d.id)},
           {"projectId", val(d.project_id)}, {"name", val(d.name)},
           {"instances", val(d.instances)},  {"variants", val(d.variants)}};
  opt(o, "trackStates", d.track_states);
  opt(o, "sceneGains", d.scene_gains);
  opt(o, "layout", d.layout);
  opt(o, "pickupBars", d.pickup_bars);
  return Json(std::move(o));
}

// ---- Dropped-op report ----

namespace {
// The position here is the numeric value of the DropReason, used both ways: reason_of turns an
// index into the enum and wire_name turns it back. variant_in_use sits at index 7, as does
// VariantInUse in kDisplay; a new reason must take the same place in both tables and in the enum.
constexpr std::string_view kWire[] = {"no_arrangement",   "arrangement_exists", "wrong_arrangement",
                                      "unknown_instance", "instance_exists",    "unknown_variant",
                                      "variant_exists",   "variant_in_use",     "unknown_track",
                                      "unknown_scene",    "invalid"};
constexpr std::string_view kDisplay[] = {"NoArrangement",  "ArrangementExists", "WrongArrangement", "UnknownInstance",
                                         "InstanceExists", "UnknownVariant",    "VariantExists",    "VariantInUse",
                                         "UnknownTrack",   "UnknownScene",      "Invalid"};

// Matches exactly, including case, so variant_in_use is found and VariantInUse is not. An unknown
// text fails with a message that quotes it and lists the accepted names.
Result<DropReason> reason_of(const std::string& text) {
  for (size_t i = 0; i < std::size(kWire); ++i)
    if (kWire[i] == text) return static_cast<DropReason>(i);
  std::string list = "one of ";
  for (size_t i = 0; i < std::size(kWire); ++i) {
    if (i) list += ", ";
    list += fmt::format("`{}`", kWire[i]);
  }
  return decode::fail(fmt::format("unknown variant `{}`, expected {}", text, list));
}
}  // namespace

// No range check is made, so r must be a listed reason. The view points at static text and stays
// valid for the whole run.
std::string_view wire_name(DropReason r) noexcept { return kWire[static_cast<size_t>(r)]; }
std::string_view display_name(DropReason r) noexcept { return kDisplay[static_cast<size_t>(r)]; }

Json to_json(DropReason r) { return Json(wire_name(r)); }

// Builds the report as a JSON tree from the parsed op; unlike write_json, it does not use the
// given text. An unset detail leaves the key out.
Json to_json(const DroppedOp& d) {
  qor_json::Object o;
  o["index"] = Json::u64(d.index);
  o["op"] = d.op.to_json();
  o["reason"] = to_json(d.reason);
  if (d.detail) o["detail"] = d.detail->to_json();
  return Json(std::move(o));
}

// Appends to out, which is not cleared first. An empty list adds [], and a null op at index 2
// dropped as invalid, with no given text or detail, adds
// [{"index":2,"op":null,"reason":"invalid"}].
void write_json(const std::vector<DroppedOp>& list, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    const DroppedOp& d = list[i];
    if (i) out += ',';
    out += fmt::format("{{\"index\":{},\"op\":", d.index);
    // given is copied in as it stands, with no escaping, so it must hold one complete JSON value.
    // Without it the op is written out from its parsed form.
    if (d.given) out += *d.given;
    else js::write_json(d.op, out, false);
    // The wire names are lower-case letters and underscores, so they need no escaping.
    out += fmt::format(",\"reason\":\"{}\"", wire_name(d.reason));
    if (d.detail) {
      out += ",\"detail\":";
      js::write_json(*d.detail, out, false);
    }
    out += '}';
  }
  out += ']';
}

Json to_json(const std::vector<DroppedOp>& list) {
  qor_json::Array a;
  for (const auto& d : list) a.push_back(to_json(d));
  return Json(std::move(a));
}

// Accepts the plain name, or a map with one key whose value is null: the string "invalid" and
// {"invalid":null} give the same reason.
Result<DropReason> decode(Tag<DropReason>, const Json& v) {
  if (v.is_string()) return reason_of(std::string(v.as_string()));
  if (v.is_object()) {
    const qor_json::Object& o = v.as_object();
    if (o.size() != 1) return decode::fail("invalid value: map, expected map with a single key");
    const qor_json::Member& m = *o.begin();
    auto r = reason_of(m.key);
    if (!r) return r;
    if (!m.value.is_null()) return decode::invalid_type(m.value, "unit");
    return r;
  }
  return decode::invalid_type(v, "string or map");
}

Result<DroppedOp> decode(Tag<DroppedOp>, const Json& v) {
  return run<DroppedOp>(v, DroppedOp_shape, [](DroppedOp& o, size_t i, const Json& f) -> Result<void> {
    switch (i) {
      case 0:
        // The index must have been read as an unsigned integer; one held as a floating-point
        // number fails as an invalid type.
        if (f.is_number() && f.as_number().rep == qor_json::NumberRep::U64) {
          o.index = static_cast<size_t>(f.as_number().u);
          return {};
        }
        if (f.is_number() && f.as_number().rep == qor_json::NumberRep::I64)  // always negative
          return decode::fail(fmt::format("invalid value: integer `{}`, expected usize", f.as_number().i));
        return decode::invalid_type(f, "usize");
      case 1: o.op = js::J::from_json(f); return {};
      case 2: return into(o.reason, f);
      default:
        // A null detail counts as absent, so to_json does not write it back.
        if (f.is_null())
          o.detail.reset();
        else
          o.detail = js::J::from_json(f);
        return {};
    }
  });
}

// ---- Treatment steps ----

namespace {
// JSON has no NaN or infinity, so those become null.
Json step_num(double x) { return std::isfinite(x) ? Json::f64(x) : Json(nullptr); }
Json texts(const std::vector<Text>& list) {
  qor_json::Array a;
  for (const auto& t : list) a.emplace_back(t);
  return Json(std::move(a));
}
}  // namespace

// The type of the step decides op and the other members. Names here use underscores, as in
// start_beat, unlike the document's camel case. The final else takes the alternative not tested
// before it, so a new step type needs its own branch ahead of that.
Json to_json(const TreatmentStep& s) {
  qor_json::Object o;
  std::visit(
      [&](const auto& st) {
        using T = std::decay_t<decltype(st)>;
        if constexpr (std::is_same_v<T, TrimRange>) {
          o["op"] = "trim-range";
          o["input"] = st.input;
          o["output"] = st.output;
          o["bpm"] = step_num(st.bpm);
          o["start_beat"] = step_num(st.start_beat);
          o["duration_beats"] = step_num(st.duration_beats);
          // Written if set, even when it is false; an unset reverse leaves the key out.
          if (st.reverse) o["reverse"] = *st.reverse;
        } else if constexpr (std::is_same_v<T, Concat>) {
          o["op"] = "concat";
          o["inputs"] = texts(st.inputs);
          o["output"] = st.output;
        } else if constexpr (std::is_same_v<T, FilterSweep>) {
          o["op"] = "filter-sweep";
          o["input"] = st.input;
          o["output"] = st.output;
          o["type"] = st.type;
          o["start_hz"] = step_num(st.start_hz);
          o["end_hz"] = step_num(st.end_hz);
          o["curve"] = st.curve;
        } else if constexpr (std::is_same_v<T, TapeStop>) {
          o["op"] = "tape-stop";
          o["input"] = st.input;
          o["output"] = st.output;
          o["span_seconds"] = step_num(st.span_seconds);
          o["curve"] = st.curve;
        } else {
          o["op"] = "reverb";
          o["input"] = st.input;
          o["output"] = st.output;
          o["room_size"] = step_num(st.room_size);
          o["damping"] = step_num(st.damping);
          o["wet_level"] = step_num(st.wet_level);
        }
      },
      s);
  return Json(std::move(o));
}

Json to_json(const std::vector<TreatmentStep>& steps) {
  qor_json::Array a;
  for (const auto& s : steps) a.push_back(to_json(s));
  return Json(std::move(a));
}

}  // namespace qor_contract::types

namespace qor_contract::treatments {
// Derives the key from the JSON of the steps, so equal step lists give equal keys, and renaming a
// member in to_json changes the keys. NaN and infinite numbers both become null there and cannot
// be told apart in a key.
std::string treatment_job_key(const std::vector<types::TreatmentStep>& steps) {
  qor_json::Object o;
  o["v"] = qor_json::Value(1);
  o["steps"] = types::to_json(steps);
  return canonical::canonical_json(qor_json::Value(std::move(o)));
}
}  // namespace qor_contract::treatments
