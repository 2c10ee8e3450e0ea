// The realtime object's three clocks: gating of their parameters at
// sub-block starts, frame-exact advance with loop wraps, the wrap records and
// the sequenced counters the control side reads. Nothing here allocates,
// locks or waits.

#include <algorithm>
#include <atomic>
#include <bit>

#include "qor_graph/rt.hpp"

namespace qor_graph::rt {

namespace {

/// A parameter slot read as an unsigned integer: truncated, negative and NaN
/// read 0, a slot outside the table reads 0.
std::uint64_t clk_unsigned(std::span<const double> values, std::uint32_t slot) noexcept {
  if (slot >= values.size()) return 0;
  const double v = values[slot];
  // Written as a negation so that NaN takes this path too.
  if (!(v > 0.0)) return 0;
  // As a double this constant is 2^64. Converting a value that large to the integer type would be
  // undefined, so it saturates.
  if (v >= 18446744073709551615.0) return ~0ull;
  return static_cast<std::uint64_t>(v);
}

// Folds a position at or past the loop's end back by whole spans: with a loop of 100 to 200, 250
// becomes 100 + 150 % 100 = 150. A position before the end is left alone, even ahead of the loop's
// start, so playback can run into the loop.
std::uint64_t clk_into_loop(std::uint64_t p, const Loop& l) noexcept {
  if (!l.active() || p < l.end) return p;
  if (p < l.start) return p;
  const std::uint64_t span = std::max<std::uint64_t>(l.span(), 1);
  return l.start + (p - l.start) % span;
}

inline void clk_spin_hint() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// Sequence writer: odd, full fence, fields, even with release order.
template <class F>
void clk_sequenced(Word& seq, F&& fields) noexcept {
  // A plain read followed by a store, not an atomic increment, so each sequence allows one writer
  // at a time.
  const std::uint64_t s = seq.get();
  seq.set(s + 1);
  // Keeps the field stores from becoming visible ahead of the odd mark.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  fields();
  seq.v.store(s + 2, std::memory_order_release);
}

/// Sequence reader: up to four attempts; false when every one was torn.
template <class F>
bool clk_read(const Word& seq, F&& fields) noexcept {
  // The bound keeps a reader from spinning without end against a busy writer.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint64_t s = seq.v.load(std::memory_order_acquire);
    if (s & 1) {
      clk_spin_hint();
      continue;
    }
    // May fill the caller's copy with a torn mix, so the copy counts only if the check below
    // succeeds.
    fields();
    // Orders the field reads before the second look at the sequence; without it a late read could
    // escape the check.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (seq.v.load(std::memory_order_relaxed) == s) return true;
  }
  return false;
}

}  // namespace

// ---- counters -------------------------------------------------------------------

std::optional<ClockCounters::Position> ClockCounters::position_checked() const noexcept {
  Position p;
  const bool ok = clk_read(position_sequence, [&] {
    // The loop's end comes before its start in this aggregate; store_clocks passes its values in
    // the same order.
    p = {position.get(), loops.get(), origin.get(), loop_end.get(), loop_start.get()};
  });
  if (!ok) return std::nullopt;
  return p;
}

ClockCounters::Position ClockCounters::read_position() const noexcept {
  if (auto p = position_checked()) return *p;
  // A slightly torn value is harmless where this is read.
  return {position.get(), loops.get(), origin.get(), loop_end.get(), loop_start.get()};
}

std::optional<ClockCounters::Wraps> ClockCounters::wraps() const noexcept {
  Wraps w;
  const bool ok = clk_read(wrap_sequence, [&] { w = {total_wraps.get(), last_wrap_frame.get(), loop_number.get()}; });
  if (!ok) return std::nullopt;
  return w;
}

void ClockCounters::store_position(const Position& p) noexcept {
  clk_sequenced(position_sequence, [&] {
    position.set(p.position);
    loops.set(p.loops);
    loop_end.set(p.loop_end);
    loop_start.set(p.loop_start);
    origin.set(p.origin);
  });
}

void ClockCounters::store_wraps(const Wraps& w) noexcept {
  clk_sequenced(wrap_sequence, [&] {
    total_wraps.set(w.total);
    last_wrap_frame.set(w.last_frame);
    loop_number.set(w.loop_number);
  });
}

// ---- lag ------------------------------------------------------------------------

