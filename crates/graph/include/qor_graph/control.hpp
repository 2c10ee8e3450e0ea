#pragma once
// The control-side owner of one running graph: it compiles descriptions into
// plans, publishes them to the realtime side as parcels due at a frame or at
// once, turns parameter changes into commands, and frees everything the
// realtime side gives back. One thread uses a Control at a time.
//
// A publication compiles the model against the structure built last (only
// the changed parts, when the description has parts) and diffs it against
// the plan in force (incrementally when the plan in force allows it). What
// cannot go out at once is never dropped: a fade in progress or a full
// mailbox defers it, more new states than one adoption may install stage it,
// and `tick` completes it. Removed nodes stay recorded while the plan that
// fades them out runs; a node hand-over (a delay line moved to a new cell)
// lingers until its due frame, and the next plan retires the old slot.
// Scratch regions come from spare pools filled ahead on quiet ticks.
//
// Switched on, the control keeps a record of every plan it publishes (for
// diagnostics) and times every publication by phase, with its page faults.
//
// Not kept here: values flushed while a plan was pending are not re-sent
// after its adoption (the pending plan is taken back and published again
// instead).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor_ffi/handoff.hpp"
#include "qor_ffi/stream_defaults.hpp"
#include "qor_graph/compile.hpp"
#include "qor_graph/diff.hpp"
#include "qor_graph/rt.hpp"

namespace qor_graph::device {

/// Why a device's block and rate cannot run the graph.
struct DeviceConfigError {
  enum class Kind : std::uint8_t { BelowFloor, Invalid };
  Kind kind = Kind::Invalid;
  std::uint64_t period_ns = 0, floor_ns = 0;          ///< BelowFloor
  std::uint64_t block_frames = 0, sample_rate_hz = 0;  ///< Invalid
  std::string message() const;
};

}  // namespace qor_graph::device

namespace qor_graph::control {

inline constexpr std::uint64_t kAtOnce = qor_ffi::handoff::kDueAtOnce;

/// The settings a graph runs with (a plain value, copied into the Control).
struct EngineOptions {
  std::optional<std::string> rt_log;
  double sample_rate = qor_ffi::stream::kDefaultRate;
  std::uint64_t block_frames = qor_ffi::stream::kDefaultBlockFrames;
  /// A size class for the block period, handed to every compile.
  std::uint64_t realtime_bytes = 0;
  std::uint64_t state_slots = 8192;
  std::uint64_t ring_capacity = 4096;
  std::uint64_t parcel_room = 64;
  std::uint64_t max_new_states = 8192;
  std::uint8_t output_pairs = 1;
  bool offline = false;

