#pragma once
// The playback owner: the one object through which the engine plays. It
// chooses and opens the output device (or runs the dummy device's thread),
// owns the graph control and the audio store, recompiles the open document
// into the playing graph, runs the three clocks, folds the realtime side's
// meter peaks into a peak hold for the level reads, and queues the notices
// and events the engine control publishes.
//
// Everything here is "Control thread:" unless said otherwise; the dummy
// device's thread and the realtime block are the only other threads, and
// they meet the owner only through the graph's realtime cell, its counters
// and a few atomic flags.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qor_audio/store/store.hpp"
#include "qor_compile/alt.hpp"
#include "qor_compile/arrangement/arrangement.hpp"
#include "qor_compile/compile.hpp"
#include "qor_compile/memo.hpp"
#include "qor_compile/samples.hpp"
#include "qor_compile/streams.hpp"
#include "qor_engine_core/playback/alt_rotation.hpp"
#include "qor_ffi/coreaudio.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/stream_defaults.hpp"
#include "qor_graph/control.hpp"
#include "qor_graph/hal.hpp"
#include "qor_graph/meters.hpp"
#include "qor_graph/owners.hpp"
#include "qor_json/value.hpp"
#include "qor_model/document/session.hpp"
#include "qor_model/document/types.hpp"
#include "qor_telemetry/telemetry.hpp"

namespace qor_engine_core::play {

/// The rate the dummy device plays at, and the plugin host's live rate
/// until a device says otherwise.
inline constexpr std::uint32_t kDefaultRate = qor_ffi::stream::kDefaultRate;

/// The dummy device, the system default output, or a device uid (any text).
struct DeviceChoice {
  struct Dummy {};
  struct Default {};
  struct Uid {
    std::string uid;
  };
  std::variant<Dummy, Default, Uid> v = Default{};

  /// "dummy" and "default" exactly; anything else (the empty text too) is a uid.
  static DeviceChoice from_resolved(const std::string& text);
  bool is_dummy() const { return std::holds_alternative<Dummy>(v); }
  /// "default" or the uid (not for the dummy device).
  std::string shown() const;
  /// "dummy", "default" or the uid: how messages and notices name the device.
  std::string label() const { return is_dummy() ? std::string("dummy") : shown(); }
};

/// The optional record of recompile timings, shared with whoever reads it: a
/// ring of 27-word records, the write counter, where the control thread ran
/// and whether its quality of service was raised.
struct RecompileTimes {
  static constexpr std::size_t kWords = 27;
  explicit RecompileTimes(std::size_t length) : ring(length) {}
  std::vector<std::array<std::atomic<std::uint64_t>, kWords>> ring;
  std::atomic<std::uint64_t> writes{0};
  qor_ffi::placement::PlacementLog placement;
  std::atomic<bool> qos_raised{false};
};

using HalOpener = std::function<qor_ffi::coreaudio::HalResult<std::unique_ptr<qor_ffi::coreaudio::Hal>>()>;

/// The owner's start configuration.
struct AudioConfig {
  std::optional<std::uint64_t> wire_budget;
  std::optional<std::uint64_t> resident_limit;
  DeviceChoice device = DeviceChoice{DeviceChoice::Dummy{}};
  /// The device interface's opener (the system's when empty); not used for the dummy choice.
  HalOpener opener;
  std::optional<std::chrono::nanoseconds> dummy_period;
  /// The audio store's delay before each file load.
  std::optional<std::chrono::nanoseconds> store_duration;
  double dummy_rate_hz = kDefaultRate;
  std::uint64_t dummy_block_frames = 512;
  /// While set, the dummy device keeps time but runs no block.
  std::shared_ptr<std::atomic<bool>> hold;
  /// While set, each dummy block faults (fault injection for tests).
  std::shared_ptr<std::atomic<bool>> inject_panic;
  bool mute = false;
  std::shared_ptr<RecompileTimes> recompile_times;
  /// Extra output latency in frames: the low half on the arrangement's path,
  /// the high half on the decks' path; 0 adds none.
  std::uint64_t compose_setting = 0;
  /// Lab builds: while this file exists the control does not take the audio
  /// store's news, so loaded samples stay pending (tests of what waits on them).
  std::optional<std::filesystem::path> store_hold_file;
  /// Lab builds: while this file exists the graph's command ring takes no
  /// batch and its publications fail (tests of a change no plan carries).
  std::optional<std::filesystem::path> publish_fault_file;
  /// Lab builds: this many of the plans that hand a chain over are refused
  /// as the graph refuses a plan it cannot publish (tests of what follows).
  std::uint32_t refuse_handover_plans = 0;
};

/// The dummy device: a thread that runs one realtime block per period and
/// throws the samples away.
class Driver {
 public:
  /// Control thread: starts the idle thread "qor-dummy-io"; the error is the
  /// system's text when it cannot start.
  static std::expected<std::unique_ptr<Driver>, std::string> spawn(
      std::shared_ptr<qor_graph::control::RealtimeCell> cell, std::shared_ptr<qor_graph::rt::Counters> counters,
      std::uint64_t block_frames, std::chrono::nanoseconds period, std::shared_ptr<std::atomic<bool>> hold,
      std::shared_ptr<std::atomic<bool>> inject_panic);
  /// Control thread: stops the thread and joins it.
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  /// Control thread: blocks run while set (release store).
  void set_running(bool on) noexcept { flags_->running.store(on, std::memory_order_release); }
  bool running() const noexcept { return flags_->running.load(std::memory_order_acquire); }
  /// Any thread: blocks run so far, and allocations the thread made inside its realtime scopes.
  std::uint64_t blocks() const noexcept { return flags_->blocks.load(std::memory_order_relaxed); }
  std::uint64_t rt_allocations() const noexcept { return flags_->rt_allocations.load(std::memory_order_relaxed); }
  /// Any thread: periods whose deadline had passed by more than one period (skipped, not made up).
  std::uint64_t skipped() const noexcept { return flags_->skipped.load(std::memory_order_relaxed); }

