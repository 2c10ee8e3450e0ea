// The method table of the surface: the legacy edits, the session methods,
// the reads, the clip launcher, the runtime answers and the early answers,
// one row each naming what answers it.
#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "builtins/builtins.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/monitor_serve.hpp"
#include "qor_engine_core/reads.hpp"
#include "qor_engine_core/runtime.hpp"
#include "qor_json/write.hpp"
#include "surface/rows.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::surface {

namespace {

/// "track.materializeChain" while a plugin host runs: a dormant track's
/// chain is hosted for a while; any other track's or bus's chain is hosted
/// already, so nothing is left to materialise.
std::optional<runtime::Answer> materialize_live(control::Engine& e, const qor_json::Value& params) {
  // Each nullopt from here on means "not answered live" and sends the request to the runtime
  // answer. A missing, mistyped or unparsable trackId takes that way too, so errors about the
  // parameters are worded in one place, not here.
  const auto text = facade::p_str(params, "trackId", "");
  if (!text || text->empty() || !e.plugins.live_host.bridge || !e.proj) return std::nullopt;
  const auto id = qor_model::uuid::Uuid::parse(*text);
  if (!id) return std::nullopt;
  // This has to be tried before the lookup below: a dormant track is also found in the document,
  // and would otherwise be told that nothing is left to do without its chain being hosted.
  if (auto v = live_chains::materialize(e, e.plugins, *id)) return runtime::Answer(std::move(*v));
  const auto& doc = *e.proj->document.project;
  // An id that is neither a track nor a bus of the open project goes to the runtime answer, so the
  // success below is given only for something that exists.
  if (!doc.track(*id) && !doc.bus(*id)) return std::nullopt;
  using qor_json::Object, qor_json::Value;
  // Success with zero plugins and materializing false tells the client that there is nothing to
  // wait for.
  return runtime::Answer(Value(Object{{"deferredUntilStop", Value(false)},
                                      {"materializing", Value(false)},
                                      {"plugins", Value(0)},
                                      {"success", Value(true)}}));
}

/// The device view of the early answers: the owner's device, or none without one.
early::Device device_view(const control::Engine& e) {
  // The order matters: the hal can only be asked for through an owner. No owner means absent, an
  // owner without a hal means the dummy device, and only an owner with a hal yields a name and a
  // list of outputs, built afresh from its channel names on each call.
  if (!e.playback.owner) return early::Device::absent();
  const auto* h = e.playback.owner->hal();
  if (!h) return early::Device::dummy();
  return early::Device::of(early::HalView{h->config().name, runtime::wave_outputs(h->config().channel_names)});
}

/// The id of the output the engine plays on (channels 1 and 2 of its device),
/// as the deck rows report it once a routing was applied.
std::string routed_output_id(const control::Engine& e) {
  // The configured device is checked first, so a dummy configuration gets the id of the pair 1/2
  // even when playback has no owner. If that id cannot be made the result is an empty string.
  if (e.config.device.is_dummy()) return runtime::dummy_pair_id(1, 2).value_or(std::string());
  const early::Device view = device_view(e);
  // Empty also stands for "no usable output": no hal behind the playback, or a hal whose outputs
  // hold no pair.
  if (view.kind != early::Device::Kind::Hal) return {};
  if (auto pair = view.hal.pair()) return pair->first;
  return {};
}

/// The read answers off the control thread, from a view taken now.
void read_deferred(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c, reads::Reader read) {
  // Without a reply there is nobody to answer, so neither the view nor the text is made.
  if (!c.reply) return;
  // The view has to be taken here, before the deferral, because the producer runs later and must
  // not reach into the engine. It stays empty when there is nothing to view, and the reader then
  // gets a null pointer, which it has to handle.
  std::optional<reads::View> view = reads::View::of(e);
  std::size_t size = 256;
  if (view) {
    const auto counts = view->project->counts();
    // An estimate of the length of the answer, from rough sizes per row: 10 scenes and 40 tracks
    // give 2000 + 16000 + 1024 = 19024. Without a view the 256 set above stands, and the real text
    // may be shorter or longer.
    size = static_cast<std::size_t>(counts.scenes * 200 + counts.tracks * 400 + 1024);
  }
  // The producer owns all it uses: the view is moved in and the parameters are copied, since the
  // call may be gone by the time it runs. The pointer given to the reader points into the
  // producer's own view, so a result must not keep it beyond this call.
  auto producer = [view = std::move(view), read, params = c.params]() -> qor_wire::server::ResultText {
    auto got = read(view ? &*view : nullptr, params);
    if (!got) return got.error();
    std::string text;
    // An answer that cannot be written becomes an internal error, and the partly written text is
    // dropped.
    if (!qor_json::write_compact(text, *got, qor_json::FloatForm::Wire)) return qor_wire::codes::RpcError::internal();
    return text;
  };
  qor_wire::service::Reply reply = std::move(*c.reply);
  // Moving the reply out leaves the optional engaged with a moved-from value. The reset is what
  // shows the callers of this function that the reply has been taken, so that it is not used a
  // second time.
  c.reply.reset();
  cx.answer_deferred(std::move(reply), std::move(producer), size);
}

using enum method::Admit;
using control::Engine;
using facade::Result;
using method::Batch;
using method::Held;
using qor_json::Value;
using qor_wire::service::Cx;
namespace readers = reads::readers;

// The method surface: the legacy edits, the session methods, the reads, the
// clip launcher, the runtime answers and the early answers. Sorted by name.
constexpr Row kRows[] = {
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
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return session::deck_mute(e, cx, rq, p, true); },
     .admit = Group},
    {.name = "deck.setBPM",
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return facade::deck_set_bpm(e, cx, rq, p, true); },
     .admit = Group | Edit},
    {.name = "deck.setGlobalBPM",
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return facade::deck_set_bpm(e, cx, rq, p, false); },
     .admit = Group | Edit},
    {.name = "deck.setLoopBars", .edit = &facade::deck_set_loop_bars, .admit = Group | Edit},
    {.name = "deck.setTimeSignature", .edit = &facade::deck_set_time_signature, .admit = Group | Edit},
    {.name = "deck.unmute",
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return session::deck_mute(e, cx, rq, p, false); },
     .admit = Group},
    {.name = "jobs.list", .read = &readers::jobs_list, .admit = Group | PassSaveAs},
    {.name = "masterMonitor.clear",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::Clear>,
     .admit = Group | Early},
    {.name = "masterMonitor.getFxState",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::GetFxState>,
     .admit = Group | Early},
    {.name = "masterMonitor.getStatus",
     .hostless = &early::monitor_status,
     .hosted = &monitor::hosted<monitor::Request::GetStatus>,
     .admit = Group | Early},
    {.name = "masterMonitor.listFx",
     .hostless = &early::monitor_fx_list,
     .hosted = &monitor::hosted<monitor::Request::ListFx>,
     .admit = Group | Early},
    {.name = "masterMonitor.loadFx",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::LoadFx>,
     .admit = Group | Early},
    {.name = "masterMonitor.moveFx",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::MoveFx>,
     .admit = Group | Early},
    {.name = "masterMonitor.removeFx",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::RemoveFx>,
     .admit = Group | Early},
    {.name = "masterMonitor.setFxEnabled",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::SetFxEnabled>,
     .admit = Group | Early},
    {.name = "masterMonitor.setFxState",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::SetFxState>,
     .admit = Group | Early},
    {.name = "masterMonitor.setMonitorChannels",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::SetMonitorChannels>,
     .admit = Group | Early},
    {.name = "masterMonitor.showFxEditor",
     .hostless = &early::monitor_unavailable,
     .hosted = &monitor::hosted<monitor::Request::ShowFxEditor>,
     .admit = Group | Early},
    {.name = "midi.clearClips", .edit = &facade::midi_clear_clips, .admit = Group | Edit},
    {.name = "midi.createClip", .edit = &facade::midi_create_clip, .admit = Group | Edit},
    {.name = "midi.getTrackNotes", .read = &readers::midi_track_notes, .admit = Group | PassSaveAs},
    {.name = "midi.panic", .handler = &midi_panic, .admit = Group | PassSaveAs},
    {.name = "panelBus.create", .edit = &facade::bus_create, .admit = Group | Edit},
    {.name = "panelBus.destroy", .edit = &facade::bus_destroy, .admit = Group | Edit},
    {.name = "panelBus.getMotion", .read = &builtins::bus_motion, .admit = Group | PassSaveAs},
    {.name = "panelBus.getSidechain", .read = &builtins::bus_sidechain, .admit = Group | PassSaveAs},
    {.name = "panelBus.list", .read = &readers::bus_list, .admit = Group | PassSaveAs},
    {.name = "panelBus.restamp", .edit = &facade::bus_restamp, .admit = Group | Edit},
    {.name = "panelBus.routeTrack",
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return facade::bus_route(e, cx, rq, p, true); },
     .admit = Group | Edit},
    {.name = "panelBus.setMute",
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return facade::bus_set_flag(e, cx, rq, p, false); },
     .admit = Group | Edit},
    {.name = "panelBus.setSolo",
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return facade::bus_set_flag(e, cx, rq, p, true); },
     .admit = Group | Edit},
    {.name = "panelBus.setVolume", .edit = &facade::bus_set_volume, .admit = Group | Edit},
    {.name = "panelBus.unrouteTrack",
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return facade::bus_route(e, cx, rq, p, false); },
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
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return facade::track_set_flag(e, cx, rq, p, "muted", "mix.setMute"); },
     .admit = Group | DeckLoad | Edit},
    {.name = "track.setName", .edit = &facade::track_set_name, .admit = Group | Edit},
    {.name = "track.setPan", .edit = &facade::track_set_pan, .admit = Group | Edit},
    {.name = "track.setSolo",
     .edit = [](Engine& e, Cx& cx, request::Context& rq,
                const Value& p) { return facade::track_set_flag(e, cx, rq, p, "solo", "mix.setSolo"); },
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
  // Runs at compile time over the whole table and stops at the first bad row. It can tell that a
  // row is wrong but not which one, so after a failed build look at the rows just added or moved.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // Hostless counts as the answer of a master monitor row; hosted is left out of the sum and
    // checked as its partner below. A row with only an edit adds up to 1, a row with both an edit
    // and a read to 2, and a row naming nothing to 0.
    const int given = (r.handler != nullptr) + (r.edit != nullptr) + (r.read != nullptr) + (r.early != nullptr) +
                      (r.hostless != nullptr);
    // The order test is strict, so two rows with the same name fail as well as two in the wrong
    // order. Hostless and hosted must be given together or not at all, because `answer` picks
    // between them at run time and calls the chosen one without a null check.
    if (given != 1 || (r.hostless != nullptr) != (r.hosted != nullptr) || (i > 0 && !(rows[i - 1].name < r.name)))
      return false;
  }
  return true;
}
// A broken table is a build error. Without this check a misplaced row would still compile, but the
// binary search in `row` could miss it or its neighbours.
static_assert(well_formed(kRows));

