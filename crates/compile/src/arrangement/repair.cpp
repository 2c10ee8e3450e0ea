/*
 * Makes a plan consistent with itself by dropping repeated entries and cutting references to keys
 * it does not hold. Scenes, buses, tracks and ducks are handled in that order, because the later
 * lists are checked against the keys kept from the earlier ones. The first entry with a key wins,
 * and each drop or cut leaves a notice.
 */
#include "qor_compile/arrangement/plan/repair.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qor_compile::arrangement::plan::repair {

namespace {

bool has(const std::vector<std::string>& list, const std::string& key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Clears a folder whose scene was not kept and leaves the owner in place. When the plan has no
// scene list, scenes is empty and any folder is cleared.
void check_folder(std::optional<std::string>& folder, const std::vector<std::string>& scenes, const std::string& label,
                  std::vector<std::string>& notices) {
  if (!folder || has(scenes, *folder)) return;
  notices.push_back(fmt::format("{}: its scene folder {} is not in the plan \u2014 plays without it", label, *folder));
  folder.reset();
}

}  // namespace

std::pair<PlannedPlan, std::vector<std::string>> enforce_plan_references(PlannedPlan plan) {
  std::vector<std::string> notices, scenes, buses, tracks, ducks;
  if (plan.scenes) {
    std::vector<ArrangementScenePlan> kept;
    for (auto& s : *plan.scenes) {
      if (has(scenes, s.scene_key)) {
        notices.push_back(fmt::format("scene folder {}: listed twice \u2014 the second dropped", s.scene_key));
        continue;
      }
      scenes.push_back(s.scene_key);
      kept.push_back(std::move(s));
    }
    plan.scenes = std::move(kept);
  }
  {
    std::vector<ArrangementBusPlan> kept;
    for (auto& b : plan.buses) {
      if (has(buses, b.key)) {
        notices.push_back(fmt::format("bus {}: listed twice \u2014 the second dropped", b.key));
        continue;
      }
      buses.push_back(b.key);
      check_folder(b.folder, scenes, fmt::format("bus {}", b.key), notices);
      kept.push_back(std::move(b));
    }
    plan.buses = std::move(kept);
  }
  {
    std::vector<ArrangementTrackPlan> kept;
    for (auto& t : plan.tracks) {
      if (has(tracks, t.key)) {
        notices.push_back(fmt::format("track {}: listed twice \u2014 the second dropped", t.key));
        continue;
      }
      tracks.push_back(t.key);
      const auto label = fmt::format("track {}", t.key);
      if (t.bus && !t.bus->empty() && !has(buses, *t.bus)) {
        notices.push_back(fmt::format("track {}: its bus {} is not in the plan \u2014 routed to master", t.key, *t.bus));
        // A track that loses its bus also loses the folder the bus gave it, so the scene is taken
        // from the bus key: "intro|drums" puts the track in "intro" if that scene was kept.
        if (plan.scenes) {
          const auto bar = t.bus->find('|');
          if (bar != std::string::npos && bar > 0) {
            const auto scene = t.bus->substr(0, bar);
            if (has(scenes, scene)) t.folder = scene;
          }
        }
        // Cleared after the scene name has been read from it.
        t.bus.reset();
      }
      // Runs after the fallback above, so it judges the folder the track ends up with.
      check_folder(t.folder, scenes, label, notices);
      kept.push_back(std::move(t));
    }
    plan.tracks = std::move(kept);
  }
  if (plan.ducks) {
    std::vector<ArrangementDuckPlan> kept;
    for (auto& d : *plan.ducks) {
      // Tested before the repeat check, so two ducks on the same absent bus are both reported as
      // lacking their bus.
      if (!has(buses, d.bus)) {
        notices.push_back(fmt::format(
            "Duck on {}: that bus is not in the plan (nothing plays through it) \u2014 dropped", d.bus));
        continue;
      }
      if (has(ducks, d.bus)) {
        notices.push_back(fmt::format("Duck on {}: listed twice \u2014 the second dropped", d.bus));
        continue;
      }
      ducks.push_back(d.bus);
      kept.push_back(std::move(d));
    }
    // A list with nothing left becomes an absent one.
    if (kept.empty()) plan.ducks.reset();
    else plan.ducks = std::move(kept);
  }
  return {std::move(plan), std::move(notices)};
}

}  // namespace qor_compile::arrangement::plan::repair