  /// Test seam: a thread start that fails, for the fallback's failure path.
  static void fail_next_spawn_for_tests(bool fail) noexcept;
  /// Lab builds: threads started from now on take an output device's IO
  /// policy where the system allows it (the default class otherwise).
  static void device_io_policy_for_lab(bool on) noexcept;

  struct Flags {
    std::atomic<bool> running{false}, stop{false};
    std::atomic<std::uint64_t> blocks{0}, rt_allocations{0}, skipped{0};
  };

 private:
  Driver() = default;
  std::shared_ptr<Flags> flags_;
  std::thread thread_;
};

/// The owner's output device: a real device or the dummy device.
using Io = std::variant<std::unique_ptr<qor_graph::hal::HalDevice>, std::unique_ptr<Driver>>;

/// The recompile inputs the engine control hands over (without a project:
/// absent, or carrying only the meter generation).
struct Doc {
  qor_model::types::ProjectPtr project;
  qor_model::session::Session session;
  std::optional<std::filesystem::path> package_root;
  std::uint64_t meter_generation = 0;
  /// The performance gain of a deck-B scene (scene id, linear gain).
  std::optional<std::pair<qor_model::uuid::Uuid, float>> perf_gain;
  /// The loop range of the scene active on deck A, in bars.
  std::optional<qor_compile::SceneLoop> deck_a_loop;
  /// The live chains' bridge bindings; none without a plugin host.
  std::shared_ptr<const qor_compile::Bridges> bridges;
  /// The master monitor's hosted chain; none while none is hosted or it is down.
  qor_compile::ChainLinkRef monitor;
  /// The arrangement's own bus chains: the cued arrangement's hosted
  /// effects are laid from them; none without a plugin host.
  std::shared_ptr<const std::map<qor_model::uuid::Uuid, qor_compile::BridgeSlot>> arr_bridges;
  /// Whether the machine's scan says an external plugin takes no audio input
  /// (false while the scan does not list it: its track's clips are not
  /// judged). Called on the thread that compiles.
  std::function<bool(const qor_model::types::External&)> takes_no_audio;
  /// The control's compile memo: the compile takes its note events and fader
  /// lanes from it. None: the owner's own.
  std::shared_ptr<qor_compile::NoteMemo> memo;
};

/// One hold of the owner in the audio store, keyed by (hash, kind).
struct Held {
  std::uint32_t count = 0;
  bool acquired = false;
};

using Hash = qor_audio::store::Hash;

/// The playback owner's end of the peak windows: the reader with its peak
/// hold of linear peaks (one per meter channel, the highest since that
/// channel was last read), and the region's meter writer with the windows'
/// realtime end until the realtime object takes them.
struct PlayTelemetry {
  qor_graph::meters::PeakReader reader;
  std::unique_ptr<qor_graph::meters::AudioPublish> pending_writer;
  std::optional<qor_graph::meters::PeakWriter> pending_peaks;
  std::array<std::uint64_t, 3> stopped_counts{};
  bool stopped_published = false;
  /// The plan the stopped state was last published with: a plan adopted
  /// while stopped brings its own meter stamp, tempo and signature.
  std::uint64_t stopped_plan = 0;
};

/// The preview player: a loaded file or the test tone, steered by parameters.
struct PreviewPlayer {
  qor_graph::desc::SampleRef file;
  std::string path;
  bool playing = false;
  bool tone = false;
  std::uint64_t command = 0;
  std::uint64_t reset = 0;
  std::optional<std::uint64_t> paused_at;
};

/// One loop loaded onto the performance deck. A direct load takes the deck's
/// tempo, bars and meter of the moment; a queued loop those of its request.
struct LoadedLoop {
  std::string file_path;
  std::string scene_id;
  qor_graph::desc::SampleRef file;
  std::uint64_t id = 0;
  double bpm = 120;
  std::int32_t bar_count = 4, num = 4, den = 4;
};

/// A completed take-over of a queued loop, until it is collected.
struct Transition {
  std::string previous, next;
};

/// The performance deck: one loop player on clock 1. While `pending` is set
/// `current` is the queued loop and `outgoing` the one still heard; with
/// `waiting` set the graph keeps playing `outgoing`.
struct PerfDeck {
  std::optional<qor_model::uuid::Uuid> deck_b_scene;
  /// (from, to): the scene heard now and the scene of the queued loop.
  std::optional<std::pair<std::string, std::string>> pending;
  std::optional<Transition> transition;
  std::string current_scene_id;
  std::optional<LoadedLoop> current, outgoing;
  std::uint64_t next_loop_id = 1;
  double bpm = 120;
  float gain = 1.0f;
  std::int32_t bar_count = 4, num = 4, den = 4;
  bool fresh = false, waiting = false;
  /// Set by a change of the deck that did not recompile itself; the tick and
  /// the deck's settle after a stop read and clear it and recompile. The
  /// deck's own requests recompile at once, so nothing in this build sets it.
  bool changed = false;