  /// The defaults for a block and rate.
  static EngineOptions make(std::uint64_t block_frames, double sample_rate);
  /// The same, or the device refused: an invalid block or rate, or a block
  /// period below 666,666 ns.
  static std::expected<EngineOptions, device::DeviceConfigError> for_device(std::uint64_t block_frames,
                                                                            double sample_rate);
};

/// The size class of a block period: 1 MiB from 266,666 units of 20 ns, then
/// 512 KiB, 256 KiB and 64 KiB; 0 below 33,333 or for an unusable rate.
std::uint64_t realtime_bytes_for(std::uint64_t block_frames, double sample_rate);

using RealtimeCell = qor_ffi::handoff::Exclusive<rt::Realtime>;

/// What a publication did.
struct Published {
  /// Published: the plan went out. Deferred: `tick` publishes it (the output
  /// still fades, or the mailbox's list of taken-back parcels is full).
  /// Staged: a staging plan (`plan`) went first with part of the new states;
  /// `tick` publishes the real plan once it is taken.
  enum class Kind : std::uint8_t { Published, Deferred, Staged };
  Kind kind = Kind::Published;
  std::uint64_t plan = 0;
};

/// Why a publication took the full diff (index 0: it took the incremental one).
enum class DiffReason : std::uint8_t {
  Incremental,
  SwitchedOff,
  FullAsked,
  NoPlan,
  HandoversLinger,
  ForeignMap,
  ForeignSchedule,
  ChainsDiffer,
  SharedStates,
};
inline constexpr std::size_t kDiffReasons = 9;

/// Statistics of a Control.
struct ControlStats {
  std::uint64_t published = 0, republished = 0, ring_fallbacks = 0, oversize_batches = 0, largest_batch = 0,
                returns = 0, cells_freed = 0;
  /// Flushes that marked a pending plan for republication.
  std::uint64_t republish_marks = 0;
  /// Re-armed scene switches published when their frame was already behind the cursor.
  std::uint64_t late_boundary = 0;
  /// Runs of `reclaim_stopped`, and plans adopted on this side while the device was stopped.
  std::uint64_t reclaims = 0, stopped_adoptions = 0;
  /// Compiles: full, incremental, and incremental ones that fell back to full.
  std::uint64_t full_builds = 0, incremental_builds = 0, incremental_fallbacks = 0;
  /// State maps rebuilt at an adoption because the plan's change did not fit the map.
  std::uint64_t map_rebuilds = 0;
  /// Diffs by `DiffReason`.
  std::array<std::uint64_t, kDiffReasons> diff_reasons{};
  /// Staging plans published, and the states they installed.
  std::uint64_t staging_plans = 0, staged_installs = 0;
  /// Node hand-overs the plans started, and hand-over re-keys they missed.
  std::uint64_t handovers_started = 0, handover_rekeys_missed = 0;
  /// Installs of a taken-back plan kept for the next diff.
  std::uint64_t installs_recached = 0;
  /// The realtime object's tables that could not be wired when it was built.
  std::uint64_t tables_unwired = 0;
  /// Spare chunks the realtime arena made ahead on ticks, the ticks that
  /// retried wiring (at most one a second), the regions those retries wired,
  /// and the realtime side's releases freed on ticks.
  std::uint64_t arena_grown = 0, wiring_retries = 0, rewired = 0, orphans_freed = 0;
};

/// The graph control's figures that the engine's performance metrics
/// report ("scratchUnwired", "tablesUnwired", "bridgeHandovers",
/// "handoverRekeyMissed").
struct MetricFigures {
  std::uint64_t scratch_unwired = 0, tables_unwired = 0, bridge_handovers = 0, handover_rekey_missed = 0;
};

/// A node a compile removed whose shared data the realtime side may still
/// read while the plan that fades it out runs. Its due is the cursor at the
/// adoption of the first plan published after the removal; the record is
/// dropped once the cursor passes due + block + three milliseconds (or the
/// node comes back).
struct Retiring {
  std::optional<std::uint64_t> due;
  desc::NodeDesc node;
  std::vector<desc::Edge> edges;
  /// The latency its ops play out before they fade.
  std::uint32_t lag = 0;
};

/// A node hand-over in progress: the old state in slot `id` keeps feeding
/// the new one until the cursor reaches `due`; the next plan then retires it.
struct Linger {
  std::optional<std::uint64_t> due;
  compile::HandoverRequest request;
  std::uint32_t id() const { return request.slot; }
};

/// The three pools of spare scratch regions a publication takes its
/// memory from, made ahead on quiet ticks so that a publication rarely
/// maps or locks memory. Control thread only.
class Spares {
 public:
  enum class Pool : std::uint8_t { Block, Fixed, Stereo };
  struct Stats {
    std::uint64_t hits = 0, misses = 0, made_ahead = 0, unwired = 0;
  };
  /// The smallest region whose size lies in [s, 2 × s] (a hit), else a new
  /// one of s + s ÷ 8 (a miss); zeroed. A region that could not be locked is
  /// used anyway and counted unwired.
  schedule::Scratch take(Pool pool, std::size_t wanted);
  /// Adds a region; a pool that held two or more drops its smallest, so it
  /// keeps at most two.
  void keep(Pool pool, schedule::Scratch region);
  /// For each pool with a wanted size s, makes a region of s + s ÷ 4 unless
  /// one in [s + s ÷ 8, 2 × s] is there.
  void ensure_ahead();
  void want(Pool pool, std::size_t size) { wanted_[static_cast<std::size_t>(pool)] = size; }
  std::size_t wanted(Pool pool) const { return wanted_[static_cast<std::size_t>(pool)]; }
  const std::vector<schedule::Scratch>& regions(Pool pool) const { return pools_[static_cast<std::size_t>(pool)]; }
  const Stats& stats() const { return stats_; }

