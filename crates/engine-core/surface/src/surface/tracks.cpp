// The legacy track edits.
#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "qor_engine_core/surface/surface.hpp"
#include "qor_model/document/app_data.hpp"
#include "qor_model/document/slot_params.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::facade {

using qor_json::Array;

namespace {

// Turns legacy track requests into engine commands, and builds the values for copied tracks. A
// handler reads its parameters first, so a malformed request is an error even when the track does
// not exist. Handlers that name a track then resolve it through open_track, where an unknown track
// becomes a plain false answer and a missing document an error. Edits are not made on the document
// here: they go through run, whose failure is passed back unless a handler maps it to a legacy
// answer. Some handlers also publish trackStateChanged after the command has succeeded, so
// listeners hear nothing of a failed edit.
Value track_event(const Uuid& id, std::string_view property, Value value) {
  return Value(Object{{"property", Value(property)}, {"trackId", Value(id.str())}, {"value", std::move(value)}});
}

/// The open document and the named track, or the legacy false.
struct TrackAt {
  // Shared ownership keeps this snapshot of the document alive as long as the TrackAt, which lets
  // track_move hold plain references into it across its call to run.
  ProjectPtr project;
  qor_model::types::TrackPtr track;
};

// Has three outcomes, so callers test twice: an error when the document can't be had, an empty
// optional when the text names no track in it, and otherwise the snapshot with its track.
// Dereferencing the inner optional before the second test would be undefined behaviour.
Or<std::optional<TrackAt>> open_track(const Session& e, std::string_view text) {
  auto project = model(e);
  if (!project) return std::unexpected(project.error());
  const auto id = track_of(**project, text);
  if (!id) return std::optional<TrackAt>();
  return std::optional<TrackAt>(TrackAt{*project, (*project)->track(*id)});
}

}  // namespace

// Validates everything before the single track.insert, so a refused request leaves the document as
// it was. The answer is the new track's id as text, not the success object the other edits give.
Result track_create(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto name = p_str(params, "name", "New Track");
  if (!name) return std::unexpected(name.error());
  auto index = p_i64(params, "index", -1);
  if (!index) return std::unexpected(index.error());
  auto scene = p_str(params, "sceneId", "");
  if (!scene) return std::unexpected(scene.error());
  auto app = p_str(params, "appTrackId", "");
  if (!app) return std::unexpected(app.error());
  // The default of -1 means no position was asked for; 0 is already a position and is refused.
  if (*index >= 0)
    return std::unexpected(internal(
        "track.create: positional insert by index is not implemented on the audio engine; create the track at root "
        "and reorder via scene.addTrack"));
  if (scene->empty())
    return std::unexpected(internal("track.create requires sceneId. Every track must belong to a scene."));
  auto project = model(e);
  if (!project) return std::unexpected(project.error());
  const auto scene_id = scene_of(**project, *scene);
  if (!scene_id)
    return std::unexpected(
        internal(fmt::format("Failed to assign track to scene {} \u2014 track creation rolled back", *scene)));
  // A caller may choose the id through appTrackId. Text that does not parse, including the empty
  // default, is not an error: a minted id takes its place, so callers must use the returned id
  // rather than assume their own.
  const Uuid id = Uuid::parse(*app).value_or(mint());
  // A name that plain_name rejects is replaced by the default instead of failing the request.
  const std::string track_name = plain_name(*name) ? *name : std::string("New Track");
  Value track(Object{{"audioClips", Value::array()},
                     {"busId", Value()},
                     {"chain", Value::array()},
                     {"id", Value(id.str())},
                     {"kind", Value("midi")},
                     {"levelDb", Value(0)},
                     {"muted", Value(false)},
                     {"name", Value(track_name)},
                     {"pan", Value(0)},
                     {"role", Value()},
                     {"soloed", Value(false)}});
  Value insert(Object{{"clip", Value(Object{{"notes", Value::array()}})},
                      {"index", Value(0)},
                      {"sceneId", Value(scene_id->str())},
                      {"track", std::move(track)}});
  if (auto r = run(e, cx, rq, "track.insert", insert); !r) return std::unexpected(r.error());
  return Value(id.str());
}

