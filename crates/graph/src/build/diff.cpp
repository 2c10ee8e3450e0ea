// The structure diff: which state cell each op of a new structure uses.
#include "qor_graph/diff.hpp"

#include <algorithm>

#include "build/plan.hpp"

namespace qor_graph::compile {

namespace {

namespace st = schedule::state;
using schedule::InstallMode;

bool handover_role(std::uint16_t r) { return r >= 13 && r <= 18; }

StateKey with_role(const StateKey& k, std::uint16_t role) {
  StateKey s = k;
  s.node.role = desc::Role{role};
  return s;
}

/// Candidate source roles of a hand-over op's key, in order.
std::vector<std::uint16_t> source_roles(const StateKey& k, const Need& n) {
  const std::uint16_t r = k.node.role.v;
  const bool bridge = n.sig && n.sig->kind == SigKind::Bridge;
  if (r == 13 || r == 16) {
    if (k.form == schedule::KeyForm::Node) return {static_cast<std::uint16_t>(bridge ? 7 : 9)};
    return {7, 9};
  }
  if (r == 14 || r == 17) return {12};
  return {};
}

/// A running state of signature `have` can serve a need whose signature is `want`.
bool takes_over(const Sig& want, const Sig& have) {
  if (want.kind == SigKind::Delay) return have.kind == SigKind::Delay;
  return want == have;
}

}  // namespace

std::optional<StateKeys> hand_of(const Structure& next, const SlotMap& running) {
  const auto& ops = next.schedule->ops;
  bool any = false;
  for (const auto& op : ops) any = any || handover_role(op.node.role.v);
  if (!any) return std::nullopt;
  StateKeys out;
  const std::size_t n = std::min(ops.size(), next.needs.size());
  for (std::size_t i = 0; i < n; ++i) {
    const Need& need = next.needs[i];
    const StateKey& k = ops[i].state_key;
    if (need.none() || !handover_role(k.node.role.v) || running.contains(k)) continue;
    const Sig want = sig_of(need);
    auto roles = source_roles(k, need);
    if (k.form == schedule::KeyForm::Pdc && roles.size() == 2 && running.contains(with_role(k, roles[0])))
      roles.resize(1);
    else if (k.form == schedule::KeyForm::Pdc && roles.size() == 2)
      roles.erase(roles.begin());
    for (std::uint16_t r : roles) {
      const StateKey src = with_role(k, r);
      auto it = running.find(src);
      if (it != running.end() && takes_over(want, it->second.sig)) out.insert(src);
    }
  }
  return out;
}

namespace detail {

std::uint32_t DiffCx::fade_start_for(const Need& n, std::uint32_t c) const {
  if (n.sig->kind == SigKind::Bridge) return n.bridge_fill;
  if (n.sig->kind == SigKind::Delay) return c;
  return 0;
}

std::optional<std::uint32_t> DiffCx::bind(const StateKey& k, const Need& n, const Sig& s, bool fade, std::uint32_t c,
                                          std::vector<std::uint32_t>& free_slots, Spares& spares, Streams& streams) {
  return alloc_fresh(k, n, s, fade, fade ? fade_start_for(n, c) : 0, opt, free_slots, spares, installs, taken,
                     streams);
}

void DiffCx::put(const std::optional<SlotEntry>& old, const StateKey& k, const SlotEntry& e) {
  if (!journal) {
    fresh_map[k] = e;
    return;
  }
  journal->touched.push_back(e.slot);
  if (!(old && old->slot == e.slot && old->aux == e.aux && old->sig == e.sig)) journal->puts.emplace_back(k, e);
}

void quiet_joins(DiffCx& cx, const schedule::Schedule& sc, const std::vector<schedule::Node>& ops) {
  const auto n = static_cast<std::uint32_t>(ops.size());
  const auto is_join = [&](std::uint32_t i) { return ops[i].tag == schedule::tag::kHandover; };
  const auto leaving = [&](std::uint32_t i) { return (ops[i].fade & 1) != 0; };
  if (std::none_of(ops.begin(), ops.end(),
                   [](const auto& op) { return op.tag == schedule::tag::kHandover && (op.fade & 1); }))
    return;
  // Who feeds whom: each input's writer is the last op before that wrote its buffer.
  std::vector<std::uint32_t> writer(sc.buffer_count, kNone);
  std::vector<std::vector<std::uint32_t>> fed(n), feeds(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t k = ops[i].in_start; k < ops[i].in_end && k < sc.inputs.size(); ++k) {
      const std::uint32_t b = sc.inputs[k];
      const std::uint32_t w = b < writer.size() ? writer[b] : kNone;
      fed[i].push_back(w);
      if (w != kNone) feeds[w].push_back(i);
    }
    if (ops[i].out < writer.size()) writer[ops[i].out] = i;
  }
  std::unordered_set<std::uint32_t> taken;
  for (std::uint32_t r = 0; r < n; ++r) {
    if (!is_join(r) || !leaving(r) || !cx.running.contains(ops[r].state_key) || feeds[r].empty()) continue;
    const auto& sources = fed[r];
    const auto source = [&](std::uint32_t w) {
      return w != kNone && std::find(sources.begin(), sources.end(), w) != sources.end();
    };
    // Every op it fed takes the chain on: straight from the chain, or from
    // a join that stays and reads it.
    const bool carried = std::all_of(feeds[r].begin(), feeds[r].end(), [&](std::uint32_t c) {
      return std::any_of(fed[c].begin(), fed[c].end(), [&](std::uint32_t w) {
        if (w == r || w == kNone) return false;
        return source(w) || (is_join(w) && !leaving(w) && std::any_of(fed[w].begin(), fed[w].end(), source));
      });
    });
    if (!carried) continue;
    cx.quiet.insert(ops[r].state_key);
    for (std::uint32_t j = 0; j < n; ++j)
      if (is_join(j) && !leaving(j) && fed[j] == sources && !cx.running.contains(ops[j].state_key) &&
          taken.insert(j).second) {
        cx.joins.emplace(ops[j].state_key, ops[r].state_key);
        break;
      }
  }
}

bool DiffCx::node(schedule::Node& op, const Need& n, std::vector<std::uint32_t>& free_slots, Spares& spares,
                  Streams& streams) {
  if (n.none()) return false;
  const StateKey k = op.state_key;
  // A removed join whose chain plays on beside it plays nothing.
  if (quiet.contains(k)) {
    op.tag = schedule::tag::kSilent;
    op.state = kNone;
    return false;
  }
  const std::uint16_t role = k.node.role.v;
  const Sig s = sig_of(n);
  const bool is_delay = s.kind == SigKind::Delay;
  const std::uint32_t c = is_delay ? static_cast<std::uint32_t>(n.sig->cap) : 0;

  std::optional<SlotEntry> own;
  if (auto it = running.find(k); it != running.end()) own = it->second;
  std::optional<SlotEntry> old = own;
  // The running state of a hand-over source goes to the hand-over op.
  if (!handover_role(role) && hand && hand->keys.contains(k)) {
    old.reset();
    // A removed source has nothing left to play: the hand-over op plays its
    // chain on from its state, beside it on the same input.
    if (op.fade & 1) {
      op.tag = schedule::tag::kSilent;
      op.state = kNone;
      return false;
    }
  }
  // A join that moved takes over the crossover its removed one reached.
  if (!old)
    if (const auto j = joins.find(k); j != joins.end())
      if (const auto it = running.find(j->second); it != running.end() && takes_over(s, it->second.sig))
        old = it->second;
  if (!old && hand && handover_role(role)) {
    bool took = false;
    for (std::uint16_t r : source_roles(k, n)) {
      const StateKey src = with_role(k, r);
      if (hand->keys.contains(src) && !hand->taken.contains(src)) {
        hand->taken.insert(src);
        old = running.at(src);
        took = true;
        break;
      }
    }
    if (!took && role != 15 && role != 18 && s.kind == SigKind::Bridge) ++bridges_without_source;
  }

  // A state the graph control forgot restarts with a fade-in. Only the
  // key's own state counts: a hand-over op's key may once have held the
  // slot its source holds now.
  if (op.fade == 0 && !retired.empty() && own && old && old->slot == own->slot) {
    auto it = retired.find(k);
    if (it != retired.end() && it->second.slot == old->slot) {
      auto slot = bind(k, n, s, true, c, free_slots, spares, streams);
      if (!slot) return true;
      put(own, k, {s, *slot, c});
      ++forget_refreshes;
      op.state = *slot;
      return false;
    }
  }

  std::optional<std::uint32_t> linger;
  for (const auto& [lk, ls] : lingering)
    if (lk == k) {
      linger = ls;
      break;
    }

  SlotEntry entry;
  auto fresh = [&](bool fade) -> bool {
    auto slot = bind(k, n, s, fade, c, free_slots, spares, streams);
    if (!slot) return false;
    entry = {s, *slot, c};
    return true;
  };
  if (linger && is_delay && old && old->sig.kind == SigKind::Delay) {
    entry = *old;
    if (op.tag == schedule::tag::kDelay) op.arg_a = old->aux;
    ++lingering_delays_kept;
  } else if (!linger && is_delay && old && old->sig.kind == SigKind::Delay) {
    const FrameCount l_old = old->sig.cap;
    if (l_old > c) {
      entry = {old->sig, old->slot, c};
    } else if (grow_bytes + 8 * l_old <= opt.rt_memory) {
      grow_bytes += 8 * l_old;
      auto sp = take_cached(spares, k, InstallMode::GrowFrom, s, true, old->slot);
      auto cell = sp ? std::move(sp->cell) : fresh_cell(n, opt);
      installs.push_back({k, std::move(cell), old->slot, InstallMode::GrowFrom});
      entry = {s, old->slot, c};
    } else {
      ++grown_over_budget;
      if (!fresh(false)) return true;
      if (op.tag == schedule::tag::kDelay) op.arg_b = old->slot;
      history.emplace_back(k, old->slot);
    }
  } else if (old) {
    // A chain whose removed op the plan in force fades out (its node back
    // in the plan before that fade ended) cannot go on from that state,
    // which ends silent: it starts afresh.
    const bool fading = s.kind == SigKind::Bridge && !(op.fade & 1) && prev != nullptr &&
                        std::any_of(prev->ops.begin(), prev->ops.end(),
                                    [&](const schedule::Node& p) { return (p.fade & 1) && p.state_key == k; });
    if (s == old->sig && !fading) {
      entry = *old;
    } else if (!fresh(!fading)) {
      // A chain back on the node its removed op fades out from crosses over
      // from its dry input (`entry_fades`): that op's path plays dry now.
      return true;
    }
  } else {
    if (s.kind == SigKind::Handover) ++handover_fresh;
    if (!fresh(false)) return true;
  }

  put(own, k, entry);
  op.state = entry.slot;
  if (op.tag == schedule::tag::kDelay && op.arg_b == kNone && linger) {
    op.arg_b = *linger;
    history.emplace_back(k, *linger);
  }
  return false;
}

void entry_fades(DiffCx& cx, const Structure& st, std::vector<schedule::Node>& ops) {
  const std::uint32_t F = cx.opt.fade_frames;
  if (F == 0) return;
  std::unordered_map<std::uint32_t, schedule::StateCell*> fresh;
  for (auto& i : cx.installs)
    if (i.mode == InstallMode::Fresh && i.cell && std::holds_alternative<st::Bridge>(i.cell->kind) &&
        i.cell->fade_len == 0 && i.cell->fade_start == 0)
      fresh.emplace(i.slot, i.cell.get());
  if (fresh.empty()) return;
  const schedule::Schedule& sc = *st.schedule;
  const std::size_t n = std::min(ops.size(), st.needs.size());
  // A new master monitor chain crosses over from the one it replaces, or
  // from the mix, once both have played out their latency; the first plan
  // has nothing to cross over from.
  if (cx.prev != nullptr && sc.master_chain < n && !st.needs[sc.master_chain].none())
    if (const auto it = fresh.find(ops[sc.master_chain].state); it != fresh.end()) {
      std::uint32_t at = st.needs[sc.master_chain].bridge_fill;
      if (sc.master_retiring < n) {
        at = std::max(at, ops[sc.master_retiring].lag);
        ops[sc.master_retiring].lag = at;
      }
      it->second->fade_start = at;
      it->second->fade_len = F;
    }
  // Who feeds whom: each input's writer is the last op before that wrote its buffer.
  std::vector<std::uint32_t> writer(sc.buffer_count, kNone);
  std::vector<std::vector<std::uint32_t>> feeds(n), fed(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (std::uint32_t k = ops[i].in_start; k < ops[i].in_end && k < sc.inputs.size(); ++k) {
      const std::uint32_t b = sc.inputs[k];
      if (b < writer.size() && writer[b] != kNone) {
        feeds[writer[b]].push_back(i);
        fed[i].push_back(writer[b]);
      }
    }
    if (ops[i].out < writer.size()) writer[ops[i].out] = i;
  }
  // Each node's op in the plan in force: its tag, and whether a removed op plays it out.
  struct Was {
    std::uint8_t tag;
    bool removed;
  };
  fxhash::NodeMap<Was> before;
  if (cx.prev != nullptr)
    for (const auto& op : cx.prev->ops)
      if (op.state_key.form == schedule::KeyForm::Node) {
        const auto it = before.emplace(op.node, Was{op.tag, false}).first;
        it->second.removed = it->second.removed || (op.fade & 1) != 0;
      }
  const auto existed = [&](std::uint32_t i) { return before.contains(ops[i].node); };
  for (std::uint32_t b = 0; b < n; ++b) {
    if (ops[b].tag != schedule::tag::kBridge || (ops[b].fade & 1) || st.needs[b].none() || b == sc.master_chain)
      continue;
    const auto it = fresh.find(ops[b].state);
    if (it == fresh.end()) continue;
    schedule::StateCell& cell = *it->second;
    const std::uint32_t fill = st.needs[b].bridge_fill;
    std::uint32_t at = fill;
    std::vector<std::uint32_t> leaving;
    for (const std::uint32_t c : feeds[b])
      for (const std::uint32_t r : fed[c])
        if (r != b && (ops[r].fade & 1)) {
          leaving.push_back(r);
          at = std::max(at, ops[r].lag);
        }
    if (!leaving.empty()) {
      // The removed op holds its level until the new chain sounds, then
      // both cross on the same frames.
      for (const std::uint32_t r : leaving) {
        ops[r].lag = at;
        ops[r].fade = static_cast<std::uint8_t>(ops[r].fade & ~2u);
      }
      cell.fade_start = at;
      cell.fade_len = F;
      continue;
    }
    const auto was = before.find(ops[b].node);
    bool dry = false;
    if (was != before.end() && was->second.removed) {
      // Back while its removed op fades out: the plan in force plays the
      // path around it, dry.
      dry = true;
    } else if (was != before.end()) {
      if (was->second.tag == schedule::tag::kSilent) {
        cell.fade_start = fill;
        cell.fade_len = F;
        continue;
      }
      dry = was->second.tag == schedule::tag::kSum;
    } else {
      // New here, on a path that went on around it: its input and where
      // its output goes played before.
      dry = !feeds[b].empty() && std::all_of(feeds[b].begin(), feeds[b].end(), existed) &&
            std::all_of(fed[b].begin(), fed[b].end(), existed);
    }
    if (!dry) continue;
    cell.fade_start = fill;
    cell.fade_len = F;
    cell.from_dry = 1;
  }
}

CompileError DiffCx::refuse(std::vector<std::uint32_t>& free_slots, Streams& streams) {
  for (auto& inst : installs) {
    if (inst.mode == InstallMode::Fresh) free_slots.push_back(inst.slot);
    if (inst.cell)
      if (auto* clip = std::get_if<st::Clip>(&inst.cell->kind); clip && clip->reader)
        streams[clip->audio] = std::move(clip->reader);
  }
  installs.clear();
  return CompileError{err::PoolFull{}};
}

}  // namespace detail

