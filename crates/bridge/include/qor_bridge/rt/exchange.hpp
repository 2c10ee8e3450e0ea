#pragma once
// The engine's realtime side of a hosted chain: the block exchange through
// the chain's shared region and the MIDI bookkeeping around it.
//
// Threads:
// - Control side: `ChainState::create` (the only allocation) and
//   `AudioCounters::named` (reads).
// - Realtime (the audio device thread): `visit_chased`, `suspend` and
//   `ring_group`. None of them allocates, locks, waits or throws; the child
//   is never waited for: a result missing when due opens the breaker.
//
// With the child the exchange shares the region words: a half's head and
// data are written before the posted sequence (seq_cst store); a result is
// trusted only after an acquire load of the completed sequence and a check
// of the half's result sequence. The link's depth and dry bytes are the
// supervisor's, read without locks.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qor_bridge/rt/link.hpp"

namespace qor_bridge::region {
class ChildPage;
}

namespace qor_bridge::rt {

using FrameCount = std::uint32_t;

/// The exchange's counters, written by the realtime thread only (one writer:
/// plain increments through atomics so that readers never tear).
class AudioCounters {
 public:
  enum Counter : std::uint32_t {
    Late,
    Silenced,
    DryPassed,
    BreakerOpens,
    DoorbellErrors,
    MidiCarried,
    MidiDropped,
    MidiAllNotesOff,
    NonFinite,
    ParamDeferred,
    SlotBypassed,
    // Beyond the named eleven:
    Rings,
    RingTicksTotal,
    RingTicksLast,
    RingTicksLongest,
    ChasesSkipped,
    Count
  };
  static constexpr std::size_t kNamed = 11;

  /// Realtime: adds `n` to counter `c` (single writer).
  void add(Counter c, std::uint64_t n = 1) noexcept {
    auto& v = v_[c];
    v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  void set(Counter c, std::uint64_t n) noexcept { v_[c].store(n, std::memory_order_relaxed); }
  /// Any thread: one counter's value.
  std::uint64_t get(Counter c) const noexcept { return v_[c].load(std::memory_order_relaxed); }
  /// Any thread: the eleven named counters in their order ("bridgeLate" first).
  std::array<std::pair<std::string_view, std::uint64_t>, kNamed> named() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, Count> v_{};
};

/// The graph's transport tempo and metre.
struct Tempo {
  double bpm = 120;
  std::uint16_t numerator = 4, denominator = 4;
  double bar_origin_ppq = 0;
};

/// One MIDI event of the graph, sorted by timeline position.
struct MidiEvent {
  std::uint64_t position = 0;
  std::array<std::uint8_t, 3> bytes{};
};

struct ChaseNote {
  std::uint8_t note = 0, velocity = 0;
};

/// Receives the notes of a chase query.
class ChaseSink {
 public:
  virtual void note(ChaseNote n) noexcept = 0;

 protected:
  ~ChaseSink() = default;
};

/// The notes of a chain sounding at a position (the graph's chase index).
class ChaseQuery {
 public:
  /// Realtime: calls `sink` for every note that starts before `position` and
  /// lasts beyond `position` + `span` (saturating).
  virtual void sounding(std::uint64_t position, std::uint64_t span, ChaseSink& sink) const noexcept = 0;

 protected:
  ~ChaseQuery() = default;
};

/// A chase source: a query, or (without one) a fixed list of notes.
struct ChaseSource {
  const ChaseQuery* query = nullptr;
  std::span<const ChaseNote> notes;
};

/// One piece of a device block as the graph visits it.
struct BlockContext {
  std::uint64_t block_id = 0;
  FrameCount offset = 0;                       ///< this piece's first frame in the device block
  FrameCount frames = 0;                       ///< this piece's frames
  FrameCount block_frames = 0;                 ///< the device block's frames
  std::uint64_t timeline = 0;                  ///< timeline position of the piece (events' clock)
  std::uint64_t sample_pos = 0;                ///< sample position of the piece (the head's)
  std::uint64_t loop_start = 0, loop_end = 0;  ///< end 0: no loop
  double rate = 48000;                         ///< not positive and finite: 48000
  Tempo tempo;                                 ///< bpm not positive and finite: 120
  bool playing = false;
  bool jumped = false;
};

/// For each note the channels holding it, and each channel's sustain pedal.
class HeldNotes {
 public:
  bool held(std::uint8_t note, std::uint8_t ch) const noexcept { return (mask_[note & 127] >> (ch & 15)) & 1u; }
  void hold(std::uint8_t note, std::uint8_t ch) noexcept { mask_[note & 127] |= std::uint16_t(1u << (ch & 15)); }
  void drop(std::uint8_t note, std::uint8_t ch) noexcept { mask_[note & 127] &= std::uint16_t(~(1u << (ch & 15))); }
  std::uint16_t channels(std::uint8_t note) const noexcept { return mask_[note & 127]; }
  bool pedal(std::uint8_t ch) const noexcept { return pedal_[ch & 15] != 0; }
  void set_pedal(std::uint8_t ch, bool down) noexcept { pedal_[ch & 15] = down ? 1 : 0; }

