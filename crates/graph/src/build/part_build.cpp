// One part: execution order, levels, latency compensation, buffers, slots.
#include <algorithm>
#include <functional>
#include <queue>

#include "build/shared.hpp"
#include "qor_graph/compile.hpp"

// GCC cannot follow an error variant built inside an inlined step into the
// expected it returns.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace qor_graph::compile {

namespace {

using desc::KindTag;
using schedule::Node;
namespace tag = schedule::tag;

constexpr std::uint64_t kImportBit = 1ull << 40;
constexpr std::uint64_t kNoValue = ~0ull;

struct Step {
  bool delay = false;
  std::uint16_t delay_index = 0;
  std::uint32_t delay_frames = 0;
  std::uint32_t node = 0;
  std::uint32_t a_start = 0, a_end = 0;
  std::uint32_t c_start = 0, c_end = 0;
  std::uint32_t level = 0;
  std::uint8_t fade = 0;
  std::uint32_t lat = 0;  // a delay step's output latency
};

struct Source {
  std::uint64_t code = 0;
  std::uint32_t latency = 0;
  std::uint8_t mask = 0;
  const LaneRec* lane = nullptr;
  std::uint32_t node = kNone;  // in-part node index, kNone for an import
};

std::uint8_t clock_bit(const NodeDesc& n) { return static_cast<std::uint8_t>(1u << desc::clock_index(n.clock)); }

constexpr std::uint32_t kForever = 0xFFFFFFFFu;

/// What the steps of a part's build hand on to each other. Codes name a
/// step's output (a step index) or, with kImportBit, an import.
struct Work {
  const PartIn& in;
  std::uint32_t n = 0;
  /// Per node: the part input's fade byte, with bit 1 set on a removed op
  /// whose consumers now take its input directly.
  std::vector<std::uint8_t> fade;
  // 1. Order.
  std::vector<std::uint32_t> order;
  // 2. Steps, with the inputs of each as ranges of srcs and ctrls.
  std::vector<Step> steps;
  std::vector<std::uint64_t> srcs, ctrls;
  std::vector<std::uint32_t> node_step, lat;
  std::vector<std::uint8_t> mask;
  std::vector<LaneRec> lane;
  // 3. Levels.
  std::uint32_t max_level = 0;
  std::vector<std::uint32_t> op_order;
  // 4. Representatives and last uses.
  std::vector<std::uint64_t> rep;
  std::vector<std::uint32_t> last;
  // 5. Buffers; 6. numbers by kind.
  std::vector<std::uint32_t> buf, number;

  explicit Work(const PartIn& part)
      : in(part),
        n(static_cast<std::uint32_t>(part.nodes.size())),
        fade(part.fade),
        node_step(n, kNone),
        lat(n, 0),
        mask(n, 0),
        lane(n) {}