  /// The loop heard now: `outgoing` while a queued loop waits, else `current`.
  const std::optional<LoadedLoop>& audible() const { return pending ? outgoing : current; }
  std::optional<LoadedLoop>& audible() { return pending ? outgoing : current; }
};

/// The loop length in frames of a loop's tempo, bars and meter (the
/// buffer's length when they do not make one).
std::uint64_t perf_loop_frames(const LoadedLoop& loop);

/// A snapshot of one clock.
struct ClockView {
  bool stale = false;
  std::uint64_t requested = 0, position = 0, wraps = 0, loop_end = 0, loop_start = 0, reposition_frame = 0;
  double rate_hz = 0;
  bool running = false;
};

/// A deck's heard frame with its loop phase, bar and beat.
struct DeckHeard {
  double phase = 0;
  std::uint32_t bar = 1, beat = 1;
  std::uint64_t frame = 0, wraps = 0;
};

/// The heard frame of a clock position: before the first wrap never before
/// the last reposition, latency wrapped back into the loop after one.
std::uint64_t heard_of(const ClockView& v, std::uint32_t latency);
/// The musical position of a heard frame inside a loop.
DeckHeard musical(std::uint64_t heard, std::uint64_t wraps, std::uint64_t loop_end, std::uint64_t loop_start,
                  double tempo, std::uint16_t num, std::uint16_t den, double rate);

/// The device notice {"kind", "device", "reason", "why", "fallback": "dummy", ...}.
qor_json::Value device_notice(std::string_view kind, std::string_view label, const qor_graph::hal::Refusal& r);
/// Control thread: reads the device's nominal rate every 10 ms until it is
/// `rate`, a read fails or 500 ms have passed.
void wait_for_rate(qor_ffi::coreaudio::Hal& iface, qor_ffi::coreaudio::ObjectId device, double rate);
/// The reason word of a device refusal ("noSuchDevice", "hal", ...).
std::string_view reason_word(const qor_graph::hal::Refusal& r);
/// The JSON notice of an audio store notice.
qor_json::Value notice_json(const qor_audio::store::Notice& n);
/// The JSON item of a not-compiled entry, or nothing for the kinds that are never shown.
std::optional<qor_json::Value> raised(const qor_compile::NotCompiled& n);
/// The identity of a not-compiled entry: an entry of a later compile whose
/// key an earlier one held is not told again. Absent ids are 0, an absent text empty.
struct ItemKey {
  std::uint8_t code = 0;
  qor_model::uuid::Uuid first, second;
  std::string text;
  auto operator<=>(const ItemKey&) const = default;
};
ItemKey item_key(const qor_compile::NotCompiled& n);
/// A sampler zone over the wired budget, as last told: track, slot, the
/// zone's sample reference, "refused" or "budget", and its bytes.
struct ZoneBudget {
  std::string track, slot, sample, reason;
  std::uint64_t bytes = 0;
  auto operator<=>(const ZoneBudget&) const = default;
};
/// The decks' scenes and mutes as the compiler takes them, and the
/// transport's loop range as deck A's play window.
qor_compile::DeckState deck_state_of(const qor_model::session::Session& session);
/// The compile error's code word ("UNKNOWN_SCENE", ...).
std::string_view compile_code(const qor_compile::CompileError& e);

/// One element of a scene's chain shape: a track, a bus or one of their
/// slots, with what decides how the live chains host it.
struct ShapeEntry {
  enum class What : std::uint8_t { Track, Bus, Slot };
  What what = What::Track;
  qor_model::uuid::Uuid id;
  /// A track's dormant flag; a slot's enabled flag.
  bool flag = false;
  /// An external-plugin slot: its format, identifier and whether the host mixes it.
  std::optional<std::tuple<std::uint8_t, std::string, bool>> plugin;
  friend bool operator==(const ShapeEntry&, const ShapeEntry&) = default;
};
/// The tracks, then the buses of a scene, each followed by its slots.
std::vector<ShapeEntry> chain_shape(const qor_model::types::Scene& s);

/// A deck-A scene switch waiting for its boundary: what played when it was
/// asked for, so that a later recompile can rebuild the old scene.
struct FromScene {
  qor_model::types::ProjectPtr project;
  /// Deck A's scene loop range of the graph that played.
  std::optional<qor_compile::SceneLoop> deck_a_loop;
  std::set<qor_graph::desc::NodeId> clips;
  std::map<qor_graph::desc::NodeId, std::vector<double>> gates;
  bool deferred_told = false;
};

/// The inputs of one compile; a recompile whose inputs equal the last ones
/// changed nothing the document or the run state says.
struct CompileInputs {
  qor_model::session::Session session;
  std::optional<std::pair<qor_model::uuid::Uuid, float>> perf_gain;
  std::optional<qor_compile::SceneLoop> deck_a_loop;
  /// The performance loop the compile plays: loop id, marker and gain bits.
  std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> perf_loop;
  /// The preview buffer's id, its playing flag, command, reset and pause.
  std::tuple<std::optional<std::uint64_t>, bool, std::uint64_t, std::uint64_t, std::optional<std::uint64_t>> preview;
  /// Compared by identity.
  const qor_model::types::Project* project = nullptr;
  std::uint64_t meter_generation = 0;
  bool arrangement_cued = false;
  friend bool operator==(const CompileInputs&, const CompileInputs&) = default;
};

/// One plugin state owed back to its chain slot by a hand-back of the live chains.
struct WriteBack {
  std::uint64_t chain_key = 0, gen = 0;
  std::uint32_t slot = 0;
  /// {"chainKey", "gen", "slot"}.
  qor_json::Value json() const;
  friend bool operator==(const WriteBack&, const WriteBack&) = default;
};
/// A hand-back owes at most this many plugin states.
inline constexpr std::size_t kOwedMax = 32;

/// What `Handoff::begin` answered, as one byte: 255 begun, 0 the target
/// already owns, 1 a handoff is open, 2 the owner keys lack a side.
inline constexpr std::uint8_t kHandoffBegun = 255;
std::uint8_t handoff_code(const std::optional<qor_graph::owners::Refused>& r);

/// The cued arrangement: its plan and its stems by content hash.
struct ArrCue {
  qor_compile::arrangement::ArrPlan plan;
  qor_graph::desc::StemMap stems;
};

/// The plan with its buses' hosted effects placed on the arrangement's own
/// bus chains: a linked chain's first slot plays through its link, a chain
/// still loading is silent, its other slots are covered.
qor_compile::arrangement::ArrPlan with_bus_chains(
    const qor_compile::arrangement::ArrPlan& plan,
    const std::map<qor_model::uuid::Uuid, qor_compile::BridgeSlot>& slots);

/// A track whose audio clips are not heard: its instrument takes no audio input.
struct UnheardItem {
  qor_model::uuid::Uuid track, slot;
  std::uint16_t count = 0;
  auto operator<=>(const UnheardItem&) const = default;
};
/// The tracks of the compiled scenes whose audio clips may go unheard: they
/// hold audio clips behind an enabled, hosted plugin that does not pass its
/// input through dry.
struct D9Basis {
  std::vector<qor_model::types::TrackPtr> tracks;
  static D9Basis of(const qor_model::types::Project& p, const qor_compile::Report& report,
                    const qor_compile::Bridges* bridges);
};
/// The unheard clips of a basis: the tracks whose first plugin the scan
/// describes as taking no audio input.
std::vector<UnheardItem> unheard_set(const D9Basis& basis, const Doc& doc);
/// {"slotId", "trackId", "count", "reason"} per item.
std::vector<qor_json::Value> unheard_json(const std::vector<UnheardItem>& items);

/// The outcome of one recompile.
enum class Outcome : std::uint8_t { Unchanged = 0, Params = 1, Published = 2, Deferred = 3, Failed = 4 };

class Play {
 public:
  /// Control thread: builds the owner (device, graph control, audio store);
  /// the failure is a full sentence. `wake` is called from the store's
  /// threads at most once per outstanding wake (see `take_store_wake`).
  static std::expected<std::unique_ptr<Play>, std::string> start(AudioConfig config, std::function<void()> wake);
  /// Control thread: stops the device, then releases the graph and the store.
  ~Play();
  Play(const Play&) = delete;
  Play& operator=(const Play&) = delete;

