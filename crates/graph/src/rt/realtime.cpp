// The realtime block loop. Nothing here allocates, frees, locks or waits:
// spent parcels and the cells they replaced leave on the return ring.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "denormals.hpp"
#include "ops.hpp"
#include "qor_ffi/clock.hpp"
#include "qor_ffi/locked_region.hpp"
#include "qor_graph/rt.hpp"

namespace qor_graph::rt {

namespace {

/// Largest |x| over a span; NaN is ignored.
float rt_loop_abs_max(const float* p, std::size_t n, std::size_t stride) noexcept {
  float m = 0.0f;
  for (std::size_t i = 0; i < n; i += stride) {
    const float a = std::fabs(p[i]);
    if (a > m) m = a;
  }
  return m;
}

/// Largest |x| of the left and of the right samples of `frames` interleaved
/// stereo frames, two frames at a time; NaN is ignored, as above (a maximum
/// does not depend on the order it is taken in).
std::array<float, 2> rt_loop_stereo_max(const float* p, std::size_t frames) noexcept {
  using Lanes = float __attribute__((vector_size(16)));
  using Bits = std::uint32_t __attribute__((vector_size(16)));
  const Bits magnitude = {0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu};
  Lanes m = {0.0f, 0.0f, 0.0f, 0.0f};
  std::size_t i = 0;
  for (; i + 2 <= frames; i += 2) {
    Lanes v;
    std::memcpy(&v, p + 2 * i, sizeof v);
    const Lanes a = (Lanes)((Bits)v & magnitude);
    m = a > m ? a : m;
  }
  float l = m[0] > m[2] ? m[0] : m[2];
  float r = m[1] > m[3] ? m[1] : m[3];
  if (i < frames) {
    const float a = std::fabs(p[2 * i]), b = std::fabs(p[2 * i + 1]);
    l = a > l ? a : l;
    r = b > r ? b : r;
  }
  return {l, r};
}

using ops::kSilenceFloor;

bool rt_loop_is_delay(const schedule::StateCell& c) noexcept {
  return std::holds_alternative<schedule::state::Delay>(c.kind);
}

/// Copies the most recent history of `from` into `to` (interleaved stereo
/// rings of power-of-two frames); `to` takes the older line's mode.
void rt_loop_carry(const schedule::state::Delay& from, schedule::state::Delay& to) noexcept {
  if (from.frames == 0 || to.frames == 0 || from.line.size() < 2u * from.frames || to.line.size() < 2u * to.frames)
    return;
  const std::uint32_t k = std::min(from.frames, to.frames);
  const std::uint32_t om = from.frames - 1, nm = to.frames - 1;
  for (std::uint32_t i = 0; i < k; ++i) {
    const std::uint32_t src = (from.core.write - k + i) & om;
    const std::uint32_t dst = i & nm;
    to.line[2 * dst] = from.line[2 * src];
    to.line[2 * dst + 1] = from.line[2 * src + 1];
  }
  // The carried history plays on at the delay it had, without a new hold.
  to.core.write = k & nm;
  to.core.written = k;
  to.core.held = false;
  to.core.delay = to.core.prev = from.core.delay < to.frames ? from.core.delay : 0;
  to.mode = from.mode;
}

/// A clock's audible position: its position at the block's start moved back
/// by the clock's latency, within its loop once it has wrapped.
std::uint64_t rt_loop_audible(const Clock& k, const Loop& l, std::uint64_t lat) noexcept {
  const std::uint64_t p = k.position;
  if (lat == 0) return p;
  if (l.active() && l.start < l.end && k.loops > 0 && p >= l.start) {
    if (p - l.start < lat) {
      const std::uint64_t x = (lat - (p - l.start)) % std::max<std::uint64_t>(l.span(), 1);
      return x == 0 ? l.start : l.end - x;
    }
    return p - lat;
  }
  const std::uint64_t back = p >= lat ? p - lat : 0;
  return k.loops == 0 ? std::max(back, std::min(p, k.origin)) : back;
}

double rt_loop_phase(std::uint64_t audible, const Loop& l) noexcept {
  if (!l.active() || l.span() == 0 || audible < l.start) return 0.0;
  return static_cast<double>((audible - l.start) % l.span()) / static_cast<double>(l.span());
}

std::pair<std::uint32_t, std::uint32_t> rt_loop_bar_beat(double phase, const Loop& l, double rate, double tempo,
                                                         std::uint16_t num, std::uint16_t den) noexcept {
  if (!l.active() || num == 0 || den == 0) return {1, 1};
  const double per_bar = rate * (static_cast<double>(num) * 4.0 / den) * 60.0 / tempo;
  if (!(per_bar > 0) || !std::isfinite(per_bar)) return {1, 1};
  const double bars = std::max(std::round(static_cast<double>(l.span()) / per_bar), 1.0);
  const double at = bars * phase;
  const double n = num;
  return {static_cast<std::uint32_t>(std::trunc(at)) + 1, static_cast<std::uint32_t>(std::fmod(at * n, n)) + 1};
}

}  // namespace

// ---- graves -------------------------------------------------------------------

Graves::Graves(std::size_t capacity) : items_(new Grave[capacity]()), capacity_(capacity) {}

Graves::~Graves() {
  for (std::size_t i = 0; i < count_; ++i) delete items_[i].cell;
  delete[] items_;
}

std::vector<Grave> Graves::take() {
  std::vector<Grave> out(items_, items_ + count_);
  count_ = 0;
  return out;
}

// ---- timed commands -------------------------------------------------------------

void TimedList::remove_from(std::uint64_t plan, std::uint32_t slot, std::uint32_t from) noexcept {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const ParamCommand& e = items_[i];
    if (e.plan == plan && e.slot == slot && e.at >= from) continue;
    items_[kept++] = e;
  }
  count_ = kept;
}