  std::uint32_t step_count() const { return static_cast<std::uint32_t>(steps.size()); }
  std::uint8_t lane_mask(std::uint32_t v) const { return mask[v] != 0 ? mask[v] : clock_bit(*in.nodes[v]); }
  std::int64_t level_of(std::uint64_t code) const {
    return (code & kImportBit) ? -1 : static_cast<std::int64_t>(steps[code].level);
  }
  std::uint64_t rep_of(std::uint64_t code) const { return (code & kImportBit) ? code : rep[code]; }
  std::uint32_t ref_of(std::uint64_t code) const {
    const std::uint64_t r = rep_of(code);
    if (r == kNoValue) return kNone;
    if (r & kImportBit) return static_cast<std::uint32_t>(r & 0xFFFFFFFFull) | kExportRef;
    return buf[r];
  }
};

/// 1. Order: Kahn over in-part entries, smallest index first.
std::expected<void, CompileError> order_nodes(Work& w) {
  const PartIn& in = w.in;
  const std::uint32_t n = w.n;
  std::vector<std::uint32_t> count(n, 0), succ_off(n + 1, 0);
  for (std::uint32_t v = 0; v < n; ++v)
    for (std::uint32_t e = in.in_off[v]; e < in.in_off[v + 1]; ++e)
      if (in.entries[e].place == 0) {
        ++count[v];
        ++succ_off[in.entries[e].index + 1];
      }
  for (std::uint32_t i = 0; i < n; ++i) succ_off[i + 1] += succ_off[i];
  std::vector<std::uint32_t> succ(succ_off[n]);
  {
    std::vector<std::uint32_t> fill(succ_off.begin(), succ_off.end() - 1);
    for (std::uint32_t v = 0; v < n; ++v)
      for (std::uint32_t e = in.in_off[v]; e < in.in_off[v + 1]; ++e)
        if (in.entries[e].place == 0) succ[fill[in.entries[e].index]++] = v;
  }
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready;
  for (std::uint32_t v = 0; v < n; ++v)
    if (count[v] == 0) ready.push(v);
  w.order.reserve(n);
  while (!ready.empty()) {
    const std::uint32_t u = ready.top();
    ready.pop();
    w.order.push_back(u);
    for (std::uint32_t i = succ_off[u]; i < succ_off[u + 1]; ++i)
      if (--count[succ[i]] == 0) ready.push(succ[i]);
  }
  if (w.order.size() < n) return std::unexpected(CompileError{err::Cycle{}});
  return {};
}

/// A removed effect (a bridge that took its input, or a sum that passed it
/// on) whose every consumer stays and now takes that input directly hands
/// it back: until its fade ends it plays only what it adds to that input.
void mark_handbacks(Work& w) {
  const PartIn& in = w.in;
  if (std::none_of(in.fade.begin(), in.fade.end(), [](std::uint8_t f) { return f != 0; })) return;
  const auto audio_of = [&](std::uint32_t v) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    for (std::uint32_t e = in.in_off[v]; e < in.in_off[v + 1]; ++e)
      if (!in.entries[e].control) out.emplace_back(in.entries[e].place, in.entries[e].index);
    return out;
  };
  std::vector<std::vector<std::uint32_t>> users(w.n);
  for (std::uint32_t u = 0; u < w.n; ++u)
    for (std::uint32_t e = in.in_off[u]; e < in.in_off[u + 1]; ++e)
      if (in.entries[e].place == 0 && !in.entries[e].control) users[in.entries[e].index].push_back(u);
  for (std::uint32_t v = 0; v < w.n; ++v) {
    if (in.fade[v] == 0 || in.exported[v] || users[v].empty()) continue;
    const auto& k = in.nodes[v]->kind;
    const auto* b = std::get_if<desc::kind::Bridge>(&k);
    if (!(b != nullptr && b->fx) && desc::tag_of(k) != KindTag::Sum) continue;
    const auto mine = audio_of(v);
    if (mine.empty()) continue;
    bool takes = true;
    for (const std::uint32_t u : users[v]) {
      const auto theirs = audio_of(u);
      takes = takes && in.fade[u] == 0 && std::all_of(mine.begin(), mine.end(), [&](const auto& s) {
                return std::find(theirs.begin(), theirs.end(), s) != theirs.end();
              });
    }
    if (takes) w.fade[v] |= 2;
  }
}

/// The audio and control inputs of node `v`, in entry order.
void gather_inputs(const Work& w, std::uint32_t v, std::vector<Source>& audio, std::vector<std::uint64_t>& control) {
  const PartIn& in = w.in;
  audio.clear();
  control.clear();
  for (std::uint32_t e = in.in_off[v]; e < in.in_off[v + 1]; ++e) {
    const InputEntry& en = in.entries[e];
    if (en.place == 0) {
      if (en.control) {
        control.push_back(w.node_step[en.index]);
      } else {
        audio.push_back({w.node_step[en.index], w.lat[en.index], w.lane_mask(en.index), &w.lane[en.index], en.index});
      }
    } else {
      const std::uint64_t code = en.index | kImportBit;
      if (en.control) {
        control.push_back(code);
      } else {
        const ExtInfo& x = in.imports[en.index];
        audio.push_back({code, x.latency, x.mask, &x.lane, kNone});
      }
    }
  }
}

