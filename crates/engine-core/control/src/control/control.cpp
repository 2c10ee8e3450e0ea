// The control's construction, its service loop hooks and its stop.
#include <fmt/core.h>

#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/bridge_router/host.hpp"
#include "qor_engine_core/plugins/copy_fx.hpp"
#include "qor_engine_core/plugins/editor_requests.hpp"
#include "qor_engine_core/plugins/ext_plugins.hpp"
#include "qor_engine_core/plugins/monitor_serve.hpp"
#include "qor_engine_core/plugins/param_requests.hpp"
#include "qor_engine_core/plugins/scan_requests.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_engine_core/render/arr_render_serve.hpp"
#include "qor_engine_core/render/render_cache_serve.hpp"
#include "qor_engine_core/render/renders_serve.hpp"
#include "qor_ffi/console.hpp"
#include "qor_ffi/files.hpp"
#include "service/service.hpp"
#include "state.hpp"

namespace qor_engine_core::control {

void dispatch(Engine& e, Cx& cx, qor_wire::service::Request request);

namespace {

// The settings file's one writer goes to the writer thread; the control keeps
// the lane its requests travel by. Recording shares the settings' lock when
// both name the same folder.
void prepare_settings(Engine& e, writer::WriterConfig& wc) {
  std::optional<machine_settings::RecordingSide> side;
  if (auto& rec = e.config.recording) {
    side.emplace();
    side->dir = rec->machine_dir;
    side->settings_config = [&rec]() -> std::expected<machine_settings::SettingsConfig, std::string> {
      if (auto l = rec->lock_machine(); !l) return std::unexpected(l.error());
      auto guard = qor_guard::path::LivePathGuard::make();
      if (!guard) return std::unexpected(guard.error().message());
      return machine_settings::SettingsConfig::shared(rec->lock, *guard);
    };
    side->share_lock = [&rec](std::shared_ptr<const qor_capture::machine::CoreLock> lock) {
      if (lock) rec->lock = std::move(lock);
    };
  }
  // A copy: the export still reads the settings folder from the configuration.
  auto prepared = machine_settings::prepare(std::move(side), e.config.settings);
  // No client is there yet: the notice stays with the start's notices.
  if (prepared.notice) e.config.start_notices.push_back(std::move(*prepared.notice));
  if (prepared.owner) wc.settings = std::make_shared<machine_settings::Owner>(std::move(*prepared.owner));
  e.machine_lane = std::move(prepared.lane);
  e.rec.latency_offset = e.machine_lane.offset;
}

}  // namespace

Control::Control(std::unique_ptr<Engine> e) : e_(std::move(e)) {}
Control::~Control() { stop(); }

const Config& Control::config() const { return e_->config; }

std::unique_ptr<Control> Control::with_telemetry(Config config, qor_wire::service::Waker waker,
                                                 qor_telemetry::writer::AudioWriter audio,
                                                 qor_telemetry::writer::InputWriter input) {
  auto e = std::make_unique<Engine>(std::move(config), waker);
  if (e->config.clock) e->now = e->config.clock;
  e->render.renders.block_pause = e->config.render_block_pause;
  e->render.renders.free_space = e->config.render_free_space;
  if (e->config.render_time_limit) e->render.renders.time_limit = *e->config.render_time_limit;
  if (e->config.fx_copy_wait) e->plugins.fx_copies.wait = *e->config.fx_copy_wait;
  if (e->config.handover_hold) e->plugins.handover_hold = *e->config.handover_hold;
  if (e->config.chain_load_hold) e->plugins.chain_load_hold = *e->config.chain_load_hold;
  auto [tx, rx] = writer::make_queue(e->config.writer_queue);
  writer::WriterConfig wc;
  prepare_settings(*e, wc);
  wc.identity = e->config.identity;
  wc.core_version = e->config.version;
  wc.socket_path = e->config.uds_path.value_or("");
#if QOR_LAB_HOOKS
  wc.faults = e->config.writer_faults;
  e->gc_sched.clock = gc::GcClock(e->config.clock_offset);
  e->players.arr_clock = gc::GcClock(e->config.arr_clock_offset);
#endif
  e->writer_tx.emplace(std::move(tx));
  if (auto t = writer::spawn(std::move(rx), waker, std::move(wc))) {
    e->writer_thread.emplace(std::move(*t));
  } else {
    qor_ffi::console::err("qor-core: cannot start the writer thread: {}", t.error());
  }
  import::ImportFaults faults;
#if QOR_LAB_HOOKS
  faults = e->config.import_faults;
#endif
  e->imports.start(waker, std::move(faults), e->config.import_wait);
  std::chrono::milliseconds arr_delay{0};
#if QOR_LAB_HOOKS
  arr_delay = e->config.arr_job_delay;
  if (auto a = e->config.arr_lab_admission)
    e->plugins.admission_override =
        [a = *a](std::uint32_t, std::uint32_t live,
                 std::uint32_t count) -> std::expected<qor_bridge::render::Admission, std::string> {
      if (!a.empty()) return std::unexpected(a);
      return qor_bridge::render::Admission{0, 0, live, count};
    };
  e->plugins.scan.record_pause = e->config.scan_record_pause;
#endif
  std::optional<std::string> arr_fault;
#if QOR_LAB_HOOKS
  arr_fault = e->config.arr_start_fault;
#endif
  auto w = arr_fault ? std::expected<arr_worker::Worker, std::string>(std::unexpected(*arr_fault))
                     : arr_worker::Worker::start(waker, arr_delay);
  if (!w) {
    // No arrangement edit could run: the engine does not start. The
    // control's stop takes down what started so far.
    qor_ffi::console::err("qor-core: cannot start qor-arr-apply: {}", w.error());
    Control partial(std::move(e));
    return nullptr;
  }
  e->arr.worker = std::move(*w);
  if (!e->config.project) {
    try {
      e->proj = fresh(new_project("Untitled"));
    } catch (const EntropyFault& f) {
      qor_ffi::console::err("qor-core: the untitled song could not be made: {}", f.text);
    }
  } else if (e->writer_thread) {
    const auto ticket = ++e->open_seq;
    if (send(*e, writer::msg::Open{*e->config.project, ticket})) {
      e->busy = std::make_unique<Busy>();
      e->busy->ticket = ticket;
    }
  }
  bridge_router::start(*e, e->plugins);
  // A configured host that could not start leaves no scan owner and no scan thread.
  if (!e->config.host || e->plugins.live_host.bridge) plugin_scan::start(*e, e->plugins, e->config.scan_record);
  start_playback(*e, e->playback, std::move(audio));
  e->rec.start(std::exchange(e->config.recording, std::nullopt),
               std::make_unique<qor_telemetry::writer::InputWriter>(std::move(input)));
  return std::unique_ptr<Control>(new Control(std::move(e)));
}

void import_done(Engine& e, Cx& cx, import::ImportDone d) { import::import_done(e, e.imports, cx, std::move(d)); }

void Control::wake(Cx& cx, std::any value) {
  Engine& e = *e_;
  try {
    if (auto* r = std::any_cast<writer::Receipt>(&value)) receipt(e, cx, std::move(*r));
    else if (auto* d = std::any_cast<import::ImportDone>(&value)) import_done(e, cx, std::move(*d));
    else if (auto* s = std::any_cast<ext_plugins::StatesRead>(&value))
      slots::states_read(e, e.plugins, cx, std::move(*s));
    else if (ext_plugins::wake(e, e.plugins, cx, value))
      ;
    else if (live_chains::wake(e, e.plugins, value))
      ;
    else if (arrangement::wake(e, e.arr, cx, value))
      ;
    else if (render_cache::wake(e, e.render, cx, value))
      ;
    else if (render_chains::wake(e, e.render, value))
      ;
    else if (render::render_wake(e, e.render, cx, value))
      ;
    else if (arr_render::wake(e, e.render, cx, value))
      ;
    else if (plugin_scan::wake(e, e.plugins, cx, value))
      ;
    else (void)play_wake(e, e.playback, cx, value);
    // Every wake-up takes in what the plugin host reported meanwhile.
    bridge_router::pump_control(e, e.plugins, cx);
    plugin_capture::turn(e, e.plugins, cx);
    ext_params::tick(e, e.plugins, cx);
    editors::tick_asks(e, e.plugins, cx);
    ext_plugins::tick(e, e.plugins, cx);
    copy_fx::tick(e, e.plugins, cx);
    copy_fx::release(e, e.plugins, cx);
    monitor::tick(e, e.plugins, cx);
    // Stem files that became resident install the plan again.
    arr_play::stems_tick(e, e.players, cx);
    unpark(e, cx);
  } catch (const EntropyFault& f) {
    qor_ffi::console::err("qor-core: {}", f.text);
  }
  // A result may have changed what plays: the owner's notices go out now.
  publish_play(e, e.playback, cx);
}

void Control::call(Cx& cx, qor_wire::service::Request request) {
  const std::uint64_t client = request.reply.client_number();
  if (serve(*e_, cx, std::move(request))) recording::flush_held(e_->rec, cx, client);
}

std::optional<qor_wire::service::Instant> Control::deadline() { return control::deadline(*e_); }

void Control::on_deadline(Cx& cx) {
  try {
    control::on_deadline(*e_, cx);
  } catch (const EntropyFault& f) {
    qor_ffi::console::err("qor-core: {}", f.text);
  }
}

void Control::tick(Cx& cx) {
  try {
    control::tick(*e_, cx);
  } catch (const EntropyFault& f) {
    qor_ffi::console::err("qor-core: {}", f.text);
  }
}

void Control::control_record(qor_telemetry::writer::ControlRecord& r) {
  const Engine& e = *e_;
  if (const play::Play* p = e.playback.owner.get()) {
    const auto* hal = p->hal();
    // The dummy device is no output device: no latency of its own, no overloads.
    r.device_latency = hal ? hal->config().stream_latency : 0;
    r.output_overloads = p->past_overloads() + (hal ? hal->hal_overloads() : 0);
    r.late_calls = p->late_calls();
  }
  const auto& rec = e.rec;
  r.input_overloads = rec.overload_total + (rec.open ? rec.open->overload_base + rec.open->view.hal_overloads() : 0);
  r.sync_max_ns = qor_ffi::os::longest_sync_ns();
  // The recording control counts no failure events, recoveries or requests
  // it did not pass on yet: those three words stay 0.
}

void Control::stop() {
  if (e_) control::stop(*e_);
}

void tick_autosave(Engine& e) {
  if (e.busy || !e.proj) return;
  Proj& p = *e.proj;
  if (!p.path || p.read_only()) return;
  const auto now = e.now();
  auto& cap = e.plugins.capture;
  // While a save or a save-point burst is in flight nothing is decided.
  if (!p.commit_in_flight && !cap.burst_due) {
    // A full queue keeps the decision: the next tick tries again without
    // another burst.
    const auto save = [&] {
      if (!p.unsaved_since && !cap.stale_dirty) return;
      if (send(e, commit_message(p, std::nullopt))) {
        p.commit_in_flight = true;
        mark_committed(p);
        cap.stale_dirty = false;
      } else {
        cap.save_owed = true;
      }
    };
    if (cap.save_owed) {
      cap.save_owed = false;
      save();
    } else {
      const bool edits_due = p.unsaved_since && (now - p.last_edit >= e.config.autosave_quiet ||
                                                 now - *p.unsaved_since >= std::chrono::seconds(10));
      if (edits_due || plugin_capture::save_point_due(e.plugins, now)) {
        // The states that moved are read first; the save follows the burst.
        cap.moved_since.reset();
        if (!plugin_capture::start(e, e.plugins, 0)) save();
      }
    }
  }
  if (p.session_changed && now - *p.session_changed >= std::chrono::seconds(2) && send_session(e, p))
    p.session_changed.reset();
}

}  // namespace qor_engine_core::control
