#pragma once
// The lookups of a scene, a track or a bus of a document by its text
// reference, and where a moved track lands. Any thread: they read only the
// document they are given.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "qor_model/base/uuid.hpp"
#include "qor_model/document/types.hpp"

namespace qor_engine_core::facade {

using qor_model::types::Project;
using qor_model::uuid::Uuid;

/// A scene by id (lower-case form) or else by exact name, loop-a first.
std::optional<Uuid> scene_of(const Project& p, std::string_view text);
/// A track by id only.
std::optional<Uuid> track_of(const Project& p, std::string_view text);
/// A panel bus by id only.
std::optional<Uuid> bus_id_of(const Project& p, std::string_view text);
/// The first scene (loop-a, then loop-b) whose track list holds the track, with its deck.
std::optional<std::pair<qor_model::types::DeckId, qor_model::types::ScenePtr>> track_home(const Project& p,
                                                                                          const Uuid& track);
/// The first scene whose bus list holds the bus.
qor_model::types::ScenePtr bus_home(const Project& p, const Uuid& bus);
/// The deck whose scene list holds the scene, loop-a first.
std::optional<qor_model::types::DeckId> deck_of_scene(const Project& p, const Uuid& scene);
/// The target index among the scene's other tracks for a track of `bus`.
std::uint64_t first_position(const qor_model::types::Scene& scene, const Uuid& moved, const std::optional<Uuid>& bus);

}  // namespace qor_engine_core::facade
