// Arrangement documents as the song model admits them, and the references
// arrangements hold into the song.
#pragma once

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/error.hpp"
#include "qor_model/uuid.hpp"

namespace qor_model::arrangement {

/// Admits a stored document: exactly the contract's canonical text, with an
/// "id" equal to `expected_id`. `file` names the document in errors.
std::expected<qor_json::Value, error::ModelError> decode_document(std::string_view file, std::string_view bytes,
                                                                  std::string_view expected_id);

/// The instances and variants that use one scene.
struct SceneRefs {
  std::vector<std::string> instances;
  std::vector<std::string> variants;
};

/// What arrangement documents reference in the song.
struct ArrangementRefs {
  std::map<uuid::Uuid, SceneRefs> scenes;
  std::map<uuid::Uuid, std::vector<std::string>> tracks;  // track -> variant ids naming it

  /// Fails when an edit removes a scene or track that arrangements still
  /// use. The lists are the edit's removed scenes and its two track lists.
  std::expected<void, error::ModelError> check(std::span<const uuid::Uuid> removed_scenes,
                                               std::span<const uuid::Uuid> tracks_a,
                                               std::span<const uuid::Uuid> tracks_b) const;
};

}  // namespace qor_model::arrangement
