// The graph control: options, construction, publication of plans, parameter
// changes and the periodic tick. Control thread only.

#include "qor_graph/control.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "qor_ffi/programming_fault.hpp"

namespace qor_graph::device {

std::string DeviceConfigError::message() const {
  if (kind == Kind::BelowFloor)
    return fmt::format(
        "device block period {} ns is below the supported floor of {} ns (32 frames @ 48 kHz, 64 @ 96 kHz)",
        period_ns, floor_ns);
  return fmt::format("invalid device configuration: {} frames @ {} Hz", block_frames, sample_rate_hz);
}

}  // namespace qor_graph::device

namespace qor_graph::control {

namespace {

constexpr std::uint64_t kPeriodFloorNs = 666'666;

/// The rate rounded half away from zero, 0 when not finite or below 1.
std::uint64_t ctl_rounded_rate(double rate) {
  if (!std::isfinite(rate) || rate < 1.0) return 0;
  return static_cast<std::uint64_t>(std::round(rate));
}

}  // namespace

std::uint64_t realtime_bytes_for(std::uint64_t block_frames, double sample_rate) {
  const std::uint64_t r = ctl_rounded_rate(sample_rate);
  if (r == 0) return 0;
  const unsigned __int128 q = static_cast<unsigned __int128>(block_frames) * 50'000'000u / r;
  if (q >= 266'666) return 1'048'576;
  if (q >= 133'333) return 512 * 1024;
  if (q >= 66'666) return 256 * 1024;
  if (q >= 33'333) return 64 * 1024;
  return 0;
}

EngineOptions EngineOptions::make(std::uint64_t block_frames, double sample_rate) {
  EngineOptions o;
  o.sample_rate = sample_rate;
  o.block_frames = block_frames;
  o.realtime_bytes = realtime_bytes_for(block_frames, sample_rate);
  return o;
}

std::expected<EngineOptions, device::DeviceConfigError> EngineOptions::for_device(std::uint64_t block_frames,
                                                                                  double sample_rate) {
  using E = device::DeviceConfigError;
  if (!std::isfinite(sample_rate) || sample_rate < 1.0) {
    E e;
    e.kind = E::Kind::Invalid;
    e.block_frames = block_frames;
    return std::unexpected(e);
  }
  const std::uint64_t r = ctl_rounded_rate(sample_rate);
  if (block_frames == 0 || r == 0) {
    E e;
    e.kind = E::Kind::Invalid;
    e.block_frames = block_frames;
    e.sample_rate_hz = r;
    return std::unexpected(e);
  }
  const unsigned __int128 period = static_cast<unsigned __int128>(block_frames) * 1'000'000'000u / r;
  if (period < kPeriodFloorNs) {
    E e;
    e.kind = E::Kind::BelowFloor;
    e.period_ns = static_cast<std::uint64_t>(period);
    e.floor_ns = kPeriodFloorNs;
    return std::unexpected(e);
  }
  return make(block_frames, sample_rate);
}

// ---- construction -------------------------------------------------------------

Control::Control(const EngineOptions& o)
    : options_(o),
      pool_(static_cast<std::uint32_t>(o.state_slots)) {}

std::expected<std::pair<std::unique_ptr<Control>, std::shared_ptr<RealtimeCell>>, compile::CompileError>
Control::create(const EngineOptions& options, desc::GraphDesc desc, compile::Streams streams) {
  EngineOptions o = options;
  if (o.output_pairs == 0) o.output_pairs = 1;
  qor_ffi::arena::RtArena::global().init();
  auto [pub, mail] = qor_ffi::handoff::mailbox<rt::Payload>(o.parcel_room);
  auto [cmd_tx, cmd_rx] = qor_ffi::handoff::ring<rt::ParamCommand>(o.ring_capacity);
  auto [ret_tx, ret_rx] = qor_ffi::handoff::ring<rt::Taken>(o.ring_capacity);
  auto counters = std::make_shared<rt::Counters>();

  std::unique_ptr<Control> c(new Control(o));
  c->publisher_.emplace(std::move(pub));
  c->commands_ = std::move(cmd_tx);
  c->returns_ = std::move(ret_rx);
  c->counters_ = counters;
  c->timing_ = compile::CompileOptions{o.sample_rate, static_cast<BlockFrames>(o.block_frames), o.realtime_bytes,
                                       static_cast<BlockFrames>(std::llround(o.sample_rate * 0.003)), o.offline};
  c->buffer_.reserve(c->commands_.capacity());

  rt::RealtimeSetup setup;
  setup.sample_rate = o.sample_rate;
  setup.block_frames = o.block_frames;
  setup.output_pairs = o.output_pairs;
  setup.state_slots = o.state_slots;
  setup.offline = o.offline;
  setup.mailbox = std::move(mail);
  setup.commands = std::move(cmd_rx);
  setup.returns = std::move(ret_tx);
  setup.counters = counters;
  auto cell = RealtimeCell::make(std::move(setup));
  c->cell_ = cell;
  c->stats_.tables_unwired = cell->value().tables_unwired();
  c->retry_timer_ = std::chrono::steady_clock::now();
  if (o.rt_log) {
    if (auto log = qor_log::rt::RtLog::create(*o.rt_log)) cell->value().attach_log(std::move(*log));
  }

  desc.output_pairs = o.output_pairs;
  c->stamp_clocks(desc);
  c->model_ = std::move(desc);
  c->streams_ = std::move(streams);
  auto r = c->publish_model(kAtOnce);
  if (!r) return std::unexpected(r.error());
  return std::pair{std::move(c), std::move(cell)};
}

Control::~Control() {
  // Parcels still in the return ring are freed with the ring; a published
  // one with the publisher.
  drain_returns();
  // A held object goes back free, so that whoever keeps the cell may run it.
  if (held_) held_->unlock();
  held_.reset();
}

// ---- parameters ---------------------------------------------------------------------

bool Control::set_param_at(const desc::ParamKey& key, double value, std::uint32_t at) {
  desc::NodeDesc* n = model_.node_mut(key.node.uuid, key.node.role);
  if (n == nullptr) return false;
  if (std::holds_alternative<desc::kind::Clock>(n->kind)) return false;
  const std::uint32_t count = desc::param_count(n->kind);
  if (key.index >= count) return false;
  if (n->params.size() < count) n->params.resize(count, 0.0);
  n->params[key.index] = value;
  if (base_) {
    if (desc::NodeDesc* b = base_->node_mut(key.node.uuid, key.node.role)) {
      if (b->params.size() < count) b->params.resize(count, 0.0);
      b->params[key.index] = value;
    }
  }
  queued_.push_back({key, value, at, 0});
  return true;
}

std::optional<std::uint32_t> Control::slot_of(const desc::ParamKey& key) const {
  if (!current_) return std::nullopt;
  return current_->structure->params->get(key);
}

void Control::flush() {
  if (queued_.empty()) return;
  std::vector<Change> changes = std::move(queued_);
  queued_.clear();
  const bool clocks = std::exchange(clock_queued_, false);
  const std::uint8_t stopped = std::exchange(clocks_stopped_, std::uint8_t{0});
  const std::uint8_t moved = std::exchange(clocks_moved_, std::uint8_t{0});
  if (held_) {
    // Stopped: ordinary values reach the running graph through the plan
    // `device_starting` publishes; clock and at-once values go into the held
    // object now, so that its clocks answer at once.
    sent_stopped_ = true;
    const bool urgent = clocks || std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.mode == 1; });
    if (!urgent || !current_) return;
    rt::Realtime& r = held_->value();
    const std::span<double> values = r.values_mut();
    const auto& layout = *current_->structure->params;
    if (r.current_plan() == current_->plan)
      for (const Change& c : changes)
        if (auto slot = layout.get(c.key); slot && *slot < values.size()) values[*slot] = c.value;
    r.sync_clocks();
    if (r.current_plan() == current_->plan) note_sent(changes);
    return;
  }
  if (pending_ && publisher_->check_taken()) on_adopted();
  if (!pending_) {
    send(changes);
    return;
  }
  // A pending plan's values were filled at publication: the changes go to
  // the plan in force now, and the pending plan is taken back and published
  // again refilled from the model, or addressed once the realtime side took it.
  const std::uint64_t due = pending_->due;
  const std::uint64_t waiting = pending_->plan;
  const std::optional<std::uint32_t> armed = armed_;
  // A batch that reaches nodes only a plan due at once brings goes out whole
  // with that plan, a block at most from now: sent in part to the plan in
  // force, its clock changes would be heard a block or more before the rest
  // (an arrangement's play stopping the decks' clocks ahead of their gate).
  const bool whole = due != kAtOnce || !needs_pending(changes);
  if (whole) send(changes);
  if (publisher_->retired() >= publisher_->room()) {
    pending_->republish = true;
    ++stats_.republish_marks;
    counters_->mailbox_deferrals.add();
    return;
  }
  (void)settle();
  if (current_ && current_->plan == waiting) {
    send(changes);
    return;
  }
  ++stats_.republished;
  // A switch armed at the boundary of a clock this batch stopped has no
  // boundary left to wait for: it goes out at once, and the driver is told.
  if (armed && (stopped >> *armed & 1u) != 0) {
    disarmed_clock_ = *armed;
    // A batch kept for a plan that did not go out goes to the plan in force:
    // dropped, a stop or a seek would never come in force.
    if (!publish_model(kAtOnce) && !whole) send(changes);
    return;
  }
  // A seek of the running clock moves its boundary: the model waits for
  // the one worked out from the new position once the block has applied it.
  if (armed && (moved >> *armed & 1u) != 0 && clocks_[*armed].running) {
    waiting_ = Waiting{*armed, std::nullopt};
    return;
  }
  // Otherwise it waits for the same boundary as before.
  auto r = publish_model(due);
  if (!r && !whole) send(changes);
  if (armed && r && r->kind == Published::Kind::Published && due != kAtOnce) armed_ = armed;
}

bool Control::needs_pending(const std::vector<Change>& changes) const {
  if (!pending_ || !current_) return false;
  const auto& now = *current_->structure->params;
  const auto& next = *pending_->structure->params;
  return std::any_of(changes.begin(), changes.end(),
                     [&](const Change& c) { return !now.get(c.key) && next.get(c.key); });
}

void Control::send(const std::vector<Change>& changes) {
  if (!current_) return;
  buffer_.clear();
  const auto& layout = *current_->structure->params;
  for (const auto& c : changes) {
    auto slot = layout.get(c.key);
    if (!slot) continue;
    buffer_.push_back({current_->plan, *slot, c.mode, c.value, c.at});
  }
  bool sent = false;
  if (publish_fault_ && publish_fault_()) {
    // Tests: a ring that takes nothing.
  } else if (buffer_.size() > commands_.capacity()) {
    ++stats_.oversize_batches;
  } else if (commands_.try_push_batch(buffer_)) {
    stats_.largest_batch = std::max<std::uint64_t>(stats_.largest_batch, buffer_.size());
    sent = true;
  }
  if (sent) {
    note_sent(changes);
    return;
  }
  ++stats_.ring_fallbacks;
  // The structure in force again, its value table refilled from the model.
  if (!pending_ && publish_structure_from(current_->structure, kAtOnce, false)) return;
  // No plan carries the batch now: it waits for the next flush, which a
  // tick makes, so that a stop or a seek in it is not lost.
  for (const auto& c : changes) {
    if (!layout.get(c.key)) continue;
    queued_.push_back({c.key, c.value, 0, c.mode});
    if (clock_of(c.key.node)) clock_queued_ = true;
  }
}

std::optional<std::uint32_t> Control::clock_of(const desc::NodeId& id) const {
  const desc::NodeDesc* n = model_.node(id.uuid, id.role);
  const auto* k = n ? std::get_if<desc::kind::Clock>(&n->kind) : nullptr;
  if (k == nullptr) return std::nullopt;
  return desc::clock_index(k->clock);
}

std::array<Control::Sent, 3> Control::counts_now() const {
  std::array<Sent, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) out[c] = {clocks_[c].run_count, clocks_[c].position_count};
  return out;
}

void Control::note_sent(const std::vector<Change>& changes) {
  if (!current_) return;
  const auto& layout = *current_->structure->params;
  for (const auto& c : changes) {
    if (c.key.index != 1 && c.key.index != 2) continue;
    const auto clock = clock_of(c.key.node);
    if (!clock || !layout.get(c.key)) continue;
    std::uint64_t& count = c.key.index == 1 ? sent_[*clock].run : sent_[*clock].position;
    count = std::max(count, static_cast<std::uint64_t>(c.value));
  }
}

// ---- clocks -------------------------------------------------------------------------

namespace {

using ClockPairs = std::pair<std::uint16_t, std::uint32_t>;
// (parameter index, command kind): the position count goes at once, so the
// block applies a reposition at the start of the sub-block that takes it.
constexpr ClockPairs kRunPairs[] = {{0, rt::kTimed}, {1, rt::kTimed}};
constexpr ClockPairs kRepositionPairs[] = {{3, rt::kTimed}, {2, rt::kImmediate}};
constexpr ClockPairs kResetPairs[] = {{0, rt::kTimed}, {1, rt::kTimed}, {3, rt::kTimed}, {2, rt::kImmediate}};

void ctl_check_clock(std::uint32_t clock) {
  if (clock > 2) qor_ffi::programming_fault("clock index above 2");
}

std::array<double, 4> ctl_clock_values(const ClockRecord& r) {
  return {r.running ? 1.0 : 0.0, static_cast<double>(r.run_count), static_cast<double>(r.position_count),
          static_cast<double>(r.position)};
}

}  // namespace

const ClockRecord& Control::clock_record(std::uint32_t clock) const {
  ctl_check_clock(clock);
  return clocks_[clock];
}

void Control::stamp_clocks(desc::GraphDesc& g) const {
  for (auto& n : g.nodes) {
    const auto* k = std::get_if<desc::kind::Clock>(&n.kind);
    if (k == nullptr) continue;
    const auto v = ctl_clock_values(clocks_[desc::clock_index(k->clock)]);
    n.params.assign(v.begin(), v.end());
  }
}

bool Control::clock_send(std::uint32_t clock, std::span<const std::pair<std::uint16_t, std::uint32_t>> pairs) {
  stamp_clocks(model_);
  if (base_) stamp_clocks(*base_);
  const auto v = ctl_clock_values(clocks_[clock]);
  bool any = false;
  for (const auto& n : model_.nodes) {
    const auto* k = std::get_if<desc::kind::Clock>(&n.kind);
    if (k == nullptr || desc::clock_index(k->clock) != clock) continue;
    for (const auto& [index, mode] : pairs) queued_.push_back({{n.id, index}, v[index], 0, mode});
    any = true;
    clock_queued_ = true;
  }
  return any;
}

bool Control::clock_run(std::uint32_t clock, bool running) {
  ctl_check_clock(clock);
  clocks_[clock].running = running;
  ++clocks_[clock].run_count;
  if (!running) clocks_stopped_ |= static_cast<std::uint8_t>(1u << clock);
  return clock_send(clock, kRunPairs);
}

bool Control::clock_reposition(std::uint32_t clock, std::uint64_t frame) {
  ctl_check_clock(clock);
  ++clocks_[clock].position_count;
  clocks_[clock].position = frame;
  clocks_moved_ |= static_cast<std::uint8_t>(1u << clock);
  return clock_send(clock, kRepositionPairs);
}

bool Control::clock_stop_and_reset(std::uint32_t clock) {
  ctl_check_clock(clock);
  ClockRecord& r = clocks_[clock];
  r.running = false;
  ++r.run_count;
  ++r.position_count;
  r.position = 0;
  clocks_stopped_ |= static_cast<std::uint8_t>(1u << clock);
  return clock_send(clock, kResetPairs);
}

bool Control::clock_in_force(std::uint32_t clock) const {
  ctl_check_clock(clock);
  if (!current_ || !current_->schedule) return true;
  if (current_->schedule->clocks[clock].param_slot == kNone) return true;
  const rt::ClockCounters& c = counters_->clocks[clock];
  return c.seek_sequence.get() >= clocks_[clock].position_count && c.run_sequence.get() >= clocks_[clock].run_count;
}

bool Control::clock_sent(std::uint32_t clock) const {
  ctl_check_clock(clock);
  const ClockRecord& r = clocks_[clock];
  const auto covers = [&](const Sent& s) { return s.run >= r.run_count && s.position >= r.position_count; };
  return covers(sent_[clock]) || (pending_ && covers(pending_->carried[clock]));
}

std::optional<std::uint64_t> Control::boundary_due(std::uint32_t clock) const {
  ctl_check_clock(clock);
  // Held: no block runs, so a boundary never comes; the plan goes out at once.
  if (held_ || !clocks_[clock].running) return kAtOnce;
  if (!clock_in_force(clock)) return std::nullopt;
  const rt::ClockCounters& c = counters_->clocks[clock];
  const std::uint64_t w = c.next_boundary.get();
  if (w == ~0ull || c.running.get() == 0) return kAtOnce;
  const auto p = c.read_position();
  const std::uint64_t span = std::max<std::uint64_t>(p.loop_end > p.loop_start ? p.loop_end - p.loop_start : 0, 1);
  const std::uint64_t floor = counters_->cursor.get() + 2 * options_.block_frames;
  std::uint64_t due = w;
  if (due < floor) due += (floor - due + span - 1) / span * span;
  if (due == ~0ull) qor_ffi::programming_fault("assertion failed: frame != u64::MAX");
  return due;
}

std::expected<Published, compile::CompileError> Control::replace_model_at_boundary(desc::GraphDesc desc,
                                                                                   std::uint32_t clock) {
  ctl_check_clock(clock);
  rearm_.reset();
  const auto due = boundary_due(clock);
  if (!due) {
    waiting_ = Waiting{clock, std::move(desc)};
    return Published{Published::Kind::Deferred, 0};
  }
  waiting_.reset();
  auto r = replace_model(std::move(desc), *due);
  if (r && r->kind == Published::Kind::Published && *due != kAtOnce) armed_ = clock;
  return r;
}

const schedule::Schedule* Control::in_force() const {
  if (pending_ && pending_->schedule && counters_->adopted_plan.get() == pending_->plan)
    return pending_->schedule.get();
  return current_ && current_->schedule ? current_->schedule.get() : nullptr;
}

desc::ClockDesc Control::clock_desc_in_force(std::uint32_t clock) const {
  ctl_check_clock(clock);
  if (const schedule::Schedule* s = in_force()) {
    const schedule::ScheduleClock& c = s->clocks[clock];
    return desc::ClockDesc{c.loop_end, c.loop_start, c.tempo};
  }
  return model_.clocks[clock];
}

std::uint32_t Control::clock_latency(std::uint32_t clock) const {
  const schedule::Schedule* s = in_force();
  if (s == nullptr) return 0;
  return clock > 2 ? s->latency : s->clocks[clock].latency;
}

std::uint32_t Control::graph_latency() const {
  const schedule::Schedule* s = in_force();
  return s ? s->latency : 0;
}

Control::PrerollCheck Control::preroll_lag_check() const {
  if (!current_ || !current_->schedule) return {};
  const schedule::Schedule& s = *current_->schedule;
  for (const schedule::Node& op : s.ops) {
    if (op.tag != schedule::tag::kDucker || op.arg_a >= s.duckers.size() || !s.duckers[op.arg_a]) continue;
    const auto& offset = s.duckers[op.arg_a]->preroll_offset;
    if (offset && *offset != op.arg_c) return {PrerollCheck::Kind::Lagging, op.node};
  }
  return {PrerollCheck::Kind::Steady, {}};
}

// ---- joins ------------------------------------------------------------------------

bool Control::join_open(std::uint32_t clock) {
  ctl_check_clock(clock);
  if (stopped_ || !clocks_[clock].running || !clock_in_force(clock) || waiting_ || deferral_outstanding())
    return false;
  return !pending_ || publisher_->retired() < publisher_->room();
}

std::optional<std::uint64_t> Control::join_due(std::uint32_t clock, std::uint64_t lead) {
  if (!join_open(clock)) return std::nullopt;
  std::uint64_t due = kAtOnce;
  if (rearm_) {
    if (rearm_->clock != clock) return std::nullopt;
    due = rearm_->due;
  } else if (pending_ && armed_ == clock) {
    due = pending_->due;
  } else {
    return std::nullopt;
  }
  if (due == kAtOnce) return std::nullopt;
  const std::uint64_t floor = counters_->cursor.get() + std::max(2 * options_.block_frames, lead);
  if (due < floor) return std::nullopt;
  return due;
}

std::expected<JoinOutcome, compile::CompileError> Control::publish_joining(desc::GraphDesc now, desc::GraphDesc then,
                                                                           std::uint32_t clock, std::uint64_t due,
                                                                           std::uint64_t lead) {
  ctl_check_clock(clock);
  drain_returns();
  if (pending_ && publisher_->check_taken()) on_adopted();
  publisher_->reclaim();
  JoinOutcome out;
  const auto refuse = [&]() {
    out.kind = JoinOutcome::Kind::NotJoined;
    out.handed_back = std::move(then);
    return out;
  };
  if (!join_open(clock)) return refuse();
  const bool far =
      due != kAtOnce && due >= counters_->cursor.get() + std::max(2 * options_.block_frames, lead);
  if (rearm_) {
    if (rearm_->clock != clock || rearm_->due != due || !far) return refuse();
  } else if (pending_ && armed_ == clock && pending_->due == due) {
    if (publisher_->check_taken()) {
      on_adopted();
      return refuse();
    }
    if (!far) return refuse();
    // Taken back: its payload is dropped, the switch is kept as the re-arm
    // record below. Taken meanwhile: the switch is in force, nothing to join.
    const std::uint64_t switch_plan = pending_->plan;
    if (!settle() || pending_ || current_plan() == switch_plan) return refuse();
    armed_.reset();
  } else {
    return refuse();
  }
  const ClockRecord noted = clocks_[clock];
  rearm_.reset();
  auto r = replace_model(std::move(now), kAtOnce);
  if (r) {
    armed_.reset();
    rearm_ = Rearm{std::move(then), clock, due, noted.position_count, noted.run_count};
    rearm_step();
    out.kind = JoinOutcome::Kind::Joined;
    out.published = *r;
    return out;
  }
  // The now-description did not compile: the switch goes out as it was.
  auto fb = replace_model(std::move(then), due);
  if (!fb) return std::unexpected(fb.error());
  if (fb->kind == Published::Kind::Published) armed_ = clock;
  out.kind = JoinOutcome::Kind::FellBack;
  out.published = *fb;
  return out;
}

void Control::rearm_step() {
  if (!rearm_ || pending_ || deferral_outstanding()) return;
  Rearm r = std::move(*rearm_);
  rearm_.reset();
  const ClockRecord& k = clocks_[r.clock];
  if (!stopped_ && k.position_count == r.position_count && k.run_count == r.run_count) {
    if (k.running) {
      auto p = replace_model(std::move(r.desc), r.due);
      if (!p || p->kind != Published::Kind::Published) return;
      armed_ = r.clock;
      rearmed_plan_ = p->plan;
      if (r.due < counters_->cursor.get()) ++stats_.late_boundary;
      return;
    }
    disarmed_clock_ = r.clock;
  } else if (!k.running) {
    disarmed_clock_ = r.clock;
  }
  auto p = replace_model_at_boundary(std::move(r.desc), r.clock);
  if (p && p->kind == Published::Kind::Published) rearmed_plan_ = p->plan;
}

// ---- device stop and start ----------------------------------------------------------

void Control::device_stopped() {
  stopped_ = true;
  tick();
}

bool Control::take_over() {
  auto cell = cell_.lock();
  // The device thread may still be inside a block: a later tick tries again.
  if (!cell || !cell->try_lock(qor_ffi::handoff::Side::Control)) return false;
  held_ = std::move(cell);
  reclaim_stopped();
  return true;
}

void Control::reclaim_stopped() {
  if (!held_) return;
  ++stats_.reclaims;
  rt::Realtime& r = held_->value();
  r.drain_commands();
  r.sync_clocks();
  // A parcel the block took and did not adopt (a fault in between) is
  // adopted here: the mailbox reads it as taken.
  if (r.has_incoming()) {
    r.adopt_incoming();
    r.sync_clocks();
  }
  retire_box(r.take_held());
  drain_returns();
  if (pending_ && !kept_) {
    if (publisher_->check_taken()) {
      on_adopted();
    } else {
      auto s = publisher_->settle();
      using K = qor_ffi::handoff::Settled<rt::Payload>::Kind;
      if (s.kind == K::None) {
        on_adopted();
      } else if (s.kind == K::Returned) {
        // Due at once, or due only to wait for retired states: adopted here.
        if (s.due == kAtOnce || pending_->stopped_adoption)
          adopt_stopped(std::move(*s.payload));
        else
          kept_ = Kept{std::move(*s.payload), s.due};
      }
    }
  }
  // With the device stopped no taken-back parcel can be in use.
  publisher_->reclaim(~std::uint64_t{0});
}

void Control::adopt_stopped(rt::Payload payload) {
  rt::Realtime& r = held_->value();
  r.give_incoming(rt::Taken(new rt::Parcel(kAtOnce, std::move(payload))));
  r.adopt_incoming();
  r.sync_clocks();
  retire_box(r.take_held());
  drain_returns();
  ++stats_.stopped_adoptions;
  on_adopted();
}

void Control::device_starting() {
  if (!held_) {
    stopped_ = false;
    return;
  }
  // The handle is set aside so that these publications go into the mailbox
  // for the device thread to take; the cell stays held until the end.
  if (fade_deferral_) {
    const std::uint64_t due = *fade_deferral_;
    fade_deferral_.reset();
    fade_wait_.reset();
    (void)publish_model(due);
  }
  if (staged_) (void)publish_model(*staged_);
  std::shared_ptr<RealtimeCell> cell = std::move(held_);
  if (kept_) {
    Kept k = std::move(*kept_);
    kept_.reset();
    republish(k.due, std::move(k.payload));
  } else if (sent_stopped_ && current_) {
    // The new plan's value table carries what was sent while stopped.
    (void)publish_structure_from(current_->structure, kAtOnce, false);
  }
  sent_stopped_ = false;
  stopped_ = false;
  cell->value().mark_resumed();
  cell->unlock();
}

bool Control::reset_stopped(bool rewind) {
  if (!held_) return false;
  rt::Realtime& r = held_->value();
  if (r.probe().plan != 0) counters_->handover_plan.set(r.probe().plan);
  r.clear_probe();
  r.reset_states();
  r.stop_fade();
  if (rewind) {
    r.rewind_clocks();
    r.set_cursor(0);
    // No due may lie beyond the restarted cursor.
    for (Retiring& x : retiring_)
      if (x.due) x.due = 0;
    for (Linger& l : lingers_)
      if (l.due) l.due = 0;
  }
  return true;
}

std::unique_ptr<meters::AudioPublish> Control::attach_telemetry(std::unique_ptr<meters::AudioPublish> publisher) {
  if (!held_) return publisher;
  // The old publisher is dropped here, on this side.
  (void)held_->value().swap_publisher(std::move(publisher));
  return nullptr;
}

// ---- stream readers ---------------------------------------------------------------------

std::unique_ptr<desc::StreamRead> Control::provide_stream(std::uint64_t key, std::unique_ptr<desc::StreamRead> reader) {
  auto& slot = streams_[key];
  return std::exchange(slot, std::move(reader));
}

std::unique_ptr<desc::StreamRead> Control::withdraw_stream(std::uint64_t key) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return nullptr;
  auto r = std::move(it->second);
  streams_.erase(it);
  return r;
}

}  // namespace qor_graph::control
