#pragma once
// The realtime side of one running graph: the block loop that adopts plan
// parcels at their frame, applies parameter commands, runs the plan in force
// and sends spent parcels home on the return ring.
//
// Everything the block touches is allocated on the control thread when the
// object is built or a plan is published; the block itself never allocates,
// frees, locks or waits. The control side and the block meet only through the
// parcel mailbox, the command ring, the return ring and the shared counters.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qor_ffi/arena.hpp"
#include "qor_ffi/handoff.hpp"
#include "qor_ffi/ring.hpp"
#include "qor_ffi/stream_defaults.hpp"
#include "qor_log/rt.hpp"
#include "qor_graph/meters.hpp"
#include "qor_graph/rotor.hpp"
#include "qor_graph/schedule.hpp"

namespace qor_graph::rt {

/// One parameter change for a slot of a plan's value table.
struct ParamCommand {
  std::uint64_t plan = 0;
  std::uint32_t slot = 0;
  /// 0 timed (at `at` frames into the sub-block in which it is taken), 1 at once.
  std::uint32_t kind = 0;
  double value = 0;
  std::uint32_t at = 0;
};

inline constexpr std::uint32_t kTimed = 0, kImmediate = 1;

/// A state cell the block took out of the state table, on its way home.
struct Grave {
  schedule::StateCell* cell = nullptr;
  std::uint32_t slot = 0;
  /// Set when the slot was retired (the slot is free once the grave is home).
  bool freed = false;
};

/// A fixed-capacity list of graves, reserved on the control thread and filled
/// by the block. Dropping it (control thread) frees the cells it holds.
class Graves {
 public:
  Graves() = default;
  /// Control thread: room for `capacity` graves, touched in advance.
  explicit Graves(std::size_t capacity);
  Graves(Graves&& o) noexcept { swap(o); }
  Graves& operator=(Graves&& o) noexcept {
    if (this != &o) {
      Graves t(std::move(o));
      swap(t);
    }
    return *this;
  }
  Graves(const Graves&) = delete;
  Graves& operator=(const Graves&) = delete;
  ~Graves();
  /// Realtime: appends a grave; false (nothing written) when full.
  bool push(Grave g) noexcept {
    if (count_ >= capacity_) return false;
    items_[count_++] = g;
    return true;
  }
  void swap(Graves& o) noexcept {
    std::swap(items_, o.items_);
    std::swap(count_, o.count_);
    std::swap(capacity_, o.capacity_);
  }
  std::span<const Grave> items() const noexcept { return {items_, count_}; }
  std::size_t capacity() const noexcept { return capacity_; }
  /// Control thread: hands the cells over (owned by the caller) and empties the list.
  std::vector<Grave> take();

 private:
  Grave* items_ = nullptr;
  std::size_t count_ = 0;
  std::size_t capacity_ = 0;
};

/// The plan as the block reads it. Built and freed on the control thread.
struct Payload {
  /// Cells to put into their slots at adoption; a `GrowFrom` install carries
  /// the running delay line's history over.
  std::vector<schedule::Install> installs;
  /// Slots whose cells the plan drops.
  std::vector<std::uint32_t> retire;
  Graves graves;
  std::shared_ptr<const schedule::Schedule> schedule;
  /// One value per parameter slot.
  std::vector<double> values;
  /// The schedule's buffers (2 × buffers × block frames), the VCA table and a
  /// stereo block of work space.
  schedule::Scratch buffers, vca, work;
  std::uint64_t plan = 0;
  /// Adoption cost estimate in units of 20 ns.
  std::uint64_t cost = 0;
  /// The meter layout of the plan: its stamp and live counts per kind.
  desc::MeterShape meters;
};

using Parcel = qor_ffi::handoff::Parcel<Payload>;
using Taken = qor_ffi::handoff::Taken<Payload>;

/// A 64-bit word one side writes and the other reads without ordering.
struct Word {
  std::atomic<std::uint64_t> v{0};
  std::uint64_t get() const noexcept { return v.load(std::memory_order_relaxed); }
  void set(std::uint64_t x) noexcept { v.store(x, std::memory_order_relaxed); }
  /// Single writer: a plain increment without a locked instruction.
  void bump(std::uint64_t by = 1) noexcept { set(get() + by); }
  /// More than one writer.
  void add(std::uint64_t by = 1) noexcept { v.fetch_add(by, std::memory_order_relaxed); }
};

/// One clock's published record. The position fields are written under the
/// position sequence, the wrap fields under the wrap sequence; the other
/// words are single stores a reader may see one publication early or late.
struct ClockCounters {
  Word position, loops;
  Word running;        ///< 1 running, 0 stopped
  Word next_boundary;  ///< cursor frame of the next loop end; all ones none
  Word seek_sequence, run_sequence;
  Word loop_end, loop_start, origin;
  Word total_wraps, last_wrap_frame, loop_number;
  Word wrap_sequence, position_sequence;

