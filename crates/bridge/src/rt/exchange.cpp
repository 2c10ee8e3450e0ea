// The realtime block exchange of a hosted chain. Everything after `create`
// runs on the audio thread: no allocation, lock, wait or throw.

#include "qor_bridge/rt/exchange.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "qor_bridge/region.hpp"
#include "qor_ffi/clock.hpp"
#include "qor_ffi/sync_cell.hpp"

namespace qor_bridge::midi {

// The counts stand in for the note bits, so carry() must change both together. An all-notes-off
// clears the count, which is why the channel masks are tested as well.
bool MidiCarry::empty() const noexcept {
  if (all_sound_off != 0 || all_notes_off != 0) return false;
  for (std::size_t c = 0; c < 16; ++c)
    if (count[c] != 0 || sustain[c] != kNoSustain) return false;
  return true;
}

}  // namespace qor_bridge::midi

namespace qor_bridge::rt {

namespace {
// Fills the parameter cache at creation. unit() returns no NaN, so the bit comparison in
// write_params finds a difference for each target the first time.
constexpr float kQuietNan = std::bit_cast<float>(0x7FC00000u);

// NaN, infinities, zero and negative values give the fallback, so results can be used as divisors.
double positive_or(double v, double fallback) noexcept { return std::isfinite(v) && v > 0 ? v : fallback; }

// Clamps to 0..1. Negative zero also becomes +0.0f, which matters because write_params compares
// bit patterns and would see the two zeros as a change.
float unit(double v) noexcept {
  if (!(v > 0)) return 0.0f;  // NaN too
  return v < 1 ? static_cast<float>(v) : 1.0f;
}

}  // namespace

// An exponent of all ones means infinity or NaN. Testing the bits still works under compiler
// options that assume finite arithmetic.
bool finite_sample(float v) noexcept { return (std::bit_cast<std::uint32_t>(v) & 0x7F800000u) != 0x7F800000u; }

// Wraps a position at or past the loop end, and leaves positions before the loop start alone. With
// a loop of 100 to 400, 950 becomes 100 + 850 % 300 = 350, and 400 becomes 100. An end of 0 or an
// empty range means no loop.
std::uint64_t fold_into_loop(std::uint64_t pos, std::uint64_t start, std::uint64_t end) noexcept {
  if (end == 0 || start >= end || pos < end) return pos;
  return start + (pos - start) % (end - start);
}

std::array<std::pair<std::string_view, std::uint64_t>, AudioCounters::kNamed> AudioCounters::named() const noexcept {
  // Names pair with Counter values by index, so their order must follow the enumerators from 0.
  static constexpr std::array<std::string_view, kNamed> kNames{"bridgeLate",           "bridgeSilenced",
                                                               "bridgeDryPassed",      "bridgeBreakerOpens",
                                                               "bridgeDoorbellErrors", "bridgeMidiCarried",
                                                               "bridgeMidiDropped",    "bridgeMidiAllNotesOff",
                                                               "bridgeNonFinite",      "bridgeParamDeferred",
                                                               "bridgeSlotBypassed"};
  std::array<std::pair<std::string_view, std::uint64_t>, kNamed> out{};
  for (std::size_t i = 0; i < kNamed; ++i) out[i] = {kNames[i], get(static_cast<Counter>(i))};
  return out;
}

void ring_group(const region::ChildPage& page, std::uint32_t group, std::uint64_t value,
                AudioCounters& counters) noexcept {
  const std::uint32_t g = std::min<std::uint32_t>(group, 3);
  // The time stamp goes in before the bell value. A waiter that acquires the new bell value
  // therefore also sees this stamp.
  page.mapping()
      .u64(g * layout::page::kDoorbellStride + 8)
      .store(qor_ffi::clock::now_ticks(), std::memory_order_release);
  auto& bell = page.doorbell(g);
  bell.store(value, std::memory_order_seq_cst);
  // Taken after the bell store, so the ring tick counters measure the wake call alone.
  const std::uint64_t t0 = qor_ffi::clock::now_ticks();
  if (qor_ffi::bridge::sync::wake_all(bell)) counters.add(AudioCounters::DoorbellErrors);
  const std::uint64_t took = qor_ffi::clock::now_ticks() - t0;
  counters.add(AudioCounters::Rings);
  counters.add(AudioCounters::RingTicksTotal, took);
  counters.set(AudioCounters::RingTicksLast, took);
  if (took > counters.get(AudioCounters::RingTicksLongest)) counters.set(AudioCounters::RingTicksLongest, took);
}

// ---- creation ----

ChainState::ChainState(std::uint64_t identity, std::uint8_t depth, std::uint32_t param_count, FrameCount block_frames,
                       FrameCount fade_frames)
    : identity_(identity),
      block_(std::max<FrameCount>(block_frames, 1)),
      fade_(std::max<FrameCount>(fade_frames, 1)),
      depth_(depth == 0 ? 1 : std::min<std::uint8_t>(depth, 2)),
      ring_left_(std::size_t{4} * block_, 0.0f),
      ring_right_(std::size_t{4} * block_, 0.0f),
      param_cache_(param_count, kQuietNan) {}

// The one place that allocates: two rings of four blocks each and the parameter cache. Block and
// fade lengths of 0 are raised to 1, so no later modulo or division meets zero, and the depth is
// held to 1 or 2.
std::unique_ptr<ChainState> ChainState::create(std::uint64_t identity, std::uint8_t depth, std::uint32_t param_count,
                                               FrameCount block_frames, FrameCount fade_frames) {
  return std::unique_ptr<ChainState>(new ChainState(identity, depth, param_count, block_frames, fade_frames));
}

// ---- one visit ----

struct ChainState::Visit {
  // The references and spans are borrowed from the caller for a single call, so nothing in the
  // state may keep them.
  const ChainLink& link;
  const BlockContext& cx;
  std::span<float> left, right;
  std::span<const MidiEvent> events;
  std::span<const double> params;
  AudioCounters& counters;
  std::span<const ChaseSource> chase;
  const region::Region& region;
  const layout::Geometry& g;
  FrameCount n = 0;
  double rate = 48000;
};

// Handles one piece of a device block and returns true only for the piece that posts the block.
// The audio is processed in place, so the input has to be copied to the region before output()
// overwrites the same buffers.
bool ChainState::visit_chased(const ChainLink& link, const BlockContext& cx, std::span<float> left,
                              std::span<float> right, std::span<const MidiEvent> events, std::span<const double> params,
                              AudioCounters& counters, std::span<const ChaseSource> chase) noexcept {
  if (!link.region) return false;
  const region::Region& r = *link.region;
  Visit v{link, cx, left, right, events, params, counters, chase, r, r.geometry()};
  v.n = static_cast<FrameCount>(std::min<std::size_t>({cx.frames, left.size(), right.size()}));
  v.rate = positive_or(cx.rate, 48000);
  // A block may arrive in several pieces with the same id, and the per-block work runs on the
  // first one. The flag covers the very first visit, when there is no earlier id to compare with.
  if (!seen_block_ || cx.block_id != last_block_) block_start(v);

  // Input of the piece.
  if (posting_ && v.g.chIn > 0 && cx.offset < v.g.maxFrames) {
    const FrameCount m = std::min<FrameCount>(v.n, v.g.maxFrames - cx.offset);
    const auto half = r.half(next_);
    std::copy_n(left.data(), m, half.input(0).data() + cx.offset);
    if (v.g.chIn >= 2) std::copy_n(right.data(), m, half.input(1).data() + cx.offset);
  }

  // Loop and MIDI.
  loop_active_ = cx.loop_end != 0 && cx.loop_start < cx.loop_end;
  // Kept unfolded even when the loop is inactive; stage_piece reads them only when loop_active_ is
  // set.
  loop_start_ = cx.loop_start;
  loop_end_ = cx.loop_end;
  // Releases come before the new position's events, so an old note's off cannot cut a note struck
  // at the same frame. When no block is being posted they go to the carry instead.
  if (cx.jumped) release_midi(v, cx.offset, !cx.playing);
  if (cx.playing) stage_piece(v);

  output(v);

  // Only the piece that reaches the exact end of the block posts it. With 256 frames split into 96
  // and 160, the first piece stops here and the second has 96 + 160 == 256.
  if (!posting_ || cx.offset + v.n != cx.block_frames) return false;
  write_head(v, write_params(v));
  // Publishes the block. Audio, MIDI, parameters and head must all be written before this store,
  // because a reader that acquires the new number may use them at once.
  r.posted().store(next_, std::memory_order_seq_cst);
  // The frame count is kept with the sequence because block lengths can vary and collect() must
  // copy as many frames as were posted.
  if (queued_ < queue_.size()) queue_[queued_++] = {next_, cx.block_frames};
  ++next_;
  posting_ = false;
  return true;
}

// Decides once per block whether it will be posted. Results are collected or awaited first, then a
// depth change may happen, and the carried MIDI is written last, so that it precedes the block's
// own events.
void ChainState::block_start(Visit& v) noexcept {
  seen_block_ = true;
  last_block_ = v.cx.block_id;
  midi_written_ = 0;
  posting_ = false;
  chases_ = 0;
  const std::uint8_t requested = v.link.depth <= 1 ? 1 : 2;
  if (v.cx.block_frames > v.g.maxFrames) {
    // The region cannot carry the block: it goes as a late one would, so
    // the exchange waits for what is outstanding and then restarts with its
    // silence and fade-in instead of staying behind an open breaker.
    if (mode_ == Mode::Fresh) fresh(v);
    if (mode_ == Mode::Running) {
      mode_ = Mode::Waiting;
      // With nothing outstanding this is 0, which complete() accepts, so the next block that fits
      // restarts the exchange.
      awaited_ = queued_ > 0 ? queue_[queued_ - 1].sequence : 0;
      late_counted_ = true;
      depth_ = requested;
      v.counters.add(AudioCounters::BreakerOpens);
      v.counters.add(AudioCounters::Late);
    } else if (late_counted_) {
      v.counters.add(AudioCounters::Late);
    }
    open_breaker();
    return;
  }
  // The mode before fresh() is remembered so that a state which has just become Running or Waiting
  // is not also collected or awaited in the same block.
  const Mode entry = mode_;
  // Outside Running the depth can change directly, since the ring is refilled on restart. It must
  // be set before fresh() and await(), whose restart_ring() sizes the silence from it.
  if (entry != Mode::Running) depth_ = requested;
  if (entry == Mode::Fresh) fresh(v);
  if (mode_ == Mode::Running && entry == Mode::Running) collect(v);
  else if (mode_ == Mode::Waiting && entry == Mode::Waiting) await(v);
  if (mode_ != Mode::Running) return;
  // await() sets posting_ on the block that restarts, which skips the depth change here.
  if (!posting_) depth_change(v);
  posting_ = true;
  flush_carry(v);
}

// Joins a region that may have been used before. With 7 posted and 5 completed, the next sequence
// is 8 and the state waits for 7; with 0 posted it runs at once from sequence 1.
void ChainState::fresh(Visit& v) noexcept {
  const std::uint64_t p = v.region.posted().load(std::memory_order_acquire);
  next_ = p + 1;
  queued_ = 0;
  restart_ring(v.cx.offset);
  env_ = {};
  const std::uint64_t c = v.region.completed().load(std::memory_order_acquire);
  if (c < p) {
    mode_ = Mode::Waiting;
    awaited_ = p;
    late_counted_ = false;
    open_breaker();
  } else {
    mode_ = Mode::Running;
  }
  if (p != 0) discontinuity_ = true;
}

bool ChainState::complete(const region::Region& r, std::uint64_t seq) const noexcept {
  // Sequence 0 is never posted: a state suspended with nothing outstanding
  // owes nothing.
  if (seq == 0) return true;
  // The acquire load comes first, so the result is read after the completion that covers it. The
  // sequence in the result must match too, since the counter alone does not tell whose result the
  // half holds.
  return r.completed().load(std::memory_order_acquire) >= seq && r.half(seq).read_result().sequence == seq;
}

void ChainState::collect(Visit& v) noexcept {
  // A result is due only when a full depth of blocks is outstanding. At depth 2, the first two
  // blocks after a restart find nothing to collect and play the ring's initial silence.
  if (queued_ < depth_ || queued_ == 0) return;
  const Outstanding o = queue_[0];
  if (!complete(v.region, o.sequence)) {
    mode_ = Mode::Waiting;
    // Waits for the newest posted block, not the one that is late, so nothing is outstanding when
    // the ring restarts.
    awaited_ = queue_[queued_ - 1].sequence;
    depth_ = v.link.depth <= 1 ? 1 : 2;
    open_breaker();
    if (priming_) {
      // Nothing is heard through the chain while a start primes it: its
      // child is waited for, and the answers in time count again from 0.
      late_counted_ = false;
      prime_wait_ = true;
      prime_carried_ = false;
      prime_answers_ = 0;
      return;
    }
    late_counted_ = true;
    v.counters.add(AudioCounters::BreakerOpens);
    v.counters.add(AudioCounters::Late);
    return;
  }
  queue_[0] = queue_[1];
  --queued_;
  // Blocks posted before prime() do not count. Priming ends after kPrimeAnswers answers in time,
  // and a late one resets the count.
  if (priming_ && o.sequence >= prime_from_ && ++prime_answers_ >= kPrimeAnswers) priming_ = false;
  const auto half = v.region.half(o.sequence);
  const FrameCount frames = std::min(v.g.maxFrames, o.frames);
  const std::span<const float> a = half.output(0);
  // A single output channel feeds both sides.
  const std::span<const float> b = v.g.chOut >= 2 ? half.output(1) : half.output(0);
  const std::size_t size = ring_left_.size();
  bool bad = false;
  for (FrameCount i = 0; i < frames; ++i) {
    // Ring positions grow without wrapping and are reduced only for indexing, so read_ and
    // written_ can be compared directly.
    const std::size_t at = (written_ + i) % size;
    ring_left_[at] = a[i];
    ring_right_[at] = b[i];
    bad = bad || !finite_sample(a[i]) || !finite_sample(b[i]);
  }
  // One infinite or NaN sample silences the whole block on both sides. The frames still advance
  // written_, so the latency stays the same.
  if (bad) {
    for (FrameCount i = 0; i < frames; ++i) ring_left_[(written_ + i) % size] = ring_right_[(written_ + i) % size] = 0;
    v.counters.add(AudioCounters::NonFinite);
    v.counters.add(AudioCounters::Silenced);
  }
  if ((half.read_result().word & layout::kResultDry) != 0) v.counters.add(AudioCounters::SlotBypassed);
  written_ += frames;
}

void ChainState::await(Visit& v) noexcept {
  if (complete(v.region, awaited_)) {
    queued_ = 0;
    restart_ring(v.cx.offset);
    // Positions below the gap's length are silent, then the fade-in runs. At depth 2 with blocks
    // of 256 and a fade of 64, frames 0 to 511 are silent and 512 to 575 fade in.
    env_ = {true, 0, std::uint64_t{depth_} * block_, 0, fade_};
    mode_ = Mode::Running;
    breaker_ = false;
    discontinuity_ = true;
    prime_wait_ = prime_carried_ = false;
    posting_ = true;  // no depth change on the block that restarts
    return;
  }
  if (late_counted_) v.counters.add(AudioCounters::Late);
}

void ChainState::depth_change(Visit& v) noexcept {
  const std::uint8_t requested = v.link.depth <= 1 ? 1 : 2;
  // Waits until a running envelope has finished, because env_ describes only one transition, and
  // until the pipeline is filled for the present depth.
  if (requested == depth_ || env_.active || queued_ + 1 < depth_) return;
  std::uint64_t gap = block_;
  if (requested < depth_) {
    gap = queued_ > 0 && queue_[0].frames < block_ ? block_ - queue_[0].frames : 0;
    // Going to a smaller depth abandons the outstanding answer: it is not collected and is not
    // heard.
    queued_ = 0;
  }
  const std::size_t size = ring_left_.size();
  for (std::uint64_t i = 0; i < gap; ++i) ring_left_[(written_ + i) % size] = ring_right_[(written_ + i) % size] = 0;
  const std::uint64_t old = written_;
  written_ += gap;
  // The fade-out covers at most the old frames still unread. Going from depth 1 to 2 with 256
  // unread, blocks of 256 and a fade of 64, the last 64 old frames fade out, 256 are silent and 64
  // fade in.
  env_ = {true, old, gap, static_cast<FrameCount>(std::min<std::uint64_t>(old - read_, fade_)), fade_};
  depth_ = requested;
}

void ChainState::restart_ring(FrameCount offset) noexcept {
  // The ring counts from the device block's first frame, where the posted
  // block begins: a start on a later piece of the block reads from there.
  written_ = std::uint64_t{depth_} * block_;
  read_ = offset;
  std::fill(ring_left_.begin(), ring_left_.end(), 0.0f);
  std::fill(ring_right_.begin(), ring_right_.end(), 0.0f);
}

void ChainState::open_breaker() noexcept {
  // A second call while open must change nothing, or the fade would start again from a newer held
  // sample.
  if (breaker_) return;
  breaker_ = true;
  since_open_ = 0;
  held_out_ = last_out_;
}

void ChainState::suspend() noexcept {
  // A fresh state has posted nothing, and fresh() will work out what to wait for.
  if (mode_ == Mode::Fresh) return;
  mode_ = Mode::Waiting;
  awaited_ = queued_ > 0 ? queue_[queued_ - 1].sequence : 0;
  late_counted_ = false;
  prime_wait_ = prime_carried_ = false;
  posting_ = false;
  breaker_ = true;
  since_open_ = 0;
  // Cleared so that the next start does not fade from a sample heard before the stop. This is why
  // the breaker is set by hand here and not through open_breaker(), which would hold the last
  // output.
  last_out_ = held_out_ = {};
}

void ChainState::prime() noexcept {
  // Only blocks posted from now on tell that the child keeps up. A result
  // that was already late when the device stopped was counted then; the
  // start waits for it as for its own, and its child may still be waking.
  priming_ = true;
  prime_carried_ = mode_ == Mode::Waiting && late_counted_;
  prime_wait_ = prime_carried_;
  if (prime_carried_) late_counted_ = false;
  prime_from_ = next_;
  prime_answers_ = 0;
}

// Settles the counts that priming held back. If the start is still waiting for its child, the wait
// counts as late now, and await() goes on counting it for each further block.
void ChainState::end_priming(AudioCounters& counters) noexcept {
  if (!priming_) return;
  priming_ = false;
  if (mode_ == Mode::Waiting && prime_wait_) {
    late_counted_ = true;
    // A breaker open since before the start opened once.
    if (!prime_carried_) counters.add(AudioCounters::BreakerOpens);
    counters.add(AudioCounters::Late);
  }
  prime_wait_ = prime_carried_ = false;
}

// ---- output ----

float ChainState::gain_at(std::uint64_t r) const noexcept {
  // The gain depends on the ring position alone, so it does not matter how a block is split into
  // pieces.
  if (!env_.active) return 1.0f;
  if (r < env_.end) {
    if (env_.out == 0 || env_.end - r > env_.out) return 1.0f;
    // A raised cosine that reaches 0 on the last old frame. With out = 4 the gains are 0.854, 0.5,
    // 0.146 and 0; the fade-in below runs 0, 0.146, 0.5, 0.854 and then stays at 1.
    return static_cast<float>(0.5 -
                              0.5 * std::cos(static_cast<double>(env_.end - r - 1) * std::numbers::pi / env_.out));
  }
  if (r < env_.end + env_.gap) return 0.0f;
  const std::uint64_t k = r - env_.end - env_.gap;
  if (k < env_.in) return static_cast<float>(0.5 - 0.5 * std::cos(static_cast<double>(k) * std::numbers::pi / env_.in));
  return 1.0f;
}

void ChainState::output(Visit& v) noexcept {
  const FrameCount n = v.n;
  if (n == 0) return;
  float* out[2] = {v.left.data(), v.right.data()};
  if (breaker_) {
    const bool dry = v.link.dry == 1;
    const std::uint64_t k = since_open_;
    // The offset makes the first dry sample equal the last one heard. With 0.5 held and 0.2 dry it
    // is 0.3, so output starts at 0.5 and slides to the dry signal. It must be taken before the
    // loop overwrites the buffer.
    if (dry && k == 0)
      for (int c = 0; c < 2; ++c) dry_offset_[c] = held_out_[c] - out[c][0];
    for (FrameCount i = 0; i < n; ++i) {
      const double f = 1.0 - static_cast<double>(std::min<std::uint64_t>(k + i, fade_)) / fade_;
      for (int c = 0; c < 2; ++c)
        out[c][i] = dry ? out[c][i] + static_cast<float>(dry_offset_[c] * f) : static_cast<float>(held_out_[c] * f);
    }
    // Counted on the piece at offset 0, so a split block counts once.
    if (v.cx.offset == 0) v.counters.add(dry ? AudioCounters::DryPassed : AudioCounters::Silenced);
    // Saturates, because a wrap to 0 would look like a newly opened breaker and start the fade
    // again.
    since_open_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(k + n, 0xFFFFFFFFu));
  } else {
    const std::size_t size = ring_left_.size();
    for (FrameCount i = 0; i < n; ++i) {
      // Past the written frames the ring holds nothing of this chain's.
      const float gain = read_ < written_ ? gain_at(read_) : 0.0f;
      out[0][i] = gain * ring_left_[read_ % size];
      out[1][i] = gain * ring_right_[read_ % size];
      ++read_;
      // Switching the envelope off lets depth_change() act again.
      if (env_.active && read_ >= env_.end + env_.gap + env_.in) env_.active = false;
    }
  }
  // Kept in both branches so that a breaker opening at the next block can start from it.
  last_out_ = {out[0][n - 1], out[1][n - 1]};
}