Tempo lag_tempo(const RunClock& k, const schedule::ScheduleClock& sc, std::uint32_t d) noexcept {
  if (d == 0) return k.tempo;
  const auto p = static_cast<std::int64_t>(k.position);
  // The lag folds back through the loop only after a first wrap. Before that, the frames behind
  // the clock are those leading up to the loop, not its tail.
  const std::int64_t q = lagged(p, d, k.loop.active() && k.loops > 0, k.loop_start, k.loop_end);
  Tempo t = sc.tempo;
  if (sc.changes && !sc.changes->empty()) {
    const auto& ch = *sc.changes;
    // A lag longer than the time played gives a negative frame, which is looked up as frame 0.
    const auto at = static_cast<std::uint64_t>(std::max<std::int64_t>(q, 0));
    // Finds the first change after the frame, so the one before it is in force. A change exactly
    // on the frame already counts.
    auto it = std::upper_bound(ch.begin(), ch.end(), at,
                               [](std::uint64_t f, const desc::MeterChange& m) { return f < m.frame; });
    // Ahead of the first change, that change's meter is used with bars counted from 0.
    if (it == ch.begin()) {
      t.numerator = ch.front().numerator;
      t.denominator = ch.front().denominator;
      t.bar_origin_ppq = 0;
    } else {
      --it;
      t.numerator = it->numerator;
      t.denominator = it->denominator;
      t.bar_origin_ppq = it->origin_ppq;
    }
  }
  // Changes carry no tempo: the clock's own holds.
  t.bpm = sc.tempo.bpm;
  return t;
}

// ---- the object's clocks ----------------------------------------------------------

const schedule::Schedule* Realtime::current_schedule() const noexcept {
  // A null result covers both no current graph and one without a payload; the callers test for it.
  if (!current_ || !current_.get()->has_payload()) return nullptr;
  return current_.get()->payload().schedule.get();
}

// Four consecutive slots hold the running flag, run sequence, seek sequence and position. A flag
// or position is taken over only when its sequence exceeds the last one applied, so reading the
// same table again changes nothing.
void Realtime::gate_clocks() noexcept {
  const schedule::Schedule* s = current_schedule();
  if (s == nullptr) return;
  const std::span<const double> v = current_.get()->payload().values;
  for (std::size_t c = 0; c < 3; ++c) {
    const schedule::ScheduleClock& sc = s->clocks[c];
    if (sc.param_slot == kNone) continue;
    const std::uint32_t first = sc.param_slot;
    // Saturates instead of wrapping, so an overflowing index cannot land on a low slot that
    // belongs to something else.
    const auto slot = [&](std::uint32_t k) { return first > ~0u - k ? ~0u : first + k; };
    const std::uint64_t running = clk_unsigned(v, slot(0));
    const std::uint64_t run_seq = clk_unsigned(v, slot(1));
    const std::uint64_t seek_seq = clk_unsigned(v, slot(2));
    const std::uint64_t pos = clk_unsigned(v, slot(3));
    Clock& k = clocks_[c];
    // The seek comes first, so that a start that comes with a reposition
    // starts from the new position.
    if (seek_seq > k.seek_sequence) {
      const std::uint64_t p = clk_into_loop(pos, Loop::of(sc));
      k.position = p;
      // Clearing the count also makes lag_tempo treat the frames behind the clock as lying before
      // the loop again.
      k.loops = 0;
      k.origin = p;
      k.seek_sequence = seek_seq;
    }
    if (run_seq > k.run_sequence) {
      k.running = running != 0;
      k.run_sequence = run_seq;
    }
  }
}

// Works out the wraps that the coming count frames will bring, from the positions as they stand
// before advance_clocks moves them. Running it after that call would miss those wraps.
void Realtime::advance_rotors(std::uint64_t base, std::uint64_t count) noexcept {
  const schedule::Schedule* s = current_schedule();
  if (s == nullptr || count == 0) return;
  for (std::size_t c = 0; c < 3; ++c) {
    const Loop l = Loop::of(s->clocks[c]);
    const Clock& k = clocks_[c];
    if (!l.active() || !k.running || k.position >= l.end) continue;
    const std::uint64_t r = l.end - k.position;
    // Reaching the end exactly on the last frame counts as a wrap, as it does in advance_clocks.
    if (r > count) continue;
    const std::uint64_t span = std::max<std::uint64_t>(l.span(), 1);
    // With a loop of 0 to 100, position 90 and a count of 250, r is 10 and extra is 240 / 100 = 2.
    // That makes 3 wraps, the last at base + 210.
    const std::uint64_t extra = (count - r) / span;
    const std::uint64_t w = extra + 1;
    WrapRecord& rec = wraps_[c];
    rec.total += w;
    rec.last_frame = base + r + extra * span;
    rec.loop_number = k.loops + w;
    rec.dirty = true;
    // Comes after the record is updated, because step_rotors takes its step frame from it.
    step_rotors(c, w);
  }
}

