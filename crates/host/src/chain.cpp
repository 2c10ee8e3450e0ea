// The chain thread's block path: nothing here allocates, locks or waits,
// except the doorbell wait between blocks.
#include <fmt/format.h>
#include <time.h>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

#include "qor_bridge/layout.hpp"
#include "qor_ffi/alloc_guard.hpp"
#include "qor_ffi/process.hpp"
#include "qor_ffi/sync_cell.hpp"
#include "qor_ffi/thread.hpp"
#include "qor_ffi/time_constraint.hpp"
#include "qor_hc_sys/alloc_count.hpp"
#include "qor_hc_sys/crash.hpp"
#include "qor_host_child/chain.hpp"
#include "qor_host_child/runtime.hpp"

namespace qor_host_child::chain {

namespace layout = qor_bridge::layout;
namespace handover = qor_bridge::handover;
using handover::kFadeFrames;

namespace {

// Monotonic nanoseconds. They time each block and are subtracted from a doorbell's ring stamp, so
// that stamp has to count the same clock.
std::uint64_t now_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Flush-to-zero and denormals-are-zero while processors run.
struct Ftz {
#if defined(__x86_64__)
  unsigned saved = _mm_getcsr();
  Ftz() noexcept { _mm_setcsr(saved | 0x8040); }
  // The control word belongs to the thread, so the caller's denormal handling comes back when the
  // scope ends. On other processors the struct is empty and changes nothing.
  ~Ftz() { _mm_setcsr(saved); }
#endif
};

}  // namespace

// Takes the lock by spinning: 64 tries in a row, then one yield, and again. The chain thread does
// not use this for its processors; `process_block` tries once and gives the block up instead.
void WiredLock::lock() noexcept {
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (try_lock()) return;
#if defined(__x86_64__)
      _mm_pause();
#endif
    }
    std::this_thread::yield();
  }
}

bool WiredLock::try_lock() noexcept {
  std::uint32_t free = 0;
  // The strong exchange fails only when the word is really taken. A weak one may fail on a free
  // lock, which would cost `process_block` a block for no reason.
  return word_.compare_exchange_strong(free, 1, std::memory_order_acquire);
}

Chain::Chain(std::uint64_t key, double rate, bool render, qor_bridge::region::Region region,
             std::shared_ptr<const qor_bridge::region::ChildPage> page, std::vector<std::unique_ptr<SlotEntry>> slots,
             ThreadSettings settings)
    : key_(key),
      rate_(rate),
      render_(render),
      region_(std::move(region)),
      page_(std::move(page)),
      slots_(std::move(slots)),
      settings_(settings),
      fade_(handover::Fade::make()) {}

Chain::~Chain() {
  std::lock_guard lock(threadMu_);
  // Detaches instead of joining, so destruction does not wait for a thread that `stop_and_join`
  // gave up on.
  if (thread_.joinable()) thread_.detach();
}

// Allocates all that the block path writes to; `start` calls it before the thread exists. The
// banks are planar: channel c begins at c * maxFrames, so with 512 frames channel 1 begins at
// sample 512.
void Chain::make_scratch() {
  const auto& g = geometry();
  const qor_ffi::arena::Owner owner(qor_ffi::arena::RtArena::global(), 0);
  // At least two channels even for mono geometry, because the mono handling in `run_slots` uses
  // the first two.
  channels_ = std::max({g.chIn, g.chOut, 2u});
  const std::size_t bank = std::size_t{channels_} * g.maxFrames;
  bankA_ = qor_ffi::arena::ArenaSlice<float>::filled(owner, bank, 0.0f);
  bankB_ = qor_ffi::arena::ArenaSlice<float>::filled(owner, bank, 0.0f);
  linesA_ = qor_ffi::arena::ArenaSlice<std::span<float>>::make(owner, channels_, [&](std::size_t c) {
    return std::span<float>(bankA_.data() + c * g.maxFrames, g.maxFrames);
  });
  // The 16 extra entries hold the events that a transport reset puts before the block's own MIDI.
  midi_ = qor_ffi::arena::ArenaSlice<qor_hc_proc::MidiEvent>::filled(owner, std::size_t{g.maxMidi} + 16, {});
  midiCount_ = 0;
  faders_ = qor_ffi::arena::ArenaSlice<std::uint32_t>::make(owner, slots_.size(), [&](std::size_t i) {
    // A fader counts from 0 (plugin only) to kFadeFrames (dry only). Starting at the end that
    // matches `enabled` avoids a fade in the first block.
    return slots_[i]->enabled.load() ? 0u : kFadeFrames;
  });
  // Room for 1,048,576 words, which is 524,288 samples of two words each. `run` stops recording
  // when it is full, so push_back does not reallocate on the chain thread.
  if (settings_.keepSamples) samples_.reserve(1u << 20);
}