/// The handler of the row at `I`: what it names, called with what that takes.
template <std::size_t I>
Result answer(Engine& e, Cx& cx, control::Call& c) {
  // The row is a constant expression, so the tests below are settled at compile time and each
  // instance keeps just the one call its row needs. `well_formed` guarantees a single match, so
  // the order of the branches does not change what a row gets.
  constexpr const Row& r = kRows[I];
  if constexpr (r.handler != nullptr) {
    // `method_rows` puts such a handler into the table directly, so calls through kMethodRows do
    // not pass here.
    return r.handler(e, cx, c);
  } else if constexpr (r.edit != nullptr) {
    // An edit sees the request context and the parameters but not the reply; its answer is the
    // returned result.
    return r.edit(e, cx, c.rq, c.params);
  } else if constexpr (r.read != nullptr) {
    read_deferred(e, cx, c, r.read);
    // This null value is not the answer to the client: `read_deferred` has moved the reply into
    // the deferred work, and the real result or error is sent from there.
    return Value();
  } else if constexpr (r.early != nullptr) {
    return r.early(c.params, device_view(e));
  } else {
    // The master monitor is the live host's: without one the early answer serves it.
    if (e.plugins.live_host.bridge) return r.hosted(e, e.plugins, cx, c.params, c.reply);
    // The bridge is tested on every call, so the same method can change between the two answers as
    // the live host comes and goes. Only this one needs the device view.
    return r.hostless(c.params, device_view(e));
  }
}