/// A hand-over takes two inputs; a mix one or two, the first a bridge or a silence.
std::expected<void, CompileError> check_shape(const Work& w, const NodeDesc& nd, KindTag kt,
                                              const std::vector<Source>& audio) {
  if (kt == KindTag::Handover && audio.size() != 2) return std::unexpected(CompileError{err::BadHandover{nd.id}});
  if (kt == KindTag::Mix) {
    bool ok = !audio.empty() && audio.size() <= 2 && audio[0].node != kNone;
    if (ok) {
      const KindTag first = desc::tag_of(w.in.nodes[audio[0].node]->kind);
      ok = first == KindTag::Bridge || first == KindTag::Silent;
    }
    if (!ok) return std::unexpected(CompileError{err::BadMix{nd.id}});
  }
  return {};
}

/// Node `v`'s latency and lane: an unaligned sum opens a lane per input
/// (its clocks in no two lanes), any other node carries its one input's
/// lane on and adds its own latency.
std::expected<void, CompileError> place_latency(Work& w, PartBuild& out, std::uint32_t v, const NodeDesc& nd,
                                                KindTag kt, const std::vector<Source>& audio, std::uint32_t in_lat,
                                                const CompileOptions& opt) {
  if (kt == KindTag::SumUnaligned) {
    for (const auto& s : audio)
      if (s.lane->set) return std::unexpected(CompileError{err::UnalignedFeedsAlign{nd.id}});
    std::uint8_t seen = 0;
    std::uint16_t number = 0;
    for (const auto& s : audio) {
      const std::uint8_t shared = seen & s.mask;
      if (shared != 0) {
        const auto c = static_cast<std::uint8_t>(std::countr_zero(shared));
        return std::unexpected(CompileError{err::ClockInTwoLanes{nd.id, desc::ClockId{c}}});
      }
      seen |= s.mask;
      out.lanes.push_back({nd.id, s.latency, number++, s.mask, false});
    }
    w.mask[v] = seen;
    w.lat[v] = in_lat;
    LaneRec rec{true, nd.id, in_lat, {in_lat, in_lat, in_lat}};
    for (int c = 2; c >= 0; --c)
      for (auto it = audio.rbegin(); it != audio.rend(); ++it)
        if (it->mask & (1u << c)) rec.clock[static_cast<std::size_t>(c)] = it->latency;
    w.lane[v] = rec;
    return {};
  }
  if (kt != KindTag::Hold) {
    if (audio.size() == 1) {
      w.lane[v] = *audio[0].lane;
    } else {
      for (const auto& s : audio)
        if (s.lane->set) return std::unexpected(CompileError{err::UnalignedFeedsAlign{nd.id}});
    }
  }
  std::uint64_t own = 0;
  if (const auto* l = std::get_if<desc::kind::Latency>(&nd.kind)) own = l->frames;
  if (const auto* s = std::get_if<desc::kind::Silent>(&nd.kind)) own = s->frames;
  if (const auto* b = std::get_if<desc::kind::Bridge>(&nd.kind); b && b->link) {
    own = b->link->latency;
    if (!b->link->render_handle) own += static_cast<std::uint64_t>(b->link->block_depth) * opt.block_frames;
  }
  w.lat[v] = sat_add(in_lat, own);
  return {};
}

/// Delay steps line the inputs of a Sum or a Mix up with its latest input
/// (a hosted slot's dry side waits for its plugin's latency); each delayed
/// input is fed from its delay step from then on.
void add_delay_steps(Work& w, std::uint32_t v, const NodeDesc& nd, std::vector<Source>& audio, std::uint32_t in_lat,
                     const DelayKeys& kept) {
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const StateKey key = StateKey::pdc(nd.id, static_cast<std::uint16_t>(i));
    if (audio[i].latency < in_lat || kept.contains(key)) {
      Step d;
      d.delay = true;
      d.delay_index = static_cast<std::uint16_t>(i);
      d.delay_frames = audio[i].latency < in_lat ? in_lat - audio[i].latency : 0;
      d.node = v;
      d.a_start = static_cast<std::uint32_t>(w.srcs.size());
      w.srcs.push_back(audio[i].code);
      d.a_end = static_cast<std::uint32_t>(w.srcs.size());
      d.c_start = d.c_end = static_cast<std::uint32_t>(w.ctrls.size());
      const std::int64_t l = w.level_of(audio[i].code);
      d.level = static_cast<std::uint32_t>(l + 1);
      d.fade = w.in.fade[v];
      d.lat = in_lat;
      audio[i].code = w.steps.size();
      w.steps.push_back(d);
    }
  }
}