 private:
  schedule::Scratch make(std::size_t count);
  std::array<std::vector<schedule::Scratch>, 3> pools_;
  std::array<std::size_t, 3> wanted_{};
  Stats stats_;
};

/// What the control kept of one published plan (kept only while plan
/// records are switched on, for diagnostics).
struct PlanRecord {
  struct RetiringNode {
    desc::NodeId id;
    std::vector<desc::Edge> edges;
    std::optional<std::uint64_t> due;
  };
  /// The plan's figures as its diff gave them.
  struct Figures {
    std::uint64_t grow_bytes = 0;
    std::uint32_t shared_states = 0, handover_fresh = 0, bridges_without_source = 0, settle_frames = 0,
                  forget_refreshes = 0;
    bool staging = false;
  };
  std::uint64_t plan = 0;
  std::uint64_t due = qor_ffi::handoff::kDueAtOnce;
  /// Sorted by identity.
  std::vector<RetiringNode> retiring;
  std::vector<double> values;
  std::vector<std::uint32_t> retire;
  std::vector<compile::Sig> installs;
  compile::Lingering handovers;
  /// The state map the plan leaves once adopted, sorted by state key.
  std::vector<std::pair<schedule::StateKey, compile::SlotEntry>> map;
  Figures figures;
  DiffReason reason = DiffReason::Incremental;
  std::vector<std::uint32_t> free_slots;
  /// One line per cached install: its state key, install mode, signature
  /// and slot, joined by single spaces; sorted.
  std::vector<std::string> cached;
  /// The keys of the stream readers waiting for a plan, sorted.
  std::vector<std::uint64_t> streams;

  /// Several lines: the record's fields, one a line, under their names.
  std::string to_text() const;
};

/// The times of one publication (with timing switched on).
struct PublishTiming {
  /// The whole publication, the stamping of the description that went
  /// before it, the compile, and the diff with the payload's publication.
  std::uint64_t total_ns = 0, stamp_ns = 0, compile_ns = 0, publish_ns = 0;
  /// The phases of an incremental compile (zero after a full one).
  compile::Timings phases;
  /// What the publication changed: spare hits and misses, staged
  /// installs and the process's minor page faults (never below 0).
  std::uint64_t spare_hits = 0, spare_misses = 0, staged = 0, page_faults = 0;
};

/// What `publish_joining` did with an edit that met an armed scene switch.
struct JoinOutcome {
  enum class Kind : std::uint8_t {
    /// Nothing published; the then-description comes back.
    NotJoined,
    /// The now-description went out at once and the switch is re-armed.
    Joined,
    /// The now-description did not compile; the then-description went out at the switch.
    FellBack,
  };
  Kind kind = Kind::NotJoined;
  Published published;
  std::optional<desc::GraphDesc> handed_back;
};

/// What the control has asked of one clock.
struct ClockRecord {
  /// Raised by every run, stop or stop-and-reset command.
  std::uint64_t run_count = 0;
  /// Raised by every reposition or stop-and-reset command.
  std::uint64_t position_count = 0;
  std::uint64_t position = 0;
  bool running = true;
};

class Control {
 public:
  /// Control thread: builds the realtime side and publishes `desc` at once,
  /// its clip states taking the readers of `streams` by key (an offline
  /// render's). On a compile error nothing survives.
  [[nodiscard]] static std::expected<std::pair<std::unique_ptr<Control>, std::shared_ptr<RealtimeCell>>,
                                     compile::CompileError>
  create(const EngineOptions& options, desc::GraphDesc desc, compile::Streams streams = {});
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  /// Control thread: compiles `desc` against the running states and publishes
  /// it due at `due` (kAtOnce for at once). On a compile error the model stays.
  [[nodiscard]] std::expected<Published, compile::CompileError> replace_model(desc::GraphDesc desc,
                                                                              std::uint64_t due);
  /// Control thread: `set_param_at` with at 0.
  bool set_param(const desc::ParamKey& key, double value) { return set_param_at(key, value, 0); }
  /// Control thread: writes the value into the model and queues it; false
  /// for an unknown node, a clock node or an index beyond its kind's count.
  bool set_param_at(const desc::ParamKey& key, double value, std::uint32_t at);
  /// Control thread: sends every queued change to the plan in force (and to
  /// a pending plan, by publishing it again with its values refilled).
  void flush();
  /// Control thread: the periodic step: takes spent parcels back, frees what
  /// they carry, notes an adoption, publishes what was deferred or staged,
  /// retires what fell due and makes spare memory ahead.
  void tick();
  /// Control thread (after the replies of a turn): frees the replaced
  /// descriptions and structures kept since the last call.
  void release_after_reply() { after_reply_.clear(); }
  /// Whether replaced descriptions or structures wait for `release_after_reply`.
  bool keeps_replaced() const { return !after_reply_.empty(); }
  /// Control thread: fades the output out and lets every node state go (a new
  /// document replaces the old one); publications wait until the fade is
  /// done. Returns the fade's generation.
  std::uint64_t forget_states();
  /// Whether the realtime side has completed the fade of `generation`.
  bool output_faded(std::uint64_t generation) const { return counters_->fade_done.get() >= generation; }
  /// Control thread: allows or forbids incremental compiles and diffs (on by default).
  void set_incremental(bool on) { incremental_ = on; }
  /// Control thread: keeps a record of every plan published from now on
  /// (off by default); switching off drops the records kept.
  void set_plan_records(bool on) {
    if (on && !records_) records_.emplace();
    if (!on) records_.reset();
  }
  /// The records kept (none while switched off), and taking them out.
  const std::vector<PlanRecord>* plan_records() const { return records_ ? &*records_ : nullptr; }
  std::vector<PlanRecord> take_plan_records() { return records_ ? std::exchange(*records_, {}) : std::vector<PlanRecord>{}; }
  /// Control thread: times every publication (off by default; the playback
  /// owner switches it on for the live device).
  void set_timing(bool on) { timing_on_ = on; }
  /// The times of the last timed publication, and how many were timed.
  const PublishTiming& last_timing() const { return last_timing_; }
  std::uint64_t timed_publications() const { return timed_; }

