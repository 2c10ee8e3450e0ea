/*
 * Derives from the planned geometry what a bus's ducking and motion need: the ducker's trigger
 * times with their strengths, and the positions where a motion starts over. Both walk the layers
 * and their runs, and find a layer's mix entry by its track key; a layer without a key or an entry
 * contributes nothing. bus_motion calls motion_anchors and merges the result into the bus's JSON
 * settings. Positions are rounded to six decimals through the js helpers as the last step, after
 * sorting and merging have used the full values.
 */
#include "order.hpp"
#include "qor_compile/arrangement/plan/furniture.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "qor_compile/arrangement/plan/js.hpp"
#include "qor_compile/arrangement/plan/planner.hpp"

namespace qor_compile::arrangement::plan::furniture {

namespace {

// Interpolates linearly between points in ascending qn and holds the end values outside them.
// Points (0, 1.0) and (4, 0.0) give 0.75 at t = 1. Where two points share a position, a t exactly
// there takes the first one's gain. No points means unity.
double gain_at(const std::vector<stages::EnvelopePoint>& pts, double t) {
  if (pts.empty()) return 1.0;
  if (t <= pts.front().qn) return pts.front().gain;
  for (std::size_t k = 1; k < pts.size(); ++k)
    if (t <= pts[k].qn) {
      if (pts[k].qn == pts[k - 1].qn) return pts[k].gain;
      return pts[k - 1].gain + (t - pts[k - 1].qn) * (pts[k].gain - pts[k - 1].gain) / (pts[k].qn - pts[k - 1].qn);
    }
  return pts.back().gain;
}

// The first match wins on duplicate keys. The pointer refers into the caller's list and lives no
// longer than that.
template <class T>
const T* first_of(std::span<const std::pair<std::string, T>> list, std::string_view key) {
  for (const auto& [k, v] : list)
    if (k == key) return &v;
  return nullptr;
}

double fixed_or_nan(unsigned digits, double x) { return js::round_fixed(digits, x).value_or(std::nan("")); }

}  // namespace

std::vector<ArrangementDuckPlan> duck_plans(const stages::ArrangementGeometry& geometry, const mix::MixSnapshot& mix,
                                            std::span<const DuckSettings> ducks,
                                            std::span<const std::pair<std::string, KickLayer>> kicks) {
  std::vector<ArrangementDuckPlan> out;
  for (const auto& d : ducks) {
    const auto* bus = mix.buses.find(d.bus);
    // Writing the test as a negation also turns away a NaN amount.
    if (bus == nullptr || !(d.amount > 0)) continue;
    std::vector<std::pair<double, double>> pairs;
    if (d.pattern == "kicks") {
      for (const auto& layer : geometry.layers) {
        if (!layer.track_key) continue;
        const auto* kick = first_of(kicks, *layer.track_key);
        const auto* lm = mix.layers.find(*layer.track_key);
        if (kick == nullptr || lm == nullptr || lm->arranger_silent.value_or(false)) continue;
        // A kick that plays into the ducked bus must not trigger it, or it would duck itself.
        if (kick->bus && *kick->bus == bus->plugin_id) continue;
        for (const auto& run : layer.runs) {
          if (run.kind != "lane") continue;
          for (const auto& pass : run.passes)
            for (std::size_t j = 0; j < kick->onsets.size(); ++j) {
              const double o = kick->onsets[j];
              // The window is half open, with both edges moved down by 1e-9, so an onset on the
              // seam of two adjoining windows counts once, in the later one. For a window from 0
              // of length 4, an onset at 4.0 is out.
              if (!(pass.window_start - 1e-9 <= o && o < pass.window_start + pass.window_length - 1e-9)) continue;
              // Moves the onset from the source window to the timeline: onset 5 in a window
              // starting at 4, placed at 16, lands at 17.
              const double t = o - pass.window_start + pass.position;
              // A gain of 0.01 is -40 dB; a kick faded to that or below triggers nothing.
              if (run.envelope && gain_at(*run.envelope, t) <= 0.01) continue;
              pairs.emplace_back(t, j < kick->velocities.size() ? kick->velocities[j] : 127.0);
            }
        }
      }
    } else {
      const double step = d.pattern == "four-floor" ? 1.0 : 0.5;
      // The slack keeps a trigger from landing on the very end: length 16 at step 1 gives 0 to 15.
      for (double t = 0; t < geometry.length_qn - 1e-9; t += step) pairs.emplace_back(t, 127.0);
    }
    stable_order(pairs, [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<double, double>> kept;
    for (const auto& p : pairs) {
      // Needs the sort above. The earlier time is kept with the louder velocity, and comparing
      // with the kept time stops a chain from drifting: of 0, 0.0008 and 0.0016, the last starts a
      // new trigger.
      if (!kept.empty() && std::fabs(p.first - kept.back().first) <= 0.001) {
        kept.back().second = std::max(kept.back().second, p.second);
        continue;
      }
      kept.push_back(p);
    }
    double peak = 0;
    for (const auto& p : kept) peak = std::max(peak, p.second);
    ArrangementDuckPlan plan{d.bus, d.mode, {}, {}, d.amount, d.length};
    for (const auto& [t, v] : kept) {
      plan.onsets.push_back(fixed_or_nan(6, t));
      // Strengths are relative to the loudest trigger, so 127 and 63.5 become 1 and 0.5. If every
      // velocity is zero, each counts as full.
      plan.velocities.push_back(peak > 0 ? fixed_or_nan(4, v / peak) : 1.0);
    }
    out.push_back(std::move(plan));
  }
  return out;
}

// Collects the starts of the bus's own scene, then those of lanes on the bus that play under
// another scene's variant.
std::vector<double> motion_anchors(const mix::BusMix& bus, const stages::LoweredArrangement& lowered,
                                   const stages::ArrangementGeometry& geometry, const mix::MixSnapshot& mix) {
  std::map<std::string, std::string> scene_of_variant;
  for (const auto& m : lowered.instances) scene_of_variant[m.variant] = m.scene;
  if (lowered.pickup) scene_of_variant[lowered.pickup->variant] = lowered.pickup->scene;
  std::vector<double> anchors;
  const auto add = [&](double v) {
    if (std::find(anchors.begin(), anchors.end(), v) == anchors.end()) anchors.push_back(v);
  };
  for (const auto& m : lowered.instances)
    if (!m.missing && m.scene == bus.scene_id) add(m.start);
  for (const auto& layer : geometry.layers) {
    if (!layer.track_key) continue;
    const auto* lm = mix.layers.find(*layer.track_key);
    if (lm == nullptr || lm->bus_key != bus.bus_key) continue;
    for (const auto& run : layer.runs) {
      // A run that continues the one before it is no fresh start, so the motion carries on through
      // it.
      if (run.kind != "lane" || run.continues) continue;
      const auto it = scene_of_variant.find(run.variant);
      if (it != scene_of_variant.end() && it->second == lm->scene_id) continue;
      add(run.start_qn);
    }
  }
  std::sort(anchors.begin(), anchors.end());
  // The list is never empty: with nothing found, the motion is anchored at zero.
  if (anchors.empty()) return {0.0};
  for (auto& a : anchors) a = fixed_or_nan(6, a);
  return anchors;
}

qor_json::Value bus_motion(const mix::BusMix& bus, const qor_json::Value* settings,
                           std::span<const stages::CatalogScene> scenes, const stages::LoweredArrangement& lowered,
                           const stages::ArrangementGeometry& geometry, const mix::MixSnapshot& mix) {
  // Four quarter notes stand when the scene is not found or its signature cannot be read.
  // Otherwise 6/8 gives 6 * 4 / 8 = 3.
  double bar = 4.0;
  for (const auto& s : scenes)
    if (s.key == bus.scene_id) {
      if (auto ts = planner::try_parse_time_signature(s.time_signature))
        bar = static_cast<double>(ts->first) * 4.0 / static_cast<double>(ts->second);
      break;
    }
  // The user's settings are the base and the three keys below override theirs; settings that are
  // no object count as none.
  qor_json::Object o;
  if (settings != nullptr && settings->is_object()) o = settings->as_object();
  o.insert_or_assign("barQn", qor_json::Value(bar));
  o.insert_or_assign("loopLengthQn", qor_json::Value(0));
  qor_json::Array anchors;
  for (double a : motion_anchors(bus, lowered, geometry, mix)) anchors.push_back(qor_json::Value::f64(a));
  o.insert_or_assign("anchorsQn", qor_json::Value(std::move(anchors)));
  return qor_json::Value(std::move(o));
}

}  // namespace qor_compile::arrangement::plan::furniture