// ---- parameters and head ----

std::uint32_t ChainState::write_params(Visit& v) noexcept {
  const auto half = v.region.half(next_);
  const auto records = half.params();
  std::uint32_t written = 0;
  std::uint64_t deferred = 0;
  const std::size_t targets = v.link.targets ? v.link.targets->size() : 0;
  const std::size_t count = std::min(param_cache_.size(), targets);
  for (std::size_t i = 0; i < count; ++i) {
    // A target without a supplied value is sent as 0.
    const float value = unit(i < v.params.size() ? v.params[i] : 0.0);
    if (std::bit_cast<std::uint32_t>(value) == std::bit_cast<std::uint32_t>(param_cache_[i])) continue;
    if (written < v.g.maxParams) {
      records[written++] = {(*v.link.targets)[i], value};
      // The cache changes only for values actually sent. With room for 64 and 100 changes, 36 are
      // deferred, still differ from the cache and are tried again in the next block, lower indexes
      // first.
      param_cache_[i] = value;
    } else {
      ++deferred;
    }
  }
  if (deferred != 0) v.counters.add(AudioCounters::ParamDeferred, deferred);
  return written;
}

void ChainState::write_head(Visit& v, std::uint32_t params) noexcept {
  const BlockContext& cx = v.cx;
  const double tempo = positive_or(cx.tempo.bpm, 120);
  std::uint32_t flags = cx.playing ? 17 : 16;
  if (cx.loop_end != 0) flags |= layout::kTransportLoop;
  if (discontinuity_) flags |= layout::kTransportDiscontinuity;
  // Cleared once used, so a discontinuity marks a single block.
  discontinuity_ = false;
  // The position given is that of the current, last piece; taking off its offset gives the block's
  // first frame. The test keeps the unsigned subtraction from wrapping.
  const std::uint64_t start = cx.sample_pos >= cx.offset ? cx.sample_pos - cx.offset : 0;
  const std::uint64_t s = fold_into_loop(start, cx.loop_start, cx.loop_end);
  // Frames to quarter notes: at 120 bpm and 48000 Hz, 24000 frames are 0.5 s, or 1 quarter.
  const auto quarters = [&](std::uint64_t frames) { return tempo * (static_cast<double>(frames) / v.rate) / 60.0; };
  const std::uint16_t num = std::max<std::uint16_t>(cx.tempo.numerator, 1);
  const std::uint16_t den = std::max<std::uint16_t>(cx.tempo.denominator, 1);
  const double origin = std::isfinite(cx.tempo.bar_origin_ppq) ? cx.tempo.bar_origin_ppq : 0.0;
  const double pos = quarters(s);
  // Bar length in quarters: 6/8 gives 6 * 4 / 8 = 3.
  const double bar = num * 4.0 / den;
  region::BlockHead h;
  h.sequence = next_;
  h.frames = cx.block_frames;
  h.transport = flags;
  h.midiCount = midi_written_;
  h.paramCount = params;
  h.timeSig = std::uint32_t{num} | (std::uint32_t{den} << 16);
  h.posQuarters = pos;
  h.tempo = tempo;
  h.posSeconds = static_cast<double>(s) / v.rate;
  h.posFrames = s;
  if (cx.loop_end != 0) {
    h.loopStart = cx.loop_start < cx.loop_end ? quarters(cx.loop_start) : 0.0;
    h.loopEnd = quarters(cx.loop_end);
  }
  // Rounds down to a bar line counted from the origin. With origin 0 and bars of 4, position 9.5
  // gives 8. At or before the origin, the origin itself is reported.
  h.barStart = origin < pos ? origin + bar * std::floor((pos - origin) / bar) : origin;
  h.hostStamp = 0;
  v.region.half(next_).write_head(h);
}