bool TimedList::insert(const ParamCommand& c) noexcept {
  if (count_ >= kCapacity) return false;
  std::size_t at = count_;
  while (at > 0 && items_[at - 1].at > c.at) --at;
  for (std::size_t i = count_; i > at; --i) items_[i] = items_[i - 1];
  items_[at] = c;
  ++count_;
  return true;
}

bool take_command(const ParamCommand& c, Parcel* parcel, TimedList& timed, Counters& counters) noexcept {
  if (parcel == nullptr || !parcel->has_payload()) return false;
  Payload& p = parcel->payload();
  if (c.plan != p.plan || c.kind > kImmediate || c.slot >= p.values.size()) return false;
  const std::uint32_t t = c.kind == kTimed ? c.at : 0;
  timed.remove_from(c.plan, c.slot, t);
  if (t > 0) {
    ParamCommand e = c;
    e.at = t;
    if (timed.insert(e)) return true;
    counters.list_overflows.bump();
    timed.remove_from(c.plan, c.slot, 0);
  }
  p.values[c.slot] = c.value;
  return true;
}

// ---- the object -------------------------------------------------------------------

Realtime::Realtime(RealtimeSetup s)
    : rate_(s.sample_rate),
      block_frames_(std::max<std::uint64_t>(s.block_frames, 1)),
      pairs_(std::max<std::uint64_t>(s.output_pairs, 1)),
      mailbox_(std::move(s.mailbox)),
      commands_(std::move(s.commands)),
      returns_(std::move(s.returns)),
      counters_(std::move(s.counters)) {
  namespace arena = qor_ffi::arena;
  arena::RtArena& a = arena::RtArena::global();
  const arena::Owner owner(a, s.offline ? arena::kHeapTier : 0);
  states_ = arena::ArenaSlice<std::unique_ptr<schedule::StateCell>>::make(owner, s.state_slots, [](std::size_t) {
    return std::unique_ptr<schedule::StateCell>{};
  });
  // The mix, the new monitor chain's output and the removed one's.
  master_scratch_ = arena::ArenaSlice<float>::filled(owner, 6 * block_frames_, 0.0f);
  timed_ = TimedList(owner);
  if (!s.offline)
    for (const arena::BlockRef* b : {&states_.block(), &master_scratch_.block(), &timed_.block()})
      if (!a.block_wired(b->kind(), b->index())) ++tables_unwired_;
  const auto tb = qor_ffi::clock::host_timebase();
  ticks_per_second_ = 1e9 * std::max<double>(tb.denom, 1) / std::max<double>(tb.numer, 1);
}

Realtime::~Realtime() = default;

std::uint64_t Realtime::current_plan() const noexcept {
  return current_ && current_.get()->has_payload() ? current_.get()->payload().plan : 0;
}

std::span<const double> Realtime::values() const noexcept {
  if (!current_ || !current_.get()->has_payload()) return {};
  return current_.get()->payload().values;
}

const schedule::StateCell* Realtime::state(std::uint32_t slot) const noexcept {
  return slot < states_.size() ? states_[slot].get() : nullptr;
}

