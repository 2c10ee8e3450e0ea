#pragma once
// The engine control: the engine's single-threaded state behind the wire.
//
// Every request the wire passes on, every worker result and every tick is
// handled on the control thread ("qor-wire-control") against one record. The
// record is built once by `Control::with_telemetry` on the thread that starts
// the server, which also starts the package writer thread ("qor-core-writer")
// and, with a start-up project, sends it the open; then the record moves to
// the control thread, which owns it until `stop`.
//
// The road of one request: `call` reads the request-wide params ("group",
// "actor"), checks an edit's batch id against the kept replies, finds the
// method's handler by name and runs it. A handler answers with a JSON value or
// a wire error, hands a large answer to the server to render later (snapshot,
// clips, log), or keeps the reply until a writer receipt finishes it (open,
// create, save, save as, export, identity, close, trash). An edit is prepared against a copy
// of the document, handed to the writer, which appends it to intents.jsonl,
// and only then committed to the document, so the journal order is the commit
// order; "intentApplied" announces it. The journal lines become durable with
// the next commit, which the autosave sends (2 s after the last edit, 10 s at
// most after the first unsaved one) and whose receipt publishes
// "projectCommitted".
//
// The control and the writer share no mutable state: messages go over one
// bounded queue whose send never blocks (a full queue is WRITER_BUSY), and
// receipts come back through the waker, matched by their ticket; a receipt
// whose ticket matches nothing that waits is dropped.
//
// Methods not served here go to the method surface (qor_engine_core/surface/methods.hpp);
// what it does not serve either answers "Method not found" from the dispatch's
// one fallback (the telemetry methods, when the wire does not serve them,
// TELEMETRY_UNAVAILABLE).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qor_engine_core/base/version.hpp"
#include "qor_engine_core/import/import.hpp"
#include "qor_engine_core/persistence/machine_settings.hpp"
#include "qor_engine_core/persistence/writer.hpp"
#include "qor_engine_core/playback/play.hpp"
#include "qor_engine_core/plugins/plugin_host.hpp"
#include "qor_engine_core/recording/recording.hpp"
#include "qor_json/value.hpp"
#include "qor_telemetry/telemetry.hpp"
#include "qor_wire/service.hpp"

namespace qor_engine_core::control {

/// The engine control's start configuration.
struct Config {
  std::string version = kProgramLabel;
  std::optional<std::filesystem::path> project;
  std::optional<std::string> uds_path;
  play::DeviceChoice device;
  std::uint32_t dummy_frames = 512;
  std::uint32_t dummy_rate = play::kDefaultRate;
  std::optional<std::filesystem::path> render_cache;
  std::vector<qor_json::Value> start_notices;
  /// The method names the wire answers itself.
  std::vector<std::string> wire_methods;
  qor_json::Value fd_limits;
  std::optional<writer::IdentityConfig> identity;
  std::optional<plugin_host::HostConfig> host;
  /// The scan record folder, or why the start could not locate one.
  std::variant<std::filesystem::path, std::string> scan_record = std::string("no scan record folder was located");
  std::optional<machine_settings::SettingsConfig> settings;
  /// The recording side; absent: recording is unavailable ("no input HAL").
  std::optional<recording::RecordingConfig> recording;
  /// The writer queue's capacity.
  std::size_t writer_queue = writer::kQueueDefault;
  /// The quiet time after the last edit before the autosave commits.
  std::chrono::milliseconds autosave_quiet{2000};

