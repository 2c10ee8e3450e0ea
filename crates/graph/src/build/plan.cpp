// Plan completion, and keeping the control's slot map in step with plans.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "build/plan.hpp"

namespace qor_graph::compile {

namespace detail {

namespace {

namespace tag = schedule::tag;
namespace st = schedule::state;

// Walks the ops in schedule order and keeps, per buffer, how many frames remain until it carries
// settled sound. An op's output waits for its slowest input plus the op's own wait. The result is
// the longest wait at a hand-over's first input or at a crossing delay, whichever is larger.
std::uint32_t settle(const DiffCx& cx, const Structure& s, const std::vector<schedule::Node>& ops) {
  std::unordered_map<std::uint32_t, const schedule::Install*> fresh;
  // Points into cx.installs, so the installs must stay in place until this returns; complete moves
  // them out only afterwards.
  for (const auto& i : cx.installs)
    if (i.mode == schedule::InstallMode::Fresh) fresh[i.slot] = &i;
  const schedule::Schedule& sc = *s.schedule;
  const std::uint32_t bc = sc.buffer_count;
  const BlockFrames block = cx.opt.block_frames;
  std::vector<std::uint32_t> pending(bc, 0);
  std::uint32_t h = 0, t = 0;
  // Needs pair with ops by index, so ops past the end of the needs are not looked at.
  const std::size_t n = std::min(ops.size(), s.needs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& op = ops[i];
    if (op.fade) continue;
    if (op.tag == tag::kHandover) {
      if (op.in_end > op.in_start) {
        const std::uint32_t b = sc.inputs[op.in_start];
        if (b < bc) h = std::max(h, pending[b]);
      }
      // The hand-over takes up the wait of its first input, so ops after it start again from zero.
      if (op.out < bc) pending[op.out] = 0;
      continue;
    }
    std::uint64_t own = 0;
    const Need& need = s.needs[i];
    auto it = op.state == kNone ? fresh.end() : fresh.find(op.state);
    if (it != fresh.end() && !need.none()) {
      const schedule::StateCell& cell = *it->second->cell;
      // Widened to 64 bits first, so a late fade start plus its length cannot wrap.
      const std::uint64_t faded = static_cast<std::uint64_t>(cell.fade_start) + cell.fade_len;
      if (need.sig->kind == SigKind::Delay) {
        const auto* d = std::get_if<st::Delay>(&cell.kind);
        own = d && it->second->key.form == schedule::KeyForm::Pdc && d->mode == 1 ? need.sig->cap + cx.opt.fade_frames
                                                                                 : faded;
      } else if (need.sig->kind == SigKind::Bridge) {
        // A bridge waits for its queued blocks or its fade, whichever ends later. With depth 2,
        // blocks of 512 and a fade of 256 starting at 1024, that is max(1024, 1280) = 1280 frames.
        own = std::max<std::uint64_t>(static_cast<std::uint64_t>(need.bridge_depth) * block, faded);
        if (op.tag == tag::kBridge && op.arg_a < sc.links.size() && sc.links[op.arg_a]) {
          const auto& l = *sc.links[op.arg_a];
          // A link's block depth adds to its latency only when it has no render handle.
          own = std::max<std::uint64_t>(own, l.latency + (l.render_handle ? 0 : static_cast<std::uint64_t>(l.block_depth) * block));
        }
      } else {
        own = faded;
      }
    }
    if (op.tag == tag::kDelay && op.arg_b != kNone && op.arg_b != op.state)
      t = std::max<std::uint32_t>(t, op.arg_a + cx.opt.fade_frames);
    std::uint32_t in_max = 0;
    for (std::uint32_t k = op.in_start; k < op.in_end; ++k)
      if (sc.inputs[k] < bc) in_max = std::max(in_max, pending[sc.inputs[k]]);
    // The inputs are read before this write, so an op may write into one of its own input buffers.
    // An op without fresh state has an own wait of 0 and passes its slowest input on. The sum is
    // capped at the 32-bit maximum.
    if (op.out < bc) pending[op.out] = static_cast<std::uint32_t>(std::min<std::uint64_t>(own + in_max, 0xFFFFFFFFu));
  }
  const std::uint32_t v = std::max(h, t);
  // At least 1, because complete uses 0 for a plan with no fresh hand-over.
  return v <= 1 ? 1 : v;
}

// Counts repeats, not groups: three ops on one slot add 2. A bridge is also checked by instance,
// so one op can add 2 when both its slot and its instance were seen before.
std::uint32_t shared_states(const Structure& s, const std::vector<schedule::Node>& ops) {
  std::unordered_set<std::uint32_t> slots;
  std::unordered_set<std::uint64_t> instances;
  std::uint32_t out = 0;
  const std::size_t n = std::min(ops.size(), s.needs.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (s.needs[i].none() || ops[i].state == kNone) continue;
    if (!slots.insert(ops[i].state).second) ++out;
    if (s.needs[i].sig->kind == SigKind::Bridge && !instances.insert(s.needs[i].sig->instance).second) ++out;
  }
  return out;
}

// Finds the delays heard only through a hand-over's first input. Going backwards from the readers,
// mark a means a buffer feeds such an input, and mark f means it reaches an output some other way.
std::vector<std::uint32_t> handover_delays(const schedule::Schedule& sc, const std::vector<schedule::Node>& ops) {
  std::vector<std::uint32_t> out;
  if (std::none_of(ops.begin(), ops.end(), [](const auto& op) { return op.tag == tag::kHandover; })) return out;
  const std::uint32_t bc = sc.buffer_count;
  std::vector<std::uint8_t> a(bc, 0), f(bc, 0);
  for (std::size_t i = ops.size(); i-- > 0;) {
    const auto& op = ops[i];
    if (op.tag == tag::kOutput) {
      for (std::uint32_t k = op.in_start; k < op.in_end; ++k)
        if (sc.inputs[k] < bc) f[sc.inputs[k]] = 1;
      continue;
    }
    std::uint8_t ta = 0, tf = 0;
    if (op.out < bc) {
      ta = a[op.out];
      tf = f[op.out];
      // Buffers are reused, so a write ends the marks of later readers; an earlier writer of the
      // same buffer must not inherit them. Clearing comes before the inputs are marked, which
      // keeps in-place ops right.
      a[op.out] = f[op.out] = 0;
    }
    if (op.tag == tag::kHandover) {
      if (op.in_end > op.in_start && sc.inputs[op.in_start] < bc) a[sc.inputs[op.in_start]] = 1;
      // The second input counts as heard only if the hand-over's own output is heard.
      if (op.in_end - op.in_start >= 2 && tf && sc.inputs[op.in_start + 1] < bc) f[sc.inputs[op.in_start + 1]] = 1;
    } else {
      for (std::uint32_t k = op.in_start; k < op.in_end; ++k)
        if (sc.inputs[k] < bc) {
          a[sc.inputs[k]] |= ta;
          f[sc.inputs[k]] |= tf;
        }
      if (op.tag == tag::kDelay && ta && !tf) out.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // The backward walk collected the indices in descending order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Everything derived from ops and cx.installs is computed before either is moved. Afterwards cx
// has given up its installs and history and must not be used for them again.
Plan complete(DiffCx& cx, const Structure& s, std::vector<schedule::Node> ops, std::vector<std::uint32_t> to_free,
              std::uint32_t spares_reused) {
  const schedule::Schedule& sc = *s.schedule;
  Plan plan;
  plan.settle_frames = cx.handover_fresh > 0 ? settle(cx, s, ops) : 0;
  plan.shared_states = cx.hand || cx.forget_refreshes > 0 ? shared_states(s, ops) : 0;
  auto delays = handover_delays(sc, ops);
  // Stays -1 when no bridge has a flagged link.
  std::int32_t first_linked = -1;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].tag == tag::kBridge && ops[i].arg_a < sc.links.size() && sc.links[ops[i].arg_a] &&
        sc.links[ops[i].arg_a]->flag) {
      first_linked = static_cast<std::int32_t>(i);
      break;
    }
  // Works on a copy, so the structure's own schedule keeps its ops and settings.
  auto out = std::make_shared<schedule::Schedule>(sc);
  out->ops = std::move(ops);
  out->sample_rate = cx.opt.sample_rate;
  out->block_frames = cx.opt.block_frames;
  out->fade_frames = cx.opt.fade_frames;
  out->handover_delays = std::make_shared<const std::vector<std::uint32_t>>(std::move(delays));
  out->first_linked_bridge = first_linked;
  out->settle_frames = plan.settle_frames;
  plan.schedule = std::move(out);
  plan.params = s.params;
  plan.slots_taken = static_cast<std::uint32_t>(cx.taken.size());
  plan.installs = std::move(cx.installs);
  plan.free_slots = std::move(to_free);
  plan.history = std::move(cx.history);
  plan.grow_bytes = cx.grow_bytes;
  plan.grown_over_budget = cx.grown_over_budget;
  plan.lingering_delays_kept = cx.lingering_delays_kept;
  plan.spares_reused = spares_reused;
  plan.handover_fresh = cx.handover_fresh;
  plan.bridges_without_source = cx.bridges_without_source;
  plan.forget_refreshes = cx.forget_refreshes;
  return plan;
}

}  // namespace detail

// Applied in order, so the last op on a key wins; erasing an absent key does nothing.
void MapChange::apply_ops(SlotMap& map, const std::vector<Op>& ops) {
  for (const auto& op : ops) {
    if (op.entry) {
      map[op.key] = *op.entry;
    } else {
      map.erase(op.key);
    }
  }
}

// A whole map ignores running; a list of ops is a patch, so running must be the map it was made
// against.
SlotMap MapChange::materialize(const MapChange& c, const SlotMap& running) {
  if (const auto* whole = std::get_if<SlotMap>(&c.change)) return *whole;
  SlotMap m = running;
  apply_ops(m, std::get<std::vector<Op>>(c.change));
  return m;
}

// Derives the map from the ops actually scheduled, using the change list and the running map only
// to recover delay signatures and extra entries.
SlotMap rebuild_map(const Structure& adopted, const schedule::Schedule& schedule, const std::vector<MapChange::Op>& ops,
                    const SlotMap& running) {
  SlotMap p;
  for (const auto& op : ops)
    if (op.entry) p[op.key] = *op.entry;
  SlotMap m;
  const std::size_t n = std::min(adopted.needs.size(), schedule.ops.size());
  m.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Need& need = adopted.needs[i];
    if (need.none()) continue;
    const auto& op = schedule.ops[i];
    // A removed source whose state a hand-over op took plays none.
    if (op.state == kNone) continue;
    SlotEntry e{sig_of(need), op.state, op.tag == schedule::tag::kDelay ? op.arg_a : 0};
    if (need.sig->kind == SigKind::Delay) {
      // An entry counts only if key, kind and slot all match; a delay moved to another slot takes
      // its signature from the need instead.
      auto kept = [&](const SlotMap& from) -> const SlotEntry* {
        auto it = from.find(op.state_key);
        if (it != from.end() && it->second.sig.kind == SigKind::Delay && it->second.slot == op.state) return &it->second;
        return nullptr;
      };
      if (const auto* x = kept(p)) {
        e.sig = x->sig;
      } else if (const auto* y = kept(running)) {
        e.sig = y->sig;
      }
    }
    m[op.state_key] = e;
  }
  // Adds entries whose key no scheduled op produced, without overwriting those derived above.
  for (const auto& op : ops)
    if (op.entry && !m.contains(op.key)) m.emplace(op.key, *op.entry);
  return m;
}

StatePool::StatePool(std::uint32_t slots) : size_(slots) {
  free_.reserve(slots);
  // Pushed from high to low, so slot 0 ends up at the back of the stack.
  for (std::uint32_t s = slots; s-- > 0;) free_.push_back(s);
}

// A kept install holds on to its slot as a spare. Otherwise only a Fresh install gives its slot
// back, since other modes did not bring one of their own.
void StatePool::retire(schedule::Install inst, bool keep) {
  if (keep) {
    spares_.push_back(std::move(inst));
    return;
  }
  if (inst.mode == schedule::InstallMode::Fresh) free_.push_back(inst.slot);
}

void StatePool::release(const std::vector<std::uint32_t>& slots) {
  free_.insert(free_.end(), slots.begin(), slots.end());
}

// Checks that no slot has two owners among the free list, the fresh spares and the running slots.
// A slot with no owner passes: with size 3, free {0} and running {2} is consistent, but running
// {0} is not.
bool StatePool::consistent(const std::vector<std::uint32_t>& running) const {
  std::vector<std::uint8_t> owner(size_, 0);
  auto claim = [&](std::uint32_t s) {
    if (s >= size_ || owner[s]) return false;
    owner[s] = 1;
    return true;
  };
  for (auto s : free_)
    if (!claim(s)) return false;
  for (const auto& sp : spares_)
    if (sp.mode == schedule::InstallMode::Fresh && !claim(sp.slot)) return false;
  for (auto s : running)
    if (!claim(s)) return false;
  return true;
}

}  // namespace qor_graph::compile