Result track_set_name(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  auto name = p_str(params, "name", "");
  if (!name) return std::unexpected(name.error());
  auto at = open_track(e, *text);
  if (!at) return std::unexpected(at.error());
  if (!*at) return success(false);
  auto r =
      run(e, cx, rq, "track.rename", Value(Object{{"name", Value(*name)}, {"trackId", Value((*at)->track->id.str())}}));
  if (!r) {
    // Only a rename refused for its parameters becomes the legacy false; other failures stay
    // errors, so the caller can tell a bad name from an engine problem.
    if (r.error().code == qor_wire::codes::kInvalidParams) return success(false);
    return std::unexpected(r.error());
  }
  return success(true);
}

// Never changes anything, as a track's id is fixed. Asking for the id the track already has
// succeeds; any other text, parseable or not, gets the typed ID_IN_USE error carrying both ids.
Result track_set_app_id(Session& e, SurfaceDesk&, Cx&, request::Context&, const Value& params) {
  auto text = required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  auto app = p_str(params, "appId", "");
  if (!app) return std::unexpected(app.error());
  auto at = open_track(e, *text);
  if (!at) return std::unexpected(at.error());
  if (!*at) return success(false);
  const Uuid id = (*at)->track->id;
  // Compares parsed ids, not text, so another accepted spelling of the same id still matches. Text
  // that does not parse gives an empty optional, which never equals a filled one.
  if (Uuid::parse(*app) == std::optional<Uuid>(id)) return success(true);
  return std::unexpected(
      RpcError::typed("ID_IN_USE", fmt::format("track {} keeps its id: ids are immutable (ADR 0006 D1 Ids)", id),
                      Value(Object{{"appId", Value(*app)}, {"id", Value(id.str())}, {"kind", Value("track")}})));
}

Result track_set_volume(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  auto db = p_f64(params, "volumeDb", 0);
  if (!db) return std::unexpected(db.error());
  auto at = open_track(e, *text);
  if (!at) return std::unexpected(at.error());
  if (!*at) return success(false);
  const Uuid id = (*at)->track->id;
  // The stored level is held to -60 to 6, while the event below carries the number as requested: a
  // request for 12 stores 6 and publishes 12.
  const double level = std::clamp(*db, -60.0, 6.0);
  if (auto r = run(e, cx, rq, "mix.setLevel", Value(Object{{"levelDb", Value(level)}, {"strip", Value(id.str())}})); !r)
    return std::unexpected(r.error());
  cx.publish("trackStateChanged", track_event(id, "volume", Value(*db)));
  return success(true);
}

// Places a track directly after another one of the same scene and bus, or at first_position when
// afterTrackId is empty. An unknown target, or one in another scene or on another bus, answers
// false without running a command.
Result track_move(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  auto after = p_str(params, "afterTrackId", "");
  if (!after) return std::unexpected(after.error());
  auto at = open_track(e, *text);
  if (!at) return std::unexpected(at.error());
  if (!*at) return success(false);
  const Project& p = *(*at)->project;
  const auto& moved = *(*at)->track;
  const auto home = track_home(p, moved.id);
  if (!home) return success(false);
  const auto& scene = *home->second;
  std::vector<const qor_model::types::Track*> others;
  // The track's index in the full list equals the number of tracks before it, which is also the
  // index that would put it back into the list without it. That makes now and target comparable.
  std::uint64_t now = 0;
  for (std::size_t i = 0; i < scene.tracks.size(); ++i) {
    if (scene.tracks[i]->id == moved.id) now = i;
    else others.push_back(scene.tracks[i].get());
  }
  std::uint64_t target = 0;
  if (!after->empty()) {
    const auto other = track_of(p, *after);
    if (!other) return success(false);
    if (*other == moved.id) return success(true);
    auto it = std::find_if(others.begin(), others.end(), [&](const auto* t) { return t->id == *other; });
    if (it == others.end()) return success(false);
    if ((*it)->bus_id != moved.bus_id) return success(false);
    // Counted in the list without the moved track. With A, B, C, D and A moved after C, others is
    // B, C, D, C sits at 1 and target is 2, giving B, C, A, D.
    target = static_cast<std::uint64_t>(it - others.begin()) + 1;
  } else {
    target = first_position(scene, moved.id, moved.bus_id);
  }
  // Already in place, so no command is run for a move that changes nothing.
  if (target == now) return success(true);
  Value move(Object{{"busId", moved.bus_id ? Value(moved.bus_id->str()) : Value()},
                    {"index", Value(target)},
                    {"sceneId", Value(scene.id.str())},
                    {"trackId", Value(moved.id.str())}});
  if (auto r = run(e, cx, rq, "track.move", move); !r) return std::unexpected(r.error());
  return success(true);
}