  // Clock commands (clock 0 to 2; another index is a caller fault). Each
  // queues the clock's parameters for every clock node on that clock and is
  // followed by `flush`; false when the model has no such node.
  /// Control thread: starts or stops a clock.
  bool clock_run(std::uint32_t clock, bool running);
  /// Control thread: moves a clock to a frame.
  bool clock_reposition(std::uint32_t clock, std::uint64_t frame);
  /// Control thread: stops a clock and puts it at 0.
  bool clock_stop_and_reset(std::uint32_t clock);
  /// Control thread: whether the realtime side has applied the clock's latest
  /// run and position commands (true without a plan or without clock slots).
  bool clock_in_force(std::uint32_t clock) const;
  /// Control thread: whether the clock's latest run and position commands
  /// have left this side, sent to the plan in force or carried by the plan in
  /// the mailbox. False while only a later flush or tick can send them.
  bool clock_sent(std::uint32_t clock) const;
  /// Tests: while `fault` answers true, the command ring takes no batch and
  /// every publication fails as with a full state pool.
  void set_publish_fault(std::function<bool()> fault) { publish_fault_ = std::move(fault); }
  const ClockRecord& clock_record(std::uint32_t clock) const;
  /// Control thread: the due of a plan that is to start at the clock's next
  /// loop boundary at least two blocks ahead (kAtOnce when the clock is
  /// stopped or does not loop), or nothing while the realtime side has not
  /// applied the clock's latest commands.
  std::optional<std::uint64_t> boundary_due(std::uint32_t clock) const;
  /// Control thread: publishes `desc` at the clock's next loop boundary; while
  /// the boundary is not known yet the description waits (a newer one
  /// replaces it) and `tick` publishes it. Deferred when it waits.
  [[nodiscard]] std::expected<Published, compile::CompileError> replace_model_at_boundary(desc::GraphDesc desc,
                                                                                          std::uint32_t clock);
  /// Control thread: the clock's loop and tempo as the realtime side has them
  /// in force (the pending plan's once it was adopted, else the current
  /// plan's, else the model's).
  desc::ClockDesc clock_desc_in_force(std::uint32_t clock) const;
  /// Control thread: the fixed latency the plan in force gives the clock (for
  /// an index above 2 its graph latency); 0 with no plan in force.
  std::uint32_t clock_latency(std::uint32_t clock) const;
  /// Control thread: the plan in force's graph latency; 0 with no plan in force.
  std::uint32_t graph_latency() const;
  /// What `preroll_lag_check` finds.
  struct PrerollCheck {
    enum class Kind : std::uint8_t { NoPlan, Lagging, Steady };
    Kind kind = Kind::NoPlan;
    /// The first ducker pre-rolled for another lag than its node has now.
    desc::NodeId node;
  };
  /// Control thread (offline renders ask before they render): whether a
  /// ducker of the current plan was pre-rolled for a lag other than its own.
  PrerollCheck preroll_lag_check() const;