/// Node `v`'s own step, one level above its highest input.
void add_node_step(Work& w, std::uint32_t v, const std::vector<Source>& audio, const std::vector<std::uint64_t>& control) {
  Step s;
  s.node = v;
  s.fade = w.fade[v];
  std::int64_t top = -1;
  s.a_start = static_cast<std::uint32_t>(w.srcs.size());
  for (const auto& a : audio) {
    w.srcs.push_back(a.code);
    top = std::max(top, w.level_of(a.code));
  }
  s.a_end = static_cast<std::uint32_t>(w.srcs.size());
  s.c_start = static_cast<std::uint32_t>(w.ctrls.size());
  for (auto c : control) {
    w.ctrls.push_back(c);
    top = std::max(top, w.level_of(c));
  }
  s.c_end = static_cast<std::uint32_t>(w.ctrls.size());
  s.level = static_cast<std::uint32_t>(top + 1);
  w.node_step[v] = static_cast<std::uint32_t>(w.steps.size());
  w.steps.push_back(s);
}

/// 2. Steps, latencies, lanes and delay steps, in execution order.
std::expected<void, CompileError> lay_steps(Work& w, PartBuild& out, const DelayKeys& kept, const CompileOptions& opt) {
  w.steps.reserve(w.n + w.n / 4);
  w.srcs.reserve(w.in.entries.size());
  std::vector<Source> audio;
  std::vector<std::uint64_t> control;
  for (std::uint32_t v : w.order) {
    const NodeDesc& nd = *w.in.nodes[v];
    const KindTag kt = desc::tag_of(nd.kind);
    gather_inputs(w, v, audio, control);
    if (auto r = check_shape(w, nd, kt, audio); !r) return r;
    // A removed node still fading out is leaving the path: its latency does
    // not realign what stays, which goes on at the latency it settles at.
    const auto leaving = [&](const Source& s) {
      return s.node != kNone && (w.in.fade[s.node] & 1) != 0 && (w.in.fade[v] & 1) == 0;
    };
    std::uint32_t in_lat = 0;
    const bool stays = std::any_of(audio.begin(), audio.end(), [&](const Source& s) { return !leaving(s); });
    for (const auto& s : audio)
      if (!stays || !leaving(s)) in_lat = std::max(in_lat, s.latency);
    if (kt == KindTag::Handover) in_lat = audio[0].latency;
    if (auto r = place_latency(w, out, v, nd, kt, audio, in_lat, opt); !r) return r;
    if (kt == KindTag::Sum || kt == KindTag::Mix) add_delay_steps(w, v, nd, audio, in_lat, kept);
    add_node_step(w, v, audio, control);
    if (kt == KindTag::Output && w.lane[v].set) {
      const std::uint32_t after = w.lat[v] > w.lane[v].base ? w.lat[v] - w.lane[v].base : 0;
      out.lanes.push_back({w.lane[v].sum, after, 0, 0, true});
    }
  }
  return {};
}

/// 3. Levels: op order is the steps by level, ties in step order.
void group_levels(Work& w, PartBuild& out) {
  const std::uint32_t step_count = w.step_count();
  for (const auto& s : w.steps) w.max_level = std::max(w.max_level, s.level);
  std::vector<std::uint32_t> level_off(step_count ? w.max_level + 2 : 1, 0);
  for (const auto& s : w.steps) ++level_off[s.level + 1];
  for (std::size_t i = 1; i < level_off.size(); ++i) level_off[i] += level_off[i - 1];
  w.op_order.resize(step_count);
  {
    std::vector<std::uint32_t> fill(level_off.begin(), level_off.end() - 1);
    for (std::uint32_t i = 0; i < step_count; ++i) w.op_order[fill[w.steps[i].level]++] = i;
  }
  if (step_count != 0)
    for (std::uint32_t l = 0; l <= w.max_level; ++l)
      if (level_off[l] < level_off[l + 1]) out.groups.emplace_back(level_off[l], level_off[l + 1]);
}

