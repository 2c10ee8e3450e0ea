// The method table of the surface: the legacy edits, the session methods,
// the reads, the clip launcher, the runtime answers and the early answers.
#include <algorithm>
#include <array>

#include "builtins/builtins.hpp"
#include "monitor/monitor.hpp"
#include "qor_engine_core/live_chains.hpp"
#include "qor_engine_core/reads.hpp"
#include "qor_engine_core/runtime.hpp"
#include "qor_json/write.hpp"
#include "surface/rows.hpp"
#include "surface/surface.hpp"

namespace qor_engine_core::facade {

namespace {

using FacadeRow = std::pair<std::string_view, Handler>;

// Sorted by name.
constexpr FacadeRow kFacadeTable[] = {
    {"deck.addTrack", &deck_add_track},
    {"deck.assignScene", &deck_assign_scene},
    {"deck.cloneScene", &clones::clone_scene},
    {"deck.deleteClone", &clones::delete_clone},
    {"deck.mute",
     [](Engine& e, Cx& cx, request::Context& rq, const Value& p) { return session::deck_mute(e, cx, rq, p, true); }},
    {"deck.setBPM",
     [](Engine& e, Cx& cx, request::Context& rq, const Value& p) { return deck_set_bpm(e, cx, rq, p, true); }},
    {"deck.setGlobalBPM",
     [](Engine& e, Cx& cx, request::Context& rq, const Value& p) { return deck_set_bpm(e, cx, rq, p, false); }},
    {"deck.setLoopBars", &deck_set_loop_bars},
    {"deck.setTimeSignature", &deck_set_time_signature},
    {"deck.unmute",
     [](Engine& e, Cx& cx, request::Context& rq, const Value& p) { return session::deck_mute(e, cx, rq, p, false); }},
    {"midi.clearClips", &midi_clear_clips},
    {"midi.createClip", &midi_create_clip},
    {"panelBus.create", &bus_create},
    {"panelBus.destroy", &bus_destroy},
    {"panelBus.restamp", &bus_restamp},
    {"panelBus.routeTrack",
     [](Engine& e, Cx& cx, request::Context& rq, const Value& p) { return bus_route(e, cx, rq, p, true); }},
    {"panelBus.setMute",
     [](Engine& e, Cx& cx, request::Context& rq, const Value& p) { return bus_set_flag(e, cx, rq, p, false); }},
    {"panelBus.setSolo",
     [](Engine& e, Cx& cx, request::Context& rq, const Value& p) { return bus_set_flag(e, cx, rq, p, true); }},
    {"panelBus.setVolume", &bus_set_volume},
    {"panelBus.unrouteTrack",
     [](Engine& e, Cx& cx, request::Context& rq, const Value& p) { return bus_route(e, cx, rq, p, false); }},
    {"performanceDeck.setCurrentSceneId", &performance_set_current_scene},
    {"performanceDeck.setGain", &performance_set_gain},
    {"scene.activate", &session::scene_activate},
    {"scene.addTrack", &scene_add_track},
    {"scene.create", &scene_create},
    {"scene.delete", &scene_delete},
    {"scene.deleteAll", &scene_delete_all},
    {"scene.duplicate", &scene_duplicate},
    {"scene.getOrCreate", &scene_get_or_create},
    {"scene.removeTrack", &clones::remove_track},
    {"scene.rename", &scene_rename},
    {"scene.setMute", &scene_set_mute},
    {"scene.setVolume", &scene_set_volume},
    {"track.clearAllSolos", &track_clear_all_solos},
    {"track.copyToScene", &track_copy_to_scene},
    {"track.create", &track_create},
    {"track.delete", &track_delete},
    {"track.deleteAll", &track_delete_all},
    {"track.move", &track_move},
    {"track.setAppId", &track_set_app_id},
    {"track.setMute", [](Engine& e, Cx& cx, request::Context& rq,
                         const Value& p) { return track_set_flag(e, cx, rq, p, "muted", "mix.setMute"); }},
    {"track.setName", &track_set_name},
    {"track.setPan", &track_set_pan},
    {"track.setSolo", [](Engine& e, Cx& cx, request::Context& rq,
                         const Value& p) { return track_set_flag(e, cx, rq, p, "solo", "mix.setSolo"); }},
    {"track.setVolume", &track_set_volume},
    {"track.setVolumeAutomation", &track_set_volume_automation},
    {"transport.setBPM", &transport_set_bpm},
    {"transport.setLoopRange", &session::set_loop_range},
    {"transport.setTimeSignature", &transport_set_time_signature},
};

Handler facade_handler(std::string_view method) {
  auto it = std::lower_bound(std::begin(kFacadeTable), std::end(kFacadeTable), method,
                             [](const FacadeRow& r, std::string_view m) { return r.first < m; });
  return it != std::end(kFacadeTable) && it->first == method ? it->second : nullptr;
}

}  // namespace

bool facade_serves(std::string_view method) { return facade_handler(method) != nullptr; }

std::optional<Result> call(Engine& e, Cx& cx, request::Context& rq, std::string_view method, const Value& params) {
  const Handler h = facade_handler(method);
  if (h == nullptr) return std::nullopt;
  return h(e, cx, rq, params);
}

}  // namespace qor_engine_core::facade