void Chain::start(const ChainArc& self) {
  make_scratch();
  rtLog_ = qor_log::rt::RtLog::create("hc-chain");
  std::lock_guard lock(threadMu_);
  try {
    thread_ = qor_ffi::os::start_thread(fmt::format("hc-chain-{}", key_), [self] { self->run(); });
  } catch (const std::exception&) {
    wire::die(70, "internal failure: the chain thread");
  }
}

// Asks the thread to end and waits at most `wait_ms`. A chain with no joinable thread counts as
// stopped, without samples. On a time-out the samples stay where they are, since the thread may
// still be adding to them.
Stopped Chain::stop_and_join(std::uint32_t wait_ms) {
  stop_.store(true);
  std::lock_guard lock(threadMu_);
  if (!thread_.joinable()) return Stopped{true, {}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // Polls `finished_` because a join has no time limit. The wakes cover the posted word and all
  // four doorbells, as the thread may wait on either kind, and are repeated because one sent just
  // before the thread goes to sleep is lost.
  while (!finished_.load()) {
    if (std::chrono::steady_clock::now() >= until) return Stopped{false, {}};
    (void)qor_ffi::bridge::sync::wake_all(region_.posted());
    if (page_)
      for (std::uint32_t g = 0; g < 4; ++g) (void)qor_ffi::bridge::sync::wake_all(page_->doorbell(g));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread_.join();
  return Stopped{true, std::move(samples_)};
}

// Copies a new non-zero probe token to the echo word, which shows that this thread is turning. It
// runs on each loop turn and after each block, so a long catch-up answers too.
void Chain::probe_echo() noexcept {
  const std::uint64_t token = region_.probe_token().load(std::memory_order_acquire);
  if (token != 0 && token != region_.probe_echo().load(std::memory_order_relaxed)) region_.probe_echo().store(token);
}

// Body of the chain thread: sets up its stack and scheduling, then processes posted blocks in
// order until stopped. Failing to wire the stack is reported but does not stop the chain.
void Chain::run() noexcept {
  qor_ffi::alloc_guard::prime_thread();
  qor_ffi::os::WiredRange stack;
  if (auto r = os::wire_stack_top(256 * 1024, stack)) {
    stackWired = *r;
  } else {
    stackUnwired = r.error().bytes;
    wire::say(fmt::format("chain {}: the stack's top was not wired ({}); it runs unwired", key_,
                          os::lock_error_text(r.error())));
  }
  if (render_) (void)qor_ffi::os::set_thread_qos_user_initiated();
  else if (settings_.timeConstraint) {
    // The configured period wins; otherwise it is the length of a full block: 512 frames at 48,000
    // Hz give about 10.67 ms. With neither a period nor a positive rate the result is 0 and no
    // time constraint is set.
    const double seconds = settings_.periodUs != 0 ? static_cast<double>(settings_.periodUs) / 1e6
                           : rate_ > 0             ? static_cast<double>(geometry().maxFrames) / rate_
                                                   : 0.0;
    // Clamped so the conversion stays defined for any configured period.
    const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, 1e9) * 1e9));
    if (period.count() > 0) (void)qor_ffi::bridge::set_time_constraint(period, period / 2, period);
  }

  // An allocation counter a test injected counts what each block allocates;
  // it is looked up here, before the realtime scope.
  const auto counter = qor_hc_sys::alloc_count::Counter::resolve();
  const auto scope = qor_ffi::alloc_guard::RealtimeScope::enter();
  // Resumes after the last block the region records as completed.
  std::uint64_t c = region_.completed().load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t g = std::min<std::uint32_t>(region_.ring_group().load(std::memory_order_acquire), 3);
    std::atomic<std::uint64_t>* bell = page_ ? &page_->doorbell(g) : nullptr;
    // The bell is read before the posted count. If a block is posted and rung after this read, the
    // bell no longer equals `d` and the wait below returns at once. In the opposite order that
    // ring could be missed until the time-out.
    const std::uint64_t d = bell != nullptr ? bell->load(std::memory_order_acquire) : 0;
    const std::uint64_t h = region_.posted().load(std::memory_order_acquire);
    probe_echo();
    if (stop_.load()) break;
    if (c < h) {
      // Wake-up samples are taken only when a wake, not a catch-up turn, led to the block. Each is
      // a pair: the bell's value and the nanoseconds since it was rung.
      if (lastWaitWoke_ && settings_.keepSamples && page_ != nullptr) {
        const std::uint64_t stamp = page_->rung_at(g);
        const std::uint64_t now = now_ns();
        if (stamp != 0 && stamp < now && samples_.size() + 2 <= samples_.capacity()) {
          samples_.push_back(d);
          samples_.push_back(now - stamp);
        }
      }
      lastWaitWoke_ = false;
      // Works off the whole backlog in order: with c = 5 and h = 7 it runs blocks 6 and 7. `stop_`
      // is looked at again only after the last of them.
      for (std::uint64_t n = c + 1; n <= h; ++n) {
        if (counter) counter->arm();
        process_block(n);
        if (counter) counter->disarm();
      }
      c = h;
      continue;
    }
    // Render and parked chains, and those without a page, sleep on their own posted word; the
    // others sleep on their ring group's doorbell. The 250 ms limit makes the loop read the group,
    // `parked` and `stop_` again even without a wake.
    const bool on_posted = render_ || parked.load(std::memory_order_acquire) || bell == nullptr;
    const bool timed_out = on_posted ? qor_ffi::bridge::sync::wait_timeout(region_.posted(), h, timespec{0, 250000000})
                                     : qor_ffi::bridge::sync::wait_timeout(*bell, d, timespec{0, 250000000});
    if (!timed_out) {
      lastWaitWoke_ = true;
      // Woken although this chain has no new block.
      if (page_ && region_.posted().load(std::memory_order_acquire) == h) page_->idle_wakeups().fetch_add(1);
    }
  }
  // Must stay the last step: once it is set, `stop_and_join` joins and moves the samples out.
  finished_.store(true);
}