void Realtime::advance_clocks(std::uint64_t count) noexcept {
  if (count == 0) return;
  const schedule::Schedule* s = current_schedule();
  for (std::size_t c = 0; c < 3; ++c) {
    Clock& k = clocks_[c];
    if (!k.running) continue;
    std::uint64_t q = k.position + count;
    // Without a schedule a running clock still advances, just without a loop.
    if (s != nullptr) {
      const Loop l = Loop::of(s->clocks[c]);
      if (l.active() && q >= l.end) {
        const std::uint64_t span = std::max<std::uint64_t>(l.span(), 1);
        const std::uint64_t from = q >= l.start ? q - l.start : 0;
        // With a loop of 100 to 200, position 190 and a count of 30, q is 220 and from is 120: one
        // more loop, and the new position is 120.
        k.loops += from / span;
        q = l.start + from % span;
      }
    }
    k.position = q;
  }
}

// Catches clocks that already stand at or past the loop's end, for instance after the loop has
// moved, and does so for stopped clocks too. With a loop of 100 to 200 and a position of 350, the
// immediate form goes to 100 and counts 1 wrap; the other keeps the phase, going to 150 with 2
// wraps.
void Realtime::wrap_clocks(bool immediate, std::uint64_t frame) noexcept {
  const schedule::Schedule* s = current_schedule();
  if (s == nullptr) return;
  for (std::size_t c = 0; c < 3; ++c) {
    const Loop l = Loop::of(s->clocks[c]);
    Clock& k = clocks_[c];
    if (!l.active() || k.position < l.end) continue;
    std::uint64_t w = 1;
    if (immediate) {
      k.position = l.start;
    } else {
      const std::uint64_t span = std::max<std::uint64_t>(l.span(), 1);
      w = (k.position - l.start) / span;
      k.position = l.start + (k.position - l.start) % span;
    }
    k.loops += w;
    refit_[c] = true;
    WrapRecord& rec = wraps_[c];
    rec.total += w;
    rec.last_frame = frame;
    rec.loop_number = k.loops;
    rec.dirty = true;
    step_rotors(c, w);
  }
}

void Realtime::store_clocks() noexcept {
  const schedule::Schedule* s = current_schedule();
  for (std::size_t c = 0; c < 3; ++c) {
    const Clock& k = clocks_[c];
    ClockCounters& out = counters_->clocks[c];
    const std::uint64_t end = s ? s->clocks[c].loop_end : 0, start = s ? s->clocks[c].loop_start : 0;
    out.store_position({k.position, k.loops, k.origin, end, start});
    out.running.set(k.running ? 1 : 0);
    // All ones means that no boundary lies ahead.
    std::uint64_t next = ~0ull;
    // Converts the loop's end to the cursor's frame count: cursor 1000, end 500 and position 400
    // give 1100. The minimum keeps the boundary at least one frame ahead.
    if (s != nullptr && end != 0 && k.running) next = end + cursor_ - std::min(k.position, end - 1);
    out.next_boundary.set(next);
    out.seek_sequence.set(k.seek_sequence);
    out.run_sequence.set(k.run_sequence);
  }
}

void Realtime::step_rotors(std::size_t clock, std::uint64_t w) noexcept {
  if (w == 0) return;
  // Visits the set bits from the lowest up; m &= m - 1 clears the one just handled.
  for (std::uint64_t m = rotor_active_; m != 0; m &= m - 1) {
    rotor::RotorState& r = rotors_[static_cast<std::size_t>(std::countr_zero(m))];
    // A held rotor does not count the wraps it sits through either.
    if (r.clock != clock || r.held || r.steps <= 1) continue;
    const std::uint64_t t = r.step + w;
    // This is the step just before the new one, not the step held before the call. With 4 steps,
    // step 3 and 3 wraps, t is 6, so the previous step is 1 and the new one 2.
    r.prev_step = static_cast<std::uint16_t>((t - 1) % r.steps);
    r.step = static_cast<std::uint16_t>(t % r.steps);
    r.step_frame = wraps_[clock].last_frame;
    r.wraps += w;
    rotor_changed_ |= std::uint64_t{1} << std::countr_zero(m);
  }
}