  // ---- device ----
  /// Control thread: starts the output device unless it runs.
  void start_device();
  /// Control thread: stops the output device; the realtime object comes back to the control side.
  void stop_device();
  /// Control thread: gives a real device up for the dummy device with a notice.
  void fall_back(std::string_view kind, const qor_graph::hal::Refusal& r);
  /// Control thread: the wanted start: marks it owed and tries it unless a fade runs.
  void want_device();
  bool device_started() const { return device_started_; }
  /// Whether the graph control holds the realtime object (no device thread runs it).
  bool holds_realtime() const { return graph_->holds_realtime(); }
  bool start_pending() const { return start_pending_; }
  bool on_dummy() const { return std::holds_alternative<std::unique_ptr<Driver>>(io_); }
  const Driver* dummy() const;
  const qor_graph::hal::HalDevice* hal() const;
  /// "audio.useSystemDefaultDevice": switches to the system default device (real devices only).
  qor_json::Value use_system_default(bool recording);
  double rate_hz() const { return rate_hz_; }
  /// The overloads of the real devices this owner has given up (the one in use counts its own).
  std::uint64_t past_overloads() const { return overloads_total_; }
  /// Device cycles that found the realtime object taken and played silence.
  std::uint64_t late_calls() const;
  std::uint64_t block_frames() const { return block_frames_; }
  const std::string& device_label() const { return device_label_; }

  // ---- recompile ----
  /// Control thread: compiles the document (none: no project) and publishes it.
  Outcome recompile(const std::optional<Doc>& doc);
  /// Why the last recompile's plan was refused by the graph; none when it
  /// was not (it published, or failed otherwise).
  const std::optional<std::string>& refused() const { return refused_; }
  /// Control thread: resets playback for a new or closed document.
  void document_replaced();

  // ---- performance deck ----
  PerfDeck& perf() { return perf_; }
  const PerfDeck& perf() const { return perf_; }
  /// The count of document replacements: a load asked for before one is stale.
  std::uint64_t player_generation() const { return document_generation_; }
  /// The next deck-B change publishes at once (a direct load), not at deck B's boundary.
  void perf_load_now() { perf_load_now_ = true; }