// Replaces the whole lane with the given points. Points that are absent or not an array count as
// an empty list, which is still sent. One bad point fails the request before any command runs.
Result track_set_volume_automation(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  std::vector<std::pair<double, double>> points;
  if (const Value* given = param(params, "points"); given && given->is_array()) {
    const auto& list = given->as_array();
    if (list.size() > 1024)
      return std::unexpected(
          RpcError::invalid_params(fmt::format("points: {} points (at most {})", list.size(), 1024)));
    for (const auto& point : list) {
      if (!point.is_object()) return std::unexpected(not_object(point));
      auto t = p_f64(point, "time", 0);
      if (!t) return std::unexpected(t.error());
      auto db = p_f64(point, "db", 0);
      if (!db) return std::unexpected(db.error());
      // Negative zero compares equal to 0, so this test stores it as plain 0.0 and the sign does
      // not reach the lane.
      points.emplace_back(*t == 0 ? 0.0 : *t, qor_model::types::volume_automation::normalise_db(*db));
    }
  }
  // The basis is checked before the track is looked up, so a request that fails this check gets
  // that error even if its track is gone.
  if (auto fresh = derived::check_basis(e, rq); !fresh) return std::unexpected(fresh.error());
  auto at = open_track(e, *text);
  if (!at) return std::unexpected(at.error());
  if (!*at) return success(false);
  // By time; equal times keep the request's order.
  std::vector<std::size_t> order(points.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::sort does not keep the order of equal elements, so the index breaks ties. Times 2, 1, 1
  // give the order 1, 2, 0.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return points[a].first < points[b].first || (points[a].first == points[b].first && a < b);
  });
  Array lane;
  for (const std::size_t i : order)
    lane.push_back(Value(Object{{"db", Value(points[i].second)}, {"time", Value(points[i].first)}}));
  auto r = run(e, cx, rq, "mix.setVolumeAutomation",
               Value(Object{{"points", Value(std::move(lane))}, {"strip", Value((*at)->track->id.str())}}));
  // Sending the lane that is already there counts as success.
  if (!r && !is_unchanged(r.error())) return std::unexpected(r.error());
  return success(true);
}

Result track_clear_all_solos(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto deck = p_str(params, "deckId", "");
  if (!deck) return std::unexpected(deck.error());
  if (!e.proj) return success(false);
  // Both decks are chosen by an empty deckId. A name other than the two known ones chooses
  // neither: nothing is unsoloed, yet the events below still go out and the answer is success.
  std::array<bool, 2> decks{false, false};
  if (deck->empty()) decks = {true, true};
  else if (*deck == "loop-a") decks[0] = true;
  else if (*deck == "loop-b") decks[1] = true;
  const ProjectPtr before = e.proj->document.project;
  Array members;
  for (std::size_t d = 0; d < 2; ++d) {
    if (!decks[d]) continue;
    for (const auto& s : before->decks[d]->scenes)
      for (const auto& t : s->tracks)
        if (t->soloed)
          members.push_back(qor_model::create::member("mix.setSolo", Value(Object{{"soloed", Value(false)},
                                                                                  {"strip", Value(t->id.str())}})));
  }
  // One batch carries all the changes, and it is skipped when no chosen track is soloed.
  if (!members.empty())
    if (auto r = run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}})); !r)
      return std::unexpected(r.error());
  // Reads the document again, since the snapshot above still shows the old solo flags. Mute and
  // solo are published for every track on both decks, changed or not, with the second deck first.
  if (const ProjectPtr now = doc_of(e))
    for (std::size_t d : {std::size_t{1}, std::size_t{0}})
      for (const auto& s : now->decks[d]->scenes)
        for (const auto& t : s->tracks) {
          cx.publish("trackStateChanged", track_event(t->id, "muted", Value(t->muted)));
          cx.publish("trackStateChanged", track_event(t->id, "solo", Value(t->soloed)));
        }
  return success(true);
}

Result track_delete(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  auto at = open_track(e, *text);
  if (!at) return std::unexpected(at.error());
  if (!*at) return success(false);
  if (auto r = run(e, cx, rq, "track.remove", Value(Object{{"trackId", Value((*at)->track->id.str())}})); !r)
    return std::unexpected(r.error());
  return success(true);
}