// ---- MIDI ----

namespace {
constexpr std::uint8_t kNoteOff = 0x80, kNoteOn = 0x90, kControl = 0xB0;
constexpr std::uint8_t kSustain = 64, kSostenuto = 66, kAllSoundOff = 120, kAllNotesOff = 123;

// The channel must be 0 to 15, since it is combined into the low half of the status byte.
std::array<std::uint8_t, 3> control(std::uint8_t ch, std::uint8_t cc, std::uint8_t value) {
  return {static_cast<std::uint8_t>(kControl | ch), cc, value};
}

/// Bridges a chase query's notes to the exchange's staging.
template <class F>
class SinkOf final : public ChaseSink {
 public:
  // Holds only a reference, so the callable must outlive the sink.
  explicit SinkOf(F& f) : f_(f) {}
  void note(ChaseNote n) noexcept override { f_(n); }

 private:
  F& f_;
};
}  // namespace

void ChainState::flush_carry(Visit& v) noexcept {
  if (carry_.empty()) return;
  const auto records = v.region.half(next_).midi();
  std::uint64_t events = 0;
  const auto put = [&](std::array<std::uint8_t, 3> m) {
    ++events;
    if (midi_written_ >= v.g.maxMidi) return;
    auto& r = records[midi_written_++];
    r = {};
    r.length = 3;
    std::copy(m.begin(), m.end(), r.bytes);
  };
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    const std::uint16_t bit = std::uint16_t(1u << ch);
    // An all-notes-off stands for the channel's single note-offs, so those are sent only without
    // it.
    if ((carry_.all_notes_off & bit) != 0) {
      put(control(ch, kAllNotesOff, 0));
    } else {
      for (std::uint8_t note = 0; note < 128; ++note)
        if ((carry_.notes[ch][note >> 6] >> (note & 63)) & 1u) put({static_cast<std::uint8_t>(kNoteOff | ch), note, 0});
    }
    if (carry_.sustain[ch] != midi::MidiCarry::kNoSustain) put(control(ch, kSustain, carry_.sustain[ch]));
    if ((carry_.all_sound_off & bit) != 0) put(control(ch, kAllSoundOff, 0));
  }
  v.counters.add(AudioCounters::MidiCarried, events);
  carry_.clear();
}

