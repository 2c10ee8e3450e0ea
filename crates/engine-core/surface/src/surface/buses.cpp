// The legacy panel bus edits; a panel bus id is the bus's own id.
#include <fmt/core.h>

#include <algorithm>

#include "qor_engine_core/surface/surface.hpp"
#include "qor_model/intent/create.hpp"

namespace qor_engine_core::facade {

using qor_json::Array;

// Creates the bus under the id the caller chose, and can be repeated: when a bus with that id
// already sits in the scene, no command runs, generatorType goes unused, and the caller gets the
// same event and answer as after a fresh insert. Empty sceneId or panelBusId is refused before the
// project is read.
Result bus_create(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto scene = p_str(params, "sceneId", "");
  if (!scene) return std::unexpected(scene.error());
  auto generator = p_str(params, "generatorType", "");
  if (!generator) return std::unexpected(generator.error());
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  if (scene->empty()) return std::unexpected(internal("sceneId is required"));
  if (text->empty()) return std::unexpected(internal("panelBusId is required"));
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto failed = [&] {
    return std::unexpected(internal(fmt::format("Failed to create panel bus {} under scene {}", *text, *scene)));
  };
  const auto scene_id = scene_of(**p, *scene);
  const auto id = Uuid::parse(*text);
  // An unknown scene, an id that does not parse and the clashes below share one message, so a
  // caller cannot tell them apart.
  if (!scene_id || !id) return failed();
  // A bus of that id in another scene is a failure; it is not moved over.
  if ((*p)->bus(*id)) {
    const auto home = bus_home(**p, *id);
    if (!home || home->id != *scene_id) return failed();
  } else {
    // An id held by a track or a scene is refused too, which keeps ids distinct across the three
    // kinds.
    if (generator->size() > 64 || (*p)->track(*id) || (*p)->scene(*id)) return failed();
    Value bus(Object{{"chain", Value::array()},
                     {"generatorType", Value(*generator)},
                     {"id", Value(id->str())},
                     {"levelDb", Value(0)},
                     {"muted", Value(false)},
                     {"soloed", Value(false)}});
    auto r = run(e, cx, rq, "bus.insert",
                 Value(Object{{"bus", std::move(bus)}, {"index", Value(0)}, {"sceneId", Value(scene_id->str())}}));
    if (!r) return std::unexpected(r.error());
  }
  bus_event(cx, *text, "create");
  // panelBusId echoes the caller's text as given, while engineFolderId is the parsed id written
  // back by str().
  return Value(Object{{"engineFolderId", Value(id->str())}, {"panelBusId", Value(*text)}});
}

// Removes the bus but keeps its tracks: the member tracks are moved off it within their scene and
// the bus is removed, in one intent.batch. The destroy event is sent only once that batch has run.
Result bus_destroy(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto id = resolve_bus(e, params);
  if (!id) return std::unexpected(id.error());
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto home = bus_home(**p, *id);
  if (!home) return std::unexpected(internal(fmt::format("PANEL_BUS_NOT_FOUND: no bus with marker {}", *text)));
  Array members;
  // A null busId takes a track off its bus. Two tracks on the bus give a batch of three members,
  // two moves and the removal; an empty bus gives the removal alone.
  for (const auto& t : home->tracks)
    if (t->bus_id == std::optional<Uuid>(*id))
      members.push_back(qor_model::create::member("track.move", Value(Object{{"busId", Value()},
                                                                             {"index", Value(0)},
                                                                             {"sceneId", Value(home->id.str())},
                                                                             {"trackId", Value(t->id.str())}})));
  // Stays last, after the moves that empty the bus.
  members.push_back(qor_model::create::member("bus.remove", Value(Object{{"busId", Value(id->str())}})));
  if (auto r = run(e, cx, rq, "intent.batch", Value(Object{{"intents", Value(std::move(members))}})); !r)
    return std::unexpected(r.error());
  bus_event(cx, *text, "destroy");
  return success(true);
}

// Runs no command, because a bus cannot change its id. The request succeeds only when panelBusId
// already is the id of the bus that engineFolderId names, and then just the event is sent.
Result bus_restamp(Session& e, SurfaceDesk&, Cx& cx, request::Context&, const Value& params) {
  auto folder = p_str(params, "engineFolderId", "");
  if (!folder) return std::unexpected(folder.error());
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  if (folder->empty()) return std::unexpected(internal("engineFolderId is required"));
  if (text->empty()) return std::unexpected(internal("panelBusId is required"));
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto id = bus_id_of(**p, *folder);
  if (!id) return std::unexpected(internal(fmt::format("Failed to restamp folder {} as {}", *folder, *text)));
  // Both sides are optionals and id is known to be set here, so text that does not parse compares
  // unequal and falls through to the error.
  if (Uuid::parse(*text) == id) {
    bus_event(cx, *text, "restamp");
    return success(true);
  }
  // Covers every differing panelBusId, whether or not another object holds that id.
  return std::unexpected(
      RpcError::typed("ID_IN_USE", fmt::format("bus {} keeps its id: ids are immutable (ADR 0006 D1 Ids)", id->str()),
                      Value(Object{{"id", Value(id->str())}, {"kind", Value("bus")}, {"panelBusId", Value(*text)}})));
}

// Serves two requests, with solo choosing the branch. Mute finds its bus through bus_id_of and
// words its own failure, while solo reads its flag first and then passes on whatever error
// resolve_bus gives. Merging the branches would change which error a bad request gets.
Result bus_set_flag(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params, bool solo) {
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  if (!solo) {
    if (text->empty()) return std::unexpected(internal("panelBusId is required"));
    // A request without the flag reads as false, so it unmutes the bus.
    auto muted = p_bool(params, "muted", false);
    if (!muted) return std::unexpected(muted.error());
    auto p = model(e);
    if (!p) return std::unexpected(p.error());
    const auto id = bus_id_of(**p, *text);
    if (!id) return std::unexpected(internal(fmt::format("Failed to set mute on bus {}", *text)));
    auto r = run(e, cx, rq, "mix.setMute", Value(Object{{"muted", Value(*muted)}, {"strip", Value(id->str())}}));
    if (!r) return std::unexpected(r.error());
    bus_event(cx, *text, "setMute");
    return success(true);
  }
  auto flag = p_bool(params, "solo", false);
  if (!flag) return std::unexpected(flag.error());
  auto id = resolve_bus(e, params);
  if (!id) return std::unexpected(id.error());
  auto r = run(e, cx, rq, "mix.setSolo", Value(Object{{"soloed", Value(*flag)}, {"strip", Value(id->str())}}));
  if (!r) return std::unexpected(r.error());
  bus_event(cx, *text, "setSolo");
  return success(true);
}

// Puts a track on a bus or takes it off through a single track.move, with route choosing the
// direction. Both ids must resolve, else the failure names the direction asked for.
Result bus_route(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params, bool route) {
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  auto track = p_str(params, "trackId", "");
  if (!track) return std::unexpected(track.error());
  if (text->empty()) return std::unexpected(internal("panelBusId is required"));
  if (track->empty()) return std::unexpected(internal("trackId is required"));
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto bus = bus_id_of(**p, *text);
  const auto tid = track_of(**p, *track);
  if (!bus || !tid)
    return std::unexpected(internal(route ? fmt::format("Failed to route track {} into bus {}", *track, *text)
                                          : fmt::format("Failed to unroute track {} from bus {}", *track, *text)));
  const auto t = (*p)->track(*tid);
  const std::string_view op = route ? "routeTrack" : "unrouteTrack";
  const bool on_bus = t->bus_id == std::optional<Uuid>(*bus);
  // The track is already as wanted, so only the event is sent. Unrouting a track that sits on a
  // different bus also ends here: on_bus is false, route is false, and the track stays on that
  // other bus.
  if (route == on_bus) {
    bus_event(cx, *text, op);
    return success(true);
  }
  const auto home = bus_home(**p, *bus);
  if (!home) return std::unexpected(internal(fmt::format("PANEL_BUS_NOT_FOUND: no bus with marker {}", *text)));
  // The scene in the move is the bus's own, not one looked up from the track. A routed track gets
  // its index from first_position, an unrouted one gets index 0.
  const std::uint64_t target = route ? first_position(*home, *tid, *bus) : 0;
  Value move(Object{{"busId", route ? Value(bus->str()) : Value()},
                    {"index", Value(target)},
                    {"sceneId", Value(home->id.str())},
                    {"trackId", Value(tid->str())}});
  if (auto r = run(e, cx, rq, "track.move", move); !r) return std::unexpected(r.error());
  bus_event(cx, *text, op);
  return success(true);
}

Result bus_set_volume(Session& e, SurfaceDesk&, Cx& cx, request::Context& rq, const Value& params) {
  auto text = p_str(params, "panelBusId", "");
  if (!text) return std::unexpected(text.error());
  if (text->empty()) return std::unexpected(internal("panelBusId is required"));
  // Checked apart from the read below, whose fallback of 0 would otherwise turn a request without
  // a volume into a change to 0 dB.
  if (param(params, "volumeDb") == nullptr) return std::unexpected(internal("volumeDb is required"));
  auto db = p_f64(params, "volumeDb", 0);
  if (!db) return std::unexpected(db.error());
  auto p = model(e);
  if (!p) return std::unexpected(p.error());
  const auto id = bus_id_of(**p, *text);
  if (!id) return std::unexpected(internal(fmt::format("Failed to set volume on bus {}", *text)));
  // Out-of-range levels are pulled to the nearest limit and still succeed: 12 becomes 6 and -90
  // becomes -60. The answer does not tell the caller that this happened.
  const double level = std::clamp(*db, -60.0, 6.0);
  if (auto r = run(e, cx, rq, "mix.setLevel", Value(Object{{"levelDb", Value(level)}, {"strip", Value(id->str())}}));
      !r)
    return std::unexpected(r.error());
  bus_event(cx, *text, "setVolume");
  return success(true);
}

}  // namespace qor_engine_core::facade
