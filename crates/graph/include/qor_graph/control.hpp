#pragma once
// The control-side owner of one running graph: it compiles descriptions into
// plans, publishes them to the realtime side as parcels due at a frame or at
// once, turns parameter changes into commands, and frees everything the
// realtime side gives back. One thread uses a Control at a time.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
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
  enum class Kind : std::uint8_t { Published, Deferred };
  Kind kind = Kind::Published;
  std::uint64_t plan = 0;
};

/// Statistics of a Control.
struct ControlStats {
  std::uint64_t published = 0, republished = 0, ring_fallbacks = 0, oversize_batches = 0, largest_batch = 0,
                returns = 0, cells_freed = 0;
  /// Re-armed scene switches published when their frame was already behind the cursor.
  std::uint64_t late_boundary = 0;
  /// Runs of `reclaim_stopped`, and plans adopted on this side while the device was stopped.
  std::uint64_t reclaims = 0, stopped_adoptions = 0;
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
  /// Control thread: builds the realtime side and publishes `desc` at once.
  /// On a compile error nothing survives.
  [[nodiscard]] static std::expected<std::pair<std::unique_ptr<Control>, std::shared_ptr<RealtimeCell>>,
                                     compile::CompileError>
  create(const EngineOptions& options, desc::GraphDesc desc);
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
  /// they carry, notes an adoption and publishes what was deferred.
  void tick();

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
  /// Control thread: the meter layout stamp of the plan the realtime side
  /// runs, and of the pending plan (nothing when there is none).
  std::optional<std::uint64_t> running_layout() const {
    if (!current_ || !current_->structure.schedule) return std::nullopt;
    return current_->structure.schedule->meters.generation;
  }
  std::optional<std::uint64_t> pending_layout() const {
    if (!pending_ || !pending_->structure.schedule) return std::nullopt;
    return pending_->structure.schedule->meters.generation;
  }
  const desc::GraphDesc& model() const { return model_; }
  const ControlStats& stats() const { return stats_; }
  const std::shared_ptr<rt::Counters>& counters() const { return counters_; }
  /// The parameter slot of a key in the plan in force.
  std::optional<std::uint32_t> slot_of(const desc::ParamKey& key) const;
  /// Free state slots (for checks).
  std::size_t free_slots() { return pool_.free_slots().size(); }

 private:
  struct Current {
    compile::Structure structure;
    std::uint64_t plan = 0;
  };
  struct Pending {
    compile::Structure structure;
    compile::MapChange map_change;
    std::vector<std::uint32_t> free_slots;
    std::uint64_t plan = 0;
    std::uint64_t due = kAtOnce;
    bool republish = false;
  };
  struct Change {
    desc::ParamKey key;
    double value = 0;
    std::uint32_t at = 0;
    std::uint32_t mode = 0;
  };

  explicit Control(const EngineOptions& o);
  std::expected<Published, compile::CompileError> publish_model(std::uint64_t due);
  rt::Payload make_payload(const compile::Structure& s, compile::Plan& plan);
  void fill_values(const compile::ParamLayout& layout, std::vector<double>& values) const;
  void put(rt::Payload payload, compile::Structure s, compile::MapChange change, std::vector<std::uint32_t> freed,
           std::uint64_t due);
  /// Pulls a pending parcel back or notes its adoption; false when the mailbox list is full.
  bool settle();
  void on_adopted();
  void drop_returned(rt::Payload& p);
  void drain_returns();
  void send(const std::vector<Change>& changes);
  /// Writes the clock records into every clock node of `g`.
  void stamp_clocks(desc::GraphDesc& g) const;
  bool clock_send(std::uint32_t clock, std::span<const std::pair<std::uint16_t, std::uint32_t>> pairs);
  /// The schedule the realtime side runs: the pending plan's once adopted, else the current one's.
  const schedule::Schedule* in_force() const;
  /// Publishes a re-armed switch once nothing is pending.
  void rearm_step();
  bool deferral_outstanding() const { return deferred_ || (pending_ && pending_->republish); }
  /// Frees a spent parcel; the readers of its retired clip states go to the returned streams.
  void retire_box(rt::Taken t);
  /// Compare-and-swap of the cell to held-by-control; on success `reclaim_stopped`.
  bool take_over();
  /// The pending plan's payload, taken back while stopped, adopted on this side.
  void adopt_stopped(rt::Payload payload);
  /// Publishes a kept payload again at `due` under a new number, its values refilled.
  void republish(std::uint64_t due, rt::Payload payload);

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
  bool deferred_ = false;
  std::uint64_t deferred_due_ = kAtOnce;
  ControlStats stats_;
  std::array<ClockRecord, 3> clocks_{};
  struct Waiting {
    std::uint32_t clock = 0;
    desc::GraphDesc desc;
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
  /// A clock parameter was queued since the last flush.
  bool clock_queued_ = false;
  /// The pending plan taken back while stopped, due at a frame: published again at the start.
  struct Kept {
    rt::Payload payload;
    std::uint64_t due = kAtOnce;
  };
  std::optional<Kept> kept_;
  compile::Streams streams_;
  std::vector<std::pair<std::uint64_t, std::unique_ptr<desc::StreamRead>>> returned_;
  std::vector<std::uint64_t> awaited_;
};

}  // namespace qor_graph::control
