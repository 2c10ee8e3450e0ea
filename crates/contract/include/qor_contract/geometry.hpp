// The timeline geometry of a lowered arrangement: blocks laid end to end in
// quarter notes and frames, each stem's runs and loop passes with entries,
// exits, fades and gain envelopes, bar-loop runs, offline treatment jobs
// and, on request, exact edge renders.
//
// Pure computation with JavaScript number semantics; nothing fails (what
// cannot be planned is left out). Any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor_contract/lowered.hpp"
#include "qor_contract/types.hpp"

namespace qor_contract::geometry {

struct GeometryTiming {
  double sample_rate = 0;
  double tempo = 120;
};

struct GeometryOptions {
  std::optional<std::string> treatments;  // "all" turns treatment jobs on
  std::optional<std::string> law;         // frame law; "j15" when absent
  std::optional<std::string> edges;       // "exact" asks for edge renders
};

/// The geometry of a lowered arrangement. Without timing (or a sample rate
/// of 0 or NaN) no frame is computed.
types::ArrangementGeometry plan_geometry(const types::LoweredArrangement& lowered,
                                         const types::SceneCatalog& catalog,
                                         const std::optional<GeometryTiming>& timing,
                                         const GeometryOptions& options);

// ---- Shared by the section runs, the plan and the edges ----

/// A (position, gain) point; a list ascending by position is an envelope.
struct AxisPoint {
  double x = 0;
  double g = 0;
};
using Envelope = std::vector<AxisPoint>;

/// An envelope's value at x: `empty` when it has no points, the first gain at
/// or before the first point, the last after the last, else interpolated.
double eval(const Envelope& env, double x, double empty);

/// The gain of a fade shape ("linear", "sCurve", "exponential", any other
/// name equal power) at t in [0, 1].
double fade_shape_gain(bool rising, std::string_view shape, double t);
/// 17 points from `from` to `to`, gains rounded to six decimals.
Envelope curve(double from, double to, bool rising, std::string_view shape);
/// The envelope of a lane span [s, e]: its fades times its dB gain points.
Envelope run_envelope(double s, double e, double fade_in, std::string_view in_shape, double fade_out,
                      std::string_view out_shape, const std::vector<AxisPoint>& gain_points, bool frames);
/// `env` cut to [a, b], with end points evaluated there (an empty one is 1).
Envelope clip_env(const Envelope& env, double a, double b);
/// The product of two envelopes over the positions of both.
Envelope mul_env(const Envelope& a, const Envelope& b);

struct StemLoop {
  std::optional<std::string> meter;
  std::string track_id, scene_id;
  double loop_bars = 0;
  uint8_t edge_mode = 0;  // 0 all edges, 1 exit only, 2 none
};

/// The plan under construction.
struct Plan {
  bool has_frames = false;
  double sample_rate = 0, tempo = 120, fpq = 0;
  std::vector<std::pair<std::string, StemLoop>> stem_loops;
  std::map<std::string, size_t> stem_index;
  std::string law = "j15";
  std::vector<types::GeometryRun> runs;
  std::vector<types::RenderedOnly> rendered_only;
  std::vector<types::TreatmentJob> jobs;
  std::map<std::string, std::vector<size_t>> runs_by_stem;
  std::map<size_t, size_t> continuations;  // run -> the run it continues
  bool all_treatments = false;

  /// Appends a run under a stem key; its index.
  size_t emit(const std::string& stem_key, types::GeometryRun run);
};

struct BlockCtx {
  bool has_frames = false;
  double start_frame = 0, length_frames = 0;
  std::string id;
  int64_t index = 0;
  double start_qn = 0;
};

/// Stem key -> index of a run the next section block may continue.
using Handover = std::map<std::string, size_t>;

/// Plans one section block's runs, loop runs, jobs and rendered-only entries.
Handover section_runs(Plan& plan, const types::SectionBlock& block, const BlockCtx& cx, Handover previous);

}  // namespace qor_contract::geometry

namespace qor_contract::edges {

struct EdgeLayer {
  std::string stem_key;
  std::vector<size_t> runs;  // in start order
  std::optional<std::string> track_id, scene_id;
  uint8_t edge_mode = 0;
};

/// The canonical key of an edge render: {"kind", "loopBeat", "toBeat" (span
/// only), "v": 2}, non-finite numbers null.
std::string edge_render_key(std::string_view kind, bool has_stop, double loop_pos, double stop_pos);

/// Decides every lane run's entry and exit, asks for the renders they need
/// (once per stem and key) and writes each run's segments; the renders,
/// sorted by layer, kind and loop position.
std::vector<types::EdgeRender> apply_exact_edges(double fpq, const std::vector<EdgeLayer>& layers,
                                                 std::vector<types::GeometryRun>& runs,
                                                 const std::map<size_t, size_t>& continuations, bool has_frames);

}  // namespace qor_contract::edges
