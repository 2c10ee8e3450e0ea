#pragma once
// The scene catalogue arrangement plans check against, the bus panel map of
// a scene and the referenced-scene test. Control thread only.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_contract/types.hpp"
#include "qor_model/document/types.hpp"

namespace qor_engine_core::arrangement {
struct ArrDesk;
}  // namespace qor_engine_core::arrangement

namespace qor_engine_core::arr_ops {

/// Whether a text, with ASCII letters lowered, is a well-formed uuid.
bool uuid_like(std::string_view text);
/// A track's owner word: its "app.owner" when that is a non-empty string
/// that is not uuid-like; none otherwise.
std::optional<std::string> owner_word(const qor_model::types::Track& t);
/// The project's scenes and tracks as the contract reads them.
qor_contract::types::SceneCatalog catalog_of(const qor_model::types::Project& p);
/// Bus id to panel id for one scene: a bus's single owner word when no other
/// bus has that word alone, else the bus id's text.
std::map<qor_model::uuid::Uuid, std::string> bus_panels(const qor_model::types::Scene& s);
/// The first bus, in id order, whose panel id is `panel`.
std::optional<qor_model::uuid::Uuid> bus_of_panel(const qor_model::types::Scene& s, std::string_view panel);
/// Whether any arrangement reference uses the scene or one of the tracks.
bool scene_referenced(const arrangement::ArrDesk& s, const qor_model::uuid::Uuid& scene,
                      const std::vector<qor_model::uuid::Uuid>& tracks);

}  // namespace qor_engine_core::arr_ops
