// The control's record: the session's edit hooks it installs, the flush of
// a switch, and the machine settings it hands the writer.
#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/playback/scene_loops.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/players/perf_deck.hpp"
#include "qor_engine_core/players/preview.hpp"
#include "qor_engine_core/plugins/copy_fx.hpp"
#include "qor_engine_core/plugins/described.hpp"
#include "qor_engine_core/plugins/editor_requests.hpp"
#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/monitor_serve.hpp"
#include "qor_engine_core/plugins/param_requests.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_engine_core/render/arr_render_job.hpp"
#include "qor_engine_core/render/arr_render_serve.hpp"
#include "qor_engine_core/service.hpp"
#include "qor_engine_core/surface/surface.hpp"
#include "service/service.hpp"
#include "state.hpp"

namespace qor_engine_core::control {

// Ties the separate desks of one engine record together: the constructor copies configuration into
// them, gives them pointers to each other and fills their hooks with lambdas that call across.
// Control then runs through those hooks, so a desk reaches another one only by way of the record.
// The lambdas hold the record by reference, so it must stay at its address for as long as a hook
// can be called. The functions at the end talk to the writer's queue: one hands over unsaved work
// ahead of a switch, the other two send a latency setting and take in its receipt.
void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request);

namespace {

/// What the audio store knows of a file's class; class 0 (not streamed) without a store.
stream_cap::ClassProbe class_probe(Engine& e) {
  return [&e](const std::array<std::uint8_t, 32>& h) -> stream_cap::Probe {
    // Looked up on each call, not when the probe is made: the constructor installs the probe, and
    // the playback owner may come or go later.
    const auto* store = e.playback.owner ? e.playback.owner->store() : nullptr;
    if (!store) return {};
    const auto cls = store->class_of(h);
    // 255 keeps a file whose class the store cannot tell apart from class 0, a file known not to
    // be streamed.
    if (!cls) return {0, 255, 0.0};
    if (*cls != qor_audio::store::SampleClass::Streamed) return {};
    const auto head = store->known_header(h);
    // Streamed for certain but with no header known: class 1 still holds, with zero channels and a
    // zero rate.
    if (!head) return {0, 1, 0.0};
    // The channel count is capped before it is narrowed; 65537 would otherwise wrap to 1. A stereo
    // file at 48000 Hz gives {2, 1, 48000.0}.
    return {static_cast<std::uint16_t>(std::min<std::uint64_t>(head->fmt.channels, 65535)), 1,
            static_cast<double>(head->fmt.sample_rate)};
  };
}

/// What the live host's pump, the live chains and the capture ask of the
/// hosting still served over this record, the render jobs and the control.
void install_host_hooks(Engine& e) {
  using Stage = plugins::HostHooks::Stage;
  auto& h = e.plugins.host_hooks;
  // The order within a stage is the one each part was written against: the
  // state reads and the editors see an event before the live chains change
  // their entries for it, the parameter waiters and the effect copies after.
  h.on_events = [&e](Cx& cx, const qor_bridge::supervisor::Event& ev, Stage stage, bool arrangement) {
    switch (stage) {
      // Only this stage passes on a handler's result; Before and After answer false whatever their
      // handlers did.
      case Stage::Monitor: return monitor::on_event(e, e.plugins, cx, ev);
      case Stage::Before:
        // State reads wait on both chain sets.
        ext_plugins::on_event(e, e.plugins, ev);
        // An event reaches one of the two editor handlers, never both, by the chain set it came
        // from.
        if (arrangement) editors::on_arr_event(e, e.plugins, ev);
        else editors::on_event(e, e.plugins, ev);
        return false;
      case Stage::After:
        // Parameter waiters are skipped for arrangement events, while the effect copies below see
        // the events of both chain sets.
        if (!arrangement) ext_params::on_event(e, e.plugins, cx, ev);
        copy_fx::on_event(e, e.plugins, ev);
        return false;
    }
    // The switch has no default, so this return covers a stage value outside the three cases.
    return false;
  };
  h.render_jobs = [&e] { render_chains::pump(e, e.render); };
  h.render_locked = [&e] { return e.render.arr_render.holders() > 0; };
  h.submit_capture = [&e](Cx* cx, qor_model::command::Command command, std::string_view actor,
                          std::vector<writer::StateBlob> blobs, bool barrier) {
    return submit_capture(e, cx, std::move(command), actor, std::move(blobs), barrier);
  };
  // Each put gets the next number and the stem keeps only its newest. collect.put_since compares
  // against these numbers, so the counter must only grow.
  h.put = [&e](const std::string& stem) { e.imports.latest_puts.insert_or_assign(stem, ++e.imports.puts); };
  h.unpark = [&e](Cx& cx) { unpark(e, cx); };
  h.autosave = [&e] { tick_autosave(e); };
}

/// The playback desk's settings from the configuration, and the hooks
/// through which it reaches the desks above it.
void install_play_hooks(Engine& e) {
  // These are copies: a later change to the configuration does not reach the playback desk by
  // itself.
  e.playback.audio.device = e.config.device;
  e.playback.audio.dummy_block_frames = e.config.dummy_frames;
  e.playback.audio.dummy_rate_hz = e.config.dummy_rate;
#if QOR_LAB_HOOKS
  e.playback.audio.store_hold_file = e.config.store_hold_file;
  e.playback.audio.publish_fault_file = e.config.publish_fault_file;
  e.playback.audio.refuse_handover_plans = e.config.refuse_handover_plans;
#endif
  e.playback.prepare_wait = e.config.prepare_wait;
  auto& h = e.playback.hooks;
  h.reconcile = [&e]() -> std::optional<playback::PlayHooks::Chains> {
    // Runs ahead of the early return below, so the bus chains are followed even when the live
    // chains give no result.
    arr_play::follow_bus_chains(e, e.players);
    auto bridges = live_chains::reconcile(e, e.plugins);
    // An empty result is passed on as empty, so the caller can tell it from a set of chains that
    // has no bridges.
    if (!bridges) return std::nullopt;
    // The fresh bridges move into a shared const object, so later reconciles build a new set and
    // leave one still in use unchanged.
    return playback::PlayHooks::Chains{std::make_shared<const qor_compile::Bridges>(std::move(*bridges)),
                                       e.plugins.arrangement_chains.bridges};
  };
  h.dress = [&e](play::Doc& d) {
    // The performance gain replaces the volume of deck B's scene of the document it was set for.
    const auto& gain = e.surface.performance_gain;
    // All three must hold: a gain is set, it was set for this project's id, and deck B (index 1)
    // has an active scene. Otherwise perf_gain is left as it came, so a gain set for one song does
    // not carry over to the next.
    if (gain && gain->first == d.project->id && d.session.decks[1].active_scene)
      d.perf_gain = std::pair(*d.session.decks[1].active_scene, gain->second);
    d.monitor = monitor::link(e.plugins.monitor);
    d.takes_no_audio = [](const qor_model::types::External& x) {
      const auto found = qor_engine_core::plugins::describe(x);
      // A plugin without a description answers false and so counts as one that takes audio.
      return found && found->no_audio_input;
    };
  };
  h.published = [&e] {
    live_chains::after_publish(e.plugins);
    monitor::after_publish(e, e.plugins);
  };
  h.let_go = [&e] { e.plugins.composition_chains.handovers.clear(); };
  h.announce_layout = [&e](Cx& cx) { announce_layout(e, cx); };
  h.publish = [&e](Cx& cx) {
    // The list is emptied before the loop publishes from it, so each event goes out once, and one
    // added meanwhile waits for the next turn instead of disturbing the iteration.
    for (auto& [name, v] : std::exchange(e.plugins.composition_chains.events, {})) cx.publish(name, std::move(v));
    // The capture's notices come from its turn on the tick too, not only
    // while a request is served.
    for (auto& n : std::exchange(e.plugins.capture.notices, {})) cx.publish("projectNotice", std::move(n));
  };
  h.arr_rendering = [&e] { return e.render.arr_render.running.has_value(); };
  h.preview_pump = [&e](Cx& cx) { preview::pump(e, e.players, cx); };
  h.wake = [&e](Cx& cx, std::any& value) {
    // The pointer form of any_cast gives null for another type instead of throwing. False then
    // tells the caller that the value was not the preview's and is still untouched.
    auto* read = std::any_cast<preview::Read>(&value);
    if (!read) return false;
    preview::read_done(e, e.players, cx, std::move(*read));
    return true;
  };
  h.poll_every = [&e](Clock::duration period) { return poll_every(e, period); };
  h.monitor_latency = [&e](std::optional<std::uint32_t> block) {
    return monitor::output_term(e, e.plugins, block.value_or(monitor::kNoOwnerFrames));
  };
  h.host_figures = [&e] {
    playback::PlayHooks::HostFigures f;
    // Both levels can be empty; without a bridge the two wiring figures keep their defaults, while
    // the chain figures below are filled in either way.
    if (e.plugins.live_host.bridge && e.plugins.live_host.bridge->bridge) {
      const auto& c = e.plugins.live_host.bridge->bridge->counters();
      // Relaxed loads suffice for figures that are only reported; the two counters are read
      // separately and need not belong to the same instant.
      f.child_wired = c.child_wired.load(std::memory_order_relaxed);
      f.child_unwired = c.child_unwired.load(std::memory_order_relaxed);
    }
    f.handovers_stuck = e.plugins.composition_chains.stuck_handovers;
    f.chains_split = e.plugins.composition_chains.isolated_count;
    return f;
  };
  h.begin_composition = [&e](Cx& cx, std::string_view method, const std::vector<std::uint32_t>& owed) {
    return arr_play::begin_composition(e, e.players, cx, method, owed);
  };
}

}  // namespace