  // ---- alternate-group rotation ----
  const alt_rotation::AltRotation& rotation() const { return rotation_; }
  /// Control thread: pins or unpins the group and sets the hold of its
  /// rotors in the plans planned and in force at once.
  void alt_set_pinned(const qor_model::uuid::Uuid& scene, std::string_view group, bool pinned);
  /// Whether the graph that plays holds a rotor the compile built held (a
  /// solo or a scene loop range keeps the groups on their units).
  bool rotor_held(const qor_model::uuid::Uuid& scene) const;

  // ---- transport ----
  void play();
  void stop();
  void deck_play(std::uint32_t clock);
  void deck_stop(std::uint32_t clock);
  void deck_stop_and_reset(std::uint32_t clock);
  /// Runs the clock once the plan the last publication sent out is the one
  /// the device runs (at once when it is, or while no block runs), so that
  /// no block of the plan before it runs with the clock moving. A plan due
  /// at the boundary of a running clock is not waited for. Every start of a
  /// clock goes through here: the deck starts and the handoff's.
  void run_with_plan(std::uint32_t clock);
  /// Whether a run of `run_with_plan` still waits for its plan (the clock
  /// counts as running meanwhile).
  bool run_owed(std::uint32_t clock) const;
  /// The handoff's clock changes: a run as `run_with_plan`; a stop also
  /// drops a run still owed.
  void run_clock(std::uint32_t clock, bool run);
  void reposition(std::uint32_t clock, std::uint64_t frame);
  void set_position(std::uint32_t clock, double seconds);
  /// The heard position of clock 0 in seconds.
  double position() const;
  /// Control thread: waits, while the device runs blocks, until the clock's
  /// last run, stop or seek is in force there, so that a position read next
  /// is where the clock stands. False when blocks stopped coming first, when
  /// the change has not left the control side, or after a bound of at least
  /// a second (logged as "play.settleBound").
  bool settle_clock(std::uint32_t clock) const;
  bool clock_running(std::uint32_t clock) const;
  ClockView clock_view(std::uint32_t clock) const;
  std::uint64_t heard_frame(std::uint32_t clock) const;
  /// The clock's frame now, before the output latency (the requested one
  /// while a reposition is not in force yet, wrapped into the loop in force).
  std::uint64_t frame_now(std::uint32_t clock) const;
  DeckHeard deck_heard(std::uint32_t clock, const ClockView& v) const;
  /// A scene switch of the deck on `clock` that waits for the deck's boundary:
  /// the scene that plays until it, then the one that plays after it.
  struct WaitingSwitch {
    std::optional<qor_model::uuid::Uuid> playing, next;
  };
  std::optional<WaitingSwitch> waiting_switch(std::uint32_t clock) const;

  // ---- tick, telemetry, status ----
  /// Control thread: the periodic step; true asks for a recompile.
  bool tick();
  /// Control thread: installs the telemetry region's meter writer and a fresh peak hold.
  void attach_telemetry(std::unique_ptr<qor_graph::meters::AudioPublish> writer);
  /// Control thread: hands the meter writer over, follows the meter layout
  /// and folds the answered peak window into the peak hold (while stopped:
  /// drains the windows and publishes the stopped state).
  void telemetry_tick();
  /// Control thread, holding the realtime object: gives it the meter writer
  /// and the peak windows' realtime end when they are still pending.
  void hand_over_telemetry();
  /// Takes a peak-hold channel (0 when it is beyond the hold or none is attached).
  float take_peak(std::size_t channel);
  /// The peak windows the hold has taken in while the device runs blocks
  /// (each one at least a block's); none while the control holds the
  /// realtime object or no peak hold is attached. A count that has not moved
  /// since a read means no block played since it.
  std::optional<std::uint64_t> windows_taken();
  /// The project the meter layout in force was compiled from, when the owner keeps it.
  qor_model::types::ProjectPtr layout_project() const;
  /// Whether the plan the realtime side runs lays the scene's meters (the scene plays on a deck).
  bool laid(const qor_model::uuid::Uuid& scene) const;
  /// The status object of "project.snapshot"'s "schedule".
  qor_json::Value status() const;

  // ---- store ----
  /// Control thread: applies the store's receipts and takes its notices; the progress count.
  std::uint64_t poll_store();
  /// Clears the wake flag (the engine control got the wake message).
  void take_store_wake() { store_wake_->store(false, std::memory_order_release); }
  qor_audio::store::AudioStore* store() { return store_.get(); }
  const qor_audio::store::AudioStore* store() const { return store_.get(); }
  bool samples_pending() const { return samples_pending_; }
  /// A player hold (kind whole file, urgent); false without a store.
  bool player_acquire(const Hash& h, const std::filesystem::path& path);
  /// Nothing while the store loads the file; the buffer, or why there is none.
  std::optional<std::expected<qor_graph::desc::SampleRef, std::string>> player_buffer(const Hash& h);
  /// Releases the player holds that no player uses and no load awaits.
  void reconcile_player_files(const std::vector<Hash>& pending);
  /// The held files as 64-digit hex text to whether the store granted a hold.
  std::map<std::string, bool> files() const;

  // ---- preview ----
  PreviewPlayer& preview() { return preview_; }
  /// The preview player's position and playing state as the realtime side reports them.
  std::pair<std::uint64_t, bool> preview_now() const;
  /// Sends the preview node's parameters and flushes.
  void preview_send();
  bool fade_in_progress() const { return fade_.has_value(); }