/// 4. Representatives (the step whose buffer holds a step's output: none
/// for ops without one, a meter's single input) and last uses by level.
void find_last_uses(Work& w) {
  const std::uint32_t step_count = w.step_count();
  w.rep.assign(step_count, kNoValue);
  for (std::uint32_t i : w.op_order) {
    const Step& s = w.steps[i];
    if (s.delay) {
      w.rep[i] = i;
      continue;
    }
    const KindTag kt = desc::tag_of(w.in.nodes[s.node]->kind);
    if (kt == KindTag::Vca || kt == KindTag::Output || kt == KindTag::Hold) continue;
    if (kt == KindTag::Meter && s.a_end - s.a_start == 1) {
      w.rep[i] = w.rep_of(w.srcs[s.a_start]);
      continue;
    }
    w.rep[i] = i;
  }
  w.last.assign(step_count, 0);
  for (std::uint32_t i = 0; i < step_count; ++i)
    if (w.rep[i] == i) w.last[i] = w.steps[i].level;
  for (std::uint32_t i = 0; i < step_count; ++i)
    for (std::uint32_t k = w.steps[i].a_start; k < w.steps[i].a_end; ++k) {
      const std::uint64_t r = w.rep_of(w.srcs[k]);
      if (r != kNoValue && !(r & kImportBit)) w.last[r] = std::max(w.last[r], w.steps[i].level);
    }
  for (std::uint32_t v = 0; v < w.n; ++v)
    if (w.in.exported[v]) {
      const std::uint64_t r = w.rep[w.node_step[v]];
      if (r != kNoValue && !(r & kImportBit)) w.last[r] = kForever;
    }
}

/// 5. Buffers: release strictly below the group's level, then take the lowest free.
void assign_buffers(Work& w, PartBuild& out) {
  const std::uint32_t step_count = w.step_count();
  w.buf.assign(step_count, kNone);
  std::vector<std::vector<std::uint32_t>> release(step_count ? w.max_level + 1 : 0);
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free_bufs;
  std::uint32_t next_buf = 0, released_to = 0;
  for (const auto& [gs, ge] : out.groups) {
    const std::uint32_t level = w.steps[w.op_order[gs]].level;
    for (; released_to < level; ++released_to)
      for (std::uint32_t v : release[released_to]) free_bufs.push(w.buf[v]);
    for (std::uint32_t p = gs; p < ge; ++p) {
      const std::uint32_t i = w.op_order[p];
      if (w.rep[i] != i) continue;
      if (!free_bufs.empty()) {
        w.buf[i] = free_bufs.top();
        free_bufs.pop();
      } else {
        w.buf[i] = next_buf++;
      }
      if (w.last[i] != kForever) release[w.last[i]].push_back(i);
    }
  }
  out.buffers = next_buf;
}

/// 6. Numbering of VCAs, Samplers, Bridges and Clips in op order.
void number_ops(Work& w, PartBuild& out) {
  w.number.assign(w.step_count(), 0);
  for (std::uint32_t i : w.op_order) {
    if (w.steps[i].delay) continue;
    switch (desc::tag_of(w.in.nodes[w.steps[i].node]->kind)) {
      case KindTag::Vca: w.number[i] = out.vca_count++; break;
      case KindTag::Sampler: w.number[i] = out.samplers++; break;
      case KindTag::Bridge: w.number[i] = out.bridge_count++; break;
      case KindTag::Clip: w.number[i] = out.clip_count++; break;
      default: break;
    }
  }
}

Sig kind_sig(SigKind k) {
  Sig g;
  g.kind = k;
  return g;
}

