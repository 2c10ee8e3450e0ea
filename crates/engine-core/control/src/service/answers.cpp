// The answer fragments and small builders the control's handlers share.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>

#include "qor_engine_core/service.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_json/value.hpp"

#ifndef QOR_SOURCE_REVISION
// Used only when the build defines no revision of its own, so that build_id compiles either way;
// the build time below has the same kind of fallback.
#define QOR_SOURCE_REVISION "000000000000"
#endif
#ifndef QOR_BUILD_TIME
#define QOR_BUILD_TIME "19700101T000000Z"
#endif

namespace qor_engine_core::control {

using qor_json::Array;
using qor_json::Object;
using qor_json::Value;
using qor_wire::codes::RpcError;

// Joins the two with a dash; nothing is read at run time, so the id is the same for the life of
// the process.
std::string build_id() { return fmt::format("{}-{}", QOR_SOURCE_REVISION, QOR_BUILD_TIME); }

// The fixed part of the version answer. system_version adds the keys that depend on the
// configuration, so this must stay an object.
Value version(std::string_view version_text) {
  return Value(Object{{"build", Value("production")},
                      {"buildId", Value(build_id())},
                      {"engine", Value("qor-core")},
                      {"format", Value(Object{{"formatVersion", Value(13)}, {"schema", Value("qor-project/1")}})},
                      {"version", Value(version_text)},
                      {"wire", Value(1)}});
}

std::string user_command(const qor_model::journal::Entry& e) {
  using L = qor_model::journal::Logged;
  // Undo and redo steps are named here as the user's intents; every other operation gives its own
  // logged command name.
  if (std::holds_alternative<L::UndoStep>(e.logged.op)) return "intent.undo";
  if (std::holds_alternative<L::RedoStep>(e.logged.op)) return "intent.redo";
  return std::string(e.logged.command_name());
}

// Flattens the ids in deck order, then scene order, skipping empty decks. A scene with two buses
// and three tracks adds one, two and three entries to the lists, and nothing in them marks where a
// scene ends.
qor_telemetry::reader::Layout layout_of(const qor_model::types::Project& p) {
  qor_telemetry::reader::Layout l;
  for (const auto& deck : p.decks) {
    if (!deck) continue;
    for (const auto& scene : deck->scenes) {
      l.scenes.push_back(scene->id.str());
      for (const auto& bus : scene->buses) l.buses.push_back(bus->id.str());
      for (const auto& track : scene->tracks) l.tracks.push_back(track->id.str());
    }
  }
  return l;
}

namespace {

bool scene_differs(const qor_model::types::Scene& a, const qor_model::types::Scene& b) {
  // The sizes are compared first because the loops below index b by the positions of a.
  if (a.id != b.id || a.buses.size() != b.buses.size() || a.tracks.size() != b.tracks.size()) return true;
  for (std::size_t i = 0; i < a.buses.size(); ++i)
    if (a.buses[i]->id != b.buses[i]->id) return true;
  // A track sent to another bus counts as a change, even though no id in the lists of layout_of
  // moves.
  for (std::size_t i = 0; i < a.tracks.size(); ++i)
    if (a.tracks[i]->id != b.tracks[i]->id || a.tracks[i]->bus_id != b.tracks[i]->bus_id) return true;
  return false;
}

bool deck_differs(const qor_model::types::DeckPtr& a, const qor_model::types::DeckPtr& b) {
  if (a == b) return false;  // a shared record is unchanged without a walk
  // Two null decks were equal above, so a null here means that a deck appeared or went away. Equal
  // scene counts keep the indexing below in range.
  if (!a || !b || a->scenes.size() != b->scenes.size()) return true;
  for (std::size_t i = 0; i < a->scenes.size(); ++i)
    if (a->scenes[i] != b->scenes[i] && scene_differs(*a->scenes[i], *b->scenes[i])) return true;
  return false;
}

}  // namespace

bool layout_changed(const qor_model::types::Project& old_p, const qor_model::types::Project& new_p) {
  // Walks by the old project's deck count, so new_p must have at least as many decks.
  for (std::size_t d = 0; d < old_p.decks.size(); ++d)
    if (deck_differs(old_p.decks[d], new_p.decks[d])) return true;
  return false;
}

}  // namespace qor_engine_core::control
