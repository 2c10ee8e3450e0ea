#pragma once
// The compiled, executable plan and what travels with it to the realtime side.
//
// A `Schedule` is a flat list of operations (`Node`) that the realtime block
// loop interprets by tag; each names its input buffers through a range of the
// input-reference list, writes one output buffer, reads its parameters from
// schedule-wide slots and its per-kind data from the tables below, and keeps
// its state in a slot of the running graph's state table. Tag catalogue
// (operands not listed are 0; "slot" is a parameter slot):
//
//   0 Sampler     a = sound list, b = note list                     state Sampler
//   1 Fader       small = pan law, a = volume slot, b = pan slot,
//                 c..d = VCA-list range or kNone pair,
//                 e = lane table or kNone, f = clock latency        state Fader
//   2 Meter       a = slot                                          state Meter
//   3 Vca         a = slot, b = VCA number                          none
//   4 Sum         (both summing kinds)                              Plain when faded
//   5 Output      small = output pair                               Plain when faded
//   6 Delay       a = delay frames, b = history slot or kNone       Delay
//   7 Bridge      small = flags, a = chain link, b = note list,
//                 c = first slot, d = slot count, e = ring or kNone Bridge
//   8 Silent                                                        Plain when faded
//   9 Clip        a = clip entry, b = first slot                    Clip
//  10 Clock       small = clock 0..2, a = first of 4 slots          none
//  11 Placed      a = placed table                                  Placed
//  12 LoopPlayer  a = loop file, b = slot                           none
//  13 OneShot     a = loop file, b = first of 5 slots               OneShot
//  14 LaneGain    a = lane points, b = slot, c = clock latency      LaneGain
//  15 Mute        a = slot                                          Mute
//  16 Hold        a = hold entry or kNone, b = first of 2 slots     Hold
//  17 Ducker      a = ducker, b = first of 3 slots, c = clock lat.  Ducker
//  18 Motion      a = motion, b = slot, c = clock latency           Motion
//  19 Compressor  a = first of 6 slots                              Compressor
//  20 Mix         a = first of 2 slots                              Plain when faded
//  21 Handover                                                      Handover
//  22 Rotor       a = first of 5 slots, b = rotor number            none
//  23 RotorGate   small, wide = gate values, a = clock latency,
//                 b = slot                                          RotorGate
//
// Buffer references are schedule-wide buffer numbers; kNone reads silence.
// Schedules are immutable once assembled and shared by reference count.
// State cells are made on the control thread and reach the realtime side
// inside a published plan's installs.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qor_ffi/locked_region.hpp"
#include "qor_graph/arrangement.hpp"
#include "qor_graph/desc.hpp"
#include "qor_graph/dsp.hpp"
#include "qor_graph/ducker.hpp"
#include "qor_graph/exchange.hpp"
#include "qor_graph/motion.hpp"
#include "qor_graph/rotor.hpp"
#include "qor_graph/units.hpp"