  /// Control thread: whether an edit may be joined with a scene switch on the clock now.
  bool join_open(std::uint32_t clock);
  /// Control thread: the frame of the switch armed on the clock when it lies
  /// at least max(2 blocks, `lead`) ahead; nothing when no edit can join it.
  std::optional<std::uint64_t> join_due(std::uint32_t clock, std::uint64_t lead);
  /// Control thread: publishes `now` at once and keeps `then` to be re-armed
  /// at `due` on the clock, when a switch is armed there far enough ahead.
  [[nodiscard]] std::expected<JoinOutcome, compile::CompileError> publish_joining(desc::GraphDesc now,
                                                                                desc::GraphDesc then,
                                                                                std::uint32_t clock,
                                                                                std::uint64_t due,
                                                                                std::uint64_t lead);
  /// Control thread: the plan a re-armed switch was published as, once (for the playback driver).
  std::optional<std::uint64_t> take_rearmed_plan() { return std::exchange(rearmed_plan_, std::nullopt); }
  /// Control thread: the clock whose switch a stop disarmed, once.
  std::optional<std::uint32_t> take_disarmed_clock() { return std::exchange(disarmed_clock_, std::nullopt); }

  // ---- device stop and start -------------------------------------------------------
  // Calling order: `device_stopped` once the device has stopped (or failed);
  // then plans, changes and ticks as usual. To start again: a `tick` until
  // `holds_realtime`, `reset_stopped`, `device_starting`, and only then the
  // device. A device that refuses to start: `device_stopped` again, the
  // fallback device, `device_starting` again.

  /// Control thread: marks the device stopped and ticks, which takes the
  /// realtime object over once the device thread has left its block.
  void device_stopped();
  /// Control thread: publishes what waits for the running device and hands
  /// the realtime object back (the device may start after this).
  void device_starting();
  /// Control thread: resets every node state of the held object; with
  /// `rewind` also its clocks and both cursors. False when not held.
  bool reset_stopped(bool rewind);
  /// Control thread, object held: applies its commands, frees what it holds
  /// back and adopts a pending plan due at once (a later one is kept for the start).
  void reclaim_stopped();
  /// Whether the device is marked stopped, and whether this side holds the realtime object.
  bool device_is_stopped() const { return stopped_; }
  bool holds_realtime() const { return static_cast<bool>(held_); }
  /// Control thread: the held realtime object, or null.
  rt::Realtime* held_realtime() { return held_ ? &held_->value() : nullptr; }
  /// Control thread: installs the meter publisher in the held object (the
  /// old one is dropped); with the device running it comes back, to be
  /// offered again after the next stop.
  std::unique_ptr<meters::AudioPublish> attach_telemetry(std::unique_ptr<meters::AudioPublish> publisher);

  // ---- stream readers -----------------------------------------------------------------
  /// Control thread: keeps a reader for the next plan that installs a clip
  /// state under `key`; gives back the one it displaced.
  std::unique_ptr<desc::StreamRead> provide_stream(std::uint64_t key, std::unique_ptr<desc::StreamRead> reader);
  /// Control thread: takes the waiting reader under `key` out.
  std::unique_ptr<desc::StreamRead> withdraw_stream(std::uint64_t key);
  /// Whether a reader waits under `key`, outside every plan.
  bool stream_waiting(std::uint64_t key) const { return streams_.contains(key); }
  /// Control thread: the readers retired clip states gave back since the last call.
  std::vector<std::pair<std::uint64_t, std::unique_ptr<desc::StreamRead>>> take_returned_streams() {
    return std::exchange(returned_, {});
  }
  /// Control thread: the keys of streamed clip states installed without a reader since the last call.
  std::vector<std::uint64_t> take_awaited_streams() { return std::exchange(awaited_, {}); }

  /// Control thread: whether a plan waits on the clock: due at its boundary,
  /// waiting until the clock is in force, or a joined switch to re-arm there.
  bool awaits(std::uint32_t clock) const {
    return armed_ == clock || (waiting_ && waiting_->clock == clock) || (rearm_ && rearm_->clock == clock);
  }
  /// Control thread: the description a joined switch re-arms on the clock, if one waits.
  const desc::GraphDesc* rearm_model(std::uint32_t clock) const {
    return rearm_ && rearm_->clock == clock ? &rearm_->desc : nullptr;
  }
  /// The clock whose boundary a pending plan is due at, if any.
  std::optional<std::uint32_t> boundary_armed() const { return armed_; }

