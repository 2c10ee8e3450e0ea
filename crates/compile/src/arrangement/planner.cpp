/*
 * Builds a playable plan from an arrangement document, its rendered stems and the mix. The
 * document is lowered and laid out in frames first; tracks come from the layers that can play, and
 * buses from what those tracks use. Markers, ducks, scene folders and meters follow, and ducks and
 * folders look back at the lists built before them, so the order matters. Material that cannot
 * play yet is left out, often with a notice, instead of failing the plan. A last repair pass
 * removes references that point at nothing.
 */
#include "qor_compile/arrangement/plan/planner.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "qor_compile/arrangement/plan/clips.hpp"
#include "qor_compile/arrangement/plan/lane.hpp"
#include "qor_compile/arrangement/plan/repair.hpp"
#include "qor_contract/canonical.hpp"

namespace qor_compile::arrangement::plan::planner {

// Returns the first match as a pointer into l.stems, valid as long as that list is unchanged, or
// null when the layer has no stem.
const stages::LoweredStem* find_stem(const stages::LoweredArrangement& l, std::string_view layer) {
  for (const auto& [k, s] : l.stems)
    if (k == layer) return &s;
  return nullptr;
}

// Accepts a numerator from 1 to 16 over 2, 4, 8 or 16. "6/8" gives {6, 8}, while "17/4" and "4/3"
// give nothing.
std::optional<std::pair<std::int64_t, std::int64_t>> try_parse_time_signature(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // Reads one side as a whole number with an optional sign. An empty side, a lone sign, a stray
  // character or a value too large for 64 bits gives nothing; in "4/4/4" the second slash fails
  // the right side.
  const auto side = [](std::string_view s) -> std::optional<std::int64_t> {
    std::size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
    if (i >= s.size()) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    std::int64_t v = 0;
    const auto digits = s.substr(i);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return s[0] == '-' ? -v : v;
  };
  const auto num = side(text.substr(0, slash)), den = side(text.substr(slash + 1));
  if (!num || !den) return std::nullopt;
  // Printing the numbers back must reproduce the text, which rejects spellings such as "+4/4" and
  // "04/4" that the digit check lets through.
  if (fmt::format("{}/{}", *num, *den) != text) return std::nullopt;
  if (*num < 1 || *num > 16) return std::nullopt;
  if (!(*den == 2 || *den == 4 || *den == 8 || *den == 16)) return std::nullopt;
  return std::pair{*num, *den};
}

// Adds the layer's bus once, however many layers share it. A layer without a bus, or with an empty
// bus name, adds nothing.
void use_bus(std::vector<std::string>& buses, const mix::LayerMix& layer) {
  if (!layer.bus_key || layer.bus_key->empty()) return;
  if (std::find(buses.begin(), buses.end(), *layer.bus_key) != buses.end()) return;
  buses.push_back(*layer.bus_key);
}

namespace {

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  return s && !s->empty() ? s : std::nullopt;
}

// Gives the start or end frame of the block at the same index as an instance. An index past the
// blocks, or a frame that is not set, counts as 0.
std::int64_t block_frame(const stages::ArrangementGeometry& g, std::size_t i, bool second) {
  if (i >= g.blocks.size()) return 0;
  const auto& b = g.blocks[i];
  return (second ? b.second : b.start).value_or(0);
}

}  // namespace