namespace qor_graph::schedule {

enum class KeyForm : std::uint16_t { Node = 0, Pdc = 1 };

/// Where an op's state lives across recompiles: a node's own state, or the
/// delay line in front of input `input` of a summing node.
struct StateKey {
  KeyForm form = KeyForm::Node;
  std::uint16_t input = 0;
  desc::NodeId node;
  static StateKey of_node(desc::NodeId n) { return {KeyForm::Node, 0, n}; }
  static StateKey pdc(desc::NodeId n, std::uint16_t input) { return {KeyForm::Pdc, input, n}; }
  bool operator==(const StateKey&) const = default;
};
std::string to_text(const StateKey& k);

namespace tag {
inline constexpr std::uint8_t kSampler = 0, kFader = 1, kMeter = 2, kVca = 3, kSum = 4, kOutput = 5, kDelay = 6,
                              kBridge = 7, kSilent = 8, kClip = 9, kClock = 10, kPlaced = 11, kLoopPlayer = 12,
                              kOneShot = 13, kLaneGain = 14, kMute = 15, kHold = 16, kDucker = 17, kMotion = 18,
                              kCompressor = 19, kMix = 20, kHandover = 21, kRotor = 22, kRotorGate = 23;
}

/// One operation of a schedule (plain data).
struct Node {
  StateKey state_key;
  desc::NodeId node;
  std::uint32_t in_start = 0, in_end = 0;
  std::uint8_t tag = 0;
  std::uint8_t small = 0;
  std::uint16_t wide = 0;
  std::uint32_t arg_a = 0, arg_b = 0, arg_c = 0, arg_d = 0, arg_e = 0, arg_f = 0;
  std::uint32_t out = kNone;
  std::uint32_t state = kNone;
  std::uint8_t fade = 0;
  std::uint8_t clock = 0;
  /// A retiring op's latency: the frames its output trails its sources, which
  /// it plays out before its fade so that nothing it already took in is lost.
  std::uint32_t lag = 0;
  bool operator==(const Node&) const = default;
};

/// What a Clip op plays: source, range, placement and stream sizing.
struct ClipEntry {
  desc::ClipSource source;
  FrameCount start = 0, end = 0;
  bool looping = false;
  std::optional<desc::ClipPlace> place;
  double ratio = 1.0;
  std::uint8_t fixed = 7;
  bool streamed = false;
  BlockFrames scratch = 0;
  std::uint64_t audio = 0;
  /// The placement's start and the clipped plan start; all ones without a placement.
  std::uint64_t anchor_start = ~0ull;
  std::uint64_t anchor_plan_start = ~0ull;
};

/// The notes a Sampler or Bridge chases at its clock's ranged loop start.
struct NodeChase {
  std::shared_ptr<const chase::ChaseIndex> index;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> at_start;
  std::vector<std::uint8_t> releases;
};

/// One plugin-chain ring: held until op `until`, at a capped block depth.
struct RingEntry {
  std::shared_ptr<const void> page;
  /// The exchange of the first chain on the page: it wakes the ring.
  std::shared_ptr<const bridge::Exchange> wake;
  std::uint32_t until = 0;
  std::uint8_t depth = 0;
};

struct HoldEntry {
  std::uint32_t op_start = 0, op_end = 0;
  std::uint32_t buf_start = 0, buf_end = 0;
  std::uint32_t op = 0;
};

/// A clock as the block runs it: its four parameter slots (running, run
/// count, position count, position), its lane latency, its loop (end 0: no
/// loop) and its tempo with the time-signature changes.
struct ScheduleClock {
  std::uint32_t param_slot = kNone;
  std::uint32_t latency = 0;
  FrameCount loop_end = 0;
  FrameCount loop_start = 0;
  Tempo tempo;
  std::shared_ptr<const std::vector<desc::MeterChange>> changes;
};

/// A rotor group for the realtime side: its op, first slot, alternates,
/// counter slot and mode, and the gates that follow it.
struct RotorEntry {
  std::uint32_t op = 0;
  std::uint32_t slot = 0;
  std::uint16_t count = 0;
  std::uint8_t counter = 0;
  std::uint8_t mode = 0;
  std::vector<std::uint32_t> gates;
};

/// A SumUnaligned's lane (or, with `post` set, the path an Output adds after it).
struct Lane {
  desc::NodeId sum;
  std::uint32_t latency = 0;
  std::uint16_t number = 0;
  std::uint8_t mask = 0;
  bool post = false;
  bool operator==(const Lane&) const = default;
};

struct Schedule {
  std::vector<Node> ops;
  std::vector<std::uint32_t> inputs;
  std::vector<std::uint32_t> vcas;

  std::vector<desc::SoundList> sounds;
  std::vector<desc::NoteList> notes;
  std::vector<std::shared_ptr<const lane::FaderLanes>> fader_lanes;
  std::vector<std::shared_ptr<const bridge::ChainLink>> links;
  std::vector<ClipEntry> clips;
  std::vector<std::shared_ptr<const arrangement::PlacedTable>> placed;
  std::vector<std::shared_ptr<const loop_player::LoopFile>> loop_files;
  std::vector<std::shared_ptr<const arrangement::LanePoints>> lane_points;
  std::vector<std::shared_ptr<const ducker::DuckerDesc>> duckers;
  std::vector<std::shared_ptr<const motion::MotionDesc>> motions;
  std::vector<NodeChase> chases;

  /// Every sample the schedule plays, sorted by id, one per id.
  std::vector<desc::SampleRef> samples;
  std::vector<RingEntry> rings;
  std::vector<RotorEntry> rotors;
  std::vector<HoldEntry> holds;
  std::vector<std::uint32_t> export_buffers;
  std::vector<Lane> lanes;
  std::array<ScheduleClock, 3> clocks{};

  std::uint32_t buffer_count = 0;
  std::uint32_t param_count = 0;
  std::uint32_t latency = 0;

