// The legacy scene edits.
#include <fmt/core.h>

#include <cmath>

#include "qor_engine_core/surface/surface.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::facade {

using qor_json::Array;
using qor_model::types::ScenePtr;

// Returns the first exact match in deck order, then scene order. If both decks hold a scene of
// that name, the one on the earlier deck wins.
ScenePtr scene_named(const Project& p, std::string_view name) {
  for (const auto& deck : p.decks)
    for (const auto& s : deck->scenes)
      if (s->name == name) return s;
  return nullptr;
}

namespace {

/// The resolved scene of a required "sceneId", or the legacy false (nullptr).
Or<ScenePtr> named_scene(const Session& e, std::string_view text) {
  // There are three outcomes: the error from model, a null scene when the text resolves to
  // nothing, or the scene. Callers therefore test the result first and the pointer second.
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto id = scene_of(**p, text);
  return id ? (*p)->scene(*id) : nullptr;
}

/// The inserted scene of the first "scene.insert" that ran.
ScenePtr inserted_scene(const Ran& ran) {
  // Goes depth first, because an insert can sit inside a batch. For a batch holding a rename and
  // then an insert, the inner call passes over the rename and returns the scene of the insert.
  for (const auto& c : ran) {
    if (const auto* si = c.as<qor_model::command::SceneInsert>()) return si->scene;
    if (const auto* b = c.as<qor_model::command::Batch>())
      if (auto s = inserted_scene(b->intents)) return s;
  }
  return nullptr;
}

}  // namespace

// Creates a scene only when the name is free on both decks; otherwise it answers with the id of
// the existing one. That lookup comes before the deck word is checked, so an existing name
// succeeds whatever deckId says.
Result scene_create(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto name = p_str(params, "name", "New Scene");
  if (!name) return std::unexpected(name.error());
  auto deck = p_str(params, "deckId", "loop-a");
  if (!deck) return std::unexpected(deck.error());
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  if (auto existing = scene_named(**p, *name)) return Value(existing->id.str());
  if (*deck != "loop-a" && *deck != "loop-b") return std::unexpected(internal("Failed to create scene"));
  // The new scene takes its meter from the project and starts with four bars and no tracks or
  // buses. It is inserted at index 0 of the chosen deck.
  Value scene(Object{{"buses", Value::array()},
                     {"lengthBars", Value(4)},
                     {"levelDb", Value(0)},
                     {"meter", Value(Object{{"den", Value((*p)->meter.den)}, {"num", Value((*p)->meter.num)}})},
                     {"muted", Value(false)},
                     {"name", Value(*name)},
                     {"tracks", Value::array()}});
  auto r =
      run(e, cx, rq, "scene.insert",
          Value(Object{
              {"clips", Value::array()}, {"deckId", Value(*deck)}, {"index", Value(0)}, {"scene", std::move(scene)}}));
  if (!r) return std::unexpected(r.error());
  // The request carries no id for the new scene, so the id is read back from the commands that
  // ran. If no insert is among them, the answer is an empty string.
  const ScenePtr made = inserted_scene(*r);
  publish_if_open(e, cx, *r);
  return Value(made ? made->id.str() : std::string());
}

// A scene that does not resolve is answered with success false and nothing is run. The command
// gets the id of the resolved scene, not the text of the request.
Result scene_delete(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = required(params, "sceneId");
  if (!text) return std::unexpected(text.error());
  auto s = named_scene(e, *text);
  if (!s) return std::unexpected(s.error());
  if (!*s) return success(false);
  auto r = run(e, cx, rq, "scene.remove", Value(Object{{"sceneId", Value((*s)->id.str())}}));
  if (!r) return std::unexpected(r.error());
  publish_if_open(e, cx, *r);
  return success(true);
}

// Both texts must be present and not empty, and this is tested before the project is looked at.
// Unlike create and delete, this method does not call publish_if_open.
Result scene_rename(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = p_str(params, "sceneId", "");
  if (!text) return std::unexpected(text.error());
  auto name = p_str(params, "newName", "");
  if (!name) return std::unexpected(name.error());
  if (text->empty() || name->empty()) return std::unexpected(internal("sceneId and newName are required"));
  auto s = named_scene(e, *text);
  if (!s) return std::unexpected(s.error());
  if (!*s) return success(false);
  auto r = run(e, cx, rq, "scene.rename", Value(Object{{"name", Value(*name)}, {"sceneId", Value((*s)->id.str())}}));
  if (!r) {
    // A rename refused for invalid parameters becomes success false, like an unknown scene. Other
    // failures stay errors.
    if (r.error().code == qor_wire::codes::kInvalidParams) return success(false);
    return std::unexpected(r.error());
  }
  return success(true);
}

// Does its own name lookup before calling scene_create, because that method returns an id in
// either case and could not tell whether the scene is new.
Result scene_get_or_create(Session& e, SurfaceDesk& desk, Cx& cx, request::Context& rq, const Value& params) {
  auto name = p_str(params, "name", "");
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return std::unexpected(internal("name is required"));
  auto deck = p_str(params, "deckId", "loop-a");
  if (!deck) return std::unexpected(deck.error());
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  if (auto existing = scene_named(**p, *name))
    return Value(Object{{"created", Value(false)}, {"sceneId", Value(existing->id.str())}});
  auto made = scene_create(e, desk, cx, rq, Value(Object{{"deckId", Value(*deck)}, {"name", Value(*name)}}));
  // Whatever made scene_create fail, an unknown deck word included, is replaced by this one
  // message.
  if (!made) return std::unexpected(internal("Failed to get or create scene"));
  return Value(Object{{"created", Value(true)}, {"sceneId", std::move(*made)}});
}