PlanOutcome plan_arrangement_with(const stages::ContractStages& st, const PlanInputs& in,
                                  const furniture::Furniture& furn) {
  PlanOutcome out;
  out.lowered = st.lower_literal(in.doc, in.catalog);
  out.geometry = st.plan_geometry(out.lowered, in.catalog, stages::GeometryOptions{in.rate, in.bpm},
                                  stages::EdgeSelection{std::string("all"), std::nullopt, std::nullopt});
  const auto& geo = out.geometry;
  auto& notices = out.notices;
  PlannedPlan plan;
  // A rate that is not a finite number gives no declick rather than an
  // undefined conversion.
  const double declick = std::floor(in.rate * 0.003 + 0.5);
  // The bound keeps the value inside the 64-bit range before the cast. The field is set in either
  // case, so reading it for the clips below is valid.
  plan.declick = std::isfinite(declick) && std::fabs(declick) < 9.2e18 ? static_cast<std::int64_t>(declick) : 0;
  std::int64_t length = geo.total_frames.value_or(0);
  std::vector<std::string> used_buses;
  // Folders on tracks and buses, and the scene list, all hang on this one flag, so they appear or
  // vanish together.
  const bool folders = in.mix.within_limit;

  for (const auto& layer : geo.layers) {
    std::string stem_key = layer.stem_key.value_or("");
    // The geometry's own stem key comes first; the lowered stem for the layer is the fallback.
    if (stem_key.empty())
      if (const auto* ls = find_stem(out.lowered, layer.layer_key)) stem_key = ls->stem_key;
    if (stem_key.empty()) continue;
    const ResolvedStem* stem = nullptr;
    // The scan runs to the end, so the last stem with this key is used.
    for (const auto& s : in.stems)
      if (s.key == stem_key) stem = &s;
    // A stem the mix does not know is skipped without a notice.
    const auto* lm = in.mix.layers.find(stem_key);
    if (lm == nullptr) continue;
    if (stem == nullptr || !non_empty(stem->file)) {
      notices.push_back(fmt::format("{}: no stem rendered yet \u2014 silent until {}", lm->track_key, kPrepareWords));
      continue;
    }
    // A stem that states no rate passes; one that states a different rate is kept out of the plan.
    if (stem->rate && *stem->rate != in.rate) {
      notices.push_back(fmt::format("{}: stem is {} Hz, the device is {} Hz \u2014 silent until re-rendered",
                                    lm->track_key, qor_contract::canonical::js_number(*stem->rate),
                                    qor_contract::canonical::js_number(in.rate)));
      continue;
    }
    auto clip_list = clips::layer_clips(layer.runs, clips::StemContext{stem->cold, stem->tail,
                                                                       static_cast<std::int64_t>(stem->tail_length)},
                                        *plan.declick);
    auto loops = clips::loop_run_clips(layer.runs, stem->file);
    clip_list.insert(clip_list.end(), loops.begin(), loops.end());
    // A layer with no clips adds no track and does not mark its bus as used, which is why use_bus
    // comes after this check.
    if (clip_list.empty()) continue;
    for (const auto& c : clip_list) length = std::max(length, c.start + c.length);
    use_bus(used_buses, *lm);
    const auto runs = lane::sorted_runs(layer.runs);

    ArrangementTrackPlan t;
    t.key = lm->track_key;
    t.clips = std::move(clip_list);
    const bool no_bus = !lm->bus_key || lm->bus_key->empty();
    // A track on a bus gets no folder of its own, since the bus carries the folder.
    if (folders && no_bus) t.folder = lm->scene_id;
    t.name = stem->track_name;
    std::vector<std::string> discarded;
    // Notices from the curve go to a list that is thrown away; those from the gain points reach
    // the outcome.
    t.curve = lane::lane_curve(runs, discarded, t.key);
    t.points = lane::lane_gain_points(runs, notices, t.key);
    t.bus = lm->bus_key;
    TrackStems stems{non_empty(stem->file), non_empty(stem->cold), non_empty(stem->tail)};
    if (stems.loop || stems.cold || stems.tail) t.stems = stems;
    t.clip_gain_db = -stem->trim_db;
    // The scene level goes on the track when it has no bus. With a fader at -3 dB and a scene
    // level of -2 dB, that gives -5 dB; on a bus the track stays at -3 dB and the bus adds its own
    // scene level.
    t.gain_db = lm->fader_db + (no_bus && lm->scene_level_db ? *lm->scene_level_db : 0.0);
    t.pan = lm->pan;
    t.muted = lm->arranger_silent.value_or(false);
    plan.tracks.push_back(std::move(t));
  }

  for (const auto& [key, b] : in.mix.buses.entries()) {
    // Keeps the buses that some planned track plays through, in the order of the mix.
    if (std::find(used_buses.begin(), used_buses.end(), b.bus_key) == used_buses.end()) continue;
    ArrangementBusPlan bp;
    bp.key = b.bus_key;
    bp.fx = b.fx;
    if (folders) bp.folder = b.scene_id;
    for (const auto& [mk, settings] : furn.motion)
      if (mk == b.bus_key) {
        bp.motion = furniture::bus_motion(b, &settings, in.scenes, out.lowered, geo, in.mix);
        break;
      }
    bp.gain_db = b.volume_db + b.scene_level_db.value_or(0.0);
    plan.buses.push_back(std::move(bp));
  }

  for (std::size_t i = 0; i < out.lowered.instances.size(); ++i) {
    const auto& m = out.lowered.instances[i];
    plan.markers.push_back({m.id, m.scene, m.missing ? fmt::format("{} (missing)", m.label) : m.label,
                            block_frame(geo, i, false), block_frame(geo, i, true)});
  }

  std::vector<furniture::DuckSettings> kept_ducks;
  for (const auto& d : furn.ducks) {
    // A duck needs its bus in the plan, so this has to follow the bus loop.
    const bool planned = std::any_of(plan.buses.begin(), plan.buses.end(), [&](const auto& b) { return b.key == d.bus; });
    if (planned) {
      kept_ducks.push_back(d);
      continue;
    }
    const auto* bm = in.mix.buses.find(d.bus);
    // The notice is given when the duck has an effect, the mix knows its bus and the bus's scene
    // has a marker. Otherwise the duck is dropped silently.
    if (d.amount > 0 && bm != nullptr &&
        std::any_of(plan.markers.begin(), plan.markers.end(), [&](const auto& m) { return m.scene == bm->scene_id; }))
      notices.push_back(fmt::format("{}: Duck skipped \u2014 none of its tracks play yet", d.bus));
  }
  if (furn.kicks && !kept_ducks.empty()) {
    auto ducks = furniture::duck_plans(geo, in.mix, kept_ducks, *furn.kicks);
    if (!ducks.empty()) plan.ducks = std::move(ducks);
  }

  if (folders) {
    std::vector<ArrangementScenePlan> scenes;
    for (const auto& s : in.scenes) {
      // A scene is listed when at least one planned bus or track names it as its folder.
      const bool named =
          std::any_of(plan.buses.begin(), plan.buses.end(), [&](const auto& b) { return b.folder == s.key; }) ||
          std::any_of(plan.tracks.begin(), plan.tracks.end(), [&](const auto& t) { return t.folder == s.key; });
      if (!named) continue;
      double level = 0.0;
      if (in.mix.scene_levels)
        if (const auto* l = in.mix.scene_levels->find(s.key)) level = *l;
      scenes.push_back(ArrangementScenePlan{s.key, s.name, level, false});
    }
    plan.scenes = std::move(scenes);
  }

  const double pickup = out.lowered.pickup ? out.lowered.pickup->bars : 0.0;
  for (std::size_t i = 0; i < out.lowered.instances.size(); ++i) {
    const auto& m = out.lowered.instances[i];
    // A signature that cannot be read falls back to 4/4.
    const auto ts = try_parse_time_signature(m.time_signature).value_or(std::pair<std::int64_t, std::int64_t>{4, 4});
    const auto num = static_cast<std::uint64_t>(ts.first), den = static_cast<std::uint64_t>(ts.second);
    // Neighbouring instances in the same meter share one entry: 4/4, 4/4, 3/4, 4/4 gives three
    // entries.
    if (!plan.meters.empty() && plan.meters.back().num == num && plan.meters.back().den == den) continue;
    plan.meters.push_back({block_frame(geo, i, false), m.start + pickup, num, den});
  }
  if (plan.meters.empty()) {
    plan.meters.push_back({0, 1.0, 4, 4});
  } else {
    // The first meter is moved to frame 0 and bar 1, whatever its instance start and the pickup
    // say, so the plan has a meter from its very beginning.
    plan.meters.front().frame = 0;
    plan.meters.front().bar = 1.0;
  }

  plan.bpm = in.bpm;
  plan.rate = in.rate;
  // Even an empty arrangement is one frame long.
  plan.length = std::max<std::int64_t>(length, 1);
  // Must come last, as it checks the finished lists against one another. Its notices follow the
  // planner's own.
  auto [repaired, more] = repair::enforce_plan_references(std::move(plan));
  out.plan = std::move(repaired);
  notices.insert(notices.end(), more.begin(), more.end());
  return out;
}

}  // namespace qor_compile::arrangement::plan::planner

namespace qor_compile::arrangement::plan::stages {

const LoweredStem* LoweredArrangement::stem(std::string_view layer) const {
  return planner::find_stem(*this, layer);
}

}  // namespace qor_compile::arrangement::plan::stages