  ClockCounters() {
    running.set(1);
    next_boundary.set(~0ull);
    last_wrap_frame.set(~0ull);
  }

  struct Position {
    std::uint64_t position = 0, loops = 0, origin = 0, loop_end = 0, loop_start = 0;
    bool operator==(const Position&) const = default;
  };
  struct Wraps {
    std::uint64_t total = 0, last_frame = ~0ull, loop_number = 0;
    bool operator==(const Wraps&) const = default;
  };
  /// Any thread: the position fields; after four torn attempts, read once unchecked.
  Position read_position() const noexcept;
  /// Any thread: the position fields, or nothing after four torn attempts.
  std::optional<Position> position_checked() const noexcept;
  /// Any thread: the wrap record, or nothing after four torn attempts.
  std::optional<Wraps> wraps() const noexcept;

  /// The one writer (whoever holds the realtime object).
  void store_position(const Position& p) noexcept;
  void store_wraps(const Wraps& w) noexcept;
};

/// What the block reports to the control side, and the few words the control
/// side writes for the block. Shared by reference count.
struct Counters {
  Word late_adoptions;   ///< parcels adopted after their due frame
  Word largest_lateness; ///< in frames
  Word deferred_parcels; ///< sub-blocks that left a due parcel in the mailbox
  Word dropped_commands; ///< commands that matched no plan
  Word mailbox_deferrals;  ///< control: publications deferred for a full mailbox list
  Word compile_count;      ///< control: publications
  Word cursor;           ///< the cursor after the last sub-block
  Word adopted_plan;     ///< plan number of the last adopted parcel
  Word list_overflows;   ///< a grave or timed command that did not fit its list
  Word heavy_adoptions;  ///< adoptions in a sub-block shorter than the cost estimate
  Word silent_frames;    ///< frames since the output last reached 2^-16
  Word fade_request;     ///< control: generation of the last output-fade request
  Word fade_done;        ///< generation of the last completed output fade
  Word overloads;        ///< blocks whose load exceeded 1
  Word poisoned;         ///< 1 after a fault in a block, until the next publication clears it
  Word silenced_blocks;  ///< blocks played as silence while poisoned
  std::atomic<float> smoothed_load{0.0f};
  std::array<ClockCounters, 3> clocks;
  rotor::RotorCounterTable rotors;
  Word engaged_holds;    ///< bit h: hold h of the schedule was engaged in the last run
  Word idle_holds;       ///< per run, the holds (at most 64) not engaged, summed
  Word hold_engagements; ///< engagements of Hold ops
  Word stream_late_blocks;     ///< clip blocks a stream reader could not fill in time
  Word stream_starved_frames;  ///< frames a stream reader played as silence
  Word stream_cuts;            ///< streams that reached their kill frame before their end
  Word oneshot_position, oneshot_playing, oneshot_trigger, oneshot_reset;  ///< the last one-shot run
  Word late_chases;  ///< sampler pieces past the second in one run that could not chase
  Word clip_sequence_jumps;  ///< stream-synced clips whose sequence jumped past what a 16-bit tag tells apart
  Word handover_plan;        ///< plan number of the last measured hand-over
  Word handover_overloads;   ///< overloaded blocks while a hand-over probe was armed
  Word handover_frames;      ///< frames from the adoption to the end of the last hand-over
  /// The hosted chains' exchange counters.
  bridge::Tally bridge;
};

/// The hand-over probe: armed when a plan whose schedule settles over a
/// hand-over is adopted, passed at its due frame, ended a fade later.
struct HandoverProbe {
  /// 0 when none is armed.
  std::uint64_t due = 0;
  std::uint64_t plan = 0, adopted = 0;
  /// The cursor at which the due frame was passed; 0 while not yet passed.
  std::uint64_t passed = 0;
};

/// A clock of the realtime object.
struct Clock {
  std::uint64_t position = 0, loops = 0, seek_sequence = 0, run_sequence = 0, origin = 0;
  bool running = true;
};

/// A clock's loop wraps as the block last recorded them.
struct WrapRecord {
  std::uint64_t total = 0, last_frame = ~0ull, loop_number = 0;
  bool dirty = false;
};

/// The loop of a schedule clock: active with a non-zero end; a start not
/// below the end counts as 0.
struct Loop {
  std::uint64_t end = 0, start = 0;
  bool active() const noexcept { return end != 0; }
  std::uint64_t span() const noexcept { return end - start; }
  static Loop of(const schedule::ScheduleClock& c) noexcept {
    return Loop{c.loop_end, c.loop_end != 0 && c.loop_start < c.loop_end ? c.loop_start : 0};
  }
};

/// Any thread: a position moved back by a lag and, once the clock has
/// wrapped, wrapped into its loop. (Inline with the pieces below: every
/// timeline op of a block asks them.)
inline std::int64_t lagged(std::int64_t p, std::uint32_t d, bool looping, std::uint64_t loop_start,
                           std::uint64_t e) noexcept {
  const std::int64_t q = p - static_cast<std::int64_t>(d);
  if (e == 0 || !looping) return q;
  const auto end = static_cast<std::int64_t>(e);
  const std::int64_t s = loop_start < e ? static_cast<std::int64_t>(loop_start) : 0;
  if (q >= s || p < s) return q;
  const std::int64_t span = std::max<std::int64_t>(end - s, 1);
  std::int64_t r = (q - s) % span;
  if (r < 0) r += span;
  return s + r;
}

/// What an op sees of one clock during a run.
struct RunClock {
  /// The position at the run's start, and at the sub-block's start after gating.
  std::uint64_t position = 0, gated = 0;
  /// The schedule clock's loop (end 0 none) as written, and the effective loop.
  std::uint64_t loop_end = 0, loop_start = 0;
  Loop loop;
  std::uint64_t loops = 0, seek_sequence = 0;
  Tempo tempo;
  bool running = true, just_stopped = false, started = false, jumped = false;
};

/// Any thread: the tempo and time signature in force at the clock's run
/// start moved back by `lag` (the run's own record for no lag).
Tempo lag_tempo(const RunClock& k, const schedule::ScheduleClock& sc, std::uint32_t lag) noexcept;

/// One stretch of a run on a lagged timeline: its first frame there (may
/// lie before 0) and where it sits in the run.
struct LagPiece {
  std::int64_t frame = 0;
  std::size_t offset = 0, count = 0;
};

/// The pieces of a run's frames on a lagged timeline: consecutive frames,
/// cut at the loop end (the next piece starts at the loop start) unless the
/// pieces do not wrap; a clock that stands still gives one piece at its frame.
class LagPieces {
 public:
  using Piece = LagPiece;
  LagPieces(std::int64_t start, std::size_t count, Loop loop, bool wrap, bool moving) noexcept
      : pos_(start), n_(count), loop_(loop), wrap_(wrap && loop.active()), moving_(moving) {}
  /// Realtime: the next piece; false after the last.
  bool next(LagPiece& p) noexcept {
    if (done_ >= n_) return false;
    std::size_t k = n_ - done_;
    const auto end = static_cast<std::int64_t>(loop_.end);
    if (moving_ && wrap_ && pos_ < end)
      k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(k), end - pos_));
    p = {pos_, done_, k};
    done_ += k;
    if (moving_) {
      pos_ += static_cast<std::int64_t>(k);
      if (wrap_ && pos_ == end) pos_ = static_cast<std::int64_t>(loop_.start);
    }
    return true;
  }
  /// Whether the clock runs (a still clock's one piece keeps its frame).
  bool moving() const noexcept { return moving_; }

 private:
  std::int64_t pos_;
  std::size_t done_ = 0, n_;
  Loop loop_;
  bool wrap_, moving_;
};