// Expands to one entry for each row of kRows, in the same order, so both tables share their
// indexes and their sorting. The dispatcher's table gets a handler of one common signature,
// whichever kind of function the row names, with the admission, batch and held settings copied
// unchanged.
template <std::size_t... I>
constexpr std::array<method::Row<control::Handler>, sizeof...(I)> method_rows(std::index_sequence<I...>) {
  return {method::Row<control::Handler>{.name = kRows[I].name,
                                        .handler = kRows[I].handler != nullptr ? kRows[I].handler : &answer<I>,
                                        .admit = kRows[I].admit,
                                        .batch = kRows[I].batch,
                                        .held = kRows[I].held}...};
}

// The length comes from kRows, so a new row needs no second edit here.
constexpr auto kMethodRows = method_rows(std::make_index_sequence<std::size(kRows)>{});

}  // namespace

// The span points at a table with static storage and stays valid for the whole run.
std::span<const method::Row<control::Handler>> rows() { return kMethodRows; }

// Returns a pointer into the static table, which the caller does not own, or null for a name that
// is not served.
const Row* row(std::string_view method) {
  const auto* it = std::lower_bound(std::begin(kRows), std::end(kRows), method,
                                    [](const Row& r, std::string_view m) { return r.name < m; });
  // lower_bound gives the first name not less than the one asked for, which need not be equal:
  // "deck.lis" lands on "deck.list" and must be turned away here. The end is tested first, because
  // a name after the last row has nothing to compare with.
  return it != std::end(kRows) && it->name == method ? it : nullptr;
}

