#pragma once
// The engine's handle on the live plugin-host child.
//
// Threads:
// - the engine control thread owns the `Bridge`: it starts it, calls `send`,
//   drains the event channel it created, and calls `shutdown` (or drops the
//   handle) when the engine stops. `send` may be called from any thread.
// - "qor-bridge-super", one per bridge, owns every piece of supervisor state:
//   it spawns, watches, kills and respawns the child, writes every frame to
//   its socket and emits every event.
// - "qor-bridge-read" and "qor-bridge-reap", one each per child incarnation,
//   talk to the supervisor only through its inbound channel; every item they
//   send carries their incarnation, so items of a replaced child are dropped.
// - `ControlCounters` is written only by the supervisor (and the blob gate,
//   under its lock) with atomic stores and relaxed additions; the engine
//   reads single fields at any time, never the record as one snapshot.
//
// Nothing here is realtime: the graph's side of a hosted chain lives apart.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qor_bridge/clock.hpp"
#include "qor_bridge/codec/frame.hpp"
#include "qor_bridge/codec/messages.hpp"
#include "qor_bridge/layout.hpp"
#include "qor_bridge/plugin.hpp"
#include "qor_bridge/qorp.hpp"
#include "qor_bridge/rt/link.hpp"
#include "qor_ffi/os_error.hpp"
#include "qor_ffi/process.hpp"