// The configuration is moved into the record first, so the body must read config and never c,
// which is left moved-from.
Engine::Engine(Config c, qor_wire::service::Waker w) : Session(std::move(w)), config(std::move(c)) {
  // Set ahead of the ledger lookup below, which works from the render record.
  render.settings.cache = config.render_cache;
  // The temporaries of arrangement renders a stopped engine left behind.
  if (const auto ledger = arr_render::ledger_of(render)) (void)arr_render::ledger_sweep(*ledger);
  edit.in_use = [this](const qor_model::apply::Effects& fx) { return arrangement::in_use(arr, fx); };
  // Empty means that no arrangement job is pending; a value means one is, and says whether it is a
  // step.
  edit.arr_job = [this]() -> std::optional<ArrJobWaiting> {
    if (!arr.pending) return std::nullopt;
    return ArrJobWaiting{arr.pending->is_step};
  };
  // Captures nothing: the rule judges by the two projects and the command alone.
  edit.chain_rule = [](const qor_model::types::Project& base, const qor_model::types::Project& next,
                       const qor_model::command::Command& command) {
    return slots::prepared_rule(base, next, command);
  };
  edit.class_probe = class_probe(*this);
  edit.recompile = [this] { recompile(*this, surface); };
  edit.folds_skipped = [this](const std::vector<qor_model::uuid::Uuid>& slots) {
    live_chains::folds_skipped(plugins, slots);
  };
  // The document change is handled first, so the scene loops are reconciled against the document
  // as it stands after the edit.
  edit.changed = [this](Cx& cx, const qor_model::types::Project& before) {
    document_changed(*this, cx, before);
    scene_loops::reconcile(*this, playback, cx, true);
  };
  // The capture tags the states of slots a user touched as the user's.
  edit.committed = [this](const qor_model::journal::Entry& entry) {
    // Captures and the engine's own two actors do not count as a user's touch. Without this test a
    // capture's entry would mark its own slots as touched.
    if (entry.is_capture() || entry.actor == "core:derived" || entry.actor == "core:deck") return;
    plugin_capture::user_touched(plugins, entry.scope);
  };
  // Replaces the whole settings object, with the values matched by position. Whatever is set
  // singly, such as refusal_step and the reserved paths further down, has to come after it or
  // would be lost.
  project.settings = project::Settings{config.goals_cap,    config.actions_cap, config.read_budget,
                                       config.copy_timeout, config.copy_limit,  false};
  project.settings.refusal_step = config.limits.refusal_step;
  project.arr = &arr;
  project.stop_transport = [this](Cx& cx) { control::stop_transport(playback, cx); };
  plugins.play = &playback;
  // The effect copies hold requests through the imports' holds.
  plugins.copy_hooks.holding = [this] { return !imports.held.empty(); };
  plugins.copy_hooks.unpark = [this](Cx& cx) { import::unpark_imports(*this, imports, cx); };
  plugins.copy_hooks.refuse_held = [this](Cx& cx, const std::set<qor_model::uuid::Uuid>& tracks,
                                          const RpcError& error) {
    import::answer_held_by(*this, imports, cx, tracks, error);
  };
  // Points at the optional itself, so a configuration without a host shows as an empty optional
  // and not as a null pointer.
  plugins.host_config = &config.host;
  install_host_hooks(*this);
  render.play = &playback;
  render.plugins = &plugins;
  render.arr = &arr;
  render.settings.host = config.host.has_value();
  if (config.host) render.settings.real_home = config.host->real_home;
  render.settings.set_free_bytes = config.render_set_free_bytes;
#if QOR_LAB_HOOKS
  render.settings.cache_fault = config.render_cache_fault;
#endif
  // A finished render for the performance deck, and the file-load worker's
  // results, go to the preview's loads.
  render.hooks.load_onto_deck = [this](std::string path, Reply reply, render::PerfLoad load) {
    preview::start_load(*this, players, std::move(path), std::move(reply), std::move(load));
  };
  render.hooks.load_done = [this](Cx& cx, std::uint64_t number,
                                  std::expected<bounce::Loaded, bounce::LoadFail> result) {
    preview::load_result(*this, players, cx, number, std::move(result));
  };
  // An arrangement render reads and stops the cued arrangement's playback.
  render.hooks.cue = [this](const Value& params) { return arr_play::cue(*this, players, params); };
  render.hooks.cued_plan = [this] { return arr_play::cued_plan(*this, players); };
  render.hooks.arrangement_playing = [this] { return arr_play::is_playing(players); };
  // Held work is cancelled before the playback stops, and the caller gets the result of the stop.
  render.hooks.stop_arrangement = [this](Cx& cx, std::string_view reason) {
    arr_play::cancel_held(players, cx, reason);
    return arr_play::stop_playback(*this, players, cx);
  };
  surface.play = &playback;
  surface.plugins = &plugins;
  surface.arr = &arr;
  surface.dummy_device = config.device.is_dummy();
  surface.hooks.settle_perf_deck = [this] { return perf_deck::settle(players); };
  players.settings.skip_chain_wait = config.skip_chain_wait;
  players.play = &playback;
  players.plugins = &plugins;
  players.render = &render;
  players.surface = &surface;
  // From here the paths named by the engine's own configuration join the reserved list, each only
  // if it is configured.
  if (config.render_cache) project.settings.reserved.push_back(*config.render_cache);
  if (config.settings) project.settings.reserved.push_back(config.settings->dir);
  if (config.identity) project.settings.reserved.push_back(config.identity->registry_dir);
  // The scan record is a variant; only its path alternative names something to reserve.
  if (config.host)
    if (const auto* scan = std::get_if<fs::path>(&config.host->scan_record)) project.settings.reserved.push_back(*scan);
#if QOR_LAB_HOOKS
  project.settings.undo_wait_fault = config.undo_wait_fault;
#endif
  redispatch = [this](Cx& cx, qor_wire::service::Request rq) { dispatch(*this, cx, std::move(rq)); };
  // Held requests sit in two places, the imports' holds and the parked list, and both must be
  // searched. A method without a row belongs to no batch.
  any_held = [this](method::Batch batch) {
    const auto test = [batch](const qor_wire::service::Request& r) {
      const MethodRow* row = row_of(r.method);
      return row != nullptr && row->batch == batch;
    };
    return std::any_of(imports.held.begin(), imports.held.end(), test) ||
           std::any_of(parked.begin(), parked.end(), test);
  };
  copies.build = [this](bool track, const Value& params) {
    return track ? facade::build_track_copy(*this, params) : facade::build_scene_duplicate(*this, params);
  };
  copies.run = [this](Cx& cx, request::Context& rq, facade::Copy plan) {
    return facade::run_copy(*this, cx, rq, std::move(plan));
  };
  // An import counts as pending in any of four states; leaving one out would report the imports as
  // finished too early.
  collect.imports_pending = [this] {
    return !imports.in_flight.empty() || !imports.adds.empty() || !imports.adopting.empty() ||
           !imports.held_jobs.empty();
  };
  collect.import_mark = [this] { return std::pair{imports.puts, imports.epoch}; };
  // True only for a put later than the mark. With a stem last put as number 5, a mark of 4 gives
  // true and a mark of 5 gives false; a stem never put gives false.
  collect.put_since = [this](const std::string& stem, std::uint64_t since) {
    auto put = imports.latest_puts.find(stem);
    return put != imports.latest_puts.end() && put->second > since;
  };
  collect.forget = [this](const fs::path& package, std::vector<std::string> stems) {
    imports.send(import::msg::Forget{package, std::move(stems)});
  };
  collect.ended = [this](Cx& cx) { import::send_held_jobs(*this, imports, cx); };
  // An unknown method is treated as no edit and as not held.
  importing.rules_of = [](std::string_view method) {
    const MethodRow* row = row_of(method);
    return row ? std::pair{row->has(method::Edit), row->held} : std::pair{false, method::Held::None};
  };
  importing.note_header = [this](const std::array<std::uint8_t, 32>& sha, const qor_audio::decode::Header& header) {
    // Without a store the header is dropped; nothing keeps it for later.
    if (auto* store = playback.owner ? playback.owner->store() : nullptr) store->note_header(sha, header);
  };
  // Points into the record and is no copy: it holds good only until the held value is reset or
  // replaced.
  importing.copy_hold = [this] { return plugins.fx_copies.held ? &*plugins.fx_copies.held : nullptr; };
  importing.behind_copy = [this] { plugins.fx_copies.parked = true; };
  // The held value is read after the copies have been told of the change, so the caller sees what
  // is left then.
  importing.end_copies = [this](Cx& cx) {
    copy_fx::project_changing(*this, plugins, cx);
    return plugins.fx_copies.held;
  };
  install_play_hooks(*this);
  schedule = [this] { return playback.owner ? playback.owner->status() : Value(); };
  // Scene loop ranges are keyed by the package's path, so a package at a new path needs them under
  // the new key as well.
  package_moved = [this](const fs::path& from, const fs::path& to) {
    auto& memo = playback.scene_loops.memo();
    const auto old_key = scene_loops::DocKey::of_path(from, memo);
    playback.scene_loops.copy(old_key, scene_loops::DocKey::of_path(to, memo));
  };
}