  /// Whether the performance deck has a loop in its current slot (its
  /// meter is peak-hold channels 6 and 7); the deck's player sets it.
  bool perf_loaded() const { return perf_.current.has_value(); }

  // ---- arrangement and the live chains' handoff ----
  /// Control thread: replaces the cued arrangement and recompiles.
  Outcome cue_arrangement(ArrCue cue, const std::optional<Doc>& doc);
  /// Control thread: drops the cue, gives the live chains back to the decks at once and recompiles.
  Outcome uncue_arrangement(const std::optional<Doc>& doc);
  const ArrCue* cue() const { return cue_ ? &*cue_ : nullptr; }
  /// The cued plan's bus `bus` plays `fx` from the next recompile on.
  void follow_bus_fx(std::size_t bus, std::vector<qor_compile::arrangement::ArrFx> fx) {
    if (cue_ && bus < cue_->plan.buses.size()) cue_->plan.buses[bus].fx = std::move(fx);
  }
  /// The arrangement's loop range in frames (start, end), laid onto clock 2 by the next composition.
  void set_arr_loop(std::optional<std::pair<std::uint64_t, std::uint64_t>> range) { arr_loop_ = range; }
  const std::optional<std::pair<std::uint64_t, std::uint64_t>>& arr_loop() const { return arr_loop_; }
  /// Control thread: begins handing the live chains to the arrangement, which
  /// starts clock 2 when the handoff completes; a handoff result code.
  std::uint8_t arrangement_play();
  /// Control thread: begins handing the live chains back to the decks,
  /// owing the first `kOwedMax` plugin states; the listed clocks start on
  /// completion. A handoff result code.
  std::uint8_t hand_back_owing(std::vector<std::uint32_t> starts, std::vector<WriteBack> owed);
  /// Control thread: a plugin state of the chain slot was stored: owed
  /// entries of that slot up to `gen` are settled.
  void state_receipt(std::uint64_t chain_key, std::uint32_t slot, std::uint64_t gen);
  /// Control thread: the chain slot's owed state can no longer arrive.
  void drop_owed(std::uint64_t chain_key, std::uint32_t slot);
  /// Control thread: completes an open handoff once it may.
  void handoff_tick();
  /// When a request held behind an open handoff is answered anyway; none without one.
  std::optional<std::chrono::steady_clock::time_point> gate_wait_deadline() const;
  /// When the open handoff's gate closed; none without an open handoff.
  std::optional<std::chrono::steady_clock::time_point> gate_since() const {
    return handoff_.open() ? std::optional(handoff_began_) : std::nullopt;
  }
  /// Handoffs completed so far: a gate noted at a lower count has settled since.
  std::uint64_t gate_count() const { return handoff_.completed; }
  /// The gate and hold keys of the graph that plays, for the handoff.
  qor_graph::owners::OwnerKeys owner_keys() const;
  qor_graph::owners::Handoff& handoff() { return handoff_; }
  const qor_graph::owners::Handoff& handoff() const { return handoff_; }
  const std::vector<WriteBack>& owed() const { return owed_; }

  // ---- arrangement and render-job holds ----
  /// Control thread: a whole-file hold for each file of the map the owner does not hold yet.
  void acquire_arr_files(const std::map<Hash, std::filesystem::path>& files);
  /// Control thread: releases the arrangement holds whose hash `keep` lacks.
  void release_arr_files_except(const std::map<Hash, std::filesystem::path>& keep);
  /// Control thread: a whole-file hold per file for a render job (counted per call).
  void acquire_job_files(const std::map<Hash, std::filesystem::path>& files);
  /// Control thread: releases every render-job hold.
  void release_job_files();
  const std::map<Hash, std::filesystem::path>& arr_files() const { return arr_files_; }
  const std::vector<Hash>& job_files() const { return job_files_; }

  // ---- reports ----
  void push_notice(qor_json::Value v) { notices_.push_back(std::move(v)); }
  std::vector<qor_json::Value> take_notices() { return std::exchange(notices_, {}); }
  std::vector<std::pair<std::string, qor_json::Value>> take_events() { return std::exchange(events_, {}); }

  qor_graph::control::Control& graph() { return *graph_; }
  const qor_graph::control::Control& graph() const { return *graph_; }
  const PlayTelemetry* telemetry() const { return telemetry_ ? &*telemetry_ : nullptr; }

