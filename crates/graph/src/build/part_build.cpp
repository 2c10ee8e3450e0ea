// One part: execution order, levels, latency compensation, buffers, slots.
#include <algorithm>
#include <functional>
#include <queue>

#include "build/shared.hpp"
#include "qor_graph/compile.hpp"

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
};

struct Source {
  std::uint64_t code = 0;
  std::uint32_t latency = 0;
  std::uint8_t mask = 0;
  const LaneRec* lane = nullptr;
  std::uint32_t node = kNone;  // in-part node index, kNone for an import
};

std::uint8_t clock_bit(const NodeDesc& n) { return static_cast<std::uint8_t>(1u << desc::clock_index(n.clock)); }

}  // namespace

std::expected<void, CompileError> part_build(PartBuild& out, const PartIn& in, const DelayKeys& kept,
                                             const CompileOptions& opt) {
  const auto n = static_cast<std::uint32_t>(in.nodes.size());
  out = PartBuild{};
  out.import_ids = in.import_ids;
  out.imports = in.imports;

  // 1. Order: Kahn over in-part entries, smallest index first.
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
  std::vector<std::uint32_t> order;
  order.reserve(n);
  while (!ready.empty()) {
    const std::uint32_t u = ready.top();
    ready.pop();
    order.push_back(u);
    for (std::uint32_t i = succ_off[u]; i < succ_off[u + 1]; ++i)
      if (--count[succ[i]] == 0) ready.push(succ[i]);
  }
  if (order.size() < n) return std::unexpected(CompileError{err::Cycle{}});

  // 2. Steps, latencies, lanes and delay steps.
  std::vector<Step> steps;
  steps.reserve(n + n / 4);
  std::vector<std::uint64_t> srcs, ctrls;
  srcs.reserve(in.entries.size());
  std::vector<std::uint32_t> node_step(n, kNone), lat(n, 0);
  std::vector<std::uint8_t> mask(n, 0);
  std::vector<LaneRec> lane(n);
  std::vector<Source> audio;
  std::vector<std::uint64_t> control;

  auto lane_mask = [&](std::uint32_t v) -> std::uint8_t { return mask[v] != 0 ? mask[v] : clock_bit(*in.nodes[v]); };
  auto level_of = [&](std::uint64_t code) -> std::int64_t {
    return (code & kImportBit) ? -1 : static_cast<std::int64_t>(steps[code].level);
  };

  for (std::uint32_t v : order) {
    const NodeDesc& nd = *in.nodes[v];
    const KindTag kt = desc::tag_of(nd.kind);
    audio.clear();
    control.clear();
    for (std::uint32_t e = in.in_off[v]; e < in.in_off[v + 1]; ++e) {
      const InputEntry& en = in.entries[e];
      if (en.place == 0) {
        if (en.control) {
          control.push_back(node_step[en.index]);
        } else {
          audio.push_back({node_step[en.index], lat[en.index], lane_mask(en.index), &lane[en.index], en.index});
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

    // Shape checks.
    if (kt == KindTag::Handover && audio.size() != 2) return std::unexpected(CompileError{err::BadHandover{nd.id}});
    if (kt == KindTag::Mix) {
      bool ok = !audio.empty() && audio.size() <= 2 && audio[0].node != kNone;
      if (ok) {
        const KindTag first = desc::tag_of(in.nodes[audio[0].node]->kind);
        ok = first == KindTag::Bridge || first == KindTag::Silent;
      }
      if (!ok) return std::unexpected(CompileError{err::BadMix{nd.id}});
    }
    std::uint32_t in_lat = 0;
    for (const auto& s : audio) in_lat = std::max(in_lat, s.latency);
    if (kt == KindTag::Handover) in_lat = audio[0].latency;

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
      mask[v] = seen;
      lat[v] = in_lat;
      LaneRec rec{true, nd.id, in_lat, {in_lat, in_lat, in_lat}};
      for (int c = 2; c >= 0; --c)
        for (auto it = audio.rbegin(); it != audio.rend(); ++it)
          if (it->mask & (1u << c)) rec.clock[static_cast<std::size_t>(c)] = it->latency;
      lane[v] = rec;
    } else {
      if (kt != KindTag::Hold) {
        if (audio.size() == 1) {
          lane[v] = *audio[0].lane;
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
      lat[v] = sat_add(in_lat, own);
    }

    // Delay steps line the inputs of a Sum up with its latest input.
    if (kt == KindTag::Sum) {
      for (std::size_t i = 0; i < audio.size(); ++i) {
        const StateKey key = StateKey::pdc(nd.id, static_cast<std::uint16_t>(i));
        if (audio[i].latency < in_lat || kept.contains(key)) {
          Step d;
          d.delay = true;
          d.delay_index = static_cast<std::uint16_t>(i);
          d.delay_frames = in_lat - audio[i].latency;
          d.node = v;
          d.a_start = static_cast<std::uint32_t>(srcs.size());
          srcs.push_back(audio[i].code);
          d.a_end = static_cast<std::uint32_t>(srcs.size());
          d.c_start = d.c_end = static_cast<std::uint32_t>(ctrls.size());
          const std::int64_t l = level_of(audio[i].code);
          d.level = static_cast<std::uint32_t>(l + 1);
          d.fade = in.fade[v];
          audio[i].code = steps.size();
          steps.push_back(d);
        }
      }
    }

    Step s;
    s.node = v;
    s.fade = in.fade[v];
    std::int64_t top = -1;
    s.a_start = static_cast<std::uint32_t>(srcs.size());
    for (const auto& a : audio) {
      srcs.push_back(a.code);
      top = std::max(top, level_of(a.code));
    }
    s.a_end = static_cast<std::uint32_t>(srcs.size());
    s.c_start = static_cast<std::uint32_t>(ctrls.size());
    for (auto c : control) {
      ctrls.push_back(c);
      top = std::max(top, level_of(c));
    }
    s.c_end = static_cast<std::uint32_t>(ctrls.size());
    s.level = static_cast<std::uint32_t>(top + 1);
    node_step[v] = static_cast<std::uint32_t>(steps.size());
    steps.push_back(s);

    if (kt == KindTag::Output && lane[v].set) {
      const std::uint32_t after = lat[v] > lane[v].base ? lat[v] - lane[v].base : 0;
      out.lanes.push_back({lane[v].sum, after, 0, 0, true});
    }
  }

  // 3. Levels: op order is the steps by level, ties in step order.
  const auto step_count = static_cast<std::uint32_t>(steps.size());
  std::uint32_t max_level = 0;
  for (const auto& s : steps) max_level = std::max(max_level, s.level);
  std::vector<std::uint32_t> level_off(step_count ? max_level + 2 : 1, 0);
  for (const auto& s : steps) ++level_off[s.level + 1];
  for (std::size_t i = 1; i < level_off.size(); ++i) level_off[i] += level_off[i - 1];
  std::vector<std::uint32_t> op_order(step_count);
  {
    std::vector<std::uint32_t> fill(level_off.begin(), level_off.end() - 1);
    for (std::uint32_t i = 0; i < step_count; ++i) op_order[fill[steps[i].level]++] = i;
  }
  if (step_count != 0)
    for (std::uint32_t l = 0; l <= max_level; ++l)
      if (level_off[l] < level_off[l + 1]) out.groups.emplace_back(level_off[l], level_off[l + 1]);

  // 4. Representatives and last uses.
  std::vector<std::uint64_t> rep(step_count, kNoValue);
  auto rep_of = [&](std::uint64_t code) { return (code & kImportBit) ? code : rep[code]; };
  for (std::uint32_t i : op_order) {
    const Step& s = steps[i];
    if (s.delay) {
      rep[i] = i;
      continue;
    }
    const KindTag kt = desc::tag_of(in.nodes[s.node]->kind);
    if (kt == KindTag::Vca || kt == KindTag::Output || kt == KindTag::Hold) continue;
    if (kt == KindTag::Meter && s.a_end - s.a_start == 1) {
      rep[i] = rep_of(srcs[s.a_start]);
      continue;
    }
    rep[i] = i;
  }
  constexpr std::uint32_t kForever = 0xFFFFFFFFu;
  std::vector<std::uint32_t> last(step_count, 0);
  for (std::uint32_t i = 0; i < step_count; ++i)
    if (rep[i] == i) last[i] = steps[i].level;
  for (std::uint32_t i = 0; i < step_count; ++i)
    for (std::uint32_t k = steps[i].a_start; k < steps[i].a_end; ++k) {
      const std::uint64_t r = rep_of(srcs[k]);
      if (r != kNoValue && !(r & kImportBit)) last[r] = std::max(last[r], steps[i].level);
    }
  for (std::uint32_t v = 0; v < n; ++v)
    if (in.exported[v]) {
      const std::uint64_t r = rep[node_step[v]];
      if (r != kNoValue && !(r & kImportBit)) last[r] = kForever;
    }

  // 5. Buffers: release strictly below the group's level, then take the lowest free.
  std::vector<std::uint32_t> buf(step_count, kNone);
  std::vector<std::vector<std::uint32_t>> release(step_count ? max_level + 1 : 0);
  std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> free_bufs;
  std::uint32_t next_buf = 0, released_to = 0;
  for (const auto& [gs, ge] : out.groups) {
    const std::uint32_t level = steps[op_order[gs]].level;
    for (; released_to < level; ++released_to)
      for (std::uint32_t v : release[released_to]) free_bufs.push(buf[v]);
    for (std::uint32_t p = gs; p < ge; ++p) {
      const std::uint32_t i = op_order[p];
      if (rep[i] != i) continue;
      if (!free_bufs.empty()) {
        buf[i] = free_bufs.top();
        free_bufs.pop();
      } else {
        buf[i] = next_buf++;
      }
      if (last[i] != kForever) release[last[i]].push_back(i);
    }
  }
  out.buffers = next_buf;

  auto ref_of = [&](std::uint64_t code) -> std::uint32_t {
    const std::uint64_t r = rep_of(code);
    if (r == kNoValue) return kNone;
    if (r & kImportBit) return static_cast<std::uint32_t>(r & 0xFFFFFFFFull) | kExportRef;
    return buf[r];
  };

  // 6. Numbering of VCAs, Samplers, Bridges and Clips in op order.
  std::vector<std::uint32_t> number(step_count, 0);
  for (std::uint32_t i : op_order) {
    if (steps[i].delay) continue;
    switch (desc::tag_of(in.nodes[steps[i].node]->kind)) {
      case KindTag::Vca: number[i] = out.vca_count++; break;
      case KindTag::Sampler: number[i] = out.samplers++; break;
      case KindTag::Bridge: number[i] = out.bridge_count++; break;
      case KindTag::Clip: number[i] = out.clip_count++; break;
      default: break;
    }
  }

  // 7. Ops.
  out.ops.reserve(step_count);
  out.needs.reserve(step_count);
  out.op_node.reserve(step_count);
  std::uint32_t slot = 0;
  for (std::uint32_t p = 0; p < step_count; ++p) {
    const std::uint32_t i = op_order[p];
    const Step& s = steps[i];
    const NodeDesc& nd = *in.nodes[s.node];
    Node op;
    op.in_start = static_cast<std::uint32_t>(out.inputs.size());
    for (std::uint32_t k = s.a_start; k < s.a_end; ++k) out.inputs.push_back(ref_of(srcs[k]));
    op.in_end = static_cast<std::uint32_t>(out.inputs.size());
    op.out = rep[i] == kNoValue ? kNone : ref_of(i);
    op.fade = s.fade;
    Need need;
    auto sig = [&](SigKind k) {
      Sig g;
      g.kind = k;
      return g;
    };
    if (s.delay) {
      op.state_key = StateKey::pdc(nd.id, s.delay_index);
      op.node = nd.id;
      op.tag = tag::kDelay;
      op.arg_a = s.delay_frames;
      op.arg_b = kNone;
      op.clock = 0;
      Sig g = sig(SigKind::Delay);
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
      const std::uint32_t clock_lat =
          lane[v].set ? sat_add(lane[v].clock[ci], lat[v] > lane[v].base ? lat[v] - lane[v].base : 0) : lat[v];
      const std::uint32_t slots = desc::param_count(nd.kind);
      const std::uint32_t first = slot;
      if (slots != 0) {
        out.params.push_back({static_cast<std::uint32_t>(out.ops.size()), first, slots});
        slot += slots;
      }
      const bool faded = s.fade != 0;
      switch (desc::tag_of(nd.kind)) {
        case KindTag::Sampler:
          op.tag = tag::kSampler;
          op.arg_a = op.arg_b = number[i];
          need.sig = sig(SigKind::Sampler);
          break;
        case KindTag::Fader: {
          const auto& f = std::get<desc::kind::Fader>(nd.kind);
          op.tag = tag::kFader;
          op.small = static_cast<std::uint8_t>(f.law);
          op.arg_a = first;
          op.arg_b = first + 1;
          if (s.c_end > s.c_start) {
            op.arg_c = static_cast<std::uint32_t>(out.vcas.size());
            for (std::uint32_t k = s.c_start; k < s.c_end; ++k) {
              if (ctrls[k] & kImportBit)
                return std::unexpected(CompileError{err::BadControlEdge{desc::Edge{nd.id, nd.id, true}}});
              out.vcas.push_back(number[ctrls[k]]);
            }
            op.arg_d = static_cast<std::uint32_t>(out.vcas.size());
          } else {
            op.arg_c = op.arg_d = kNone;
          }
          op.arg_e = f.lanes ? 0 : kNone;
          op.arg_f = clock_lat;
          need.sig = sig(SigKind::Fader);
          break;
        }
        case KindTag::Meter:
          op.tag = tag::kMeter;
          op.arg_a = first;
          need.sig = sig(SigKind::Meter);
          break;
        case KindTag::Vca:
          op.tag = tag::kVca;
          op.arg_a = first;
          op.arg_b = number[i];
          break;
        case KindTag::Sum:
        case KindTag::SumUnaligned:
          op.tag = tag::kSum;
          if (faded) need.sig = sig(SigKind::Plain);
          break;
        case KindTag::Output:
          op.tag = tag::kOutput;
          op.small = std::get<desc::kind::Output>(nd.kind).pair;
          if (faded) need.sig = sig(SigKind::Plain);
          break;
        case KindTag::Latency: {
          op.tag = tag::kDelay;
          op.arg_a = std::get<desc::kind::Latency>(nd.kind).frames;
          op.arg_b = kNone;
          Sig g = sig(SigKind::Delay);
          g.cap = op.arg_a;
          need.sig = g;
          break;
        }
        case KindTag::Bridge: {
          const auto& b = std::get<desc::kind::Bridge>(nd.kind);
          op.tag = tag::kBridge;
          op.small = b.fx ? 1 : 0;
          op.arg_a = op.arg_b = number[i];
          op.arg_c = first;
          op.arg_d = slots;
          op.arg_e = kNone;
          Sig g = sig(SigKind::Bridge);
          g.instance = b.link ? b.link->instance : 0;
          g.params = slots;
          need.sig = g;
          need.bridge_depth = b.link ? b.link->block_depth : 0;
          out.bridges.push_back({out.ops.size(), s.level, number[i]});
          break;
        }
        case KindTag::Silent:
          op.tag = tag::kSilent;
          if (faded) need.sig = sig(SigKind::Plain);
          break;
        case KindTag::Clip: {
          op.tag = tag::kClip;
          op.arg_a = number[i];
          op.arg_b = first;
          const auto e = clip_entry(std::get<desc::kind::Clip>(nd.kind), opt);
          Sig g = sig(SigKind::Clip);
          g.audio = e.audio;
          g.streamed = e.streamed;
          g.scratch = e.scratch;
          g.start = e.anchor_start;
          g.plan_start = e.anchor_plan_start;
          need.sig = g;
          break;
        }
        case KindTag::Clock:
          op.tag = tag::kClock;
          op.small = static_cast<std::uint8_t>(desc::clock_index(std::get<desc::kind::Clock>(nd.kind).clock));
          op.arg_a = first;
          break;
        case KindTag::Placed:
          op.tag = tag::kPlaced;
          need.sig = sig(SigKind::Placed);
          break;
        case KindTag::LoopPlayer:
          op.tag = tag::kLoopPlayer;
          op.arg_b = first;
          break;
        case KindTag::OneShot:
          op.tag = tag::kOneShot;
          op.arg_b = first;
          need.sig = sig(SigKind::OneShot);
          break;
        case KindTag::LaneGain:
          op.tag = tag::kLaneGain;
          op.arg_b = first;
          op.arg_c = clock_lat;
          need.sig = sig(SigKind::LaneGain);
          break;
        case KindTag::Mute:
          op.tag = tag::kMute;
          op.arg_a = first;
          need.sig = sig(SigKind::Mute);
          break;
        case KindTag::Hold:
          op.tag = tag::kHold;
          op.arg_a = kNone;
          op.arg_b = first;
          need.sig = sig(SigKind::Hold);
          break;
        case KindTag::Ducker: {
          const auto& d = std::get<desc::kind::Ducker>(nd.kind);
          op.tag = tag::kDucker;
          op.arg_b = first;
          op.arg_c = clock_lat;
          need.sig = sig(SigKind::Ducker);
          need.ducker_amount = d.desc ? d.desc->amount : 0.0;
          need.ducker_level = d.desc ? d.desc->level : 1.0f;
          break;
        }
        case KindTag::Motion:
          op.tag = tag::kMotion;
          op.arg_b = first;
          op.arg_c = clock_lat;
          need.sig = sig(SigKind::Motion);
          break;
        case KindTag::Compressor:
          op.tag = tag::kCompressor;
          op.arg_a = first;
          need.sig = sig(SigKind::Compressor);
          break;
        case KindTag::Mix:
          op.tag = tag::kMix;
          op.arg_a = first;
          if (faded) need.sig = sig(SigKind::Plain);
          break;
        case KindTag::Handover:
          op.tag = tag::kHandover;
          need.sig = sig(SigKind::Handover);
          break;
        case KindTag::Rotor:
          op.tag = tag::kRotor;
          op.arg_a = first;
          op.arg_b = std::get<desc::kind::Rotor>(nd.kind).slot;
          break;
        case KindTag::RotorGate: {
          const auto& g = std::get<desc::kind::RotorGate>(nd.kind);
          op.tag = tag::kRotorGate;
          op.small = g.slot;
          op.wide = g.member;
          op.arg_a = clock_lat;
          op.arg_b = first;
          need.sig = sig(SigKind::RotorGate);
          break;
        }
      }
    }
    out.ops.push_back(op);
    out.needs.push_back(need);
  }
  out.slots = slot;

  // 8. Exports, and the part's latency.
  for (std::uint32_t v = 0; v < n; ++v) {
    if (desc::tag_of(in.nodes[v]->kind) == KindTag::Output) out.latency = std::max(out.latency, lat[v]);
    if (!in.exported[v]) continue;
    const std::uint32_t i = node_step[v];
    out.exports.push_back({in.nodes[v]->id, rep[i] == kNoValue ? kNone : ref_of(i), ExtInfo{lat[v], lane_mask(v), lane[v]}});
  }
  return {};
}

}  // namespace qor_graph::compile
