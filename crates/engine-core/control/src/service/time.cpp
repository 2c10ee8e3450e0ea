// The control's time-driven work: its deadline, the 50 ms tick and the stop.

#include "qor_engine_core/arrangement/arrangement.hpp"
#include "qor_engine_core/import/imports.hpp"
#include "qor_engine_core/playback/levels.hpp"
#include "qor_engine_core/playback/play_glue.hpp"
#include "qor_engine_core/players/arr_play.hpp"
#include "qor_engine_core/plugins/bridge_router/host.hpp"
#include "qor_engine_core/plugins/copy_fx.hpp"
#include "qor_engine_core/plugins/editor_requests.hpp"
#include "qor_engine_core/plugins/monitor_serve.hpp"
#include "qor_engine_core/plugins/param_requests.hpp"
#include "qor_engine_core/plugins/scan_requests.hpp"
#include "qor_engine_core/plugins/slots.hpp"
#include "qor_engine_core/project/collect.hpp"
#include "qor_engine_core/project/side_files.hpp"
#include "qor_engine_core/render/arr_render_serve.hpp"
#include "qor_engine_core/render/render_cache_serve.hpp"
#include "qor_engine_core/render/renders_serve.hpp"
#include "qor_engine_core/surface/recompile.hpp"
#include "qor_ffi/crash_log.hpp"
#include "service.hpp"