 private:
  Play() = default;
  /// What a recompile publishes against: whether it waits for a deck's loop
  /// boundary (and which deck's), and whether its inputs changed since the last.
  struct DeckChange {
    bool at_boundary = false;
    std::uint32_t deck = 0;
    bool inputs_changed = false;
  };
  Outcome recompile_inner(const std::optional<Doc>& doc);
  /// The clock's view with the loop window in force.
  ClockView view_in_force(std::uint32_t clock) const;
  /// The recompile without a project: every hold let go, an empty graph
  /// published whose meters carry `meter_generation`.
  Outcome recompile_without_project(std::uint64_t meter_generation);
  /// Holds the samples of the scenes on the decks (a new package root lets
  /// every hold go first) and marks the wanted ones.
  void hold_samples(const Doc& doc, const std::vector<qor_model::uuid::Uuid>& active);
  /// Notes the decks' scenes and the compile's inputs, and starts the switch
  /// a single deck's scene change asks for.
  DeckChange note_decks(const Doc& doc, const LoadedLoop* perf_loop);
  /// The deck whose boundary the publication waits for: the one deck that
  /// changed its scene, else one a failed compile still owes.
  void choose_boundary(const std::array<std::optional<qor_model::uuid::Uuid>, 2>& deck_scenes, DeckChange& change);
  /// The scenes a switch at `deck`'s boundary plays until and after it, and
  /// for deck A the record of what plays now.
  void begin_switch(std::uint32_t deck, const std::optional<qor_model::uuid::Uuid>& previous_scene, bool had_inputs,
                    const std::optional<qor_compile::SceneLoop>& played_loop);
  /// Refreshes the store table for the scenes on the decks and the one a waiting switch plays.
  void refresh_table(const qor_model::types::Project& p, const std::vector<qor_model::uuid::Uuid>& active);
  /// Deck A's tempo and bar length, which the boundary events are told in.
  void note_boundary_bar(const Doc& doc);
  Outcome compile_and_publish(const Doc& doc, const LoadedLoop* perf_loop, const DeckChange& change,
                              std::chrono::steady_clock::time_point t1);
  /// A compile that failed: the samples it waits for, or its "compileFailed" notice.
  Outcome compile_failed(const qor_compile::CompileError& e, const DeckChange& change);
  /// Keeps the project of a published meter layout.
  void keep_layout(std::uint64_t layout, const qor_model::types::ProjectPtr& project);
  Outcome publish_on(qor_graph::desc::GraphDesc g, bool at_boundary, std::uint32_t clock);
  /// The compiled description with the cued arrangement laid over it and
  /// the configured output latencies inserted.
  qor_graph::desc::GraphDesc compose(qor_graph::desc::GraphDesc g);
  /// The handoff back to its start: none open, the decks own, nothing owed.
  void reset_handoff();
  /// Asks the realtime side to fade the output out; the fade's mark.
  std::uint64_t forget_states();
  bool output_faded(std::uint64_t mark) const;
  void error(std::string_view kind, std::string_view code, std::string why);
  void release_all();
  /// Drops the projects of meter layouts nothing uses any more.
  void prune_layouts();
  void sync_refs(const qor_model::types::Project& p, const std::vector<qor_model::uuid::Uuid>& active);
  void accept_compile(const qor_compile::Report& report, D9Basis basis, std::vector<UnheardItem> unheard);
  /// Binds the description's streamed clips to stream readers the graph control keeps.
  void bind_streams(qor_graph::desc::GraphDesc& g);
  /// The same for a joined switch: both graphs, keeping the streams of the clips still playing.
  void bind_joined(qor_graph::desc::GraphDesc& joined, qor_graph::desc::GraphDesc& next,
                   const std::set<qor_graph::desc::NodeId>& keep);
  /// The "clipOverBudget" notice of the streams a binding refused.
  void tell_refused(const qor_compile::streams::BindResult& bound);
  /// The tick's stream step: returned readers, ring pool, awaited streams; true when a stream was rebound.
  bool stream_tick();
  void deck_boundaries();
  /// The tick's wiring step: rewires the store when the wanted lists or the
  /// running structure changed, keeping the buffers the plans play wired.
  void rewire_tick();
  bool clock_awaited(std::uint32_t clock) const;
  /// The record of the graph that plays, for a deck-A switch.
  FromScene capture_from(qor_model::types::ProjectPtr project) const;
  /// The publication of a recompile while a deck-A switch waits: the old
  /// scene rebuilt and published at once, the new graph re-armed at the switch.
  Outcome publish_switching(qor_graph::desc::GraphDesc composed, const qor_compile::Report& report, const Doc& doc,
                            const qor_compile::samples::SampleSource& source, const qor_compile::CompileOptions& opt,
                            std::uint32_t deck, bool& rotation_told);
  /// Notes the scenes a published plan lays (for the meters' activity).
  void note_placed(std::uint64_t plan, std::set<qor_model::uuid::Uuid> scenes);
  void switch_tick(bool& ask);
  /// The tick's performance-deck step: the take-over of a queued loop.
  void perf_tick(bool& ask);
  /// The recompile's performance-deck step: drops loops of another deck-B
  /// scene; the loop the compile plays.
  const LoadedLoop* perf_in_use(const qor_model::session::Session& session);
  /// Reports the unheard list when it differs from the one reported last.
  void tell_unheard(std::vector<UnheardItem> list);
  /// Reports the zones over the wired budget of the accepted compile when
  /// they differ from the ones reported last.
  void tell_zone_budget();
  /// The store's wired budget; 0 without a store.
  std::uint64_t budget() const { return store_ ? store_->wire_budget() : 0; }
  /// The processor the control thread runs on, noted in the timing record
  /// (the first call raises the thread's quality of service).
  std::optional<unsigned> note_placement();
  static std::uint64_t since(std::chrono::steady_clock::time_point t);
  /// The number of the plan pending (a deferred one's number to come), else
  /// of the plan in force; none before the first.
  std::optional<std::uint64_t> plan_pending_or_in_force() const;
  /// The runs whose plan came into force (or whose device stopped) go out.
  void run_owed_tick();
  /// The plan a start waits for: `plan_pending_or_in_force`, less a plan
  /// that waits for the boundary of a running clock.
  std::optional<std::uint64_t> plan_a_start_waits_for() const;
  /// The device half of a deck start: during a fade the start waits for
  /// its end; a stopped device starts.
  void play_device();
  /// Rotor gates of tracks already heard start open; new ones closed.
  void preset_rotor_gates(qor_graph::desc::GraphDesc& g) const;

