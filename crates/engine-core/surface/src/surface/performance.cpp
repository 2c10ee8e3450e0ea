// The performance deck's reads: a loaded loop's position, or the second deck's scenes.
#include <cmath>

#include "qor_engine_core/surface/reads.hpp"
#include "qor_engine_core/surface/surface.hpp"

namespace qor_engine_core::reads {

using qor_json::Object;
using qor_json::Value;

namespace {

// Both values count from 1, and the defaults serve as the answer when no position can be worked
// out.
struct LoopPosition {
  std::int64_t bar = 1, beat = 1;
};

// Finds the bar and beat from the second deck's frame clock, wrapping at the loop's length in
// bars.
LoopPosition loop_position(const View& v) {
  const auto& loop = *v.perf_loop;
  const double frame = static_cast<double>(v.clocks[1].frame);
  const double rate = loop.sample_rate;
  const double bpm = v.perf_bpm;
  const std::int64_t bars = v.perf_bars, num = v.perf_num, den = v.perf_den;
  // The negated comparisons also reject NaN. Past this line the divisions and the modulo by bars
  // have positive divisors.
  if (bars < 1 || !(bpm > 0) || num < 1 || den < 1 || !(rate > 0)) return {};
  // Frames per bar: seconds per quarter, times quarters per bar, times the sample rate. At 120 bpm
  // and 48000 Hz, 4/4 gives 0.5 * 4 * 48000 = 96000 and 6/8 gives 72000.
  const double per_bar = (60.0 / bpm) * ((static_cast<double>(num) * 4.0) / static_cast<double>(den)) * rate;
  const auto elapsed = static_cast<std::int64_t>(frame / per_bar);
  const double per_beat = per_bar / static_cast<double>(num);
  // With 96000 frames per bar and 24000 per beat, frame 250000 is 2 whole bars plus 58000 frames,
  // which is bar 3, beat 3.
  const auto in_bar = static_cast<std::int64_t>(std::fmod(frame, per_bar) / per_beat);
  // The min keeps floating-point rounding near a bar's end from reporting a beat past the last. In
  // a 4-bar loop, 5 elapsed bars wrap to bar 2.
  return {elapsed % bars + 1, std::min(num, in_bar + 1)};
}

/// The second deck's scenes as the performance deck counts them.
struct ScenePosition {
  // These defaults are what a read without a view reports: bar 1, beat 1 of four 4/4 bars at 120.
  std::uint64_t bar = 1, beat = 1;
  double seconds = 0;
  double bpm = 120;
  double rate = 0;
  qor_model::types::ScenePtr scene;
  std::uint64_t bars = 4, num = 4, den = 4;
  double den2 = 4;
  double quarters = 16;
};

// Two scenes can be involved. The bar and beat use the meter of the second deck's active scene,
// while the reported meter and length come from the view's current scene. Either falls back to the
// project's meter when its scene is not found.
ScenePosition scene_position(const View* v) {
  ScenePosition s;
  if (!v) return s;
  const auto& p = *v->project;
  const double frame = static_cast<double>(v->clocks[1].frame);
  s.rate = v->clocks[1].sample_rate;
  s.bpm = p.tempo;
  auto meter = p.meter;
  if (const auto& active = v->session.decks[1].active_scene)
    if (auto sc = p.scene(*active)) meter = sc->meter;
  // A stored 0 counts as 1 here, which keeps the division and the modulo below defined.
  const double den1 = meter.den <= 1 ? 1.0 : static_cast<double>(meter.den);
  const std::uint64_t num1 = meter.num <= 1 ? 1 : meter.num;
  // Frames per beat, a beat being one note of the meter's denominator: at 48000 Hz and 120 bpm, a
  // denominator of 8 gives 24000 * 4 / 8 = 12000.
  const double per_beat = ((s.rate * 60.0) / s.bpm) * 4.0 / den1;
  // A zero rate or tempo fails this test and leaves the position at bar 1, beat 1.
  if (per_beat > 0 && std::isfinite(per_beat)) {
    const auto beats = static_cast<std::uint64_t>(std::floor(frame / per_beat));
    // The bar is not wrapped at the scene's length, unlike in loop_position: 18 elapsed beats of
    // 4/4 give bar 5, beat 3.
    s.bar = beats / num1 + 1;
    s.beat = beats % num1 + 1;
  }
  s.seconds = s.rate > 0 ? frame / s.rate : 0.0;
  s.num = p.meter.num;
  s.den = p.meter.den;
  s.bars = 4;
  if (v->current_scene)
    if (auto sc = p.scene(*v->current_scene)) {
      s.scene = sc;
      s.num = sc->meter.num;
      s.den = sc->meter.den;
      s.bars = sc->length_bars;
    }
  s.den2 = s.den <= 1 ? 1.0 : static_cast<double>(s.den);
  // Scene length in quarter notes: 4 bars of 6/8 are 6 * 4 / 8 * 4 = 12.
  s.quarters = ((static_cast<double>(s.num) * 4.0) / s.den2) * static_cast<double>(s.bars);
  return s;
}

}  // namespace

// A loaded loop takes precedence over the scenes. Both branches return the same keys, a short set
// or, with full, a longer one, so callers need not know which source answered. A null view gives
// the default position with nothing loaded.
Value performance_deck(const View* v, bool full) {
  if (v && v->perf_loop) {
    const auto& loop = *v->perf_loop;
    const auto pos = loop_position(*v);
    const std::int64_t bars = v->perf_bars, num = v->perf_num, den = v->perf_den;
    // The short form's beats until the loop's end include the current beat: at bar 3, beat 3 of
    // four 4/4 bars, (4 - 3) * 4 + (4 - 3) + 1 = 6.
    if (!full)
      return Value(
          Object{{"beatsPerBar", Value(num)},
                 {"beatsUntilLoopEnd", Value(static_cast<double>((bars - pos.bar) * num + (num - pos.beat) + 1))},
                 {"bpm", Value(v->perf_bpm)},
                 {"currentBar", Value(pos.bar)},
                 {"currentBeat", Value(pos.beat)},
                 {"timeSigDenominator", Value(den)},
                 {"timeSigNumerator", Value(num)},
                 {"totalBars", Value(bars)}});
    const double rate = loop.sample_rate;
    return Value(Object{{"barCount", Value(bars)},
                        {"beatsPerBar", Value(num)},
                        {"bpm", Value(v->perf_bpm)},
                        {"currentBar", Value(pos.bar)},
                        {"currentBeat", Value(pos.beat)},
                        {"currentSceneId", Value(loop.scene_id)},
                        {"durationSeconds", Value(rate > 0 ? static_cast<double>(loop.frames) / rate : 0.0)},
                        {"hasAudioLoaded", Value(true)},
                        {"hasQueuedLoop", Value(v->perf_queued.has_value())},
                        {"isPlaying", Value(v->clocks[1].playing)},
                        {"outputLeftChannel", Value(0)},
                        {"outputRightChannel", Value(1)},
                        {"playPositionSeconds", Value(rate > 0 ? static_cast<double>(v->clocks[1].frame) / rate : 0.0)},
                        {"sampleRate", Value(rate)},
                        {"sceneId", Value(loop.scene_id)},
                        {"timeSigDenominator", Value(den)},
                        {"timeSigNumerator", Value(num)}});
  }
  const auto s = scene_position(v);
  // Here the remaining beats come from elapsed time, so they can be fractional: 3 seconds at 120
  // bpm use 6 of 16 quarters and leave 10 beats in 4/4. The floor of 0 covers a clock that has run
  // past the scene's end.
  if (!full)
    return Value(
        Object{{"beatsPerBar", Value(s.num)},
               {"beatsUntilLoopEnd", Value(std::max(0.0, (s.quarters - s.bpm * s.seconds / 60.0) / (4.0 / s.den2)))},
               {"bpm", Value(s.bpm)},
               {"currentBar", Value(s.bar)},
               {"currentBeat", Value(s.beat)},
               {"timeSigDenominator", Value(s.den)},
               {"timeSigNumerator", Value(s.num)},
               {"totalBars", Value(s.bars)}});
  const std::string id = s.scene ? s.scene->id.str() : std::string();
  // The next scene counts as queued only while its id still resolves in the project, the same test
  // queued_loop_info makes.
  const bool queued = v && v->next_scene && v->project->scene(*v->next_scene);
  return Value(Object{{"barCount", Value(s.bars)},
                      {"beatsPerBar", Value(s.num)},
                      {"bpm", Value(s.bpm)},
                      {"currentBar", Value(s.bar)},
                      {"currentBeat", Value(s.beat)},
                      {"currentSceneId", Value(id)},
                      {"durationSeconds", Value(s.scene ? s.quarters * 60.0 / s.bpm : 0.0)},
                      {"hasAudioLoaded", Value(s.scene != nullptr)},
                      {"hasQueuedLoop", Value(queued)},
                      {"isPlaying", Value(v ? v->clocks[1].playing : false)},
                      {"outputLeftChannel", Value(0)},
                      {"outputRightChannel", Value(1)},
                      {"playPositionSeconds", Value(s.seconds)},
                      {"sampleRate", Value(s.rate)},
                      {"sceneId", Value(id)},
                      {"timeSigDenominator", Value(s.den)},
                      {"timeSigNumerator", Value(s.num)}});
}

// A queued loop wins over the next scene, and with neither the answer holds only the false flag.
Value queued_loop_info(const View* v) {
  if (v && v->perf_queued) {
    const auto& q = *v->perf_queued;
    return Value(Object{{"barCount", Value(q.bars)},
                        {"bpm", Value(q.bpm)},
                        {"filePath", Value(q.file_path)},
                        {"hasQueuedLoop", Value(true)},
                        {"sceneId", Value(q.scene_id)},
                        {"timeSigDenominator", Value(q.den)},
                        {"timeSigNumerator", Value(q.num)}});
  }
  // A scene has no file or tempo of its own in this answer, so the path is empty and the bpm is
  // the project's.
  if (v && v->next_scene)
    if (auto s = v->project->scene(*v->next_scene))
      return Value(Object{{"barCount", Value(s->length_bars)},
                          {"bpm", Value(v->project->tempo)},
                          {"filePath", Value("")},
                          {"hasQueuedLoop", Value(true)},
                          {"sceneId", Value(s->id.str())},
                          {"timeSigDenominator", Value(s->meter.den)},
                          {"timeSigNumerator", Value(s->meter.num)}});
  return Value(Object{{"hasQueuedLoop", Value(false)}});
}

// Having no current scene is not an error: the id is then empty and success stays true. A loaded
// loop's scene id is returned without looking it up in the project.
Value current_scene_id(const View* v) {
  std::string id;
  if (v && v->perf_loop) id = v->perf_scene_id;
  else if (v && v->current_scene && v->project->scene(*v->current_scene)) id = v->current_scene->str();
  return Value(Object{{"sceneId", Value(id)}, {"success", Value(true)}});
}

}  // namespace qor_engine_core::reads