namespace qor_bridge::supervisor {

using Duration = std::chrono::nanoseconds;

// ---- channels ----

/// A bounded multi-producer queue with one receiver. Closing it (the
/// receiver's side) makes every later send fail and wakes every waiter.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t bound) : bound_(bound == 0 ? 1 : bound) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  /// Any thread: waits while the channel is full; false once it is closed.
  bool send(T v) {
    std::unique_lock lock(m_);
    not_full_.wait(lock, [&] { return closed_ || q_.size() < bound_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    lock.unlock();
    not_empty_.notify_one();
    if (sent_) sent_();
    return true;
  }
  /// Any thread: never waits; `v` is moved from only when it was queued.
  bool try_send(T& v) {
    {
      std::lock_guard lock(m_);
      if (closed_ || q_.size() >= bound_) return false;
      q_.push_back(std::move(v));
    }
    not_empty_.notify_one();
    if (sent_) sent_();
    return true;
  }
  /// Before any sender runs: called on the sender's thread after each item
  /// it queued, so a receiver that waits elsewhere can be woken.
  void on_sent(std::function<void()> f) { sent_ = std::move(f); }
  /// Receiver: the next item, waiting at most `wait`; none on time-out or
  /// when closed and empty.
  std::optional<T> recv_for(Duration wait) {
    std::unique_lock lock(m_);
    not_empty_.wait_for(lock, wait, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }
  /// Receiver: the next item without waiting.
  std::optional<T> try_recv() { return recv_for(Duration::zero()); }
  /// Receiver: refuses every later send; queued items stay receivable.
  void close() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return q_.size();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> q_;
  std::size_t bound_;
  bool closed_ = false;
  std::function<void()> sent_;
};

// ---- configuration ----

/// Delays and budgets of the supervisor; every field has its default from `create`.
struct Config {
  std::filesystem::path program;
  std::vector<std::string> args;                         ///< first on the child's command line
  std::vector<std::pair<std::string, std::string>> env;  ///< the child's environment before the log's variables
  std::string role = "live";                             ///< sent as childId in the hello
  std::optional<std::filesystem::path> crash_log_dir;    ///< passed with "--crash-log" when usable
  Duration tick = std::chrono::milliseconds(250);
  std::array<Duration, 3> restart_delays{std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8)};
  Duration stable_after = std::chrono::seconds(60);
  Duration stall_after = std::chrono::seconds(2);
  Duration probe_wait = std::chrono::seconds(2);
  Duration render_stall_after = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(2);
  Duration hello_deadline = std::chrono::seconds(2);
  /// How long a stop waits for a child it asked to shut down before it kills it.
  Duration stop_wait = std::chrono::seconds(2);
  Duration generations_every = std::chrono::seconds(2);
  Duration generations_linger = std::chrono::seconds(2);
  Duration depth_every = std::chrono::seconds(1);
  /// In the depth controller's order: raise bucket, lower bucket, share
  /// threshold, raise window, lower window, hold time.
  struct DepthSettings {
    std::uint64_t window = 12, trigger = 7;
    double ratio = 0.01;
    Duration hold = std::chrono::seconds(10), cool = std::chrono::seconds(300), settle = std::chrono::seconds(60);
  } depth_settings;
  std::shared_ptr<const clock::Clock> clock;  ///< the supervisor's time source
  double rate = 48000;                        ///< sample rate of every chain load
  std::uint64_t event_capacity = 4096;        ///< bound of the engine's event channel
  std::uint64_t blob_budget = 268435456;      ///< the blob gate's budget (256 MiB)
  bool no_mach = false;                       ///< offer the child no mach port at spawn

  /// Any thread: the defaults, with the engine's whole environment as it is
  /// now (taken once: later changes are not seen) and a system clock
  /// starting now.
  static Config create(std::filesystem::path program, double rate);
};

// ---- commands ----

/// One plugin state to apply or that was applied.
struct StateBlob {
  std::shared_ptr<const std::vector<std::byte>> bytes;
  std::uint64_t generation = 0;
  std::uint32_t slot = 0;
};

struct SlotSpec {
  std::optional<plugin::PluginRef> plugin;
  bool enabled = true;
};

struct ChainSpec {
  std::uint64_t key = 0;
  std::vector<SlotSpec> slots;
  std::vector<StateBlob> states;
  layout::Geometry geometry;
  codec::Role role = codec::Role::Live;
  std::uint8_t ring_group = 0;
  std::uint8_t depth = 1;                                     ///< 0 is taken as 1, above 2 as 2
  std::uint8_t dry = 0;                                       ///< the dry-pass choice of the realtime exchange
  std::shared_ptr<const std::vector<std::uint32_t>> targets;  ///< one parameter target per graph parameter
  /// A slot that takes over a slot of a chain it replaces: the parameter
  /// sets the child confirmed there that the state this load gives it lacks
  /// (those after the read it is, or since the engine last gave that slot a
  /// state) are set on it over that state, also those confirmed after this
  /// load.
  struct Carried {
    std::uint32_t slot = 0;
    std::uint64_t from_key = 0;
    std::uint32_t from_slot = 0;
  };
  std::vector<Carried> carried;
};

namespace cmd {
struct LoadChain {
  ChainSpec spec;
};
struct UnloadChain {
  std::uint64_t key = 0;
};
struct SetRate {
  double rate = 0;
};
struct SetSlotEnabled {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
  bool enabled = true;
};
struct SetState {
  std::uint64_t key = 0;
  StateBlob state;
};
struct ParkChain {
  std::uint64_t key = 0;
};
struct UnparkChain {
  std::uint64_t key = 0;
  std::uint8_t group = 0;
};
struct GetState {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
};
struct ListParams {
  std::uint64_t key = 0;
  std::uint32_t slot = 0, first = 0, count = 0;
};
struct PrepareFresh {
  std::uint64_t key = 0;
};
struct SetParam {
  std::uint64_t key = 0;
  std::uint32_t slot = 0, id = 0;
  float value = 0;
};
struct OpenEditor {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
  bool guard_reset = false;
};
struct CloseEditor {
  std::uint64_t key = 0;
  std::optional<std::uint32_t> slot;
};  ///< none: every slot
struct StartBurst {
  std::uint64_t token = 0;
  Duration duration{};
  std::uint64_t budget = 0;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;
};
struct RemarkSlot {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
};
struct Stop {};
/// A project was opened: a host given up starts again with a fresh restart
/// budget (its quarantined slots stay quarantined). Nothing otherwise.
struct Revive {};
}  // namespace cmd

using Command =
    std::variant<cmd::LoadChain, cmd::UnloadChain, cmd::SetRate, cmd::SetSlotEnabled, cmd::SetState, cmd::ParkChain,
                 cmd::UnparkChain, cmd::GetState, cmd::ListParams, cmd::PrepareFresh, cmd::SetParam, cmd::OpenEditor,
                 cmd::CloseEditor, cmd::StartBurst, cmd::RemarkSlot, cmd::Stop, cmd::Revive>;

// ---- events ----

/// Why a child died or was killed.
struct DeathReason {
  enum Code : std::uint32_t {
    Crash = 0,
    Wedge = 1,
    BlockedWrite = 2,
    Protocol = 3,
    Incompatible = 4,
    Usage = 5,
    Stop = 6,  ///< the child left on the engine's shutdown request: no death
  };
  std::uint32_t code = Crash;
  std::array<std::uint8_t, 8> detail{};  ///< code 4: the child's and the engine's protocol, two u32

  static DeathReason of(std::uint32_t code) { return DeathReason{code, {}}; }
  static DeathReason incompatible(std::uint32_t child, std::uint32_t engine);
  /// "crash", "wedge", "protocol", "incompatible", "usage", "stop".
  std::string_view word() const noexcept;
  bool operator==(const DeathReason&) const = default;
};

struct ReadySlot {
  std::vector<std::string> notices;
  std::uint32_t latency = 0;
  std::uint32_t param_count = 0;
  bool loaded = false;
  bool quarantined = false;
  bool has_editor = false;  ///< false when quarantined
  bool operator==(const ReadySlot&) const = default;
};

/// A slot that held a state or an open editor when the child died.
struct RestartedSlot {
  std::string plugin;
  std::uint64_t key = 0;
  std::uint64_t ms = 0;
  std::uint32_t slot = 0;
  bool editor_open = false;
  bool operator==(const RestartedSlot&) const = default;
};

namespace ev {
using Link = std::shared_ptr<rt::ChainLink>;
struct ChildUp {
  std::string host;
  std::uint64_t incarnation = 0;
  std::uint32_t pid = 0;
  bool mach = false;
};
struct ChainReady {
  std::vector<std::string> names;
  std::vector<ReadySlot> slots;
  Link link;
  std::uint64_t key = 0, incarnation = 0;
};
struct SlotNotices {
  std::vector<ReadySlot> slots;
  std::uint64_t key = 0, incarnation = 0;
};
struct ChainDown {
  std::uint64_t key = 0;
  DeathReason reason;
  std::optional<std::uint32_t> blamed;  ///< the slot of this chain the death is blamed on
};
struct StateApplied {
  std::optional<std::uint64_t> child_generation;
  std::uint64_t key = 0, generation = 0;
  std::uint32_t slot = 0;
  std::optional<codec::Applied> applied;
  bool ok = false;
};
struct StateRead {
  std::string digest;
  std::shared_ptr<const std::vector<std::byte>> bytes;
  std::uint64_t key = 0, generation = 0, incarnation = 0;
  std::uint32_t slot = 0;
  bool touched = false;
};
struct StateTooLarge {
  std::uint64_t key = 0, generation = 0, bytes = 0;
  std::uint32_t slot = 0;
};
struct ParamList {
  std::vector<codec::ParamEntry> rows;
  std::uint64_t key = 0;
  std::uint32_t slot = 0, first = 0, total = 0;
  bool ok = false;
};
struct PreparedFresh {
  std::vector<ReadySlot> slots;
  std::optional<std::string> error;
  std::uint64_t key = 0;
  double ms = 0;
  std::uint32_t latency = 0;
  bool notices_present = false, ok = false;
};
struct ParamSet {
  std::uint64_t key = 0;
  std::uint32_t slot = 0, id = 0;
  float value = 0;
  bool ok = false;
  /// The slot's state generation with the set (0 when the child did not
  /// say): only a read of that generation or later holds it.
  std::uint64_t generation = 0;
};
struct Moved {
  struct Entry {
    std::uint64_t key = 0;
    std::uint32_t slot = 0;
    std::uint64_t generation = 0;
    /// The plugin changed itself since its last read (an edit of its own,
    /// its editor opened), not only by what the engine sent it.
    bool own = false;
  };
  std::vector<Entry> entries;
};
struct Burst {
  struct Read {
    std::string digest;
    std::shared_ptr<const std::vector<std::byte>> bytes;
    std::uint64_t key = 0, generation = 0;
    std::uint32_t slot = 0;
    bool touched = false;
  };
  struct TooLarge {
    std::uint64_t key = 0;
    std::uint32_t slot = 0;
    std::uint64_t bytes = 0;
  };
  std::vector<Read> reads;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> unfinished;
  std::vector<TooLarge> too_large;
  std::uint64_t token = 0, incarnation = 0;
  bool superseded = false;
};
struct Quarantined {
  std::string plugin, op;
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
};
struct EditorClosed {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
};
struct EditorGone {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
};
struct EditorUnavailable {
  std::uint64_t key = 0;
  std::uint32_t slot = 0;
};
struct HostRestarted {
  std::vector<RestartedSlot> slots;
  DeathReason reason;
};
struct Exhausted {};
struct Parked {
  std::uint64_t key = 0;
};
struct Unparked {
  std::uint64_t key = 0;
  std::uint8_t group = 0;
};
struct DepthChange {
  Link link;
  std::uint64_t key = 0;
};
struct LatencyChanged {
  Link link;
  std::uint64_t key = 0;
};
struct StateRefused {
  qorp::Refusal refusal;
  std::uint64_t key = 0, generation = 0;
  std::uint32_t slot = 0;
  bool from_read = false;
};
struct SlotReactivated {
  std::string plugin;
  std::uint64_t key = 0, cycle_ns = 0;
  std::uint32_t slot = 0, latency = 0, bypassed_blocks = 0, misaligned = 0, reactivations = 0, bypassed_total = 0,
                stalls = 0;
  bool forced_take = false, take_given_up = false, abandoned = false, stall = false;
};
struct ChildExited {
  std::string status;
  std::uint32_t pid = 0;
};
}  // namespace ev

using Event = std::variant<ev::ChildUp, ev::ChainReady, ev::SlotNotices, ev::ChainDown, ev::StateApplied, ev::StateRead,
                           ev::StateTooLarge, ev::ParamList, ev::PreparedFresh, ev::ParamSet, ev::Moved, ev::Burst,
                           ev::Quarantined, ev::EditorClosed, ev::EditorGone, ev::EditorUnavailable, ev::HostRestarted,
                           ev::Exhausted, ev::Parked, ev::Unparked, ev::DepthChange, ev::LatencyChanged,
                           ev::StateRefused, ev::SlotReactivated, ev::ChildExited>;
using EventChannel = Channel<Event>;

// ---- counters ----

/// What the supervisor publishes for status and statistics.
struct ControlCounters {
  using U64 = std::atomic<std::uint64_t>;
  using U32 = std::atomic<std::uint32_t>;
  U64 deaths{0}, respawns{0}, wired_total{0}, unwired_total{0}, wedges{0}, probes_answered{0};
  U64 child_counter_a{0}, child_counter_b{0}, longest_op_ns{0}, slow_ops{0}, stream_faults{0};
  U64 incompatible{0}, usage_errors{0}, duplicate_loads{0}, hello_rtt_ns{0}, spawn_to_hello_ns{0};
  U64 child_wired{0}, child_unwired{0}, corr_scopes{0}, corr_misplaced{0};
  U32 host_state{0}, pid{0}, quarantined{0}, chains_down{0}, chains_ready{0}, chains_depth2{0};
  U32 mach_state{0}, restart_count{0}, child_protocol{0}, strikes{0};
  // The blob gate's gauges.
  U64 gate_bytes{0}, gate_bytes_peak{0}, gate_bytes_admitted{0}, gate_tickets{0}, gate_reader_tickets_peak{0};
  U64 gate_admissions{0}, gate_waits{0};
  // Routing.
  U64 states_refused{0}, states_empty{0}, editors_refused{0};
  U64 corr_stamped{0}, corr_unstamped{0};
  U64 log_set_sent{0}, log_set_applied{0}, log_set_refused{0}, log_set_mismatch{0};
  // Chains.
  U64 states_failed{0}, states_partial{0}, applied_invalid{0};
  U64 reactivations{0}, reactivation_stalls{0}, reactivations_given_up{0}, readbacks_failed{0};
  // Capture bursts: slots left unread by every burst, and by the last one.
  U64 burst_unfinished{0}, burst_last_unfinished{0};
};

/// Host states published in `ControlCounters::host_state`.
enum class HostState : std::uint32_t { Starting = 1, Up = 2, Waiting = 3, GivenUp = 4 };

// ---- blob gate ----

class BlobGate;

/// The tickets one reader holds (the per-reader limit counts these).
struct GateReader {
  std::uint64_t tickets = 0;  ///< under the gate's lock
};

/// One admitted frame's blob bytes; released once, explicitly or when dropped.
class BlobTicket {
 public:
  BlobTicket() = default;
  BlobTicket(std::shared_ptr<BlobGate> gate, std::shared_ptr<GateReader> reader, std::uint64_t bytes)
      : gate_(std::move(gate)), reader_(std::move(reader)), bytes_(bytes) {}
  BlobTicket(BlobTicket&& o) noexcept = default;
  BlobTicket& operator=(BlobTicket&& o) noexcept {
    if (this != &o) {
      release();
      gate_ = std::move(o.gate_);
      reader_ = std::move(o.reader_);
      bytes_ = o.bytes_;
    }
    return *this;
  }
  ~BlobTicket() { release(); }
  /// Any thread: gives the bytes and the ticket back (only the first call counts).
  void release();
  std::uint64_t bytes() const noexcept { return bytes_; }
  explicit operator bool() const noexcept { return static_cast<bool>(gate_); }

 private:
  std::shared_ptr<BlobGate> gate_;
  std::shared_ptr<GateReader> reader_;
  std::uint64_t bytes_ = 0;
};

/// The bound on blob bytes decoded by the reader and not yet taken by the
/// supervisor. `admit` runs on a reader thread and may wait; `close` and the
/// releases run anywhere.
class BlobGate : public std::enable_shared_from_this<BlobGate> {
 public:
  enum class Refused { Closed, TooLarge };
  BlobGate(std::shared_ptr<ControlCounters> counters, std::uint64_t budget, std::uint64_t per_reader)
      : counters_(std::move(counters)), budget_(budget), per_reader_(per_reader) {}

  /// Reader thread: admits `bytes` for `reader`, waiting while the budget or
  /// the reader's ticket limit is spent. More than the whole budget is
  /// refused at once.
  std::expected<BlobTicket, Refused> admit(const std::shared_ptr<GateReader>& reader, std::uint64_t bytes);
  /// Any thread: refuses every later admission and wakes every waiter.
  void close();
  std::uint64_t bytes_in_use() const;

 private:
  friend class BlobTicket;
  void free(GateReader& reader, std::uint64_t bytes);

  std::shared_ptr<ControlCounters> counters_;
  std::uint64_t budget_;
  std::uint64_t per_reader_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t bytes_ = 0;
  std::uint64_t tickets_ = 0;
  bool closed_ = false;
};

// ---- the handle ----

struct Shared;

class Bridge {
 public:
  /// Engine control thread: starts "qor-bridge-super" with its own copy of
  /// `config`. The only failure is the thread's creation; then nothing runs.
  [[nodiscard]] static std::expected<Bridge, qor_ffi::os::Error> start(Config config,
                                                                       std::shared_ptr<EventChannel> events);
  Bridge(Bridge&&) noexcept;
  Bridge& operator=(Bridge&&) noexcept;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
  /// Runs `stop`.
  ~Bridge();

  /// Any thread, never waits: queues the command, or hands it back when 1024
  /// requests are already queued, when the channel is full or when the
  /// supervisor is gone. Carries the caller's correlation id when valid.
  [[nodiscard]] std::optional<Command> send(Command command);
  /// Engine control thread: asks the supervisor to stop and joins it (a
  /// live child is asked to shut down and killed 2 s later). Idempotent.
  void stop();
  /// Engine control thread: `stop`, then the handle is gone.
  static void shutdown(Bridge bridge) { bridge.stop(); }

  /// Any thread: the published counters.
  const ControlCounters& counters() const noexcept;
  std::shared_ptr<const ControlCounters> counters_shared() const noexcept;
  /// Any thread: requests sent and not yet taken by the supervisor.
  std::uint64_t queued() const noexcept;

 private:
  Bridge() = default;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// ---- helpers with their own tests ----

/// "Exited(" code ")" or "Signaled(" signal ")".
std::string exit_text(const qor_ffi::os::ChildExit& exit);

/// A param.list row as the engine receives it: name cut to 1024 characters,
/// label to 64, default and value clamped into 0..1.
codec::ParamEntry clamp_entry(codec::ParamEntry row);

/// The "--crash-log" folder for a spawn: the folder as resolved, recreated
/// (with a warning on standard error) when it was gone, or none with a
/// warning when it cannot be passed.
std::optional<std::string> crash_log_for_spawn(const std::filesystem::path& dir);

/// `args`, then "--crash-log" and the folder when usable.
std::vector<std::string> own_args(const Config& config);
/// The child's arguments after the program: `own` (from `own_args`), then
/// the diagnostic log's child arguments.
std::vector<std::string> child_args(std::vector<std::string> own);

/// The child's environment: `env` with the diagnostic log's variables applied.
std::vector<std::pair<std::string, std::string>> child_env(const Config& config);

/// The lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string state_sha(std::span<const std::byte> bytes);

}  // namespace qor_bridge::supervisor