  Io io_;
  std::unique_ptr<qor_graph::control::Control> graph_;
  std::shared_ptr<qor_graph::control::RealtimeCell> cell_;
  qor_compile::streams::ClipBinder binder_;
  qor_compile::samples::StoreTable table_;
  std::unique_ptr<qor_audio::store::AudioStore> store_;
  std::shared_ptr<std::atomic<bool>> store_wake_ = std::make_shared<std::atomic<bool>>(false);

  std::string device_label_;
  HalOpener hal_opener_;
  double rate_hz_ = kDefaultRate;
  std::uint64_t block_frames_ = 512;
  std::uint64_t overloads_total_ = 0;
  std::optional<qor_ffi::coreaudio::ObjectId> default_device_id_;
  bool device_started_ = false, start_pending_ = false, reset_on_start_ = false;
  std::array<std::optional<std::uint64_t>, 3> pending_repositions_{};

  std::vector<qor_json::Value> notices_;
  std::vector<std::pair<std::string, qor_json::Value>> events_;

  std::map<std::pair<Hash, std::uint8_t>, Held> held;
  std::vector<std::pair<qor_model::types::ScenePtr, std::vector<std::pair<qor_model::types::BlobRef, std::uint8_t>>>>
      scene_refs_;
  std::map<Hash, std::uint64_t> player_files_;
  std::vector<Hash> wanted_, wanted_zones_;
  bool rewire_due_ = false, table_stale_ = true, samples_pending_ = false;
  std::vector<std::string> table_refs_;
  std::optional<std::filesystem::path> package_root_;

  std::array<std::optional<qor_model::uuid::Uuid>, 2> last_decks_{};
  std::optional<CompileInputs> last_inputs_;
  /// Per deck: the scene the latest published plan plays, and the one the plan
  /// in force plays while a boundary switch waits.
  std::array<std::optional<qor_model::uuid::Uuid>, 2> plan_scenes_{}, scenes_in_force_{};
  std::optional<FromScene> from_scene_;
  /// The project of the latest compile, which a switch records as what played.
  qor_model::types::ProjectPtr previous_project_;
  qor_compile::NoteMemo join_memo_;
  std::uint64_t join_deferrals_ = 0;
  std::optional<qor_model::uuid::Uuid> heard_scene_;
  /// The plan the realtime side ran at the last tick (0: none).
  std::uint64_t structure_seen_ = 0;
  std::uint64_t last_rearm_late_ = 0;
  /// The scenes of the graph a joined switch re-arms.
  std::set<qor_model::uuid::Uuid> rearm_placing_;
  std::optional<std::uint32_t> owed_boundary_;
  std::vector<qor_compile::NotCompiled> not_compiled_;
  std::vector<ZoneBudget> zone_budget_;
  std::optional<std::vector<UnheardItem>> last_unheard_;
  D9Basis unheard_basis_;
  std::shared_ptr<RecompileTimes> recompile_times_;
  /// The words of the record the running recompile fills.
  std::array<std::uint64_t, RecompileTimes::kWords> timing_{};
  std::optional<std::string> last_error_;
  std::vector<std::pair<std::uint64_t, qor_model::types::ProjectPtr>> layouts_;
  qor_compile::NoteMemo note_memo_;
  /// The scenes each recent plan plays, by plan number, oldest first.
  std::vector<std::pair<std::uint64_t, std::set<qor_model::uuid::Uuid>>> placed_;
  std::set<qor_model::uuid::Uuid> placing_;
  double boundary_bpm_ = 120, boundary_bar_frames_ = 0;
  std::uint64_t last_wrap_events_ = 0;
  std::uint64_t document_generation_ = 0;
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> fade_;

  PreviewPlayer preview_;
  std::optional<PlayTelemetry> telemetry_;

  std::uint64_t compose_setting_ = 0;
  std::optional<std::filesystem::path> store_hold_file_;
  std::uint32_t refuse_handover_plans_ = 0;
  /// Why the last recompile's plan was refused, when it was.
  std::optional<std::string> refused_;
  /// Devices are opened muted (their output written as silence).
  bool mute_ = false;
  std::optional<ArrCue> cue_;
  /// The arrangement's bus chains the last compile was given.
  std::shared_ptr<const std::map<qor_model::uuid::Uuid, qor_compile::BridgeSlot>> arr_bridges_;
  /// The latest composition failed (its notice is `last_error_`).
  bool compose_failed_ = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> arr_loop_;
  qor_graph::owners::Handoff handoff_;
  std::vector<WriteBack> owed_;
  /// The open handoff's start, and whether it still waits for a plugin-state receipt.
  std::chrono::steady_clock::time_point handoff_began_{};
  bool handoff_awaits_ = false;
  std::map<Hash, std::filesystem::path> arr_files_;
  std::vector<Hash> job_files_;
  PerfDeck perf_;
  bool perf_load_now_ = false;
  /// Per clock: the plan a run waits for (`run_with_plan`).
  std::array<std::optional<std::uint64_t>, 3> run_owed_;
  alt_rotation::AltRotation rotation_;
  /// The rotor plan of the latest joined publication, which a re-armed switch carries.
  alt_rotation::PlanPtr rotor_plan_;
};

}  // namespace qor_engine_core::play