void Realtime::send_home(Taken&& t) noexcept {
  if (!returns_.try_push(std::move(t))) held_ = std::move(t);
}

void Realtime::push_held() noexcept {
  if (held_ && returns_.try_push(std::move(held_))) held_ = Taken{};
}

Realtime::Intake Realtime::intake(std::uint64_t n) noexcept {
  auto due = mailbox_.peek(cursor_, static_cast<std::uint32_t>(n));
  if (!due) return {};
  const bool blocked = incoming_ || (current_ && (held_ || returns_.free_slots() == 0));
  if (blocked) {
    counters_->deferred_parcels.bump();
    return {};
  }
  if (!mailbox_.take(due->parcel)) return {};
  if (due->late > 0) {
    counters_->late_adoptions.bump();
    if (due->late > counters_->largest_lateness.get()) counters_->largest_lateness.set(due->late);
  }
  if (log_) log_->log(qor_log::vocab::Event::AudioAdopt, due->parcel->payload().plan, cursor_, due->offset, due->late);
  incoming_ = Taken(due->parcel);
  incoming_immediate_ = due->parcel->due() == qor_ffi::handoff::kDueAtOnce;
  return {true, due->offset};
}

void Realtime::adopt_incoming() noexcept {
  if (!incoming_) return;
  Payload& in = incoming_.get()->payload();
  for (auto& inst : in.installs) {
    if (!inst.cell) continue;
    if (inst.slot >= states_.size()) continue;
    auto& slot = states_[inst.slot];
    if (slot && inst.mode == schedule::InstallMode::GrowFrom && rt_loop_is_delay(*slot) &&
        rt_loop_is_delay(*inst.cell)) {
      rt_loop_carry(std::get<schedule::state::Delay>(slot->kind), std::get<schedule::state::Delay>(inst.cell->kind));
      // The longer line goes on as the one it replaces, its fade included:
      // a cell made to grow into is not bound fresh, and without this its
      // install fade took it for a retired op whose fade-out had ended and
      // silenced the path for good.
      inst.cell->fresh = slot->fresh;
      inst.cell->fade_start = slot->fade_start;
      inst.cell->fade_pos = slot->fade_pos;
      inst.cell->fade_len = slot->fade_len;
    }
    if (slot) {
      if (!in.graves.push({slot.get(), inst.slot, false}))
        counters_->list_overflows.bump();
      // A full grave list leaves the old cell unfreed: never freed here.
      (void)slot.release();
    }
    slot = std::move(inst.cell);
  }
  for (std::uint32_t s : in.retire) {
    if (s >= states_.size() || !states_[s]) continue;
    if (!in.graves.push({states_[s].get(), s, true})) counters_->list_overflows.bump();
    (void)states_[s].release();
  }
  counters_->adopted_plan.set(in.plan);
  if (current_) {
    in.graves.swap(current_.get()->payload().graves);
    send_home(std::move(current_));
  }
  current_ = std::move(incoming_);
  incoming_ = Taken{};
}

void Realtime::drain_ring() noexcept {
  commands_.drain([&](ParamCommand&& c) {
    if (take_command(c, current_.get(), timed_, *counters_)) return;
    if (incoming_ && take_command(c, incoming_.get(), timed_, *counters_)) return;
    counters_->dropped_commands.bump();
  });
}

void Realtime::drain_commands() noexcept {
  commands_.drain([&](ParamCommand&& c) {
    Payload* p = current_ ? &current_.get()->payload() : nullptr;
    if (p && c.plan == p->plan && c.kind <= kImmediate && c.slot < p->values.size())
      p->values[c.slot] = c.value;
    else
      counters_->dropped_commands.bump();
  });
}

