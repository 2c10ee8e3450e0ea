// The legacy transport tempo and meter edits and the performance deck settings.
#include <algorithm>

#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/surface/surface.hpp"

namespace qor_engine_core::facade {

// Handles tempo, meter and performance deck requests. Tempo and meter are document edits sent
// through run and answer false when no document is open. The performance gain is kept on the desk
// instead and works without a document.
Result transport_set_bpm(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto bpm = p_f64(params, "bpm", 120);
  if (!bpm) return std::unexpected(bpm.error());
  const ProjectPtr p = doc_of(e);
  if (!p) return success(false);
  const double clamped = std::clamp(*bpm, 20.0, 300.0);
  // The event goes out even when no command is needed: with the tempo at 300, a request for 400
  // edits nothing and publishes 400.
  if (p->tempo != clamped)
    if (auto r = run(e, cx, rq, "project.setTempo", Value(Object{{"bpm", Value(clamped)}})); !r)
      return std::unexpected(r.error());
  cx.publish("transportStateChanged", Value(Object{{"property", Value("bpm")}, {"value", Value(*bpm)}}));
  return success(true);
}

Result transport_set_time_signature(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto num = p_i64(params, "timeSigNumerator", 4);
  if (!num) return std::unexpected(num.error());
  auto den = p_i64(params, "timeSigDenominator", 4);
  if (!den) return std::unexpected(den.error());
  if (!e.proj) return success(false);
  // 7/8 passes; 3/5 and 17/4 answer false before any command runs.
  if (*num < 1 || *num > 16 || (*den != 2 && *den != 4 && *den != 8 && *den != 16)) return success(false);
  auto r = run(e, cx, rq, "project.setMeter", Value(Object{{"den", Value(*den)}, {"num", Value(*num)}}));
  if (!r) return std::unexpected(r.error());
  publish_if_open(e, cx, *r);
  return success(true);
}

Result performance_set_gain(Session& e, SurfaceDesk& d, Cx&, request::Context&, const Value& params) {
  auto gain = p_f64(params, "gain", 1);
  if (!gain) return std::unexpected(gain.error());
  // NaN stays NaN through the narrowing; it is held as silence.
  float g = static_cast<float>(*gain);
  // Only NaN differs from itself, and std::clamp would pass it through.
  g = g != g ? 0.0f : std::clamp(g, 0.0f, 4.0f);
  // Stored with the open project's id, or a default id when none is open. A running owner also
  // gets the gain directly, before the recompile.
  d.performance_gain = std::pair(e.proj ? e.proj->document.project->id : qor_model::uuid::Uuid{}, g);
  if (d.play->owner) d.play->owner->perf().gain = g;
  control::play_recompile(e, *d.play);
  return Value(Object{{"gain", Value(g)}, {"success", Value(true)}});
}

// Checks only that sceneId can be read; nothing is stored.
Result performance_set_current_scene(Session&, SurfaceDesk&, Cx&, request::Context&, const Value& params) {
  if (auto s = p_str(params, "sceneId", ""); !s) return std::unexpected(s.error());
  return success(true);
}

}  // namespace qor_engine_core::facade
