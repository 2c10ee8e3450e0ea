#pragma once
// What the method surface's handlers share: the run of one command through
// the session's submit path and the legacy change events, beside the readers
// and lookups of the base library. Each handler takes the session, the
// surface's desk, the request's context and its params. Control thread only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/copy.hpp"
#include "qor_engine_core/session/document.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_engine_core/surface/desk.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::facade {

using control::Session;
using qor_json::Object;
using qor_json::Value;
using qor_model::command::Command;
using qor_model::types::Project;
using qor_model::types::ProjectPtr;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using surface::SurfaceDesk;
using Result = std::expected<Value, RpcError>;

// ---------------------------------------------------------- handlers ----

// tracks.cpp
Result track_create(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_set_name(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_set_app_id(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_set_volume(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_move(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_set_volume_automation(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_clear_all_solos(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_delete(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_delete_all(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_set_pan(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result track_set_flag(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&, std::string_view key,
                      std::string_view command);
/// A copied track's JSON (insert form) with fresh ids; every replaced id lands in `ids`.
Value fresh_track(const qor_model::types::Track& src, const Uuid& id, std::string_view name,
                  const std::optional<Uuid>& bus, IdMap& ids);
/// "meta" rewritten through the id map, when present.
void remap_meta(Value& object, const IdMap& ids);

// scenes.cpp
Result scene_create(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result scene_delete(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result scene_rename(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result scene_get_or_create(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result scene_set_mute(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result scene_set_volume(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result scene_add_track(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result scene_delete_all(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
/// The first scene named exactly `name`, loop-a first.
qor_model::types::ScenePtr scene_named(const Project& p, std::string_view name);

// copies.cpp
// A copy plan (session copy.hpp): the insert to submit, and what the answer and event name.
Or<Copy> build_track_copy(const Session& e, const Value& params);
Or<Copy> build_scene_duplicate(const Session& e, const Value& params);
/// Submits the plan's insert; the copy's answer, with its event published.
Result run_copy(Session& e, Cx& cx, request::Context& rq, Copy plan);
Result track_copy_to_scene(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result scene_duplicate(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
/// The track's name with " (copy)", cut at a character boundary to 256 bytes.
std::string copy_name(std::string_view name);

// decks.cpp
Result deck_set_bpm(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&, bool per_deck);
Result deck_set_time_signature(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result deck_set_loop_bars(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result deck_assign_scene(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result deck_add_track(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);

// midi.cpp
Result midi_create_clip(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result midi_clear_clips(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
/// {"start", "pitch", "dur", "vel"}
Value note_object(const qor_model::types::Note& n);
/// {"id": source["clipId"] or null, "notes": the clip's notes}.
Value clip_of(const Value& source, const qor_model::types::Clip* clip);

// buses.cpp
Result bus_create(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result bus_destroy(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result bus_restamp(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result bus_set_flag(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&, bool solo);
Result bus_route(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&, bool route);
Result bus_set_volume(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);

// transport.cpp
Result transport_set_bpm(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result transport_set_time_signature(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result performance_set_gain(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);
Result performance_set_current_scene(Session&, SurfaceDesk&, Cx&, request::Context&, const Value&);

}  // namespace qor_engine_core::facade

namespace qor_engine_core::session {
using facade::Result;
/// "scene.activate"
Result scene_activate(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx, request::Context& rq,
                      const qor_json::Value& params);
/// "deck.mute" and "deck.unmute"
Result deck_mute(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx, request::Context& rq,
                 const qor_json::Value& params, bool muted);
/// "transport.setLoopRange"
Result set_loop_range(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx, request::Context& rq,
                      const qor_json::Value& params);
}  // namespace qor_engine_core::session

namespace qor_engine_core::clones {
using facade::Result;
/// A project is open and the id names one of its deck clones.
bool m_is_clone(const control::Session& s, const qor_model::uuid::Uuid& scene);
/// The deck's clones split into those no arrangement references and those one does.
std::pair<std::vector<qor_model::uuid::Uuid>, std::vector<qor_model::uuid::Uuid>> retiring(
    const control::Session& s, const surface::SurfaceDesk& d, const qor_model::types::Project& p,
    qor_model::types::DeckId deck);
/// Stops the deck's clock when it runs, then settles the performance deck.
void stop_deck(control::Session& s, surface::SurfaceDesk& d, qor_model::types::DeckId deck);
/// "deck.cloneScene"
Result clone_scene(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx, request::Context& rq,
                   const qor_json::Value& params);
/// "deck.deleteClone"
Result delete_clone(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx, request::Context& rq,
                    const qor_json::Value& params);
/// "scene.removeTrack"
Result remove_track(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx, request::Context& rq,
                    const qor_json::Value& params);
/// Whether the request is a deck load ("deckLoad" true), or its refusal;
/// only a `mix` method (mute or solo) may be one.
std::expected<bool, qor_wire::codes::RpcError> deck_load(const control::Session& s, bool mix, std::string_view method,
                                                         const qor_json::Value& params);
}  // namespace qor_engine_core::clones

namespace qor_engine_core::launcher {
/// The clip launcher's switch and quantisation, kept on the surface's state;
/// switching it stops both decks.
facade::Result is_enabled(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx, request::Context& rq,
                          const qor_json::Value& params);
facade::Result set_enabled(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx,
                           request::Context& rq, const qor_json::Value& params);
facade::Result quantisation(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx,
                            request::Context& rq, const qor_json::Value& params);
facade::Result set_quantisation(control::Session& s, surface::SurfaceDesk& d, qor_wire::service::Cx& cx,
                                request::Context& rq, const qor_json::Value& params);
}  // namespace qor_engine_core::launcher

namespace qor_engine_core::surface {

// The runtime answers: "midi.panic", "audio.applyRoutingConfig" (which
// also keeps the routed output's id) and "track.materializeChain".
Answer midi_panic(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c);
Answer apply_routing_config(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c);
Answer materialize_chain(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c);

/// Control thread: after an edit whose row publishes the legacy events
/// succeeded with `result` (its "seq"), the legacy change events of what the
/// entry ran.
void after_edit(control::Session& s, qor_wire::service::Cx& cx, const qor_json::Value& result);

}  // namespace qor_engine_core::surface