 private:
  std::array<std::uint16_t, 128> mask_{};
  std::array<std::uint8_t, 16> pedal_{};
};

}  // namespace qor_bridge::rt

namespace qor_bridge::midi {

/// What could not be delivered while no block was posted: note-offs (at most
/// 32 a channel, then an all-notes-off), a release of the sustain pedal and
/// the all-sound-off and all-notes-off controllers.
struct MidiCarry {
  static constexpr std::uint32_t kMaxNotes = 32;
  static constexpr std::uint8_t kNoSustain = 255;
  std::array<std::array<std::uint64_t, 2>, 16> notes{};
  std::array<std::uint8_t, 16> count{};
  std::array<std::uint8_t, 16> sustain = filled();
  std::uint16_t all_sound_off = 0, all_notes_off = 0;

  bool empty() const noexcept;
  void clear() noexcept { *this = MidiCarry{}; }

 private:
  static constexpr std::array<std::uint8_t, 16> filled() {
    std::array<std::uint8_t, 16> a{};
    a.fill(kNoSustain);
    return a;
  }
};

}  // namespace qor_bridge::midi

namespace qor_bridge::rt {

/// `pos` folded into the loop [start, end) once it reached the end; as it
/// is without a loop (end 0, or start not before end).
std::uint64_t fold_into_loop(std::uint64_t pos, std::uint64_t start, std::uint64_t end) noexcept;
/// False for a NaN or infinite sample (all exponent bits set).
bool finite_sample(float v) noexcept;

/// The notes of one run of `frames` frames from `timeline` (the events'
/// clock), as MIDI events in timeline order: with a loop (a start after 0,
/// before its end) the run is folded into it and each stretch of the loop is
/// taken once. `Note` has `frame`, `note`, `velocity` and `on`; a note-on of
/// velocity 0 is a note-off. What `out` cannot hold is counted in `dropped`.
/// The one reading of a graph's notes for a hosted chain, live or offline.
template <class Note>
std::size_t piece_events(std::uint64_t timeline, std::uint64_t frames, std::uint64_t loop_start, std::uint64_t loop_end,
                         std::span<const Note> notes, std::span<MidiEvent> out, std::uint64_t& dropped) noexcept {
  struct Range {
    std::uint64_t from = 0, to = 0;
  };
  std::array<Range, 8> ranges{};
  std::size_t nr = 0;
  const bool loop = loop_start != 0 && loop_start < loop_end;
  if (!loop) {
    ranges[nr++] = {timeline, timeline + frames};
  } else {
    std::uint64_t at = fold_into_loop(timeline, loop_start, loop_end);
    std::uint64_t covered = 0;
    while (covered < frames && nr < ranges.size()) {
      const std::uint64_t rest = frames - covered;
      const std::uint64_t len = at < loop_end ? std::min<std::uint64_t>(rest, loop_end - at) : rest;
      ranges[nr++] = {at, at + len};
      covered += len;
      if (at + len != loop_end) break;
      at = loop_start;
    }
    // A loop shorter than the run repeats its ranges: each event goes once.
    std::sort(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(nr),
              [](const Range& a, const Range& b) { return a.from < b.from; });
    std::size_t merged = 0;
    for (std::size_t i = 0; i < nr; ++i) {
      if (merged > 0 && ranges[i].from <= ranges[merged - 1].to) {
        ranges[merged - 1].to = std::max(ranges[merged - 1].to, ranges[i].to);
      } else {
        ranges[merged++] = ranges[i];
      }
    }
    nr = merged;
  }
  std::size_t count = 0;
  for (std::size_t r = 0; r < nr; ++r) {
    auto it = std::lower_bound(notes.begin(), notes.end(), ranges[r].from,
                               [](const Note& e, std::uint64_t f) { return e.frame < f; });
    for (; it != notes.end() && it->frame < ranges[r].to; ++it) {
      if (count == out.size()) {
        ++dropped;
        continue;
      }
      const bool on = it->on && it->velocity > 0;
      out[count++] = {it->frame,
                      {static_cast<std::uint8_t>(on ? 0x90 : 0x80), static_cast<std::uint8_t>(it->note & 127),
                       static_cast<std::uint8_t>(on ? std::min<std::uint8_t>(it->velocity, 127) : 0)}};
    }
  }
  return count;
}

/// Realtime: rings doorbell `group` (above 3: 3) of the child page: stamps
/// the time, stores `value` (seq_cst) and wakes every waiter. A refused wake
/// counts "bridgeDoorbellErrors"; the wake's time goes to the ring statistics.
void ring_group(const region::ChildPage& page, std::uint32_t group, std::uint64_t value,
                AudioCounters& counters) noexcept;

/// One hosted chain's exchange for one graph plan.
class ChainState {
 public:
  /// Control side: a fresh state; the return ring (4 blocks a channel) and
  /// the parameter cache are allocated and touched here.
  static std::unique_ptr<ChainState> create(std::uint64_t identity, std::uint8_t depth, std::uint32_t param_count,
                                            FrameCount block_frames, FrameCount fade_frames);

