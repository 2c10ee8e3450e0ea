// The three clocks: run, stop, reposition, and what the listener hears.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "qor_engine_core/playback/play.hpp"
#include "qor_log/record.hpp"

namespace qor_engine_core::play {

namespace {

void check_clock(std::uint32_t c) {
  if (c > 2) qor_ffi::programming_fault("clock index above 2");
}

std::uint64_t wrap_into(std::uint64_t r, std::uint64_t end, std::uint64_t start) {
  if (end == 0 || r < end) return r;
  const std::uint64_t s = start < end ? start : 0;
  return s + (r - s) % (end - s);
}

}  // namespace

std::uint64_t heard_of(const ClockView& v, std::uint32_t latency) {
  if (v.stale) return wrap_into(v.requested, v.loop_end, v.loop_start);
  const std::uint64_t p = v.position, L = latency, e = v.loop_end, s = v.loop_start;
  if (L == 0) return p;
  if (s < e && v.wraps > 0 && p >= s) {
    if (p - s >= L) return p - L;
    const std::uint64_t d = (L - (p - s)) % (e - s);
    return d == 0 ? s : e - d;
  }
  const std::uint64_t back = p > L ? p - L : 0;
  const std::uint64_t floor = v.wraps == 0 ? std::min(p, v.reposition_frame) : 0;
  return std::max(back, floor);
}

DeckHeard musical(std::uint64_t heard, std::uint64_t wraps, std::uint64_t e, std::uint64_t s, double tempo,
                  std::uint16_t num, std::uint16_t den, double rate) {
  DeckHeard h;
  h.frame = heard;
  h.wraps = wraps;
  if (e <= s) return h;
  std::uint64_t a = heard > s ? heard - s : 0;
  if (a >= e - s) a %= (e - s);
  h.phase = static_cast<double>(a) / static_cast<double>(e - s);
  const double n = std::max<double>(num, 1), d = std::max<double>(den, 1);
  const double t = std::isfinite(tempo) && tempo > 0 ? tempo : 120.0;
  const double per_bar = (n * 4.0 / d) * 60.0 * rate / t;
  if (!(per_bar > 0) || !std::isfinite(per_bar)) return h;
  const double bars = std::max(std::round(static_cast<double>(e - s) / per_bar), 1.0);
  const double pos = bars * h.phase;
  const auto sat = [](double v) {
    return v >= 4294967294.0 ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(v) + 1;
  };
  h.bar = sat(std::floor(pos));
  h.beat = sat(std::floor(std::fmod(pos * n, n)));
  return h;
}

bool Play::clock_running(std::uint32_t clock) const {
  check_clock(clock);
  // A run that waits for its plan was asked for and answered: it counts.
  return graph_->clock_record(clock).running || run_owed_[clock].has_value();
}

void Play::play() { deck_play(0); }

void Play::deck_play(std::uint32_t clock) {
  run_with_plan(clock);
  play_device();
}

void Play::play_device() {
  if (fade_) {
    start_pending_ = true;
  } else if (!device_started_) {
    want_device();
  }
}

void Play::stop() { deck_stop(0); }

void Play::deck_stop(std::uint32_t clock) {
  check_clock(clock);
  // A stopped deck no longer starts when an open handoff completes, nor
  // when the plan a run waits for comes into force.
  handoff_.drop_start(clock);
  run_owed_[clock].reset();
  if (!graph_->clock_record(clock).running) return;
  graph_->clock_run(clock, false);
  graph_->flush();
}

void Play::deck_stop_and_reset(std::uint32_t clock) {
  check_clock(clock);
  handoff_.drop_start(clock);
  run_owed_[clock].reset();
  pending_repositions_[clock].reset();
  graph_->clock_stop_and_reset(clock);
  graph_->flush();
}

void Play::run_with_plan(std::uint32_t clock) {
  check_clock(clock);
  if (graph_->clock_record(clock).running) return;
  // A run sent while the plan waits in the mailbox, or for a later tick,
  // would reach the plan the device runs now.
  const auto plan = plan_a_start_waits_for();
  if (device_started_ && !graph_->holds_realtime() && plan && graph_->current_plan() < *plan) {
    run_owed_[clock] = *plan;
    return;
  }
  run_owed_[clock].reset();
  graph_->clock_run(clock, true);
  graph_->flush();
}

std::optional<std::uint64_t> Play::plan_a_start_waits_for() const {
  // A plan due at the boundary of a clock that runs is heard from that
  // boundary on; until then the plan in force is the one to start with.
  if (const auto armed = graph_->boundary_armed(); armed && graph_->pending() && graph_->clock_record(*armed).running)
    return std::nullopt;
  if (!graph_->pending() && !graph_->deferred() && !graph_->staged())
    for (std::uint32_t c = 0; c < 3; ++c)
      if (graph_->awaits(c) && graph_->rearm_model(c) == nullptr && graph_->clock_record(c).running)
        return std::nullopt;
  return plan_pending_or_in_force();
}

void Play::run_clock(std::uint32_t clock, bool run) {
  if (run) return run_with_plan(clock);
  run_owed_[clock].reset();
  if (!graph_->clock_record(clock).running) return;
  graph_->clock_run(clock, false);
  graph_->flush();
}

bool Play::run_owed(std::uint32_t clock) const {
  check_clock(clock);
  return run_owed_[clock].has_value();
}

void Play::run_owed_tick() {
  for (std::uint32_t c = 0; c < 3; ++c) {
    const auto& plan = run_owed_[c];
    if (!plan || (device_started_ && !graph_->holds_realtime() && graph_->current_plan() < *plan)) continue;
    run_owed_[c].reset();
    if (graph_->clock_record(c).running) continue;
    graph_->clock_run(c, true);
    graph_->flush();
  }
}

void Play::reposition(std::uint32_t clock, std::uint64_t frame) {
  check_clock(clock);
  graph_->clock_reposition(clock, frame);
  graph_->flush();
  if (reset_on_start_) pending_repositions_[clock] = frame;
}

void Play::set_position(std::uint32_t clock, double seconds) {
  double f = std::isnan(seconds) || seconds < 0 ? 0.0 : std::round(seconds * rate_hz_);
  const std::uint64_t frame =
      f >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(f);
  reposition(clock, frame);
}

ClockView Play::clock_view(std::uint32_t clock) const {
  check_clock(clock);
  const auto& counters = graph_->counters()->clocks[clock];
  const auto pos = counters.read_position();
  const auto& rec = graph_->clock_record(clock);
  const auto& desc = graph_->model().clocks[clock];
  ClockView v;
  v.requested = rec.position;
  v.position = pos.position;
  v.wraps = pos.loops;
  v.loop_end = desc.loop_frames;
  v.loop_start = desc.loop_start < desc.loop_frames ? desc.loop_start : 0;
  v.reposition_frame = pos.origin;
  v.rate_hz = rate_hz_;
  v.running = rec.running;
  v.stale = counters.seek_sequence.get() < rec.position_count && !graph_->clock_in_force(clock);
  return v;
}

ClockView Play::view_in_force(std::uint32_t clock) const {
  ClockView v = clock_view(clock);
  const auto desc = graph_->clock_desc_in_force(clock);
  v.loop_end = desc.loop_frames;
  v.loop_start = desc.loop_start < desc.loop_frames ? desc.loop_start : 0;
  return v;
}

std::uint64_t Play::heard_frame(std::uint32_t clock) const {
  return heard_of(view_in_force(clock), graph_->clock_latency(clock));
}

std::uint64_t Play::frame_now(std::uint32_t clock) const { return heard_of(view_in_force(clock), 0); }

DeckHeard Play::deck_heard(std::uint32_t clock, const ClockView& v) const {
  const auto desc = graph_->clock_desc_in_force(clock);
  const std::uint64_t heard = heard_of(v, graph_->clock_latency(clock));
  return musical(heard, v.stale ? 0 : v.wraps, v.loop_end, v.loop_start, desc.tempo.bpm, desc.tempo.numerator,
                 desc.tempo.denominator, rate_hz_);
}

double Play::position() const { return static_cast<double>(heard_frame(0)) / rate_hz_; }

bool Play::settle_clock(std::uint32_t clock) const {
  check_clock(clock);
  if (!device_started_) return graph_->clock_in_force(clock);
  // A change takes effect at the start of the device's next block, and the
  // block in flight may still move the clock. No block sends word of its
  // end, so its cursor is looked at a few times a block; a device that runs
  // no block for a quarter of a second is taken as standing. Only a change
  // that has left the control side can come in force while this thread
  // waits: one that a later tick still owes the device (kept for a plan
  // that could not go out) is not waited for. However the blocks come, the
  // wait ends within a bound.
  using namespace std::chrono;
  const auto period = duration<double>(static_cast<double>(block_frames_) / rate_hz_);
  const auto step = std::max(duration_cast<microseconds>(period / 8), microseconds(200));
  const auto stall = milliseconds(250);
  const auto bound = std::max<steady_clock::duration>(milliseconds(1000), duration_cast<milliseconds>(period * 32));
  const qor_graph::rt::Word& cursor = graph_->counters()->cursor;
  std::uint64_t seen = cursor.get();
  const auto started = steady_clock::now();
  auto moved = started;
  while (!graph_->clock_in_force(clock)) {
    if (!graph_->clock_sent(clock)) return false;
    std::this_thread::sleep_for(step);
    const auto now = steady_clock::now();
    if (now - started > bound) {
      QOR_LOG_EMIT(qor_log::Area::Control, qor_log::Level::Warn, "play.settleBound",
                   {{"clock", qor_log::Value(clock)},
                    {"waitedMs", qor_log::Value(duration_cast<milliseconds>(now - started).count())},
                    {"boundMs", qor_log::Value(duration_cast<milliseconds>(bound).count())}});
      return false;
    }
    if (const std::uint64_t c = cursor.get(); c != seen) {
      seen = c;
      moved = now;
    } else if (now - moved > stall) {
      return false;
    }
  }
  return true;
}

}  // namespace qor_engine_core::play