// Writes a message to the block being posted, or hands it to carry() when there is none or it is
// full. notes_ records what the child has been told to hold, which is what release_midi later
// ends.
void ChainState::stage_midi(Visit& v, FrameCount offset, std::array<std::uint8_t, 3> msg) noexcept {
  const std::uint8_t type = msg[0] & 0xF0, ch = msg[0] & 0x0F, note = msg[1] & 127;
  const bool note_off = type == kNoteOff || (type == kNoteOn && msg[2] == 0);
  const bool note_on = type == kNoteOn && msg[2] != 0;
  if (note_off) notes_.drop(note, ch);
  // A note already held is not struck again, so one note-off is enough to end it. Chased notes
  // rely on this too.
  if (note_on && notes_.held(note, ch)) return;
  // A pedal release is recorded even if it does not fit, because the carry keeps it. A pedal press
  // is recorded only once written, since the carry drops it.
  if (type == kControl && msg[1] == kSustain && msg[2] < 64) notes_.set_pedal(ch, false);
  if (posting_ && midi_written_ < v.g.maxMidi) {
    auto& r = v.region.half(next_).midi()[midi_written_++];
    r = {};
    r.frame = offset;
    r.length = 3;
    std::copy(msg.begin(), msg.end(), r.bytes);
    if (type == kControl && msg[1] == kSustain && msg[2] >= 64) notes_.set_pedal(ch, true);
    // Marked only after the write: a dropped note-on must not leave a release owed.
    if (note_on) notes_.hold(note, ch);
    return;
  }
  carry(v, msg);
}

