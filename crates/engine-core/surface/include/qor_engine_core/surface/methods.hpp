#pragma once
// The method surface's rows of the method table, apart from the surface's
// header so that a change of the row type rebuilds only the table's readers:
// one row a method, naming the edit, read, early answer or whole-request
// handler that answers it; the table's row of each is made from it, with a
// handler of its own that calls what the row names.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_engine_core/plugins/monitor.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/method.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_engine_core/surface/desk.hpp"
#include "qor_engine_core/surface/reads.hpp"
#include "qor_engine_core/surface/runtime.hpp"
#include "qor_engine_core/surface/surface.hpp"

namespace qor_engine_core::surface {

/// A handler of the desk: the session, the desk and the request.
using Handler = control::Result (*)(control::Session&, SurfaceDesk&, qor_wire::service::Cx&, control::Call&);
using MethodRow = method::Row<Handler>;

/// The edits' and session methods' handler: the request's context and params.
using Edit = Answer (*)(control::Session&, SurfaceDesk&, qor_wire::service::Cx&, request::Context&,
                        const qor_json::Value&);

/// The built-in effects' reads, answered like the surface's own.
namespace builtin {
Answer bus_sidechain(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c);
Answer bus_motion(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c);
}  // namespace builtin

/// One of the surface's rows: its rules and the one thing that answers it.
struct Row {
  std::string_view name;
  /// Takes the whole request.
  Handler handler = nullptr;
  /// An edit or a session method.
  Edit edit = nullptr;
  /// A read, answered off the control thread from a view taken now.
  reads::Reader read = nullptr;
  /// An early answer, from the engine's device view.
  early::Handler early = nullptr;
  /// The live host's master monitor; this early answer without one.
  early::Handler hostless = nullptr;
  /// With `hostless`: the master monitor request the live host answers while there is one.
  std::optional<monitor::Request> hosted;
  std::uint32_t admit = 0;
  method::Batch batch = method::Batch::None;
  method::Held held = method::Held::None;
};

/// The read answers off the control thread, from a view taken now.
void read_deferred(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c,
                   reads::Reader read);
/// The early answer from the engine's device view.
Answer early_answer(SurfaceDesk& d, control::Call& c, early::Handler early);
/// The live host's master monitor request, or the early answer without a live host.
Answer monitor_answer(control::Session& s, SurfaceDesk& d, qor_wire::service::Cx& cx, control::Call& c,
                      monitor::Request hosted, early::Handler hostless);

namespace rows {

using enum method::Admit;
using method::Batch;
using method::Held;
using qor_json::Value;
using qor_wire::service::Cx;
using Request = monitor::Request;
namespace readers = reads::readers;

// The method surface: the legacy edits, the session methods, the reads, the
// clip launcher, the runtime answers and the early answers. Sorted by name.
inline constexpr Row kRows[] = {
    {.name = "audio.applyRoutingConfig", .handler = &apply_routing_config, .admit = Group},
    {.name = "audio.getCurrentDevice", .early = &early::current_device, .admit = Group | Early},
    {.name = "audio.getDeviceCapabilities", .early = &early::device_capabilities, .admit = Group | Early},
    {.name = "audio.listDevices", .early = &early::list_devices, .admit = Group | Early},
    {.name = "clipLauncher.getQuantisation", .edit = &launcher::quantisation, .admit = Group},
    {.name = "clipLauncher.isEnabled", .edit = &launcher::is_enabled, .admit = Group},
    {.name = "clipLauncher.setEnabled", .edit = &launcher::set_enabled, .admit = Group},
    {.name = "clipLauncher.setQuantisation", .edit = &launcher::set_quantisation, .admit = Group},
    {.name = "deck.addTrack", .edit = &facade::deck_add_track, .admit = Group | Edit},
    {.name = "deck.assignScene", .edit = &facade::deck_assign_scene, .admit = Group | Edit},
    {.name = "deck.cloneScene", .edit = &clones::clone_scene, .admit = Group | Edit},
    {.name = "deck.deleteClone", .edit = &clones::delete_clone, .admit = Group | Edit},
    {.name = "deck.getPhase", .read = &readers::deck_phase, .admit = Group | PassSaveAs},
    {.name = "deck.getState", .read = &readers::deck_state, .admit = Group | PassSaveAs},
    {.name = "deck.list", .read = &readers::deck_list, .admit = Group | PassSaveAs},
    {.name = "deck.mute",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return session::deck_mute(s, d, cx, rq, p, true); },
     .admit = Group},
    {.name = "deck.setBPM",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return facade::deck_set_bpm(s, d, cx, rq, p, true); },
     .admit = Group | Edit},
    {.name = "deck.setGlobalBPM",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return facade::deck_set_bpm(s, d, cx, rq, p, false); },
     .admit = Group | Edit},
    {.name = "deck.setLoopBars", .edit = &facade::deck_set_loop_bars, .admit = Group | Edit},
    {.name = "deck.setTimeSignature", .edit = &facade::deck_set_time_signature, .admit = Group | Edit},
    {.name = "deck.unmute",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return session::deck_mute(s, d, cx, rq, p, false); },
     .admit = Group},
    {.name = "jobs.list", .read = &readers::jobs_list, .admit = Group | PassSaveAs},
    {.name = "masterMonitor.clear",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::Clear,
     .admit = Group | Early},
    {.name = "masterMonitor.getFxState",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::GetFxState,
     .admit = Group | Early},
    {.name = "masterMonitor.getStatus",
     .hostless = &early::monitor_status,
     .hosted = Request::GetStatus,
     .admit = Group | Early},
    {.name = "masterMonitor.listFx",
     .hostless = &early::monitor_fx_list,
     .hosted = Request::ListFx,
     .admit = Group | Early},
    {.name = "masterMonitor.loadFx",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::LoadFx,
     .admit = Group | Early},
    {.name = "masterMonitor.moveFx",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::MoveFx,
     .admit = Group | Early},
    {.name = "masterMonitor.removeFx",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::RemoveFx,
     .admit = Group | Early},
    {.name = "masterMonitor.setFxEnabled",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::SetFxEnabled,
     .admit = Group | Early},
    {.name = "masterMonitor.setFxState",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::SetFxState,
     .admit = Group | Early},
    {.name = "masterMonitor.setMonitorChannels",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::SetMonitorChannels,
     .admit = Group | Early},
    {.name = "masterMonitor.showFxEditor",
     .hostless = &early::monitor_unavailable,
     .hosted = Request::ShowFxEditor,
     .admit = Group | Early},
    {.name = "midi.clearClips", .edit = &facade::midi_clear_clips, .admit = Group | Edit},
    {.name = "midi.createClip", .edit = &facade::midi_create_clip, .admit = Group | Edit},
    {.name = "midi.getTrackNotes", .read = &readers::midi_track_notes, .admit = Group | PassSaveAs},
    {.name = "midi.panic", .handler = &midi_panic, .admit = Group | PassSaveAs},
    {.name = "panelBus.create", .edit = &facade::bus_create, .admit = Group | Edit},
    {.name = "panelBus.destroy", .edit = &facade::bus_destroy, .admit = Group | Edit},
    {.name = "panelBus.getMotion", .handler = &builtin::bus_motion, .admit = Group | PassSaveAs},
    {.name = "panelBus.getSidechain", .handler = &builtin::bus_sidechain, .admit = Group | PassSaveAs},
    {.name = "panelBus.list", .read = &readers::bus_list, .admit = Group | PassSaveAs},
    {.name = "panelBus.restamp", .edit = &facade::bus_restamp, .admit = Group | Edit},
    {.name = "panelBus.routeTrack",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return facade::bus_route(s, d, cx, rq, p, true); },
     .admit = Group | Edit},
    {.name = "panelBus.setMute",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return facade::bus_set_flag(s, d, cx, rq, p, false); },
     .admit = Group | Edit},
    {.name = "panelBus.setSolo",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return facade::bus_set_flag(s, d, cx, rq, p, true); },
     .admit = Group | Edit},
    {.name = "panelBus.setVolume", .edit = &facade::bus_set_volume, .admit = Group | Edit},
    {.name = "panelBus.unrouteTrack",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return facade::bus_route(s, d, cx, rq, p, false); },
     .admit = Group | Edit},
    {.name = "performanceDeck.getCurrentSceneId",
     .read = &readers::performance_current_scene,
     .admit = Group | PassSaveAs},
    {.name = "performanceDeck.getMusicalPosition", .read = &readers::performance_position, .admit = Group | PassSaveAs},
    {.name = "performanceDeck.getQueuedLoopInfo",
     .read = &readers::performance_queued_loop,
     .admit = Group | PassSaveAs},
    {.name = "performanceDeck.getState", .read = &readers::performance_state, .admit = Group | PassSaveAs},
    {.name = "performanceDeck.setCurrentSceneId",
     .edit = &facade::performance_set_current_scene,
     .admit = Group | Edit},
    {.name = "performanceDeck.setGain", .edit = &facade::performance_set_gain, .admit = Group | Edit},
    {.name = "project.info", .read = &readers::project_info, .admit = Group | PassSaveAs},
    {.name = "scene.activate", .edit = &session::scene_activate, .admit = Group},
    {.name = "scene.addTrack", .edit = &facade::scene_add_track, .admit = Group | Edit},
    {.name = "scene.create", .edit = &facade::scene_create, .admit = Group | Edit},
    {.name = "scene.delete", .edit = &facade::scene_delete, .admit = Group | Edit},
    {.name = "scene.deleteAll", .edit = &facade::scene_delete_all, .admit = Group | Edit},
    {.name = "scene.duplicate",
     .edit = &facade::scene_duplicate,
     .admit = Group | Edit,
     .batch = Batch::SceneDuplicate,
     .held = Held::Scene},
    {.name = "scene.getOrCreate", .edit = &facade::scene_get_or_create, .admit = Group | Edit},
    {.name = "scene.getVolume", .read = &readers::scene_volume, .admit = Group | PassSaveAs},
    {.name = "scene.info", .read = &readers::scene_info, .admit = Group | PassSaveAs},
    {.name = "scene.list", .read = &readers::scene_list, .admit = Group | PassSaveAs},
    {.name = "scene.removeTrack", .edit = &clones::remove_track, .admit = Group | Edit},
    {.name = "scene.rename", .edit = &facade::scene_rename, .admit = Group | Edit},
    {.name = "scene.setMute", .edit = &facade::scene_set_mute, .admit = Group | DeckLoad | Edit},
    {.name = "scene.setVolume", .edit = &facade::scene_set_volume, .admit = Group | Edit},
    {.name = "track.clearAllSolos", .edit = &facade::track_clear_all_solos, .admit = Group | Edit},
    {.name = "track.copyToScene",
     .edit = &facade::track_copy_to_scene,
     .admit = Group | Edit,
     .batch = Batch::TrackCopy,
     .held = Held::Track},
    {.name = "track.create", .edit = &facade::track_create, .admit = Group | Edit},
    {.name = "track.delete", .edit = &facade::track_delete, .admit = Group | Edit},
    {.name = "track.deleteAll", .edit = &facade::track_delete_all, .admit = Group | Edit},
    {.name = "track.info", .read = &readers::track_info, .admit = Group | PassSaveAs},
    {.name = "track.list", .read = &readers::track_list, .admit = Group | PassSaveAs},
    {.name = "track.materializeChain", .handler = &materialize_chain, .admit = Group},
    {.name = "track.move", .edit = &facade::track_move, .admit = Group | Edit},
    {.name = "track.setAppId", .edit = &facade::track_set_app_id, .admit = Group | Edit},
    {.name = "track.setMute",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return facade::track_set_flag(s, d, cx, rq, p, "muted", "mix.setMute"); },
     .admit = Group | DeckLoad | Edit},
    {.name = "track.setName", .edit = &facade::track_set_name, .admit = Group | Edit},
    {.name = "track.setPan", .edit = &facade::track_set_pan, .admit = Group | Edit},
    {.name = "track.setSolo",
     .edit = [](control::Session& s, SurfaceDesk& d, Cx& cx, request::Context& rq,
                const Value& p) { return facade::track_set_flag(s, d, cx, rq, p, "solo", "mix.setSolo"); },
     .admit = Group | DeckLoad | Edit},
    {.name = "track.setVolume", .edit = &facade::track_set_volume, .admit = Group | Edit},
    {.name = "track.setVolumeAutomation",
     .edit = &facade::track_set_volume_automation,
     .admit = Group | Derivable | Edit},
    {.name = "transport.getBPM", .read = &readers::transport_bpm, .admit = Group | PassSaveAs},
    {.name = "transport.getPosition", .read = &readers::transport_position, .admit = Group | PassSaveAs},
    {.name = "transport.getState", .read = &readers::transport_state, .admit = Group | PassSaveAs},
    {.name = "transport.getStateLive", .read = &readers::transport_state, .admit = Group | PassSaveAs},
    {.name = "transport.setBPM", .edit = &facade::transport_set_bpm, .admit = Group | Edit},
    {.name = "transport.setLoopRange", .edit = &session::set_loop_range, .admit = Group},
    {.name = "transport.setTimeSignature", .edit = &facade::transport_set_time_signature, .admit = Group | Edit},
};

