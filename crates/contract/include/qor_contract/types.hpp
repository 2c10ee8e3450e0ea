// Typed, read-only views of arrangement documents (schema
// "qor-arrangement/1"), the dropped-op report, and the value types of the
// lowering: treatment steps and the catalogue (the lowered and geometry
// records are in lowered.hpp).
//
// Decoding checks shape only (keys, positions, JSON kinds); ranges and
// references are the document check's concern. A structure decodes from an
// object (by key, unknown keys ignored) or from an array (by position); null
// or a missing key makes an optional field absent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_json/value.hpp"

#include "qor_contract/decode.hpp"
#include "qor_contract/js.hpp"
#include "qor_contract/omap.hpp"

namespace qor_contract::types {

template <class T>
using Map = omap::OMap<T>;
using Text = std::string;
using decode::DecodeError;
template <class T>
using Result = decode::Result<T>;

/// Which bars a layer plays: a word ("on", "off", any text) or a mask of one
/// character per bar ("1" plays).
struct LayerPlay {
  struct Mask {
    Text mask;
  };
  std::variant<Text, Mask> v;
};

struct SubBarPoint {
  double bar = 0;
  double at_beats = 0;
};

struct PhaseSegment {
  double from_bar = 0;
  double offset_beats = 0;
};

struct SubBarPhaseSegment {
  double from_bar = 0;
  double at_beats = 0;
  double offset_beats = 0;
};

struct GainPoint {
  double beat = 0;
  double db = 0;
};

struct SubBarLane {
  std::optional<Map<Text>> play;  // by whole bar: "0"/"1" per beat
  std::optional<std::vector<SubBarPoint>> splits;
  std::optional<std::vector<SubBarPhaseSegment>> phase_segments;
};

struct ClipSettings {
  double bar = 0;
  double at_beats = 0;
  std::optional<double> gain_db, fade_in_beats, fade_out_beats;
  std::optional<Text> fade_in_curve, fade_out_curve;
};

/// A treatment parameter: a number or a text.
struct Param {
  std::variant<double, Text> v;
};

struct Treatment {
  Text id;
  Text type;
  double bar = 0;
  std::optional<Map<Param>> params;
};

struct LayerLane {
  std::optional<LayerPlay> play;
  std::optional<double> fade_in_beats, fade_out_beats, gain_db;
  std::optional<Text> phase;
  std::optional<double> phase_offset_beats;
  std::optional<std::vector<PhaseSegment>> phase_segments;
  std::optional<Text> fade_in_curve, fade_out_curve;
  std::optional<std::vector<GainPoint>> gain_envelope;
  std::optional<std::vector<double>> splits;
  std::optional<std::vector<Treatment>> treatments;
  std::optional<SubBarLane> sub_bar;
  std::optional<std::vector<ClipSettings>> clips;
};

struct Variant {
  Text id;
  Text scene_id;
  std::optional<Text> name;
  double length_bars = 0;
  Text new_layers;  // "on" or "off"
  Map<LayerLane> layers;
  std::optional<bool> in_library;
};

struct Instance {
  Text id;
  Text order_key;
  Text variant_id;
  std::optional<Text> label, color;
  std::optional<Map<double>> alt_picks;
};

struct TrackState {
  std::optional<bool> muted, soloed;
};

struct SceneGain {
  double gain_db = 0;
  Text source;
  std::optional<qor_json::Value> match;
};

struct ArrangementLayout {
  std::optional<std::vector<Text>> scene_order;
  std::optional<Map<std::vector<Text>>> track_order;
};

struct ArrangementDoc {
  Text schema;
  Text id;
  Text project_id;
  Text name;
  Map<Instance> instances;
  Map<Variant> variants;
  std::optional<Map<TrackState>> track_states;
  std::optional<Map<SceneGain>> scene_gains;
  std::optional<ArrangementLayout> layout;
  std::optional<double> pickup_bars;
};

// Decoders (the generic overload set of qor_contract::decode is extended by
// these, so maps and lists of the types decode too).
Result<LayerPlay> decode(decode::Tag<LayerPlay>, const qor_json::Value& v);
Result<SubBarPoint> decode(decode::Tag<SubBarPoint>, const qor_json::Value& v);
Result<PhaseSegment> decode(decode::Tag<PhaseSegment>, const qor_json::Value& v);
Result<SubBarPhaseSegment> decode(decode::Tag<SubBarPhaseSegment>, const qor_json::Value& v);
Result<GainPoint> decode(decode::Tag<GainPoint>, const qor_json::Value& v);
Result<SubBarLane> decode(decode::Tag<SubBarLane>, const qor_json::Value& v);
Result<ClipSettings> decode(decode::Tag<ClipSettings>, const qor_json::Value& v);
Result<Param> decode(decode::Tag<Param>, const qor_json::Value& v);
Result<Treatment> decode(decode::Tag<Treatment>, const qor_json::Value& v);
Result<LayerLane> decode(decode::Tag<LayerLane>, const qor_json::Value& v);
Result<Variant> decode(decode::Tag<Variant>, const qor_json::Value& v);
Result<Instance> decode(decode::Tag<Instance>, const qor_json::Value& v);
Result<TrackState> decode(decode::Tag<TrackState>, const qor_json::Value& v);
Result<SceneGain> decode(decode::Tag<SceneGain>, const qor_json::Value& v);
Result<ArrangementLayout> decode(decode::Tag<ArrangementLayout>, const qor_json::Value& v);
Result<ArrangementDoc> decode(decode::Tag<ArrangementDoc>, const qor_json::Value& v);

/// The JSON form of a document: an object per structure, keyed as the
/// decoders read them, absent optional fields left out. Decoding it gives
/// the document back.
qor_json::Value to_value(const ArrangementDoc& doc);

/// Decodes any of the types above from a generic JSON value.
template <class T>
Result<T> decode_as(const qor_json::Value& v) {
  using decode::decode;
  return decode(decode::Tag<T>{}, v);
}

// ---- Dropped-op report ----

/// Why an op was left out of a batch.
enum class DropReason : uint8_t {
  NoArrangement,
  ArrangementExists,
  WrongArrangement,
  UnknownInstance,
  InstanceExists,
  UnknownVariant,
  VariantExists,
  VariantInUse,
  UnknownTrack,
  UnknownScene,
  Invalid,
};

/// The JSON name ("variant_in_use").
std::string_view wire_name(DropReason r) noexcept;
/// The name shown in messages ("VariantInUse").
std::string_view display_name(DropReason r) noexcept;

/// An op left out of a batch: its place in the batch, the op as given, why,
/// and optional further detail.
struct DroppedOp {
  size_t index = 0;
  js::J op;
  DropReason reason = DropReason::Invalid;
  std::optional<js::J> detail;
  /// The op's JSON text as it came, when `op` cannot hold it exactly (a
  /// number beyond a double's whole numbers).
  std::optional<std::string> given;
};

qor_json::Value to_json(DropReason r);
/// {"index", "op", "reason"[, "detail"]}; "detail" only when present.
qor_json::Value to_json(const DroppedOp& d);
qor_json::Value to_json(const std::vector<DroppedOp>& list);
/// The records as a JSON array text, each {"index", "op", "reason"[,
/// "detail"]} in that order, the op in its own key order (or as given).
void write_json(const std::vector<DroppedOp>& list, std::string& out);

Result<DropReason> decode(decode::Tag<DropReason>, const qor_json::Value& v);
Result<DroppedOp> decode(decode::Tag<DroppedOp>, const qor_json::Value& v);

// ---- Lowered values ----

/// One step of a treatment job's recipe; its JSON form is part of the job's
/// key, so every byte of the encoding matters.
struct TrimRange {
  Text input, output;
  double bpm = 0, start_beat = 0, duration_beats = 0;
  std::optional<bool> reverse;
};
struct Concat {
  std::vector<Text> inputs;
  Text output;
};
struct FilterSweep {
  Text input, output, type;  // type: "lowpass" or "highpass"
  double start_hz = 0, end_hz = 0;
  Text curve;
};
struct TapeStop {
  Text input, output;
  double span_seconds = 0;
  Text curve;
};
struct Reverb {
  Text input, output;
  double room_size = 0, damping = 0, wet_level = 0;
};
using TreatmentStep = std::variant<TrimRange, Concat, FilterSweep, TapeStop, Reverb>;

/// {"op": kind, fields...}: keys in byte order, non-finite numbers null,
/// "reverse" only when present.
qor_json::Value to_json(const TreatmentStep& s);
qor_json::Value to_json(const std::vector<TreatmentStep>& steps);

/// A text in one of two value-less states, or holding a text.
struct TriText {
  enum class State : uint8_t { First, Second, Text };
  State state = State::First;
  Text text;
  static TriText first() { return {}; }
  static TriText second() { return {State::Second, {}}; }
  static TriText of(Text t) { return {State::Text, std::move(t)}; }
  friend bool operator==(const TriText&, const TriText&) = default;
};

/// A number in one of two value-less states, or holding a float.
struct TriNumber {
  enum class State : uint8_t { First, Second, Value };
  State state = State::First;
  double value = 0;
  friend bool operator==(const TriNumber& a, const TriNumber& b) {
    return a.state == b.state && (a.state != State::Value || a.value == b.value);
  }
};

/// One track of the project as the contract sees it (a catalogue row).
struct CatalogTrack {
  Text track_id;                // lower-case hyphenated uuid
  Text scene_id;                // same form
  TriText owner;                // "app.owner" when it reads as a uuid, else second
  TriText role;                 // "role", else second
  TriText name;                 // "name"
  std::optional<Text> field6;   // the stem key, when the catalogue gives one
  TriText field7;
  TriText field8;
  std::variant<std::monostate, uint8_t, Text> field9;  // edge renders: absent, 1 true / 0 false, or a text
  TriText alt_group;            // "altGroup", else first
  TriNumber alt_order;          // "altOrder" with an altGroup, else first
  friend bool operator==(const CatalogTrack&, const CatalogTrack&) = default;
};

/// One scene of the open project: id, name, meter text ("4/4") and loop
/// length in bars.
struct CatalogScene {
  Text id;
  Text name;
  Text meter = "4/4";
  double loop_bars = 0;
};

/// The rows against which ops, lowering and planning check references.
struct SceneCatalog {
  std::vector<CatalogTrack> tracks;
  std::vector<CatalogScene> scenes;
};

}  // namespace qor_contract::types

namespace qor_contract::js {
/// J through the decoding interface: any JSON value, as J::from_json.
inline decode::Result<J> decode(decode::Tag<J>, const qor_json::Value& v) { return J::from_json(v); }
}  // namespace qor_contract::js

namespace qor_contract::treatments {
/// The treatment job key: canonical text of {"v": 1, "steps": [...]}.
std::string treatment_job_key(const std::vector<types::TreatmentStep>& steps);
}  // namespace qor_contract::treatments