Result track_delete_all(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value&) {
  const ProjectPtr p = doc_of(e);
  if (!p) return Value(Object{{"deleted", Value(0)}});
  Array members;
  for (const auto& t : p->tracks())
    members.push_back(qor_model::create::member("track.remove", Value(Object{{"trackId", Value(t->id.str())}})));
  // Must be taken before members is moved into the batch, as the moved-from array can't be relied
  // on for its size.
  const std::uint64_t count = members.size();
  if (count > 0)
    if (auto r = run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}})); !r)
      return std::unexpected(r.error());
  return Value(Object{{"deleted", Value(count)}});
}

Result track_set_pan(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  auto pan = p_f64(params, "pan", 0);
  if (!pan) return std::unexpected(pan.error());
  auto at = open_track(e, *text);
  if (!at) return std::unexpected(at.error());
  if (!*at) return success(false);
  const Uuid id = (*at)->track->id;
  // std::clamp would let NaN through, so it is centred first. As with volume, the event carries
  // the requested number, not the clamped one.
  const double clamped = std::isnan(*pan) ? 0.0 : std::clamp(*pan, -1.0, 1.0);
  if (auto r = run(e, cx, rq, "mix.setPan", Value(Object{{"pan", Value(clamped)}, {"strip", Value(id.str())}})); !r)
    return std::unexpected(r.error());
  cx.publish("trackStateChanged", track_event(id, "pan", Value(*pan)));
  return success(true);
}

// Shared body for mute and solo. The key names the flag in the request, while the field name sent
// to the engine follows from the command: muted for mix.setMute, soloed for anything else.
Result track_set_flag(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params, std::string_view key,
                      std::string_view command) {
  auto text = required(params, "trackId");
  if (!text) return std::unexpected(text.error());
  auto flag = p_bool(params, key, false);
  if (!flag) return std::unexpected(flag.error());
  auto at = open_track(e, *text);
  if (!at) return std::unexpected(at.error());
  if (!*at) return success(false);
  const std::string_view field = command == "mix.setMute" ? "muted" : "soloed";
  auto r = run(e, cx, rq, command,
               Value(Object{{std::string(field), Value(*flag)}, {"strip", Value((*at)->track->id.str())}}));
  if (!r) return std::unexpected(r.error());
  publish_if_open(e, cx, *r);
  return success(true);
}

// Builds the value of a copied track with new ids for the track, its slots and its clip, and
// records each old id it replaces in ids. The audio clips are not carried over. The caller
// supplies the track id, name and bus; no bus is written as null.
Value fresh_track(const qor_model::types::Track& src, const Uuid& id, std::string_view name,
                  const std::optional<Uuid>& bus, IdMap& ids) {
  ids.insert_or_assign(src.id.str(), id.str());
  Value v = qor_model::types::track_value(src);
  auto& o = v.as_object();
  o.insert_or_assign("id", Value(id.str()));
  o.insert_or_assign("name", Value(name));
  o.insert_or_assign("busId", bus ? Value(bus->str()) : Value());
  if (Value* chain = v.find("chain"); chain && chain->is_array())
    for (auto& slot : chain->as_array()) {
      if (!slot.is_object()) continue;
      const Uuid fresh = mint();
      // The old id has to be recorded before the next statement overwrites it in the slot.
      if (const Value* old = slot.find("id"); old && old->is_string())
        ids.insert_or_assign(std::string(old->as_string()), fresh.str());
      slot.as_object().insert_or_assign("id", Value(fresh.str()));
    }
  const Uuid clip = mint();
  // A source without a clip still gets a new clipId; there is just no old id to map.
  if (src.clip) ids.insert_or_assign(src.clip->id.str(), clip.str());
  o.insert_or_assign("clipId", Value(clip.str()));
  o.insert_or_assign("audioClips", Value::array());
  return v;
}

// Rewrites ids inside meta using the pairs fresh_track collected, so it must run after the copies
// it refers to have been made. An object without meta is left alone.
void remap_meta(Value& object, const IdMap& ids) {
  if (!object.is_object()) return;
  if (Value* meta = object.find("meta")) *meta = qor_model::app_data::remap_uuids(*meta, ids);
}

}  // namespace qor_engine_core::facade
