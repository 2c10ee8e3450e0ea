#pragma once
// What the open's clean-up needs of deck clones until the scene and deck
// features are built: which scenes are clones, the edit that ends some of
// them, and the notice for the ones an arrangement still needs.

#include <optional>
#include <set>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/base/uuid.hpp"

namespace qor_engine_core::arr_worker {

/// Least form of an arrangement document's references into the song: every
/// id the document names, as a string value or as an object key.
using Refs = std::set<qor_model::uuid::Uuid>;

/// The references of one stored arrangement document.
Refs refs_of_value(const qor_json::Value& doc);
/// Adds `more` to `into`.
void merge_refs(Refs& into, const Refs& more);

}  // namespace qor_engine_core::arr_worker

namespace qor_engine_core::clones {

/// The deck clone scenes of the project, deck by deck, in order.
std::vector<qor_model::types::ScenePtr> deck_clones(const qor_model::types::Project& doc);

/// Whether an arrangement needs the clone: it names the scene or one of its tracks.
bool needed(const qor_model::types::Scene& clone, const arr_worker::Refs& refs);

/// The notice of the clones that stay because arrangements use them, or
/// nullopt when none stays.
std::optional<qor_json::Value> converted_notice(const std::vector<qor_model::uuid::Uuid>& staying);

/// The edit that ends the clones: their scenes' removal (one command, or a
/// batch for several). `ids` is not empty.
qor_model::command::Command end_clones(const qor_model::types::Project& doc,
                                       const std::vector<qor_model::uuid::Uuid>& ids);

}  // namespace qor_engine_core::clones