/// Where a node's op is built: the op and need being filled, the node, its
/// first parameter slot, its number among its kind and its clock's latency.
struct OpSite {
  Node& op;
  Need& need;
  PartBuild& out;
  const Work& w;
  const Step& s;
  const NodeDesc& nd;
  std::uint32_t number, first, slots, clock_lat;
  const CompileOptions& opt;
};

/// The op's tag and, for a kind that keeps state, the state's signature.
void tag_op(OpSite& o, std::uint8_t t, std::optional<SigKind> sig = std::nullopt) {
  o.op.tag = t;
  if (sig) o.need.sig = kind_sig(*sig);
}

/// A stateless kind that keeps a plain state only while it fades out.
void fading_op(OpSite& o, std::uint8_t t) {
  tag_op(o, t, o.s.fade != 0 ? std::optional(SigKind::Plain) : std::nullopt);
}

/// A fader: its law, its two slots, the VCAs that control it, its lanes.
std::expected<void, CompileError> fader_op(OpSite& o) {
  const auto& f = std::get<desc::kind::Fader>(o.nd.kind);
  Node& op = o.op;
  op.tag = tag::kFader;
  op.small = static_cast<std::uint8_t>(f.law);
  op.arg_a = o.first;
  op.arg_b = o.first + 1;
  if (o.s.c_end > o.s.c_start) {
    op.arg_c = static_cast<std::uint32_t>(o.out.vcas.size());
    for (std::uint32_t k = o.s.c_start; k < o.s.c_end; ++k) {
      if (o.w.ctrls[k] & kImportBit)
        return std::unexpected(CompileError{err::BadControlEdge{desc::Edge{o.nd.id, o.nd.id, true}}});
      o.out.vcas.push_back(o.w.number[o.w.ctrls[k]]);
    }
    op.arg_d = static_cast<std::uint32_t>(o.out.vcas.size());
  } else {
    op.arg_c = op.arg_d = kNone;
  }
  op.arg_e = f.lanes ? 0 : kNone;
  op.arg_f = o.clock_lat;
  o.need.sig = kind_sig(SigKind::Fader);
  return {};
}

void latency_op(OpSite& o) {
  o.op.tag = tag::kDelay;
  o.op.arg_a = std::get<desc::kind::Latency>(o.nd.kind).frames;
  o.op.arg_b = kNone;
  Sig g = kind_sig(SigKind::Delay);
  g.cap = o.op.arg_a;
  o.need.sig = g;
}

/// A bridge: its instance and parameter slots, and its place among the part's bridges.
void bridge_op(OpSite& o) {
  const auto& b = std::get<desc::kind::Bridge>(o.nd.kind);
  Node& op = o.op;
  op.tag = tag::kBridge;
  op.small = b.fx ? 1 : 0;
  op.arg_a = op.arg_b = o.number;
  op.arg_c = o.first;
  op.arg_d = o.slots;
  op.arg_e = kNone;
  Sig g = kind_sig(SigKind::Bridge);
  g.instance = b.link ? b.link->instance : 0;
  g.params = o.slots;
  o.need.sig = g;
  o.need.bridge_depth = b.link ? b.link->block_depth : 0;
  if (b.link) {
    const std::uint64_t behind =
        b.link->render_handle ? 0 : static_cast<std::uint64_t>(b.link->block_depth) * o.opt.block_frames;
    o.need.bridge_fill = static_cast<std::uint32_t>(std::min<std::uint64_t>(b.link->latency + behind, 0xFFFFFFFFu));
  }
  o.need.exchange.x = b.link ? b.link->exchange : nullptr;
  o.out.bridges.push_back({o.out.ops.size(), o.s.level, o.number});
}

/// A clip: its state is signed by its audio, scratch and anchors.
void clip_op(OpSite& o) {
  o.op.tag = tag::kClip;
  o.op.arg_a = o.number;
  o.op.arg_b = o.first;
  const auto e = clip_entry(std::get<desc::kind::Clip>(o.nd.kind), o.opt);
  Sig g = kind_sig(SigKind::Clip);
  g.audio = e.audio;
  g.streamed = e.streamed;
  g.scratch = e.scratch;
  g.start = e.anchor_start;
  g.plan_start = e.anchor_plan_start;
  o.need.sig = g;
}