// Runs one block: parameters, input and MIDI from the region's half for `n`, then the slots in
// place in bank A, then output, timing and result.
void Chain::process_block(std::uint64_t n) noexcept {
  const std::uint64_t t0 = now_ns();
  const auto& g = geometry();
  const auto half = region_.half(n);
  const auto head = half.read_head();
  // The header's counts are cut to the geometry, because the banks and arrays were sized from it.
  const std::uint32_t frames = std::min(head.frames, g.maxFrames);

  // Parameters.
  const std::uint32_t np = std::min(head.paramCount, g.maxParams);
  const auto params = half.params();
  for (std::uint32_t i = 0; i < np; ++i) {
    // The target packs the slot in the top 8 bits and the parameter index in the lower 24:
    // 0x02000005 is parameter 5 of slot 2. Unknown slots, empty slots and indexes out of range are
    // skipped.
    const std::uint32_t s = params[i].target >> 24, index = params[i].target & 0xFFFFFF;
    if (s >= slots_.size()) continue;
    SlotEntry& e = *slots_[s];
    if (!e.plugin || index >= e.paramCount) continue;
    e.plugin->set_param(index, params[i].value);
    e.rtParamWrites.fetch_add(1);
  }

  // Input.
  for (std::uint32_t ch = 0; ch < channels_; ++ch) {
    float* a = bankA_.data() + std::size_t{ch} * g.maxFrames;
    if (ch < g.chIn) std::copy_n(half.input(ch).data(), frames, a);
    else std::fill_n(a, g.maxFrames, 0.0f);
  }

  // MIDI.
  midiCount_ = 0;
  // A transport reset begins the block with controller 123, all notes off, on each of the 16 MIDI
  // channels at frame 0.
  if ((head.transport & layout::kTransportReset) != 0)
    for (std::uint32_t ch = 0; ch < 16; ++ch)
      midi_[midiCount_++] = qor_hc_proc::MidiEvent::short_event(0, 0xB0 | ch | (123u << 8));
  const std::uint32_t nm = std::min(head.midiCount, g.maxMidi);
  const auto midi = half.midi();
  for (std::uint32_t i = 0; i < nm && midiCount_ < midi_.size(); ++i) {
    if (midi[i].length == 0) continue;
    qor_hc_proc::MidiEvent e;
    std::copy_n(midi[i].bytes, 16, e.bytes.begin());
    // Late events move to the last frame: frame 700 in a 512-frame block becomes 511.
    e.frame = frames == 0 ? 0 : std::min(midi[i].frame, frames - 1);
    e.length = static_cast<std::uint8_t>(std::min<std::uint32_t>(midi[i].length, 16));
    midi_[midiCount_++] = e;
  }
  // Stable and in place: std::stable_sort takes a temporary buffer from the heap.
  for (std::size_t i = 1; i < midiCount_; ++i) {
    // Only a strictly later frame is shifted, so events of the same frame keep their order and the
    // reset's note-offs stay ahead of notes at frame 0.
    const qor_hc_proc::MidiEvent e = midi_[i];
    std::size_t j = i;
    for (; j > 0 && midi_[j - 1].frame > e.frame; --j) midi_[j] = midi_[j - 1];
    midi_[j] = e;
  }

  const qor_hc_proc::TimeInfo time{head.posQuarters, head.tempo,      head.loopStart, head.loopEnd,
                                   head.barStart,    head.posSeconds, head.posFrames, head.timeSig,
                                   head.transport,   head.hostStamp,  head.hostStamp};

  std::uint32_t result = layout::kResultProcessed;
  // One try, no waiting. If another thread holds the processors, or they are not prepared, the
  // block comes out silent and marked as not processed.
  const bool taken = procsLock.try_lock();
  if (frames > 0) {
    if (taken && procs.prepared) {
      Ftz ftz;
      run_slots(frames, head.transport, time, result);
    } else {
      // Bank A still holds the input here, which would otherwise reach the output.
      std::fill_n(bankA_.data(), bankA_.size(), 0.0f);
      result = layout::kResultNotProcessed;
    }
  }
  if (taken) procsLock.unlock();

  for (std::uint32_t ch = 0; ch < g.chOut; ++ch)
    std::copy_n(bankA_.data() + std::size_t{ch} * g.maxFrames, frames, half.output(ch).data());

  const std::uint64_t elapsed = now_ns() - t0;
  const double period_d = std::max<std::uint32_t>(frames, 1) / rate_ * 1e9;
  const std::uint64_t period = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(period_d));
  // Each bucket is 5% of the block's duration, and bucket 15 takes everything from 75% up. For 512
  // frames at 48,000 Hz, 4 ms of work falls in bucket 7.
  region_.load_bucket(std::min<std::uint64_t>(elapsed * 20 / period, 15)).fetch_add(1);
  if (rtLog_) {
    rtLog_->log(qor_log::vocab::Event::ChainBlock, key_, elapsed, frames, n);
    if (elapsed > period) rtLog_->log(qor_log::vocab::Event::ChainSlow, key_, elapsed, period, frames, n);
  }

  // Output and result are written before `completed`, so whoever sees `n` there finds both in
  // place. The elapsed time saturates at 32 bits, about 4.29 s.
  half.write_result({n, result, static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed, 4294967295u))});
  region_.blocks_done().fetch_add(1);
  region_.completed().store(n);
  if (render_) (void)qor_ffi::bridge::sync::wake_one(region_.completed());
  probe_echo();
}