  /// Realtime: one piece of a device block. `left` and `right` hold the
  /// piece's input and receive its output. True when this call posted the
  /// device block (the caller then rings the link's group).
  bool visit_chased(const ChainLink& link, const BlockContext& cx, std::span<float> left, std::span<float> right,
                    std::span<const MidiEvent> events, std::span<const double> params, AudioCounters& counters,
                    std::span<const ChaseSource> chase = {}) noexcept;

  /// Realtime: stops exchanging until the newest posted block is complete;
  /// the breaker opens from silence.
  void suspend() noexcept;

  /// Realtime: a start warms the chain before anything is heard through it.
  /// Until the child has answered `kPrimeAnswers` blocks posted from now on
  /// in time, one after the other, a result missing when due is waited for
  /// as after `suspend` and not counted late, and so is one that was already
  /// late when the device stopped.
  void prime() noexcept;
  /// Realtime: no priming under way and no fade of the exchange's own.
  bool primed() const noexcept { return !priming_ && !env_.active; }
  /// Realtime: the start goes on without the chain. A result it still waits
  /// for since the priming is late from now on: counted here, once.
  void end_priming(AudioCounters& counters) noexcept;
  static constexpr std::uint32_t kPrimeAnswers = 2;

  std::uint64_t identity() const noexcept { return identity_; }
  std::uint8_t depth() const noexcept { return depth_; }
  bool breaker_open() const noexcept { return breaker_; }
  /// The next sequence number this state posts.
  std::uint64_t next_sequence() const noexcept { return next_; }
  /// Notes released at jumps and loop wraps, notes chased, chases skipped.
  std::uint64_t released_notes() const noexcept { return released_; }
  std::uint64_t chased_notes() const noexcept { return chased_; }

 private:
  enum class Mode : std::uint8_t { Fresh, Running, Waiting };
  struct Outstanding {
    std::uint64_t sequence = 0;
    FrameCount frames = 0;
  };
  struct Envelope {
    bool active = false;
    std::uint64_t end = 0, gap = 0;
    FrameCount out = 0, in = 0;
  };
  struct Visit;

  ChainState(std::uint64_t identity, std::uint8_t depth, std::uint32_t param_count, FrameCount block_frames,
             FrameCount fade_frames);

  void block_start(Visit& v) noexcept;
  void fresh(Visit& v) noexcept;
  void collect(Visit& v) noexcept;
  void await(Visit& v) noexcept;
  void depth_change(Visit& v) noexcept;
  void restart_ring(FrameCount offset) noexcept;
  void open_breaker() noexcept;
  bool complete(const region::Region& r, std::uint64_t seq) const noexcept;
  void flush_carry(Visit& v) noexcept;
  void stage_piece(Visit& v) noexcept;
  void stage_run(Visit& v, std::uint64_t from, std::uint64_t len, FrameCount at, bool chase_here) noexcept;
  void stage_events(Visit& v, std::uint64_t from, std::uint64_t to, FrameCount at, std::uint64_t base) noexcept;
  void stage_midi(Visit& v, FrameCount offset, std::array<std::uint8_t, 3> msg) noexcept;
  void carry(Visit& v, std::array<std::uint8_t, 3> msg) noexcept;
  void release_midi(Visit& v, FrameCount offset, bool all_notes_off) noexcept;
  void output(Visit& v) noexcept;
  float gain_at(std::uint64_t r) const noexcept;
  std::uint32_t write_params(Visit& v) noexcept;
  void write_head(Visit& v, std::uint32_t params) noexcept;

  std::uint64_t identity_;
  FrameCount block_;
  FrameCount fade_;
  std::uint8_t depth_;
  std::vector<float> ring_left_, ring_right_;
  std::uint64_t written_ = 0, read_ = 0;
  Envelope env_;
  Mode mode_ = Mode::Fresh;
  bool late_counted_ = false;
  std::uint64_t awaited_ = 0;
  std::uint64_t next_ = 0;
  std::array<Outstanding, 2> queue_{};
  std::uint32_t queued_ = 0;
  bool seen_block_ = false;
  std::uint64_t last_block_ = 0;
  bool posting_ = false;
  std::uint32_t midi_written_ = 0;
  bool breaker_ = false;
  std::uint32_t since_open_ = 0;
  std::array<float, 2> last_out_{}, held_out_{}, dry_offset_{};
  bool discontinuity_ = false;
  // Priming: whether it is under way, whether the state waits because of it
  // (and for a result already late before the start), the first sequence
  // whose answer counts, and the answers in time so far.
  bool priming_ = false, prime_wait_ = false, prime_carried_ = false;
  std::uint64_t prime_from_ = 0;
  std::uint32_t prime_answers_ = 0;
  std::vector<float> param_cache_;
  HeldNotes notes_;
  midi::MidiCarry carry_;
  bool loop_active_ = false;
  std::uint64_t loop_start_ = 0, loop_end_ = 0;
  bool ended_at_loop_end_ = false;
  std::uint32_t chases_ = 0;
  std::uint64_t chased_ = 0, released_ = 0;
};

}  // namespace qor_bridge::rt