void Realtime::run_current(std::uint64_t offset, std::uint64_t count, std::span<float> sub,
                           const std::array<Clock, 3>& before, const std::array<std::uint64_t, 3>& gated) {
  if (!current_ || count == 0) return;
  Payload& p = current_.get()->payload();
  // A priming start holds the clocks: the plan runs as stopped, and the
  // clocks count as started once the chains are warm.
  const bool held = prime_ == Prime::Active;
  const bool resumed = !held && std::exchange(resumed_, false);
  take_meter_shape(p);
  if (peak_writer_) peak_writer_->stamp(p.meters.generation);
  RunContext cx;
  cx.schedule = p.schedule.get();
  cx.values = p.values;
  cx.timed = timed_.items();
  cx.states = states_.span();
  cx.payload = &p;
  cx.base = cursor_;
  cx.offset = offset;
  cx.count = count;
  cx.out = sub;
  cx.channels = 2 * pairs_;
  cx.block_frames = block_frames_;
  cx.sub_frames = sub.size() / cx.channels;
  cx.sample_rate = rate_;
  cx.probe_due = probe_.due;
  cx.meters = &meters_;
  cx.peaks = peak_writer_ ? &*peak_writer_ : nullptr;
  cx.counters = counters_.get();
  cx.rotors = &rotors_;
  cx.rotor_active = rotor_active_;
  cx.prime_epoch = held ? prime_epoch_ : 0;
  cx.unprimed = &unprimed_;
  for (std::size_t c = 0; c < 3; ++c) {
    const Clock& k = clocks_[c];
    RunClock& rc = cx.clocks[c];
    rc.position = k.position;
    rc.gated = gated[c];
    rc.loops = k.loops;
    rc.seek_sequence = k.seek_sequence;
    rc.running = k.running && !held;
    rc.just_stopped = before[c].running && !k.running;
    rc.started = rc.running && (!before[c].running || resumed);
    // A plan whose loop ends before the playhead wraps it back without a
    // seek: the notes held where it was never get their note-offs.
    rc.jumped = k.seek_sequence != before[c].seek_sequence || std::exchange(refit_[c], false);
    if (cx.schedule != nullptr) {
      const schedule::ScheduleClock& sc = cx.schedule->clocks[c];
      rc.loop_end = sc.loop_end;
      rc.loop_start = sc.loop_start;
      rc.loop = Loop::of(sc);
      rc.tempo = sc.tempo;
      if (sc.changes && !sc.changes->empty()) {
        // The time-signature change in force at the clock's position.
        const auto& ch = *sc.changes;
        auto it = std::upper_bound(ch.begin(), ch.end(), k.position,
                                   [](std::uint64_t f, const desc::MeterChange& m) { return f < m.frame; });
        if (it == ch.begin()) {
          rc.tempo.numerator = ch.front().numerator;
          rc.tempo.denominator = ch.front().denominator;
          rc.tempo.bar_origin_ppq = 0;
        } else {
          --it;
          rc.tempo.numerator = it->numerator;
          rc.tempo.denominator = it->denominator;
          rc.tempo.bar_origin_ppq = it->origin_ppq;
        }
      }
    }
  }
  if (ballistics_.frames != count) {
    ballistics(cx, count, rate_);
    ballistics_ = {count, cx.decay, cx.smoothing, cx.hold_frames};
  } else {
    cx.decay = ballistics_.decay;
    cx.smoothing = ballistics_.smoothing;
    cx.hold_frames = ballistics_.hold_frames;
  }
  runner_(cx);
}

bool Realtime::output_fade(std::span<float> sub) noexcept {
  const std::uint64_t req = counters_->fade_request.get();
  if (req == 0) return false;
  if (req != fade_seen_) {
    fade_seen_ = req;
    if (!fade_active_) {
      fade_active_ = true;
      const auto* sched = current_ ? current_.get()->payload().schedule.get() : nullptr;
      fade_len_ = fade_left_ = sched ? sched->fade_frames : 0;
    }
  }
  if (!fade_active_) return false;
  const std::size_t ch = 2 * pairs_;
  for (std::size_t f = 0; f + ch <= sub.size(); f += ch) {
    float g = 0.0f;
    if (fade_left_ > 0) {
      --fade_left_;
      g = fade_left_ >= fade_len_
              ? 1.0f
              : static_cast<float>(0.5 - 0.5 * std::cos(M_PI * static_cast<double>(fade_left_) / fade_len_));
    }
    for (std::size_t c = 0; c < ch; ++c) sub[f + c] *= g;
  }
  if (fade_left_ == 0) counters_->fade_done.set(fade_seen_);
  return true;
}

