// JSON forms of the literal form and the geometry, and the catalogue read
// from its JSON form.
#include <cmath>

#include "qor_contract/lowered.hpp"

namespace qor_contract::types {

namespace {

using Json = qor_json::Value;
using Obj = qor_json::Object;

// JSON has no NaN or infinity, so such values are written as null, as JSON.stringify does.
Json num(double x) { return std::isfinite(x) ? Json::f64(x) : Json(nullptr); }

// An absent value leaves its key out altogether, whereas a value that is present but not finite is
// written as null. Readers can therefore tell "not set" from "not a number".
void opt(Obj& o, const char* k, const std::optional<double>& v) {
  if (v) o[k] = num(*v);
}
// Empty text that is present is still written; only an absent value drops the key.
void opt(Obj& o, const char* k, const std::optional<Text>& v) {
  if (v) o[k] = Json(*v);
}

// Each parameter keeps its kind, number or text, so a text such as "4" does not turn into a number
// on the way out.
Json params_json(const Map<Param>& m) {
  Obj o;
  for (const auto& [k, p] : m)
    o[std::string(k)] = std::holds_alternative<double>(p.v) ? num(std::get<double>(p.v)) : Json(std::get<Text>(p.v));
  return Json(std::move(o));
}

// Calls f once per element, in order, and moves the finished array out. An empty vector gives an
// empty array; whether the key appears at all is left to the caller.
template <class T, class F>
Json list(const std::vector<T>& v, F&& f) {
  qor_json::Array a;
  for (const auto& x : v) a.push_back(f(x));
  return Json(std::move(a));
}

// Trims, offsets, curves and gain are written only when set, while the first bar and the fade-in
// length are always there.
Json lane_json(const SectionLane& l) {
  Obj o;
  opt(o, "endBar", l.end_bar);
  opt(o, "fadeOutBeats", l.fade_out_beats);
  opt(o, "startOffsetBeats", l.start_offset_beats);
  opt(o, "endTrimBeats", l.end_trim_beats);
  opt(o, "phaseBeats", l.phase_beats);
  opt(o, "gainDb", l.gain_db);
  o["stemKey"] = Json(l.stem_key);
  opt(o, "fadeInCurve", l.fade_in_curve);
  opt(o, "fadeOutCurve", l.fade_out_curve);
  // Each envelope point becomes a two-element array, position first and decibels second, not an
  // object with named fields.
  if (l.gain_envelope)
    o["gainEnvelope"] = list(*l.gain_envelope, [](const LanePoint& p) { return Json(qor_json::Array{num(p.qn), num(p.db)}); });
  o["fromBar"] = num(l.from_bar);
  o["fadeInBeats"] = num(l.fade_in_beats);
  return Json(std::move(o));
}

// A missing "gainDb" here means no change in level, because lower_treatment leaves the field unset
// for 0 dB.
Json treatment_json(const ContractTreatment& t) {
  Obj o;
  if (t.params) o["params"] = params_json(*t.params);
  opt(o, "gainDb", t.gain_db);
  o["stemKey"] = Json(t.stem_key);
  o["type"] = Json(t.type);
  o["bar"] = num(t.bar);
  return Json(std::move(o));
}

// The musical positions are always written; the frame fields depend on whether the pass has been
// given them.
Json pass_json(const GeometryPass& p) {
  Obj o;
  opt(o, "startFrame", p.start_frame);
  opt(o, "lengthFrames", p.length_frames);
  o["startQn"] = num(p.start_qn);
  o["lengthQn"] = num(p.length_qn);
  o["sourceQn"] = num(p.source_qn);
  return Json(std::move(o));
}

// Unlike lane envelopes, these points are objects with named fields, since the frame may be
// missing.
Json point_json(const EnvelopePoint& p) {
  Obj o;
  opt(o, "frame", p.frame);
  o["qn"] = num(p.qn);
  o["gain"] = num(p.gain);
  return Json(std::move(o));
}

// The end position is optional here although the start is not, so a reader has to allow for a
// segment without one.
Json segment_json(const RunSegment& s) {
  Obj o;
  opt(o, "endQn", s.end_qn);
  opt(o, "startFrame", s.start_frame);
  opt(o, "endFrame", s.end_frame);
  opt(o, "sourceFrame", s.source_frame);
  o["kind"] = Json(s.kind);
  opt(o, "key", s.key);
  o["startQn"] = num(s.start_qn);
  o["sourceQn"] = num(s.source_qn);
  // The mark goes out as an unsigned whole number and bypasses num, which would write a
  // floating-point value.
  o["chainMark"] = Json(static_cast<uint64_t>(s.chain_mark));
  return Json(std::move(o));
}

Json block_json(const GeometryBlock& b) {
  Obj o;
  opt(o, "startFrame", b.start_frame);
  opt(o, "lengthFrames", b.length_frames);
  o["id"] = Json(b.id);
  o["kind"] = Json(b.kind);
  o["meter"] = Json(b.meter);
  o["startQn"] = num(b.start_qn);
  o["lengthQn"] = num(b.length_qn);
  o["bars"] = num(b.bars);
  return Json(std::move(o));
}

// The track and scene are optional, so the stem key is the owner that a reader can count on
// finding.
Json render_json(const EdgeRender& r) {
  Obj o;
  opt(o, "toBeat", r.to_beat);
  opt(o, "toFrame", r.to_frame);
  opt(o, "loopFrame", r.loop_frame);
  opt(o, "loopFrames", r.loop_frames);
  o["kind"] = Json(r.kind);
  o["stemKey"] = Json(r.stem_key);
  o["key"] = Json(r.key);
  opt(o, "trackId", r.track_id);
  opt(o, "sceneId", r.scene_id);
  o["loopBeat"] = num(r.loop_beat);
  o["loopQn"] = num(r.loop_qn);
  o["uses"] = Json(r.uses);
  o["chainMark"] = Json(static_cast<uint64_t>(r.chain_mark));
  return Json(std::move(o));
}

// Lets the readers below chain without checks: a value that is not an object is treated as one
// without the key.
const Json* member(const Json& v, std::string_view k) {
  if (!v.is_object()) return nullptr;
  return v.as_object().find(k);
}
// A member of the wrong type counts as missing. Nothing is converted, so a numeric id is not
// accepted as text.
std::optional<Text> text_at(const Json& v, std::string_view k) {
  const Json* m = member(v, k);
  if (m && m->is_string()) return Text(m->as_string());
  return std::nullopt;
}
// Numbers held in a text are not parsed: "8" under "loopBars" is the same as no value.
std::optional<double> number_at(const Json& v, std::string_view k) {
  const Json* m = member(v, k);
  if (m && m->is_number()) return m->as_number().to_double();
  return std::nullopt;
}

}  // namespace

// An absent treatment list leaves out its key, while an empty one is written as an empty array.
Json to_json(const SectionBlock& b) {
  Obj o;
  o["id"] = Json(b.id);
  o["kind"] = Json(b.kind);
  o["sceneId"] = Json(b.scene_id);
  o["meter"] = Json(b.meter);
  o["lanes"] = list(b.lanes, lane_json);
  opt(o, "sceneName", b.scene_name);
  opt(o, "tag", b.tag);
  if (b.treatments) o["treatments"] = list(*b.treatments, treatment_json);
  o["bars"] = num(b.bars);
  return Json(std::move(o));
}

Json to_json(const LoweredArrangement& l) {
  Obj o;
  // The lambda is needed because to_json is overloaded, so its bare name could not be deduced as
  // the template's function argument.
  o["blocks"] = list(l.blocks, [](const SectionBlock& b) { return to_json(b); });
  o["markers"] = list(l.markers, [](const InstanceMarker& m) {
    Obj x;
    x["id"] = Json(m.id);
    x["variantId"] = Json(m.variant_id);
    x["instanceId"] = Json(m.instance_id);
    x["sceneId"] = Json(m.scene_id);
    x["label"] = Json(m.label);
    x["tag"] = Json(m.tag);
    x["meter"] = Json(m.meter);
    opt(x, "color", m.color);
    x["slot"] = Json(m.slot);
    x["startBar"] = num(m.start_bar);
    x["lengthBars"] = num(m.length_bars);
    x["startQn"] = num(m.start_qn);
    x["lengthQn"] = num(m.length_qn);
    x["shared"] = Json(m.shared);
    x["missingScene"] = Json(m.missing_scene);
    return Json(std::move(x));
  });
  o["phaseJumps"] = list(l.phase_jumps, [](const PhaseJump& j) {
    Obj x;
    x["trackId"] = Json(j.track_id);
    x["instanceId"] = Json(j.instance_id);
    x["atQn"] = num(j.at_qn);
    x["runPhase"] = num(j.run_phase);
    return Json(std::move(x));
  });
  o["deferred"] = list(l.deferred, [](const DeferredTreatment& d) {
    Obj x;
    x["instanceId"] = Json(d.instance_id);
    x["trackId"] = Json(d.track_id);
    x["treatmentId"] = Json(d.treatment_id);
    x["type"] = Json(d.type);
    x["reason"] = Json(d.reason);
    return Json(std::move(x));
  });
  // The pickup's block goes through the same conversion as ordinary blocks but stays outside
  // "blocks", so a reader has to handle it separately.
  if (l.pickup) {
    Obj x;
    x["block"] = to_json(l.pickup->block);
    x["instanceId"] = Json(l.pickup->instance_id);
    x["bars"] = num(l.pickup->bars);
    x["qn"] = num(l.pickup->qn);
    o["pickup"] = Json(std::move(x));
  }
  if (l.muted_stems) o["mutedStems"] = list(*l.muted_stems, [](const Text& t) { return Json(t); });
  // Stems become an object keyed by the map's keys, not an array, so a reader can look one up
  // directly.
  Obj stems;
  for (const auto& [k, s] : l.stems) {
    Obj x;
    x["trackId"] = Json(s.track_id);
    x["sceneId"] = Json(s.scene_id);
    x["meter"] = Json(s.meter);
    x["loopBars"] = num(s.loop_bars);
    stems[std::string(k)] = Json(std::move(x));
  }
  o["stems"] = Json(std::move(stems));
  o["totalBars"] = num(l.total_bars);
  o["totalQn"] = num(l.total_qn);
  return Json(std::move(o));
}

// Frame fields, here and in the clips, appear only for jobs built with a timing. Without one,
// build_treatment_job returns before setting them, and a reader must work from the quarter-note
// fields.
Json to_json(const TreatmentJob& j) {
  Obj o;
  opt(o, "startFrame", j.start_frame);
  opt(o, "lengthFrames", j.length_frames);
  o["blockId"] = Json(j.block_id);
  o["stemKey"] = Json(j.stem_key);
  o["type"] = Json(j.type);
  o["mode"] = Json(j.mode);
  // This resolves to the overload for a list of steps, not to one of the struct overloads around
  // it.
  o["steps"] = to_json(j.steps);
  o["clips"] = list(j.clips, [](const TreatmentClip& c) {
    Obj x;
    opt(x, "offsetFrames", c.offset_frames);
    opt(x, "frames", c.frames);
    opt(x, "fadeInFrames", c.fade_in_frames);
    opt(x, "fadeOutFrames", c.fade_out_frames);
    x["source"] = Json(c.source);
    // Envelope points are pairs of frame and linear gain, unlike the lane envelope's pairs of
    // position and decibels. Clips drafted without a fade have no envelope, so the key is absent.
    if (c.envelope)
      x["envelope"] = list(*c.envelope, [](const TreatmentClipPoint& p) {
        return Json(qor_json::Array{num(p.frame), num(p.gain)});
      });
    x["atQn"] = num(c.at_qn);
    x["lengthQn"] = num(c.length_qn);
    x["gain"] = num(c.gain);
    return Json(std::move(x));
  });
  o["key"] = Json(j.key);
  opt(o, "trackId", j.track_id);
  opt(o, "sceneId", j.scene_id);
  o["blockIndex"] = Json(j.block_index);
  o["bar"] = num(j.bar);
  o["bars"] = num(j.bars);
  if (j.params) o["params"] = params_json(*j.params);
  o["startQn"] = num(j.start_qn);
  o["lengthQn"] = num(j.length_qn);
  return Json(std::move(o));
}

// Musical positions, loop length and gain are always present; frames, edges and keys are written
// only where the run has them. The quarter-note and frame fields describe the same run in two
// units, so a new field usually needs to keep that split.
Json to_json(const GeometryRun& r) {
  Obj o;
  o["kind"] = Json(r.kind);
  o["blockId"] = Json(r.block_id);
  o["passes"] = list(r.passes, pass_json);
  if (r.envelope) o["envelope"] = list(*r.envelope, point_json);
  opt(o, "entry", r.entry);
  opt(o, "exit", r.exit);
  opt(o, "firstWrapQn", r.first_wrap_qn);
  o["blockIndex"] = Json(r.block_index);
  o["startQn"] = num(r.start_qn);
  o["lengthQn"] = num(r.length_qn);
  o["sourceQn"] = num(r.source_qn);
  o["loopQn"] = num(r.loop_qn);
  o["gainDb"] = num(r.gain_db);
  o["chainMark"] = Json(static_cast<uint64_t>(r.chain_mark));
  opt(o, "startFrame", r.start_frame);
  opt(o, "endFrame", r.end_frame);
  opt(o, "loopFrames", r.loop_frames);
  opt(o, "phaseFrames", r.phase_frames);
  opt(o, "firstWrapFrame", r.first_wrap_frame);
  opt(o, "entryAt", r.entry_at);
  opt(o, "exitAt", r.exit_at);
  opt(o, "entryKey", r.entry_key);
  opt(o, "exitKey", r.exit_key);
  opt(o, "spanKey", r.span_key);
  opt(o, "tailKey", r.tail_key);
  // Absent segments leave the key out, which differs from a run with an empty list.
  if (r.segments) o["segments"] = list(*r.segments, segment_json);
  return Json(std::move(o));
}

// The overall geometry, with each layer holding its own runs. The optional lists, jobs and edge
// renders, are left out when they were never set and written as empty arrays when they were set
// but hold nothing.
Json to_json(const ArrangementGeometry& g) {
  Obj o;
  opt(o, "sampleRate", g.sample_rate);
  opt(o, "totalFrames", g.total_frames);
  if (g.pickup) o["pickup"] = block_json(*g.pickup);
  o["blocks"] = list(g.blocks, block_json);
  // A layer's track and scene may be missing, so its stem key is the field that is sure to
  // identify it.
  o["layers"] = list(g.layers, [](const LayerGeometry& l) {
    Obj x;
    x["stemKey"] = Json(l.stem_key);
    x["runs"] = list(l.runs, [](const GeometryRun& r) { return to_json(r); });
    opt(x, "trackId", l.track_id);
    opt(x, "sceneId", l.scene_id);
    return Json(std::move(x));
  });
  o["renderedOnly"] = list(g.rendered_only, [](const RenderedOnly& r) {
    Obj x;
    x["blockId"] = Json(r.block_id);
    x["stemKey"] = Json(r.stem_key);
    x["type"] = Json(r.type);
    x["bar"] = num(r.bar);
    x["bars"] = num(r.bars);
    return Json(std::move(x));
  });
  opt(o, "law", g.law);
  if (g.treatment_jobs) o["treatmentJobs"] = list(*g.treatment_jobs, [](const TreatmentJob& j) { return to_json(j); });
  if (g.edge_renders) o["edgeRenders"] = list(*g.edge_renders, render_json);
  o["tempo"] = num(g.tempo);
  o["totalQn"] = num(g.total_qn);
  return Json(std::move(o));
}

// Reads leniently: malformed entries are skipped and the rest kept, with no error raised. Repeated
// ids are not merged, and a track's scene is not checked against the scenes that were read.
SceneCatalog catalog_from_json(const Json& v) {
  SceneCatalog c;
  if (const Json* scenes = member(v, "scenes"); scenes && scenes->is_array())
    for (const auto& s : scenes->as_array()) {
      auto id = text_at(s, "id");
      if (!id) continue;
      CatalogScene cs;
      cs.id = *id;
      cs.name = text_at(s, "name").value_or("");
      // A missing meter counts as 4/4, but a missing loop length becomes 0 and not a guessed
      // number of bars.
      cs.meter = text_at(s, "meter").value_or("4/4");
      cs.loop_bars = number_at(s, "loopBars").value_or(0);
      c.scenes.push_back(std::move(cs));
    }
  if (const Json* tracks = member(v, "tracks"); tracks && tracks->is_array())
    for (const auto& t : tracks->as_array()) {
      auto id = text_at(t, "id");
      auto scene = text_at(t, "sceneId");
      // A track needs both its id and its scene, as alt_choice compares the scene before anything
      // else.
      if (!id || !scene) continue;
      CatalogTrack ct;
      ct.track_id = *id;
      ct.scene_id = *scene;
      ct.field6 = text_at(t, "stemKey");
      // The order is read only together with a group. An empty group id is stored as given, and
      // alt_group_units later passes over it.
      if (auto g = text_at(t, "altGroupId")) {
        ct.alt_group = TriText::of(*g);
        if (auto order = number_at(t, "altOrder")) ct.alt_order = {TriNumber::State::Value, *order};
      }
      if (const Json* e = member(t, "edgeRender")) {
        // A boolean is stored as a byte because edge_mode_of looks for that type: true leads to
        // mode 0 and false to mode 2. Text is kept as it is, and any other kind leaves the field
        // untouched.
        if (e->is_bool()) ct.field9 = static_cast<uint8_t>(e->as_bool() ? 1 : 0);
        else if (e->is_string()) ct.field9 = Text(e->as_string());
      }
      c.tracks.push_back(std::move(ct));
    }
  return c;
}

}  // namespace qor_contract::types