// Runs the slots in series, each reading and replacing bank A, with the dry signal in bank B. The
// caller holds `procsLock`.
void Chain::run_slots(std::uint32_t frames, std::uint32_t transport, const qor_hc_proc::TimeInfo& time,
                      std::uint32_t& result) noexcept {
  const auto& g = geometry();
  const std::uint32_t M = g.maxFrames;
  if (!procs.cells) return;
  for (std::size_t i = 0; i < slots_.size() && i < procs.cells->count; ++i) {
    SlotEntry& e = *slots_[i];
    if (!e.plugin) continue;
    auto& cell = procs.cells->cells[i];
    auto& side = procs.side[i];
    const auto d = handover::dispatch(side, cell, cell.state.load(std::memory_order_acquire), true);
    // Steady means that the handover asks for no fade of its own. Only then does the slot's enable
    // fader choose the mix; otherwise it keeps its position.
    const bool steady = d.p == 0 && d.a == kFadeFrames && d.direction == 0 && !d.dry_only;
    std::uint32_t p = d.p, a = d.a;
    std::int32_t dir = d.direction;
    bool full = false, fully_dry = false, fader_decides = false, run = d.run;
    bool need_dry = true;
    if (steady) {
      fader_decides = true;
      const bool on = e.enabled.load();
      std::uint32_t& f = faders_[i];
      if (on && f == 0) {
        full = true;
        need_dry = false;
      } else if (on) {
        p = f;
        dir = -1;
      } else if (f < kFadeFrames) {
        p = f;
        dir = +1;
      } else {
        fully_dry = true;
        p = kFadeFrames;
        dir = 0;
        // A fully dry slot without latency is not called. One with latency keeps running, though
        // its output is replaced by the dry signal.
        run = run && e.latency != 0;
      }
    }
    if (d.dry_only) fully_dry = true;

    // The dry signal, delayed by the plugin's latency.
    auto& delay = procs.delays[i];
    if (delay) {
      for (std::uint32_t ch = 0; ch < std::min(channels_, delay->channels()); ++ch) {
        float* ring = delay->channel(ch);
        const float* src = bankA_.data() + std::size_t{ch} * M;
        const std::uint32_t K = delay->capacity();
        // Written even when no dry signal is needed, so that a fade starting in a later block
        // finds the earlier samples.
        for (std::uint32_t j = 0; j < frames; ++j) ring[(delay->write_pos() + j) % K] = src[j];
      }
      if (need_dry) {
        const std::uint32_t lat = std::min(e.latency, delay->max_delay());
        if (e.latency > delay->max_delay() && !steady) {
          e.misaligned.fetch_add(1);
          e.misalignedTotal.fetch_add(1);
        }
        const std::uint32_t K = delay->capacity();
        for (std::uint32_t ch = 0; ch < channels_; ++ch) {
          float* dst = bankB_.data() + std::size_t{ch} * M;
          if (ch >= delay->channels()) {
            std::fill_n(dst, frames, 0.0f);
            continue;
          }
          const float* ring = delay->channel(ch);
          // Adding K keeps the unsigned subtraction from going below zero: with K = 8, write
          // position 0 and latency 3, frame 0 reads index 5.
          for (std::uint32_t j = 0; j < frames; ++j) dst[j] = ring[(delay->write_pos() + K + j - lat) % K];
        }
      }
      delay->advance(frames);
    } else if (need_dry) {
      std::fill_n(bankB_.data(), bankB_.size(), 0.0f);
    }

    if (run && cell.processor) {
      e.calls.fetch_add(1);
      // Stored as slot plus one, so that 0 can mean that no plugin is running.
      region_.running_slot().store(static_cast<std::uint32_t>(i + 1));
      const auto io = procs.io[i];
      const std::uint32_t in = io.ins, out = io.outs;
      float* c0 = bankA_.data();
      float* c1 = bankA_.data() + M;
      // A plugin with one input gets the mean of the first two channels: 1.0 and 0.5 become 0.75.
      // With one input and two outputs it gets the first channel unchanged.
      if (channels_ >= 2 && in == 1 && std::max(in, out) != 2)
        for (std::uint32_t j = 0; j < frames; ++j) c0[j] = (c0[j] + c1[j]) * 0.5f;
      for (std::uint32_t ch = in; ch < channels_; ++ch) std::fill_n(bankA_.data() + std::size_t{ch} * M, M, 0.0f);
      if ((transport & layout::kTransportReset) != 0) cell.processor->reset();
      const qor_hc_proc::DspBlock block{linesA_.data(), channels_,
                                        std::span<const qor_hc_proc::MidiEvent>(midi_.data(), midiCount_), &time,
                                        frames};
      qor_hc_sys::crash::enter_process(e.crumb.data(), e.crumb.size());
      if (!cell.processor->process(block)) result |= layout::kResultFailed;
      qor_hc_sys::crash::leave_process();
      for (std::uint32_t ch = out; ch < channels_; ++ch) std::fill_n(bankA_.data() + std::size_t{ch} * M, M, 0.0f);
      // A mono plugin's result is copied to the second channel, so the next slot again sees two.
      if (channels_ >= 2 && std::max(in, out) < 2) std::copy_n(c0, frames, c1);
      region_.running_slot().store(0);
    }

    // Mix the dry signal in.
    for (std::uint32_t ch = 0; ch < channels_; ++ch) {
      float* A = bankA_.data() + std::size_t{ch} * M;
      const float* B = bankB_.data() + std::size_t{ch} * M;
      if (d.dry_only) {
        std::copy_n(B, frames, A);
        continue;
      }
      if (full) continue;
      if (fully_dry && fader_decides) {
        std::copy_n(B, frames, A);
        continue;
      }
      for (std::uint32_t j = 0; j < frames; ++j) {
        const std::uint32_t k = std::min<std::uint32_t>(j, kFadeFrames);
        // `q` is the dry signal's place on the fade curve. From p = 100 with dir = -1, frame 30
        // has q = 70, and from frame 100 on q is 0 and the plugin's sample stays untouched. `w`
        // additionally fades the dry signal in from position `a`.
        const std::int64_t qq = static_cast<std::int64_t>(p) + static_cast<std::int64_t>(k) * dir;
        const auto q = static_cast<std::uint32_t>(std::clamp<std::int64_t>(qq, 0, kFadeFrames));
        const float w = fade_.gain[std::min<std::uint32_t>(k + a, kFadeFrames)];
        if (q == 0) continue;
        if (q == kFadeFrames) A[j] = B[j] * w;
        else A[j] = B[j] * fade_.gain[q] * w + (1 - fade_.gain[q]) * A[j];
      }
    }
    if (fader_decides) {
      // Carries the fade into the next block, so it may span several short ones: from 100, a
      // 64-frame block moving toward the plugin leaves 36.
      const std::int64_t moved = static_cast<std::int64_t>(p) + static_cast<std::int64_t>(frames) * dir;
      faders_[i] = static_cast<std::uint32_t>(std::clamp<std::int64_t>(moved, 0, kFadeFrames));
    }
    if (d.dry_only) {
      if (d.run) cell.release();
    } else {
      handover::after_block(side, cell, d, frames);
    }
    // Heard through a fade or dry, by the handover or by the slot's fader.
    if (p != 0 || d.dry_only || dir == +1) {
      result |= layout::kResultDry;
      e.bypassed.fetch_add(1);
      e.bypassedTotal.fetch_add(1);
    }
  }
  // One failed slot mutes the whole chain for this block. Doing it after the loop lets the later
  // slots still run and their fades move on.
  if ((result & layout::kResultFailed) != 0) std::fill_n(bankA_.data(), bankA_.size(), 0.0f);
}

}  // namespace qor_host_child::chain