  // Filled when a plan is completed.
  SampleRate sample_rate = 0;
  BlockFrames block_frames = 0;
  BlockFrames fade_frames = 0;
  std::shared_ptr<const std::vector<std::uint32_t>> handover_delays =
      std::make_shared<const std::vector<std::uint32_t>>();
  std::int32_t first_linked_bridge = -1;
  std::uint32_t settle_frames = 0;
  /// The meter layout of the description: its stamp and live counts per kind.
  desc::MeterShape meters;
  /// The Bridge op of the master monitor, whose chain the block's output
  /// passes through (kNone: none).
  std::uint32_t master_chain = 0xFFFFFFFFu;
  /// A removed master monitor's Bridge op while it crosses over to the new
  /// chain or back to the mix (kNone: none).
  std::uint32_t master_retiring = 0xFFFFFFFFu;
};

// ---- state cells -----------------------------------------------------------

namespace state {
inline constexpr std::size_t kSamplerVoices = dsp::kVoices;
struct Sampler {
  dsp::SamplerState play;
  /// The clock select of the last run (255 never), whether the last piece
  /// ended exactly at the loop end, and the loop the last run saw.
  std::uint8_t clock_select = 255;
  bool wrap_pending = false;
  bool has_loop = false;
  std::uint64_t loop_start = 0, loop_end = 0;
  std::uint64_t late_chases = 0;
  /// The event list the last run played, compared by identity only (a new
  /// plan's list is made while the old one is still held, so the two differ).
  const void* events = nullptr;
};
struct Fader {
  float volume = 0, pan = 0;
  std::uint32_t ramp_frames = 0;
  bool primed = false;
  dsp::FaderState gains = dsp::FaderState(0);
  /// The gain law's last inputs (volume, VCA offset, pan, law) and its
  /// gains: a fader that stands still computes its law once.
  struct Law {
    bool valid = false;
    std::uint8_t law = 0;
    std::uint64_t volume = 0, offset = 0, pan = 0;
    std::array<float, 2> gains{};
  } law;
};
struct Meter {
  float peak_l = 0, peak_r = 0;
  float hold_l = 0, hold_r = 0;
  std::uint32_t hold_count_l = 0, hold_count_r = 0;
  float ms_l = 0, ms_r = 0;
  std::uint32_t clips = 0;
};
struct Plain {};
/// Two channels of `frames` each (a power of two), touched in advance.
struct Delay {
  std::vector<float> line;
  std::uint32_t frames = 0;
  /// 1 when bound without a fade-in to an input delay, 0 when it fades in
  /// or runs in a render.
  std::uint8_t mode = 0;
  /// The line's write index, counts, delays and crossfade.
  dsp::DelayCore core;
};
struct Bridge {
  std::uint64_t instance = 0;
  std::uint32_t params = 0;
  /// The chain's exchange state (none without a plugin host's exchange).
  std::unique_ptr<bridge::ChainRt> rt;
  /// The clock select it last ran with (255 never).
  std::uint8_t clock_select = 255;
  /// The device start whose priming it took part in (0 none).
  std::uint64_t primed_for = 0;
};
/// A clip voice that fades out after a relocation, from where the main voice was.
struct ClipDrain {
  bool active = false;
  std::uint32_t left = 0;
  dsp::ClipRead read;
  /// The next timeline frame it plays.
  std::uint64_t frame = 0;
  /// A streamed clip's drain reads frames gathered when it started.
  std::uint64_t cursor = 0, gathered = 0;
  /// Started by a jump past the loop end: it plays on to the span's end.
  bool past_loop = false;
};
struct Clip {
  std::uint64_t audio = 0;
  bool streamed = false;
  std::uint32_t scratch = 0;
  std::uint64_t start = 0, plan_start = 0;
  std::unique_ptr<desc::StreamRead> reader;
  /// The main voice: its reader, whether it sounds, the next timeline frame
  /// it plays and the frames it has faded in (-1 before the first run).
  dsp::ClipRead main;
  bool active = false;
  std::uint64_t next_frame = 0;
  std::int32_t fade = -1;
  /// The time base's position key (its seek count) at the last run.
  std::uint64_t key = 0;
  std::array<ClipDrain, 2> drains{};
  /// A streamed clip's scratch: the gather (two halves) and the drains'
  /// gathered frames (a left and a right quarter per drain), touched in advance.
  std::vector<float> gather, drain_frames;

  /// Hands the main voice to a drain that fades out over the frames it had
  /// faded in; returns the drain's slot.
  std::size_t start_drain() noexcept;

