// Plan publishing, spare scratch regions and retirement: the road from the
// model to a parcel in the mailbox and back, and the periodic tick that
// completes what could not go out at once. Control thread only.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "qor_ffi/programming_fault.hpp"
#include "qor_graph/control.hpp"

namespace qor_graph::control {

namespace {

/// The reader a clip state holds, taken out with its key.
std::unique_ptr<desc::StreamRead> pub_take_reader(schedule::StateCell* cell, std::uint64_t& key) {
  auto* clip = cell ? std::get_if<schedule::state::Clip>(&cell->kind) : nullptr;
  if (clip == nullptr || !clip->reader) return nullptr;
  key = clip->audio;
  return std::move(clip->reader);
}

void pub_sort_unique(std::vector<std::uint32_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

std::size_t pub_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

/// What an adoption is expected to cost, in units of 20 ns: a base, the
/// graves it may fill and the bytes of delay history it copies.
std::uint64_t pub_cost(std::size_t graves, std::uint64_t bytes) {
  const std::uint64_t k = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  const std::uint64_t s = k <= 256 ? 100 * k : 200 * k - 25'600;
  return 5'000 + 7 * static_cast<std::uint64_t>(graves) + s;
}

/// How long an op of the schedule keeps reading the old state of a
/// hand-over: a delay line crossfades from the old line once the new one
/// holds its delay.
std::uint64_t pub_handover_frames(const schedule::Schedule& s, const schedule::StateKey& key) {
  for (const schedule::Node& op : s.ops)
    if (op.state_key == key) return op.tag == schedule::tag::kDelay ? std::uint64_t{op.arg_a} + s.fade_frames : 0;
  return 0;
}

constexpr std::size_t pub_pool(Spares::Pool p) { return static_cast<std::size_t>(p); }

std::uint64_t pub_ns_since(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

/// The process's minor page faults so far.
std::uint64_t pub_minor_faults() {
  rusage u{};
  if (getrusage(RUSAGE_SELF, &u) != 0) return 0;
  return static_cast<std::uint64_t>(u.ru_minflt);
}

}  // namespace

// ---- spare scratch regions -----------------------------------------------------------

schedule::Scratch Spares::make(std::size_t count) {
  auto r = schedule::Scratch::wired(std::max<std::size_t>(count, 1), 0.0f);
  if (!r) qor_ffi::programming_fault(r.error().message().c_str());
  if (!r->is_locked()) ++stats_.unwired;
  return std::move(*r);
}

schedule::Scratch Spares::take(Pool pool, std::size_t wanted) {
  // Nothing wanted (a plan without VCAs): an empty region, which the block never reads.
  if (wanted == 0) return schedule::Scratch{};
  const std::size_t s = wanted;
  auto& regions = pools_[pub_pool(pool)];
  std::size_t best = regions.size();
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const std::size_t n = regions[i].size();
    if (n >= s && n <= pub_add(s, s) && (best == regions.size() || n < regions[best].size())) best = i;
  }
  if (best == regions.size()) {
    ++stats_.misses;
    return make(pub_add(s, s / 8));
  }
  ++stats_.hits;
  schedule::Scratch r = std::move(regions[best]);
  regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(best));
  // A plan starts from silence, as in a new region.
  std::fill(r.data(), r.data() + r.size(), 0.0f);
  return r;
}

void Spares::keep(Pool pool, schedule::Scratch region) {
  if (region.size() == 0) return;
  auto& regions = pools_[pub_pool(pool)];
  const bool full = regions.size() >= 2;
  regions.push_back(std::move(region));
  if (!full) return;
  std::size_t smallest = 0;
  for (std::size_t i = 1; i < regions.size(); ++i)
    if (regions[i].size() < regions[smallest].size()) smallest = i;
  regions.erase(regions.begin() + static_cast<std::ptrdiff_t>(smallest));
}

void Spares::ensure_ahead() {
  for (std::size_t p = 0; p < pools_.size(); ++p) {
    const std::size_t s = wanted_[p];
    if (s == 0) continue;
    const std::size_t low = pub_add(s, s / 8), high = pub_add(s, s);
    const bool fits = std::any_of(pools_[p].begin(), pools_[p].end(), [&](const schedule::Scratch& r) {
      return r.size() >= low && r.size() <= high;
    });
    if (fits) continue;
    ++stats_.made_ahead;
    keep(static_cast<Pool>(p), make(pub_add(s, s / 4)));
  }
}

// ---- publication ----------------------------------------------------------------------

/// A new mute takes the state the plan gives it as its earlier one, so a
/// gate brought in open and closed before its first block fades what passed
/// it ungated instead of cutting it.
void Control::seed_mutes(rt::Payload& p) const {
  std::vector<std::pair<std::uint32_t, schedule::state::Mute*>> fresh;
  for (auto& inst : p.installs)
    if (inst.cell)
      if (auto* m = std::get_if<schedule::state::Mute>(&inst.cell->kind); m && m->open == 2)
        fresh.emplace_back(inst.slot, m);
  if (fresh.empty()) return;
  for (const auto& op : p.schedule->ops) {
    if (op.tag != schedule::tag::kMute || op.arg_a >= p.values.size()) continue;
    for (auto& [slot, m] : fresh)
      if (slot == op.state) m->open = p.values[op.arg_a] > 0.5 ? 1 : 0;
  }
}

void Control::fill_values(const compile::ParamLayout& layout, std::vector<double>& values) const {
  const auto write = [&](const desc::GraphDesc& g) {
    for (const auto& n : g.nodes) {
      auto span = layout.node(n.id);
      if (!span) continue;
      const auto [first, count] = *span;
      for (std::uint32_t i = 0; i < count && i < n.params.size(); ++i)
        if (first + i < values.size()) values[first + i] = n.params[i];
    }
  };
  // The model is written last and wins.
  if (base_) write(*base_);
  write(model_);
}

void Control::keep_after_reply(std::optional<desc::GraphDesc> d, StructurePtr s) {
  if (!d && !s) return;
  while (after_reply_.size() > 1) after_reply_.erase(after_reply_.begin());
  after_reply_.push_back({std::move(d), std::move(s)});
}

std::expected<Published, compile::CompileError> Control::replace_model(desc::GraphDesc desc, std::uint64_t due) {
  const auto stamp_start = timing_on_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  desc.output_pairs = options_.output_pairs;
  stamp_clocks(desc);
  if (timing_on_) stamp_ns_ = pub_ns_since(stamp_start);
  desc::GraphDesc previous = std::exchange(model_, std::move(desc));
  if (!base_) {
    base_ = std::move(previous);
    auto r = publish_model(due);
    if (!r) {
      model_ = std::move(*base_);
      base_.reset();
    }
    return r;
  }
  // A staged replacement is still outstanding: the next compile compares
  // against the base kept since then.
  auto r = publish_model(due);
  if (!r) {
    model_ = std::move(previous);
  } else {
    keep_after_reply(std::move(previous), nullptr);
  }
  return r;
}

std::expected<Published, compile::CompileError> Control::publish_model(std::uint64_t due) {
  if (!timing_on_) return publish_model_steps(due);
  const auto start = std::chrono::steady_clock::now();
  const Spares::Stats spares_before = spares_.stats();
  const std::uint64_t staged_before = stats_.staged_installs;
  const std::uint64_t faults_before = pub_minor_faults();
  compile_ns_ = 0;
  phases_ = {};
  auto r = publish_model_steps(due);
  PublishTiming t;
  t.total_ns = pub_ns_since(start);
  t.stamp_ns = std::exchange(stamp_ns_, 0);
  t.compile_ns = compile_ns_;
  t.publish_ns = t.total_ns > compile_ns_ ? t.total_ns - compile_ns_ : 0;
  t.phases = phases_;
  t.spare_hits = spares_.stats().hits - spares_before.hits;
  t.spare_misses = spares_.stats().misses - spares_before.misses;
  t.staged = stats_.staged_installs - staged_before;
  const std::uint64_t faults = pub_minor_faults();
  t.page_faults = faults > faults_before ? faults - faults_before : 0;
  last_timing_ = t;
  ++timed_;
  return r;
}

std::expected<Published, compile::CompileError> Control::publish_model_steps(std::uint64_t due) {
  // A removed node back in the model while its removal plays out: its state
  // ends in that fade and the path around it sounds now, so it cannot take
  // its place again without a gap. The plan waits until the removal has
  // played out; the node then enters as a new one does, crossing over from
  // the path that went on around it.
  if (back_while_playing_out()) {
    back_deferral_ = due;
    return Published{Published::Kind::Deferred, 0};
  }
  staged_.reset();
  // Nodes that are back: their shared data lives on in the model.
  std::erase_if(retiring_, [&](const Retiring& r) { return model_.node(r.node.id.uuid, r.node.id.role) != nullptr; });
  // A deferred publication publishes the structure it compiled.
  if (built_waits_ && built_ && !base_) {
    auto r = publish_structure_from(built_, due, true);
    if (r && r->kind == Published::Kind::Published) built_waits_ = false;
    return r;
  }
  // A plan taken back never ran: compiled against it, nodes only it had
  // would fade out as removed, from fresh states a node added back takes
  // over silent, and what it removed from the plan in force would stop
  // without its fade. The compile works against the plan in force, as the
  // taken-back plan's own compile did.
  settle_ahead();
  StructurePtr against = built_;
  const desc::GraphDesc* compared = base_ ? &*base_ : &model_;
  const bool taken_back =
      built_ && !(pending_ && pending_->structure == built_) && !(current_ && current_->structure == built_);
  if (taken_back) {
    against = current_ ? current_->structure : nullptr;
    compared = against ? against->source.get() : nullptr;
    if (compared == nullptr) against.reset();
  }
  std::optional<std::vector<bool>> changed;
  if (against && incremental_ && !against->parts.empty()) changed = compile::changed_parts(*compared, model_);
  compile::StateKeys keys;
  keys.reserve(map_.size());
  for (const auto& [k, e] : map_) keys.insert(k);
  std::optional<compile::Structure> next;
  const auto compile_start = timing_on_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (changed) {
    next = compile::build_incremental_timed(*against, model_, *changed, {}, keys, timing_, nullptr,
                                            timing_on_ ? &phases_ : nullptr);
    if (next) ++stats_.incremental_builds;
  }
  if (!next) {
    phases_ = {};
    auto full = compile::build(model_, {}, {}, keys, timing_);
    if (!full) return std::unexpected(full.error());
    ++stats_.full_builds;
    if (changed) ++stats_.incremental_fallbacks;
    next = std::move(*full);
  }
  if (timing_on_) compile_ns_ = pub_ns_since(compile_start);
  // Removed nodes: the compile fades them out; their records keep what
  // they share until the realtime side is past them.
  for (const auto& r : next->retired) {
    const bool known = std::any_of(retiring_.begin(), retiring_.end(),
                                   [&](const Retiring& x) { return x.node.id == r.node.id; });
    if (!known) retiring_.push_back({std::nullopt, r.node, r.edges});
  }
  // A removed node plays out its latency before its fade: its record
  // outlives the fade by as much.
  if (!next->retired.empty() && next->schedule)
    for (const auto& op : next->schedule->ops)
      if ((op.fade & 1) && op.lag > 0)
        for (Retiring& r : retiring_)
          if (r.node.id == op.node) r.lag = std::max(r.lag, op.lag);
  next->source = std::make_shared<const desc::GraphDesc>(model_);
  auto structure = std::make_shared<const compile::Structure>(std::move(*next));
  auto r = publish_structure_from(structure, due, true);
  if (r && r->kind != Published::Kind::Staged) {
    keep_after_reply(std::move(base_), std::move(built_));
    base_.reset();
    built_ = std::move(structure);
    built_waits_ = r->kind == Published::Kind::Deferred;
  }
  return r;
}

std::expected<Published, compile::CompileError> Control::publish_structure_from(const StructurePtr& s,
                                                                                 std::uint64_t due,
                                                                                 bool incremental) {
  if (publish_fault_ && publish_fault_()) return std::unexpected(compile::CompileError{compile::err::PoolFull{}});
  if (kept_) {
    Kept k = std::move(*kept_);
    kept_.reset();
    absorb_retracted(k.payload);
  }
  if (!held_) {
    drain_returns();
    publisher_->reclaim();
  }
  if (fade_wait_) {
    if (!held_ && counters_->fade_done.get() < *fade_wait_) {
      fade_deferral_ = due;
      return Published{Published::Kind::Deferred, 0};
    }
    fade_wait_.reset();
  }
  if (publisher_->pending() && publisher_->retired() >= publisher_->room()) {
    mailbox_deferral_ = due;
    if (pending_) pending_->republish = true;
    counters_->mailbox_deferrals.add();
    return Published{Published::Kind::Deferred, 0};
  }
  if (!settle()) qor_ffi::programming_fault("handoff: no room right after the list was seen to have room");

  compile::Lingering entries;
  entries.reserve(lingers_.size());
  for (const Linger& l : lingers_) entries.push_back(l.request);
  std::optional<std::vector<compile::ChainReuse>> reuse;
  DiffReason reason = DiffReason::Incremental;
  if (!incremental_) {
    reason = DiffReason::SwitchedOff;
  } else if (!incremental) {
    reason = DiffReason::FullAsked;
  } else if (!current_) {
    reason = DiffReason::NoPlan;
  } else if (!lingers_.empty()) {
    reason = DiffReason::HandoversLinger;
  } else if (current_->figure != 0) {
    reason = DiffReason::SharedStates;
  } else if (map_id_ != current_->plan || current_->staging) {
    reason = DiffReason::ForeignMap;
  } else if (!current_->schedule || current_->schedule->ops.size() != current_->structure->schedule->ops.size()) {
    reason = DiffReason::ForeignSchedule;
  } else if (!(reuse = compile::chain_reuse(*current_->structure, *s))) {
    reason = DiffReason::ChainsDiffer;
  }
  ++stats_.diff_reasons[static_cast<std::size_t>(reason)];
  reason_ = reason;
  auto plan = reason == DiffReason::Incremental
                  ? compile::diff_incremental(*s, *current_->structure, *current_->schedule, *reuse, map_, map_id_,
                                              pool_.free_slots(), pool_.spares(), streams_, retired_map_)
                  : compile::diff_with_streams(*s, map_, pool_.free_slots(), pool_.spares(), entries, streams_,
                                               retired_map_, current_ ? current_->schedule.get() : nullptr);
  if (!plan) return std::unexpected(plan.error());
  // A removed op may hold its level longer, until what takes over sounds.
  if (!retiring_.empty())
    for (const auto& op : plan->schedule->ops)
      if ((op.fade & 1) && op.lag > 0)
        for (Retiring& r : retiring_)
          if (r.node.id == op.node) r.lag = std::max(r.lag, op.lag);
  for (const auto& inst : plan->installs) {
    const auto* clip = inst.cell ? std::get_if<schedule::state::Clip>(&inst.cell->kind) : nullptr;
    if (clip != nullptr && clip->streamed && !clip->reader) awaited_.push_back(clip->audio);
  }

  // More new states than one adoption may install: a staging plan installs
  // the first of them on the plan in force, and the real plan follows.
  if (plan->installs.size() > options_.max_new_states && plan->handover_fresh == 0 && plan->history.empty()) {
    std::size_t fresh = 0;
    for (const auto& inst : plan->installs)
      if (inst.mode != schedule::InstallMode::GrowFrom && !map_.contains(inst.key)) ++fresh;
    const std::size_t n = std::min<std::size_t>(fresh, options_.max_new_states);
    if (n > 0) {
      const std::uint64_t number = publish_staging(*plan, n);
      staged_ = due;
      return Published{Published::Kind::Staged, number};
    }
  }
  release_cache();

  // A plan that restarts forgotten states is not due before their slots
  // were let go.
  bool stopped_adoption = false;
  if (due == kAtOnce && plan->forget_refreshes > 0 && !held_ && !retired_map_.empty()) {
    std::uint64_t latest = 0;
    for (const auto& [k, r] : retired_map_) latest = std::max<std::uint64_t>(latest, r.until);
    const std::uint64_t c = cursor();
    if (latest > c) {
      due = std::min<std::uint64_t>(c + timing_.fade_frames, latest);
      if (due == kAtOnce) qor_ffi::programming_fault("assertion failed: frame != u64::MAX");
      stopped_adoption = true;
    }
  }
  const std::uint64_t number = publish_plan(s, std::move(*plan), due, false);
  if (stopped_adoption && pending_ && pending_->plan == number) pending_->stopped_adoption = true;
  return Published{Published::Kind::Published, number};
}

std::uint64_t Control::publish_staging(compile::Plan& plan, std::size_t n) {
  StructurePtr s;
  compile::Plan staging;
  if (current_) {
    s = current_->structure;
    staging.schedule = current_->schedule;
  } else {
    // Nothing runs yet: the staged states wait under an empty graph.
    desc::GraphDesc empty;
    empty.output_pairs = model_.output_pairs;
    auto built = compile::build(empty, {}, {}, {}, timing_);
    if (!built) qor_ffi::programming_fault("an empty description does not compile");
    s = std::make_shared<const compile::Structure>(std::move(*built));
    std::vector<std::uint32_t> none;
    compile::Spares no_spares;
    auto empty_plan = compile::diff(*s, map_, none, no_spares, {});
    if (!empty_plan) qor_ffi::programming_fault("an empty description does not diff");
    staging.schedule = empty_plan->schedule;
  }
  staging.params = s->params;
  const auto entry_of = [&](const schedule::Install& inst) -> compile::SlotEntry {
    if (const auto* whole = std::get_if<compile::SlotMap>(&plan.map_change.change)) {
      if (auto it = whole->find(inst.key); it != whole->end()) return it->second;
    } else {
      for (const auto& op : std::get<std::vector<compile::MapChange::Op>>(plan.map_change.change))
        if (op.key == inst.key && op.entry) return *op.entry;
    }
    return {compile::install_sig(inst), inst.slot, 0};
  };
  std::vector<compile::MapChange::Op> ops;
  std::size_t taken = 0;
  for (auto& inst : plan.installs) {
    const bool fresh = inst.mode != schedule::InstallMode::GrowFrom && !map_.contains(inst.key);
    if (fresh && taken < n) {
      ops.push_back({inst.key, entry_of(inst)});
      staging.installs.push_back(std::move(inst));
      ++taken;
    } else {
      pool_.spares().push_back(std::move(inst));
    }
  }
  plan.installs.clear();
  staging.map_change = compile::MapChange{std::move(ops), map_id_};
  ++stats_.staging_plans;
  stats_.staged_installs += taken;
  return publish_plan(s, std::move(staging), kAtOnce, true);
}

std::uint64_t Control::publish_plan(const StructurePtr& s, compile::Plan plan, std::uint64_t due, bool staging) {
  std::vector<std::uint32_t> released;
  if (!staging && !released_.empty()) {
    released = std::exchange(released_, {});
    plan.free_slots.insert(plan.free_slots.end(), released.begin(), released.end());
    pub_sort_unique(plan.free_slots);
  }
  rt::Payload p;
  p.plan = next_plan_++;
  p.schedule = plan.schedule ? plan.schedule : s->schedule;
  p.installs = std::move(plan.installs);
  p.retire = plan.free_slots;
  const std::size_t graves = p.installs.size() + p.retire.size();
  p.graves = rt::Graves(graves);
  p.values.assign(p.schedule->param_count, 0.0);
  fill_values(plan.params ? *plan.params : *s->params, p.values);
  seed_mutes(p);
  const std::size_t block = std::max<std::uint64_t>(options_.block_frames, 1);
  const std::size_t want_block = 2 * std::size_t{p.schedule->buffer_count} * block;
  const std::size_t want_fixed = p.schedule->vcas.size();
  const std::size_t want_stereo = 2 * block;
  if (!staging) {
    spares_.want(Spares::Pool::Block, want_block);
    spares_.want(Spares::Pool::Fixed, want_fixed);
    spares_.want(Spares::Pool::Stereo, want_stereo);
  }
  p.buffers = spares_.take(Spares::Pool::Block, want_block);
  p.vca = spares_.take(Spares::Pool::Fixed, want_fixed);
  p.work = spares_.take(Spares::Pool::Stereo, want_stereo);
  p.meters = p.schedule->meters;
  p.cost = pub_cost(graves, plan.grow_bytes);
  stats_.handovers_started += plan.handover_fresh;
  stats_.handover_rekeys_missed += plan.bridges_without_source;

  if (records_) record_plan(p, plan, due, staging);
  Pending pd;
  pd.structure = s;
  pd.schedule = p.schedule;
  pd.map_change = std::move(plan.map_change);
  pd.free_slots = std::move(plan.free_slots);
  if (staging) {
    // The schedule in force goes on running: so do its hand-overs.
    for (const Linger& l : lingers_) pd.handovers.push_back(l.request);
  } else {
    pd.handovers = std::move(plan.history);
    for (const Retiring& r : retiring_) pd.retiring.push_back(r.node.id);
  }
  pd.released = std::move(released);
  const std::uint64_t number = p.plan;
  pd.plan = number;
  pd.due = due;
  pd.figure = plan.shared_states;
  pd.staging = staging;
  // Its value table was filled from the model, which carries the clocks' counts.
  pd.carried = counts_now();
  publisher_->publish(due, std::move(p));
  pd.blocks = publisher_->epoch();
  pending_ = std::move(pd);
  sent_stopped_ = false;
  // Its values come from the model: nothing is owed any more.
  values_owed_ = false;
  counters_->compile_count.add();
  // A new plan clears a fault of the old one.
  counters_->poisoned.set(0);
  ++stats_.published;
  // Stopped: a plan due at once takes effect here at once.
  if (held_) reclaim_stopped();
  return number;
}

void Control::republish(std::uint64_t due, rt::Payload payload) {
  if (!pending_) {
    absorb_retracted(payload);
    return;
  }
  payload.plan = next_plan_++;
  fill_values(*pending_->structure->params, payload.values);
  publisher_->publish(due, std::move(payload));
  pending_->plan = next_plan_ - 1;
  pending_->carried = counts_now();
  pending_->due = due;
  pending_->blocks = publisher_->epoch();
  pending_->republish = false;
  ++stats_.republished;
}

bool Control::settle() {
  if (!pending_) return true;
  if (kept_) {
    // Taken back while stopped: the new publication replaces it.
    Kept k = std::move(*kept_);
    kept_.reset();
    absorb_retracted(k.payload);
    return true;
  }
  if (publisher_->check_taken()) {
    on_adopted();
    return true;
  }
  auto s = publisher_->settle();
  using K = qor_ffi::handoff::Settled<rt::Payload>::Kind;
  if (s.kind == K::Busy) return false;
  if (s.kind == K::None) {
    on_adopted();
    return true;
  }
  absorb_retracted(*s.payload);
  return true;
}

void Control::settle_ahead() {
  if (!pending_ || held_ || kept_) return;
  if (fade_wait_ && counters_->fade_done.get() < *fade_wait_) return;
  drain_returns();
  publisher_->reclaim();
  if (publisher_->pending() && publisher_->retired() >= publisher_->room()) return;
  (void)settle();
}

void Control::absorb_retracted(rt::Payload& payload) {
  spares_.keep(Spares::Pool::Block, std::exchange(payload.buffers, schedule::Scratch{}));
  spares_.keep(Spares::Pool::Fixed, std::exchange(payload.vca, schedule::Scratch{}));
  spares_.keep(Spares::Pool::Stereo, std::exchange(payload.work, schedule::Scratch{}));
  // The next diff may take the prepared states again (a fresh install keeps its slot).
  for (auto& inst : payload.installs)
    if (inst.cell) {
      pool_.spares().push_back(std::move(inst));
      ++stats_.installs_recached;
    }
  payload.installs.clear();
  if (pending_) {
    released_.insert(released_.end(), pending_->released.begin(), pending_->released.end());
    pending_.reset();
  }
  armed_.reset();
}

void Control::release_cache() {
  auto& cache = pool_.spares();
  for (auto& inst : cache) {
    std::uint64_t key = 0;
    if (auto r = pub_take_reader(inst.cell.get(), key)) streams_[key] = std::move(r);
    if (inst.mode == schedule::InstallMode::Fresh) pool_.free_slots().push_back(inst.slot);
  }
  cache.clear();
}

void Control::on_adopted() {
  if (!pending_) return;
  Pending pd = std::move(*pending_);
  pending_.reset();
  armed_.reset();
  if (pd.republish) values_owed_ = true;
  // States whose slots the plan emptied, before the map forgets them.
  std::vector<std::pair<schedule::StateKey, std::uint32_t>> dropped;
  if (!pd.free_slots.empty())
    for (const auto& [k, e] : map_)
      if (std::binary_search(pd.free_slots.begin(), pd.free_slots.end(), e.slot)) dropped.emplace_back(k, e.slot);
  if (auto* whole = std::get_if<compile::SlotMap>(&pd.map_change.change)) {
    map_ = std::move(*whole);
  } else {
    const auto& ops = std::get<std::vector<compile::MapChange::Op>>(pd.map_change.change);
    if (pd.map_change.base == map_id_) {
      compile::MapChange::apply_ops(map_, ops);
    } else {
      map_ = compile::rebuild_map(*pd.structure, *pd.schedule, ops, map_);
      ++stats_.map_rebuilds;
    }
  }
  map_id_ = pd.plan;
  for (std::size_t c = 0; c < 3; ++c) {
    sent_[c].run = std::max(sent_[c].run, pd.carried[c].run);
    sent_[c].position = std::max(sent_[c].position, pd.carried[c].position);
  }
  // The adoption emptied the retired slots in the state table.
  pool_.release(pd.free_slots);
  const std::uint64_t c = cursor();
  for (const auto& [k, slot] : dropped) retired_map_[k] = {c + timing_.fade_frames, slot};
  // A key the map holds again restarted; one it does not hold is read only
  // to keep a restart's plan until its slot was let go, so once the cursor
  // passed that frame it says nothing more. Kept, the states of every track
  // and clip a day's songs ever had would pile up here.
  std::erase_if(retired_map_, [&](const auto& kv) { return map_.contains(kv.first) || kv.second.until <= c; });

  const std::uint64_t from = c + timing_.fade_frames + 2 * options_.block_frames;
  std::vector<Linger> lingers;
  lingers.reserve(pd.handovers.size());
  for (const auto& req : pd.handovers) {
    std::optional<std::uint64_t> due;
    for (const Linger& l : lingers_)
      if (l.id() == req.slot && l.due) {
        due = l.due;
        break;
      }
    if (!due) {
      std::uint64_t d = from + pub_handover_frames(*pd.schedule, req.key);
      const std::uint32_t probe = pd.schedule->settle_frames;
      if (probe != 0 && d < from + probe) d = from + probe;
      due = d;
    }
    lingers.push_back({due, req});
  }
  lingers_ = std::move(lingers);
  for (Retiring& r : retiring_)
    if (!r.due && std::find(pd.retiring.begin(), pd.retiring.end(), r.node.id) != pd.retiring.end()) r.due = c;
  current_ = Current{std::move(pd.structure), std::move(pd.schedule), pd.plan, pd.figure, pd.staging};
}

void Control::drain_returns() {
  while (auto t = returns_.try_pop()) {
    check_adopted();
    retire_box(std::move(*t));
  }
}

void Control::retire_box(rt::Taken t) {
  if (!t) return;
  ++stats_.returns;
  rt::Parcel* parcel = t.get();
  if (!parcel->has_payload()) return;
  rt::Payload& p = parcel->payload();
  spares_.keep(Spares::Pool::Block, std::exchange(p.buffers, schedule::Scratch{}));
  spares_.keep(Spares::Pool::Fixed, std::exchange(p.vca, schedule::Scratch{}));
  spares_.keep(Spares::Pool::Stereo, std::exchange(p.work, schedule::Scratch{}));
  stats_.cells_freed += p.graves.items().size();
  std::uint64_t key = 0;
  for (const rt::Grave& g : p.graves.items())
    if (auto r = pub_take_reader(g.cell, key)) returned_.emplace_back(key, std::move(r));
  for (auto& inst : p.installs)
    if (auto r = pub_take_reader(inst.cell.get(), key)) returned_.emplace_back(key, std::move(r));
  // Dropping the parcel frees its payload and the cells in its graves.
}

std::uint64_t Control::forget_states() {
  const std::uint64_t generation = counters_->fade_request.get() + 1;
  counters_->fade_request.set(generation);
  // Stopped: nothing sounds, so the fade is done at once.
  if (held_) counters_->fade_done.set(generation);
  fade_wait_ = generation;
  if (!held_) {
    check_adopted();
    if (!(publisher_->pending() && publisher_->retired() >= publisher_->room())) (void)settle();
  }
  const std::uint64_t reuse = cursor() + timing_.fade_frames;
  for (const auto& [k, e] : map_) retired_map_[k] = {reuse, e.slot};
  return generation;
}

// ---- due retirements and lingering hand-overs -------------------------------------------

bool Control::playing_out(const Retiring& r, std::uint64_t c) const {
  const std::uint64_t past = options_.block_frames + timing_.fade_frames;
  return !r.due || c < *r.due || c - *r.due < past + r.lag;
}

bool Control::back_while_playing_out() {
  if (held_ || retiring_.empty()) return false;
  // The removal's plan may be in force unnoticed: its due starts the count.
  check_adopted();
  const std::uint64_t c = cursor();
  // A record whose plan is not in force yet is the compile's to take back.
  return std::any_of(retiring_.begin(), retiring_.end(), [&](const Retiring& r) {
    return r.due && playing_out(r, c) && model_.node(r.node.id.uuid, r.node.id.role) != nullptr;
  });
}

bool Control::retire_due() {
  const std::uint64_t c = cursor();
  const auto dropped = std::erase_if(retiring_, [&](const Retiring& r) { return !playing_out(r, c); });
  bool any = dropped > 0;
  std::erase_if(lingers_, [&](const Linger& l) {
    if (!l.due || c < *l.due) return false;
    released_.push_back(l.id());
    any = true;
    return true;
  });
  return any;
}

void Control::complete_lingers_stopped() {
  if (lingers_.empty() || !current_) return;
  rt::Realtime& r = held_->value();
  for (const Linger& l : lingers_) {
    auto it = map_.find(l.request.key);
    if (it == map_.end()) continue;
    auto* cell = r.state_mut(it->second.slot);
    auto* line = cell ? std::get_if<schedule::state::Delay>(&cell->kind) : nullptr;
    // A line that already holds its whole history plays it, without the old one.
    if (line != nullptr && line->core.written >= line->frames) line->core.held = false;
  }
  for (const Linger& l : lingers_) released_.push_back(l.id());
  lingers_.clear();
  const std::optional<std::uint64_t> kept_due = kept_ ? std::optional(kept_->due) : std::nullopt;
  (void)publish_structure_from(current_->structure, kAtOnce, false);
  if (kept_due) (void)publish_model(*kept_due);
}

// ---- tick ---------------------------------------------------------------------------------

void Control::arena_ahead() {
  qor_ffi::arena::RtArena& a = qor_ffi::arena::RtArena::global();
  if (a.grow_ahead()) ++stats_.arena_grown;
  const auto now = std::chrono::steady_clock::now();
  if (now - retry_timer_ < std::chrono::seconds(1)) return;
  retry_timer_ = now;
  ++stats_.wiring_retries;
  stats_.rewired += a.retry_unwired();
}

void Control::tick() {
  // Blocks the realtime side let go of are freed here, off its thread.
  stats_.orphans_freed += qor_ffi::arena::RtArena::global().drain_orphans();
  after_reply_.clear();
  drain_returns();
  check_adopted();
  publisher_->reclaim();
  if (stopped_ && !held_) {
    if (take_over()) complete_lingers_stopped();
    return;
  }
  if (fade_deferral_ && (!fade_wait_ || held_ || counters_->fade_done.get() >= *fade_wait_)) {
    const std::uint64_t due = *fade_deferral_;
    fade_deferral_.reset();
    fade_wait_.reset();
    (void)publish_model(due);
  }
  if (back_deferral_ && !back_while_playing_out()) {
    const std::uint64_t due = *back_deferral_;
    back_deferral_.reset();
    (void)publish_model(due);
  }
  rearm_step();
  if (held_) {
    // No device runs the plan: a removed node has nothing to play out, so
    // its record (and the chain links it shares) goes as soon as the plan
    // that removed it is in force.
    if (!pending_ && !kept_ && std::erase_if(retiring_, [](const Retiring& r) { return r.due.has_value(); }) > 0)
      (void)publish_model(kAtOnce);
    arena_ahead();
    return;
  }
  if (mailbox_deferral_ && (!publisher_->pending() || publisher_->retired() < publisher_->room())) {
    const std::uint64_t due = *mailbox_deferral_;
    mailbox_deferral_.reset();
    (void)publish_model(due);
  }
  if (staged_ && !pending_ && !mailbox_deferral_) (void)publish_model(*staged_);
  if (pending_ && pending_->republish && publisher_->epoch() != pending_->blocks &&
      publisher_->retired() < publisher_->room()) {
    if (publisher_->check_taken()) {
      on_adopted();
    } else {
      auto s = publisher_->settle();
      using K = qor_ffi::handoff::Settled<rt::Payload>::Kind;
      if (s.kind == K::None) {
        on_adopted();
      } else if (s.kind == K::Returned) {
        republish(s.due, std::move(*s.payload));
      }
    }
  }
  // Taken as it was, wherever the adoption was seen: the values the plan
  // lacked go out with the model.
  if (values_owed_ && !pending_) {
    // Once: a publication deferred from here refills from the model too.
    values_owed_ = false;
    ++stats_.republished;
    (void)publish_model(kAtOnce);
  }
  if (!queued_.empty()) flush();
  if (waiting_ && clock_in_force(waiting_->clock)) {
    Waiting w = std::move(*waiting_);
    waiting_.reset();
    if (w.desc) {
      (void)replace_model_at_boundary(std::move(*w.desc), w.clock);
    } else if (const auto due = boundary_due(w.clock)) {
      auto r = publish_model(*due);
      if (r && r->kind == Published::Kind::Published && *due != kAtOnce) armed_ = w.clock;
    }
  }
  const bool quiet = !pending_ && !mailbox_deferral_ && !staged_;
  if (quiet && retire_due()) (void)publish_model(kAtOnce);
  if (!pending_ && !mailbox_deferral_ && !staged_) {
    spares_.ensure_ahead();
    arena_ahead();
  }
}

}  // namespace qor_graph::control