/// Any thread: the pieces of `count` frames from `offset` into the
/// sub-block for a node `lag` frames behind its clock, and the clock's loop count.
inline std::pair<LagPieces, std::uint64_t> lag_pieces(const RunClock& k, bool no_wrap, std::uint64_t /*offset*/,
                                                      std::uint64_t count, std::uint32_t lag) noexcept {
  // The run's start is the clock's position when the run begins (the block
  // loop advanced it over earlier runs of the sub-block), moved back by the
  // lag and, once the clock has wrapped, into its loop.
  const std::int64_t start =
      lagged(static_cast<std::int64_t>(k.position), lag, k.loop.active() && k.loops > 0, k.loop_start, k.loop_end);
  return {LagPieces(start, static_cast<std::size_t>(count), k.loop, !no_wrap, k.running), k.loops};
}

/// The clock a clock-select byte names: 2 clock 1, 3 clock 2, else clock 0.
constexpr std::size_t clock_select(std::uint8_t c) noexcept { return c == 2 ? 1 : c == 3 ? 2 : 0; }

/// The timed commands taken in the current sub-block, sorted by `at`.
class TimedList {
 public:
  static constexpr std::size_t kCapacity = 1024;
  /// Control thread: the list's area from `owner`'s arena (ordinary heap memory by default).
  explicit TimedList(const qor_ffi::arena::Owner& owner = {qor_ffi::arena::RtArena::global(), qor_ffi::arena::kHeapTier})
      : items_(qor_ffi::arena::ArenaSlice<ParamCommand>::filled(owner, kCapacity, ParamCommand{})) {}
  std::span<const ParamCommand> items() const noexcept { return {items_.data(), count_}; }
  const qor_ffi::arena::BlockRef& block() const noexcept { return items_.block(); }
  std::size_t size() const noexcept { return count_; }
  void clear() noexcept { count_ = 0; }
  /// Realtime: removes the entries of (plan, slot) whose `at` is `from` or later.
  void remove_from(std::uint64_t plan, std::uint32_t slot, std::uint32_t from) noexcept;
  /// Realtime: inserts after every entry whose `at` is `c.at` or less; false when full.
  bool insert(const ParamCommand& c) noexcept;