// Keeps messages that end sound and drops the rest, such as note-ons and pedal presses, which
// would come too late in a later block.
void ChainState::carry(Visit& v, std::array<std::uint8_t, 3> msg) noexcept {
  const std::uint8_t type = msg[0] & 0xF0, ch = msg[0] & 0x0F, note = msg[1] & 127;
  const std::uint16_t bit = std::uint16_t(1u << ch);
  const bool note_off = type == kNoteOff || (type == kNoteOn && msg[2] == 0);
  if (type == kControl && msg[1] == kSustain) {
    if (msg[2] >= 64) v.counters.add(AudioCounters::MidiDropped);
    else carry_.sustain[ch] = msg[2];
  } else if (type == kControl && msg[1] == kAllSoundOff) {
    carry_.all_sound_off |= bit;
  } else if (type == kControl && msg[1] == kAllNotesOff) {
    carry_.all_notes_off |= bit;
    carry_.notes[ch] = {};
    carry_.count[ch] = 0;
  } else if (note_off) {
    auto& word = carry_.notes[ch][note >> 6];
    const std::uint64_t nb = std::uint64_t{1} << (note & 63);
    // A repeated off, or one already covered by all-notes-off, needs no further entry.
    if ((carry_.all_notes_off & bit) != 0 || (word & nb) != 0) return;
    if (carry_.count[ch] < midi::MidiCarry::kMaxNotes) {
      word |= nb;
      ++carry_.count[ch];
    } else {
      // Beyond the limit, the channel's single offs collapse into one all-notes-off, and clearing
      // bits and count together keeps empty() right.
      carry_.notes[ch] = {};
      carry_.count[ch] = 0;
      carry_.all_notes_off |= bit;
      v.counters.add(AudioCounters::MidiAllNotesOff);
    }
  } else {
    v.counters.add(AudioCounters::MidiDropped);
  }
}