void Realtime::gate_rotors(std::uint64_t frame) noexcept {
  const schedule::Schedule* s = current_schedule();
  if (s == nullptr) {
    rotor_active_ = 0;
    return;
  }
  const std::span<const double> v = current_.get()->payload().values;
  std::uint64_t active = 0;
  for (const schedule::RotorEntry& e : s->rotors) {
    // The range test comes first because the counter is used as a shift and an index. When entries
    // share a counter, the first one wins.
    if (e.counter >= rotor::kRotors || ((active >> e.counter) & 1)) continue;
    active |= std::uint64_t{1} << e.counter;
    rotor::RotorState& r = rotors_[e.counter];
    // At least 1, since the modulos below divide by it.
    const std::uint16_t steps = std::max<std::uint16_t>(e.count, 1);
    bool changed = false;
    if (r.steps != steps) {
      r.steps = steps;
      r.step %= steps;
      r.prev_step %= steps;
      changed = true;
    }
    r.clock = e.op < s->ops.size() ? static_cast<std::uint8_t>(clock_select(s->ops[e.op].clock)) : 0;
    const auto slot = [&](std::uint32_t k) { return e.slot > ~0u - k ? ~0u : e.slot + k; };
    // Either the low mode bit or a live parameter above one half holds the rotor; a slot outside
    // the table does not.
    r.held = (e.mode & 1) != 0 || (slot(3) < v.size() && v[slot(3)] > 0.5);
    if (slot(2) < v.size()) {
      const std::uint64_t seq = clk_unsigned(v, slot(2));
      if (seq > r.applied) {
        const std::uint64_t base = clk_unsigned(v, slot(0)) % steps;
        // A reset drops the wrap count and puts both steps on the base, with all ones as the frame
        // to say that no step has happened.
        if (slot(4) < v.size() && v[slot(4)] > 0.5) {
          r.wraps = 0;
          r.step = r.prev_step = static_cast<std::uint16_t>(base);
          r.step_frame = ~0ull;
        } else {
          const std::uint64_t ref = clk_unsigned(v, slot(1));
          // Adds the wraps made since the reference count to the base, so a request written a
          // little earlier still lands on the right step. With 8 steps, base 2, reference 10 and
          // 13 wraps, the result is step 5.
          const auto n = static_cast<std::uint16_t>((base + (r.wraps - ref) % steps) % steps);
          if (n != r.step) {
            r.prev_step = r.step;
            r.step = n;
            r.step_frame = frame;
          }
        }
        r.applied = seq;
        changed = true;
      }
    }
    if (changed) rotor_changed_ |= std::uint64_t{1} << e.counter;
  }
  // Replaces the whole mask, so rotors that the schedule no longer lists stop stepping.
  rotor_active_ = active;
}

// Writes out just the rotors and wrap records marked as changed, then clears the marks so that the
// next call skips them.
void Realtime::publish_wraps() noexcept {
  for (std::uint64_t m = rotor_changed_; m != 0; m &= m - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(m));
    const rotor::RotorState& r = rotors_[i];
    counters_->rotors.write(i, {r.step, r.wraps, r.step_frame, r.applied});
  }
  rotor_changed_ = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    WrapRecord& w = wraps_[c];
    if (!w.dirty) continue;
    counters_->clocks[c].store_wraps({w.total, w.last_frame, w.loop_number});
    w.dirty = false;
  }
}

// The order matters: the gates bring in new positions and rotor settings, the wrap then corrects
// positions against the loop and steps the rotors just gated, and the stores come last so that
// readers see the settled result.
void Realtime::sync_clocks() noexcept {
  if (current_schedule() == nullptr) return;
  gate_clocks();
  gate_rotors(cursor_);
  wrap_clocks(true, cursor_);
  store_clocks();
  publish_wraps();
}

// Running flags and applied sequences stay as they are, so a seek already applied is not applied
// again after the rewind.
void Realtime::rewind_clocks() noexcept {
  for (Clock& k : clocks_) k.position = k.loops = k.origin = 0;
  for (std::size_t i = 0; i < rotor::kRotors; ++i) {
    rotor::RotorState& r = rotors_[i];
    // All ones means there is no step frame to clear, so the rotor needs no new publication.
    if (r.step_frame == ~0ull) continue;
    r.prev_step = r.step;
    r.step_frame = ~0ull;
    rotor_changed_ |= std::uint64_t{1} << i;
  }
  store_clocks();
  publish_wraps();
}

}  // namespace qor_graph::rt