// Queues unsaved work without waiting for it. New, open and close call this before they send their
// own message, so the commit stands ahead of the switch in the queue. Does nothing without a
// project, without a package or when the package is read-only.
void flush(Engine& e) {
  if (!e.proj || !e.proj->path || e.proj->read_only()) return;
  Proj& p = *e.proj;
  // A side write still at the writer is ahead of this commit in the queue:
  // the commit carries it, so a switch of document right behind it keeps it.
  if ((uncommitted(p) || !e.project.sides.pending.empty()) && e.writer_tx && !e.writer_gone &&
      e.writer_tx->try_send(commit_message(p, std::nullopt))) {
    // Marked only once the queue has taken the commit; after a refusal the project still counts as
    // uncommitted.
    p.commit_in_flight = true;
    mark_committed(p);
  }
  // The mark goes first: a session the queue refuses here is not retried.
  if (std::exchange(p.session_changed, std::nullopt)) (void)send_session(e, p);
}

// "audio.setRecordingLatencyOffset": the writer's settings owner writes the
// file; the reply waits for its receipt.
Result set_recording_latency(Engine& e, Cx& cx, Call& c) {
  // Without a reply nothing is sent to the writer, and the setting stays as it is.
  if (!c.reply) return Value();
  machine_settings::WriterLink link;
  link.writer_gone = e.writer_gone || !e.writer_tx;
  // Tokens come from the same counter as the tickets of open, save and close, so no number is
  // given out twice.
  link.next_token = [&e] { return ++e.open_seq; };
  link.send = [&e](std::uint64_t token, std::int32_t samples) -> std::expected<void, std::string> {
    if (!e.writer_tx) return std::unexpected(std::string("Disconnected(..)"));
    auto r = e.writer_tx->try_send(writer::msg::SetRecordingLatency{token, samples});
    if (r) return {};
    // A full queue can drain, so it fails this request only. Any other error marks the writer as
    // gone, which also makes later flushes skip their commit.
    const bool full = r.error().kind == writer::SendError::Kind::Full;
    if (!full) e.writer_gone = true;
    return std::unexpected(std::string(full ? "Full(..)" : "Disconnected(..)"));
  };
  machine_settings::set(cx, e.machine_lane, c.params, std::move(*c.reply), link);
  // The reply has been moved out; clearing it shows that the answer comes later and that the empty
  // value returned here is not it.
  c.reply.reset();
  return Value();
}

void settings_landed(Engine& e, Cx& cx, writer::rc::SettingsSet s) {
  // Must run before the offset is copied below, so that recording gets the lane's value as the
  // receipt left it.
  machine_settings::receipt(cx, e.machine_lane, s.ticket, std::move(s.outcome));
  // Recording answers "audio.getRecordingLatencyOffset" and places takes by its copy.
  e.rec.latency_offset = e.machine_lane.offset;
}

}  // namespace qor_engine_core::control