void ChainState::release_midi(Visit& v, FrameCount offset, bool all_notes_off) noexcept {
  std::uint16_t met = 0;
  for (std::uint8_t note = 0; note < 128; ++note) {
    // Copied before staging, because each note-off staged below removes its channel from notes_.
    const std::uint16_t chans = notes_.channels(note);
    for (std::uint8_t ch = 0; ch < 16; ++ch) {
      if (((chans >> ch) & 1u) == 0) continue;
      stage_midi(v, offset, {static_cast<std::uint8_t>(kNoteOff | ch), note, 0});
      ++released_;
      // The pedals are released once per channel, after its first note-off. With notes 60 and 64
      // held on one channel, the order is off 60, sostenuto 0, sustain 0, off 64.
      if ((met >> ch) & 1u) continue;
      met |= std::uint16_t(1u << ch);
      stage_midi(v, offset, control(ch, kSostenuto, 0));
      stage_midi(v, offset, control(ch, kSustain, 0));
      if (all_notes_off) stage_midi(v, offset, control(ch, kAllNotesOff, 0));
      notes_.set_pedal(ch, false);
    }
  }
  // Catches channels whose pedal is down with no key held; the loop above cleared the pedals it
  // dealt with.
  for (std::uint8_t ch = 0; ch < 16; ++ch) {
    if (!notes_.pedal(ch)) continue;
    notes_.set_pedal(ch, false);
    stage_midi(v, offset, control(ch, kSustain, 0));
  }
}