  /// Control thread: the plan the realtime side runs (0 before the first adoption).
  std::uint64_t current_plan() const { return current_ ? current_->plan : 0; }
  bool pending() const { return pending_.has_value(); }
  /// Control thread: the number of the pending plan, when one is pending.
  std::optional<std::uint64_t> pending_plan() const {
    return pending_ ? std::optional<std::uint64_t>(pending_->plan) : std::nullopt;
  }
  /// Control thread: the due of the pending plan (kAtOnce for one due at
  /// once), when one is pending.
  std::optional<std::uint64_t> pending_due() const {
    return pending_ ? std::optional<std::uint64_t>(pending_->due) : std::nullopt;
  }
  /// Control thread: the meter layout stamp of the plan the realtime side
  /// runs, and of the pending plan (nothing when there is none).
  std::optional<std::uint64_t> running_layout() const {
    if (!current_ || !current_->schedule) return std::nullopt;
    return current_->schedule->meters.generation;
  }
  std::optional<std::uint64_t> pending_layout() const {
    if (!pending_ || !pending_->schedule) return std::nullopt;
    return pending_->schedule->meters.generation;
  }
  /// Control thread: the schedules of the plan the realtime side runs and of
  /// the pending plan (null when there is none).
  const schedule::Schedule* running_schedule() const { return current_ ? current_->schedule.get() : nullptr; }
  const schedule::Schedule* pending_schedule() const { return pending_ ? pending_->schedule.get() : nullptr; }
  const desc::GraphDesc& model() const { return model_; }
  const ControlStats& stats() const { return stats_; }
  /// Control thread: the figures the performance metrics report, as counted so far.
  MetricFigures metric_figures() const {
    return {spares_.stats().unwired, stats_.tables_unwired, stats_.handovers_started, stats_.handover_rekeys_missed};
  }
  const std::shared_ptr<rt::Counters>& counters() const { return counters_; }
  /// The parameter slot of a key in the plan in force.
  std::optional<std::uint32_t> slot_of(const desc::ParamKey& key) const;
  /// Free state slots (for checks).
  std::size_t free_slots() { return pool_.free_slots().size(); }
  /// Forgotten or emptied states whose slots' release a restart may still wait for (for checks).
  std::size_t retired_states() const { return retired_map_.size(); }
  /// Removed nodes still kept for the realtime side.
  const std::vector<Retiring>& retiring() const { return retiring_; }
  /// Node hand-overs in progress, and the completed ones the next plan retires.
  const std::vector<Linger>& lingers() const { return lingers_; }
  const std::vector<std::uint32_t>& released_handovers() const { return released_; }
  const Spares& spares() const { return spares_; }
  /// Whether a publication waits for the output fade, for the mailbox, or
  /// behind a staging plan.
  bool fade_deferred() const { return fade_deferral_.has_value(); }
  bool mailbox_deferred() const { return mailbox_deferral_.has_value(); }
  /// Whether a publication waits until a removed node it brings back has played out its removal.
  bool back_deferred() const { return back_deferral_.has_value(); }
  /// Whether a publication waits for any of those (a staging plan aside).
  bool deferred() const { return fade_deferred() || mailbox_deferred() || back_deferred(); }
  bool staged() const { return staged_.has_value(); }
  /// Whether the plan the realtime side runs is a staging plan.
  bool staging_in_force() const { return current_ && current_->staging; }

 private:
  using StructurePtr = std::shared_ptr<const compile::Structure>;
  struct Current {
    StructurePtr structure;
    /// The plan's schedule (its ops bound to state slots).
    std::shared_ptr<const schedule::Schedule> schedule;
    std::uint64_t plan = 0;
    std::uint32_t figure = 0;
    bool staging = false;
  };
  /// A clock's run and position counts as handed to the realtime side.
  struct Sent {
    std::uint64_t run = 0, position = 0;
  };
  struct Pending {
    StructurePtr structure;
    std::shared_ptr<const schedule::Schedule> schedule;
    compile::MapChange map_change;
    /// The slots the plan retires (those of completed hand-overs among them).
    std::vector<std::uint32_t> free_slots;
    compile::Lingering handovers;
    /// The retiring nodes at publication, and the released hand-overs it took.
    std::vector<desc::NodeId> retiring;
    std::vector<std::uint32_t> released;
    std::uint64_t plan = 0;
    std::uint64_t due = kAtOnce;
    /// The mailbox's block counter at publication.
    std::uint64_t blocks = 0;
    std::uint32_t figure = 0;
    bool staging = false;
    bool republish = false;
    /// Its due only waited for retired states: a stopped device adopts it at once.
    bool stopped_adoption = false;
    /// The clocks' run and position counts its value table carries.
    std::array<Sent, 3> carried{};
  };
  struct Change {
    desc::ParamKey key;
    double value = 0;
    std::uint32_t at = 0;
    std::uint32_t mode = 0;
  };