  /// Limits and durations of the control and its workers; each consumer
  /// uses its own default when one is absent.
  struct Limits {
    /// A refusal of the same path and code is announced again once this
    /// many more edits are unsaved (1000; 0 counts as 1).
    std::optional<std::uint64_t> refusal_step;
  };
  Limits limits;
  /// The time an edit submission may stay open.
  std::chrono::milliseconds submission_window{20000};
  std::uint64_t goals_cap = 268435456;
  std::uint64_t actions_cap = 67108864;
  /// The second version text (empty unless the start names one).
  std::string version_extra;
  /// The control's clock; absent is the steady clock (tests inject theirs).
  std::function<std::chrono::steady_clock::time_point()> clock;
  /// How long "transport.prepare" waits for the play graph (2 s when absent).
  std::optional<std::chrono::milliseconds> prepare_wait;
  /// How long a request waits for its audio import (4 s when absent).
  std::optional<std::chrono::milliseconds> import_wait;
  /// A fixed byte budget of data reads; absent, the client's outbox room decides.
  std::optional<std::uint64_t> read_budget;
  /// How long a copy waits for its data rewrite (8.6 s when absent), and the
  /// bytes it may rewrite (128 MiB when absent).
  std::optional<std::chrono::nanoseconds> copy_timeout;
  std::optional<std::uint64_t> copy_limit;
  /// How long an effect copy waits for its plugins' states (1 s when absent).
  std::optional<std::chrono::milliseconds> fx_copy_wait;
  /// Lab: how long an open chain handover is held open at least.
  std::optional<std::chrono::milliseconds> handover_hold;
  /// Lab: how long a new live chain waits before its load is asked for.
  std::optional<std::chrono::milliseconds> chain_load_hold;
  /// Lab: how many plans that hand a chain over the playback refuses.
  std::uint32_t refuse_handover_plans = 0;
  /// Scene renders: a sleep before every block, the free space to assume
  /// instead of measuring it, and the time a render may run (90 s when absent).
  std::optional<std::chrono::nanoseconds> render_block_pause;
  std::optional<std::uint64_t> render_free_space;
  /// Lab: the free memory a render set's admission reads, in place of the machine's.
  std::optional<std::uint64_t> render_set_free_bytes;
  std::optional<std::chrono::nanoseconds> render_time_limit;
  /// An arrangement play does not wait for its live chains to load.
  bool skip_chain_wait = false;
#if QOR_LAB_HOOKS
  /// Lab builds only: the writer's fault records, the operation at which the
  /// engine stops, and the milliseconds added to the clocks of the
  /// collection schedule (read at each use). A release build has none of them.
  writer::WriterFaults writer_faults;
  std::optional<std::string> lab_stop;
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset;
  /// Lab builds only: the milliseconds added to the clock a held
  /// arrangement play is timed by (read at each use).
  std::shared_ptr<std::atomic<std::int64_t>> arr_clock_offset;
  /// Lab builds only: the import thread's faults (free space, a slow copy).
  import::ImportFaults import_faults;
  /// Lab builds only: a pause before each step of the arrangement apply worker.
  std::chrono::milliseconds arr_job_delay{0};
  /// Lab builds only: the arrangement apply worker's start fails with this text.
  std::optional<std::string> arr_start_fault;
  /// Lab builds only: the scan record owner's first file operation takes this
  /// long, as on a slow disk at start.
  std::chrono::milliseconds scan_record_pause{0};
  /// Lab builds only: the first data write to reach its submit is refused
  /// as if an undo waited.
  bool undo_wait_fault = false;
  /// Lab builds only: the step of a render-cache records job made to fail
  /// (3: mastering after its rename, 4: after its record).
  std::optional<std::uint8_t> render_cache_fault;
  /// Lab builds only: while this file exists the audio store's news is not taken.
  std::optional<std::filesystem::path> store_hold_file;
  /// Lab builds only: while this file exists the play graph's command ring
  /// takes no batch and its publications fail.
  std::optional<std::filesystem::path> publish_fault_file;
  /// Lab builds only: the memory admission of the arrangement's bus chains
  /// admits ("") or refuses with this text.
  std::optional<std::string> arr_lab_admission;
#endif
};

/// Every method the engine serves, sorted by byte order (259 names).
const std::vector<std::string>& methods();
/// The served methods that the early answers give, in the served order.
const std::vector<std::string>& early_methods();

struct Engine;

class Control final : public qor_wire::service::Service {
 public:
  /// Starting thread, once: builds the control, starts the writer thread and
  /// the audio import thread and, with a start-up project, sends the writer its open (answered to nobody);
  /// without one a fresh "Untitled" project without a package is open.
  static std::unique_ptr<Control> with_telemetry(Config config, qor_wire::service::Waker waker,
                                                 qor_telemetry::writer::AudioWriter audio,
                                                 qor_telemetry::writer::InputWriter input);
  ~Control() override;

  /// Control thread: the earliest instant of the time-driven work.
  std::optional<qor_wire::service::Instant> deadline() override;
  /// Control thread: one posted result (a writer receipt, an import report,
  /// the arrangement worker's results, the playback owner's store wake and
  /// preview reads; anything else is dropped), then the parked requests it
  /// may release and the playback owner's notices.
  void wake(qor_wire::service::Cx& cx, std::any value) override;
  /// Control thread: the system methods, the holding of requests while a
  /// project operation or a playback handoff runs or an import they touch is
  /// pending, then the method's handler.
  void call(qor_wire::service::Cx& cx, qor_wire::service::Request request) override;
  /// Control thread: the time-driven work that is due.
  void on_deadline(qor_wire::service::Cx& cx) override;
  /// Control thread: the 50 ms duties (the realtime faults, the arrangement
  /// requests' limits, the imports' deadlines and stall notice, autosave, the
  /// writer-gone checks, the package collection the schedule names (see
  /// gc.hpp), the playback owner's step, then the playback handoff's hold).
  void tick(qor_wire::service::Cx& cx) override;
  /// Control thread: the output device's latency, the output and input
  /// overloads, the realtime cell's late calls, the longest sync and the
  /// recording counters, for the telemetry's status section.
  void control_record(qor_telemetry::writer::ControlRecord& record) override;
  /// Control thread, once: the import thread is stopped (2 s at most), then
  /// the arrangement apply worker (2 s at most), the last flush and, when the
  /// import thread ended in time, the last collection, then the writer
  /// drains its queue and is joined; the parked requests answer
  /// "Internal error"; then recording, the renders and the render cache, the
  /// scan thread and the scan record's owner; the playback owner last.
  void stop() override;

  const Config& config() const;

 private:
  explicit Control(std::unique_ptr<Engine> e);
  std::unique_ptr<Engine> e_;
};

}  // namespace qor_engine_core::control

namespace qor_engine_core::early {

/// The names answered early: the method table's rows marked so.
const std::vector<std::string_view>& names();

}  // namespace qor_engine_core::early
