/*
 * Checks a document's own id against the one the manifest lists, and checks whether scenes or
 * tracks about to be removed are still referenced by arrangements. `ArrangementRefs::check` only
 * reads its lookup tables, so their content must be current when it is called.
 */
#include "qor_model/document/arrangement.hpp"

#include <fmt/format.h>

#include "qor_package/canon.hpp"
#include "qor_package/error.hpp"

namespace qor_model::arrangement {

std::expected<qor_json::Value, error::ModelError> decode_document(std::string_view file, std::string_view bytes,
                                                                  std::string_view expected_id) {
  auto v = qor_package::canon::contract_parse(bytes);
  if (!v) return std::unexpected(error::ModelError::project_invalid(file, v.error().path, v.error().message));
  const qor_json::Value* id = v->find("id");
  const auto text = id ? id->get_string() : std::nullopt;
  // A missing id and one that is not a string both count as no text and are reported as "None".
  if (!text || *text != expected_id) {
    const std::string found = text ? "Some(" + qor_package::error::quoted(*text) + ")" : std::string("None");
    return std::unexpected(error::ModelError::project_invalid(
        file, "/id",
        fmt::format("the document's id is {}, and the manifest lists {} for its directory", found,
                    qor_package::error::quoted(expected_id))));
  }
  return *std::move(v);
}

// Scenes are tested first and the first one in use ends the check, so track conflicts are reported
// only when no scene conflicts. For tracks, every conflicting layer is gathered into one error.
std::expected<void, error::ModelError> ArrangementRefs::check(std::span<const uuid::Uuid> removed_scenes,
                                                              std::span<const uuid::Uuid> tracks_a,
                                                              std::span<const uuid::Uuid> tracks_b) const {
  for (const auto& s : removed_scenes) {
    auto it = scenes.find(s);
    // A scene may have an entry whose two lists are both empty; that does not count as in use.
    if (it != scenes.end() && (!it->second.instances.empty() || !it->second.variants.empty()))
      return std::unexpected(error::SceneInUse{s, it->second.instances, it->second.variants});
  }
  std::vector<error::Layer> layers;
  for (auto list : {tracks_a, tracks_b})
    for (const auto& t : list)
      if (auto it = tracks.find(t); it != tracks.end())
        for (const auto& variant : it->second) layers.push_back({t, variant});
  if (!layers.empty()) return std::unexpected(error::TrackInUse{std::move(layers)});
  return {};
}

}  // namespace qor_model::arrangement
