// The lookups of a scene, a track or a bus by its text reference.
#include "qor_engine_core/base/lookup.hpp"

#include <algorithm>

namespace qor_engine_core::facade {

using qor_model::types::DeckId;
using qor_model::types::ScenePtr;

// An id wins over a name, but text that parses as an id and matches no scene is still tried as a
// name. When several scenes share a name, the first in deck order, then scene order, is returned.
std::optional<Uuid> scene_of(const Project& p, std::string_view text) {
  if (auto id = Uuid::parse(text); id && p.scene(*id)) return id;
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      if (s->name == text) return s->id;
  return std::nullopt;
}

// Unlike a scene, a track is found by id alone; its name gives nullopt.
std::optional<Uuid> track_of(const Project& p, std::string_view text) {
  if (auto id = Uuid::parse(text); id && p.track(*id)) return id;
  return std::nullopt;
}

std::optional<Uuid> bus_id_of(const Project& p, std::string_view text) {
  if (auto id = Uuid::parse(text); id && p.bus(*id)) return id;
  return std::nullopt;
}

std::optional<std::pair<DeckId, ScenePtr>> track_home(const Project& p, const Uuid& track) {
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      for (const auto& t : s->tracks)
        if (t->id == track) return std::pair{deck->id, s};
  return std::nullopt;
}

ScenePtr bus_home(const Project& p, const Uuid& bus) {
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      for (const auto& b : s->buses)
        if (b->id == bus) return s;
  return nullptr;
}

std::optional<DeckId> deck_of_scene(const Project& p, const Uuid& scene) {
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      if (s->id == scene) return deck->id;
  return std::nullopt;
}

// The result indexes the track list with `moved` already taken out. With tracks A (bus X) and B
// (bus Y) and buses X, Y, Z, moving a third track to Y gives 1, the place of B; moving it to Z
// gives 2, just after the last track of an earlier bus; no bus gives 0.
std::uint64_t first_position(const qor_model::types::Scene& scene, const Uuid& moved, const std::optional<Uuid>& bus) {
  if (!bus) return 0;
  std::vector<const qor_model::types::Track*> others;
  for (const auto& t : scene.tracks)
    if (t->id != moved) others.push_back(t.get());
  for (std::size_t i = 0; i < others.size(); ++i)
    if (others[i]->bus_id == bus) return i;
  // The buses listed before this one; every bus when it is not listed.
  std::vector<Uuid> preceding;
  for (const auto& b : scene.buses) {
    if (b->id == *bus) break;
    preceding.push_back(b->id);
  }
  // The test runs before the decrement, so the unsigned index stops at zero without wrapping and
  // an empty list is skipped.
  for (std::size_t i = others.size(); i-- > 0;) {
    const auto& ob = others[i]->bus_id;
    if (ob && std::find(preceding.begin(), preceding.end(), *ob) != preceding.end()) return i + 1;
  }
  return 0;
}

}  // namespace qor_engine_core::facade