  explicit Control(const EngineOptions& o);
  /// Control thread: compiles the model (against the built structure when it
  /// can) and publishes it.
  std::expected<Published, compile::CompileError> publish_model(std::uint64_t due);
  /// Control thread: settles, diffs against the plan in force, stages or publishes.
  std::expected<Published, compile::CompileError> publish_structure_from(const StructurePtr& s, std::uint64_t due,
                                                                         bool incremental);
  /// Control thread: the compile and publication of `publish_model`, untimed.
  std::expected<Published, compile::CompileError> publish_model_steps(std::uint64_t due);
  /// Control thread: builds the payload, publishes it and makes it pending.
  std::uint64_t publish_plan(const StructurePtr& s, compile::Plan plan, std::uint64_t due, bool staging);
  /// Control thread: appends the record of a payload about to be published.
  void record_plan(const rt::Payload& p, const compile::Plan& plan, std::uint64_t due, bool staging);
  /// Control thread: the staging plan of the first `n` new installs of `plan`
  /// (the others go back to the install cache).
  std::uint64_t publish_staging(compile::Plan& plan, std::size_t n);
  void fill_values(const compile::ParamLayout& layout, std::vector<double>& values) const;
  void seed_mutes(rt::Payload& p) const;
  /// Pulls a pending parcel back or notes its adoption; false when the mailbox list is full.
  bool settle();
  /// Settles a pending plan before a compile, when the publication that
  /// follows would settle it anyway.
  void settle_ahead();
  void on_adopted();
  void drain_returns();
  /// The adoption check: the realtime side emptied the slot of the parcel in flight.
  void check_adopted() {
    if (pending_ && !kept_ && publisher_->check_taken()) on_adopted();
  }
  /// A payload the realtime side never took: its regions back to the pools,
  /// its installs to the install cache, the pending plan withdrawn.
  void absorb_retracted(rt::Payload& payload);
  /// Frees the installs the last diff did not use.
  void release_cache();
  void send(const std::vector<Change>& changes);
  /// The clock a clock node of the model runs, or none for another node.
  std::optional<std::uint32_t> clock_of(const desc::NodeId& id) const;
  /// The clocks' counts as the model carries them now.
  std::array<Sent, 3> counts_now() const;
  /// Notes the clock counts among changes the ring took for the plan in force.
  void note_sent(const std::vector<Change>& changes);
  /// Whether a change reaches a node that only the pending plan has.
  bool needs_pending(const std::vector<Change>& changes) const;
  /// Writes the clock records into every clock node of `g`.
  void stamp_clocks(desc::GraphDesc& g) const;
  bool clock_send(std::uint32_t clock, std::span<const std::pair<std::uint16_t, std::uint32_t>> pairs);
  /// The schedule the realtime side runs: the pending plan's once adopted, else the current one's.
  const schedule::Schedule* in_force() const;
  /// Publishes a re-armed switch once nothing is pending.
  void rearm_step();
  bool deferral_outstanding() const {
    return mailbox_deferral_ || staged_ || fade_deferral_ || back_deferral_ || (pending_ && pending_->republish);
  }
  /// Frees a spent parcel; the readers of its retired clip states go to the returned streams.
  void retire_box(rt::Taken t);
  /// Compare-and-swap of the cell to held-by-control; on success `reclaim_stopped`.
  bool take_over();
  /// With the object just taken over: completes every lingering hand-over.
  void complete_lingers_stopped();
  /// Drops the retiring records and hand-overs that fell due; true when any did.
  bool retire_due();
  /// Whether a removed node's ops still play out their latency and fade at cursor `c`.
  bool playing_out(const Retiring& r, std::uint64_t c) const;
  /// Whether a removed node the model has again still plays out its removal.
  bool back_while_playing_out();
  /// The pending plan's payload, taken back while stopped, adopted on this side.
  void adopt_stopped(rt::Payload payload);
  /// Publishes a kept payload again at `due` under a new number, its values refilled.
  void republish(std::uint64_t due, rt::Payload payload);
  std::uint64_t cursor() const { return counters_->cursor.get(); }
  /// Lets the realtime arena grow its reserve ahead and, at most once a
  /// second, retry wiring what it could not lock.
  void arena_ahead();

