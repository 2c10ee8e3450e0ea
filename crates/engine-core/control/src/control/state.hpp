#pragma once
// The engine control's record and the small services its handlers share.
// Control thread only: nothing here is touched by another thread.

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qor_bridge/render.hpp"
#include "qor_contract/ops.hpp"
#include "qor_engine_core/arrangement/desk.hpp"
#include "qor_engine_core/base/intent_batch.hpp"
#include "qor_engine_core/base/rpc_errors.hpp"
#include "qor_engine_core/control.hpp"
#include "qor_engine_core/import/desk.hpp"
#include "qor_engine_core/persistence/data.hpp"
#include "qor_engine_core/persistence/gc.hpp"
#include "qor_engine_core/persistence/side.hpp"
#include "qor_engine_core/persistence/sync.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/playback/desk.hpp"
#include "qor_engine_core/players/desk.hpp"
#include "qor_engine_core/plugins/bridge_router/live.hpp"
#include "qor_engine_core/plugins/desk.hpp"
#include "qor_engine_core/plugins/editors.hpp"
#include "qor_engine_core/plugins/fx_copies.hpp"
#include "qor_engine_core/plugins/live_chains_serve.hpp"
#include "qor_engine_core/plugins/monitor.hpp"
#include "qor_engine_core/plugins/param_waiters.hpp"
#include "qor_engine_core/plugins/plugin_capture_serve.hpp"
#include "qor_engine_core/plugins/scan_state.hpp"
#include "qor_engine_core/plugins/slot_reads.hpp"
#include "qor_engine_core/project/capture.hpp"
#include "qor_engine_core/project/desk.hpp"
#include "qor_engine_core/recording/recording.hpp"
#include "qor_engine_core/render/arr_render.hpp"
#include "qor_engine_core/render/desk.hpp"
#include "qor_engine_core/render/open_chains.hpp"
#include "qor_engine_core/render/render_cache_state.hpp"
#include "qor_engine_core/render/renders.hpp"
#include "qor_engine_core/session/call.hpp"
#include "qor_engine_core/session/edit.hpp"
#include "qor_engine_core/session/session.hpp"
#include "qor_engine_core/surface/desk.hpp"
#include "qor_json/value.hpp"
#include "qor_model/apply/apply.hpp"
#include "qor_model/base/error.hpp"
#include "qor_model/base/uuid.hpp"
#include "qor_model/document/session.hpp"
#include "qor_model/journal/document.hpp"
#include "qor_wire/codes.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {

namespace fs = std::filesystem;
using qor_json::Value;
using qor_wire::codes::RpcError;
using qor_wire::service::Cx;
using qor_wire::service::Reply;
using Clock = std::chrono::steady_clock;
using Result = std::expected<Value, RpcError>;

/// The scene renders waiting for the render worker, and the cancels that
/// named none of them yet.
using Renders = render::Renders;

/// What the deck verbs and the transport ask of the playback owner.
using Playback = playback::Playback;

/// The control's whole state.
struct Engine : Session {
  Config config;
  /// The stored data, the side files and the goals and actions ledgers at the writer.
  project::ProjectDesk project;
  /// The method surface's desk: its settings (clip launcher, performance
  /// gain, routed output) and the desks and hooks it reads.
  surface::SurfaceDesk surface;

  // The service side (src/service/).
  /// Requests held while a project operation or a playback handoff holds
  /// the engine, in arrival order.
  std::deque<qor_wire::service::Request> parked;
  /// The next look of the sources polled at a period (`poll_every`); cleared
  /// by the deadline handler.
  std::optional<Clock::time_point> poll_at;
  /// The render desk: the scene renders, the render cache's record, the
  /// render jobs' mailbox and the arrangement render.
  render::RenderDesk render;
  /// The recording side (src/recording/).
  recording::Rec rec;
  /// The machine settings requests on their way to the writer's settings owner.
  machine_settings::Lane machine_lane;
  /// The plugins desk: the scan state, the live host and its chains, the
  /// master monitor, the capture and the requests waiting on hosted plugins.
  plugins::PluginDesk plugins;
  /// The playback desk: the owner and the verbs' view of it, what it last
  /// compiled, the level streams, the cued arrangement's playback, the scene
  /// loop ranges, the graph-ready waiters and the transport's watches.
  playback::PlayDesk playback;
  /// The import desk: the import thread, its parked adds and the requests held behind them.
  import::ImportDesk imports;
  /// The arrangement desk: the apply state and its worker.
  arrangement::ArrDesk arr;
  /// The players' desk: the arrangement playback's held-play clock, the
  /// preview's waiting loads and the desks they read.
  players::PlayersDesk players;
  bool stopped = false;

  /// Installs the session's edit hooks, which reach back into this record.
  Engine(Config c, qor_wire::service::Waker w);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

using Handler = Result (*)(Engine&, Cx&, Call&);

/// Commits what the open project has not committed, and saves a changed
/// session, without waiting.
void flush(Engine& e);
// ---------------------------------------------------------- handlers ----

Result project_new(Engine& e, Cx& cx, Call& c);
Result project_load(Engine& e, Cx& cx, Call& c);
Result project_open(Engine& e, Cx& cx, Call& c);
Result project_save(Engine& e, Cx& cx, Call& c);
Result project_close(Engine& e, Cx& cx, Call& c);
Result project_empty_trash(Engine& e, Cx& cx, Call& c);
Result set_recording_latency(Engine& e, Cx& cx, Call& c);

/// The handler of a served method, or nullptr.
Handler handler_of(std::string_view method);

// ---------------------------------------------------------- receipts ----

/// The writer's answer to every receipt kind.
void receipt(Engine& e, Cx& cx, writer::Receipt r);
/// One report of the import thread, for the import desk.
void import_done(Engine& e, Cx& cx, import::ImportDone d);
/// An open result for the operation in flight (open, new with a path, the
/// save of a project without a package, the start-up open).
void opened(Engine& e, Cx& cx, writer::Ticket ticket, writer::OpenResult result);
/// The autosave decision, on every tick.
void tick_autosave(Engine& e);
/// A machine settings write landed (or did not): its kept reply is answered.
void settings_landed(Engine& e, Cx& cx, writer::rc::SettingsSet s);

}  // namespace qor_engine_core::control