namespace {

std::vector<std::uint32_t> sorted_unique(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

std::expected<Plan, CompileError> diff_with_streams(const Structure& next, const SlotMap& running,
                                                    std::vector<std::uint32_t>& free_slots, Spares& spares,
                                                    const Lingering& lingering, Streams& streams,
                                                    const RetiredMap& retired, const schedule::Schedule* prev) {
  const std::size_t spares_before = spares.size();
  detail::DiffCx cx{next.options, running, lingering, retired, prev};
  if (auto h = hand_of(next, running)) cx.hand = Hand{std::move(*h), {}};
  cx.fresh_map.reserve(running.size() + 16);
  std::vector<schedule::Node> ops = next.schedule->ops;
  detail::quiet_joins(cx, *next.schedule, ops);
  const std::size_t n = std::min(ops.size(), next.needs.size());
  for (std::size_t i = 0; i < n; ++i)
    if (cx.node(ops[i], next.needs[i], free_slots, spares, streams))
      return std::unexpected(cx.refuse(free_slots, streams));

  // Running and lingering slots that neither the new map nor the history keeps.
  std::uint32_t top = 0;
  for (const auto& [k, e] : cx.fresh_map) top = std::max(top, e.slot);
  for (const auto& [k, s] : cx.history) top = std::max(top, s);
  std::vector<std::uint64_t> keep(top / 64 + 1, 0);
  auto mark = [&](std::uint32_t s) { keep[s / 64] |= 1ull << (s % 64); };
  auto kept = [&](std::uint32_t s) { return s <= top && (keep[s / 64] >> (s % 64)) & 1; };
  for (const auto& [k, e] : cx.fresh_map) mark(e.slot);
  for (const auto& [k, s] : cx.history) mark(s);
  std::vector<std::uint32_t> to_free;
  for (const auto& [k, e] : running)
    if (!kept(e.slot)) to_free.push_back(e.slot);
  for (const auto& [k, s] : lingering)
    if (!kept(s)) to_free.push_back(s);

  detail::entry_fades(cx, next, ops);
  const auto reused = static_cast<std::uint32_t>(spares_before - std::min(spares_before, spares.size()));
  Plan plan = detail::complete(cx, next, std::move(ops), sorted_unique(std::move(to_free)), reused);
  plan.map_change = MapChange{std::move(cx.fresh_map), 0};
  return plan;
}

std::expected<Plan, CompileError> diff(const Structure& next, const SlotMap& running,
                                       std::vector<std::uint32_t>& free_slots, Spares& spares,
                                       const Lingering& lingering) {
  Streams streams;
  RetiredMap retired;
  return diff_with_streams(next, running, free_slots, spares, lingering, streams, retired);
}

std::expected<Plan, CompileError> diff_incremental(const Structure& next, const Structure& running,
                                                   const schedule::Schedule& running_schedule,
                                                   const std::vector<ChainReuse>& reuse, const SlotMap& running_map,
                                                   std::uint64_t generation, std::vector<std::uint32_t>& free_slots,
                                                   Spares& spares, Streams& streams, const RetiredMap& retired) {
  const std::size_t spares_before = spares.size();
  std::vector<schedule::Node> ops = next.schedule->ops;
  std::vector<bool> run_reused(running.parts.size(), false);
  std::vector<bool> new_reused(next.parts.size(), false);
  std::size_t rebuilt_ops = 0;
  for (std::size_t i = 0; i < next.parts.size(); ++i) {
    const PartInfo& np = next.parts[i];
    if (i < reuse.size() && reuse[i].same && reuse[i].old_index < running.parts.size()) {
      const PartInfo& rp = running.parts[reuse[i].old_index];
      run_reused[reuse[i].old_index] = true;
      new_reused[i] = true;
      for (std::uint32_t j = 0; j < np.op_end - np.op_start; ++j)
        ops[np.op_start + j].state = running_schedule.ops[rp.op_start + j].state;
    } else {
      rebuilt_ops += np.op_end - np.op_start;
    }
  }
  static const Lingering kNoLingering;
  detail::DiffCx cx{next.options, running_map, kNoLingering, retired, &running_schedule};
  if (auto h = hand_of(next, running_map)) cx.hand = Hand{std::move(*h), {}};
  detail::quiet_joins(cx, *next.schedule, ops);
  cx.journal.emplace();
  cx.journal->touched.reserve(rebuilt_ops);
  for (std::size_t i = 0; i < next.parts.size(); ++i) {
    if (new_reused[i]) continue;
    for (std::uint32_t j = next.parts[i].op_start; j < next.parts[i].op_end; ++j)
      if (j < next.needs.size() && cx.node(ops[j], next.needs[j], free_slots, spares, streams))
        return std::unexpected(cx.refuse(free_slots, streams));
  }

  std::unordered_set<std::uint32_t> used(cx.journal->touched.begin(), cx.journal->touched.end());
  for (const auto& [k, s] : cx.history) used.insert(s);
  // The keys the new plan still holds a state under. A running key missing
  // there leaves the map even when its state lives on under another key (a
  // hand-over op took it over): a key left behind would later free that
  // state's slot a second time, and two new states would share it.
  std::unordered_set<StateKey, fxhash::FxBuild> held;
  for (const auto& op : ops)
    if (op.state != kNone) held.insert(op.state_key);
  std::vector<MapChange::Op> change;
  std::vector<std::uint32_t> to_free;
  for (std::size_t r = 0; r < running.parts.size(); ++r) {
    if (run_reused[r]) continue;
    for (std::uint32_t j = running.parts[r].op_start; j < running.parts[r].op_end; ++j) {
      if (j >= running.needs.size() || running.needs[j].none() || j >= running_schedule.ops.size()) continue;
      const auto& op = running_schedule.ops[j];
      if (op.state == kNone) continue;
      if (!used.contains(op.state)) {
        change.push_back({op.state_key, std::nullopt});
        to_free.push_back(op.state);
      } else if (std::find(cx.history.begin(), cx.history.end(), HandoverRequest{op.state_key, op.state}) !=
                     cx.history.end() ||
                 !held.contains(op.state_key)) {
        change.push_back({op.state_key, std::nullopt});
      }
    }
  }
  for (auto& [k, e] : cx.journal->puts) change.push_back({k, e});

  detail::entry_fades(cx, next, ops);
  const auto reused = static_cast<std::uint32_t>(spares_before - std::min(spares_before, spares.size()));
  Plan plan = detail::complete(cx, next, std::move(ops), sorted_unique(std::move(to_free)), reused);
  plan.map_change = MapChange{std::move(change), generation};
  return plan;
}

}  // namespace qor_graph::compile