  EngineOptions options_;
  compile::CompileOptions timing_;
  desc::GraphDesc model_;
  std::optional<Current> current_;
  std::optional<Pending> pending_;
  /// Set at construction; optional only because a publisher cannot be assigned.
  std::optional<qor_ffi::handoff::Publisher<rt::Payload>> publisher_;
  qor_ffi::handoff::RingProducer<rt::ParamCommand> commands_;
  qor_ffi::handoff::RingConsumer<rt::Taken> returns_;
  std::shared_ptr<rt::Counters> counters_;
  compile::StatePool pool_;
  compile::SlotMap map_;
  std::vector<Change> queued_;
  std::vector<rt::ParamCommand> buffer_;
  std::uint64_t next_plan_ = 1;
  /// The plan number whose state map `map_` is.
  std::uint64_t map_id_ = 0;
  compile::RetiredMap retired_map_;
  /// The description the built structure was compiled from, kept from a
  /// replacement until a publication succeeds.
  std::optional<desc::GraphDesc> base_;
  StructurePtr built_;
  /// The built structure waits for a deferred publication as it is.
  bool built_waits_ = false;
  std::vector<Retiring> retiring_;
  std::vector<Linger> lingers_;
  std::vector<std::uint32_t> released_;
  Spares spares_;
  /// Replaced descriptions and structures, freed after the reply (at most two entries).
  struct AfterReply {
    std::optional<desc::GraphDesc> desc;
    StructurePtr structure;
  };
  std::vector<AfterReply> after_reply_;
  void keep_after_reply(std::optional<desc::GraphDesc> d, StructurePtr s);
  bool incremental_ = true;
  /// Deferred or staged publications, each with the due it was asked for.
  std::optional<std::uint64_t> mailbox_deferral_, fade_deferral_, staged_;
  /// A publication that brings back a removed node waits until its removal played out.
  std::optional<std::uint64_t> back_deferral_;
  /// The fade generation publications wait for.
  std::optional<std::uint64_t> fade_wait_;
  ControlStats stats_;
  std::array<ClockRecord, 3> clocks_{};
  /// The counts sent to the plan in force (by commands or its value table).
  std::array<Sent, 3> sent_{};
  std::function<bool()> publish_fault_;
  /// A description waiting until the clock is in force; none: the model,
  /// published at that clock's boundary.
  struct Waiting {
    std::uint32_t clock = 0;
    std::optional<desc::GraphDesc> desc;
  };
  std::optional<Waiting> waiting_;
  std::optional<std::uint32_t> armed_;
  /// A scene switch taken back for an edit, to be published again at its frame.
  struct Rearm {
    desc::GraphDesc desc;
    std::uint32_t clock = 0;
    std::uint64_t due = kAtOnce;
    std::uint64_t position_count = 0, run_count = 0;
  };
  std::optional<Rearm> rearm_;
  std::optional<std::uint64_t> rearmed_plan_;
  std::optional<std::uint32_t> disarmed_clock_;

  /// The cell, and a second handle while this side holds the object.
  std::weak_ptr<RealtimeCell> cell_;
  std::shared_ptr<RealtimeCell> held_;
  bool stopped_ = false;
  /// Values flushed while the object was held, which the running graph gets by a new plan.
  bool sent_stopped_ = false;
  /// A plan marked for republication was taken as it was: the values it
  /// lacked go out with the next publication, which the tick makes.
  bool values_owed_ = false;
  /// A clock parameter was queued since the last flush.
  bool clock_queued_ = false;
  /// The clocks stopped (or reset) since the last flush, one bit each.
  std::uint8_t clocks_stopped_ = 0;
  /// The clocks repositioned since the last flush, one bit each.
  std::uint8_t clocks_moved_ = 0;
  /// The pending plan taken back while stopped, due at a frame: published again at the start.
  struct Kept {
    rt::Payload payload;
    std::uint64_t due = kAtOnce;
  };
  std::optional<Kept> kept_;
  compile::Streams streams_;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<desc::StreamRead>>> returned_;
  std::vector<std::uint64_t> awaited_;
  /// When the realtime arena last retried wiring.
  std::chrono::steady_clock::time_point retry_timer_{};
  /// The reason of the diff whose plan goes out next.
  DiffReason reason_ = DiffReason::Incremental;
  std::optional<std::vector<PlanRecord>> records_;
  bool timing_on_ = false;
  /// Stamping time of a replacement, added to the timing of its publication.
  std::uint64_t stamp_ns_ = 0;
  /// Set by a timed publication's compile: its time and phases.
  std::uint64_t compile_ns_ = 0;
  compile::Timings phases_;
  PublishTiming last_timing_;
  std::uint64_t timed_ = 0;
};

}  // namespace qor_graph::control