namespace qor_engine_core::surface {

namespace {

/// "track.materializeChain" while a plugin host runs: a dormant track's
/// chain is hosted for a while; any other track's or bus's chain is hosted
/// already, so nothing is left to materialise.
std::optional<runtime::Answer> materialize_live(control::Engine& e, const qor_json::Value& params) {
  const auto text = facade::p_str(params, "trackId", "");
  if (!text || text->empty() || !e.live_host.bridge || !e.proj) return std::nullopt;
  const auto id = qor_model::uuid::Uuid::parse(*text);
  if (!id) return std::nullopt;
  if (auto v = live_chains::materialize(e, *id)) return runtime::Answer(std::move(*v));
  const auto& doc = *e.proj->document.project;
  if (!doc.track(*id) && !doc.bus(*id)) return std::nullopt;
  using qor_json::Object, qor_json::Value;
  return runtime::Answer(Value(Object{{"deferredUntilStop", Value(false)},
                                      {"materializing", Value(false)},
                                      {"plugins", Value(0)},
                                      {"success", Value(true)}}));
}

constexpr std::string_view kRuntime[] = {"audio.applyRoutingConfig", "midi.panic", "track.materializeChain"};

}  // namespace

const std::vector<std::string>& early_methods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (auto n : early::names()) out.emplace_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

const std::vector<std::string>& methods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& [name, h] : facade::kFacadeTable) out.emplace_back(name);
    for (auto n : reads::names()) out.emplace_back(n);
    for (auto n : early::names()) out.emplace_back(n);
    for (auto n : kRuntime) out.emplace_back(n);
    for (auto n : builtins::kSetMethods) out.emplace_back(n);
    for (auto n : {"clipLauncher.getQuantisation", "clipLauncher.isEnabled", "clipLauncher.setEnabled",
                   "clipLauncher.setQuantisation"})
      out.emplace_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }();
  return names;
}

bool serves(std::string_view method) {
  const auto& all = methods();
  return std::binary_search(all.begin(), all.end(), method, std::less<>());
}