namespace {

/// A master monitor op as the block finds it: its chain's state and link.
struct MasterSide {
  const schedule::Node* op = nullptr;
  schedule::StateCell* cell = nullptr;
  schedule::state::Bridge* bridge = nullptr;
  const bridge::ChainLink* link = nullptr;
  bool hosted() const {
    return bridge != nullptr && bridge->rt && link != nullptr && link->exchange && !link->render_handle;
  }
};

MasterSide master_side(const schedule::Schedule& s, std::uint32_t index,
                       std::span<const std::unique_ptr<schedule::StateCell>> states) {
  MasterSide m;
  if (index >= s.ops.size()) return m;
  const schedule::Node& op = s.ops[index];
  if (op.tag != schedule::tag::kBridge || op.state >= states.size() || !states[op.state]) return m;
  auto* b = std::get_if<schedule::state::Bridge>(&states[op.state]->kind);
  if (b == nullptr) return m;
  m.op = &op;
  m.cell = states[op.state].get();
  m.bridge = b;
  m.link = op.arg_a < s.links.size() ? s.links[op.arg_a].get() : nullptr;
  return m;
}

float fall(std::uint32_t p, std::uint32_t len) noexcept {
  return 0.5f + 0.5f * std::cos(static_cast<float>(M_PI) * static_cast<float>(p) / static_cast<float>(len));
}
float rise(std::uint32_t p, std::uint32_t len) noexcept {
  return 0.5f - 0.5f * std::cos(static_cast<float>(M_PI) * static_cast<float>(p) / static_cast<float>(len));
}

/// The next frame's gain of a chain coming in: silent until its first
/// results, then rising.
float coming(schedule::StateCell& c) noexcept {
  if (c.fade_start > 0) {
    --c.fade_start;
    return 0.0f;
  }
  if (c.fade_pos < c.fade_len) return rise(c.fade_pos++, c.fade_len);
  return 1.0f;
}

/// The next frame's gain of a removed chain: it holds its level while it
/// plays out what it took in, then falls.
float going(schedule::StateCell& c) noexcept {
  if (c.fade_pos >= c.fade_len) return 0.0f;
  const float g = fall(c.fade_pos, c.fade_len);
  if (c.fade_start > 0) --c.fade_start;
  else ++c.fade_pos;
  return g;
}

/// Turns a removed chain's fade into a fall from the level it has now,
/// after `lag` frames at that level.
void start_going(schedule::StateCell& c, std::uint32_t fade, std::uint32_t lag) noexcept {
  if (c.fresh == 0) return;
  float g = 1.0f;
  if (c.fade_start > 0) g = 0.0f;
  else if (c.fade_pos < c.fade_len) g = rise(c.fade_pos, c.fade_len);
  c.fresh = 0;
  c.from_dry = 0;
  c.fade_start = lag;
  c.fade_len = fade;
  std::uint32_t p = 0;
  while (p < fade && fall(p, fade) > g) ++p;
  c.fade_pos = p;
}

}  // namespace

bool Realtime::master_chain(std::span<float> sub, std::uint64_t n) noexcept {
  const schedule::Schedule* s = current_schedule();
  if (s == nullptr || n > block_frames_ || master_scratch_.size() < 6 * block_frames_) return false;
  const std::span<const std::unique_ptr<schedule::StateCell>> states(states_.data(), states_.size());
  MasterSide now = master_side(*s, s->master_chain, states);
  MasterSide gone = master_side(*s, s->master_retiring, states);
  const std::uint32_t fade = s->fade_frames;
  if (gone.cell != nullptr) {
    start_going(*gone.cell, fade, gone.op->lag);
    if (fade == 0 || gone.cell->fade_pos >= gone.cell->fade_len) gone = {};
  }
  if (now.op == nullptr && gone.op == nullptr) return false;
  const std::size_t ch = 2 * pairs_;
  const std::size_t B = block_frames_;
  float* dry = master_scratch_.data();
  float* fresh = dry + 2 * B;
  float* old = fresh + 2 * B;
  for (std::uint64_t i = 0; i < n; ++i) {
    dry[i] = sub[i * ch];
    dry[B + i] = sub[i * ch + 1];
  }
  // Each chain runs on the output's own frames: it takes the whole mix,
  // after every clock of the block. Without a plugin host's exchange a
  // chain hands the mix back as it came.
  const auto run = [&](const MasterSide& m, float* into) {
    std::copy(dry, dry + n, into);
    std::copy(dry + B, dry + B + n, into + B);
    if (!m.hosted()) return;
    // A device start warms the chain before the clocks run.
    const bool priming = prime_ == Prime::Active;
    if (priming && m.bridge->primed_for != prime_epoch_) {
      m.bridge->rt->prime();
      m.bridge->primed_for = prime_epoch_;
    }
    bridge::Piece p;
    p.block_id = cursor_;
    p.frames = static_cast<std::uint32_t>(n);
    p.block_frames = static_cast<std::uint32_t>(n);
    p.timeline = cursor_ - n;
    p.sample_pos = cursor_ - n;
    p.rate = s->sample_rate > 0 ? s->sample_rate : rate_;
    p.playing = true;
    if (m.bridge->rt->visit(*m.link, p, {into, n}, {into + B, n}, {}, {}, nullptr, counters_->bridge))
      // The block's other chains rang their groups with the cursor already:
      // a value of its own wakes the master chain's thread even when it
      // shares their group. A thread waits on the doorbell's low half, so
      // the value differs from the cursor there: one that differed only
      // above would let a wait that began after it was rung sleep through it.
      m.link->exchange->wake(cursor_ + (std::uint64_t{1} << 31), counters_->bridge);
    if (priming && !m.bridge->rt->primed()) ++unprimed_;
  };
  if (now.op != nullptr) run(now, fresh);
  if (gone.op != nullptr) run(gone, old);
  // The new chain comes in from the removed one, or from the mix itself
  // when none was there; a removed chain with none after it hands back to
  // the mix. Whatever neither plays is the mix.
  for (std::uint64_t i = 0; i < n; ++i) {
    const float gn = now.cell != nullptr ? coming(*now.cell) : 0.0f;
    const float go = gone.cell != nullptr ? going(*gone.cell) : 0.0f;
    const float gd = std::max(0.0f, 1.0f - gn - go);
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t k = c * B + i;
      float v = gn * fresh[k] + go * old[k];
      if (gd > 0.0f) v += gd * dry[k];
      sub[i * ch + c] = v;
    }
  }
  return true;
}