 private:
  qor_ffi::arena::ArenaSlice<ParamCommand> items_;
  std::size_t count_ = 0;
};

/// Realtime: applies a command to `parcel` (written into its value table, or
/// queued in `timed` when it is due later in the sub-block). False when the
/// parcel is absent, the command names another plan, an unknown kind or a
/// slot outside the table.
bool take_command(const ParamCommand& c, Parcel* parcel, TimedList& timed, Counters& counters) noexcept;

/// What one run of the plan in force is given.
struct RunContext {
  const schedule::Schedule* schedule = nullptr;
  std::span<double> values;
  std::span<const ParamCommand> timed;
  std::span<std::unique_ptr<schedule::StateCell>> states;
  Payload* payload = nullptr;
  /// The cursor at the sub-block's start, and the run's frames within it.
  std::uint64_t base = 0;
  std::uint64_t offset = 0, count = 0;
  /// The sub-block's interleaved output and its channel count.
  std::span<float> out;
  std::uint64_t channels = 2;
  /// The engine's block frames: the stride of the plan's buffers.
  std::uint64_t block_frames = 0;
  /// The sub-block's frames.
  std::uint64_t sub_frames = 0;
  /// The hand-over probe's due frame (0 none).
  std::uint64_t probe_due = 0;
  double sample_rate = qor_ffi::stream::kDefaultRate;
  /// The three clocks as the run sees them.
  std::array<RunClock, 3> clocks{};
  /// The rotors and the mask of those the plan describes.
  const std::array<rotor::RotorState, rotor::kRotors>* rotors = nullptr;
  std::uint64_t rotor_active = 0;
  Counters* counters = nullptr;
  /// Meter ballistics for this run: decay and smoothing factors and the hold length.
  float decay = 1, smoothing = 1;
  std::uint64_t hold_frames = 0;
  meters::MeterTable* meters = nullptr;
  /// The peak window the Meter ops raise (none without telemetry).
  meters::PeakWriter* peaks = nullptr;
  /// While a device start primes the hosted chains: the start's number
  /// (0 otherwise), and where a visited chain that is not warm yet counts.
  std::uint64_t prime_epoch = 0;
  std::uint32_t* unprimed = nullptr;
};

