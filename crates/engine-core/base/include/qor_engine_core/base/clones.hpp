#pragma once
// Deck clones: temporary copies of scenes that a deck plays in a loop of its
// own. A clone is an ordinary scene whose app-data holds "app.qorDeckClone"
// (the source scene's id text); "app.qorDeckCloneRestore" remembers, for the
// mute and solo values a deck changed, what the user had set, and
// "app.qorDeckCloneConverted" marks a former clone kept as a user scene.
//
// The functions here read a project and build intents; they change nothing.
// Their callers commit every list as one "intent.batch" under "core:deck",
// which stays off the undo stack. Any thread (the control thread and the
// package writer's open both call them).

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/intent/command.hpp"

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

using qor_model::command::Command;
using qor_model::types::DeckId;
using qor_model::types::Project;
using qor_model::types::ScenePtr;
using qor_model::uuid::Uuid;
using Ids = std::vector<Uuid>;

inline constexpr std::string_view kCloneKey = "app.qorDeckClone";
inline constexpr std::string_view kRestoreKey = "app.qorDeckCloneRestore";
inline constexpr std::string_view kConvertedKey = "app.qorDeckCloneConverted";
/// The actor of every clone and deck-load edit.
inline constexpr std::string_view kDeckActor = "core:deck";

/// A restore entry: what the user had, and what the latest deck load set.
struct Entry {
  bool prior = false, deck = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

/// Whether the references name the scene or one of its tracks.
bool needed(const qor_model::types::Scene& scene, const arr_worker::Refs& refs);
/// The ids of every deck clone, loop-a's then loop-b's.
Ids all_clones(const Project& p);
/// The ids of the deck's clones, in the deck's order.
Ids clones_on(const Project& p, DeckId deck);
/// The scenes (with their deck) whose clone mark equals `mark`.
std::vector<std::pair<DeckId, ScenePtr>> clones_of(const Project& p, const qor_json::Value& mark);
/// The entry for `entity` and `field` ("muted" or "soloed") when both of its values are booleans.
std::optional<Entry> entry_in(const qor_json::Value& record, const Uuid& entity, std::string_view field);
/// The first entry found in the restore records of the source's clones.
std::optional<Entry> recorded(const Project& p, std::string_view source, const Uuid& entity, std::string_view field);
/// The clone's restore record, or an empty object when it is missing, not an object or empty.
qor_json::Value restore_of(const qor_model::types::Scene& s);
/// The entity's current value of the field: "muted" of a scene or else a
/// track, "soloed" of a track; none when there is no such entity.
std::optional<bool> now_of(const Project& p, const Uuid& entity, std::string_view field);
/// The user's own value of the field for the source: the recorded prior when
/// the current value still equals what a deck set, else the current value.
bool user_value(const Project& p, std::string_view source, const Uuid& entity, std::string_view field, bool current);

/// The intents that end the clones: restores of what decks changed, the
/// removals, then the conversions into user scenes (last first). Reads the
/// project as it stands before any of them applies.
std::vector<Command> end_clones(const Project& p, const Ids& remove, const Ids& convert);
/// {"kind": "deckClonesConverted", "sceneIds", "why"}.
qor_json::Value converted_notice(const Ids& ids);
/// {"command", "params"}: one member of an "intent.batch".
qor_json::Value intent(const Command& c);
/// The members as one "intent.batch" params object {"intents": [...]}.
qor_json::Value batch_params(const std::vector<Command>& cs);

/// The field and requested value of a deck load: "soloed" with "solo" for
/// "track.setSolo", "muted" with "muted" otherwise (absent or not a boolean is false).
std::pair<std::string_view, bool> deck_load_field(std::string_view method, const qor_json::Value& params);
/// The "meta.patch" intents that record a deck load's change in the restore
/// records of the clones of the scene concerned; empty for any command but
/// "mix.setMute" and "mix.setSolo".
std::vector<Command> deck_record(const Project& p, const Command& c);
/// Whether the command edits the level, pan, mute or solo of a deck clone
/// or one of its tracks (a batch: a non-empty one whose members all do).
bool targets_clone_mix(const Project& p, const Command& c);

}  // namespace qor_engine_core::clones