const std::vector<std::string>& methods() {
  // Built once, on the first call, and in the sorted order of the table. The strings are owned
  // copies, and the reference returned stays valid for later calls.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Row& r : kRows) out.emplace_back(r.name);
    return out;
  }();
  return names;
}

// True for a name in the table, which says nothing about whether the method can succeed now: a
// master monitor row counts without a live host too.
bool serves(std::string_view method) { return row(method) != nullptr; }

// An adapter: the table needs the handler signature, while the runtime answer takes no arguments.
facade::Result midi_panic(control::Engine&, qor_wire::service::Cx&, control::Call&) { return runtime::midi_panic(); }

facade::Result apply_routing_config(control::Engine& e, qor_wire::service::Cx&, control::Call& c) {
  // The second argument only tells whether playback has an owner; the device itself is looked at
  // after the routing was accepted.
  auto r = runtime::apply_routing_config(c.params, e.playback.owner != nullptr);
  // The id is stored only on success, so a refused routing keeps the one reported before. A
  // success replaces it even when no pair was found, which leaves it empty.
  if (r) e.surface.output_device_id = routed_output_id(e);
  return r;
}

facade::Result materialize_chain(control::Engine& e, qor_wire::service::Cx&, control::Call& c) {
  // The live answer goes first because it knows which chains are hosted. The runtime answer works
  // from the document and the parameters alone, and takes over whenever the live one has declined.
  if (auto live = materialize_live(e, c.params)) return *live;
  return runtime::materialize_chain(facade::doc_of(e).get(), c.params);
}

// Publishes the events of an edit that has just run, found through the "seq" number in its result.
// The steps below give up silently, because a result without a history entry is normal for methods
// that recorded nothing.
void after_edit(control::Engine& e, qor_wire::service::Cx& cx, const qor_json::Value& result) {
  if (!e.proj) return;
  const qor_json::Value* seq = result.find("seq");
  // A seq that is missing, or that does not read as an unsigned integer, counts as no edit.
  const auto s = seq ? seq->get_u64() : std::nullopt;
  if (!s) return;
  // The number is looked up in the history of the project open now, so this has to run before that
  // project is replaced.
  const auto entry = e.proj->document.history.entry(*s);
  if (!entry) return;
  // The project passed here already contains the edit, so the events describe the state after it,
  // while the entry tells what ran.
  facade::publish_generic(cx, *e.proj->document.project, facade::ran_of(e, *entry));
}

}  // namespace qor_engine_core::surface