void ChainState::stage_events(Visit& v, std::uint64_t from, std::uint64_t to, FrameCount at,
                              std::uint64_t base) noexcept {
  // Needs events sorted by position. The range includes its start and excludes its end, so
  // adjoining runs do not send an event twice.
  auto it = std::lower_bound(v.events.begin(), v.events.end(), from,
                             [](const MidiEvent& e, std::uint64_t p) { return e.position < p; });
  for (; it != v.events.end() && it->position < to; ++it)
    stage_midi(v, at + static_cast<FrameCount>(it->position - base), it->bytes);
}

void ChainState::stage_run(Visit& v, std::uint64_t from, std::uint64_t len, FrameCount at, bool chase_here) noexcept {
  if (len == 0) return;
  const bool sources = chase_here && !v.chase.empty();
  // At most two chases run per block, which bounds the work when a short loop wraps many times.
  // Further runs still play their own events.
  if (sources && chases_ >= 2) v.counters.add(AudioCounters::ChasesSkipped);
  if (!sources || chases_ >= 2) return stage_events(v, from, from + len, at, from);
  ++chases_;
  const std::uint64_t tenth = static_cast<std::uint64_t>(v.rate / 10000.0);
  // A tenth of a millisecond, rounded: 5 frames at 48000 Hz. The limit of len - 1 keeps the strike
  // inside the run.
  const std::uint64_t h = std::min<std::uint64_t>(len - 1, static_cast<std::uint64_t>(std::llround(v.rate / 10000.0)));
  // Events up to the strike go first, so a note they start is already held and its chased copy is
  // ignored.
  stage_events(v, from, from + h, at, from);
  const FrameCount strike = at + static_cast<FrameCount>(h);
  auto on = [&](ChaseNote n) {
    // The velocity is at least 1, because a note-on with velocity 0 means note-off.
    stage_midi(v, strike,
               {kNoteOn, static_cast<std::uint8_t>(n.note & 127), std::max<std::uint8_t>(n.velocity & 127, 1)});
    ++chased_;
  };
  for (std::size_t i = 0; i < v.chase.size() && i < 2; ++i) {
    const ChaseSource& src = v.chase[i];
    if (src.query != nullptr) {
      SinkOf<decltype(on)> sink(on);
      src.query->sounding(from, tenth, sink);
    } else {
      for (const ChaseNote& n : src.notes) on(n);
    }
  }
  stage_events(v, from + h, from + len, at, from);
}