void ducker_op(OpSite& o) {
  const auto& d = std::get<desc::kind::Ducker>(o.nd.kind);
  tag_op(o, tag::kDucker, SigKind::Ducker);
  o.op.arg_b = o.first;
  o.op.arg_c = o.clock_lat;
  o.need.ducker_amount = d.desc ? d.desc->amount : 0.0;
  o.need.ducker_level = d.desc ? d.desc->level : 1.0f;
}

void rotor_gate_op(OpSite& o) {
  const auto& g = std::get<desc::kind::RotorGate>(o.nd.kind);
  tag_op(o, tag::kRotorGate, SigKind::RotorGate);
  o.op.small = g.slot;
  o.op.wide = g.member;
  o.op.arg_a = o.clock_lat;
  o.op.arg_b = o.first;
}

/// A node's op by kind: its tag, its arguments and the state it needs.
std::expected<void, CompileError> node_op(OpSite& o) {
  Node& op = o.op;
  const std::uint32_t first = o.first;
  switch (desc::tag_of(o.nd.kind)) {
    case KindTag::Fader: return fader_op(o);
    case KindTag::Latency: latency_op(o); break;
    case KindTag::Bridge: bridge_op(o); break;
    case KindTag::Clip: clip_op(o); break;
    case KindTag::Ducker: ducker_op(o); break;
    case KindTag::RotorGate: rotor_gate_op(o); break;
    case KindTag::Sampler:
      tag_op(o, tag::kSampler, SigKind::Sampler);
      op.arg_a = op.arg_b = o.number;
      break;
    case KindTag::Meter:
      tag_op(o, tag::kMeter, SigKind::Meter);
      op.arg_a = first;
      break;
    case KindTag::Vca:
      tag_op(o, tag::kVca);
      op.arg_a = first;
      op.arg_b = o.number;
      break;
    case KindTag::Sum:
    case KindTag::SumUnaligned: fading_op(o, tag::kSum); break;
    case KindTag::Output:
      fading_op(o, tag::kOutput);
      op.small = std::get<desc::kind::Output>(o.nd.kind).pair;
      break;
    case KindTag::Silent: fading_op(o, tag::kSilent); break;
    case KindTag::Mix:
      fading_op(o, tag::kMix);
      op.arg_a = first;
      break;
    case KindTag::Clock:
      tag_op(o, tag::kClock);
      op.small = static_cast<std::uint8_t>(desc::clock_index(std::get<desc::kind::Clock>(o.nd.kind).clock));
      op.arg_a = first;
      break;
    case KindTag::Placed: tag_op(o, tag::kPlaced, SigKind::Placed); break;
    case KindTag::LoopPlayer:
      tag_op(o, tag::kLoopPlayer);
      op.arg_b = first;
      break;
    case KindTag::OneShot:
      tag_op(o, tag::kOneShot, SigKind::OneShot);
      op.arg_b = first;
      break;
    case KindTag::LaneGain:
      tag_op(o, tag::kLaneGain, SigKind::LaneGain);
      op.arg_b = first;
      op.arg_c = o.clock_lat;
      break;
    case KindTag::Motion:
      tag_op(o, tag::kMotion, SigKind::Motion);
      op.arg_b = first;
      op.arg_c = o.clock_lat;
      break;
    case KindTag::Mute:
      tag_op(o, tag::kMute, SigKind::Mute);
      op.arg_a = first;
      break;
    case KindTag::Hold:
      tag_op(o, tag::kHold, SigKind::Hold);
      op.arg_a = kNone;
      op.arg_b = first;
      break;
    case KindTag::Compressor:
      tag_op(o, tag::kCompressor, SigKind::Compressor);
      op.arg_a = first;
      break;
    case KindTag::Handover: tag_op(o, tag::kHandover, SigKind::Handover); break;
    case KindTag::Rotor:
      tag_op(o, tag::kRotor);
      op.arg_a = first;
      op.arg_b = std::get<desc::kind::Rotor>(o.nd.kind).slot;
      break;
  }
  return {};
}