/// Realtime: the meter ballistics of a run of `frames` at `rate`: a fall of
/// 20 dB a second, a hold of 1.5 s and RMS smoothing over 0.3 s.
void ballistics(RunContext& cx, std::uint64_t frames, double rate) noexcept;

/// Runs one stretch of the plan in force. The interpreter fills this in.
using Runner = void (*)(RunContext&);

/// Realtime: the schedule interpreter (silence until its ops are filled in).
void interpret(RunContext& cx);

/// The block's ends of the return ring and of the command ring.
using ReturnProducer = qor_ffi::handoff::RingProducer<Taken>;
using CommandConsumer = qor_ffi::handoff::RingConsumer<ParamCommand>;

/// What the block is built with.
struct RealtimeSetup {
  double sample_rate = qor_ffi::stream::kDefaultRate;
  std::uint64_t block_frames = qor_ffi::stream::kDefaultBlockFrames;
  std::uint64_t output_pairs = 1;
  std::uint64_t state_slots = 8192;
  /// An offline graph's tables are ordinary heap memory; a live one's come
  /// from the realtime arena's wired chunks.
  bool offline = false;
  qor_ffi::handoff::MailboxRt<Payload> mailbox;
  CommandConsumer commands;
  ReturnProducer returns;
  std::shared_ptr<Counters> counters;
};

class Realtime {
 public:
  /// Control thread: builds the tables of the block.
  explicit Realtime(RealtimeSetup setup);
  Realtime(Realtime&&) noexcept = default;
  Realtime& operator=(Realtime&&) = delete;
  /// Control thread: frees the cells still installed and the parcels still held.
  ~Realtime();

  /// Realtime: renders one device block, interleaved with 2 × output pairs
  /// channels; samples past the last whole frame are left untouched.
  void process(std::span<float> out);

  /// Realtime (the caller's trampoline): `process` under flush-to-zero, or
  /// silence while the graph is poisoned. A fault escaping the block
  /// silences it and poisons the graph until the next publication.
  void process_guarded(std::span<float> out) noexcept;

  /// Control thread, device stopped: applies or drops every waiting command.
  void drain_commands() noexcept;
  /// Realtime, or the control thread while it holds the object: adopts the
  /// incoming parcel.
  void adopt_incoming() noexcept;

  /// The block's status record for the telemetry region.
  meters::Fixed fixed(std::uint64_t frames, bool running) const noexcept;
  /// Control thread, device stopped: publishes a stopped snapshot and clears
  /// the meters' values (their clip counts stay).
  void publish_stopped() noexcept;
  /// Control thread: where the block publishes its status and meters.
  void attach_publisher(std::unique_ptr<meters::AudioPublish> p) noexcept { publisher_ = std::move(p); }
  meters::MeterTable& meter_table() noexcept { return meters_; }
  /// Control thread: the realtime end of the peak windows the Meter ops and
  /// the block's output peaks are handed over through.
  void attach_peaks(meters::PeakWriter w) noexcept { peak_writer_.emplace(std::move(w)); }
  /// Control thread, holding the object: the peak windows' realtime end (none before `attach_peaks`).
  meters::PeakWriter* peak_writer() noexcept { return peak_writer_ ? &*peak_writer_ : nullptr; }
  // The control side's entries while it holds the object (device stopped).
  /// Control thread, holding the object: the spent parcel that found the return ring full.
  Taken take_held() noexcept { return std::exchange(held_, Taken{}); }
  /// Control thread, holding the object: whether a parcel was taken and not yet adopted.
  bool has_incoming() const noexcept { return static_cast<bool>(incoming_); }
  /// Control thread, holding the object: the parcel to adopt next, due at once
  /// (a parcel already there is dropped).
  void give_incoming(Taken t) noexcept {
    incoming_ = std::move(t);
    incoming_immediate_ = true;
  }
  /// Control thread, holding the object: every node state back to its
  /// starting values (buffers kept, nothing allocated).
  void reset_states() noexcept;
  /// Control thread, holding the object: no output fade runs, and the
  /// current request counts as seen.
  void stop_fade() noexcept;
  /// Control thread, holding the object: the cursor, and the counters' copy.
  void set_cursor(std::uint64_t frame) noexcept;
  /// Control thread, holding the object: ends a hand-over probe in progress.
  void clear_probe() noexcept { probe_ = {}; }
  /// Control thread, holding the object: the value table of the plan in force.
  std::span<double> values_mut() noexcept;
  /// Control thread, holding the object: installs a meter publisher and gives the old one back.
  std::unique_ptr<meters::AudioPublish> swap_publisher(std::unique_ptr<meters::AudioPublish> p) noexcept {
    return std::exchange(publisher_, std::move(p));
  }