namespace {

/// The longest a device start holds the clocks for chains that do not
/// answer: a child that is slow to wake takes a few blocks, one that does
/// not answer within this is left to the breaker once the clocks run.
constexpr double kPrimeSeconds = 1.0;

bool rt_prime_hosted(const schedule::Schedule* s) noexcept {
  if (s == nullptr) return false;
  for (const auto& l : s->links)
    if (l && l->exchange && !l->render_handle) return true;
  return false;
}

}  // namespace

void Realtime::begin_priming(bool taken) noexcept {
  const bool hosted =
      rt_prime_hosted(current_schedule()) || (taken && incoming_ && incoming_.get()->has_payload() &&
                                              rt_prime_hosted(incoming_.get()->payload().schedule.get()));
  if (!hosted) {
    prime_ = Prime::None;
    return;
  }
  prime_ = Prime::Active;
  ++prime_epoch_;
  const double frames = std::floor(kPrimeSeconds * (rate_ >= 1.0 && std::isfinite(rate_) ? rate_ : 48000.0));
  prime_left_ = static_cast<std::uint64_t>(frames);
}

void Realtime::priming_step(std::uint64_t n) noexcept {
  if (unprimed_ != 0 && prime_left_ > n) {
    prime_left_ -= n;
    return;
  }
  if (unprimed_ != 0) {
    for (auto& cell : states_.span()) {
      auto* b = cell ? std::get_if<schedule::state::Bridge>(&cell->kind) : nullptr;
      if (b != nullptr && b->rt && b->primed_for == prime_epoch_) b->rt->end_priming(counters_->bridge);
    }
  }
  prime_ = Prime::None;
}

void Realtime::advance(std::uint64_t base, std::uint64_t count) noexcept {
  if (prime_ == Prime::Active) return;
  advance_rotors(base, count);
  advance_clocks(count);
}

