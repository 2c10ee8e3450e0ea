// The literal form of an arrangement and its timeline geometry: the records
// the lowering and the geometry plan fill, the catalogue they read, and
// their JSON forms (keys as the front-end names them, absent fields left out).
//
// Numbers follow JavaScript: frame counts are whole numbers held as doubles,
// so a rounding that overflows or meets NaN behaves as the front-end's does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor_json/value.hpp"

#include "qor_contract/types.hpp"

namespace qor_contract::types {

// ---- Catalogue ----

/// The stem key of a catalogue track: its own when it has one, else its id.
const Text& stem_key_of(const CatalogTrack& t) noexcept;
/// The alternate-group id, or null when the track has none.
const Text* alt_group_of(const CatalogTrack& t) noexcept;
/// The alternate order, 0 when the track has none.
double alt_order_of(const CatalogTrack& t) noexcept;
/// Edge renders the track's stem allows: 0 all, 1 exit only, 2 none.
uint8_t edge_mode_of(const CatalogTrack& t) noexcept;

/// A catalogue from its JSON form {"scenes": [{"id", "name", "meter",
/// "loopBars"}], "tracks": [{"id", "sceneId", "stemKey"?, "altGroupId"?,
/// "altOrder"?, "edgeRender"?}]}; members of the wrong kind are left out.
SceneCatalog catalog_from_json(const qor_json::Value& v);

// ---- Literal form ----

/// A (position in quarter notes, gain in dB) point of a section lane.
struct LanePoint {
  double qn = 0;
  double db = 0;
};

/// One stretch of stem playback inside a block.
struct SectionLane {
  std::optional<double> end_bar, fade_out_beats, start_offset_beats, end_trim_beats, phase_beats, gain_db;
  Text stem_key;
  std::optional<Text> fade_in_curve, fade_out_curve;
  std::optional<std::vector<LanePoint>> gain_envelope;
  double from_bar = 1;
  double fade_in_beats = 0;
};

/// A lane treatment placed on a block.
struct ContractTreatment {
  std::optional<Map<Param>> params;  // shared with the document
  std::optional<double> gain_db;
  Text stem_key;
  Text type;
  double bar = 0;
};

struct SectionBlock {
  Text id;
  Text kind = "section";
  Text scene_id;
  Text meter = "4/4";
  std::vector<SectionLane> lanes;
  std::optional<Text> scene_name, tag;
  std::optional<std::vector<ContractTreatment>> treatments;
  double bars = 0;
};

struct InstanceMarker {
  Text id, variant_id, instance_id, scene_id, label, tag, meter;
  std::optional<Text> color;
  uint64_t slot = 0;
  double start_bar = 1, length_bars = 0, start_qn = 0, length_qn = 0;
  bool shared = false, missing_scene = false;
};

struct PhaseJump {
  Text track_id, instance_id;
  double at_qn = 0, run_phase = 0;
};

struct LoweredStem {
  Text track_id, scene_id, meter;
  double loop_bars = 0;
};

/// A treatment that could not be placed: reason "missing_scene",
/// "alt_resting" or "past_end".
struct DeferredTreatment {
  Text instance_id, track_id, treatment_id, type, reason;
};

struct LoweredPickup {
  SectionBlock block;
  Text instance_id;  // the first slot's instance
  double bars = 0, qn = 0;
};

struct LoweredArrangement {
  std::vector<SectionBlock> blocks;
  std::vector<InstanceMarker> markers;
  std::vector<PhaseJump> phase_jumps;
  std::vector<DeferredTreatment> deferred;
  std::optional<LoweredPickup> pickup;
  std::optional<std::vector<Text>> muted_stems;
  Map<LoweredStem> stems;
  double total_bars = 0, total_qn = 0;
};

// ---- Treatment jobs ----

struct TreatmentClipPoint {
  double frame = 0;
  double gain = 1;
};

/// One placed piece of a treatment job's output.
struct TreatmentClip {
  std::optional<double> offset_frames, frames, fade_in_frames, fade_out_frames;
  Text source;
  std::optional<std::vector<TreatmentClipPoint>> envelope;
  double at_qn = 0, length_qn = 0, gain = 1;
};

/// The recipe of one offline treatment render and the clips that place it.
struct TreatmentJob {
  std::optional<double> start_frame, length_frames;
  Text block_id, stem_key, type, mode;
  std::vector<TreatmentStep> steps;
  std::vector<TreatmentClip> clips;
  Text key;
  std::optional<Text> track_id, scene_id;
  int64_t block_index = 0;
  double bar = 0, bars = 0;
  std::optional<Map<Param>> params;
  double start_qn = 0, length_qn = 0;
};

// ---- Geometry ----

struct GeometryPass {
  std::optional<double> start_frame, length_frames;
  double start_qn = 0, length_qn = 0, source_qn = 0;
};

struct EnvelopePoint {
  std::optional<double> frame;
  double qn = 0;
  double gain = 1;  // linear, six decimals
};

/// One piece of a run's playback with exact edges.
struct RunSegment {
  std::optional<double> end_qn;
  std::optional<double> start_frame, end_frame, source_frame;
  Text kind;  // "cold", "cyclic", "entry", "tail", "exit" or "span"
  std::optional<Text> key;
  double start_qn = 0, source_qn = 0;
  uint8_t chain_mark = 2;
};

/// A stretch of one stem on the timeline: a lane run or a bar-loop run.
struct GeometryRun {
  Text kind;  // "lane" or "loop"
  Text block_id;
  std::vector<GeometryPass> passes;
  std::optional<std::vector<EnvelopePoint>> envelope;
  std::optional<Text> entry, exit;
  std::optional<double> first_wrap_qn;
  int64_t block_index = 0;
  double start_qn = 0, length_qn = 0, source_qn = 0, loop_qn = 0, gain_db = 0;
  uint8_t chain_mark = 2;  // 2 cold, 1 cyclic
  std::optional<double> start_frame, end_frame, loop_frames, phase_frames, first_wrap_frame;
  std::optional<double> entry_at, exit_at;
  std::optional<Text> entry_key, exit_key, span_key, tail_key;
  std::optional<std::vector<RunSegment>> segments;
};

struct GeometryBlock {
  std::optional<double> start_frame, length_frames;
  Text id, kind, meter;
  double start_qn = 0, length_qn = 0, bars = 0;
};

struct LayerGeometry {
  Text stem_key;
  std::vector<GeometryRun> runs;  // in start order
  std::optional<Text> track_id, scene_id;
};

/// A treatment the geometry plays only from a finished render.
struct RenderedOnly {
  Text block_id, stem_key, type;
  double bar = 0, bars = 1;
};

/// An exact entry, exit or span render of a stem's edge.
struct EdgeRender {
  std::optional<double> to_beat, to_frame, loop_frame, loop_frames;
  Text kind;
  Text stem_key;
  Text key;
  std::optional<Text> track_id, scene_id;
  double loop_beat = 0, loop_qn = 0;
  int64_t uses = 1;
  uint8_t chain_mark = 1;
};

struct ArrangementGeometry {
  std::optional<double> sample_rate, total_frames;
  std::optional<GeometryBlock> pickup;
  std::vector<GeometryBlock> blocks;
  std::vector<LayerGeometry> layers;
  std::vector<RenderedOnly> rendered_only;
  std::optional<Text> law;
  std::optional<std::vector<TreatmentJob>> treatment_jobs;
  std::optional<std::vector<EdgeRender>> edge_renders;
  double tempo = 120;
  double total_qn = 0;
};

// JSON forms (numbers as JavaScript writes them, non-finite ones null).
qor_json::Value to_json(const SectionBlock& b);
qor_json::Value to_json(const LoweredArrangement& l);
qor_json::Value to_json(const TreatmentJob& j);
qor_json::Value to_json(const GeometryRun& r);
qor_json::Value to_json(const ArrangementGeometry& g);

}  // namespace qor_contract::types