namespace {

using enum method::Admit;
using method::Batch;
using method::Held;
using SurfaceRow = method::Row<control::Handler>;

facade::Result surface_method(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c) {
  return call(e, cx, c).value_or(std::unexpected(qor_wire::codes::RpcError::method_not_found(c.method)));
}

// The master monitor is the live host's: without one the early answers serve it.
facade::Result monitor_method(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c) {
  if (e.live_host.bridge) return monitor::request(e, cx, c.method, c.params, c.reply);
  return surface_method(e, cx, c);
}

// The method surface: the legacy edits, the session methods, the reads, the
// clip launcher, the runtime answers and the early answers.
constexpr SurfaceRow kSurfaceRows[] = {
    {.name = "audio.applyRoutingConfig", .handler = &surface::apply_routing_config, .admit = Group},
    {.name = "audio.getCurrentDevice", .handler = &surface_method, .admit = Group | Early},
    {.name = "audio.getDeviceCapabilities", .handler = &surface_method, .admit = Group | Early},
    {.name = "audio.listDevices", .handler = &surface_method, .admit = Group | Early},
    {.name = "clipLauncher.getQuantisation", .handler = &surface_method, .admit = Group},
    {.name = "clipLauncher.isEnabled", .handler = &surface_method, .admit = Group},
    {.name = "clipLauncher.setEnabled", .handler = &surface_method, .admit = Group},
    {.name = "clipLauncher.setQuantisation", .handler = &surface_method, .admit = Group},
    {.name = "deck.addTrack", .handler = &surface_method, .admit = Group | Edit},
    {.name = "deck.assignScene", .handler = &surface_method, .admit = Group | Edit},
    {.name = "deck.cloneScene", .handler = &surface_method, .admit = Group | Edit},
    {.name = "deck.deleteClone", .handler = &surface_method, .admit = Group | Edit},
    {.name = "deck.getPhase", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "deck.getState", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "deck.list", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "deck.mute", .handler = &surface_method, .admit = Group},
    {.name = "deck.setBPM", .handler = &surface_method, .admit = Group | Edit},
    {.name = "deck.setGlobalBPM", .handler = &surface_method, .admit = Group | Edit},
    {.name = "deck.setLoopBars", .handler = &surface_method, .admit = Group | Edit},
    {.name = "deck.setTimeSignature", .handler = &surface_method, .admit = Group | Edit},
    {.name = "deck.unmute", .handler = &surface_method, .admit = Group},
    {.name = "jobs.list", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "masterMonitor.clear", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.getFxState", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.getStatus", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.listFx", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.loadFx", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.moveFx", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.removeFx", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.setFxEnabled", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.setFxState", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.setMonitorChannels", .handler = &monitor_method, .admit = Group | Early},
    {.name = "masterMonitor.showFxEditor", .handler = &monitor_method, .admit = Group | Early},
    {.name = "midi.clearClips", .handler = &surface_method, .admit = Group | Edit},
    {.name = "midi.createClip", .handler = &surface_method, .admit = Group | Edit},
    {.name = "midi.getTrackNotes", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "midi.panic", .handler = &surface::midi_panic, .admit = Group | PassSaveAs},
    {.name = "panelBus.create", .handler = &surface_method, .admit = Group | Edit},
    {.name = "panelBus.destroy", .handler = &surface_method, .admit = Group | Edit},
    {.name = "panelBus.getMotion", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "panelBus.getSidechain", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "panelBus.list", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "panelBus.restamp", .handler = &surface_method, .admit = Group | Edit},
    {.name = "panelBus.routeTrack", .handler = &surface_method, .admit = Group | Edit},
    {.name = "panelBus.setMotion", .handler = &surface_method, .admit = Group | Derivable | Edit},
    {.name = "panelBus.setMute", .handler = &surface_method, .admit = Group | Edit},
    {.name = "panelBus.setSidechain", .handler = &surface_method, .admit = Group | Derivable | Edit},
    {.name = "panelBus.setSolo", .handler = &surface_method, .admit = Group | Edit},
    {.name = "panelBus.setVolume", .handler = &surface_method, .admit = Group | Edit},
    {.name = "panelBus.unrouteTrack", .handler = &surface_method, .admit = Group | Edit},
    {.name = "performanceDeck.getCurrentSceneId", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "performanceDeck.getMusicalPosition", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "performanceDeck.getQueuedLoopInfo", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "performanceDeck.getState", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "performanceDeck.setCurrentSceneId", .handler = &surface_method, .admit = Group | Edit},
    {.name = "performanceDeck.setGain", .handler = &surface_method, .admit = Group | Edit},
    {.name = "plugin.setMotion", .handler = &surface_method, .admit = Group | Derivable | Edit},
    {.name = "plugin.setSidechain", .handler = &surface_method, .admit = Group | Derivable | Edit},
    {.name = "project.info", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "scene.activate", .handler = &surface_method, .admit = Group},
    {.name = "scene.addTrack", .handler = &surface_method, .admit = Group | Edit},
    {.name = "scene.create", .handler = &surface_method, .admit = Group | Edit},
    {.name = "scene.delete", .handler = &surface_method, .admit = Group | Edit},
    {.name = "scene.deleteAll", .handler = &surface_method, .admit = Group | Edit},
    {.name = "scene.duplicate",
     .handler = &surface_method,
     .admit = Group | Edit,
     .batch = Batch::SceneDuplicate,
     .held = Held::Scene},
    {.name = "scene.getOrCreate", .handler = &surface_method, .admit = Group | Edit},
    {.name = "scene.getVolume", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "scene.info", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "scene.list", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "scene.removeTrack", .handler = &surface_method, .admit = Group | Edit},
    {.name = "scene.rename", .handler = &surface_method, .admit = Group | Edit},
    {.name = "scene.setMute", .handler = &surface_method, .admit = Group | DeckLoad | Edit},
    {.name = "scene.setVolume", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.clearAllSolos", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.copyToScene",
     .handler = &surface_method,
     .admit = Group | Edit,
     .batch = Batch::TrackCopy,
     .held = Held::Track},
    {.name = "track.create", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.delete", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.deleteAll", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.info", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "track.list", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "track.materializeChain", .handler = &surface::materialize_chain, .admit = Group},
    {.name = "track.move", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.setAppId", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.setMute", .handler = &surface_method, .admit = Group | DeckLoad | Edit},
    {.name = "track.setName", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.setPan", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.setSolo", .handler = &surface_method, .admit = Group | DeckLoad | Edit},
    {.name = "track.setVolume", .handler = &surface_method, .admit = Group | Edit},
    {.name = "track.setVolumeAutomation", .handler = &surface_method, .admit = Group | Derivable | Edit},
    {.name = "transport.getBPM", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "transport.getPosition", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "transport.getState", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "transport.getStateLive", .handler = &surface_method, .admit = Group | PassSaveAs},
    {.name = "transport.setBPM", .handler = &surface_method, .admit = Group | Edit},
    {.name = "transport.setLoopRange", .handler = &surface_method, .admit = Group},
    {.name = "transport.setTimeSignature", .handler = &surface_method, .admit = Group | Edit},
};

}  // namespace

std::span<const method::Row<control::Handler>> rows() { return kSurfaceRows; }

namespace {

/// The device view of the early answers: the owner's device, or none without one.
early::Device device_view(const control::Engine& e) {
  if (!e.owner) return early::Device::absent();
  const auto* h = e.owner->hal();
  if (!h) return early::Device::dummy();
  return early::Device::of(early::HalView{h->config().name, runtime::wave_outputs(h->config().channel_names)});
}

/// The id of the output the engine plays on (channels 1 and 2 of its device),
/// as the deck rows report it once a routing was applied.
std::string routed_output_id(const control::Engine& e) {
  if (e.config.device.is_dummy()) return runtime::dummy_pair_id(1, 2).value_or(std::string());
  const early::Device view = device_view(e);
  if (view.kind != early::Device::Kind::Hal) return {};
  if (auto pair = view.hal.pair()) return pair->first;
  return {};
}

/// The reads answer off the control thread, from a snapshot taken now.
void read_deferred(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c) {
  if (!c.reply) return;
  std::optional<reads::View> view = reads::View::of(e);
  std::size_t size = 256;
  if (view) {
    const auto counts = view->project->counts();
    size = static_cast<std::size_t>(counts.scenes * 200 + counts.tracks * 400 + 1024);
  }
  auto producer = [view = std::move(view), method = std::string(c.method),
                   params = c.params]() -> qor_wire::server::ResultText {
    auto got = reads::read(view ? &*view : nullptr, method, params);
    if (!got) return got.error();
    if (!*got) return qor_wire::codes::RpcError::method_not_found(method);
    std::string text;
    if (!qor_json::write_compact(text, **got, qor_json::FloatForm::Wire)) return qor_wire::codes::RpcError::internal();
    return text;
  };
  qor_wire::service::Reply reply = std::move(*c.reply);
  c.reply.reset();
  cx.answer_deferred(std::move(reply), std::move(producer), size);
}

}  // namespace

std::optional<facade::Result> call(control::Engine& e, qor_wire::service::Cx& cx, control::Call& c) {
  if (auto r = facade::call(e, cx, c.rq, c.method, c.params)) return r;
  if (auto r = builtins::call(e, cx, c.rq, c.method, c.params)) return r;
  if (reads::serves(c.method)) {
    read_deferred(e, cx, c);
    return qor_json::Value();
  }
  if (launcher::serves(c.method)) return launcher::serve(e, cx, c.method, c.params);
  return early::call(c.method, c.params, device_view(e));
}

facade::Result midi_panic(control::Engine&, qor_wire::service::Cx&, control::Call&) { return runtime::midi_panic(); }

facade::Result apply_routing_config(control::Engine& e, qor_wire::service::Cx&, control::Call& c) {
  auto r = runtime::apply_routing_config(c.params, e.owner != nullptr);
  if (r) e.surface.output_device_id = routed_output_id(e);
  return r;
}

facade::Result materialize_chain(control::Engine& e, qor_wire::service::Cx&, control::Call& c) {
  if (auto live = materialize_live(e, c.params)) return *live;
  return runtime::materialize_chain(facade::doc_of(e).get(), c.params);
}

void after_edit(control::Engine& e, qor_wire::service::Cx& cx, const qor_json::Value& result) {
  if (!e.proj) return;
  const qor_json::Value* seq = result.find("seq");
  const auto s = seq ? seq->get_u64() : std::nullopt;
  if (!s) return;
  const auto entry = e.proj->document.history.entry(*s);
  if (!entry) return;
  facade::publish_generic(cx, *e.proj->document.project, facade::ran_of(e, *entry));
}

}  // namespace qor_engine_core::surface