  /// Control thread, before the block runs: the realtime log ring the block
  /// writes its "audio.adopt" and "audio.block" records into.
  void attach_log(qor_log::rt::RtLog log) noexcept { log_.emplace(std::move(log)); }

  /// Replaces the interpreter (test harnesses watch the runs this way).
  void set_runner(Runner r) noexcept { runner_ = r; }

  // Clocks. Realtime, or the control thread while it holds the object.
  /// Applies newer seek and run parameters of the plan in force.
  void gate_clocks() noexcept;
  /// Records the wraps that the running clocks make in the next `count` frames from cursor frame `base`.
  void advance_rotors(std::uint64_t base, std::uint64_t count) noexcept;
  /// Moves the running clocks on by `count` frames, wrapping at their loops.
  void advance_clocks(std::uint64_t count) noexcept;
  /// Brings clocks at or past a newly adopted loop end back into the loop.
  void wrap_clocks(bool immediate, std::uint64_t frame) noexcept;
  /// Publishes the three clocks into their counters.
  void store_clocks() noexcept;
  /// Publishes the dirty wrap records and the changed rotors.
  void publish_wraps() noexcept;
  /// Applies the plan's rotor descriptions and newer rotor parameters at cursor frame `frame`.
  void gate_rotors(std::uint64_t frame) noexcept;
  const std::array<rotor::RotorState, rotor::kRotors>& rotors() const noexcept { return rotors_; }
  std::uint64_t rotor_active() const noexcept { return rotor_active_; }
  /// Control thread, holding the object: gating, an immediate wrap and a store.
  void sync_clocks() noexcept;
  /// Control thread, holding the object: every clock back to 0 (running flags and sequences stay).
  void rewind_clocks() noexcept;
  /// Control thread, holding the object just before the device starts again:
  /// the next run of a plan counts every running clock as started, and the
  /// start primes the plan's hosted chains first (see `process`).
  void mark_resumed() noexcept {
    resumed_ = true;
    prime_ = Prime::Pending;
  }
  const std::array<Clock, 3>& clocks() const noexcept { return clocks_; }

  std::uint64_t cursor() const noexcept { return cursor_; }
  /// How many of the object's tables (states, timed commands, master
  /// scratch) could not be wired when it was built; 0 for an offline graph.
  std::uint32_t tables_unwired() const noexcept { return tables_unwired_; }
  const HandoverProbe& probe() const noexcept { return probe_; }
  /// The plan in force, or 0.
  std::uint64_t current_plan() const noexcept;
  /// The value table of the plan in force (empty without one).
  std::span<const double> values() const noexcept;
  const schedule::StateCell* state(std::uint32_t slot) const noexcept;
  /// Control thread, holding the object: the state in a slot, or null.
  schedule::StateCell* state_mut(std::uint32_t slot) noexcept;
  std::array<float, 2> block_peaks() const noexcept { return peaks_; }
  float last_load() const noexcept { return last_load_; }
  const std::array<std::uint64_t, 16>& load_buckets() const noexcept { return buckets_; }
  /// Accounts one block's load (elapsed host ticks over `frames`); a block
  /// over its time is counted and logged as "audio.late".
  void account_load(std::uint64_t elapsed_ticks, std::uint64_t frames) noexcept;