// A request without "muted" means false, so it unmutes the scene.
Result scene_set_mute(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = required(params, "sceneId");
  if (!text) return std::unexpected(text.error());
  auto muted = p_bool(params, "muted", false);
  if (!muted) return std::unexpected(muted.error());
  auto s = named_scene(e, *text);
  if (!s) return std::unexpected(s.error());
  if (!*s) return success(false);
  auto r = run(e, cx, rq, "mix.setMute", Value(Object{{"muted", Value(*muted)}, {"strip", Value((*s)->id.str())}}));
  if (!r) return std::unexpected(r.error());
  publish_if_open(e, cx, *r);
  return success(true);
}

Result scene_set_volume(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  const Value* sid = param(params, "sceneId");
  if (sid == nullptr || !sid->is_string() || sid->as_string().empty())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "sceneId is required"));
  const Value* db = param(params, "volumeDb");
  if (db == nullptr || !db->is_number())
    return std::unexpected(RpcError::typed("INVALID_PARAMS", "volumeDb (a number, dB) is required"));
  const std::string text(sid->as_string());
  const ProjectPtr p = doc_of(e);
  const auto id = p ? scene_of(*p, text) : std::nullopt;
  if (!id) return std::unexpected(RpcError::typed("SCENE_NOT_FOUND", fmt::format("No scene '{}'", text)));
  const double asked = db->as_number().to_double();
  // 10 becomes 6 and -80 becomes -60. NaN is handled first because comparisons with it are false,
  // so the clamp would let it through.
  const double level = std::isnan(asked) ? 0.0 : std::clamp(asked, -60.0, 6.0);
  auto r = run(e, cx, rq, "mix.setLevel", Value(Object{{"levelDb", Value(level)}, {"strip", Value(id->str())}}));
  if (!r) return std::unexpected(r.error());
  // The level is read back from the document after the edit, so the event and the answer report
  // what was stored. The clamped request stands in if the project or scene is no longer found.
  double stored = level;
  if (const ProjectPtr now = doc_of(e))
    if (auto s = now->scene(*id)) stored = s->level_db;
  const double rounded = round4(stored);
  // The event names the scene by the text of the request, while the command above used the
  // resolved id.
  cx.publish("sceneStateChanged",
             Value(Object{{"property", Value("volume")}, {"sceneId", Value(text)}, {"value", Value(rounded)}}));
  return Value(Object{{"success", Value(true)}, {"volumeDb", Value(rounded)}});
}

// Moves a track into a scene. Unknown ids are answered with success false, not with an error, and
// so is a request that gives the same text for both ids.
Result scene_add_track(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto track = required(params, "trackId");
  if (!track) return std::unexpected(track.error());
  auto scene = required(params, "sceneId");
  if (!scene) return std::unexpected(scene.error());
  if (*track == *scene) return success(false);
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto scene_id = scene_of(**p, *scene);
  const auto track_id = Uuid::parse(*track);
  if (!scene_id || !track_id || !(*p)->track(*track_id)) return success(false);
  // A track already in the scene is not moved, so it keeps its bus and its place. The event is
  // published and success is answered in that case too.
  const auto home = track_home(**p, *track_id);
  if (!home || home->second->id != *scene_id) {
    // The null busId puts the track directly under the scene, outside any bus, at index 0.
    Value move(Object{{"busId", Value()},
                      {"index", Value(0)},
                      {"sceneId", Value(scene_id->str())},
                      {"trackId", Value(track_id->str())}});
    if (auto r = run(e, cx, rq, "track.move", move); !r) return std::unexpected(r.error());
  }
  cx.publish("sceneTrackAdded", Value(Object{{"sceneId", Value(*scene)}, {"trackId", Value(*track)}}));
  return success(true);
}

// Collects one removal per scene and runs them as a single batch, so the edit is handed over as
// one command and not scene by scene.
Result scene_delete_all(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value&) {
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  Array members;
  for (const auto& [deck, s] : (*p)->scenes())
    members.push_back(qor_model::create::member("scene.remove", Value(Object{{"sceneId", Value(s->id.str())}})));
  // The legacy count: scenes and the buses they hold; tracks are not counted.
  const auto counts = (*p)->counts();
  // Taken from the project as it was before the removal. Three scenes holding two buses in all
  // give 5, however many tracks they had.
  const std::uint64_t count = counts.scenes + counts.buses;
  // A project without scenes skips the run, but the event is still published and the count
  // answered.
  if (!members.empty())
    if (auto r = run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}})); !r)
      return std::unexpected(r.error());
  cx.publish("scenesCleared", Value(Object{{"deleted", Value(count)}}));
  return Value(Object{{"deleted", Value(count)}});
}

}  // namespace qor_engine_core::facade