namespace qor_engine_core::control {

std::optional<Clock::time_point> deadline(Engine& e) {
  using namespace std::chrono_literals;
  const auto now = e.now();
  // Descriptions a publish replaced are freed as soon as the turn's replies
  // are out, whatever else is due.
  if (e.playback.owner && e.playback.owner->graph().keeps_replaced()) return now;
  // Requests released by something other than a wake-up (an operation that
  // ended inside a handler) are dispatched at once.
  if (!e.busy && !e.playback.handoff_hold && e.plugins.capture.held_requests.empty() && !e.parked.empty()) return now;
  std::optional<Clock::time_point> d;
  // Requests behind audio imports are looked at again with the store's news;
  // settings writes waiting for their receipt look for a writer that ended.
  if (!e.imports.held.empty() || !e.machine_lane.pending.empty()) d = poll_every(e, 5ms);
  if (auto p = play_deadline(e, e.playback); p && (!d || *p < *d)) d = p;
  // A handoff hold is looked at every 2 ms until it ends, and so are the
  // parameter and editor requests waiting for the live host.
  if (e.playback.handoff_hold || ext_params::waiting(e.plugins) || editors::asking(e.plugins)) {
    const auto at = poll_every(e, 2ms);
    if (!d || at < *d) d = at;
  }
  // A save-point burst or a chain swap is looked at every 2 ms until it
  // ends, and a watched read at its due time.
  if (auto c = plugin_capture::deadline(e, e.plugins); c && (!d || *c < *d)) d = c;
  // An open chain handover ends at its frame: the host is pumped every 3 ms
  // meanwhile, so the old chains are let go soon after.
  if (!e.plugins.composition_chains.handovers.empty()) {
    const auto at = poll_every(e, 3ms);
    if (!d || at < *d) d = at;
  }
  // A play held for its stems is looked at every 2 ms, so it starts soon
  // after the last of them is resident.
  if (e.playback.arr_play.held) {
    const auto at = poll_every(e, 2ms);
    if (!d || at < *d) d = at;
  }
  return d;
}

Clock::time_point poll_every(Engine& e, Clock::duration period) {
  const auto now = e.now();
  if (!e.poll_at || *e.poll_at > now + period) e.poll_at = now + period;
  return *e.poll_at;
}

void on_deadline(Engine& e, Cx& cx) {
  e.poll_at.reset();
  if (e.playback.owner) e.playback.owner->graph().release_after_reply();
  poll_advancing(e, e.playback, cx);
  const bool released = !e.busy && !e.parked.empty();
  if (released || !e.imports.held.empty()) {
    // Files that arrived meanwhile are seen before the waiting requests run.
    if (e.playback.owner) (void)e.playback.owner->poll_store();
    if (released) unpark(e, cx);
    import::unpark_imports(e, e.imports, cx);
  }
  if (e.playback.owner) e.playback.owner->handoff_tick();
  // The host's answers to waiting parameter requests are taken in here too,
  // not only on the 50 ms tick.
  bridge_router::pump_control(e, e.plugins, cx);
  plugin_capture::turn(e, e.plugins, cx);
  ext_params::tick(e, e.plugins, cx);
  editors::tick_asks(e, e.plugins, cx);
  // The monitor's build, reads and writes are looked at sooner than the tick.
  if (monitor::pending(e.plugins.monitor)) monitor::tick(e, e.plugins, cx);
  settle_handoff_hold(e, cx);
  arr_play::stems_tick(e, e.players, cx);
  levels::poll_streams(e, e.playback, cx, e.render.arr_render.running.has_value());
  publish_play(e, e.playback, cx);
}

namespace {

// Replies that wait for a writer that has ended would never be answered.
void fail_writer_waits(Engine& e, Cx& cx) {
  if (!e.writer_gone) return;
  auto saves = std::move(e.save_replies);
  e.save_replies.clear();
  for (auto& [ticket, reply] : saves) cx.answer(std::move(*reply), std::unexpected(read_only("the writer thread is gone")));
}

}  // namespace

void tick(Engine& e, Cx& cx) {
  machine_settings::tick(cx, e.machine_lane, e.writer_gone || !e.writer_tx);
  if (!e.busy && !e.parked.empty()) unpark(e, cx);
  // The realtime side only counts its faults; they are written from here.
  (void)qor_ffi::crash_log::record_realtime_panics();
  bridge_router::pump_control(e, e.plugins, cx);
  plugin_capture::turn(e, e.plugins, cx);
  ext_params::tick(e, e.plugins, cx);
  editors::tick_asks(e, e.plugins, cx);
  monitor::tick(e, e.plugins, cx);
  arrangement::job_tick(e, e.arr, cx);
  arrangement::tick(e, e.arr, cx);
  import::import_tick(e, e.imports, cx);
  copy_fx::tick(e, e.plugins, cx);
  copy_fx::release(e, e.plugins, cx);
  tick_autosave(e);
  arrangement::sync_flush(e);
  fail_writer_waits(e, cx);
  side_files::tick(e, e.project, cx);
  gc_tick(e);
  stored::tick(e, e.project, cx);
  slots::tick(e, e.plugins, cx);
  play_tick(e, e.playback, cx);
  arr_play::tick(e, e.players, cx);
  arr_play::stems_tick(e, e.players, cx);
  arr_render::tick(e, e.render, cx);
  render_cache::rc_tick(e, e.render, cx);
  render::tick_renders(e, e.render, cx);
  plugin_scan::tick(e, e.plugins, cx);
  settle_handoff_hold(e, cx);
  // The graph-ready waiters past their wait, with or without a playback owner.
  settle_prepares(e, e.playback, cx);
  recording::tick(e.rec, cx);
}

void announce_layout(Engine& e, Cx& cx) {
  auto layout = e.proj ? layout_of(*e.proj->document.project) : qor_telemetry::reader::Layout{};
  // Readers match this number against the stamp of the running plan's meters.
  layout.generation = e.playback.meter_generation;
  cx.announce_layout(std::move(layout));
}

void document_changed(Engine& e, Cx& cx, const qor_model::types::Project& before) {
  if (!e.proj) return;
  const auto& now = *e.proj->document.project;
  if (layout_changed(before, now)) {
    ++e.playback.meter_generation;
    announce_layout(e, cx);
  }
  recompile(e, e.surface);
}

void stop(Engine& e) {
  if (e.stopped) return;
  e.stopped = true;
  // Held play answers answer "Internal error" as their replies go.
  e.playback.held_plays.clear();
  // The import thread goes first: no import may start a blob after this.
  const bool imports_ended = import::stop_imports(e.imports);
  // The apply worker next: a step still running is not waited for past 2 s,
  // and nothing it finishes now is committed.
  e.arr.worker.stop();
  stored::stop(e, e.project);
  // The last capture: the states that moved are read once more and land
  // with the last commit.
  plugin_capture::quit(e, e.plugins);
  if (e.writer_tx) {
    // The last commit waits for room on a full queue rather than being
    // dropped, and the writer syncs the journal before it ends.
    std::optional<writer::ToWriter> last;
    if (e.proj && e.proj->path && !e.proj->read_only() && !e.writer_gone &&
        (uncommitted(*e.proj) || !e.project.sides.pending.empty()))
      last = commit_message(*e.proj, std::nullopt);
    if (e.proj && e.proj->path && !e.proj->read_only() && !e.writer_gone &&
        std::exchange(e.proj->session_changed, std::nullopt))
      (void)send_session(e, *e.proj);
    if (last) writer::send_last(*e.writer_tx, std::move(*last));
    // The last collection runs behind the last commit, before the writer
    // ends (not while a render writes into the package).
    if (imports_ended) closing_gc(e);
    std::thread none;
    writer::stop(std::move(*e.writer_tx), e.writer_thread ? *e.writer_thread : none);
    e.writer_tx.reset();
    e.writer_thread.reset();
  }
  // Requests still parked answer "Internal error" as their replies go.
  e.parked.clear();
  recording::shutdown(e.rec);
  // Only once the writer has ended: the renders (a running one sees its
  // cancel flag, its temporaries go with it) and the render cache, then the
  // plugin host, the scan thread and the scan record's owner, and playback
  // last.
  // A running arrangement render sees its cancel flag before the worker stops.
  if (e.render.arr_render.running) e.render.arr_render.running->cancel->store(true);
  e.render.renders.stop();
  e.render.arr_render.running.reset();
  render_cache::stop(e, e.render);
  bridge_router::stop(e.plugins);
  plugin_scan::stop(e, e.plugins);
  stop_playback(e, e.playback);
}

}  // namespace qor_engine_core::control