 private:
  struct Intake {
    bool taken = false;
    std::uint64_t split = 0;
  };
  Intake intake(std::uint64_t n) noexcept;
  void push_held() noexcept;
  void drain_ring() noexcept;
  void run_current(std::uint64_t offset, std::uint64_t count, std::span<float> sub,
                   const std::array<Clock, 3>& before, const std::array<std::uint64_t, 3>& gated);
  const schedule::Schedule* current_schedule() const noexcept;
  /// The meter table takes the stamp and live counts of `p`'s meters.
  void take_meter_shape(const Payload& p) noexcept;
  void send_home(Taken&& t) noexcept;
  /// True when it scaled the sub-block.
  bool output_fade(std::span<float> sub) noexcept;
  /// Realtime: passes channels 0 and 1 of the sub-block through the master
  /// monitor's chain; true when a chain took them.
  bool master_chain(std::span<float> sub, std::uint64_t n) noexcept;
  /// Realtime: a pending start primes when the plan (or the one taken this
  /// sub-block) has hosted chains; `taken` tells whether one was taken.
  void begin_priming(bool taken) noexcept;
  /// Realtime: after a sub-block, whether every chain it visited is warm;
  /// the start goes on without the rest once its bound has passed.
  void priming_step(std::uint64_t n) noexcept;
  /// Realtime: the clocks move on by `count` frames from cursor frame
  /// `base`, unless a start holds them while it primes.
  void advance(std::uint64_t base, std::uint64_t count) noexcept;

  double rate_;
  /// The last run's meter ballistics and the length they were for: runs of
  /// one length take them again instead of their pow and exp.
  struct MeterBallistics {
    std::uint64_t frames = ~0ull;
    float decay = 1, smoothing = 1;
    std::uint64_t hold_frames = 0;
  } ballistics_{};
  std::uint64_t block_frames_;
  std::uint64_t pairs_;
  qor_ffi::arena::ArenaSlice<std::unique_ptr<schedule::StateCell>> states_;
  /// The master chain's input and output: the left half, then the right.
  qor_ffi::arena::ArenaSlice<float> master_scratch_;
  std::uint32_t tables_unwired_ = 0;
  qor_ffi::handoff::MailboxRt<Payload> mailbox_;
  CommandConsumer commands_;
  ReturnProducer returns_;
  std::shared_ptr<Counters> counters_;
  TimedList timed_;
  Taken current_, incoming_, held_;
  bool incoming_immediate_ = false;
  Runner runner_ = &interpret;
  meters::MeterTable meters_;
  std::unique_ptr<meters::AudioPublish> publisher_;
  std::optional<meters::PeakWriter> peak_writer_;
  std::uint64_t cursor_ = 0;
  std::array<float, 2> peaks_{};
  std::array<std::uint64_t, 16> buckets_{};
  float last_load_ = 0, load_peak_ = 0, smoothed_ = 0;
  /// The load peak's fall per block and the block length it is for.
  struct LoadDecay {
    std::uint64_t frames = ~0ull;
    float decay = 1;
  } load_decay_{};
  double ticks_per_second_ = 1e9;
  std::uint64_t fade_seen_ = 0;
  std::uint32_t fade_left_ = 0, fade_len_ = 0;
  bool fade_active_ = false;
  std::array<Clock, 3> clocks_{};
  std::array<WrapRecord, 3> wraps_{};
  /// Clocks at the first sub-block of the last block (the status snapshot).
  std::array<Clock, 3> snapshot_{};
  std::array<rotor::RotorState, rotor::kRotors> rotors_{};
  std::uint64_t rotor_active_ = 0, rotor_changed_ = 0;
  void step_rotors(std::size_t clock, std::uint64_t wraps) noexcept;
  bool resumed_ = false;
  /// A device start's priming of the hosted chains: asked for, under way
  /// (the clocks wait), its number, the frames it may still take and the
  /// chains the sub-block visited that are not warm yet.
  enum class Prime : std::uint8_t { None, Pending, Active };
  Prime prime_ = Prime::None;
  std::uint64_t prime_epoch_ = 0, prime_left_ = 0;
  std::uint32_t unprimed_ = 0;
  /// Clocks a new plan's loop moved without a seek; the next run reads them as jumped.
  std::array<bool, 3> refit_{};
  HandoverProbe probe_;
  std::optional<qor_log::rt::RtLog> log_;
};

}  // namespace qor_graph::rt
