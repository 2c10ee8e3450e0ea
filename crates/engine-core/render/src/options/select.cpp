// What a scene render plays: the tracks and buses "trackIds" chooses, the
// alternate-group bake's exclusions and the flattened mix controls. Untouched
// records are shared, never copied.
#include <algorithm>

#include "qor_compile/alt.hpp"
#include "qor_compile/compile.hpp"
#include "qor_engine_core/render/render_options.hpp"

namespace qor_engine_core::render {

namespace mt = qor_model::types;

namespace {

// Compares text, so an id in the options matches only when it is spelled exactly as str() writes
// it.
bool named(const RenderOptions& o, const qor_model::uuid::Uuid& id) {
  const std::string text = id.str();
  return std::find(o.track_ids.begin(), o.track_ids.end(), text) != o.track_ids.end();
}

bool routed_to(const mt::Track& t, const qor_model::uuid::Uuid& bus) { return t.bus_id && *t.bus_id == bus; }

}  // namespace

// Works in a fixed order: the trackIds filter, then the alternates' exclusions, then the flattened
// controls. The input scene is never changed; the result is a new scene record that shares each
// track and bus not altered on the way.
std::expected<mt::ScenePtr, std::string> select_with(const mt::ScenePtr& scene, std::string_view scene_id,
                                                     const RenderOptions& o, bool exclude_alternates) {
  if (scene->tracks.empty()) return std::unexpected("No tracks found for scene: " + std::string(scene_id));
  const auto no_match = [&] { return "No tracks matched the trackIds filter in scene: " + std::string(scene_id); };
  std::vector<mt::TrackPtr> tracks = scene->tracks;
  std::vector<mt::BusPtr> buses = scene->buses;
  if (!o.track_ids.empty()) {
    std::vector<mt::TrackPtr> chosen;
    // Walks the scene rather than the ids, so the scene's track order is kept and an id given
    // twice adds its track once.
    for (const auto& t : scene->tracks)
      if (named(o, t->id)) chosen.push_back(t);
    std::vector<mt::BusPtr> kept_buses;
    // A named bus counts only if some track of the scene feeds it, so naming an empty bus alone
    // ends in the no-match error.
    for (const auto& b : scene->buses)
      if (named(o, b->id) &&
          std::any_of(scene->tracks.begin(), scene->tracks.end(), [&](const auto& t) { return routed_to(*t, b->id); }))
        kept_buses.push_back(b);
    if (chosen.empty() && kept_buses.empty()) return std::unexpected(no_match());
    // A bus named without any of its tracks brings all of them.
    const auto whole = [&](const qor_model::uuid::Uuid& bus) {
      return std::none_of(chosen.begin(), chosen.end(), [&](const auto& t) { return routed_to(*t, bus); });
    };
    const auto in_kept = [&](const mt::Track& t) {
      return t.bus_id &&
             std::any_of(kept_buses.begin(), kept_buses.end(), [&](const auto& b) { return b->id == *t.bus_id; });
    };
    tracks.clear();
    for (const auto& t : scene->tracks) {
      // With tracks A and B on bus X, the ids {X} take both, {X, A} take only A on X, and {A}
      // takes A without its bus.
      const bool take = named(o, t->id) || (t->bus_id && in_kept(*t) && whole(*t->bus_id));
      if (!take) continue;
      // The bus of this track is not part of the result, so the reference is cleared to avoid
      // pointing at a bus that is not there. This is done on a copy because the record is shared
      // with the input scene.
      if (t->bus_id && !in_kept(*t)) {
        auto copy = std::make_shared<mt::Track>(*t);
        copy->bus_id.reset();
        tracks.push_back(std::move(copy));
      } else {
        tracks.push_back(t);
      }
    }
    buses = std::move(kept_buses);
  }
  if (exclude_alternates) {
    // Worked out from the whole scene, not from the tracks already filtered, so the choice among
    // alternates does not depend on trackIds.
    const auto excluded = qor_compile::alt::bake_exclusions(*scene);
    if (!excluded.empty()) {
      // Naming a track overrides its exclusion. A track that came in only through its bus was not
      // named itself and can still be dropped.
      std::erase_if(tracks, [&](const mt::TrackPtr& t) { return excluded.contains(t->id) && !named(o, t->id); });
      // Dropping tracks can leave a bus with no input, so such buses go too. This runs only when
      // the bake excluded something; otherwise a bus without tracks stays in an unfiltered scene.
      std::erase_if(buses, [&](const mt::BusPtr& b) {
        return std::none_of(tracks.begin(), tracks.end(), [&](const auto& t) { return routed_to(*t, b->id); });
      });
      if (tracks.empty()) return std::unexpected(no_match());
    }
  }
  if (o.neutralize_pan || o.neutralize_volume || o.drop_volume_lane)
    for (auto& t : tracks) {
      // The record may still be shared with the input scene, so the controls are flattened on a
      // copy.
      auto copy = std::make_shared<mt::Track>(*t);
      if (o.neutralize_pan) copy->pan = 0;
      if (o.neutralize_volume) copy->level_db = 0;
      if (o.drop_volume_lane) copy->volume_automation.clear();
      t = std::move(copy);
    }
  // The copy keeps the scene's id, which is what with_scene needs to put the result in the
  // original's place.
  auto out = std::make_shared<mt::Scene>(*scene);
  out->tracks = std::move(tracks);
  out->buses = std::move(buses);
  return out;
}

// An id is tried before a name, and text that parses as an id but finds no scene is still tried as
// a name. When several scenes share a name, the first in deck order is returned.
mt::ScenePtr find_scene(const mt::ProjectPtr& project, std::string_view scene_id) {
  if (!project) return nullptr;
  if (auto id = qor_model::uuid::Uuid::parse(scene_id))
    if (auto s = project->scene(*id)) return s;
  for (const auto& deck : project->decks)
    if (deck)
      for (const auto& s : deck->scenes)
        if (s->name == scene_id) return s;
  return nullptr;
}

// If the references cannot be worked out the set is empty, which a caller cannot tell from a scene
// that uses no samples.
std::set<mt::BlobRef> scene_refs(const mt::Project& project, const mt::Scene& scene) {
  std::set<mt::BlobRef> out;
  if (auto refs = qor_compile::sample_refs(project, {}, qor_compile::target::Scene{scene.id}))
    out.insert(refs->begin(), refs->end());
  return out;
}

// Copies only the project record and the decks that hold the scene's id. If no deck holds it, the
// same project pointer comes back, so the scene is not added.
mt::ProjectPtr with_scene(const mt::ProjectPtr& project, const mt::ScenePtr& scene) {
  if (!project) return project;
  std::optional<mt::Project> copy;
  for (std::size_t d = 0; d < project->decks.size(); ++d) {
    const auto& deck = project->decks[d];
    if (!deck ||
        std::none_of(deck->scenes.begin(), deck->scenes.end(), [&](const auto& s) { return s->id == scene->id; }))
      continue;
    // Made at the first match and then reused, so replacements in several decks end up in one
    // copy.
    if (!copy) copy.emplace(*project);
    auto next = std::make_shared<mt::Deck>(*deck);
    for (auto& s : next->scenes)
      if (s->id == scene->id) s = scene;
    copy->decks[d] = std::move(next);
  }
  return copy ? std::make_shared<const mt::Project>(std::move(*copy)) : project;
}

}  // namespace qor_engine_core::render