  /// A stream-synced clip: its reader from the last reposition, that
  /// reposition's epoch (none before the first), the gate's ramp position
  /// and the frames its clock stood still, which it owes before it opens.
  dsp::ClipRead synced;
  std::optional<std::uint64_t> sync_epoch;
  std::uint32_t gate = 0;
  std::uint32_t owed = 0;
  /// Realtime: takes a reposition (epoch, read position) newer than the last;
  /// the epoch's advance (0 when nothing changed, and at the first).
  std::uint64_t sync(std::uint64_t epoch, std::uint64_t position) noexcept;
};
using LaneGain = arrangement::LaneGainState;
struct Mute {
  /// The open state of the last run: 0 closed, 1 open, 2 none yet.
  std::uint8_t open = 2;
  /// The fade: its length (the frames of the sub-block it began in) and how
  /// far open it stands, 0 (closed) to `length` (open). It runs on across
  /// runs and blocks, so a fade that begins inside a block, or that a plan
  /// adopted inside it splits, is still one straight line of that length.
  std::uint32_t length = 0, level = 0;
};
struct OneShot {
  std::uint64_t pos = 0;
  bool playing = false;
  /// The last trigger and reset numbers seen.
  std::uint64_t trigger = 0, reset = 0;
};
/// A placed-clip player's fades across jumps, stops and starts.
struct Placed {
  /// The timeline frame from which a fading-out old timeline continues.
  std::uint64_t anchor = 0;
  std::uint64_t seek = 0;
  /// The last timeline position rendered.
  std::uint64_t last = 0;
  /// Frames faded in, 0 to the fade length; −1 before the first run.
  std::int32_t faded = -1;
  bool fading_out = false;
};
struct Hold {
  float value = 0;
  std::uint64_t silent_frames = 0, sequence = 0, held_runs = 0, engagements = 0;
  bool active = false;
};
/// The ducker's amount at compile time, its smoother coefficient and the
/// envelope the processor runs.
struct Ducker {
  double amount = 0;
  double coef = 0;
  ducker::DuckerState duck;
};
using Motion = motion::MotionState;
struct Compressor {
  double env = 0;
  /// The detector and the envelope it drives.
  float detector = 0, envelope = 0;
};
struct Handover {
  float mix = 0;
  std::uint32_t position = 0;
  bool switched = false;
};
struct RotorGate {
  float gain = 0;
  rotor::RotorGateState gate;
};
}  // namespace state

using CellState = std::variant<state::Sampler, state::Fader, state::Meter, state::Plain, state::Delay, state::Bridge,
                               state::Clip, state::LaneGain, state::Mute, state::OneShot, state::Placed, state::Hold,
                               state::Ducker, state::Motion, state::Compressor, state::Handover, state::RotorGate>;

/// One slot's state: the kind's state and the fade words.
struct StateCell {
  CellState kind;
  std::uint32_t fade_start = 0;
  std::uint32_t fade_pos = 0;
  std::uint32_t fade_len = 0;
  std::uint8_t fresh = 0;
  std::uint8_t clear_a = 0, clear_b = 0;
  /// A bridge whose fade-in crosses over from its own dry input rather than
  /// from silence: its path played that input before the chain came in.
  std::uint8_t from_dry = 0;
};

enum class InstallMode : std::uint8_t { Fresh, GrowFrom };
std::string_view to_text(InstallMode m);

/// A cell bound to a state key in a slot.
struct Install {
  StateKey key;
  std::unique_ptr<StateCell> cell;
  std::uint32_t slot = 0;
  InstallMode mode = InstallMode::Fresh;
};

// ---- memory the realtime side touches --------------------------------------

/// Why scratch memory could not be made.
struct ScratchError {
  std::size_t bytes = 0;
  std::string why;
  /// "qor-graph scratch: {why}".
  std::string message() const;
};

/// Floats for the realtime side, locked when the system allows it and else
/// resident page by page.
class Scratch {
 public:
  /// Control thread: maps `count` floats filled with `fill` and locks them.
  /// A count whose byte size overflows is a programming fault; a refused
  /// mapping is an error the caller sees; a refused lock (or one beyond what
  /// the locked-memory limit leaves) keeps the memory unlocked, every page
  /// touched.
  [[nodiscard]] static std::expected<Scratch, ScratchError> wired(std::size_t count, float fill);
  float* data() const { return reinterpret_cast<float*>(region_.data()); }
  std::size_t size() const { return count_; }
  bool is_locked() const { return region_.is_locked(); }

 private:
  qor_ffi::os::LockedRegion region_;
  std::size_t count_ = 0;
};

/// One object the realtime side hands back for the control side to free.
struct GraveEntry {
  void* object = nullptr;
  void (*drop)(void*) = nullptr;
};
static_assert(sizeof(GraveEntry) == 16);

/// Control thread: an empty list with room for `n` entries, its memory touched.
std::vector<GraveEntry> graveyard(std::size_t n);

}  // namespace qor_graph::schedule