/// 7. Ops, in op order, with the parameter slots of each.
std::expected<void, CompileError> emit_ops(const Work& w, PartBuild& out, const CompileOptions& opt) {
  const std::uint32_t step_count = w.step_count();
  out.ops.reserve(step_count);
  out.needs.reserve(step_count);
  out.op_node.reserve(step_count);
  std::uint32_t slot = 0;
  for (std::uint32_t p = 0; p < step_count; ++p) {
    const std::uint32_t i = w.op_order[p];
    const Step& s = w.steps[i];
    const NodeDesc& nd = *w.in.nodes[s.node];
    Node op;
    op.in_start = static_cast<std::uint32_t>(out.inputs.size());
    for (std::uint32_t k = s.a_start; k < s.a_end; ++k) out.inputs.push_back(w.ref_of(w.srcs[k]));
    op.in_end = static_cast<std::uint32_t>(out.inputs.size());
    op.out = w.rep[i] == kNoValue ? kNone : w.ref_of(i);
    op.fade = s.fade;
    if (s.fade != 0) op.lag = s.delay ? s.lat : w.lat[s.node];
    Need need;
    if (s.delay) {
      op.state_key = StateKey::pdc(nd.id, s.delay_index);
      op.node = nd.id;
      op.tag = tag::kDelay;
      op.arg_a = s.delay_frames;
      op.arg_b = kNone;
      op.clock = 0;
      Sig g = kind_sig(SigKind::Delay);
      g.cap = s.delay_frames;
      need.sig = g;
      out.op_node.push_back(kNone);
    } else {
      op.state_key = StateKey::of_node(nd.id);
      op.node = nd.id;
      op.clock = nd.clock.v;
      out.op_node.push_back(s.node);
      const std::uint32_t v = s.node;
      const std::uint32_t ci = desc::clock_index(nd.clock);
      const LaneRec& lane = w.lane[v];
      const std::uint32_t clock_lat =
          lane.set ? sat_add(lane.clock[ci], w.lat[v] > lane.base ? w.lat[v] - lane.base : 0) : w.lat[v];
      const std::uint32_t slots = desc::param_count(nd.kind);
      const std::uint32_t first = slot;
      if (slots != 0) {
        out.params.push_back({static_cast<std::uint32_t>(out.ops.size()), first, slots});
        slot += slots;
      }
      OpSite site{op, need, out, w, s, nd, w.number[i], first, slots, clock_lat, opt};
      if (auto r = node_op(site); !r) return r;
    }
    out.ops.push_back(op);
    out.needs.push_back(need);
  }
  out.slots = slot;
  return {};
}

/// 8. Exports, and the part's latency.
void export_nodes(const Work& w, PartBuild& out) {
  for (std::uint32_t v = 0; v < w.n; ++v) {
    if (desc::tag_of(w.in.nodes[v]->kind) == KindTag::Output) out.latency = std::max(out.latency, w.lat[v]);
    if (!w.in.exported[v]) continue;
    const std::uint32_t i = w.node_step[v];
    out.exports.push_back(
        {w.in.nodes[v]->id, w.rep[i] == kNoValue ? kNone : w.ref_of(i), ExtInfo{w.lat[v], w.lane_mask(v), w.lane[v]}});
  }
}

}  // namespace

std::expected<void, CompileError> part_build(PartBuild& out, const PartIn& in, const DelayKeys& kept,
                                             const CompileOptions& opt) {
  out = PartBuild{};
  out.import_ids = in.import_ids;
  out.imports = in.imports;
  Work w(in);
  if (auto r = order_nodes(w); !r) return r;
  mark_handbacks(w);
  if (auto r = lay_steps(w, out, kept, opt); !r) return r;
  group_levels(w, out);
  find_last_uses(w);
  assign_buffers(w, out);
  number_ops(w, out);
  if (auto r = emit_ops(w, out, opt); !r) return r;
  export_nodes(w, out);
  return {};
}

}  // namespace qor_graph::compile

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