// Each row names one thing that answers it, and the names are sorted for `row`.
constexpr bool well_formed(std::span<const Row> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const int given = (r.handler != nullptr) + (r.edit != nullptr) + (r.read != nullptr) + (r.early != nullptr) +
                      (r.hostless != nullptr);
    if (given != 1 || (r.hostless != nullptr) != r.hosted.has_value() || (i > 0 && !(rows[i - 1].name < r.name)))
      return false;
  }
  return true;
}
static_assert(well_formed(kRows));

/// The handler of the row at `I`: what it names, called with what that takes.
template <std::size_t I>
control::Result answer(control::Session& s, SurfaceDesk& d, Cx& cx, control::Call& c) {
  constexpr const Row& r = kRows[I];
  if constexpr (r.handler != nullptr) {
    return r.handler(s, d, cx, c);
  } else if constexpr (r.edit != nullptr) {
    return r.edit(s, d, cx, c.rq, c.params);
  } else if constexpr (r.read != nullptr) {
    read_deferred(s, d, cx, c, r.read);
    return Value();
  } else if constexpr (r.early != nullptr) {
    return early_answer(d, c, r.early);
  } else {
    return monitor_answer(s, d, cx, c, *r.hosted, r.hostless);
  }
}

template <std::size_t... I>
constexpr std::array<MethodRow, sizeof...(I)> method_rows(std::index_sequence<I...>) {
  return {MethodRow{.name = kRows[I].name,
                    .handler = kRows[I].handler != nullptr ? kRows[I].handler : &answer<I>,
                    .admit = kRows[I].admit,
                    .batch = kRows[I].batch,
                    .held = kRows[I].held}...};
}

}  // namespace rows

/// The surface's rows of the method table, one per method it serves; the
/// control binds each handler to the desk its record holds.
inline constexpr auto kMethods = rows::method_rows(std::make_index_sequence<std::size(rows::kRows)>{});

/// The surface's row of the name, or null, for callers that hold only a name.
const Row* row(std::string_view method);

/// The names of the surface's rows, sorted.
const std::vector<std::string>& methods();
/// Whether the surface has a row of the name.
bool serves(std::string_view method);

}  // namespace qor_engine_core::surface