void Realtime::process(std::span<float> out) {
  const std::uint64_t started = qor_ffi::clock::now_ticks();
  const std::size_t ch = 2 * pairs_;
  const std::uint64_t frames = out.size() / ch;
  if (peak_writer_) peak_writer_->begin_block();
  peaks_ = {0.0f, 0.0f};
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t n = std::min(block_frames_, frames - done);
    std::span<float> sub = out.subspan(done * ch, n * ch);
    std::fill(sub.begin(), sub.end(), 0.0f);
    push_held();
    const Intake in = intake(n);
    if (prime_ == Prime::Pending) begin_priming(in.taken);
    unprimed_ = 0;
    drain_ring();
    if (probe_.due != 0 && probe_.due <= cursor_ && probe_.passed == 0) probe_.passed = cursor_;
    std::array<Clock, 3> before = clocks_;
    gate_clocks();
    gate_rotors(cursor_);
    std::array<std::uint64_t, 3> gated{clocks_[0].position, clocks_[1].position, clocks_[2].position};
    if (done == 0) snapshot_ = clocks_;
    if (!in.taken) {
      run_current(0, n, sub, before, gated);
      advance(cursor_, n);
    } else {
      const auto& p = incoming_.get()->payload();
      const std::uint64_t units =
          rate_ >= 1.0 && std::isfinite(rate_)
              ? static_cast<std::uint64_t>(static_cast<unsigned __int128>(n) * 50'000'000u /
                                           static_cast<unsigned __int128>(rate_))
              : 0;
      if (units < p.cost) counters_->heavy_adoptions.bump();
      if (in.split > 0) {
        run_current(0, in.split, sub, before, gated);
        advance(cursor_, in.split);
        before = clocks_;
      }
      // The old plan's wraps are out before the new timeline starts.
      publish_wraps();
      const bool immediate = incoming_immediate_;
      adopt_incoming();
      if (const schedule::Schedule* s = current_schedule(); s != nullptr && s->settle_frames != 0)
        probe_ = {cursor_ + in.split + s->settle_frames, current_plan(), cursor_ + in.split, 0};
      gate_clocks();
      gate_rotors(cursor_ + in.split);
      wrap_clocks(immediate, cursor_ + in.split);
      gated = {clocks_[0].position, clocks_[1].position, clocks_[2].position};
      run_current(in.split, n - in.split, sub, before, gated);
      advance(cursor_ + in.split, n - in.split);
    }
    if (timed_.size() > 0 && current_) {
      Payload& p = current_.get()->payload();
      for (const ParamCommand& e : timed_.items())
        if (e.plan == p.plan && e.slot < p.values.size()) p.values[e.slot] = e.value;
    }
    timed_.clear();
    cursor_ += n;
    counters_->cursor.set(cursor_);
    if (probe_.passed != 0) {
      const schedule::Schedule* s = current_schedule();
      const std::uint64_t fade = s ? s->fade_frames : 0;
      if (probe_.passed + fade <= cursor_) {
        counters_->handover_frames.set(probe_.passed + fade - probe_.adopted);
        counters_->handover_plan.set(probe_.plan);
        probe_ = {};
      }
    }
    store_clocks();
    publish_wraps();
    // One stereo pair: both peaks in one pass, and, when neither the
    // master chain nor the output fade changed the samples, the loudest
    // sample is the larger peak.
    float loudest = 0.0f;
    bool measured = false;
    if (ch == 2) {
      const auto [l, r] = rt_loop_stereo_max(sub.data(), n);
      peaks_[0] = std::max(peaks_[0], l);
      peaks_[1] = std::max(peaks_[1], r);
      loudest = l > r ? l : r;
      measured = true;
    } else {
      peaks_[0] = std::max(peaks_[0], rt_loop_abs_max(sub.data(), sub.size(), ch));
      if (sub.size() > 1) peaks_[1] = std::max(peaks_[1], rt_loop_abs_max(sub.data() + 1, sub.size() - 1, ch));
    }
    if (master_chain(sub, n)) measured = false;
    if (prime_ == Prime::Active) priming_step(n);
    if (output_fade(sub)) measured = false;
    if (!measured) loudest = rt_loop_abs_max(sub.data(), sub.size(), 1);
    if (loudest < kSilenceFloor)
      counters_->silent_frames.bump(n);
    else
      counters_->silent_frames.set(0);
    mailbox_.end_step();
    done += n;
  }
  const std::uint64_t now = qor_ffi::clock::now_ticks();
  const std::uint64_t elapsed = now > started ? now - started : 0;
  if (log_) log_->log(qor_log::vocab::Event::AudioBlock, elapsed, frames, cursor_);
  const std::uint64_t overloads = counters_->overloads.get();
  account_load(elapsed, frames);
  if (probe_.due != 0 && counters_->overloads.get() > overloads) counters_->handover_overloads.bump();
  // The device mix: the block's output peaks in window slot 0.
  if (peak_writer_) peak_writer_->raise(0, peaks_[0], peaks_[1]);
  if (publisher_) publisher_->publish(fixed(frames, true), meters_);
}