void ChainState::stage_piece(Visit& v) noexcept {
  const BlockContext& cx = v.cx;
  // The previous piece stopped exactly at the loop end, so its notes are released at the first
  // frame of this one.
  if (ended_at_loop_end_) {
    ended_at_loop_end_ = false;
    release_midi(v, cx.offset, false);
  }
  if (!loop_active_) return stage_run(v, cx.timeline, v.n, cx.offset, true);
  std::uint64_t p = fold_into_loop(cx.timeline, loop_start_, loop_end_);
  FrameCount covered = 0;
  // Splits the piece at each loop end. In a loop of 100 to 400, 128 frames from 350 become 50
  // frames up to 400, a release, and 78 frames from 100.
  while (covered < v.n) {
    const std::uint64_t rest = v.n - covered;
    const std::uint64_t len = p < loop_end_ ? std::min<std::uint64_t>(rest, loop_end_ - p) : rest;
    stage_run(v, p, len, cx.offset + covered, true);
    covered += static_cast<FrameCount>(len);
    if (p + len != loop_end_) break;
    // The release is left to the next piece, because its frame would lie just past the end of this
    // one.
    if (covered >= v.n) {
      ended_at_loop_end_ = true;
      break;
    }
    release_midi(v, cx.offset + covered, false);
    p = loop_start_;
  }
}

}  // namespace qor_bridge::rt
