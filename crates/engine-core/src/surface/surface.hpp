#pragma once
// What the method surface's handlers share: the run of one command through
// the control's submit path and the legacy change events, beside the readers
// and lookups of the base library. Control thread only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control/state.hpp"
#include "qor_engine_core/base/lookup.hpp"
#include "qor_engine_core/base/params.hpp"
#include "qor_engine_core/session/copy.hpp"
#include "qor_engine_core/session/document.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/surface.hpp"
#include "qor_json/value.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/types.hpp"
#include "qor_model/intent/command.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::facade {

using control::Engine;
using qor_json::Object;
using qor_json::Value;
using qor_model::command::Command;
using qor_model::types::Project;
using qor_model::types::ProjectPtr;
using qor_model::uuid::Uuid;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using Result = std::expected<Value, RpcError>;

// ------------------------------------------------------------- names ----

// ---------------------------------------------------------- document ----

// --------------------------------------------------------------- run ----

// ---------------------------------------------------------- handlers ----

// tracks.cpp
Result track_create(Engine&, Cx&, request::Context&, const Value&);
Result track_set_name(Engine&, Cx&, request::Context&, const Value&);
Result track_set_app_id(Engine&, Cx&, request::Context&, const Value&);
Result track_set_volume(Engine&, Cx&, request::Context&, const Value&);
Result track_move(Engine&, Cx&, request::Context&, const Value&);
Result track_set_volume_automation(Engine&, Cx&, request::Context&, const Value&);
Result track_clear_all_solos(Engine&, Cx&, request::Context&, const Value&);
Result track_delete(Engine&, Cx&, request::Context&, const Value&);
Result track_delete_all(Engine&, Cx&, request::Context&, const Value&);
Result track_set_pan(Engine&, Cx&, request::Context&, const Value&);
Result track_set_flag(Engine&, Cx&, request::Context&, const Value&, std::string_view key, std::string_view command);
/// A copied track's JSON (insert form) with fresh ids; every replaced id lands in `ids`.
Value fresh_track(const qor_model::types::Track& src, const Uuid& id, std::string_view name,
                  const std::optional<Uuid>& bus, IdMap& ids);
/// "meta" rewritten through the id map, when present.
void remap_meta(Value& object, const IdMap& ids);

// scenes.cpp
Result scene_create(Engine&, Cx&, request::Context&, const Value&);
Result scene_delete(Engine&, Cx&, request::Context&, const Value&);
Result scene_rename(Engine&, Cx&, request::Context&, const Value&);
Result scene_get_or_create(Engine&, Cx&, request::Context&, const Value&);
Result scene_set_mute(Engine&, Cx&, request::Context&, const Value&);
Result scene_set_volume(Engine&, Cx&, request::Context&, const Value&);
Result scene_add_track(Engine&, Cx&, request::Context&, const Value&);
Result scene_delete_all(Engine&, Cx&, request::Context&, const Value&);
/// The first scene named exactly `name`, loop-a first.
qor_model::types::ScenePtr scene_named(const Project& p, std::string_view name);

// copies.cpp
// A copy plan (session copy.hpp): the insert to submit, and what the answer and event name.
Or<Copy> build_track_copy(const Engine& e, const Value& params);
Or<Copy> build_scene_duplicate(const Engine& e, const Value& params);
/// Submits the plan's insert; the copy's answer, with its event published.
Result run_copy(Engine& e, Cx& cx, request::Context& rq, Copy plan);
Result track_copy_to_scene(Engine&, Cx&, request::Context&, const Value&);
Result scene_duplicate(Engine&, Cx&, request::Context&, const Value&);
/// The track's name with " (copy)", cut at a character boundary to 256 bytes.
std::string copy_name(std::string_view name);

// decks.cpp
Result deck_set_bpm(Engine&, Cx&, request::Context&, const Value&, bool per_deck);
Result deck_set_time_signature(Engine&, Cx&, request::Context&, const Value&);
Result deck_set_loop_bars(Engine&, Cx&, request::Context&, const Value&);
Result deck_assign_scene(Engine&, Cx&, request::Context&, const Value&);
Result deck_add_track(Engine&, Cx&, request::Context&, const Value&);

// midi.cpp
Result midi_create_clip(Engine&, Cx&, request::Context&, const Value&);
Result midi_clear_clips(Engine&, Cx&, request::Context&, const Value&);
/// {"start", "pitch", "dur", "vel"}
Value note_object(const qor_model::types::Note& n);
/// {"id": source["clipId"] or null, "notes": the clip's notes}.
Value clip_of(const Value& source, const qor_model::types::Clip* clip);

// buses.cpp
Result bus_create(Engine&, Cx&, request::Context&, const Value&);
Result bus_destroy(Engine&, Cx&, request::Context&, const Value&);
Result bus_restamp(Engine&, Cx&, request::Context&, const Value&);
Result bus_set_flag(Engine&, Cx&, request::Context&, const Value&, bool solo);
Result bus_route(Engine&, Cx&, request::Context&, const Value&, bool route);
Result bus_set_volume(Engine&, Cx&, request::Context&, const Value&);

// transport.cpp
Result transport_set_bpm(Engine&, Cx&, request::Context&, const Value&);
Result transport_set_time_signature(Engine&, Cx&, request::Context&, const Value&);
Result performance_set_gain(Engine&, Cx&, request::Context&, const Value&);
Result performance_set_current_scene(Engine&, Cx&, request::Context&, const Value&);

}  // namespace qor_engine_core::facade

namespace qor_engine_core::session {
using facade::Result;
/// "scene.activate"
Result scene_activate(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq,
                      const qor_json::Value& params);
/// "deck.mute" and "deck.unmute"
Result deck_mute(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, const qor_json::Value& params,
                 bool muted);
/// "transport.setLoopRange"
Result set_loop_range(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq,
                      const qor_json::Value& params);
}  // namespace qor_engine_core::session

namespace qor_engine_core::clones {
using facade::Result;
/// A project is open and the id names one of its deck clones.
bool m_is_clone(const control::Engine& e, const qor_model::uuid::Uuid& scene);
/// The deck's clones split into those no arrangement references and those one does.
std::pair<std::vector<qor_model::uuid::Uuid>, std::vector<qor_model::uuid::Uuid>> retiring(
    const control::Engine& e, const qor_model::types::Project& p, qor_model::types::DeckId deck);
/// Stops the deck's clock when it runs, then settles the performance deck.
void stop_deck(control::Engine& e, qor_model::types::DeckId deck);
/// "deck.cloneScene"
Result clone_scene(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, const qor_json::Value& params);
/// "deck.deleteClone"
Result delete_clone(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, const qor_json::Value& params);
/// "scene.removeTrack"
Result remove_track(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq, const qor_json::Value& params);
/// Whether the request is a deck load ("deckLoad" true), or its refusal;
/// only a `mix` method (mute or solo) may be one.
std::expected<bool, qor_wire::codes::RpcError> deck_load(const control::Engine& e, bool mix, std::string_view method,
                                                         const qor_json::Value& params);
}  // namespace qor_engine_core::clones

namespace qor_engine_core::launcher {
/// The clip launcher's switch and quantisation, kept on the surface's state;
/// switching it stops both decks.
facade::Result is_enabled(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq,
                          const qor_json::Value& params);
facade::Result set_enabled(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq,
                           const qor_json::Value& params);
facade::Result quantisation(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq,
                            const qor_json::Value& params);
facade::Result set_quantisation(control::Engine& e, qor_wire::service::Cx& cx, request::Context& rq,
                                const qor_json::Value& params);
}  // namespace qor_engine_core::launcher