meters::Fixed Realtime::fixed(std::uint64_t frames, bool running) const noexcept {
  meters::Fixed f;
  f.load_buckets = buckets_;
  f.stamp = meters_.stamp;
  f.sample_rate = rate_;
  const schedule::Schedule* sched = current_schedule();
  if (sched) {
    f.clock0_latency = sched->clocks[0].latency;
    f.tempo = sched->clocks[0].tempo.bpm;
    f.numerator = sched->clocks[0].tempo.numerator;
    f.denominator = sched->clocks[0].tempo.denominator;
    if (sched->clocks[0].changes && !sched->clocks[0].changes->empty()) {
      // The change in force at frame 0, else the clock's own signature.
      for (const auto& m : *sched->clocks[0].changes)
        if (m.frame == 0) {
          f.numerator = m.numerator;
          f.denominator = m.denominator;
        }
    }
  }
  const Loop l0 = sched ? Loop::of(sched->clocks[0]) : Loop{};
  const Loop l1 = sched ? Loop::of(sched->clocks[1]) : Loop{};
  f.clock0_position = rt_loop_audible(snapshot_[0], l0, f.clock0_latency);
  f.clock1_position = rt_loop_audible(snapshot_[1], l1, sched ? sched->clocks[1].latency : 0);
  f.clock0_phase = rt_loop_phase(f.clock0_position, l0);
  f.clock1_phase = rt_loop_phase(f.clock1_position, l1);
  const auto [bar, beat] = rt_loop_bar_beat(f.clock0_phase, l0, rate_, f.tempo, f.numerator, f.denominator);
  f.bar = bar;
  f.beat = beat;
  f.clock1_running = snapshot_[1].running ? 1 : 0;
  f.overloads = counters_->overloads.get();
  f.late_adoptions = counters_->late_adoptions.get();
  f.deferrals = counters_->deferred_parcels.get();
  f.dropped_commands = counters_->dropped_commands.get();
  f.largest_lateness = counters_->largest_lateness.get();
  for (std::size_t i = 0; i < f.bridge.size(); ++i) f.bridge[i] = counters_->bridge.get(i);
  f.frames = static_cast<std::uint32_t>(frames);
  f.block_frames = static_cast<std::uint32_t>(block_frames_);
  f.flags = 2u | (snapshot_[0].running ? 1u : 0u) | (running ? 4u : 0u);
  f.load = last_load_;
  f.load_peak = load_peak_;
  return f;
}

void Realtime::take_meter_shape(const Payload& p) noexcept {
  meters_.stamp = p.meters.generation;
  meters_.live_tracks = p.meters.tracks;
  meters_.live_buses = p.meters.buses;
  meters_.live_scenes = p.meters.scenes;
}

void Realtime::publish_stopped() noexcept {
  snapshot_ = clocks_;
  // A plan adopted while stopped has run no block: its meters are the ones
  // the stopped snapshot stamps.
  if (current_) take_meter_shape(current_.get()->payload());
  const meters::Fixed f = fixed(0, false);
  meters_.clear_values();
  if (publisher_) publisher_->publish_stopped(f);
}

void Realtime::account_load(std::uint64_t elapsed, std::uint64_t frames) noexcept {
  if (frames == 0 || !(rate_ > 0)) return;
  const double period = (static_cast<double>(frames) / rate_) * ticks_per_second_;
  const double load = static_cast<double>(elapsed) / period;
  if (load > 1.0000000596046448) {
    counters_->overloads.bump();
    if (log_)
      log_->log(qor_log::vocab::Event::AudioLate, elapsed, static_cast<std::uint64_t>(period + 0.5), frames, cursor_);
  }
  smoothed_ += (static_cast<float>(load) - smoothed_) * 0.2f;
  counters_->smoothed_load.store(smoothed_, std::memory_order_relaxed);
  static constexpr double kEdges[15] = {1, 2, 3, 4, 5, 7.5, 10, 15, 20, 30, 50, 75, 100, 150, 200};
  const double pct = load * 100.0;
  std::size_t b = 0;
  while (b < 15 && pct >= kEdges[b]) ++b;
  ++buckets_[b];
  last_load_ = static_cast<float>(load);
  // The peak decays by the per-block meter fall of 20 dB a second (blocks
  // of one length take the last block's factor again).
  if (load_decay_.frames != frames)
    load_decay_ = {frames, static_cast<float>(
                               std::pow(10.0, static_cast<double>(frames) * 20.0 / (std::max(rate_, 1.0) * -20.0)))};
  load_peak_ = std::max(last_load_, load_peak_ * load_decay_.decay);
}

void Realtime::process_guarded(std::span<float> out) noexcept {
  if (counters_->poisoned.get() != 0) {
    std::fill(out.begin(), out.end(), 0.0f);
    counters_->silenced_blocks.bump();
    return;
  }
  detail::FlushToZero ftz;
  try {
    process(out);
  } catch (...) {
    std::fill(out.begin(), out.end(), 0.0f);
    counters_->poisoned.set(1);
  }
}

}  // namespace qor_graph::rt
